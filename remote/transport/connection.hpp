#pragma once

// What the connections of one server run share, and the serving of an HTTP/2 connection, which
// lives beside the HTTP/1.1 loop of server.cpp in a file of its own.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "remote/transport/http.hpp"
#include "remote/transport/server.hpp"
#include "remote/transport/tls.hpp"
#include "remote/transport/tls_stream.hpp"

namespace kestu::remote {

struct ServerShared {
    std::shared_ptr<RemoteState> state;
    Router router;
    std::shared_ptr<TlsContext> tls;
    std::shared_ptr<ServerHandle> handle;
    ServerTimings timings;
};

// Serves one connection that chose HTTP/2 in its handshake until the peer or the session ends
// it; every route task it started has answered when it returns.
boost::asio::awaitable<void> serve_h2(std::shared_ptr<ServerShared> shared, TlsStream& stream,
                                      ServerHandle::Connection& control,
                                      const boost::asio::ip::tcp::endpoint& peer);

}  // namespace kestu::remote
