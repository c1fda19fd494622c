// The request guard's table, the PIN hash and sign-in, and the limit on PIN guessing.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <functional>
#include <latch>
#include <mutex>
#include <thread>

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

TEST(PinAttemptLimiter, AttemptsAreChargedBeforeTheyAreVerified) {
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    PinAttemptLimiter limiter([&now] { return now; });
    const std::string a = "10.0.0.2";
    const auto wait_of = [&](const std::string& address) {
        auto attempt = limiter.begin(address);
        return attempt ? 0 : static_cast<int>(attempt.error().count());
    };
    {
        // Two in flight per address; a third waits for them.
        auto first = limiter.begin(a);
        auto second = limiter.begin(a);
        ASSERT_TRUE(first && second);
        EXPECT_EQ(wait_of(a), 1);
        EXPECT_EQ(limiter.in_flight(), 2u);
    }  // both ended unverified: two failures
    EXPECT_EQ(limiter.in_flight(), 0u);
    now += 1s;
    {
        auto third = limiter.begin(a);
        auto fourth = limiter.begin(a);
        ASSERT_TRUE(third && fourth);
    }
    now += 1s;
    {
        // Four failed; the fifth attempt in flight fills the count until it ends, and a success
        // is given back.
        auto fifth = limiter.begin(a);
        ASSERT_TRUE(fifth);
        EXPECT_EQ(wait_of(a), 1);
        fifth->succeeded();
    }
    {
        auto fifth = limiter.begin(a);
        ASSERT_TRUE(fifth);
    }
    // Five failures, the oldest 2 s ago: 58 s to wait; another address is not held up.
    EXPECT_EQ(wait_of(a), 58);
    EXPECT_EQ(wait_of("10.0.0.3"), 0);
    now += 58s;
    EXPECT_EQ(wait_of(a), 0);  // the two oldest are a minute old

    // Addresses that failed have at most eight in flight in all; one without a recent failure
    // is never turned away for want of room (its verification waits, first in line).
    std::vector<PinAttemptLimiter::Attempt> flying;
    for (int i = 0; i < 10; ++i) {
        const std::string address = "10.1.0." + std::to_string(i);
        { ASSERT_TRUE(limiter.begin(address)); }  // one failure
        auto attempt = limiter.begin(address);
        if (i < 8) {
            ASSERT_TRUE(attempt) << i;
            EXPECT_FALSE(attempt->fresh());
            flying.push_back(std::move(*attempt));
        } else {
            EXPECT_FALSE(attempt) << i;
        }
    }
    auto fresh = limiter.begin("10.2.0.1");
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->fresh());
    fresh->succeeded();
    for (auto& attempt : flying)
        attempt.succeeded();
    EXPECT_EQ(limiter.in_flight(), 0u);
}

// A storm of wrong PINs, each from an address never seen before, with every verification still
// in flight, and the addresses that failed filling their share: a user's address without a
// failure is still heard, never refused for want of room.
TEST(PinAttemptLimiter, AStormOfNewAddressesNeverTurnsAwayAFreshOne) {
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    PinAttemptLimiter limiter([&now] { return now; });
    std::vector<PinAttemptLimiter::Attempt> flying;
    for (int i = 0; i < 12; ++i) {
        const std::string address = "10.3.0." + std::to_string(i);
        { ASSERT_TRUE(limiter.begin(address)); }
        if (auto attempt = limiter.begin(address))
            flying.push_back(std::move(*attempt));
    }
    ASSERT_EQ(flying.size(), PinAttemptLimiter::kInFlight);
    for (int i = 0; i < 200; ++i) {
        auto attempt = limiter.begin("10.5." + std::to_string(i / 250) + "." + std::to_string(i % 250));
        ASSERT_TRUE(attempt) << i;
        EXPECT_TRUE(attempt->fresh());
        flying.push_back(std::move(*attempt));
    }
    auto user = limiter.begin("10.4.0.1");
    ASSERT_TRUE(user);
    EXPECT_TRUE(user->fresh());
    user->succeeded();
    EXPECT_EQ(limiter.begin("10.3.0.11").error(), 1s);  // one that failed waits for room
    // A fresh address that fails is no longer fresh.
    { ASSERT_TRUE(limiter.begin("10.4.0.2")); }
    EXPECT_FALSE(limiter.begin("10.4.0.2"));
}

