#pragma once

// Loopback ports for the tests that start a server of their own on one.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <exception>

namespace kestu::app::testing {

// A free loopback port, given back at once (nothing else here binds ports in the meantime).
inline std::uint16_t free_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

// Whether a listener could take `port` on loopback now.
inline bool port_is_free(std::uint16_t port) {
    try {
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor acceptor(
            io, {boost::asio::ip::make_address("127.0.0.1"), port});
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace kestu::app::testing
