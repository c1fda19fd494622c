// The server over loopback TLS: routing and layers, TLS versions, the listener's failures, the
// handshake limit, graceful stops and the one thread each connection is served on.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <set>
#include <sstream>

#include "base/log_testing.hpp"
#include "harness.hpp"
#include "remote/auth.hpp"
#include "remote/rest/api.hpp"

namespace kestu::remote {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::ServerRig;
namespace http = boost::beast::http;
namespace asio = boost::asio;

// A literal beats a parameter beats the catch-all, segment by segment; a path equal to a literal
// route is answered by it, one that only looks like it goes through the full ranking.
TEST(Router, PrecedenceOfLiteralsParametersAndTheCatchAll) {
    // The patterns go in with the catch-all first and the literal after the parameter, so a router
    // that took the first pattern to fit would send `/api/items` to `/{*rest}`. The ranking must
    // not rest on the order of the `add` calls.
    Router router;
    const Handler none;
    for (const char* pattern : {"/{*rest}", "/api/{id}", "/api/items", "/api/{id}/tracks", "/"})
        router.add(http::verb::get, pattern, none);
    // What a match has to give: `params` holds the values of the `{...}` segments in path order,
    // and `catch_all` the rest of the path without its leading slash, so `/library/albums` gives
    // `library/albums`. Both stay empty for a literal route.
    struct Case {
        const char* path;
        const char* pattern;  // nullptr: no route
        std::vector<std::string> params;
        const char* catch_all;
    } cases[] = {
        {"/api/items", "/api/items", {}, ""},
        {"/api/7", "/api/{id}", {"7"}, ""},
        {"/api/items/tracks", "/api/{id}/tracks", {"items"}, ""},
        {"/api/items/", "/{*rest}", {}, "api/items/"},
        {"/api//items", "/{*rest}", {}, "api//items"},
        {"/library/albums", "/{*rest}", {}, "library/albums"},
        {"/", "/", {}, ""},
        {"", "/", {}, ""},
    };
    for (const Case& c : cases) {
        const auto match = router.match(c.path);
        // Stops the test on a missing match, because the next three checks dereference it.
        ASSERT_TRUE(match.has_value()) << c.path;
        EXPECT_EQ(match->route->pattern, c.pattern) << c.path;
        EXPECT_EQ(match->params, c.params) << c.path;
        EXPECT_EQ(match->catch_all, c.catch_all) << c.path;
    }
    // With no catch-all to fall back on, a near miss gives no match at all: here a path one
    // character short of the literal, and one with a segment too many.
    Router literal_only;
    literal_only.add(http::verb::get, "/api/items", none);
    EXPECT_FALSE(literal_only.match("/api/item").has_value());
    EXPECT_FALSE(literal_only.match("/api/items/x").has_value());
}

TEST(Server, WebClientRoutesCatchAllAndMethods) {
    ServerRig rig;
    // No client can connect to port 0, so the test ends here instead of failing at every request
    // below.
    ASSERT_NE(rig.port, 0);
    Client client(rig.port);
    // The page served at `/` is the yardstick for the comparisons below, which keeps the test
    // independent of what the page holds.
    const auto root = client.get("/");
    EXPECT_EQ(root.status, 200u);
    EXPECT_EQ(client.get("/index.html").body, root.body);
    // Paths without a route of their own reach the web client, under /api/ too.
    EXPECT_EQ(client.get("/library/albums").body, root.body);
    EXPECT_EQ(client.get("/api/nothing").body, root.body);
    // Differs from the path above by its `.json` ending alone, yet is answered 404 and not with
    // the web client's page: a missing file must not come back as a page with status 200.
    const auto missing = client.get("/api/nothing.json");
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(missing.body, "Not Found");

    // `allow` is the exact text of the `Allow` header. A POST to `/api/nothing` has no API route
    // to land on, so it is refused with the web client's own methods, while `/api/auth` names POST
    // alone.
    struct Case {
        http::verb method;
        const char* target;
        const char* allow;
    } cases[] = {
        {http::verb::post, "/api/nothing", "GET,HEAD"},
        {http::verb::get, "/api/auth", "POST"},
        {http::verb::delete_, "/index.html", "GET,HEAD"},
    };
    for (const Case& c : cases) {
        const auto answer = client.request(c.method, c.target);
        EXPECT_EQ(answer.status, 405u) << c.target;
        EXPECT_EQ(answer.body, "") << c.target;
        EXPECT_EQ(answer.header("Allow"), c.allow) << c.target;
    }
}

TEST(Server, HeadOptionsAndCors) {
    ServerRig rig;
    Client client(rig.port);
    // A foreign origin does not make the request fail. The answer is a normal 200 without
    // `Access-Control-Allow-Origin`, and it is the browser that then keeps the body from the
    // calling page.
    const auto get = client.get("/api/player", {{"Origin", "https://evil.example"}});
    EXPECT_EQ(get.status, 200u);
    EXPECT_EQ(get.header("Content-Type"), "application/json");
    EXPECT_EQ(get.header("Vary"),
              "origin, access-control-request-method, access-control-request-headers");
    EXPECT_EQ(get.header("Access-Control-Allow-Origin"), "");

    // HEAD has to announce the length GET would send while sending no body. The length is compared
    // with the GET above, so the player's state must not change between the two requests.
    const auto head = client.request(http::verb::head, "/api/player");
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.header("Content-Type"), "application/json");
    EXPECT_EQ(head.header("Content-Length"), std::to_string(get.body.size()));
    EXPECT_EQ(head.body, "");

