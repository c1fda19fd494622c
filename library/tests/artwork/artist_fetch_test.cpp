/*
 * Tests fetching artist images, first one at a time through ArtworkFetcher and then in the loop
 * that stores the results in the library database. With a fanart.tv key the artist's id is looked
 * up at MusicBrainz first; Last.fm is asked by name and needs no id. The loop tests hold one image
 * request open on the fake web service while the loop runs on its own thread, which gives a fixed
 * moment to count database rows or cancel. Web service, clock and library are all fakes or
 * temporary, so no test depends on real time or a real network.
 */
#include <gtest/gtest.h>

#include <thread>

#include "artwork_support.hpp"
#include "base/log_testing.hpp"
#include "library/artwork/job.hpp"

namespace kestu::library::testing {
namespace {

namespace fs = std::filesystem;
using Reply = kestu::testing::FakeWebService::Reply;

// Wraps image entries in an otherwise fixed artist.getinfo answer. `images` is the inside of the
// JSON array: entries separated by commas, without the brackets.
std::string lastfm_info(const std::string& images) {
    return R"({"artist":{"name":"n","mbid":"m","url":"u","stats":{"listeners":"1"},"image":[)" +
           images + R"(],"similar":{"artist":[]}}})";
}

class ArtistFetchTest : public ::testing::Test {
  protected:
    // Each job gets its own cancel token and progress, so two jobs in one test count separately,
    // while the fake services and the library are shared.
    ArtworkJobContext job(ArtworkFetchSettings settings) {
        fs::create_directories(library_.cache);
        return ArtworkJobContext{library_.job_db(), library_.cache, std::move(settings),
                                 fake_.services(), CancelToken{},
                                 std::make_shared<ArtworkProgress>()};
    }

    // Takes settings and services from the job, so that the fetcher and the loop given the same
    // job agree on keys, endpoints and clock.
    std::unique_ptr<ArtworkFetcher> fetcher(const ArtworkJobContext& job) {
        return must(ArtworkFetcher::create(job.settings, job.services), "fetcher");
    }

    // Inserts a library row for each name and keeps its id; the loop's results are counted on
    // these rows later.
    std::vector<Artist> artists(std::initializer_list<std::string_view> names) {
        std::vector<Artist> list;
        for (std::string_view name : names)
            list.push_back(Artist{library_.artist(name), std::string(name)});
        return list;
    }

    // Every Last.fm request answers an info whose image is /img/{artist}, which is a PNG.
    void serve_lastfm_images() {
        // Captured by value below, because the handler is still called after this function has
        // returned.
        const std::string base = fake_.web.base();
        fake_.web.route_prefix("/lastfm/", [base](const auto& request) {
            // The 8 is the length of "&artist=". For "...&artist=a1&api_key=k" the name is "a1",
            // read up to the next '&'. It stays percent-encoded, so an '&' inside a name, sent as
            // %26, does not cut it short.
            const std::size_t at = request.target.find("&artist=") + 8;
            const std::string name = request.target.substr(at, request.target.find('&', at) - at);
            return Reply{200, lastfm_info(R"({"#text":")" + base + "/img/" + name +
                                          R"(","size":"extralarge"})"),
                         {}};
        });
        fake_.web.route_prefix("/img/", [](const auto&) { return Reply{200, kPng, {}}; });
    }

    // The artist loop over `list`, Last.fm only, on a thread of its own while the image at `held`
    // is held: once the loop waits for it `while_held` runs with the job, then the image is let go
    // and the loop's counts are the answer.
    template <class WhileHeld>
    LoopCounts run_holding(const std::vector<Artist>& list, const std::string& held,
                           WhileHeld while_held) {
        // The hold must be in place before the thread starts, or the loop could fetch the image
        // before anyone waits for it.
        fake_.web.hold(held);
        const ArtworkJobContext context = job(with_keys(std::nullopt, "k"));
        auto fetch = fetcher(context);
        LoopCounts counts;
        std::thread loop([&] { counts = fetch_artist_images(context, *fetch, list); });
        const bool waited = fake_.web.wait_for(held);
        // Not an ASSERT: leaving here would skip the release and the join below, and destroying a
        // thread that was not joined ends the program. The counts may be read only after the join,
        // since the loop's thread writes them.
        EXPECT_TRUE(waited) << held;
        if (waited)
            while_held(context);
        fake_.web.release();
        loop.join();
        return counts;
    }

