/*
 * Checks what a library scan writes for tracks, artists and albums, and which ids and errors it
 * gets back. The tests work on in-memory databases, write through the Database calls, then read
 * the result with stored() or plain SQL, so the answer of a write and the row it leaves are
 * checked apart. A track row is found by its path together with its CUE number, where number 0
 * counts as no number. Order matters within a test, because later writes meet the rows that
 * earlier ones left.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "fixture_library.hpp"
#include "library/database/database.hpp"
#include "library/tests/matchers.hpp"

namespace kestu::library {
namespace {

using namespace testing;

// Reads the row back through Track::from_row, so a test compares what the table holds and not the
// Track it handed in.
Track stored(Database& db, std::int64_t id) {
    return must(db.query_row("SELECT * FROM tracks WHERE id = ?", Track::from_row, id), "track");
}

TEST(ScanWritesTest, RescanUpdatesTheRowAndKeepsWhatTheUserMade) {
    auto db = must(Database::open_in_memory(), "open");
    // A new database holds only the default library, id 1, so library 2 has to be added before a
    // track can name it.
    must(db.execute_sql("INSERT INTO libraries (id, name, paths) VALUES (2, 'Other', '[]')"), "");
    Track first = make_track("/m/a.flac", "Old title", 1);
    const std::int64_t id = must(db.upsert_track(first), "first");
    // Values that differ both from a new row's and from those in the second scan, so an overwrite
    // of any of them would show below.
    must(db.execute("UPDATE tracks SET added_at = 10, play_count = 3, last_played = 20, "
                    "rating = 4 WHERE id = ?",
                    id),
         "user data");

    Track second = make_track("/m/a.flac", "New title", 2);  // scanned again for library 2
    second.artist = "Someone";
    second.modified_at = 1'700'000'000;
    // The part below a millisecond is cut off, not rounded: 999.9 ms is stored as 999, where
    // rounding would give 1000.
    second.duration = core::Duration(0, 999'900'000);  // 0.9999 s
    // The id and play count of the incoming track must be ignored: the answer is the existing
    // row's id, and the count stays 3.
    second.id = 999;
    second.play_count = 77;
    EXPECT_EQ(must(db.upsert_track(second), "second"), id);

    const Track row = stored(db, id);
    EXPECT_EQ(number(db, "SELECT COUNT(*) FROM tracks"), 1);
    EXPECT_EQ(row.title, "New title");
    EXPECT_EQ(row.artist, "Someone");
    EXPECT_EQ(row.modified_at, 1'700'000'000);
    EXPECT_EQ(row.library_id, 1);  // stays where it was first filed
    EXPECT_EQ(row.added_at, 10);
    EXPECT_EQ(row.play_count, 3U);
    EXPECT_EQ(row.last_played, 20);
    EXPECT_EQ(row.rating, 4);
    EXPECT_EQ(number(db, "SELECT duration_ms FROM tracks"), 999);
}

// Inserted, changed or left as it is, a track answers its own row's id, never the last one
// inserted.
TEST(ScanWritesTest, EveryWriteAnswersItsOwnRowsId) {
    auto db = must(Database::open_in_memory(), "open");
    const Track a = make_track("/m/a.flac", "A", 1);
    const Track b = make_track("/m/b.flac", "B", 1);
    const std::int64_t a_id = must(db.upsert_track(a), "a");
    const std::int64_t b_id = must(db.upsert_track(b), "b");
    EXPECT_NE(a_id, b_id);
    Track renamed = a;
    renamed.title = "A again";
    EXPECT_EQ(must(db.upsert_track(renamed), "changed"), a_id);
    // At this point b is the newest insert, so an answer taken from SQLite's last inserted rowid
    // could give b_id here.
    EXPECT_EQ(must(db.upsert_track(renamed), "unchanged"), a_id);
    EXPECT_EQ(must(db.upsert_track(b), "unchanged"), b_id);
    EXPECT_EQ(number(db, "SELECT COUNT(*) FROM tracks"), 2);
    EXPECT_EQ(stored(db, a_id).title, "A again");
}

// The first load's insert answers and stores what the upsert does, conflicts and refusals
// included.
TEST(ScanWritesTest, TheInsertOfANewTrackWritesWhatTheUpsertWrites) {
    using Write = DbResult<std::int64_t> (Database::*)(const Track&);
    // Plays the same seven writes into a fresh database and returns the answers, ids and error
    // texts alike, followed by the stored rows. Both runs start from an empty tracks table, so
    // their ids can be compared directly.
    const auto run = [](Write write) {
        auto db = must(Database::open_in_memory(), "open");
        Track a = make_track("/m/a.flac", "A", 1);
        a.artist = "Someone";
        Track renamed = a;
        renamed.title = "A again";
        Track zero = make_track("/m/a.flac", "Zero", 1);
        zero.cue_track_number = 0;  // the plain row
        Track cue = make_track("/m/a.flac", "Cue", 1);
        cue.cue_track_number = 1;
        cue.cue_sheet_path = std::filesystem::path("/m/a.cue");
        cue.cue_start_ms = 1000;
        Track orphan = make_track("/m/o.flac", "O", 1);
        orphan.album_id = 77;
        // Number 2 keeps this track clear of the row that cue made, so the start time alone is
        // what gets it refused.
        Track far = cue;
        far.cue_track_number = 2;
        far.cue_start_ms = std::numeric_limits<std::uint64_t>::max();
        std::vector<std::string> answers;
        // The order sets up each case: an insert, a change, a repeat without change, number 0
        // meeting the plain row, a new CUE row, then two refusals. That leaves the plain row, now
        // titled Zero, and the CUE row.
        for (const Track* track : {&a, &renamed, &renamed, &zero, &cue, &orphan, &far}) {
            auto written = (db.*write)(*track);
            answers.push_back(written ? std::to_string(*written) : written.error().text());
        }
        // quote() turns NULL into the text NULL. Without it a single NULL would make the whole
        // joined value NULL, and query_texts would skip that row.
        for (std::string& row : must(db.query_texts("SELECT quote(id) || quote(path) || "
                                                    "quote(title) || quote(artist) || "
                                                    "quote(cue_track_number) || "
                                                    "quote(cue_start_ms) FROM tracks ORDER BY id"),
                                     "rows")) {
            answers.push_back(std::move(row));
        }
        return answers;
    };
    const std::vector<std::string> upserted = run(&Database::upsert_track);
    EXPECT_EQ(run(&Database::insert_new_track), upserted);
    EXPECT_EQ(upserted.size(), 9U);  // seven answers, two rows
}

TEST(ScanWritesTest, CueRowsBesidePlainRows) {
    auto db = must(Database::open_in_memory(), "open");
    const std::int64_t plain = must(db.upsert_track(make_track("/m/p.flac", "Plain", 1)), "p");
    Track zero = make_track("/m/p.flac", "Zero", 1);
    zero.cue_track_number = 0;
    EXPECT_EQ(must(db.upsert_track(zero), "zero"), plain);  // number 0 is the plain row
    EXPECT_FALSE(stored(db, plain).cue_track_number);       // which keeps NULL

    for (std::uint32_t n : {1U, 2U}) {
        Track cue = make_track("/m/c.flac", "Cue", 1);
        cue.cue_track_number = n;
        cue.cue_sheet_path = std::filesystem::path("/m/c.cue");
        cue.cue_start_ms = (n - 1) * 1000ULL;
        must(db.upsert_track(cue), "cue");
    }
    EXPECT_EQ(number(db, "SELECT COUNT(*) FROM tracks WHERE path = '/m/c.flac'"), 2);
    EXPECT_EQ(number(db, "SELECT COUNT(*) FROM tracks WHERE cue_sheet_path = '/m/c.cue'"), 2);

    // This path has only CUE rows, so the plain delete finds nothing and answers false. The delete
    // by path then takes both rows at once, and a repeat answers false because none is left.
    EXPECT_FALSE(must(db.delete_plain_track_by_path("/m/c.flac"), "plain"));
    EXPECT_TRUE(must(db.delete_track_by_path("/m/c.flac"), "all"));
    EXPECT_FALSE(must(db.delete_track_by_path("/m/c.flac"), "again"));
    EXPECT_TRUE(must(db.delete_plain_track_by_path("/m/p.flac"), "plain"));
    EXPECT_EQ(number(db, "SELECT COUNT(*) FROM tracks"), 0);
}

TEST(ScanWritesTest, ArtistsAndAlbums) {
    auto db = must(Database::open_in_memory(), "open");
    const std::int64_t a = must(db.get_or_create_artist("abc"), "a");
    // A marker on the row: had the second call replaced or rewritten the artist, the count of
    // 'kept' below would be 0.
    must(db.execute("UPDATE artists SET sort_name = 'kept' WHERE id = ?", a), "sort");
    EXPECT_EQ(must(db.get_or_create_artist("abc"), "again"), a);
    const std::int64_t upper = must(db.get_or_create_artist("ABC"), "upper");
    EXPECT_NE(upper, a);
    EXPECT_EQ(number(db, "SELECT COUNT(*) FROM artists WHERE sort_name = 'kept'"), 1);

    // One title by two artists is two albums; each keeps its artist.
    const std::int64_t hits_a = must(db.get_or_create_album("Greatest Hits", a), "hits a");
    const std::int64_t hits_b = must(db.get_or_create_album("Greatest Hits", upper), "hits b");
    EXPECT_NE(hits_a, hits_b);
    EXPECT_EQ(must(db.get_or_create_album("Greatest Hits", a), "again"), hits_a);
    EXPECT_EQ(number(db,
                     "SELECT COUNT(*) FROM albums WHERE artist_id IS NULL OR year IS NOT "
                     "NULL OR genre IS NOT NULL OR artwork_path IS NOT NULL"),
              0);
    auto missing = db.get_or_create_album("X", 12345);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "FOREIGN KEY constraint failed");
}

TEST(ScanWritesTest, RefusedTracksAreNotWritten) {
    auto db = must(Database::open_in_memory(), "open");
    Track far = make_track("/m/far.flac", "Far", 1);
    far.cue_track_number = 1;
    // SQLite integers are signed and end at 2^63 - 1, so 2^64 - 1 cannot be stored. The write
    // fails instead of wrapping to -1.
    far.cue_start_ms = std::numeric_limits<std::uint64_t>::max();
    auto refused = db.upsert_track(far);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "out of range integral type conversion attempted");

    Track orphan = make_track("/m/o.flac", "O", 1);
    orphan.album_id = 77;
    auto no_album = db.upsert_track(orphan);
    ASSERT_FALSE(no_album);
    EXPECT_EQ(no_album.error().text(), "FOREIGN KEY constraint failed");
    EXPECT_EQ(number(db, "SELECT COUNT(*) FROM tracks"), 0);
}

TEST(ScanWritesTest, PathModificationTimes) {
    auto db = must(Database::open_in_memory(), "open");
    EXPECT_THAT(must(db.get_path_mtimes(), "empty"), IsEmpty());

    testing::build_fixture_library(db);
    const PathTimeMap times = must(db.get_path_mtimes(), "times");
    EXPECT_EQ(times.size(), 10U);  // the three CUE tracks share one path
    EXPECT_EQ(times.at("/music/Zeta Trio/Live Set/live.flac"), 1'600'000'000);

    // Odd file-name bytes are stored and found as their lossy text.
    must(db.upsert_track(make_track(std::string("/m/caf\xE9.flac"), "C", 1)), "odd");
    // A lone E9 byte is not valid UTF-8, so it becomes U+FFFD in the stored path. The delete below
    // passes the raw bytes and still has to match that text.
    EXPECT_TRUE(must(db.get_path_mtimes(), "times").contains("/m/caf\uFFFD.flac"));
    EXPECT_TRUE(must(db.delete_track_by_path(std::string("/m/caf\xE9.flac")), "delete"));

    // One unreadable row fails the whole map (the column has no affinity check on reads).
    must(db.execute_sql("UPDATE tracks SET modified_at = 'soon' WHERE title = 'Dawn'"), "odd");
    // SQLite keeps 'soon' as text even in an integer column, since it does not read as a number.
    // Index 1 in the message counts from zero.
    auto failed = db.get_path_mtimes();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "Invalid column type Text at index: 1, name: modified_at");
}

}  // namespace
}  // namespace kestu::library