    // A browser's preflight for a POST. It is answered 200, but without the headers that grant the
    // origin or the method, a browser does not go on to send the POST itself.
    const auto options = client.request(http::verb::options, "/api/player",
                                        {{"Origin", "https://evil.example"},
                                         {"Access-Control-Request-Method", "POST"}});
    EXPECT_EQ(options.status, 200u);
    EXPECT_EQ(options.body, "");
    EXPECT_EQ(options.header("Access-Control-Allow-Origin"), "");
    EXPECT_EQ(options.header("Access-Control-Allow-Methods"), "");
    EXPECT_NE(options.header("Vary"), "");
}

TEST(Server, GuardAnswersBeforeCors) {
    // The rig is given the hash and not the PIN, and the hash must exist before it is dereferenced
    // for the rig.
    auto hash = hash_pin("1234");
    ASSERT_TRUE(hash);
    ServerRig rig({}, *hash);
    Client client(rig.port);
    // The same method and path give a non-empty `Vary` in the test above, where no PIN is set. The
    // empty `Vary` here therefore shows that the guard answered before the CORS layer could add
    // its headers.
    const auto options = client.request(http::verb::options, "/api/player");
    EXPECT_EQ(options.status, 401u);
    EXPECT_EQ(options.body, "Authentication required");
    EXPECT_EQ(options.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(options.header("Vary"), "");
    // Open paths still pass.
    EXPECT_EQ(client.request(http::verb::options, "/index.html").status, 200u);
}

TEST(Server, TlsVersionsAndGroups) {
    ServerRig rig;
    {
        // `handshake()` returns an error that tests true when it failed, so `EXPECT_TRUE` here
        // means that TLS 1.1 is refused, and the `ASSERT_FALSE` further down that the handshake
        // went through.
        Client old(rig.port, TLS1_1_VERSION);
        EXPECT_TRUE(old.handshake());
    }
    // The server's preference wins: "h2" whenever the client offers it.
    struct Offer {
        // `protos` is the offer in ALPN's wire form, each name led by one byte with its length:
        // `\x02` before `h2`, `\x08` before `http/1.1`. A hex escape ends at the first character
        // that is no hex digit, so the `h` after it is not swallowed.
        std::string_view protos;
        std::string_view chosen;
    };
    // The first two offers hold the same names in opposite order and must both end in `h2`, which
    // a server following the client's order would not give. The third leaves `h2` out and has to
    // fall back to `http/1.1`.
    for (const Offer offer : {Offer{"\x02h2\x08http/1.1", "h2"}, Offer{"\x08http/1.1\x02h2", "h2"},
                              Offer{"\x08http/1.1", "http/1.1"}}) {
        for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
            Client client(rig.port, version);
            // Has to come before the handshake, since the offer travels in the client's first
            // message. The list is not ended by a zero byte, so its length is passed along.
            SSL_set_alpn_protos(client.ssl(),
                                reinterpret_cast<const unsigned char*>(offer.protos.data()),
                                static_cast<unsigned>(offer.protos.size()));
            ASSERT_FALSE(client.handshake()) << version;
            EXPECT_EQ(SSL_version(client.ssl()), version);
            EXPECT_EQ(SSL_get_negotiated_group(client.ssl()), NID_X25519);
            // OpenSSL hands back a pointer into the connection's own memory, without a terminating
            // zero. It is read together with `length` and while `client` is still alive; with no
            // protocol agreed on, it would be null with length 0.
            const unsigned char* chosen = nullptr;
            unsigned int length = 0;
            SSL_get0_alpn_selected(client.ssl(), &chosen, &length);
            EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(chosen), length), offer.chosen);
        }
    }
}