// A guess told right or wrong without bcrypt keeps the address's limits: a wrong one is charged,
// a right one from an address that must wait is refused like any other guess.
TEST(PinAttemptLimiter, KnownGuessesKeepTheLimits) {
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    PinAttemptLimiter limiter([&now] { return now; });
    const std::string a = "10.6.0.1";
    for (std::size_t i = 0; i < PinAttemptLimiter::kAttempts; ++i)
        EXPECT_EQ(limiter.judge(a, false), false) << i;
    EXPECT_EQ(limiter.judge(a, true).error(), 60s);
    EXPECT_EQ(limiter.begin(a).error(), 60s);
    EXPECT_EQ(limiter.judge("10.6.0.2", true), true);
    {
        // Verifications in flight fill the count for a known guess too.
        auto first = limiter.begin("10.6.0.3");
        auto second = limiter.begin("10.6.0.3");
        ASSERT_TRUE(first && second);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(limiter.judge("10.6.0.3", false), false);
        EXPECT_EQ(limiter.judge("10.6.0.3", true).error(), 1s);
        first->succeeded();
        second->succeeded();
    }
    EXPECT_EQ(limiter.judge("10.6.0.3", true), true);
    now += 60s;
    EXPECT_EQ(limiter.judge(a, true), true);
}

