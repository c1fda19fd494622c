// The server over HTTP/2 on loopback: the same answers as HTTP/1.1 (checked with curl), many
// streams on one connection, the graceful stop's GOAWAY, flow control and the body limit
// (checked with an nghttp2 client of the test's own).
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdio>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "h2_client.hpp"
#include "harness.hpp"
#include "remote/auth.hpp"
#include "remote/rest/api.hpp"

namespace kestu::remote {
namespace {

using namespace std::chrono_literals;
using testing::H2Client;
using testing::ServerRig;
namespace http = boost::beast::http;
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

// ---- curl ----

struct CurlAnswer {
    std::string version;
    unsigned status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

std::string run(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char chunk[4096];
        std::size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
            out.append(chunk, n);
        ::pclose(pipe);
    }
    return out;
}

// `args` are curl's own; the body is written to a file beside the header dump.
CurlAnswer curl(std::uint16_t port, const std::string& args, const std::string& target) {
    testing::TempFolder dir;
    const std::string headers = (dir.path() / "headers").string();
    const std::string body = (dir.path() / "body").string();
    CurlAnswer answer;
    answer.version = run(fmt::format("curl -sk {} -D {} -o {} -w '%{{http_version}}' "
                                     "'https://127.0.0.1:{}{}'",
                                     args, headers, body, port, target));
    std::FILE* file = std::fopen(headers.c_str(), "r");
    if (file) {
        char line[8192];
        bool first = true;
        while (std::fgets(line, sizeof line, file)) {
            std::string text(line);
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
                text.pop_back();
            if (first) {
                // "HTTP/2 200" or "HTTP/1.1 200 OK"
                const auto space = text.find(' ');
                if (space != std::string::npos)
                    answer.status = static_cast<unsigned>(std::atoi(text.c_str() + space + 1));
                first = false;
                continue;
            }
            const auto colon = text.find(':');
            if (colon == std::string::npos)
                continue;
            std::string name = text.substr(0, colon);
            for (char& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            answer.headers[name] = text.substr(text.find_first_not_of(' ', colon + 1));
        }
        std::fclose(file);
    }
    if (std::FILE* in = std::fopen(body.c_str(), "r")) {
        char chunk[4096];
        std::size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0)
            answer.body.append(chunk, n);
        std::fclose(in);
    }
    return answer;
}

// ---- Routes of the test: a gate that holds requests until released, and a large answer ----

struct Gate {
    std::atomic<int> entered{0};
    int open_at = 1 << 30;  // the gate opens by itself once this many are waiting
    std::shared_ptr<base::Notify> open = std::make_shared<base::Notify>();
    // Every thread a request ran on, before and after the gate.
    std::mutex mutex;
    std::set<std::thread::id> threads;
    void seen_here() {
        std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
    }
};

ServerOptions options_with(std::shared_ptr<Gate> gate, std::size_t big_size = 4 << 20) {
    ServerOptions options;
    options.web.ws = [](std::shared_ptr<RemoteState>, TlsStream&, beast::flat_buffer&,
                        Request) -> asio::awaitable<void> { co_return; };
    options.api = [gate, big_size] {
        Router router = api_router();
        router.add(http::verb::get, "/api/test/gate",
                   [gate](std::shared_ptr<RemoteState>, Request&) -> asio::awaitable<Response> {
                       gate->seen_here();
                       if (++gate->entered >= gate->open_at)
                           gate->open->set();
                       co_await gate->open->wait();
                       gate->seen_here();
                       co_return text_response(http::status::ok, "through");
                   });
        router.add(http::verb::get, "/api/test/big",
                   [big_size](std::shared_ptr<RemoteState>, Request&) -> asio::awaitable<Response> {
                       co_return text_response(http::status::ok, std::string(big_size, 'k'));
                   });
        return router;
    };
    return options;
}

TEST(Http2, AnswersAsHttp11Does) {
    ServerRig rig(options_with(std::make_shared<Gate>()));
    ASSERT_NE(rig.port, 0);
    const std::string json = "-H 'Content-Type: application/json' ";
    struct Case {
        std::string args;
        std::string target;
        unsigned status;
    } cases[] = {
        {"", "/api/player", 200},
        {"-X POST " + json + "--data '{\"pin\":\"1234\"}'", "/api/auth", 0},
        {"-X POST " + json + "--data '{\"pin\":'", "/api/auth", 0},
        {"", "/app.js", 404},
        {"-X DELETE", "/index.html", 405},
        {"-X POST", "/api/nothing", 405},
        {"-I", "/api/player", 200},
        {"-I", "/", 200},
        {"-X OPTIONS", "/api/player", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args + " " + c.target);
        const CurlAnswer two = curl(rig.port, "--http2 " + c.args, c.target);
        const CurlAnswer one = curl(rig.port, "--http1.1 " + c.args, c.target);
        EXPECT_EQ(two.version, "2");
        EXPECT_EQ(one.version, "1.1");
        if (c.status)
            EXPECT_EQ(two.status, c.status);
        EXPECT_EQ(two.status, one.status);
        // With -I curl writes the header block as the body; a sign-in hands out a new token.
        const std::regex token("\"token\":\"[^\"]*\"");
        if (c.args != "-I")
            EXPECT_EQ(std::regex_replace(two.body, token, "TOKEN"),
                      std::regex_replace(one.body, token, "TOKEN"));
        auto headers = one.headers;
        headers.erase("connection");
        EXPECT_EQ(two.headers, headers);
    }
    const CurlAnswer allow = curl(rig.port, "--http2 -X DELETE", "/index.html");
    EXPECT_EQ(allow.headers.at("allow"), "GET,HEAD");
}

TEST(Http2, TooLargeBodiesAnswer413) {
    ServerRig rig(options_with(std::make_shared<Gate>()));
    testing::TempFolder dir;
    const auto file = dir.path() / "big.json";
    {
        std::FILE* out = std::fopen(file.c_str(), "w");
        const std::string chunk(1 << 20, ' ');
        for (int i = 0; i < 3; ++i)
            std::fwrite(chunk.data(), 1, chunk.size(), out);
        std::fclose(out);
    }
    // Declared in Content-Length: refused before the body is read.
    const CurlAnswer declared = curl(
        rig.port,
        "--http2 -X POST -H 'Content-Type: application/json' --data-binary @" + file.string(),
        "/api/auth");
    EXPECT_EQ(declared.version, "2");
    EXPECT_EQ(declared.status, 413u);
    EXPECT_NE(declared.body.find("length limit exceeded"), std::string::npos) << declared.body;

    // No length given: refused once the limit is passed; the connection serves on.
    H2Client client(rig.port);
    const auto big = client.submit("POST", "/api/auth", std::string(3 << 20, ' '),
                                   {{"content-type", "application/json"}});
    ASSERT_TRUE(client.pump_until([&] { return client.replies[big].closed; }));
    EXPECT_EQ(client.replies[big].status, 413);
    const auto next = client.submit("GET", "/api/player");
    ASSERT_TRUE(client.pump_until([&] { return client.replies[next].closed; }));
    EXPECT_EQ(client.replies[next].status, 200);
}

TEST(Http2, WebSocketPathAsksForConnect) {
    ServerRig rig(options_with(std::make_shared<Gate>()));
    for (const char* args : {"--http2", "--http2 -I"}) {
        const CurlAnswer answer = curl(rig.port, args, "/ws");
        EXPECT_EQ(answer.version, "2");
        EXPECT_EQ(answer.status, 405u);
        if (std::string_view(args) == "--http2")
            EXPECT_EQ(answer.body, "Request method must be `CONNECT`");
    }
}

TEST(Http2, HundredStreamsOnOneConnectionAreServedTogether) {
    // Each request waits until all hundred have reached their handler: served one by one,
    // none would answer.
    auto gate = std::make_shared<Gate>();
    gate->open_at = 100;
    ServerRig rig(options_with(gate));
    H2Client client(rig.port);
    std::vector<std::int32_t> ids;
    for (int i = 0; i < 100; ++i)
        ids.push_back(client.submit("GET", "/api/test/gate"));
    ASSERT_TRUE(client.pump_until([&] {
        return std::all_of(ids.begin(), ids.end(), [&](auto id) { return client.replies[id].closed; });
    }));
    for (auto id : ids) {
        EXPECT_EQ(client.replies[id].status, 200);
        EXPECT_EQ(client.replies[id].body, "through");
    }
    // The streams of one connection, and their wake-ups at the gate, stay on its one thread.
    EXPECT_EQ(gate->threads.size(), 1u);
}

TEST(Http2, GracefulStopSendsGoawayAndLetsOpenStreamsFinish) {
    auto gate = std::make_shared<Gate>();
    ServerRig rig(options_with(gate));
    H2Client client(rig.port);
    std::vector<std::int32_t> ids;
    for (int i = 0; i < 3; ++i)
        ids.push_back(client.submit("GET", "/api/test/gate"));
    ASSERT_TRUE(client.pump_until([&] { return gate->entered == 3; }));

    rig.stop();
    ASSERT_TRUE(client.pump_until([&] { return client.goaway; }));
    for (auto id : ids)
        EXPECT_FALSE(client.replies[id].closed);

    gate->open->set();
    ASSERT_TRUE(client.pump_until([&] { return client.eof; }));
    for (auto id : ids) {
        EXPECT_TRUE(client.replies[id].closed);
        EXPECT_EQ(client.replies[id].status, 200);
        EXPECT_EQ(client.replies[id].body, "through");
    }
    auto result = rig.result();
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result);
}

TEST(Http2, FlowControlWindowsHoldForAClientThatStopsReading) {
    constexpr std::size_t kBig = 4 << 20;
    ServerRig rig(options_with(std::make_shared<Gate>(), kBig));
    H2Client client(rig.port, /*auto_window=*/false);
    const auto id = client.submit("GET", "/api/test/big");
    // Without window updates the server sends the initial 65,535 bytes and no more.
    ASSERT_TRUE(client.pump_until([&] { return client.data_bytes >= 65535; })) << client.data_bytes;
    client.pump_until([&] { return client.data_bytes > 65535; }, 200ms);
    EXPECT_EQ(client.data_bytes, 65535u);
    EXPECT_FALSE(client.replies[id].closed);

    // Granting what was read lets the rest come, window by window.
    std::size_t granted = 0;
    ASSERT_TRUE(client.pump_until([&] {
        if (client.data_bytes > granted) {
            client.grant(id, client.data_bytes - granted);
            granted = client.data_bytes;
        }
        return client.replies[id].closed;
    }));
    EXPECT_EQ(client.replies[id].status, 200);
    EXPECT_EQ(client.replies[id].body.size(), kBig);
}

TEST(Http2, ABodyIsTakenOnlyOnceTheGuardAndTheRouteWantIt) {
    auto hash = hash_pin("1234");
    ASSERT_TRUE(hash);
    ServerRig rig(options_with(std::make_shared<Gate>()), *hash);
    H2Client client(rig.port);
    // Refused by the guard: no more of the body than the stream's first window was let in.
    const auto refused = client.submit("POST", "/api/queue", std::string(1 << 20, ' '),
                                       {{"content-type", "application/json"}});
    std::size_t sent_before_answer = 0;
    ASSERT_TRUE(client.pump_until([&] {
        sent_before_answer = client.body_bytes_sent();
        return client.replies[refused].status != 0;
    }));
    EXPECT_EQ(client.replies[refused].status, 401);
    EXPECT_LE(sent_before_answer, 65535u);
    // Once answered, the rest is taken and dropped, and the stream ends as the client sent it.
    ASSERT_TRUE(client.pump_until([&] { return client.replies[refused].closed; }));
    EXPECT_EQ(client.replies[refused].error, 0u);
    // A route that reads no body answers without it; one that does reads it all.
    const auto unread = client.submit("POST", "/api/system/info", std::string(200 << 10, ' '));
    const auto read = client.submit("POST", "/api/auth", std::string(300 << 10, ' ') + R"({"pin":"9"})",
                                    {{"content-type", "application/json"}});
    ASSERT_TRUE(client.pump_until(
        [&] { return client.replies[unread].closed && client.replies[read].closed; }));
    EXPECT_EQ(client.replies[unread].status, 405);
    EXPECT_EQ(client.replies[read].status, 401);  // the whole body arrived, and the PIN is wrong
    EXPECT_NE(client.replies[read].body.find("Invalid PIN"), std::string::npos);
    const auto next = client.submit("GET", "/api/system/info");
    ASSERT_TRUE(client.pump_until([&] { return client.replies[next].closed; }));
    EXPECT_EQ(client.replies[next].status, 200);
}

}  // namespace
}  // namespace kestu::remote