TEST(Server, PortInUseFailsAfterTheAddressLine) {
    // Port 0 lets the system choose a free port. The acceptor holds that port until the test ends,
    // so the server's own bind to it has to fail. `io` never needs to run, because binding and
    // listening happen in the constructor.
    boost::asio::io_context io;
    testing::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto port = taken.local_endpoint().port();

    // Made before the server starts, because the address line checked below is logged on the way
    // to the failing bind.
    log::testing::Capture capture("kestu_remote=info");
    auto db = library::Database::open_in_memory();
    testing::FakeEngine engine;
    ServerConfig config;
    config.bind_address = "127.0.0.1";
    config.port = port;
    config.mdns_enabled = true;
    auto state = RemoteState::create(*engine.handle, std::move(*db), config, nullptr);
    ServerOptions options;
    options.tls.folder = testing::shared_tls_folder();
    bool withdrawn = false;
    // Stands in for a real mDNS registration. The int is merely something to own: what is tested
    // is that the deleter runs, which frees it and sets `withdrawn`.
    options.register_mdns = [&withdrawn](const ServerConfig&)
        -> std::expected<MdnsRegistration, std::string> {
        return MdnsRegistration(new int(0), [&withdrawn](void* p) {
            withdrawn = true;
            delete static_cast<int*>(p);
        });
    };
    // Blocks until the server's coroutine has ended, so all the checks below see the state after
    // its cleanup and need no waiting of their own.
    auto result = base::Runtime::shared().block_on(run_remote_server(state, options));
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("in use"), std::string::npos) << result.error();
    // The address is announced although the port could not be taken, whereas `Remote server
    // stopped` must be absent, as the server never got to serve. The registration made along the
    // way has to be released on this failing path too.
    EXPECT_TRUE(capture.contains(fmt::format("Remote server: https://127.0.0.1:{}/", port)));
    EXPECT_FALSE(capture.contains("Remote server stopped"));
    EXPECT_TRUE(withdrawn);
    // No watcher or shutdown task was left holding the state.
    EXPECT_EQ(state.use_count(), 1);
}