    // An empty optional means that the service has no key, which decides whether it is asked at
    // all.
    static ArtworkFetchSettings with_keys(std::optional<std::string> fanart,
                                          std::optional<std::string> lastfm) {
        ArtworkFetchSettings settings = enabled_settings();
        settings.fanart_api_key = std::move(fanart);
        settings.lastfm_api_key = std::move(lastfm);
        return settings;
    }

    FakeServices fake_;
    TestLibrary library_;
};

// An artist that fails for want of a key still counts in the progress and still costs the pause:
// three artists give 3 x 0.5 = 1.5 s on the fake clock.
TEST_F(ArtistFetchTest, WithoutKeysEveryArtistFailsWithoutARequest) {
    const ArtworkJobContext context = job(with_keys(std::nullopt, std::nullopt));
    log::testing::Capture capture;
    // The temporary fetcher lives until the end of this statement, which covers the whole loop.
    const auto counts = fetch_artist_images(context, *fetcher(context), artists({"A", "B", "C"}));
    EXPECT_EQ(counts.stored, 0u);
    EXPECT_EQ(counts.failed, 3u);
    EXPECT_TRUE(fake_.web.requests().empty());
    EXPECT_TRUE(capture.contains("Failed to fetch image for artist 'C': API key required"));
    EXPECT_EQ(context.progress->artists_current.load(), 3u);
    EXPECT_EQ(context.progress->current_item(), "Artist: C");
    EXPECT_DOUBLE_EQ(fake_.clock->seconds(), 1.5);  // 0.5 s after each artist

    // An empty list touches nothing.
    const ArtworkJobContext empty = job(with_keys(std::nullopt, std::nullopt));
    EXPECT_EQ(fetch_artist_images(empty, *fetcher(empty), {}).failed, 0u);
    EXPECT_FALSE(empty.progress->current_item());
}

TEST_F(ArtistFetchTest, LastFmOnlyChoosesTheImageSize) {
    struct Case {
        std::string images;
        std::string chosen;  // empty: "Not found"
    };
    // Sizes are tried as extralarge, mega, large, medium, and an empty address counts as absent.
    // In the second case the extralarge one is empty, so mega wins although large comes first in
    // the list; in the last case nothing usable is left.
    const std::vector<Case> cases = {
        {R"({"#text":"U/s","size":"small"},{"#text":"U/m","size":"medium"},{"#text":"U/l","size":"large"},)"
         R"({"#text":"U/xl","size":"extralarge"},{"#text":"U/mega","size":"mega"})",
         "/xl"},
        {R"({"#text":"U/l","size":"large"},{"#text":"","size":"extralarge"},{"#text":"U/mega","size":"mega"})",
         "/mega"},
        {R"({"#text":"U/s","size":"small"},{"#text":"U/m","size":"medium"},{"#text":"","size":"large"})",
         "/m"},
        {R"({"#text":"","size":"mega"})", ""},
    };
    for (const Case& c : cases) {
        FakeServices fake;
        std::string images = c.images;
        // Fills in this fake's address for each "U" placeholder; the routes below then see plain
        // paths such as /xl.
        for (std::size_t at; (at = images.find("U/")) != std::string::npos;)
            images.replace(at, 1, fake.web.base());
        fake.web.route_prefix("/lastfm/", [&](const auto&) { return Reply{200, lastfm_info(images), {}}; });
        fake.web.route_prefix("/", [](const auto&) { return Reply{200, kJpeg, {}}; });
        ArtworkServices services = fake.services();
        auto fetcher =
            must(ArtworkFetcher::create(with_keys(std::nullopt, "key"), services), "fetcher");
        log::testing::Capture capture;
        auto result = fetcher->fetch_artist_image(42, "Lake Trio", library_.dir.path());
        // Without a fanart.tv key that service is passed over silently, not tried and logged as
        // failed. MusicBrainz must stay unasked too, since its id serves only the fanart.tv
        // request.
        EXPECT_FALSE(capture.contains("Fanart.tv failed"));
        for (const std::string& target : fake.web.targets())
            EXPECT_FALSE(target.starts_with("/mb") || target.starts_with("/fanart")) << target;
        if (c.chosen.empty()) {
            EXPECT_EQ(result.error().text(), "Not found");
            continue;
        }
        ASSERT_TRUE(result) << result.error().text();
        EXPECT_EQ(*result, library_.dir.path() / "artist_42.jpg");
        EXPECT_EQ(fake.web.targets().back(), c.chosen);
    }
}

TEST_F(ArtistFetchTest, LastFmRequestAndItsFailures) {
    serve_lastfm_images();
    auto fetcher =
        must(ArtworkFetcher::create(with_keys(std::nullopt, "abc123"), fake_.services()), "f");
    auto stored = fetcher->fetch_artist_image(42, "Tom & Jerry é", library_.dir.path());
    ASSERT_TRUE(stored) << stored.error().text();
    EXPECT_EQ(*stored, library_.dir.path() / "artist_42.png");
    EXPECT_EQ(fake_.web.targets().front(),
              "/lastfm/2.0/?method=artist.getinfo&artist=Tom%20%26%20Jerry%20%C3%A9"
              "&api_key=abc123&format=json");

    struct Case {
        std::string name;
        Reply info;
        Reply image;
    };
    // Built with fake_'s address, although each case runs against a fake of its own; `moved` below
    // swaps the address.
    const std::string image = R"({"#text":")" + fake_.web.url("/pic") + R"(","size":"mega"})";
    // Last.fm reports an unknown artist with status 200 and a body without "artist", so the body
    // has to be looked at. A 429 here ends as "Not found", unlike one from the album search.
    const std::vector<Case> cases = {
        {"no artist", {200, R"({"error":6,"message":"The artist could not be found"})", {}}, {}},
        {"status 429", {429, lastfm_info(image), {}}, {}},
        {"empty image", {200, lastfm_info(image), {}}, {200, "", {}}},
        {"error page", {200, lastfm_info(image), {}}, {500, "<html>oops</html>", {}}},
    };
    for (const Case& c : cases) {
        FakeServices fake;
        const std::string moved = [&] {
            std::string text = c.info.body;
            const std::string from = fake_.web.url("/pic");
            // The "no artist" body holds no address and passes through unchanged.
            if (auto at = text.find(from); at != std::string::npos)
                text.replace(at, from.size(), fake.web.url("/pic"));
            return text;
        }();
        fake.web.route_prefix("/lastfm/", [&](const auto&) { return Reply{c.info.status, moved, {}}; });
        fake.web.route("/pic", c.image);
        auto fetcher =
            must(ArtworkFetcher::create(with_keys(std::nullopt, "k"), fake.services()), "f");
        auto result = fetcher->fetch_artist_image(9, "N", library_.dir.path());
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().text(), "Not found") << c.name;
        EXPECT_FALSE(fs::exists(library_.dir.path() / "artist_9.jpg")) << c.name;
    }
}

TEST_F(ArtistFetchTest, FanartThroughTheArtistIdAndItsCache) {
    fake_.web.route(R"(/mb/ws/2/artist?query=artist%3A%22Lake%20Trio%22&fmt=json&limit=1)",
                    {200, R"({"created":"x","count":1,"artists":[{"id":"mbid-1","score":100}]})", {}});
    // The list of thumbs is empty, so the image must come from the artist backgrounds.
    fake_.web.route("/fanart/v3/music/mbid-1?api_key=fan",
                    {200,
                     R"({"name":"Lake Trio","artistthumb":[],"artistbackground":[{"id":"1","url":")" +
                         fake_.web.url("/bg") + R"(","likes":"0"}],"hdmusiclogo":[]})",
                     {}});
    fake_.web.route("/bg", {200, kJpeg, {}});
    auto fetcher =
        must(ArtworkFetcher::create(with_keys("fan", std::nullopt), fake_.services()), "f");
    const std::string search = R"(/mb/ws/2/artist?query=artist%3A%22Lake%20Trio%22&fmt=json&limit=1)";
    log::testing::Capture capture;
    // Quotes stay out of the search but in the cache key.
    auto stored = fetcher->fetch_artist_image(5, R"(Lake "Trio")", library_.dir.path());
    ASSERT_TRUE(stored) << stored.error().text();
    EXPECT_EQ(*stored, library_.dir.path() / "artist_5.jpg");
    // A first fetch costs three requests: the id search, the fanart.tv listing and the image.
    EXPECT_EQ(fake_.web.targets(),
              (std::vector<std::string>{search, "/fanart/v3/music/mbid-1?api_key=fan", "/bg"}));
    EXPECT_EQ(fetcher->cached_mbids(),
              (std::map<std::string, std::string>{{R"(Lake "Trio")", "mbid-1"}}));

    // The cache key is the name as given, so the quoted name's entry does not serve this one,
    // although both send the same search. The count goes from 3 to 6, and the repeat below, which
    // saves the search, adds only 2.
    ASSERT_TRUE(fetcher->fetch_artist_image(5, "Lake Trio", library_.dir.path()));
    EXPECT_EQ(fake_.web.targets().size(), 6u);  // another name: searched again
    ASSERT_TRUE(fetcher->fetch_artist_image(5, "Lake Trio", library_.dir.path()));
    EXPECT_EQ(fake_.web.targets().size(), 8u);  // cached: fanart.tv and the image only
    EXPECT_TRUE(capture.contains("Using cached MBID for 'Lake Trio': mbid-1"));
    EXPECT_TRUE(capture.contains("Found MusicBrainz artist ID for 'Lake Trio': mbid-1"));

    // Another case is another name; without a Last.fm key the fanart.tv failure is the answer.
    auto other = fetcher->fetch_artist_image(5, "lake trio", library_.dir.path());
    EXPECT_TRUE(fake_.web.targets().back().starts_with("/mb/ws/2/artist?query=artist%3A%22lake"));
    EXPECT_EQ(other.error().text(), "Not found");
    EXPECT_TRUE(capture.contains("Fanart.tv failed for 'lake trio': Not found"));
}

