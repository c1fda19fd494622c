/*
 * Runs the album side of ArtworkFetcher against a fake web service and checks the file stored, the
 * requests sent, the log and the error texts. A successful fetch makes three requests in order:
 * the release search, the image listing of the chosen release, and the image itself, which ends up
 * in a temporary folder under the album's id. Tests leave a later step unrouted when only an
 * earlier choice matters, and read that choice from the recorded targets. Table tests make a new
 * FakeServices for each case, so routes and recorded requests do not leak between cases.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "artwork_support.hpp"
#include "base/log_testing.hpp"
#include "library/artwork/fetcher.hpp"

namespace kestu::library::testing {
namespace {

namespace fs = std::filesystem;
using Kind = FetchError::Kind;

// Reads in binary mode so that the image bytes compare unchanged. A file that cannot be opened
// gives an empty string, which then fails the comparison.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class AlbumFetchTest : public ::testing::Test {
  protected:
    // Makes a new fetcher on each call, all talking to the same fake_. A test that looks at what a
    // fetcher remembers has to keep one, as FirstCreditOfANameStaysCached does.
    std::unique_ptr<ArtworkFetcher> fetcher(ArtworkFetchSettings settings = enabled_settings()) {
        return must(ArtworkFetcher::create(std::move(settings), fake_.services()), "fetcher");
    }

    Fetched<fs::path> fetch(std::int64_t id, std::string_view title, std::string_view artist) {
        return fetcher()->fetch_album_artwork(id, title, artist, dir_.path());
    }

    FakeServices fake_;
    TempFolder dir_;
};

TEST_F(AlbumFetchTest, FindsStoresAndNamesTheCover) {
    // The address is written out in full to pin the query's form, release:"..." AND artist:"..."
    // percent-encoded. The other tests build theirs with album_search_target and so rely on the
    // check below.
    const std::string search =
        "/mb/ws/2/release?query=release%3A%22Night%20Songs%22%20AND%20artist%3A%22Lake%20Trio%22"
        "&fmt=json&limit=5";
    ASSERT_EQ(album_search_target("Night Songs", "Lake Trio"), search);
    fake_.route_album(search, "rel-1");
    log::testing::Capture capture;

    auto stored = fetch(42, "Night Songs", "Lake Trio");
    ASSERT_TRUE(stored) << stored.error().text();
    // The extension follows the image's bytes: kPng gives .png here, while the same kind of reply
    // with kJpeg gives .jpg in the tests below.
    EXPECT_EQ(*stored, dir_.path() / "album_42_remote.png");
    EXPECT_EQ(read_file(*stored), kPng);
    EXPECT_EQ(fake_.web.targets(),
              (std::vector<std::string>{search, "/caa/release/rel-1", "/img/rel-1"}));
    for (const auto& request : fake_.web.requests())
        EXPECT_EQ(request.user_agent, "Kestu/0.1 (me@example.org)");
    EXPECT_TRUE(capture.contains("Found MusicBrainz release: rel-1"));
    EXPECT_TRUE(capture.contains(fmt::format("Downloaded album artwork for 'Night Songs' by "
                                             "'Lake Trio': {}",
                                             stored->string())));
    // No temporary file is left beside the cover.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

// Quotes would end the quoted phrase of the search query, so the request for the quoted names must
// equal the one for the plain names. The log keeps the names as they were given.
TEST_F(AlbumFetchTest, QuotesAreLeftOutAndNonAsciiIsEncoded) {
    const std::string search = album_search_target("Say Hi", "Beyonce");
    ASSERT_NE(search.find("Say%20Hi"), std::string::npos);
    fake_.route_album(album_search_target("Say Hi", "Beyonce"), "r");
    log::testing::Capture capture;
    ASSERT_TRUE(fetch(1, R"(Say "Hi")", R"("Beyonce")"));
    EXPECT_EQ(fake_.web.targets().front(), search);
    EXPECT_TRUE(capture.contains(R"(Downloaded album artwork for 'Say "Hi"' by '"Beyonce"')"));

    // Encoding works on UTF-8 bytes, so the one letter becomes two escapes. Letters, '-', '.', '_'
    // and '~' stay as they are, and a space becomes %20, not '+'.
    EXPECT_EQ(percent_encode("é"), "%C3%A9");
    EXPECT_EQ(percent_encode("a-b.c_d~e f&\":"), "a-b.c_d~e%20f%26%22%3A");
}

TEST_F(AlbumFetchTest, HighestScoreWinsAndTheLaterOfEqualScores) {
    struct Case {
        std::vector<FakeServices::Release> releases;
        std::string chosen;
    };
    // In the first case b and c tie at 100 and the later one, c, is taken. Two missing scores tie
    // as well, giving b, and a missing score loses to 5.
    const std::vector<Case> cases = {
        {{{"a", 80}, {"b", 100}, {"c", 100}, {"d", 90}}, "c"},
        {{{"a", std::nullopt}, {"b", std::nullopt}}, "b"},
        {{{"a", 5}, {"b", std::nullopt}}, "a"},
    };
    for (const Case& c : cases) {
        FakeServices fake;
        fake.web.route(album_search_target("T", "A"), {200, FakeServices::release_search(c.releases), {}});
        auto fetcher = must(ArtworkFetcher::create(enabled_settings(), fake.services()), "fetcher");
        auto result = fetcher->fetch_album_artwork(1, "T", "A", dir_.path());
        EXPECT_EQ(result.error().kind(), Kind::NotFound);  // the listing is not routed
        // Stops the test before the index below: the second request exists only if a release was
        // chosen, and its path names that release.
        ASSERT_EQ(fake.web.targets().size(), 2u);
        EXPECT_EQ(fake.web.targets()[1], "/caa/release/" + c.chosen);
    }
}

// The three releases tie, so the last is the one chosen, yet the cache keeps the id credited first
// for "Same". The cache is filled from the search answer alone: no listing is routed, and the
// fetch itself fails.
TEST_F(AlbumFetchTest, FirstCreditOfANameStaysCached) {
    fake_.web.route(album_search_target("T", "A"),
                    {200,
                     FakeServices::release_search(
                         {{"a", 1, "Same", "first"}, {"b", 1, "Same", "second"}, {"c", 1, "Same", "third"}}),
                     {}});
    // The local variable hides the member function of the same name, hence this->.
    auto fetcher = this->fetcher();
    (void)fetcher->fetch_album_artwork(1, "T", "A", dir_.path());
    EXPECT_EQ(fetcher->cached_mbids(), (std::map<std::string, std::string>{{"Same", "first"}}));
}

TEST_F(AlbumFetchTest, StatusesAndEmptyAnswers) {
    const std::string search = album_search_target("T", "A");
    struct Case {
        std::string name;
        std::function<void(FakeServices&)> route;
        std::string error;
    };
    // The two helpers let the earlier steps succeed, so that a case fails at exactly the step it
    // names.
    const auto listing = [&](FakeServices& fake, int status, std::string body) {
        fake.web.route(search, {200, FakeServices::release_search({{"r", 1}}), {}});
        fake.web.route("/caa/release/r", {status, std::move(body), {}});
    };
    // route_album already answers /img/r with an image; the case depends on the second route
    // replacing that one.
    const auto image = [&](FakeServices& fake, int status, std::string body) {
        fake.route_album(search, "r");
        fake.web.route("/img/r", {status, std::move(body), {}});
    };
    // A 429 is reported as rate limiting only for the search; from the listing it is "Not found".
    // "image 404" carries real JPEG bytes, so the status alone must reject it, while the three
    // cases after it have status 200 and must be rejected by their body.
    const std::vector<Case> cases = {
        {"search 503", [&](auto& f) { f.web.route(search, {503, "busy", {}}); }, "Not found"},
        {"search 429", [&](auto& f) { f.web.route(search, {429, "slow", {}}); }, "Rate limited"},
        {"no releases", [&](auto& f) { f.web.route(search, {200, FakeServices::release_search({}), {}}); },
         "Not found"},
        {"bad search body", [&](auto& f) { f.web.route(search, {200, R"({"releases":[{}]})", {}}); },
         "HTTP request failed: error decoding response body"},
        {"listing 429", [&](auto& f) { listing(f, 429, "{}"); }, "Not found"},
        {"listing 404", [&](auto& f) { listing(f, 404, "{}"); }, "Not found"},
        {"no images", [&](auto& f) { listing(f, 200, R"({"images":[]})"); }, "Not found"},
        // An error page, an empty body or a body that is no image is never stored as a cover.
        {"image 404", [&](auto& f) { image(f, 404, kJpeg); }, "Not found"},
        {"empty image", [&](auto& f) { image(f, 200, ""); }, "Not found"},
        {"html image", [&](auto& f) { image(f, 200, "<html>"); }, "Not found"},
        {"short png", [&](auto& f) { image(f, 200, std::string("\x89PN", 3)); }, "Not found"},
    };
    for (const Case& c : cases) {
        FakeServices fake;
        c.route(fake);
        auto fetcher = must(ArtworkFetcher::create(enabled_settings(), fake.services()), "fetcher");
        auto result = fetcher->fetch_album_artwork(7, "T", "A", dir_.path());
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().text(), c.error) << c.name;
        EXPECT_FALSE(fs::exists(dir_.path() / "album_7_remote.jpg")) << c.name;
    }
}

TEST_F(AlbumFetchTest, ChoosesTheFrontImageAndItsBestAddress) {
    const std::string search = album_search_target("T", "A");
    struct Case {
        std::string images;
        std::string requested;
    };
    const std::string base = fake_.web.base();
    // An entry marked front wins over an earlier one, and without such a mark the first entry is
    // used. Within the entry the "500" thumbnail comes before "large", and then the full image:
    // with only "250" present, /full is requested.
    const std::vector<Case> cases = {
        {R"({"image":"U/back","thumbnails":{}},{"front":true,"image":"U/front","thumbnails":{}})",
         "/front"},
        {R"({"front":false,"image":"U/first","thumbnails":{}},{"image":"U/second","thumbnails":{}})",
         "/first"},
        {R"({"front":true,"image":"U/full","thumbnails":{"500":"U/500","large":"U/large","250":"U/250"}})",
         "/500"},
        {R"({"front":true,"image":"U/full","thumbnails":{"large":"U/large","small":"U/small"}})",
         "/large"},
        {R"({"front":true,"image":"U/full","thumbnails":{"250":"U/250"}})", "/full"},
    };
    for (const Case& c : cases) {
        FakeServices fake;
        std::string images = c.images;
        // Replaces only the 'U' and keeps the slash, so "U/front" becomes the fake's base address
        // plus "/front". The search restarts at the beginning each time, so the base address
        // itself must not contain "U/".
        for (std::size_t at; (at = images.find("U/")) != std::string::npos;)
            images.replace(at, 1, fake.web.base());
        fake.web.route(search, {200, FakeServices::release_search({{"r", 1}}), {}});
        fake.web.route("/caa/release/r", {200, R"({"images":[)" + images + "]}", {}});
        // Answers every other path with a JPEG, so a wrongly chosen address still downloads and
        // shows up in the last target instead of as a failed fetch.
        fake.web.route_prefix("/", [](const auto&) {
            return kestu::testing::FakeWebService::Reply{200, kJpeg, {}};
        });
        auto fetcher = must(ArtworkFetcher::create(enabled_settings(), fake.services()), "fetcher");
        auto result = fetcher->fetch_album_artwork(3, "T", "A", dir_.path());
        ASSERT_TRUE(result) << c.images;
        EXPECT_EQ(*result, dir_.path() / "album_3_remote.jpg");
        EXPECT_EQ(fake.web.targets().back(), c.requested) << c.images;
    }

    // "500" given as the empty text is used, and an empty address cannot be requested.
    fake_.web.route(search, {200, FakeServices::release_search({{"r", 1}}), {}});
    fake_.web.route("/caa/release/r",
                    {200, R"({"images":[{"image":"x","thumbnails":{"500":""}}]})", {}});
    auto result = fetch(3, "T", "A");
    ASSERT_FALSE(result);
    // The empty "500" entry counts as present, so there is no falling back to "image". Last.fm's
    // empty addresses are treated differently: those are skipped for another size.
    EXPECT_EQ(result.error().kind(), Kind::Http);
    EXPECT_TRUE(result.error().text().starts_with("HTTP request failed: "));
}

TEST_F(AlbumFetchTest, DisabledSendsNothingAndAnEmptyContactUsesTheProjectAddress) {
    ArtworkFetchSettings disabled = enabled_settings();
    disabled.enabled = false;
    auto result = fetcher(disabled)->fetch_album_artwork(1, "T", "A", dir_.path());
    EXPECT_EQ(result.error().text(), "Fetcher disabled");
    EXPECT_TRUE(fake_.web.requests().empty());

    ArtworkFetchSettings anonymous = enabled_settings();
    anonymous.contact_email.clear();
    (void)fetcher(anonymous)->fetch_album_artwork(1, "T", "A", dir_.path());
    // The disabled fetcher sent nothing, so the single request is the anonymous fetcher's search,
    // which is not routed and ends that fetch.
    ASSERT_EQ(fake_.web.requests().size(), 1u);
    EXPECT_EQ(fake_.web.requests()[0].user_agent, "Kestu/0.1 (https://kestu.invalid/about)");

    // A contact that would break the header lines gives no client at all.
    ArtworkFetchSettings broken = enabled_settings();
    broken.contact_email = "me@example.org\r\nX-Evil: 1";
    // The contact is checked when the fetcher is created, before any request could carry it.
    EXPECT_FALSE(ArtworkFetcher::create(broken, fake_.services()));
}

// The id goes into the listing's path percent-encoded: '/', '?' and '=' become %2F, %3F and %3D,
// so it can neither climb to another path nor start a query. The dots need no escape.
TEST_F(AlbumFetchTest, ReleaseIdFromTheAnswerStaysOnePathSegment) {
    fake_.web.route(album_search_target("T", "A"),
                    {200, FakeServices::release_search({{"../x?y=1", 1}}), {}});
    (void)fetch(1, "T", "A");
    EXPECT_EQ(fake_.web.targets().back(), "/caa/release/..%2Fx%3Fy%3D1");
}

}  // namespace
}  // namespace kestu::library::testing
