/*
 * Drives a SearchIndex in temporary folders through its ways of being written: single adds with a
 * commit, whole rebuilds, targeted updates, and an IndexFill that gathers tracks in chunks.
 * Results are read back by searching, or by comparing the stored rows with those of a second index
 * rebuilt from the same library, which serves as the reference. The before_rebuild_commit hook
 * lets a test act at the moment when the new content is written but not yet committed. Other tests
 * keep reader threads searching during rebuilds, to show that a search sees one whole commit.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/sqlite.hpp"
#include "base/testing/temp_folder.hpp"
#include "library/search/search_index.hpp"
#include "library/tests/matchers.hpp"
#include "search/index_contents.hpp"

namespace kestu::library {
namespace {

using namespace testing;

// A document id holds its kind above bit 48 and the row id below it, so album 7 is 2 * two48 + 7.
// Adding works like joining the bits as long as the row part stays under two48.
constexpr std::int64_t two48 = std::int64_t{1} << 48;

using base::testing::TempFolder;

// Sets just the fields most tests need; tests that want an album or a genre set it on the result.
// Without an artist the field stays absent, which differs from an empty name.
Track make_track(std::int64_t id, std::string path, std::string title,
                 std::optional<std::string> artist = std::nullopt) {
    Track track;
    track.id = id;
    track.path = std::move(path);
    track.title = std::move(title);
    track.artist = std::move(artist);
    return track;
}

// Records a failure and returns null, because the ASSERT macros cannot be used in a function that
// returns a value. A test that has to survive a failed open checks the pointer itself.
std::shared_ptr<SearchIndex> open_index(const std::filesystem::path& folder,
                                        SearchIndex::Options options = {}) {
    auto index = SearchIndex::open_or_create(folder, std::move(options));
    EXPECT_TRUE(index) << index.error().text();
    return index ? *index : nullptr;
}

// Returns ids in the order the search ranks them, so ElementsAre on the result also checks the
// ranking. It asks for at most 100 tracks; a test that expects more calls search_tracks with a
// higher limit. A failed search is recorded and looks like an empty list.
std::vector<std::int64_t> tracks_for(const SearchIndex& index, std::string_view text) {
    auto found = index.search_tracks(text, 100);
    EXPECT_TRUE(found) << found.error().text();
    return found ? *found : std::vector<std::int64_t>{};
}

// Options whose hook, just before a rebuild or an update commits, searches the index for "old"
// and "new" from another thread (as a real search would come; the commit waits for it) into the
// two lists, then runs `also`.
SearchIndex::Options searching_old_and_new(
    const std::shared_ptr<SearchIndex>& index, std::vector<std::int64_t>& old_during,
    std::vector<std::int64_t>& new_during, std::function<void()> also = [] {}) {
    SearchIndex::Options options;
    // Holds the index pointer by reference because the options are needed to open the index and so
    // exist before it does: the pointer is filled in only afterwards. The caller's pointer and
    // both lists must therefore outlive the rebuilds that run this hook.
    options.before_rebuild_commit = [&index, &old_during, &new_during, also = std::move(also)] {
        // The get() waits for the searching thread, so both lists are complete before `also`
        // changes anything and before the commit goes on.
        std::async(std::launch::async, [&] {
            old_during = tracks_for(*index, "old");
            new_during = tracks_for(*index, "new");
        }).get();
        also();
    };
    return options;
}

// The kind replaces what the row id has above bit 48: row two48 + 5 as a track gives two48 + 5,
// the same id as row 5. A row of -1 has its sign cut off with the high bits, so the id stays
// positive.
TEST(SearchDocuments, IdsCombineKindAndLow48BitsOfTheRow) {
    EXPECT_EQ(document_id(DocumentKind::track, 7), two48 + 7);
    EXPECT_EQ(document_id(DocumentKind::album, 7), 2 * two48 + 7);
    EXPECT_EQ(document_id(DocumentKind::artist, 42), 3 * two48 + 42);
    EXPECT_EQ(document_id(DocumentKind::track, two48 + 5), two48 + 5);
    EXPECT_GT(document_id(DocumentKind::track, -1), 0);
}

TEST(SearchDocuments, SipHashMatchesReferenceValues) {
    // SipHash-2-4 under the key 00 01 .. 0f over the messages 00 01 .. (n-1), from its authors.
    std::string key_bytes;
    // These 16 bytes serve as the messages: the first n of them are the message 00 01 .. (n-1).
    // The key itself goes in as the two numbers below.
    for (int k = 0; k < 16; ++k) {
        key_bytes.push_back(static_cast<char>(k));
    }
    // The two halves of the key 00 .. 0f read as little-endian numbers, so byte 00 is the lowest
    // of k0 and byte 08 the lowest of k1.
    const std::uint64_t k0 = 0x0706050403020100ULL;
    const std::uint64_t k1 = 0x0f0e0d0c0b0a0908ULL;
    EXPECT_EQ(siphash("", k0, k1, 2, 4), 0x726fdb47dd0e0e31ULL);
    EXPECT_EQ(siphash(key_bytes.substr(0, 1), k0, k1, 2, 4), 0x74f839c593dc67fdULL);
    EXPECT_EQ(siphash(key_bytes.substr(0, 15), k0, k1, 2, 4), 0xa129ca6149be45e5ULL);
    // SipHash-1-3 under the zero key, as another implementation computes it.
    EXPECT_EQ(siphash("abc\xFF", 0, 0, 1, 3), 0xef09e0f4895a251dULL);
    EXPECT_EQ(siphash("/music/A/B\xFF", 0, 0, 1, 3), 0x83ad4af069a0be15ULL);
    // A folder has no row id, so its id comes from its path: the hash of the path followed by a
    // 0xFF byte, cut to the row part and put under kind 4. The expected hash is the one checked
    // above for "abc\xFF".
    EXPECT_EQ(folder_document_id("abc"), 4 * two48 + (0xef09e0f4895a251dLL & row_id_mask));
}

// An absolute path ends at "/", while a relative one ends at its first folder, and a bare file
// name has no folder. The root keeps "/" as its display name, since nothing follows its last
// slash.
TEST(SearchDocuments, FoldersRunFromTheNearestUpToTheRoot) {
    EXPECT_THAT(ancestor_folders("/music/A/B/01.flac"),
                ElementsAre("/music/A/B", "/music/A", "/music", "/"));
    EXPECT_THAT(ancestor_folders("relative/01.flac"), ElementsAre("relative"));
    EXPECT_THAT(ancestor_folders("01.flac"), IsEmpty());
    EXPECT_EQ(folder_display_name("/music/A/B"), "B");
    EXPECT_EQ(folder_display_name("/"), "/");
}

TEST(SearchIndexOpen, ReopensWithItsDocumentsAndRefusesASecondWriter) {
    TempFolder temp;
    // Neither "data" nor "search_index" exists yet, so opening has to create both levels.
    const auto folder = temp.path() / "data" / "search_index";
    {
        auto index = open_index(folder);
        ASSERT_TRUE(index);
        ASSERT_TRUE(index->add_track(make_track(3, "/m/a.flac", "Yesterday")));
        ASSERT_TRUE(index->commit());

        // The first index is still open here, which is what makes the second opening fail as
        // locked. The scope ends before the next opening, so that the lock is released by then.
        auto second = SearchIndex::open_or_create(folder);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().kind, SearchError::Kind::locked);
    }
    auto again = open_index(folder);
    ASSERT_TRUE(again);
    EXPECT_THAT(tracks_for(*again, "yesterday"), ElementsAre(3));
}

TEST(SearchIndexOpen, RecreatesAnIndexOfAnotherLayout) {
    TempFolder temp;
    {
        auto index = open_index(temp.path());
        ASSERT_TRUE(index->add_track(make_track(3, "/m/a.flac", "Yesterday")));
        ASSERT_TRUE(index->commit());
    }
    {
        // Edits the file with a plain connection while no index has it open, to make the stored
        // layout name differ from the one the code expects.
        auto db = base::sqlite::Connection::open(temp.path() / "index.sqlite");
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->execute_batch("UPDATE meta SET value = 'old' WHERE key = 'layout'"));
    }
    // Another layout is no error: opening succeeds with an empty index, which then takes adds and
    // commits as usual.
    auto index = open_index(temp.path());
    ASSERT_TRUE(index);
    EXPECT_THAT(tracks_for(*index, "yesterday"), IsEmpty());
    ASSERT_TRUE(index->add_track(make_track(4, "/m/b.flac", "Yesterday")));
    ASSERT_TRUE(index->commit());
    EXPECT_THAT(tracks_for(*index, "yesterday"), ElementsAre(4));
}

// Opens the same folder three times. A commit alone does not mark the index as filled, so the
// second opening still reports it as created; only the rebuild done there clears that for the
// third.
TEST(SearchIndexOpen, AnIndexMadeAnewNeedsARebuildUntilOneHasFilledIt) {
    TempFolder temp;
    {
        auto index = open_index(temp.path());
        EXPECT_TRUE(index->created());
        // The process ends before its first rebuild: what it committed is not the library.
        ASSERT_TRUE(index->add_track(make_track(1, "/m/a.flac", "Early")));
        ASSERT_TRUE(index->commit());
    }
    {
        auto index = open_index(temp.path());
        EXPECT_TRUE(index->created());
        EXPECT_TRUE(index->needs_rebuild());
        const std::vector<Track> tracks = {make_track(2, "/m/b.flac", "Filled")};
        ASSERT_TRUE(index->rebuild(tracks, {}, {}));
    }
    auto index = open_index(temp.path());
    EXPECT_FALSE(index->created());
    EXPECT_FALSE(index->needs_rebuild());
    EXPECT_THAT(tracks_for(*index, "filled"), ElementsAre(2));
}

TEST(SearchIndexOpen, ReportsAFolderThatCannotBeMade) {
    TempFolder temp;
    // A regular file stands where a parent folder would have to be, so creating the folder below
    // it fails whatever rights the test runs with.
    const auto file = temp.path() / "file";
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    auto index = SearchIndex::open_or_create(file / "search_index");
    ASSERT_FALSE(index);
    EXPECT_EQ(index.error().kind, SearchError::Kind::io);
    EXPECT_THAT(index.error().text(), ::testing::HasSubstr("Failed to create folder"));
}

TEST(SearchIndexWrites, AddsStayInvisibleUntilCommitAndReplaceTheirDocument) {
    TempFolder temp;
    auto index = open_index(temp.path());
    // Uncommitted adds are hidden even from searches on the same index object, as the empty result
    // before the commit shows.
    ASSERT_TRUE(index->add_track(make_track(7, "/m/a.flac", "Yesterday")));
    EXPECT_THAT(tracks_for(*index, "yesterday"), IsEmpty());
    ASSERT_TRUE(index->commit());
    EXPECT_THAT(tracks_for(*index, "yesterday"), ElementsAre(7));

    // The same row again replaces its document, whether its length changes or not.
    ASSERT_TRUE(index->add_track(make_track(7, "/m/a.flac", "Tomorrow never knows")));
    // The same document is added twice before one commit, so an add also has to replace one that
    // is still pending.
    ASSERT_TRUE(index->add_track(make_track(7, "/m/a.flac", "Tomorrow never knows")));
    EXPECT_THAT(tracks_for(*index, "yesterday"), ElementsAre(7));
    ASSERT_TRUE(index->commit());
    EXPECT_THAT(tracks_for(*index, "yesterday"), IsEmpty());
    EXPECT_THAT(tracks_for(*index, "tomorrow"), ElementsAre(7));
    // Lists the track documents whatever their words. A single 7 shows that the earlier versions
    // were replaced and do not remain beside the last one.
    EXPECT_THAT(tracks_for(*index, "doc_type:1"), ElementsAre(7));

    // A commit with nothing pending is fine.
    EXPECT_TRUE(index->commit());
}

// Searches return the low 48 bits of the row id, so two48 + 9 comes back as 9. The id field holds
// the whole document id, kind included: 2^48 + 9 = 281474976710665.
TEST(SearchIndexWrites, RowIdsBeyond48BitsKeepTheirLowBits) {
    TempFolder temp;
    auto index = open_index(temp.path());
    ASSERT_TRUE(index->add_track(make_track(two48 + 9, "/m/a.flac", "Big")));
    ASSERT_TRUE(index->commit());
    EXPECT_THAT(tracks_for(*index, "big"), ElementsAre(9));
    EXPECT_THAT(tracks_for(*index, "id:281474976710665"), ElementsAre(9));
}

// Closing neither commits nor fails on a pending add; the next opening finds the index without it.
TEST(SearchIndexWrites, PendingChangesAreDroppedWhenTheIndexCloses) {
    TempFolder temp;
    {
        auto index = open_index(temp.path());
        ASSERT_TRUE(index->add_track(make_track(1, "/m/a.flac", "Lost")));
    }
    auto index = open_index(temp.path());
    EXPECT_THAT(tracks_for(*index, "lost"), IsEmpty());
}

TEST(SearchIndexRebuild, ReplacesTheWholeContentWithFolders) {
    TempFolder temp;
    auto index = open_index(temp.path());
    ASSERT_TRUE(index->add_track(make_track(1, "/old/x.flac", "Stale")));
    ASSERT_TRUE(index->commit());

    // Two tracks share /music/A/B and both branches share /music and "/", so the five folders
    // expected below also show that a folder reached by several tracks gets one document.
    const std::vector<Track> tracks = {make_track(10, "/music/A/B/01.flac", "One"),
                                       make_track(11, "/music/A/B/02.flac", "Two"),
                                       make_track(12, "/music/C/03.flac", "Three")};
    ASSERT_TRUE(index->rebuild(tracks, {}, {}));
    EXPECT_THAT(tracks_for(*index, "stale"), IsEmpty());
    // Words without an operator are alternatives, so each track matches by just one of the two.
    EXPECT_THAT(tracks_for(*index, "one two"), UnorderedElementsAre(10, 11));

    auto folders = index->search_folders("doc_type:4", 100);
    ASSERT_TRUE(folders);
    EXPECT_THAT(*folders,
                UnorderedElementsAre("/music/A/B", "/music/A", "/music", "/", "/music/C"));
    auto root = index->search_folders("\"/\"", 10);
    ASSERT_TRUE(root);
    EXPECT_THAT(*root, IsEmpty());  // "/" has no letters: it is found by no word

    // A rebuild from empty lists is valid and clears the index, folder documents included, since
    // those are derived from the track paths.
    ASSERT_TRUE(index->rebuild({}, {}, {}));
    EXPECT_THAT(tracks_for(*index, "doc_type:1"), IsEmpty());
    folders = index->search_folders("doc_type:4", 100);
    ASSERT_TRUE(folders);
    EXPECT_THAT(*folders, IsEmpty());
}

TEST(SearchIndexRebuild, SearchesSeeTheOldIndexUntilTheRebuildCommits) {
    TempFolder temp;
    // Declared before the options are built because the hook refers to this variable. It is still
    // null at that point and set by the time a rebuild runs the hook.
    std::shared_ptr<SearchIndex> index;
    std::vector<std::int64_t> old_during;
    std::vector<std::int64_t> new_during;
    index = open_index(temp.path(), searching_old_and_new(index, old_during, new_during, [&] {
                           // A single add made while the rebuild runs is committed with it, and
                           // one of a document the rebuild wrote replaces that document.
                           EXPECT_TRUE(index->add_track(make_track(3, "/m/c.flac", "Added new")));
                           EXPECT_TRUE(index->add_track(make_track(2, "/m/b.flac", "New again")));
                       }));
    ASSERT_TRUE(index->add_track(make_track(1, "/m/a.flac", "Old")));
    ASSERT_TRUE(index->commit());

    const std::vector<Track> tracks = {make_track(2, "/m/b.flac", "New")};
    ASSERT_TRUE(index->rebuild(tracks, {}, {}));
    // The search made inside the hook found the committed track 1 and nothing titled "New",
    // although the rebuild had already written its content.
    EXPECT_THAT(old_during, ElementsAre(1));
    EXPECT_THAT(new_during, IsEmpty());
    EXPECT_THAT(tracks_for(*index, "old"), IsEmpty());
    EXPECT_THAT(tracks_for(*index, "new"), UnorderedElementsAre(2, 3));
    // Only the later add has "again" in its title, so this shows that it won over the version of
    // track 2 written by the rebuild. The next line shows that track 2 still has a single
    // document.
    EXPECT_THAT(tracks_for(*index, "again"), ElementsAre(2));
    EXPECT_THAT(tracks_for(*index, "doc_type:1"), UnorderedElementsAre(2, 3));
}

// How many of the readers' searches saw a wrong index, of how many.
struct ReaderTally {
    // Counted apart from all searches so that a failure message can tell a rare wrong view from a
    // constant one.
    int bad = 0;
    int searches = 0;
};

// Ten rebuilds of the index, from `even` and `odd` by turns (`even` first), while `reader_count`
// threads search over and over; `sees_a_whole_index` runs one search and answers whether it saw
// one whole index.
ReaderTally search_while_rebuilding(SearchIndex& index, int reader_count,
                                    const std::vector<Track>& even, const std::vector<Track>& odd,
                                    const std::function<bool()>& sees_a_whole_index) {
    // Shared by the writing thread and the readers, hence atomic. The readers hold these by
    // reference, so they have to be joined before this function returns.
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::atomic<int> searches{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < reader_count; ++r) {
        // The check runs on several threads at once, so what a caller passes may read shared data
        // but must not change any without its own locking.
        readers.emplace_back([&] {
            while (!done.load()) {
                if (!sees_a_whole_index()) {
                    ++bad;
                }
                ++searches;
            }
        });
    }
    for (int k = 0; k < 10; ++k) {
        // Rebuild 0 uses `even` and rebuild 9 uses `odd`, so a complete run leaves the index with
        // `odd`. Callers pass as `odd` what the index already holds, which makes the first rebuild
        // a real change.
        const bool rebuilt = index.rebuild(k % 2 == 0 ? even : odd, {}, {}).has_value();
        EXPECT_TRUE(rebuilt);
        if (!rebuilt) {
            // Leaves the loop instead of the function: the readers must still be told to stop and
            // be joined, because destroying a thread that is still joinable ends the program.
            break;
        }
    }
    done = true;
    for (auto& reader : readers) {
        reader.join();
    }
    // Read after the joins, when no reader can add to the counts any more.
    return {bad.load(), searches.load()};
}

TEST(SearchIndexRebuild, ConcurrentSearchesSeeOneWholeIndexOrTheOther) {
    TempFolder temp;
    auto index = open_index(temp.path());
    // Two libraries of 200 tracks each, all titled "song"; each search must see one of them
    // whole, never an empty or half-built index.
    std::vector<Track> first;
    std::vector<Track> second;
    // Ids 1 to 200 make up the first library and 1001 to 1200 the second, so an id tells which
    // library a result came from.
    for (int k = 0; k < 200; ++k) {
        first.push_back(make_track(k + 1, "/a/" + std::to_string(k) + ".flac", "Song"));
        second.push_back(make_track(k + 1001, "/b/" + std::to_string(k) + ".flac", "Song"));
    }
    ASSERT_TRUE(index->rebuild(first, {}, {}));
    const ReaderTally tally = search_while_rebuilding(*index, 4, second, first, [&] {
        // The limit of 1000 lies above the 400 tracks of both libraries together, so a mix of the
        // two would show as too many results and not be cut down to a plausible 200.
        auto found = index->search_tracks("song", 1000);
        const auto old_ids = [](std::int64_t id) { return id <= 200; };
        const auto new_ids = [](std::int64_t id) { return id > 1000; };
        // The size rules out an empty or partial index, and the id ranges rule out 200 results
        // drawn from both libraries.
        return found && found->size() == 200 &&
               (std::all_of(found->begin(), found->end(), old_ids) ||
                std::all_of(found->begin(), found->end(), new_ids));
    });
    EXPECT_EQ(tally.bad, 0) << "of " << tally.searches << " searches";
}

TEST(SearchIndexRebuild, ARebuildStartedDuringAnotherRunsAfterIt) {
    TempFolder temp;
    std::shared_ptr<SearchIndex> index;
    std::future<SearchResult<void>> second;
    std::atomic<bool> started{false};
    const std::vector<Track> second_tracks = {make_track(2, "/m/b.flac", "Second")};
    SearchIndex::Options options;
    options.before_rebuild_commit = [&] {
        // The second rebuild runs this same hook, so without the flag it would start a third one
        // and overwrite the future.
        if (!started.exchange(true)) {
            // Only starts the rebuild and does not wait for it: it can run only after the one that
            // is sitting in this hook, so waiting here would block both.
            second = std::async(std::launch::async,
                                [&] { return index->rebuild(second_tracks, {}, {}); });
        }
    };
    index = open_index(temp.path(), std::move(options));
    const std::vector<Track> first_tracks = {make_track(1, "/m/a.flac", "First")};
    ASSERT_TRUE(index->rebuild(first_tracks, {}, {}));
    // Waits for the second rebuild before searching, so its content is what the last two checks
    // see.
    ASSERT_TRUE(second.get());
    EXPECT_THAT(tracks_for(*index, "first"), IsEmpty());
    EXPECT_THAT(tracks_for(*index, "second"), ElementsAre(2));
}

// ---- Targeted updates ----

TEST(SearchIndexUpdate, SearchesSeeTheOldIndexUntilTheUpdateCommits) {
    TempFolder temp;
    std::shared_ptr<SearchIndex> index;
    std::vector<std::int64_t> old_during;
    std::vector<std::int64_t> new_during;
    index = open_index(temp.path(), searching_old_and_new(index, old_during, new_during));
    // An index made anew holds nothing of the library: only a rebuild brings it up to date.
    EXPECT_TRUE(index->needs_rebuild());
    // An update on an index that still needs its rebuild succeeds with the value false: nothing
    // went wrong, but the update was not applied. Callers have to look at both the result and the
    // value.
    auto refused = index->update(IndexUpdate{});
    ASSERT_TRUE(refused);
    EXPECT_FALSE(*refused);
    const std::vector<Track> tracks = {make_track(1, "/m/a.flac", "Old"),
                                       make_track(2, "/m/b.flac", "Old too")};
    ASSERT_TRUE(index->rebuild(tracks, {}, {}));
    EXPECT_FALSE(index->needs_rebuild());

    // Covers each kind of change in one commit: track 2 is replaced, track 3 is new, track 1 is
    // removed, and the new folder is named because track 3 lies in it.
    IndexUpdate update;
    update.tracks = {TrackSearchText::of(make_track(2, "/m/b.flac", "New")),
                     TrackSearchText::of(make_track(3, "/n/c.flac", "New"))};
    update.removed_tracks = {1};
    update.folders = {"/n"};
    auto applied = index->update(update);
    ASSERT_TRUE(applied) << applied.error().text();
    EXPECT_TRUE(*applied);
    // Both old titles were still found just before the commit, so neither the removal nor the
    // replacement showed early.
    EXPECT_THAT(old_during, UnorderedElementsAre(1, 2));
    EXPECT_THAT(new_during, IsEmpty());
    EXPECT_THAT(tracks_for(*index, "old"), IsEmpty());
    EXPECT_THAT(tracks_for(*index, "new"), UnorderedElementsAre(2, 3));
    auto folders = index->search_folders("doc_type:4", 10);
    ASSERT_TRUE(folders);
    // The folders "/" and "/m" come from the rebuild and stay although the update does not name
    // them.
    EXPECT_THAT(*folders, UnorderedElementsAre("/", "/m", "/n"));
}

// ---- Rebuilds that write only what changed ----

// Changes each time another connection commits a write to the index.
std::int64_t data_version(base::sqlite::Connection& connection) {
    // SQLite leaves this number unchanged for writes made by the asking connection itself, so it
    // must be asked on a connection other than the index's own. Only values from the same
    // connection can be compared. A failed query gives -1.
    return connection
        .query_row("PRAGMA data_version",
                   [](const base::sqlite::Row& row) { return row.get<std::int64_t>(0); })
        .value_or(-1);
}

// The three lists a rebuild takes, kept together so that a test can change the library with one
// function and pass it on whole.
struct Contents {
    std::vector<Track> tracks;
    std::vector<Album> albums;
    std::vector<Artist> artists;
};

// Two artists with an album each and 12 tracks per album, a single and a folder of radio shows:
// big enough that each change below touches under half of the documents, so the index is
// updated in place.
Contents base_library() {
    Contents library;
    library.artists = {Artist{.id = 1, .name = "Nina Moon", .sort_name = "Moon, Nina"},
                       Artist{.id = 2, .name = "The Larks"}};
    library.albums = {Album{.id = 1, .title = "Tide", .artist_name = "Nina Moon"},
                      Album{.id = 2, .title = "Feathers", .artist_name = "The Larks"}};
    for (int k = 0; k < 24; ++k) {
        // Tracks 0 to 11 (ids 1 to 12) belong to the first album and the rest to the second. Only
        // the first half has a genre, so both present and absent values are stored.
        const bool first = k < 12;
        Track track = make_track(k + 1,
                                 first ? "/music/Nina Moon/Tide/" + std::to_string(k) + ".flac"
                                       : "/music/The Larks/Feathers/" + std::to_string(k) + ".mp3",
                                 "Song " + std::to_string(k), first ? "Nina Moon" : "The Larks");
        track.album = first ? "Tide" : "Feathers";
        track.genre = first ? std::optional<std::string>("Folk") : std::nullopt;
        library.tracks.push_back(std::move(track));
    }
    // Lands at position 24, and the shows below take positions 25 to 174. Later tests change
    // tracks by these positions.
    library.tracks.push_back(make_track(99, "/singles/lone.wav", "Lone"));
    // More than a statement's worth of id mappings, which a rebuild writes in groups.
    for (int k = 0; k < 150; ++k) {
        library.tracks.push_back(
            make_track(1000 + k, "/radio/" + std::to_string(k) + ".ogg", "Show " + std::to_string(k)));
    }
    return library;
}

// For each change, one index is rebuilt twice, before and after it, and another is built once from
// the changed library. Both must hold the same stored rows and give the same results in the same
// order.
TEST(SearchIndexRebuild, AnUpdateInPlaceEqualsAFreshRebuildForEachKindOfChange) {
    struct Change {
        const char* name;
        std::function<void(Contents&)> apply;
    };
    // Each change stays well under half of the index. The largest is the moved folder: 12 tracks,
    // two folders gone and two new ones, against 175 tracks plus albums, artists and folders.
    const std::vector<Change> changes = {
        {"nothing", [](Contents&) {}},
        {"added track",
         [](Contents& l) { l.tracks.push_back(make_track(50, "/music/New/x.ogg", "Fresh", "Ana")); }},
        {"changed title", [](Contents& l) { l.tracks[3].title = "Renamed"; }},
        {"artist and genre dropped",
         [](Contents& l) {
             l.tracks[4].artist.reset();
             l.tracks[4].genre.reset();
         }},
        {"removed tracks",
         [](Contents& l) { l.tracks.erase(l.tracks.begin() + 20, l.tracks.begin() + 24); }},
        {"renamed album",
         [](Contents& l) {
             l.albums[0].title = "Low Tide";
             for (int k = 0; k < 12; ++k) l.tracks[k].album = "Low Tide";
         }},
        {"renamed artist",
         [](Contents& l) {
             l.artists[1].name = "Larks";
             l.artists[1].sort_name = "Larks";
             l.albums[1].artist_name = "Larks";
         }},
        {"moved folder",
         [](Contents& l) {
             for (int k = 12; k < 24; ++k) {
                 l.tracks[k].path = "/archive/Larks/" + std::to_string(k) + ".mp3";
             }
         }},
        {"album removed", [](Contents& l) { l.albums.pop_back(); }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        TempFolder updated_folder;
        TempFolder fresh_folder;
        Contents library = base_library();
        auto updated = open_index(updated_folder.path());
        ASSERT_TRUE(updated->rebuild(library.tracks, library.albums, library.artists));
        // Opened after the first rebuild and kept open, so the version read next is the baseline
        // for what the second rebuild writes.
        auto watcher = base::sqlite::Connection::open(updated_folder.path() / "index.sqlite");
        ASSERT_TRUE(watcher);
        const std::int64_t version = data_version(*watcher);
        change.apply(library);
        ASSERT_TRUE(updated->rebuild(library.tracks, library.albums, library.artists));
        // With an unchanged library the rebuild must not commit a write at all; with a real change
        // the version has to move, which also proves that the watcher notices.
        if (std::string_view(change.name) == "nothing") {
            EXPECT_EQ(data_version(*watcher), version);  // nothing was written
        } else {
            EXPECT_NE(data_version(*watcher), version);
        }
        auto fresh = open_index(fresh_folder.path());
        ASSERT_TRUE(fresh->rebuild(library.tracks, library.albums, library.artists));

        // Compares what is stored. The searches below are still needed, as they go through the
        // full-text index, which could keep words of a document whose stored row is gone.
        EXPECT_EQ(stored_documents(updated_folder.path()), stored_documents(fresh_folder.path()));
        for (const char* text : {"song", "renamed", "fresh", "nina", "larks", "folk", "tide",
                                 "moon", "archive", "lone", "feathers"}) {
            EXPECT_EQ(updated->search_tracks(text, 100).value(), fresh->search_tracks(text, 100).value()) << text;
            EXPECT_EQ(updated->search_albums(text, 100).value(), fresh->search_albums(text, 100).value()) << text;
            EXPECT_EQ(updated->search_artists(text, 100).value(), fresh->search_artists(text, 100).value())
                << text;
            EXPECT_EQ(updated->search_folders(text, 100).value(), fresh->search_folders(text, 100).value())
                << text;
        }
        // The removed ones are gone from searches too, not only from the stored values.
        if (std::string_view(change.name) == "moved folder") {
            // The only folder with "Feathers" in its path lost its last track in the move, so its
            // document must go although no list names folders directly.
            EXPECT_THAT(*updated->search_folders("feathers", 10), IsEmpty());
        }
    }
}

// A rebuild that changes most documents writes the tables afresh: the documents it leaves
// unchanged are written again with the changed ones, not lost with the old tables.
TEST(SearchIndexRebuild, ARebuildThatChangesMostDocumentsKeepsTheUnchangedOnes) {
    TempFolder temp;
    Contents library = base_library();
    auto index = open_index(temp.path());
    ASSERT_TRUE(index->rebuild(library.tracks, library.albums, library.artists));
    // Starts after the 24 songs and the lone track, so the 150 shows change and the other 25
    // tracks do not. That is more than half of the index, enough to have it written afresh.
    for (std::size_t k = 25; k < library.tracks.size(); ++k) {
        library.tracks[k].title = "Replay " + std::to_string(k);
    }
    ASSERT_TRUE(index->rebuild(library.tracks, library.albums, library.artists));
    EXPECT_THAT(tracks_for(*index, "song"), SizeIs(24));
    EXPECT_THAT(tracks_for(*index, "lone"), ElementsAre(99));
    // Calls the search directly because 150 results would not fit within the limit of tracks_for.
    EXPECT_THAT(index->search_tracks("replay", 1000).value(), SizeIs(150));
    EXPECT_THAT(tracks_for(*index, "show"), IsEmpty());
    TempFolder fresh_folder;
    auto fresh = open_index(fresh_folder.path());
    ASSERT_TRUE(fresh->rebuild(library.tracks, library.albums, library.artists));
    EXPECT_EQ(stored_documents(temp.path()), stored_documents(fresh_folder.path()));
}

// Documents that score alike come in the order the index took them: a rebuild's in its lists'
// order, a document written again in its old place, a new one after the rest.
TEST(SearchIndexRebuild, EqualScoresComeInTheOrderTheIndexTookTheDocuments) {
    TempFolder temp;
    auto index = open_index(temp.path());
    std::vector<Track> tracks;
    // The ids are out of numeric order on purpose, so ties sorted by id would come out as 1, 3, 5,
    // 9 and fail. Titles are equal and the paths have the same number of words, so the scores tie.
    for (const std::int64_t id : {5, 3, 9, 1}) {
        tracks.push_back(make_track(id, "/m/" + std::to_string(id) + ".flac", "Same tune"));
    }
    // More than half of the documents change either way: written afresh in this order.
    ASSERT_TRUE(index->rebuild(tracks, {}, {}));
    EXPECT_THAT(tracks_for(*index, "tune"), ElementsAre(5, 3, 9, 1));
    EXPECT_THAT(tracks_for(*index, "tun"), ElementsAre(5, 3, 9, 1));  // a word being typed
    EXPECT_THAT(*index->search_tracks("tune", 2), ElementsAre(5, 3));  // the first of the ties

    // In place: a changed track keeps its place, a new one comes last, a gone one leaves none.
    for (const std::int64_t id : {20, 21, 22, 23, 24, 25}) {
        tracks.push_back(make_track(id, "/n/" + std::to_string(id) + ".flac", "Other"));
    }
    ASSERT_TRUE(index->rebuild(tracks, {}, {}));
    tracks[1].path = "/m/moved.flac";  // the same number of words
    // Removes track 9. Together with track 3 moved and track 2 added, the expected order becomes
    // 5, 3, 1, 2: the changed one stays second and the new one goes last despite its low id.
    tracks.erase(tracks.begin() + 2);
    tracks.push_back(make_track(2, "/m/2.flac", "Same tune"));
    ASSERT_TRUE(index->rebuild(tracks, {}, {}));
    EXPECT_THAT(tracks_for(*index, "tune"), ElementsAre(5, 3, 1, 2));
    // The same rule holds for single adds: track 7 is new and goes last, while track 5, written
    // again, keeps its first place.
    ASSERT_TRUE(index->add_track(make_track(7, "/m/7.flac", "Same tune")));
    ASSERT_TRUE(index->add_track(make_track(5, "/m/5.flac", "Same tune")));
    ASSERT_TRUE(index->commit());
    EXPECT_THAT(tracks_for(*index, "tune"), ElementsAre(5, 3, 1, 2, 7));
}

TEST(SearchIndexRebuild, SearchesDuringAnUpdateInPlaceSeeTheOldOrTheNewWhole) {
    TempFolder temp;
    auto index = open_index(temp.path());
    // 200 tracks titled "song"; every other update retitles 20 of them (in place: under half).
    std::vector<Track> before;
    for (int k = 0; k < 200; ++k) {
        before.push_back(make_track(k + 1, "/a/" + std::to_string(k) + ".flac", "Song"));
    }
    std::vector<Track> after = before;
    // Retitles the tracks with ids 1 to 20, so "song" finds 200 tracks before and 180 after, while
    // "tune" finds 0 and then 20. Other sizes would mean that a search saw half an update.
    for (int k = 0; k < 20; ++k) {
        after[static_cast<std::size_t>(k)].title = "Tune";
    }
    ASSERT_TRUE(index->rebuild(before, {}, {}));
    const ReaderTally tally = search_while_rebuilding(*index, 3, after, before, [&] {
        auto songs = index->search_tracks("song", 1000);
        auto tunes = index->search_tracks("tune", 1000);
        // The two searches may see different commits; each one sees one whole.
        return songs && tunes && (songs->size() == 200 || songs->size() == 180) &&
               (tunes->size() == 0 || tunes->size() == 20);
    });
    EXPECT_EQ(tally.bad, 0);
    // The last of the ten rebuilds uses `before`, so no track titled "Tune" may be left behind.
    EXPECT_EQ(tracks_for(*index, "tune").size(), 0U);
}

// ---- Filling an index made anew beside a first scan ----

struct Texts {
    // The same library as Contents, in the form an IndexFill takes. The track ids are kept in a
    // list of their own so that a test can make them disagree with the tracks that were given.
    std::vector<TrackSearchText> tracks;
    std::vector<std::int64_t> track_ids;
    std::vector<AlbumSearchText> albums;
    std::vector<ArtistSearchText> artists;
};

// Keeps the order of the library's lists, which matters because the order of documents decides
// ties between equal scores.
Texts texts_of(const Contents& library) {
    Texts texts;
    for (const Track& track : library.tracks) {
        texts.tracks.push_back(TrackSearchText::of(track));
        texts.track_ids.push_back(track.id);
    }
    for (const Album& album : library.albums) {
        texts.albums.push_back(AlbumSearchText::of(album));
    }
    for (const Artist& artist : library.artists) {
        texts.artists.push_back(ArtistSearchText::of(artist));
    }
    return texts;
}

// Gives the tracks in three calls, as a scan gives them chunk by chunk.
void add_in_chunks(IndexFill& fill, const std::vector<TrackSearchText>& tracks) {
    // Rounds down, and the last call takes what is left: 175 tracks go in as 58, 58 and 59. Each
    // track is given once and in order.
    const std::size_t third = tracks.size() / 3;
    fill.add_tracks({tracks.begin(), tracks.begin() + third});
    fill.add_tracks({tracks.begin() + third, tracks.begin() + 2 * third});
    fill.add_tracks({tracks.begin() + 2 * third, tracks.end()});
}

// Shows the full sequence of a fill: the tracks in chunks, tracks_done once the last chunk is in,
// then complete with the track ids, albums and artists.
TEST(IndexFill, LeavesWhatAFreshRebuildLeavesInOneCommit) {
    Contents library = base_library();
    // Two folders whose tracks come far apart, and a track without any of its texts.
    library.tracks.push_back(make_track(2000, "/music/Nina Moon/Tide/late.flac", "Late"));
    library.tracks.push_back(make_track(2001, "/", ""));
    const Texts texts = texts_of(library);

    TempFolder filled_folder;
    std::shared_ptr<SearchIndex> filled;
    std::vector<std::int64_t> during;
    SearchIndex::Options options;
    options.before_rebuild_commit = [&] {
        // Searches from a thread of its own, as a real search would, and waits for the answer
        // before letting the commit go on.
        auto search = std::async(std::launch::async, [&] { return tracks_for(*filled, "song"); });
        during = search.get();
    };
    filled = open_index(filled_folder.path(), std::move(options));
    {
        // Kept in its own scope so that the fill is gone, with whatever it holds of the index,
        // before the index is searched, released and opened again.
        IndexFill fill(filled);
        add_in_chunks(fill, texts.tracks);
        fill.tracks_done();
        // Gets the ids of the library's tracks again so that the fill can check them against the
        // tracks it was given. An error and a false value are different outcomes, hence the two
        // checks that follow.
        auto completed = fill.complete(texts.track_ids, texts.albums, texts.artists);
        ASSERT_TRUE(completed) << completed.error().text();
        EXPECT_TRUE(*completed);
    }
    EXPECT_THAT(during, IsEmpty());  // nothing of it was searchable before its commit
    EXPECT_FALSE(filled->needs_rebuild());

    TempFolder fresh_folder;
    auto fresh = open_index(fresh_folder.path());
    ASSERT_TRUE(fresh->rebuild(library.tracks, library.albums, library.artists));
    EXPECT_EQ(stored_documents(filled_folder.path()), stored_documents(fresh_folder.path()));
    for (const char* text : {"song", "nina", "tide", "moon", "late", "show", "lone"}) {
        EXPECT_EQ(filled->search_tracks(text, 500).value(), fresh->search_tracks(text, 500).value())
            << text;
        EXPECT_EQ(filled->search_folders(text, 100).value(),
                  fresh->search_folders(text, 100).value())
            << text;
    }
    // Releases the index before the folder is opened again, as a folder with an open index refuses
    // a second one.
    filled.reset();
    EXPECT_FALSE(open_index(filled_folder.path())->created());  // the index is known filled
}

// Each way a fill cannot vouch for a rebuild's result commits none of it, leaves the index
// needing its rebuild, and lets that rebuild run at once.
TEST(IndexFill, GivesUpWithoutCommittingWhenItCannotGiveARebuildsResult) {
    // One way to spoil a fill. `before` acts on the index before the fill starts, `meanwhile`
    // between the last chunk and tracks_done; the two flags leave out one of the closing calls.
    struct Case {
        const char* name;
        std::function<void(SearchIndex&)> before;  // before the fill starts
        std::function<void(IndexFill&, SearchIndex&, Texts&)> meanwhile;
        bool completes = true;
        bool tracks_done = true;
    };
    // The first two rows make the id list differ from the tracks given, by one missing and by one
    // extra. The next three disturb the fill while it runs, two rows leave out a closing call, and
    // the last starts with an index that is not empty.
    const std::vector<Case> cases = {
        {"a track the scan wrote is gone", {},
         [](IndexFill&, SearchIndex&, Texts& t) { t.track_ids.erase(t.track_ids.begin() + 5); }},
        {"a track it did not write is there", {},
         [](IndexFill&, SearchIndex&, Texts& t) { t.track_ids.push_back(5000); }},
        {"a row written twice", {},
         [](IndexFill& fill, SearchIndex&, Texts& t) { fill.add_tracks({t.tracks.back()}); }},
        {"a single add meanwhile", {},
         [](IndexFill&, SearchIndex& index, Texts&) {
             // An ASSERT that fails inside this lambda leaves only the lambda; the rest of the
             // case still runs, with the failure recorded.
             ASSERT_TRUE(index.add_track(make_track(7, "/music/x.flac", "Edited")));
         }},
        {"a change made past the scan", {},
         [](IndexFill&, SearchIndex& index, Texts&) { index.mark_needs_rebuild(); }},
        {"the tracks never all given", {}, {}, true, false},
        {"dropped before completing", {}, {}, false},
        {"the index holds documents already",
         [](SearchIndex& index) {
             ASSERT_TRUE(index.add_track(make_track(1, "/early.flac", "Early")));
             ASSERT_TRUE(index.commit());
         },
         {}},
    };
    const Contents library = base_library();
    // One reference for the whole table: no case changes the library, so the final rebuild has to
    // lead to these same rows each time.
    TempFolder fresh_folder;
    auto fresh = open_index(fresh_folder.path());
    ASSERT_TRUE(fresh->rebuild(library.tracks, library.albums, library.artists));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        auto index = open_index(folder.path());
        // Many rows leave the function empty, and calling an empty std::function throws.
        if (c.before) {
            c.before(*index);
        }
        // Taken after `before` has run, so the early track of the last row counts as content that
        // the fill must leave alone.
        const std::vector<std::string> before = stored_documents(folder.path());
        // Made anew for each case, because `meanwhile` may edit the lists.
        Texts texts = texts_of(library);
        {
            IndexFill fill(index);
            add_in_chunks(fill, texts.tracks);
            if (c.meanwhile) {
                c.meanwhile(fill, *index, texts);
            }
            if (c.tracks_done) {
                fill.tracks_done();
            }
            if (c.completes) {
                auto completed = fill.complete(texts.track_ids, texts.albums, texts.artists);
                ASSERT_TRUE(completed) << completed.error().text();
                // Giving up is not an error: the call succeeds and answers false, which tells the
                // caller that a rebuild is still due.
                EXPECT_FALSE(*completed);
            }
        }
        EXPECT_TRUE(index->needs_rebuild());
        // The stored rows are as they were before the fill started, so none of its chunks reached
        // the committed index.
        EXPECT_EQ(stored_documents(folder.path()), before);
        // Runs straight after the fill has gone, on the same open index, and must succeed whether
        // the fill was refused or simply dropped.
        ASSERT_TRUE(index->rebuild(library.tracks, library.albums, library.artists));
        EXPECT_EQ(stored_documents(folder.path()), stored_documents(fresh_folder.path()));
    }
}

}  // namespace
}  // namespace kestu::library
