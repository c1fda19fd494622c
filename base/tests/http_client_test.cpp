/*
 * Tests the HTTP client against a FakeWebService that each test starts and gives its own routes.
 * Requests go through fetch, which collects a body up to a byte limit, or through get, which
 * passes the head and the chunks to handlers. The tests cover statuses, redirects, allowed
 * protocols, time and size limits, what error texts may contain, and handlers that throw.
 */
#include "base/http.hpp"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "base/testing/fake_web_service.hpp"

namespace kestu::base::http {
namespace {

using kestu::testing::FakeWebService;

// Plain http is allowed here because the fake service's addresses use it; a client with default
// options refuses them, as a test below shows.
Client client(std::chrono::milliseconds total = std::chrono::seconds(10)) {
    ClientOptions options;
    options.user_agent = "Kestu/0.1 (test)";
    options.protocols = "http,https";
    options.total_timeout = total;
    return std::move(*Client::create(std::move(options)));
}

// /hop/N redirects to /hop/N-1; /hop/0 answers.
void route_hops(FakeWebService& web) {
    web.route_prefix("/hop/", [&web](const FakeWebService::Request& request) {
        // Dropping the five characters of `/hop/` leaves the number, so /hop/10 gives 10 and
        // redirects to /hop/9.
        const int left = std::stoi(request.target.substr(5));
        if (left == 0)
            return FakeWebService::Reply{200, "arrived", {}};
        return FakeWebService::Reply{
            302, "", {{"Location", web.url("/hop/" + std::to_string(left - 1))}}};
    });
}

TEST(HttpClientTest, FetchAnswersAnyStatusWithItsBody) {
    FakeWebService web;
    web.route("/missing", {404, "gone", {}});
    web.route("/busy", {503, "later", {}});
    Client http = client();
    // An error status is still an answer: the call succeeds and the caller reads the status and
    // body.
    auto missing = http.fetch(web.url("/missing"), 100);
    ASSERT_TRUE(missing) << missing.error().text;
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, "gone");
    EXPECT_EQ(http.fetch(web.url("/busy"), 100)->status, 503);
    for (const auto& request : web.requests())
        EXPECT_EQ(request.user_agent, "Kestu/0.1 (test)");
}

TEST(HttpClientTest, RedirectsAreLimitedAndStayOnHttp) {
    FakeWebService web;
    route_hops(web);
    web.route("/to-file", {302, "", {{"Location", "file:///etc/passwd"}}});
    web.route("/to-ftp", {301, "", {{"Location", "ftp://127.0.0.1/x"}}});
    Client http = client();
    // Starting at /hop/10 takes ten redirects, which is the most that is followed; /hop/11 needs
    // an eleventh and fails.
    auto ten = http.fetch(web.url("/hop/10"), 100);
    ASSERT_TRUE(ten) << ten.error().text;
    EXPECT_EQ(ten->body, "arrived");
    EXPECT_FALSE(http.fetch(web.url("/hop/11"), 100));
    // The protocol limit also holds for redirect targets, so a server cannot steer the client to a
    // local file.
    EXPECT_FALSE(http.fetch(web.url("/to-file"), 100));
    EXPECT_FALSE(http.fetch(web.url("/to-ftp"), 100));
    EXPECT_FALSE(http.fetch("file:///etc/passwd", 100));

    // The streaming form keeps speaking https only.
    ClientOptions strict;
    strict.user_agent = "x";
    Client https_only = std::move(*Client::create(strict));
    // Both handlers accept everything and /hop/0 does not redirect, so only the protocol can cause
    // the refusal.
    auto refused = https_only.get(web.url("/hop/0"), [](const ResponseHead&) {
        return std::expected<void, std::string>();
    }, [](std::span<const char>) { return std::expected<void, std::string>(); });
    EXPECT_FALSE(refused);
}

TEST(HttpClientTest, TimeLimitBodyCapAndNoQueryInErrors) {
    FakeWebService web;
    web.route("/big", {200, std::string(5000, 'x'), {}});
    web.hold("/slow");
    Client http = client(std::chrono::milliseconds(200));
    // The cap is inclusive: a 5000-byte body fails at 4999 while the body is being read and passes
    // at 5000.
    auto big = http.fetch(web.url("/big"), 4999);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().phase, Phase::body);
    EXPECT_TRUE(http.fetch(web.url("/big"), 5000));

    // The held path gives no reply, so the 200 ms limit ends the request. A query may carry a key,
    // so the error text must not repeat it.
    auto slow = http.fetch(web.url("/slow?api_key=TOPSECRET"), 100);
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().text.find("TOPSECRET"), std::string::npos) << slow.error().text;
    web.release();

    // Nothing is expected to listen on port 1, which covers the same rule for a failed connection.
    auto refused = http.fetch("http://127.0.0.1:1/v3?api_key=TOPSECRET", 100);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text.find("TOPSECRET"), std::string::npos);

    ClientOptions bad;
    // A line break inside the value would end the header and begin another one, so create refuses
    // it; a tab is allowed in a header value.
    bad.user_agent = "Kestu/0.1 (me\r\nX-Injected: 1)";
    EXPECT_FALSE(Client::create(bad));
    bad.user_agent = "Kestu/0.1 (tab\tis fine)";
    EXPECT_TRUE(Client::create(bad));
}

// Handlers allocate (a package buffer of a size the server chose): running out of memory there
// must come back as an error, not unwind through libcurl's C frames and end the process.
TEST(HttpClientTest, AHandlerThatThrowsFailsTheRequest) {
    FakeWebService web;
    web.route("/package", {200, std::string(3000, 'x'), {}});
    Client http = client();
    const auto accept = [](const ResponseHead&) { return std::expected<void, std::string>(); };
    // Throws from the body handler, which must surface as an error of the body phase with a fixed
    // text.
    const auto run_out = [](std::span<const char>) -> std::expected<void, std::string> {
        throw std::bad_alloc();
    };
    auto chunk = http.get(web.url("/package"), accept, run_out);
    ASSERT_FALSE(chunk);
    EXPECT_EQ(chunk.error().phase, Phase::body);
    EXPECT_EQ(chunk.error().text, "out of memory");

    // Any text an exception carries is kept, here from the head handler, before a single chunk is
    // delivered.
    const auto refuse_head = [](const ResponseHead&) -> std::expected<void, std::string> {
        throw std::runtime_error("no room for the package");
    };
    const auto ignore = [](std::span<const char>) { return std::expected<void, std::string>(); };
    auto head = http.get(web.url("/package"), refuse_head, ignore);
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().text, "no room for the package");
    // The client is still usable afterwards.
    EXPECT_TRUE(http.fetch(web.url("/package"), 5000));
}

}  // namespace
}  // namespace kestu::base::http