TEST(KnownPin, TellsOnlyThePinVerifiedForThisHash) {
    KnownPin known;
    const std::string& hash = pin_hash();
    EXPECT_EQ(known.recognise(hash, "1234"), std::nullopt);
    // A wrong guess is told wrong again; the others stay unknown until the right one is.
    known.remember(hash, "0000", false);
    EXPECT_EQ(known.recognise(hash, "0000"), false);
    EXPECT_EQ(known.recognise(hash, "1235"), std::nullopt);
    known.remember(hash, "1234", true);
    EXPECT_EQ(known.recognise(hash, "1234"), true);
    EXPECT_EQ(known.recognise(hash, "1235"), false);
    EXPECT_EQ(known.recognise(hash, ""), false);
    EXPECT_EQ(known.recognise(hash, std::string("1234\0", 5)), false);
    const std::string other = *hash_pin("1234");
    EXPECT_EQ(known.recognise(other, "1234"), std::nullopt);  // a new hash is verified anew
    known.remember(other, "0000", false);
    EXPECT_EQ(known.recognise(other, "1234"), std::nullopt);
    // Wrong guesses are kept up to a bound, the oldest forgotten first.
    for (std::size_t i = 0; i < KnownPin::kWrongKept; ++i)
        known.remember(other, "x" + std::to_string(i), false);
    EXPECT_EQ(known.recognise(other, "0000"), std::nullopt);
    EXPECT_EQ(known.recognise(other, "x0"), false);
    // bcrypt's rules: only the first 72 bytes count.
    const std::string long_pin(80, '7');
    const std::string long_hash = *hash_pin(long_pin);
    known.remember(long_hash, long_pin, true);
    EXPECT_EQ(known.recognise(long_hash, std::string(72, '7') + "x"), verify_pin(std::string(72, '7') + "x", long_hash));
    EXPECT_EQ(known.recognise(long_hash, std::string(71, '7')), false);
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

// Without a PIN the loopback server is open, so a page of another site that the user opens must
// not drive it through the user's browser; a client that is no browser names no page.
TEST(Guard, ChangesSentByAnotherSitesPageAreRefused) {
    using boost::beast::http::verb;
    testing::FakeEngine engine;
    auto state = RemoteState::create(*engine.handle, std::move(*library::Database::open_in_memory()),
                                     ServerConfig{}, nullptr);
    Router router = build_router(ServerOptions{});
    const auto admitted = [](std::shared_ptr<RemoteState>, Request&) -> boost::asio::awaitable<Response> {
        co_return api_ok(nullptr);
    };
    for (const verb method : {verb::get, verb::post, verb::put, verb::delete_})
        router.add(method, "/api/changing", admitted);
    struct Case {
        const char* name;
        verb method;
        std::vector<std::pair<std::string, std::string>> headers;
        unsigned status;
    };
    const std::string host = "127.0.0.1:8080";
    const std::vector<Case> cases{
        {"another site", verb::post, {{"Origin", "https://evil.example"}, {"Content-Type", "text/plain"}}, 403},
        {"an opaque origin", verb::post, {{"Origin", "null"}}, 403},
        {"another port", verb::put, {{"Origin", "https://127.0.0.1:9999"}}, 403},
        {"plain http", verb::delete_, {{"Origin", "http://" + host}}, 403},
        {"no host to compare", verb::post, {{"Origin", "https://" + host}, {"Host", ""}}, 403},
        {"cross-site without an origin", verb::post, {{"Sec-Fetch-Site", "cross-site"}}, 403},
        {"same-site is another origin", verb::post, {{"Sec-Fetch-Site", "same-site"}}, 403},
        {"the web client's page", verb::post, {{"Origin", "https://" + host}, {"Sec-Fetch-Site", "same-origin"}}, 200},
        {"origin in capitals", verb::post, {{"Origin", "HTTPS://127.0.0.1:8080"}}, 200},
        {"typed into the address bar", verb::post, {{"Sec-Fetch-Site", "none"}}, 200},
        {"no browser", verb::post, {}, 200},
        {"a read", verb::get, {{"Origin", "https://evil.example"}, {"Sec-Fetch-Site", "cross-site"}}, 200},
    };
    for (const Case& c : cases) {
        Request request;
        request.message.method(c.method);
        request.message.set("Host", host);
        for (const auto& [name, value] : c.headers) {
            if (value.empty())
                request.message.erase(name);
            else
                request.message.set(name, value);
        }
        set_target(request, "/api/changing");
        request.peer = boost::asio::ip::make_address("127.0.0.1");
        auto answer = base::Runtime::shared().block_on(respond(state, router, request));
        EXPECT_EQ(answer.result_int(), c.status) << c.name;
        if (c.status == 403) {
            EXPECT_EQ(answer.body(), "Cross-origin request refused") << c.name;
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

// Wrong PINs sent all at once from one address: only the charged five at most are verified,
// whether they come on connections side by side or as requests in flight together on one
// connection (as HTTP/2 streams are).
TEST(SignIn, ABurstOfWrongPinsIsCountedBeforeItIsVerified) {
    ServerRig rig({}, pin_hash());
    constexpr int kConnections = 64;
    std::latch ready(kConnections);
    std::vector<unsigned> statuses(kConnections);
    std::vector<std::thread> senders;
    for (int i = 0; i < kConnections; ++i)
        senders.emplace_back([&, i] {
            Client client(rig.port);
            ready.arrive_and_wait();
            statuses[i] = client.post_json("/api/auth", R"({"pin":"0000"})").status;
        });
    for (auto& sender : senders)
        sender.join();
    EXPECT_LE(std::ranges::count(statuses, 401u), 5);
    EXPECT_EQ(std::ranges::count(statuses, 401u) + std::ranges::count(statuses, 429u), kConnections);

    testing::FakeEngine engine;
    ServerConfig config;
    config.pin = pin_hash();
    auto state = RemoteState::create(*engine.handle, std::move(*library::Database::open_in_memory()),
                                     config, nullptr);
    auto router = std::make_shared<Router>(build_router(ServerOptions{}));
    router->add(boost::beast::http::verb::get, "/api/guarded",
                [](std::shared_ptr<RemoteState>, Request&) -> boost::asio::awaitable<Response> {
                    co_return api_ok(nullptr);
                });
    constexpr int kStreams = 1000;
    struct Counts {
        std::atomic<int> refused = 0, limited = 0, answered = 0;
    };
    auto counts = std::make_shared<Counts>();
    for (int i = 0; i < kStreams; ++i) {
        base::Runtime::shared().spawn([state, router, counts]() -> boost::asio::awaitable<void> {
            Request request;
            request.message.method(boost::beast::http::verb::get);
            request.message.set("X-Kestu-Pin", "0000");
            set_target(request, "/api/guarded");
            request.peer = boost::asio::ip::make_address("192.168.1.9");
            const Response answer = co_await respond(state, *router, request);
            if (answer.result_int() == 401)
                ++counts->refused;
            else if (answer.result_int() == 429)
                ++counts->limited;
            ++counts->answered;
        });
    }
    ASSERT_TRUE(testing::eventually([&] { return counts->answered == kStreams; }));
    EXPECT_LE(counts->refused, 5);
    EXPECT_EQ(counts->refused + counts->limited, kStreams);
}

// A storm of wrong PINs from 200 other addresses, each new, with every verification in flight
// and the addresses that failed filling their share: a right PIN from an address that never
// failed signs in. Once verified it is known: the storm's guesses are told wrong without bcrypt
// and charged, and the next right PIN is heard at once.
TEST(SignIn, ARightPinIsHeardDuringAStormFromOtherAddresses) {
    ServerRig rig({}, pin_hash());
    std::vector<PinAttemptLimiter::Attempt> storm;
    for (int i = 0; i < 200; ++i) {
        const std::string address = "127.0.9." + std::to_string(i + 1);
        if (i < 12) {
            (void)rig.state->pin_attempts.begin(address);  // a failure first
        }
        if (auto attempt = rig.state->pin_attempts.begin(address))
            storm.push_back(std::move(*attempt));
    }
    Client user(rig.port, 0, "127.0.8.1");
    EXPECT_EQ(user.post_json("/api/auth", R"({"pin":"1234"})").status, 200u);

    const std::size_t flying = rig.state->pin_attempts.in_flight();
    for (int i = 0; i < 5; ++i) {
        Client guesser(rig.port, 0, "127.0.10.1");
        EXPECT_EQ(guesser.post_json("/api/auth", R"({"pin":"0000"})").status, 401u) << i;
    }
    Client guesser(rig.port, 0, "127.0.10.1");
    EXPECT_EQ(guesser.post_json("/api/auth", R"({"pin":"1234"})").status, 429u);
    EXPECT_EQ(rig.state->pin_attempts.in_flight(), flying);
    Client again(rig.port, 0, "127.0.8.2");
    EXPECT_EQ(again.get("/api/player", {{"X-Kestu-Pin", "1234"}}).status, 200u);
    EXPECT_EQ(again.post_json("/api/auth", R"({"pin":"1234"})").status, 200u);
}

// The first sign-in since the PIN was set, while 100 addresses never seen before send the same
// wrong PIN at once, each on a connection of its own: the storm's guesses share one bcrypt
// verification, so the right PIN never waits behind a hundred. Every guess is still answered on
// its own merits: each storm address is told 401, the user 200.
TEST(SignIn, AStormOfOneWrongPinCostsOneVerification) {
    ServerRig rig({}, pin_hash());
    constexpr int kStorm = 100;
    std::latch start(kStorm + 1);
    std::vector<unsigned> statuses(kStorm);
    std::vector<std::thread> storm;
    for (int i = 0; i < kStorm; ++i)
        storm.emplace_back([&, i] {
            Client client(rig.port, 0, "127.0.12." + std::to_string(i + 1));
            start.arrive_and_wait();
            statuses[i] = client.post_json("/api/auth", R"({"pin":"0000"})").status;
        });
    Client user(rig.port, 0, "127.0.13.1");
    start.arrive_and_wait();
    EXPECT_EQ(user.post_json("/api/auth", R"({"pin":"1234"})").status, 200u);
    for (auto& thread : storm)
        thread.join();
    EXPECT_EQ(std::ranges::count(statuses, 401u), kStorm);
    EXPECT_EQ(rig.state->known_pin.verifications(), 2u);
    // A guess heard before is told at once, and still charged to its address.
    Client again(rig.port, 0, "127.0.12.1");
    EXPECT_EQ(again.post_json("/api/auth", R"({"pin":"0000"})").status, 401u);
    EXPECT_EQ(rig.state->known_pin.verifications(), 2u);
}

// bcrypt has threads of its own: a PIN is answered while every thread of the pool for blocking
// work is busy with other clients' work.
TEST(SignIn, PinsAreVerifiedOffThePoolOfBlockingWork) {
    base::Runtime runtime(2, 1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::once_flag freed;
    const auto free_pool = [&] { std::call_once(freed, [&] { release.set_value(); }); };
    struct AtEnd {
        std::function<void()> run;
        ~AtEnd() { run(); }
    } free_at_end{free_pool};
    std::atomic<bool> occupied = false;
    runtime.spawn([&runtime, released, &occupied]() -> boost::asio::awaitable<void> {
        auto job = [released, &occupied] {
            occupied = true;
            released.wait();
        };
        co_await runtime.run_blocking(std::move(job));
    });
    ASSERT_TRUE(testing::eventually([&] { return occupied.load(); }));

    ServerRig rig({}, pin_hash(), &runtime);
    auto answer = std::async(std::launch::async, [port = rig.port] {
        Client client(port);
        return client.post_json("/api/auth", R"({"pin":"0000"})").status;
    });
    // Bounded: without threads of its own the answer waits for the blocking job, for ever.
    const auto waited = answer.wait_for(20s);
    free_pool();
    ASSERT_EQ(waited, std::future_status::ready);
    EXPECT_EQ(answer.get(), 401u);
}

}  // namespace
}  // namespace kestu::remote