TEST(Server, MdnsFailureIsLoggedOnceAndTheServerServes) {
    log::testing::Capture capture("kestu_remote=info");
    ServerOptions options;
    options.register_mdns = [](const ServerConfig&) -> std::expected<MdnsRegistration, std::string> {
        return std::unexpected(std::string("no daemon"));
    };
    ServerConfig config;
    testing::FakeEngine engine;
    auto db = library::Database::open_in_memory();
    config.bind_address = "127.0.0.1";
    config.port = 0;
    auto state = RemoteState::create(*engine.handle, std::move(*db), config, nullptr);
    options.tls.folder = testing::shared_tls_folder();
    // The configured port is 0, so the real one is known no sooner than the listener is open. The
    // promise carries it from the server's callback to this thread, and waiting on it also keeps
    // the client from connecting too early.
    std::promise<std::uint16_t> port;
    options.on_listening = [&port](const testing::tcp::endpoint& e) { port.set_value(e.port()); };
    std::promise<void> done;
    // The coroutine uses `state`, `options` and `done` by reference, so this function must not
    // return before it has finished. The wait on `done` after the shutdown signal sees to that.
    auto run = [&]() -> boost::asio::awaitable<void> {
        (void)co_await run_remote_server(state, options);
        done.set_value();
    };
    base::Runtime::shared().spawn(run);
    Client client(port.get_future().get());
    EXPECT_EQ(client.get("/").status, 200u);
    state->shutdown_tx.send(true);
    done.get_future().wait();
    // Counted, where `contains` would do for presence, because a failure logged a second time must
    // fail the test as well.
    std::size_t errors = 0;
    for (const auto& record : capture.records())
        errors += record.message == "Failed to start mDNS: no daemon";
    EXPECT_EQ(errors, 1u);
}

// A route answering with the threads it ran on: at its start, after a sleep and after a
// blocking job, each written out and separated by spaces.
ServerOptions options_with_thread_route() {
    ServerOptions options;
    // Starts from the full API router and adds one route, so the rest of the API answers as usual
    // while the test route runs under the same serving code as the others.
    options.api = [] {
        Router router = api_router();
        router.add(http::verb::get, "/api/test/threads",
                   [](std::shared_ptr<RemoteState> state, Request&) -> asio::awaitable<Response> {
                       std::ostringstream seen;
                       seen << std::this_thread::get_id();
                       // The coroutine gives up its thread at this sleep and again at the blocking
                       // job below. These are the two points where it could be resumed on another
                       // thread, which is why the id is taken again after each.
                       co_await base::sleep_for(1ms);
                       seen << ' ' << std::this_thread::get_id();
                       co_await state->runtime.run_blocking([] {});
                       seen << ' ' << std::this_thread::get_id();
                       co_return text_response(http::status::ok, seen.str());
                   });
        return router;
    };
    return options;
}

TEST(Server, EachConnectionIsServedOnOneThreadOfItsOwn) {
    // Several workers, so work that hops between threads would show it.
    base::Runtime runtime(4, 2);
    // `runtime` is declared before the rig that borrows its address, so it is destroyed after it.
    ServerRig rig(options_with_thread_route(), std::nullopt, &runtime);
    ASSERT_NE(rig.port, 0);
    Client first(rig.port);
    Client second(rig.port);
    // Sets drop duplicates: twenty requests with three ids each put sixty ids into a set, and one
    // element left at the end means that they were all the same thread.
    std::set<std::string> first_threads;
    std::set<std::string> second_threads;
    // An `ASSERT` inside a lambda leaves the lambda and not the test. A failed request adds no
    // ids, and if none succeeds the size checks after the loop see an empty set and stop the test.
    auto collect = [](Client& client, std::set<std::string>& threads) {
        const auto answer = client.get("/api/test/threads");
        ASSERT_EQ(answer.status, 200u);
        std::istringstream words(answer.body);
        for (std::string word; words >> word;)
            threads.insert(word);
    };
    // The two connections take turns while both stay open, so neither could own its thread just
    // because the other had gone.
    for (int i = 0; i < 20; ++i) {
        collect(first, first_threads);
        collect(second, second_threads);
    }
    // Both sizes are asserted, not merely expected, because the comparison below dereferences the
    // first element of each set.
    ASSERT_EQ(first_threads.size(), 1u);
    ASSERT_EQ(second_threads.size(), 1u);
    // Connections are handed to the loops in turn.
    EXPECT_NE(*first_threads.begin(), *second_threads.begin());
}