// Both services take their key in the address, which an HTTP error text could repeat. The
// fanart.tv failure appears only in the log and the Last.fm one is the answer, so both places are
// searched.
TEST_F(ArtistFetchTest, KeysNeverShowInErrorTexts) {
    ArtworkServices services = fake_.services();
    services.endpoints.fanart = "http://127.0.0.1:1";  // nothing listens there
    services.endpoints.lastfm = "http://127.0.0.1:1";
    // The id lookup has to succeed, or the fanart.tv request with its key would never be tried.
    fake_.web.route_prefix("/mb/", [](const auto&) {
        return Reply{200, R"({"artists":[{"id":"m"}]})", {}};
    });
    auto fetcher = must(ArtworkFetcher::create(with_keys("FANSECRET", "FMSECRET"), services), "f");
    log::testing::Capture capture;
    auto result = fetcher->fetch_artist_image(1, "N", library_.dir.path());
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().text().starts_with("HTTP request failed: "));
    // The two keys share an ending, so one search finds either of them.
    for (const auto& record : capture.records()) {
        EXPECT_EQ(record.message.find("SECRET"), std::string::npos) << record.message;
    }
    EXPECT_EQ(result.error().text().find("SECRET"), std::string::npos);
}

TEST_F(ArtistFetchTest, WritesInBatchesOfTen) {
    serve_lastfm_images();
    std::vector<Artist> list;
    for (int i = 1; i <= 11; ++i)
        list.push_back(Artist{library_.artist(fmt::format("a{}", i)), fmt::format("a{}", i)});
    // While the eleventh image is held, the first ten rows are already in the database. The
    // eleventh does not fill a batch and is written when the loop ends.
    const LoopCounts counts = run_holding(list, "/img/a11", [&](const ArtworkJobContext&) {
        EXPECT_EQ(library_.artists_with_images(), 10);
    });
    EXPECT_EQ(counts.stored, 11u);
    EXPECT_EQ(library_.artists_with_images(), 11);
}

