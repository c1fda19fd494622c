#pragma once

// One keep-alive HTTPS connection to a server on loopback, as a phone's client keeps one. The
// server's certificate is made for the run, so it is taken unchecked.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <string>
#include <utility>

namespace kestu::bench {

class LoopbackHttps {
  public:
    // `from`: the loopback address to connect from; empty lets the kernel choose.
    explicit LoopbackHttps(std::uint16_t port, const std::string& from = {})
        : context_(boost::asio::ssl::context::tls_client), stream_(io_, context_) {
        context_.set_verify_mode(boost::asio::ssl::verify_none);
        auto& socket = stream_.next_layer();
        if (!from.empty()) {
            socket.open(boost::asio::ip::tcp::v4());
            socket.bind({boost::asio::ip::make_address(from), 0});
        }
        socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
        stream_.handshake(boost::asio::ssl::stream_base::client);
    }

    // The answer's status; a body is sent as JSON.
    unsigned request(boost::beast::http::verb method, const std::string& target,
                     std::string body = {}) {
        namespace http = boost::beast::http;
        http::request<http::string_body> req{method, target, 11};
        req.set(http::field::host, "localhost");
        if (!body.empty()) {
            req.set(http::field::content_type, "application/json");
            req.body() = std::move(body);
            req.prepare_payload();
        }
        http::write(stream_, req);
        http::response<http::string_body> res;
        http::read(stream_, buffer_, res);
        return res.result_int();
    }

    // A GET whose answer `parser` reads (with the caller's body limit).
    void get(const std::string& target,
             boost::beast::http::response_parser<boost::beast::http::string_body>& parser) {
        namespace http = boost::beast::http;
        http::request<http::empty_body> req{http::verb::get, target, 11};
        req.set(http::field::host, "localhost");
        http::write(stream_, req);
        http::read(stream_, buffer_, parser);
    }

    int native_socket() { return stream_.next_layer().native_handle(); }

  private:
    boost::asio::io_context io_;
    boost::asio::ssl::context context_;
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_;
    boost::beast::flat_buffer buffer_;
};

}  // namespace kestu::bench
