// The request guard's table, the PIN hash and sign-in, and the limit on PIN guessing.
#include <gtest/gtest.h>

#include "harness.hpp"
#include "remote/auth.hpp"
#include "remote/rest/api.hpp"

namespace kestu::remote {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::ServerRig;

const std::string& pin_hash() {
    static const std::string hash = *hash_pin("1234");
    return hash;
}

TEST(PinHash, FormVerificationAndRefusals) {
    const std::string& hash = pin_hash();
    EXPECT_TRUE(hash.starts_with("$2b$10$"));
    EXPECT_EQ(hash.size(), 60u);
    EXPECT_TRUE(is_bcrypt_hash(hash));
    EXPECT_TRUE(verify_pin("1234", hash));
    EXPECT_FALSE(verify_pin("12345", hash));
    EXPECT_FALSE(verify_pin(std::string("1234\0xyz", 8), hash));
    EXPECT_FALSE(hash_pin(std::string("12\0", 3)));
    // Another crypt scheme, or a damaged hash, never matches.
    EXPECT_FALSE(verify_pin("1234", "$6$salt$abcdefghijklmnopqrstuvwxyz"));
    EXPECT_FALSE(verify_pin("1234", hash.substr(0, 59)));
}

TEST(PinAttemptLimiter, FiveFailuresInAMinuteMakeTheAddressWait) {
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    PinAttemptLimiter limiter([&now] { return now; });
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(limiter.retry_after("10.0.0.2"));
        limiter.record_failure("10.0.0.2");
        now += 1s;
    }
    auto wait = limiter.retry_after("10.0.0.2");
    ASSERT_TRUE(wait);
    EXPECT_EQ(wait->count(), 55);
    EXPECT_FALSE(limiter.retry_after("10.0.0.3"));
    now += 55s;
    EXPECT_FALSE(limiter.retry_after("10.0.0.2"));
}

// The guard through the server's own request path, without a connection.
struct GuardCase {
    const char* name;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
};

TEST(Guard, Table) {
    testing::FakeEngine engine;
    auto db = library::Database::open_in_memory();
    ServerConfig config;
    config.pin = pin_hash();
    auto state = RemoteState::create(*engine.handle, std::move(*db), config, nullptr);
    const std::string live = create_session_token(*state);
    const std::string dead = new_session_token();
    std::string encoded = live;
    for (std::size_t at; (at = encoded.find('-')) != std::string::npos;)
        encoded.replace(at, 1, "%2D");

    ServerOptions options;
    Router router = build_router(options);
    // A route of its own: the table's routes ask the engine, which this test does not run.
    router.add(boost::beast::http::verb::get, "/api/guarded",
               [](std::shared_ptr<RemoteState>, Request&) -> boost::asio::awaitable<Response> {
                   co_return api_ok(nullptr);
               });
    const std::vector<GuardCase> cases{
        {"no credentials", "/api/guarded", {}, 401},
        {"sign-in is open", "/api/auth", {}, 405},
        {"sign-in with a slash is guarded", "/api/auth/", {}, 401},
        {"web client", "/index.html", {}, 200},
        {"ws passes", "/ws?token=x", {}, 200},
        {"capitals are not guarded", "/API/GUARDED", {}, 200},
        {"api without slash", "/api", {}, 200},
        {"unknown api path", "/api/nothing", {}, 401},
        {"bearer", "/api/guarded", {{"Authorization", "Bearer " + live}}, 200},
        {"lower-case bearer", "/api/guarded", {{"Authorization", "bearer " + live}}, 401},
        {"two spaces", "/api/guarded", {{"Authorization", "Bearer  " + live}}, 401},
        {"dead bearer", "/api/guarded", {{"Authorization", "Bearer " + dead}}, 401},
        {"first of two headers", "/api/guarded",
         {{"Authorization", "Bearer " + dead}, {"Authorization", "Bearer " + live}}, 401},
        {"query pieces", "/api/guarded?x=1&token=" + dead + "&token=" + live, {}, 200},
        {"percent-encoded token", "/api/guarded?token=" + encoded, {}, 401},
        {"pin header", "/api/guarded", {{"X-Kestu-Pin", "1234"}}, 200},
        {"stale bearer with the pin", "/api/guarded",
         {{"Authorization", "Bearer " + dead}, {"X-Kestu-Pin", "1234"}}, 200},
        {"wrong pin", "/api/guarded", {{"X-Kestu-Pin", "4321"}}, 401},
    };
    for (const GuardCase& c : cases) {
        Request request;
        request.message.method(boost::beast::http::verb::get);
        for (const auto& [name, value] : c.headers)
            request.message.insert(name, value);
        set_target(request, c.target);
        request.peer = boost::asio::ip::make_address("192.168.1.9");
        auto answer = base::Runtime::shared().block_on(respond(state, router, request));
        EXPECT_EQ(answer.result_int(), c.status) << c.name;
        if (c.status == 401)
            EXPECT_EQ(answer.body(), "Authentication required") << c.name;
    }
}