TEST(Server, SilentClientIsDroppedAtTheHandshakeLimitWhileOthersAreServed) {
    ServerOptions options;
    options.timings.handshake_limit = 300ms;
    ServerRig rig(std::move(options));
    boost::asio::io_context io;
    testing::tcp::socket silent(io);
    // Completes the TCP connection and then sends no TLS bytes, so the server is left waiting for
    // the start of a handshake.
    silent.connect({boost::asio::ip::make_address("127.0.0.1"), rig.port});
    Client other(rig.port);
    EXPECT_EQ(other.get("/").status, 200u);
    // The silent connection is closed by the server once the limit has passed.
    boost::system::error_code error;
    // The read blocks until the server ends the connection and has no time limit of its own.
    // Either an end of stream or a reset counts as closed, so any error will do.
    char byte;
    silent.read_some(boost::asio::buffer(&byte, 1), error);
    EXPECT_TRUE(error);
    EXPECT_EQ(other.get("/").status, 200u);
}

TEST(Server, GracefulStopWithoutConnectionsEndsAtOnce) {
    log::testing::Capture capture("kestu_remote=info");
    ServerRig rig;
    rig.stop();
    auto result = rig.result(5s);
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result);
    EXPECT_TRUE(capture.contains("Remote server shutting down..."));
    EXPECT_TRUE(capture.contains("Remote server stopped"));
}

TEST(Server, GracefulStopClosesIdleKeepAliveConnections) {
    ServerOptions options;
    // The wait below is five seconds against a grace of thirty, so a server that sat out the grace
    // for an idle connection would fail the test.
    options.timings.shutdown_grace = 30s;  // an idle connection must not need the grace
    ServerRig rig(std::move(options));
    // One request is answered first, so at the stop the connection is a kept-alive one between two
    // requests, not one that has yet to send anything.
    Client idle(rig.port);
    EXPECT_EQ(idle.get("/").status, 200u);
    rig.stop();
    auto result = rig.result(5s);
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result);
    EXPECT_TRUE(idle.closed_by_server());
}

TEST(Server, ABodyOverTheLimitIsAnswered413) {
    ServerRig rig;
    // One MiB over the limit, in spaces. The same body serves both refusals below: one can be
    // judged from the announced length, the other not until the bytes have come in.
    const std::string big(kBodyLimit + 1024 * 1024, ' ');
    // Refused from its Content-Length while the client is still sending it: the client, which
    // reads only once it has sent everything, gets the answer.
    {
        Client client(rig.port);
        const auto answer = client.post_json("/api/auth", big);
        EXPECT_EQ(answer.status, 413u);
        EXPECT_EQ(answer.body, "Failed to buffer the request body: length limit exceeded");
        // The rest of the refused body may still be on its way, and on a connection kept open it
        // would be taken for the start of the next request.
        EXPECT_EQ(answer.header("Connection"), "close");
    }
    // Chunked: refused once the limit is passed.
    {
        Client client(rig.port);
        // A chunk is led by its size in hex, hence `{:x}`. The whole body goes out as a single
        // chunk, followed by the empty chunk that ends it.
        const std::string request =
            fmt::format("POST /api/auth HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
                        big.size(), big);
        const auto answer = client.raw(request);
        EXPECT_EQ(answer.status, 413u);
        EXPECT_EQ(answer.body, "Failed to buffer the request body: length limit exceeded");
    }
    // Just under the limit is read and handed on.
    Client client(rig.port);
    // The JSON text is 11 bytes, so the body comes to `kBodyLimit - 16 + 11`, five bytes under the
    // limit. JSON allows spaces before a value, so the 200 shows that the body was read to its end
    // and parsed.
    EXPECT_EQ(client.post_json("/api/auth", std::string(kBodyLimit - 16, ' ') + R"({"pin":"1"})")
                  .status,
              200u);
}

