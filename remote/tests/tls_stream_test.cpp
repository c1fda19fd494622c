// The server's TLS stream against an OpenSSL client over loopback: writes that outlast the
// socket's buffers (whole, and taken up again after a write that returned early), a read and a
// write at once, key updates, both closing orders, the WebSocket's teardown with the peer still
// sending, a peer that goes away mid-record, cancelling and time limits.

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <array>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <stdexcept>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "remote/transport/tls_stream.hpp"

namespace kestu::remote {
namespace {

using testing::TempFolder;
using testing::tcp;
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;
using namespace std::chrono_literals;

const auto kTuple = asio::as_tuple(asio::use_awaitable);

// A connected, handshaken pair: our stream on its own I/O thread, a blocking OpenSSL client.
class Link {
  public:
    template <class Task>
    auto on_server(Task task) {
        return asio::co_spawn(io_, std::move(task), asio::use_future);
    }

    // Small socket buffers make a large write wait for the reader.
    explicit Link(bool small_buffers = false) {
        auto context = load_tls_config({.folder = folder_.path(),
                                        .host = HostInfo{"test", {"127.0.0.1"}}});
        if (!context)
            throw std::runtime_error(context.error());
        context_ = *context;
        tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        client.next_layer().open(tcp::v4());
        if (small_buffers)
            client.next_layer().set_option(asio::socket_base::receive_buffer_size(8192));
        client.next_layer().connect(acceptor.local_endpoint());
        tcp::socket socket(io_);
        acceptor.accept(socket);
        if (small_buffers)
            socket.set_option(asio::socket_base::send_buffer_size(8192));
        server.emplace(std::move(socket), *context_);
        worker_ = std::thread([this] { io_.run(); });

        auto shaken = on_server([this]() -> asio::awaitable<error_code> {
            auto [error] = co_await server->async_handshake(kTuple);
            co_return error;
        });
        client.handshake(ssl::stream_base::client);
        if (const error_code error = shaken.get())
            throw boost::system::system_error(error);
    }

    ~Link() {
        asio::post(io_, [this] { server.reset(); });
        work_.reset();
        worker_.join();
    }

    void post(std::function<void()> action) { asio::post(io_, std::move(action)); }

    std::future<std::pair<error_code, std::string>> server_read(std::size_t size) {
        return on_server([this, size]() -> asio::awaitable<std::pair<error_code, std::string>> {
            std::string text(size, '\0');
            auto [error, n] = co_await asio::async_read(*server, asio::buffer(text), kTuple);
            text.resize(n);
            co_return std::pair{error, text};
        });
    }
    std::future<error_code> server_shutdown() {
        return on_server([this]() -> asio::awaitable<error_code> {
            auto [error] = co_await server->async_shutdown(kTuple);
            co_return error;
        });
    }

    std::string client_read(std::size_t size) {
        std::string text(size, '\0');
        asio::read(client, asio::buffer(text));
        return text;
    }

  private:
    TempFolder folder_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{asio::make_work_guard(io_)};
    std::shared_ptr<TlsContext> context_;
    asio::io_context client_io_;
    ssl::context client_context_{ssl::context::tls_client};
    std::thread worker_;