TEST(Guard, WithoutAPinOnlyLoopbackIsAdmitted) {
    testing::FakeEngine engine;
    auto db = library::Database::open_in_memory();
    auto state = RemoteState::create(*engine.handle, std::move(*db), ServerConfig{}, nullptr);
    Router router = build_router(ServerOptions{});
    for (const char* peer : {"127.0.0.1", "192.168.1.9"}) {
        Request request;
        request.message.method(boost::beast::http::verb::get);
        set_target(request, "/api/player");
        request.peer = boost::asio::ip::make_address(peer);
        auto answer = base::Runtime::shared().block_on(respond(state, router, request));
        if (std::string_view(peer) == "127.0.0.1") {
            EXPECT_EQ(answer.result_int(), 200u);
        } else {
            EXPECT_EQ(answer.result_int(), 401u);
            EXPECT_NE(answer.body().find("set a PIN in Kestu"), std::string::npos);
        }
    }
}

TEST(SignIn, TokensWrongPinsAndTheAttemptLimit) {
    ServerRig rig({}, pin_hash());
    Client client(rig.port);
    const auto ok = client.post_json("/api/auth", R"({"pin":"1234","extra":1})");
    ASSERT_EQ(ok.status, 200u);
    ASSERT_EQ(ok.body.size(), std::string(R"({"data":{"token":"","expires_in":0}})").size() + 36);
    const std::string token = ok.body.substr(18, 36);
    EXPECT_EQ(ok.body, R"({"data":{"token":")" + token + R"(","expires_in":0}})");
    EXPECT_TRUE(rig.state->has_session_token(token));
    EXPECT_EQ(client.get("/api/player", {{"Authorization", "Bearer " + token}}).status, 200u);

    struct Case {
        const char* body;
        const char* content_type;
        unsigned status;
        const char* start;
    } refusals[] = {
        {R"({"pin":1234})", "application/json", 422,
         "Failed to deserialize the JSON body into the target type: pin: invalid type"},
        {R"({})", "application/json", 422,
         "Failed to deserialize the JSON body into the target type: missing field `pin`"},
        {R"({"pin":"1","pin":"2"})", "application/json", 422,
         "Failed to deserialize the JSON body into the target type: duplicate field `pin`"},
        {"", "application/json", 400, "Failed to parse the request body as JSON: "},
        {R"(["1234",1])", "application/json", 400, "Failed to parse the request body as JSON: "},
        {R"([])", "application/json", 422, "Failed to deserialize the JSON body"},
        {R"({"pin":"1234"})", "text/plain", 415,
         "Expected request with `Content-Type: application/json`"},
    };
    for (const Case& c : refusals) {
        testing::Response answer;
        try {
            answer = client.request(boost::beast::http::verb::post, "/api/auth",
                                    {{"Content-Type", c.content_type}}, c.body);
        } catch (const std::exception& e) {
            ADD_FAILURE() << c.body << ": " << e.what();
            return;
        }
        EXPECT_EQ(answer.status, c.status) << c.body;
        EXPECT_TRUE(answer.body.starts_with(c.start)) << c.body << " -> " << answer.body;
        EXPECT_EQ(answer.header("Content-Type"), "text/plain; charset=utf-8") << c.body;
    }
    EXPECT_EQ(client.post_json("/api/auth", R"(["1234"])").status, 200u);

    Client other(rig.port);
    for (const char* wrong : {"0000", "", "1", "12345", "1234\\u0000"}) {
        auto answer = other.post_json("/api/auth", std::string(R"({"pin":")") + wrong + "\"}");
        EXPECT_EQ(answer.status, 401u) << wrong;
        EXPECT_EQ(answer.body, R"({"error":"Invalid PIN","code":401})");
    }
    auto limited = other.post_json("/api/auth", R"({"pin":"1234"})");
    EXPECT_EQ(limited.status, 429u);
    EXPECT_NE(limited.header("Retry-After"), "");
}

}  // namespace
}  // namespace kestu::remote