TEST(Server, ConnectionsLeftAfterTheGraceAreClosed) {
    ServerOptions options;
    options.timings.shutdown_grace = 200ms;
    ServerRig rig(std::move(options));
    // Mid-request: the header is sent, the body never comes.
    boost::asio::io_context io;
    // No verify mode is set on the context, and OpenSSL's client then does not check the
    // certificate, so the handshake succeeds with the one from the test folder.
    boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
    boost::asio::ssl::stream<testing::tcp::socket> stuck(io, context);
    stuck.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), rig.port});
    stuck.handshake(boost::asio::ssl::stream_base::client);
    // Announces 100 bytes and sends one, which leaves the server waiting for 99 more and the
    // connection busy when the stop arrives.
    const std::string partial =
        "POST /api/auth HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Content-Length: 100\r\n\r\n{";
    boost::asio::write(stuck, boost::asio::buffer(partial));
    rig.stop();
    // Five seconds leave ample room for the 200 ms grace. The run still has to end well: cutting
    // off a stuck client is part of a normal stop, not an error.
    auto result = rig.result(5s);
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result);
}

// A TLS connection that sends what it is given and reads nothing.
struct RawConnection {
    // Returns with the TLS handshake complete. The calls used here and in `send` take no error
    // code and so throw on failure, which ends the calling test.
    explicit RawConnection(std::uint16_t port)
        : context(boost::asio::ssl::context::tls_client), stream(io, context) {
        stream.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
        stream.handshake(boost::asio::ssl::stream_base::client);
    }
    void send(std::string_view bytes) { boost::asio::write(stream, boost::asio::buffer(bytes)); }
    // Whether the server ends the connection within ten seconds (what it sends before, a TLS
    // alert, is passed over unread by TLS).
    bool closed_by_server() {
        // Reads the raw socket beneath the TLS stream. The bytes are encrypted and are thrown
        // away, so after a call the stream can no longer be used for reading.
        const int fd = stream.next_layer().native_handle();
        for (;;) {
            pollfd ready{fd, POLLIN, 0};
            // 0 is a timeout and -1 an error, and both count as not closed. Each turn of the loop
            // waits afresh, so the ten seconds run from the last bytes received.
            if (::poll(&ready, 1, 10000) != 1)
                return false;
            char bytes[512];
            // 0 is an orderly end and a negative result a reset; either way the connection is
            // gone.
            if (::recv(fd, bytes, sizeof bytes, MSG_DONTWAIT) <= 0)
                return true;
        }
    }
    // The order matters: members are built from the top down and destroyed in reverse, and
    // `stream` refers to both `io` and `context`.
    boost::asio::io_context io;
    boost::asio::ssl::context context;
    boost::asio::ssl::stream<testing::tcp::socket> stream;
};

