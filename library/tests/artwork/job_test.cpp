/*
 * Runs whole artwork jobs against a fake web service and a library file in a temporary folder,
 * under a simulated clock that makes request times exact. A test first fills the library and sets
 * up the routes, then starts the job, waits for it to finish, and reads the outcome from the
 * database, the progress counters, the captured log and the recorded requests. Where the state in
 * the middle of a run matters, the fake service holds one image request, so the job stands still
 * at a known point. Holds are set before the job can reach the request, and the log capture opens
 * before the job starts.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "artwork_support.hpp"
#include "base/log_testing.hpp"
#include "library/artwork/job.hpp"
#include "library/scanner/scanner.hpp"

namespace kestu::library::testing {
namespace {

namespace fs = std::filesystem;
using Reply = kestu::testing::FakeWebService::Reply;

// Each test gets its own services, clock and library, so simulated time starts at zero and album
// ids start afresh. The job is a local of the test body and is therefore destroyed before the
// services and the library it works with.
class ArtworkJobTest : public ::testing::Test {
  protected:
    // The job gets a connection of its own to the same file, while library_.db stays with the test
    // for its checks. Rows and routes have to be in place before this call, because the job may
    // read them at once.
    ArtworkFetchJob start(ArtworkFetchSettings settings = enabled_settings()) {
        return ArtworkTask(must(Database::open(library_.db_path), "open"), library_.cache,
                           std::move(settings), fake_.services())
            .start();
    }

    // This polls in real time, for up to ten seconds, while the simulated clock jumps ahead. A
    // false result therefore means that the job hangs, not that its pauses are long.
    static bool ended(const ArtworkFetchJob& job) {
        return eventually([&] { return job.finished(); });
    }

    // Albums "t1".."tN" by artist "A", each with a cover on the web.
    void albums_on_the_web(int count) {
        const std::int64_t artist = library_.artist("A");
        for (int i = 1; i <= count; ++i) {
            library_.album(fmt::format("t{}", i), artist);
            // The search route is built from the same title and artist as the row, since the fake
            // service matches the full query text. Release "r3" belongs to "t3" and has its image
            // at "/img/r3", which is the path a test holds to stop the job at that album.
            fake_.route_album(album_search_target(fmt::format("t{}", i), "A"), fmt::format("r{}", i));
        }
        // The artist itself has no key to be fetched with: it fails at once.
    }

    // Keeps the order of the records and drops those below Info, so a test can compare the
    // complete list of messages and notice an extra one as well as a missing one.
    std::vector<std::string> messages(const log::testing::Capture& capture,
                                      std::string_view target) {
        std::vector<std::string> found;
        for (const auto& record : capture.records())
            if (record.target == target && record.level >= log::Level::Info)
                found.push_back(record.message);
        return found;
    }

    FakeServices fake_;
    TestLibrary library_;
};

// An empty library still goes through both phases: the cache folder is created and each phase logs
// its line with zero counts.
TEST_F(ArtworkJobTest, NothingToDo) {
    log::testing::Capture capture;
    const ArtworkFetchJob job = start();
    ASSERT_TRUE(ended(job));
    EXPECT_TRUE(fs::is_directory(library_.cache));
    EXPECT_EQ(messages(capture, kArtworkTaskLogTarget),
              (std::vector<std::string>{
                  "Phase 1: Extracting local artwork for 0 albums",
                  "Phase 2: Fetching remote artwork - 0 albums, 0 artists",
                  "Artwork task complete: 0 local, 0 albums remote, 0 artists remote"}));
    EXPECT_EQ(job.progress->local_total.load(), 0u);
    EXPECT_EQ(job.progress->albums_total.load(), 0u);
}

TEST_F(ArtworkJobTest, AFileWhereTheCacheShouldBeEndsTheRun) {
    library_.album("t", library_.artist("A"));
    // The temporary stream closes at the end of this statement, so a regular file already has the
    // cache's name when the job tries to create the folder.
    std::ofstream(library_.cache) << "x";
    log::testing::Capture capture;
    const ArtworkFetchJob job = start();
    ASSERT_TRUE(ended(job));
    EXPECT_TRUE(capture.contains("Failed to create artwork cache directory: "));
    // The total is set before the folder is created, and the run ends before the first album: one
    // album is planned, none is handled, and nothing is sent to the web.
    EXPECT_EQ(job.progress->local_total.load(), 1u);
    EXPECT_EQ(job.progress->local_current.load(), 0u);
    EXPECT_TRUE(fake_.web.requests().empty());
}

// Stops the job twice to see how many rows are written by then. With 25 albums the writes come as
// 10, 10 and a last group of 5.
TEST_F(ArtworkJobTest, RemoteAlbumsAreWrittenTenAtATime) {
    albums_on_the_web(25);
    fake_.web.hold("/img/r10");
    log::testing::Capture capture;
    const ArtworkFetchJob job = start();
    // Once the tenth image is requested, nine lookups are complete, so the first group of ten is
    // still one short.
    ASSERT_TRUE(fake_.web.wait_for("/img/r10"));
    EXPECT_EQ(library_.albums_with_artwork(), 0);  // nine stored, none written yet
    // The second hold has to be in place before the first is released, otherwise the job could run
    // past album 21 before the test looks.
    fake_.web.hold("/img/r21");
    fake_.web.release("/img/r10");
    ASSERT_TRUE(fake_.web.wait_for("/img/r21"));
    // At the request for image 21, twenty lookups are complete and both full groups are in the
    // database. Nothing of the third group is.
    EXPECT_EQ(library_.albums_with_artwork(), 20);
    fake_.web.release();
    ASSERT_TRUE(ended(job));
    // The last five never fill a group, so they show that the end of the loop writes what is left
    // over.
    EXPECT_EQ(library_.albums_with_artwork(), 25);
    EXPECT_EQ(job.progress->albums_current.load(), 25u);
    EXPECT_EQ(job.progress->albums_total.load(), 25u);
    EXPECT_TRUE(capture.contains("Artwork task complete: 0 local, 25 albums remote, 0 artists remote"));
    EXPECT_TRUE(fs::exists(library_.cache / "album_1_remote.png"));
    // The album loop waits 1.1 s after every lookup, the last one too; the MusicBrainz searches
    // are never closer than one second.
    EXPECT_NEAR(fake_.clock->seconds(), 25 * 1.1, 1e-9);
}

// An album with no artist cannot be searched for. It still counts as handled and becomes the
// current item, but it costs neither a request nor the 1.1 second pause that follows a lookup.
TEST_F(ArtworkJobTest, AlbumsWithoutAnArtistAreSkippedWithoutAPause) {
    // Plain SQL is used because the library helper for albums asks for an artist id, and this row
    // must have none.
    must(library_.db.execute_sql("INSERT INTO albums (title) VALUES ('lonely')"), "album");
    log::testing::Capture capture;
    const ArtworkFetchJob job = start();
    ASSERT_TRUE(ended(job));
    EXPECT_TRUE(capture.contains("Skipping album 'lonely' with no artist"));
    EXPECT_EQ(job.progress->current_item(), "Album: lonely");
    EXPECT_EQ(job.progress->albums_current.load(), 1u);
    EXPECT_DOUBLE_EQ(fake_.clock->seconds(), 0.0);
    for (const std::string& target : fake_.web.targets())
        EXPECT_FALSE(target.starts_with("/mb/ws/2/release")) << target;
}

// A 429 answer costs just the one album. It is logged as a failure, and the loop goes on to the
// next album after its usual pause, with no retry and no longer wait.
TEST_F(ArtworkJobTest, RateLimitedIsOneMoreFailure) {
    const std::int64_t artist = library_.artist("A");
    library_.album("t1", artist);
    library_.album("t2", artist);
    fake_.web.route(album_search_target("t1", "A"), {429, "", {}});
    fake_.route_album(album_search_target("t2", "A"), "r2");
    log::testing::Capture capture;
    const ArtworkFetchJob job = start();
    ASSERT_TRUE(ended(job));
    EXPECT_TRUE(capture.contains("Failed to fetch artwork for 't1': Rate limited"));
    EXPECT_EQ(library_.albums_with_artwork(), 1);
    const auto requests = fake_.web.requests();
    ASSERT_GE(requests.size(), 2u);
    // The artist has no key to be fetched with and sends nothing, so the first request is the
    // search for "t1" at 0.0. The second is already the search for "t2", at 1.1.
    EXPECT_DOUBLE_EQ(requests[0].at, 0.0);
    EXPECT_TRUE(requests[1].target.starts_with("/mb/ws/2/release"));
    EXPECT_DOUBLE_EQ(requests[1].at, 1.1);
}

// Cancelling takes effect between albums. The lookup in flight runs to its end and its result is
// written, although one album is far from a group of ten.
TEST_F(ArtworkJobTest, StopDuringALookupFinishesItAndWritesQuietly) {
    albums_on_the_web(3);
    fake_.web.hold("/img/r1");
    log::testing::Capture capture;
    const ArtworkFetchJob job = start();
    ASSERT_TRUE(fake_.web.wait_for("/img/r1"));
    // The image of "t1" is held at this point, so the token is certain to be cancelled in the
    // middle of a lookup and before the loop can turn to "t2".
    job.cancel_token.cancel();
    fake_.web.release();
    ASSERT_TRUE(ended(job));
    EXPECT_EQ(library_.albums_with_artwork(), 1);
    // A cancelled run leaves out the completion message, even though it wrote an album.
    EXPECT_FALSE(capture.contains("Artwork task complete"));
    EXPECT_EQ(job.progress->albums_current.load(), 1u);
    // The search query contains the album title, so a request for the second album would show "t2"
    // in its target.
    for (const std::string& target : fake_.web.targets())
        EXPECT_EQ(target.find("t2"), std::string::npos) << target;
}

TEST_F(ArtworkJobTest, StopBeforeTheLocalPassSendsNothing) {
    albums_on_the_web(3);
    // The context is built by hand and the job runs on the test's own thread. With start() the job
    // could be under way before the token is cancelled.
    ArtworkJobContext context{library_.job_db(), library_.cache, enabled_settings(),
                              fake_.services(), CancelToken{}, std::make_shared<ArtworkProgress>()};
    context.cancel_token.cancel();
    std::vector<Album> albums;
    {
        // The connection in the context is shared under this mutex. The inner scope gives the lock
        // back before the job runs on the same context.
        std::lock_guard lock(context.db->mutex);
        albums = must(query_albums_without_artwork(context.db->db), "albums");
    }
    log::testing::Capture capture;
    run_artwork_job(context, albums, {});
    EXPECT_TRUE(capture.contains("Artwork task cancelled during local extraction"));
    EXPECT_EQ(context.progress->local_current.load(), 0u);
    // The totals of the remote phase are still zero, which shows that the run ended before that
    // phase was set up.
    EXPECT_EQ(context.progress->albums_total.load(), 0u);
    EXPECT_TRUE(fake_.web.requests().empty());
}

// Both loops share one clock, which moves to the earliest wake-up once all of them wait. After the
// first lookups at 0.0 the artist loop wakes at 0.5 and 1.0, and the album loop at 1.1, so neither
// delays the other.
TEST_F(ArtworkJobTest, TheArtistLoopGoesOnWhileTheAlbumLoopPauses) {
    albums_on_the_web(2);
    library_.artist("B");
    library_.artist("C");
    // An empty image list is a valid answer without a picture. The artists still count as handled,
    // and no image download disturbs the timing.
    fake_.web.route_prefix("/lastfm/", [](const auto&) {
        return Reply{200, R"({"artist":{"image":[]}})", {}};
    });
    ArtworkFetchSettings settings = enabled_settings();
    settings.lastfm_api_key = "k";
    const ArtworkFetchJob job = start(settings);
    ASSERT_TRUE(ended(job));

    std::vector<double> album_searches, artist_lookups;
    for (const auto& request : fake_.web.requests()) {
        if (request.target.starts_with("/mb/ws/2/release"))
            album_searches.push_back(request.at);
        if (request.target.starts_with("/lastfm/"))
            artist_lookups.push_back(request.at);
    }
    EXPECT_EQ(album_searches, (std::vector<double>{0.0, 1.1}));
    EXPECT_EQ(artist_lookups, (std::vector<double>{0.0, 0.5, 1.0}));  // A, B, C
    EXPECT_EQ(job.progress->artists_current.load(), 3u);
}

// With a fanart key the artist loop also has to ask MusicBrainz for ids. Its requests and those of
// the album loop go through one pacer, so the one second gap has to hold across both loops and not
// just within each.
TEST_F(ArtworkJobTest, MusicBrainzRequestsOfBothLoopsStayOneSecondApart) {
    albums_on_the_web(3);
    library_.artist("B");
    library_.artist("C");
    fake_.web.route_prefix("/mb/ws/2/artist", [](const auto&) {
        return Reply{200, R"({"artists":[]})", {}};
    });
    ArtworkFetchSettings settings = enabled_settings();
    settings.fanart_api_key = "k";
    const ArtworkFetchJob job = start(settings);
    ASSERT_TRUE(ended(job));
    std::vector<double> times;
    for (const auto& request : fake_.web.requests())
        if (request.target.starts_with("/mb/"))
            times.push_back(request.at);
    // Two loops send these requests, so the times are put in order before neighbours are compared.
    std::sort(times.begin(), times.end());
    // Three release searches and the artist searches ("A" only when no album answer cached it).
    ASSERT_GE(times.size(), 5u);
    // The small tolerance absorbs rounding when the clock's time is turned into a double.
    for (std::size_t i = 1; i < times.size(); ++i)
        EXPECT_GE(times[i] - times[i - 1], 1.0 - 1e-9) << i;
}

// An album whose cover lies beside its tracks is settled in the first phase and drops out of the
// remote one. Only the other album is searched for.
TEST_F(ArtworkJobTest, LocalCoversComeFirstAndAreNotFetched) {
    const std::int64_t artist = library_.artist("A");
    const std::int64_t with_cover = library_.album("local", artist);
    library_.album("remote", artist);
    fake_.route_album(album_search_target("remote", "A"), "r");
    const fs::path music = library_.dir.path() / "music";
    fs::create_directories(music / "cover.jpg");  // a folder of that name is no cover
    fs::create_directories(music / "sub");
    std::ofstream(music / "sub" / "folder.png") << kPng;
    Track track;
    // The job reaches the cover through the track's folder, so the track has to lie in the same
    // folder as folder.png.
    track.path = music / "sub" / "01.flac";
    track.title = "one";
    track.album_id = with_cover;
    track.artist_id = artist;
    // The track refers to a library root that has no row here, which the foreign key check would
    // refuse.
    must(library_.db.execute_sql("PRAGMA foreign_keys = OFF"), "no library root");
    must(library_.db.upsert_track(track), "track");

    log::testing::Capture capture;
    const ArtworkFetchJob job = start();
    ASSERT_TRUE(ended(job));
    EXPECT_TRUE(capture.contains("Phase 1 complete: Found 1 albums with local artwork"));
    EXPECT_TRUE(capture.contains("Artwork task complete: 1 local, 1 albums remote, 0 artists remote"));
    EXPECT_EQ(job.progress->local_found.load(), 1u);
    // The stored path is the picture's own place beside the music, not a copy in the cache folder.
    EXPECT_EQ(library_.count(fmt::format("SELECT COUNT(*) FROM albums WHERE id = {} AND "
                                         "artwork_path = '{}'",
                                         with_cover, (music / "sub" / "folder.png").string())),
              1);
    for (const std::string& target : fake_.web.targets())
        EXPECT_EQ(target.find("local"), std::string::npos) << target;
}

}  // namespace
}  // namespace kestu::library::testing