// The cancel arrives while the third image is under way. That fetch is completed and stored, no
// request for a4 follows, and the unfinished batch of three is still written.
TEST_F(ArtistFetchTest, CancelAfterThreeWritesThoseThree) {
    serve_lastfm_images();
    const std::vector<Artist> list = artists({"a1", "a2", "a3", "a4", "a5"});
    const LoopCounts counts = run_holding(
        list, "/img/a3", [](const ArtworkJobContext& context) { context.cancel_token.cancel(); });
    EXPECT_EQ(counts.stored, 3u);
    EXPECT_EQ(library_.artists_with_images(), 3);
    for (const std::string& target : fake_.web.targets())
        EXPECT_EQ(target.find("a4"), std::string::npos) << target;
}

TEST_F(ArtistFetchTest, AFailingRowKeepsTheRowsBeforeIt) {
    const std::vector<Artist> list = artists({"a", "b", "c"});
    // The trigger refuses the update of the second row only. SQLite's ABORT undoes the failing
    // statement but leaves earlier changes of the same transaction in place. The id is formatted
    // into the text because a trigger cannot hold bound parameters.
    must(library_.db.execute_sql(fmt::format(
             "CREATE TRIGGER refuse BEFORE UPDATE ON artists WHEN NEW.id = {} "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END",
             list[1].id)),
         "trigger");
    const std::vector<std::pair<std::int64_t, fs::path>> rows = {
        {list[0].id, "/x/a.png"}, {list[1].id, "/x/b.png"}, {list[2].id, "/x/c.png"}};
    auto written = update_artist_images_batch(library_.db, rows);
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().text().find("refused"), std::string::npos);
    // One row tells the outcomes apart: undoing the whole batch would leave 0, and carrying on
    // past the refused row would leave 2.
    EXPECT_EQ(library_.artists_with_images(), 1);
}

}  // namespace
}  // namespace kestu::library::testing