TEST(Server, RequestsThatCannotBeFramedAreAnsweredAndClosed) {
    ServerRig rig;
    // A complete, valid request appended to most of the cases. A server that misjudged where the
    // refused one ends, or simply read on, would answer it as a second request.
    const std::string next = "GET /api/player HTTP/1.1\r\nHost: x\r\n\r\n";
    // Where both fields appear with a length of 5, the two readings agree: `0\r\n\r\n` is five
    // bytes long and also a complete chunked body. Having both is refused all the same, without
    // weighing whether they fit together.
    struct Case {
        const char* what;
        std::string bytes;
        unsigned status;
    } cases[] = {
        {"an unknown coding beside a length",
         "POST /api/player/play HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n"
         "Content-Length: 0\r\n\r\n" + next, 400},
        {"chunked beside a length",
         "POST /api/player/play HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
         "Content-Length: 5\r\n\r\n0\r\n\r\n" + next, 400},
        {"a length beside chunked",
         "POST /api/player/play HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
         "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + next, 400},
        {"a coding before chunked",
         "POST /api/player/play HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n"
         "\r\n0\r\n\r\n" + next, 400},
        {"two codings fields",
         "POST /api/player/play HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
         "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + next, 400},
        {"a broken request line", "GET /api/player HTTP/9\r\nHost: x\r\n\r\n", 400},
        {"a broken length", "POST /api/player/play HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\n", 400},
        {"a head over 64 KiB",
         "GET /api/player HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70 * 1024, 'a') +
             "\r\n\r\n", 431},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs a connection of its own, since the server ends it after the refusal.
        Client client(rig.port);
        const auto answer = client.raw(c.bytes);
        EXPECT_EQ(answer.status, c.status);
        // Nothing after it is served as another request.
        EXPECT_TRUE(client.closed_by_server());
    }
    // A plain chunked body is still read.
    Client client(rig.port);
    // The chunk size `b` is hex for 11, the length of `{"pin":"1"}`. Without this check, a server
    // refusing `Transfer-Encoding` altogether would pass the cases above.
    EXPECT_EQ(client.raw("POST /api/auth HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                         "Transfer-Encoding: chunked\r\n\r\nb\r\n{\"pin\":\"1\"}\r\n0\r\n\r\n")
                  .status,
              200u);
}

// The head limit holds for the whole head, its request line and its fields together, whether the
// head arrives in one write or in many.
TEST(Server, OneHeadLimitWhateverTheWritePattern) {
    ServerRig rig;
    // `target` and `field` are bytes of padding in the request line and in one header field; the
    // fixed text around them adds 37. Two times 30 KiB gives 61,477 bytes, under 64 KiB. 40 and 30
    // KiB give 71,717, over it although neither part is so alone.
    struct Case {
        const char* what;
        std::size_t target, field;
        unsigned status;
    } cases[] = {
        {"small", 10, 10, 200},
        {"under the limit", 30 * 1024, 30 * 1024, 200},
        {"over, in the line and the fields together", 40 * 1024, 30 * 1024, 431},
        {"over, in the fields", 100, 70 * 1024, 431},
        {"over, in the line", 70 * 1024, 100, 431},
        // A line read whole with the first piece is no longer counted by Beast's own limit.
        {"over, a short line then long fields", 10 * 1024, 60 * 1024, 431},
    };
    for (const Case& c : cases) {
        const std::string head = "GET /?" + std::string(c.target, 'a') +
                                 " HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(c.field, 'b') +
                                 "\r\n\r\n";
        // Each head is sent once whole and once in pieces of 1000 bytes. The small head has 57
        // bytes and goes out in one write both times; the one just under the limit takes 62.
        for (const std::size_t piece : {head.size(), std::size_t{1000}}) {
            SCOPED_TRACE(fmt::format("{}, in pieces of {}", c.what, piece));
            RawConnection connection(rig.port);
            // `substr` cuts the last piece to what is left, so the head's length need not be a
            // multiple of `piece`.
            for (std::size_t at = 0; at < head.size(); at += piece)
                connection.send(std::string_view(head).substr(at, piece));
            boost::beast::flat_buffer buffer;
            http::response<http::string_body> answer;
            boost::system::error_code error;
            http::read(connection.stream, buffer, answer, error);
            // Even a refused client, which reads nothing until it has sent its whole head, must
            // receive a complete answer and not a reset.
            ASSERT_FALSE(error) << error.message();
            EXPECT_EQ(answer.result_int(), c.status);
        }
    }
}

TEST(Server, IdleSlowHeadAndSlowBodyConnectionsAreClosed) {
    ServerOptions options;
    // Each block below leaves its connection waiting at a different point. With the three limits
    // at 200 ms, the close comes well within the ten seconds `closed_by_server` allows.
    options.timings.idle_limit = 200ms;
    options.timings.header_limit = 200ms;
    options.timings.body_limit = 200ms;
    ServerRig rig(std::move(options));
    {
        SCOPED_TRACE("idle after a request");
        Client client(rig.port);
        EXPECT_EQ(client.get("/").status, 200u);
        EXPECT_TRUE(client.closed_by_server());
    }
    {
        SCOPED_TRACE("idle after the handshake");
        RawConnection connection(rig.port);
        EXPECT_TRUE(connection.closed_by_server());
    }
    {
        SCOPED_TRACE("half a head");
        RawConnection connection(rig.port);
        // Breaks off inside a header field, so the head has begun but its closing blank line never
        // comes.
        connection.send("GET / HTTP/1.1\r\nHost:");
        EXPECT_TRUE(connection.closed_by_server());
    }
    {
        SCOPED_TRACE("half a body");
        RawConnection connection(rig.port);
        connection.send("POST /api/auth HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                        "Content-Length: 100\r\n\r\n{");
        EXPECT_TRUE(connection.closed_by_server());
    }
}

TEST(Server, AtTheConnectionCapTheLongestWaitingConnectionMakesRoom) {
    ServerOptions options;
    options.max_connections = 3;
    options.timings.header_limit = std::chrono::minutes(10);  // none closes by itself
    ServerRig rig(std::move(options));
    // Held by pointer because a `RawConnection` cannot be moved: its `io_context` is neither
    // copyable nor movable.
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < 3; ++i) {
        slow.push_back(std::make_unique<RawConnection>(rig.port));
        slow.back()->send("GET / HTTP/1.1\r\nHost:");
    }
    // A new client is served at the cap.
    Client client(rig.port);
    // The fourth connection under a cap of three. It must be served although none of the three has
    // finished its head, so one of them has to give way.
    EXPECT_EQ(client.get("/").status, 200u);
    // What each has been sent (its session tickets) is read past unread by TLS; a closed one then
    // reads its end.
    const auto closed = [&] {
        // Counts afresh at each call, which works because a socket at its end goes on returning 0.
        // A negative result with `EAGAIN` means open but silent, and any other error counts as
        // closed. `errno` is looked at just when `got` is negative.
        int count = 0;
        for (auto& connection : slow) {
            const int fd = connection->stream.next_layer().native_handle();
            char bytes[512];
            ssize_t got;
            while ((got = ::recv(fd, bytes, sizeof bytes, MSG_DONTWAIT)) > 0) {
            }
            count += got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        }
        return count;
    };
    // The close may reach this side later than the new client's answer, hence the repeated tries.
    // They stop at one or more, so the exact count below can still catch a server that dropped too
    // many.
    EXPECT_TRUE(testing::eventually([&] { return closed() >= 1; }));
    // It took the room of one of them; the others wait on.
    EXPECT_EQ(closed(), 1);
}

TEST(Server, ConnectionCapStaysBelowTheFileLimit) {
    // The cap has to leave half the limit free, up to 128 files, for everything that is not a
    // connection. A limit of 64 allows at most 32 connections, and 1024 at most 896.
    for (std::uint64_t limit : {64u, 256u, 1024u, 1048576u})
        EXPECT_LE(connection_cap(limit) + std::min<std::uint64_t>(limit / 2, 128), limit) << limit;
    EXPECT_GE(connection_cap(1024), 500u);  // five hundred WebSocket clients at the usual limit
}

// Connections go to half the machine's loops, all of a process held to fewer CPUs than that.
TEST(Server, ConnectionsShareHalfTheMachinesLoops) {
    // `loops` is what the process has, `machine` the machine's count and `used` the expected
    // result: half of `machine` rounded down, at least 1, and no more than `loops`. 12 of 16 gives
    // 8, 4 of 16 gives 4, 3 of 3 gives 1, and a `machine` of 0 still gives 1.
    struct Case {
        std::size_t loops;
        unsigned machine;
        std::size_t used;
    };
    for (const Case c : {Case{16, 16, 8}, Case{4, 16, 4}, Case{8, 16, 8}, Case{12, 16, 8},
                         Case{2, 2, 1}, Case{1, 1, 1}, Case{3, 3, 1}, Case{1, 16, 1}, Case{16, 0, 1}})
        EXPECT_EQ(connection_loops(c.loops, c.machine), c.used) << c.loops << " of " << c.machine;
}

}  // namespace
}  // namespace kestu::remote