  public:
    std::optional<TlsStream> server;  // used on the I/O thread only
    ssl::stream<tcp::socket> client{client_io_, client_context_};
};

TEST(TlsStream, LargeWriteWaitsForASlowReaderWhileAReadCompletes) {
    Link link(true);
    std::string body(3 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>((i * 7919) >> 5);
    // Small leading pieces, as an HTTP serializer hands them over, then one large one.
    const std::string head = "HTTP/1.1 200 OK\r\n";
    const std::string field = "Content-Type: x\r\n\r\n";
    auto written = link.on_server([&]() -> asio::awaitable<std::pair<error_code, std::size_t>> {
        std::array<asio::const_buffer, 3> buffers{asio::buffer(head), asio::buffer(field), asio::buffer(body)};
        auto [error, n] = co_await asio::async_write(*link.server, buffers, kTuple);
        co_return std::pair{error, n};
    });
    auto read = link.server_read(5);

    // The client has read nothing, so the write cannot have finished: the read completes
    // beside it.
    asio::write(link.client, asio::buffer(std::string("ping!")));
    const auto [read_error, text] = read.get();
    EXPECT_FALSE(read_error) << read_error.message();
    EXPECT_EQ(text, "ping!");
    EXPECT_NE(written.wait_for(0s), std::future_status::ready);

    EXPECT_EQ(link.client_read(head.size() + field.size()), head + field);
    EXPECT_TRUE(link.client_read(body.size()) == body);
    const auto [write_error, n] = written.get();
    EXPECT_FALSE(write_error) << write_error.message();
    EXPECT_EQ(n, head.size() + field.size() + body.size());
}

// A write that returns before all is out (its records held back for a full socket) counts only
// what went out; offered the rest, the stream sends each byte once, in order.
TEST(TlsStream, AWriteLeftUnfinishedGoesOnWithTheBytesItDidNotCount) {
    Link link(true);
    std::string body(1024 * 1024, '\0');
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>((i * 7919) >> 5);
    auto written = link.on_server([&]() -> asio::awaitable<std::pair<error_code, std::size_t>> {
        error_code error;
        const std::size_t first = link.server->try_write_some(asio::buffer(body), error);
        if (error && error != asio::error::would_block)
            co_return std::pair{error, first};
        auto [rest_error, rest] =
            co_await asio::async_write(*link.server, asio::buffer(body) + first, kTuple);
        co_return std::pair{rest_error, first + rest};
    });
    EXPECT_TRUE(link.client_read(body.size()) == body);
    const auto [error, n] = written.get();
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(n, body.size());
}

TEST(TlsStream, KeyUpdateFromThePeerIsAnsweredOnTheNextWrite) {
    Link link;
    ASSERT_EQ(SSL_key_update(link.client.native_handle(), SSL_KEY_UPDATE_REQUESTED), 1);
    asio::write(link.client, asio::buffer(std::string("one")));
    EXPECT_EQ(link.server_read(3).get().second, "one");
    auto written = link.on_server([&]() -> asio::awaitable<error_code> {
        auto [error, n] = co_await asio::async_write(*link.server, asio::buffer("two", 3), kTuple);
        co_return error;
    });
    EXPECT_FALSE(written.get());
    EXPECT_EQ(link.client_read(3), "two");
    asio::write(link.client, asio::buffer(std::string("six")));
    EXPECT_EQ(link.server_read(3).get().second, "six");
}

TEST(TlsStream, CloseNotifyFromThePeerEndsReadingThenOursCompletes) {
    Link link;
    auto read = link.server_read(1);
    // The client's blocking shutdown waits for our close_notify.
    auto client_closed = std::async(std::launch::async, [&] {
        error_code error;
        link.client.shutdown(error);
        return error;
    });
    EXPECT_EQ(read.get().first, asio::error::eof);
    EXPECT_FALSE(link.server_shutdown().get());
    EXPECT_FALSE(client_closed.get());
}

TEST(TlsStream, OurCloseNotifyWaitsForThePeers) {
    Link link;
    auto closed = link.server_shutdown();
    char byte = 0;
    error_code error;
    link.client.read_some(asio::buffer(&byte, 1), error);
    EXPECT_EQ(error, asio::error::eof);
    EXPECT_NE(closed.wait_for(0s), std::future_status::ready);
    link.client.shutdown(error);
    EXPECT_FALSE(error) << error.message();
    EXPECT_FALSE(closed.get());
}

// What the server's WebSocket connections end with (the end of the stream follows it).
std::future<error_code> server_teardown(Link& link) {
    return link.on_server([&link]() -> asio::awaitable<error_code> {
        auto [error] = co_await asio::async_initiate<decltype(kTuple), void(error_code)>(
            [&link](auto handler) {
                async_teardown(boost::beast::role_type::server, *link.server, std::move(handler));
            },
            kTuple);
        link.server->close();
        co_return error;
    });
}

TEST(TlsStream, TeardownDropsWhatThePeerStillSendsUntilItEnds) {
    Link link;
    // Sent before the server stops reading, and never read by it.
    asio::write(link.client, asio::buffer(std::string(20 * 1024, 'x')));
    auto torn_down = server_teardown(link);
    char byte = 0;
    error_code error;
    link.client.read_some(asio::buffer(&byte, 1), error);
    EXPECT_EQ(error, asio::error::eof) << "the server's close_notify";
    // The server still reads: more data, then the client's close_notify, come through.
    asio::write(link.client, asio::buffer(std::string("more")), error);
    EXPECT_FALSE(error) << error.message();
    link.client.shutdown(error);
    EXPECT_FALSE(error) << error.message();
    EXPECT_FALSE(torn_down.get());
    // Closed with nothing unread: an end, not a reset.
    link.client.next_layer().read_some(asio::buffer(&byte, 1), error);
    EXPECT_EQ(error, asio::error::eof) << error.message();
}

TEST(TlsStream, TeardownClosesAtItsLimitWhenThePeerNeverEnds) {
    Link link;
    auto torn_down = server_teardown(link);
    char byte = 0;
    error_code error;
    link.client.read_some(asio::buffer(&byte, 1), error);
    EXPECT_EQ(error, asio::error::eof) << "the server's close_notify";
    ASSERT_EQ(torn_down.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(torn_down.get());
    link.client.next_layer().read_some(asio::buffer(&byte, 1), error);
    EXPECT_EQ(error, asio::error::eof) << error.message();
}

TEST(TlsStream, PeerGoneWithoutCloseNotifyIsATruncatedStream) {
    struct Case {
        const char* name;
        std::string tail;  // raw bytes the peer sends before it goes
    };
    const std::vector<Case> cases{
        {"between records", ""},
        {"in a record's header", std::string("\x17\x03", 2)},
        {"in a record's body", std::string("\x17\x03\x03\x00\x40", 5) + std::string(20, 'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Link link;
        auto read = link.server_read(1);
        if (!c.tail.empty())
            asio::write(link.client.next_layer(), asio::buffer(c.tail));
        // Half-closed: a full close would reset, the session tickets being unread.
        link.client.next_layer().shutdown(tcp::socket::shutdown_send);
        EXPECT_EQ(read.get().first, asio::ssl::error::stream_truncated);
        // No close_notify may follow a failed stream; closing still completes at once.
        EXPECT_FALSE(link.server_shutdown().get());
    }
}

TEST(TlsStream, CancelEndsAPendingReadAndTheStreamGoesOn) {
    Link link;
    auto read = link.server_read(1);
    link.post([&] { link.server->cancel(); });
    EXPECT_EQ(read.get().first, asio::error::operation_aborted);
    asio::write(link.client, asio::buffer(std::string("a")));
    EXPECT_EQ(link.server_read(1).get().second, "a");
}

TEST(TlsStream, TimeLimitClosesTheSocketAndReportsATimeout) {
    Link link;
    // A limit lifted in time does nothing.
    auto lifted = link.on_server([&]() -> asio::awaitable<bool> {
        link.server->expires_after(5ms);
        link.server->expires_never();
        asio::steady_timer wait(co_await asio::this_coro::executor, 20ms);
        co_await wait.async_wait(asio::use_awaitable);
        co_return link.server->next_layer().is_open();
    });
    EXPECT_TRUE(lifted.get());
    // Nor does one pushed later before it passes.
    auto pushed = link.on_server([&]() -> asio::awaitable<bool> {
        link.server->expires_after(5ms);
        link.server->expires_after(std::chrono::seconds(30));
        asio::steady_timer wait(co_await asio::this_coro::executor, 20ms);
        co_await wait.async_wait(asio::use_awaitable);
        co_return link.server->next_layer().is_open();
    });
    EXPECT_TRUE(pushed.get());

    // One brought forward holds at its new time.
    auto read = link.on_server([&]() -> asio::awaitable<std::pair<error_code, bool>> {
        link.server->expires_after(std::chrono::seconds(30));
        link.server->expires_after(10ms);
        char byte = 0;
        auto [error, n] = co_await link.server->async_read_some(asio::buffer(&byte, 1), kTuple);
        co_return std::pair{error, link.server->next_layer().is_open()};
    });
    const auto [error, open] = read.get();
    EXPECT_EQ(error, boost::beast::error::timeout);
    EXPECT_FALSE(open);
}

}  // namespace
}  // namespace kestu::remote
