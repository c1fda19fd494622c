// The library commands through the dispatcher, against the fixture library: statistics, lists,
// counts, paging, filters, the folder tree and the caches and removal.
#include <thread>

#include "base/log_testing.hpp"
#include "library_commands_harness.hpp"

namespace kestu::app::commands::testing {
namespace {

// 2^64-1, the largest limit or offset an unsigned 64-bit argument can carry; the paging cases use
// it to reach the edge of the range.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

using LibraryBrowseTest = LibraryCommandsTest;

// Each call must fail while its arguments are read, before the command does any work. Two of the
// commands delete, so the track count at the end shows that the library was left alone.
TEST_F(LibraryBrowseTest, ArgumentErrorsAnswerThePlainTextAndTouchNothing) {
    struct Case {
        const char* command;
        const char* args;
        const char* expected;  // the whole text, or its start
    };
    // A value of the wrong kind is an "invalid type" (7.5 for an id, 1 for a flag, null for a
    // path); one of the right kind but out of range is an "invalid value". 9223372036854775808 is
    // 2^63, one above the largest signed 64-bit id, and 3000000000 is above 2^31-1.
    const Case cases[] = {
        {"library_delete", "{}",
         "\"invalid args `libraryId` for command `library_delete`: command library_delete "
         "missing required key libraryId\""},
        {"library_get_album_by_id", "{}",
         "\"invalid args `id` for command `library_get_album_by_id`: command "
         "library_get_album_by_id missing required key id\""},
        {"library_get_tracks_paginated", R"({"offset":0})",
         "\"invalid args `limit` for command `library_get_tracks_paginated`: command "
         "library_get_tracks_paginated missing required key limit\""},
        {"library_get_artists_paginated", R"({"limit":-1,"offset":0})",
         "\"invalid args `limit` for command `library_get_artists_paginated`: invalid value"},
        {"library_get_tracks_by_artist", R"({"artistId":7.5})",
         "\"invalid args `artistId` for command `library_get_tracks_by_artist`: invalid type"},
        {"library_get_artist_by_id", R"({"id":9223372036854775808})",
         "\"invalid args `id` for command `library_get_artist_by_id`: invalid value"},
        {"library_get_tracks_filtered", R"({"hiresOnly":1})",
         "\"invalid args `hiresOnly` for command `library_get_tracks_filtered`: invalid type"},
        {"library_get_tracks_filtered", R"({"yearStart":3000000000,"hiresOnly":false})",
         "\"invalid args `yearStart` for command `library_get_tracks_filtered`: invalid value"},
        {"library_delete_by_path", R"({"path":null})",
         "\"invalid args `path` for command `library_delete_by_path`: invalid type"},
        {"library_search", R"({"query":"a","limit":"5"})",
         "\"invalid args `limit` for command `library_search`: invalid type"},
    };
    for (const Case& c : cases) {
        const Answer answer = call(c.command, Json::parse(c.args));
        EXPECT_FALSE(answer.ok) << c.command;
        // An argument error is a bare JSON string, whereas a command's own failure is an object
        // with a message.
        EXPECT_TRUE(answer.value.is_string()) << c.command;
        // The prefix comparison serves both forms: the missing-key texts are given whole, up to
        // their closing quote, and the others stop before the details of the value.
        EXPECT_TRUE(answer.text().starts_with(c.expected)) << c.command << ": " << answer.text();
    }
    EXPECT_EQ(ok("library_get_track_count"), 12);
}

// Compares the compact text and not the JSON value, because 2466.0 and 2466 are equal as JSON
// numbers and only the text shows that the duration is written as a decimal.
TEST_F(LibraryBrowseTest, StatisticsWriteTheDurationInSeconds) {
    EXPECT_EQ(text("library_get_stats"),
              R"({"track_count":12,"album_count":4,"artist_count":3,"total_duration":2466.0,)"
              R"("total_size":316000000,"hires_track_count":2})");
    // Only tracks are deleted here, yet the album and artist counts must fall to 0 with them,
    // since the statistics leave out albums that have no tracks.
    with_db([](library::Database& db) { must(db.execute_sql("DELETE FROM tracks"), "clear"); });
    EXPECT_EQ(text("library_get_stats"),
              R"({"track_count":0,"album_count":0,"artist_count":0,"total_duration":0.0,)"
              R"("total_size":0,"hires_track_count":0})");
    EXPECT_EQ(text("library_get_track_count"), "0");
}

// Pages are checked by their size alone: of the fixture's 12 tracks, offset 11 leaves 1, and limit
// 5 at offset 10 leaves 2. Offsets at or past the end give an empty list, not an error.
TEST_F(LibraryBrowseTest, TrackPagesInMemoryAndInTheDatabase) {
    struct Case {
        const char* command;
        Json args;
        std::size_t count;
    };
    // A null limit or offset counts as not given, and a limit of 0 asks for no rows, which is
    // different from no limit.
    const Case cases[] = {
        {"library_get_tracks", Json::object(), 12},
        {"library_get_tracks", {{"limit", nullptr}, {"offset", nullptr}}, 12},
        {"library_get_tracks", {{"limit", 0}}, 0},
        {"library_get_tracks", {{"offset", 11}}, 1},
        {"library_get_tracks", {{"offset", kMaxU64}}, 0},
        {"library_get_tracks", {{"libraryId", fixture_.podcast_library}}, 1},
        {"library_get_tracks_paginated", {{"limit", 5}, {"offset", 10}}, 2},
        {"library_get_tracks_paginated", {{"limit", kMaxU64}, {"offset", 0}}, 12},
        // Unclamped, 2^64-1 would bind as -1, which SQLite reads as "from the start".
        {"library_get_tracks_paginated", {{"limit", 5}, {"offset", kMaxU64}}, 0},
        {"library_get_albums_paginated", {{"limit", 2}, {"offset", 1}}, 2},
        {"library_get_albums_paginated", {{"limit", 2}, {"offset", kMaxU64}}, 0},
        {"library_get_artists_paginated", {{"limit", 0}, {"offset", 0}}, 0},
        {"library_get_artists_paginated", {{"limit", 10}, {"offset", 3}}, 0},
        {"library_get_artists_paginated", {{"limit", 2}, {"offset", 0}}, 2},
        {"library_get_tracks_filtered", {{"hiresOnly", false}, {"offset", kMaxU64}}, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ok(c.command, c.args).size(), c.count) << c.command << " " << c.args.dump();

    // Both track commands must agree on the order, otherwise paging through one would not continue
    // a list begun with the other.
    const Json first = ok("library_get_tracks_paginated", {{"limit", 1}, {"offset", 0}});
    EXPECT_EQ(first, ok("library_get_tracks", {{"limit", 1}}));
    // The number of keys in one written track; adding a field to the track's JSON or dropping one
    // changes it.
    EXPECT_EQ(first[0].size(), 29u);
}

TEST_F(LibraryBrowseTest, FilteredTracks) {
    struct Case {
        Json args;
        std::vector<std::string> titles;
    };
    // A start year above the end year matches nothing and is no error. Limit 2 at offset 1 applies
    // after the genre filter: of the five Rock tracks, Dawn is skipped, and Noon and Dusk are
    // returned.
    const Case cases[] = {
        {{{"genre", "Rock"}, {"hiresOnly", false}}, {"Dawn", "Noon", "Dusk", "Hit One", "Hit Two"}},
        {{{"genre", "rock"}, {"hiresOnly", false}}, {}},  // exact and case-sensitive
        {{{"yearStart", 2000}, {"yearEnd", 1990}, {"hiresOnly", false}}, {}},
        {{{"yearStart", 2000}, {"hiresOnly", false}}, {"Dawn", "Noon", "Dusk"}},  // year-less out
        {{{"hiresOnly", true}}, {"Dusk", "Beta Hit"}},
        {{{"genre", "Rock"}, {"hiresOnly", false}, {"limit", 2}, {"offset", 1}}, {"Noon", "Dusk"}},
        {{{"hiresOnly", false}, {"limit", 0}}, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> got = titles(ok("library_get_tracks_filtered", c.args));
        std::vector<std::string> want = c.titles;
        // Both lists are sorted first, so these cases check which tracks match and not their
        // order.
        std::ranges::sort(got);
        std::ranges::sort(want);
        EXPECT_EQ(got, want) << c.args.dump();
    }
    EXPECT_EQ(ok("library_get_tracks_filtered", {{"hiresOnly", false}}).size(), 12u);
}

TEST_F(LibraryBrowseTest, AlbumsArtistsAndTheirTracks) {
    EXPECT_EQ(ok("library_get_albums").size(), 4u);
    EXPECT_EQ(ok("library_get_artists").size(), 3u);
    // The album is looked up by title and artist, and its three tracks come back in album order,
    // Dusk last although it lies in the CD2 folder.
    EXPECT_EQ(titles(ok("library_get_tracks_by_album",
                        {{"albumId", fixture_.album("First Light", "Alpha Band")}})),
              (std::vector<std::string>{"Dawn", "Noon", "Dusk"}));
    EXPECT_EQ(
        ok("library_get_tracks_by_artist", {{"artistId", fixture_.artist("Zeta Trio")}}).size(),
        4u);
    const Json by_artist =
        ok("library_get_albums_by_artist", {{"artistId", fixture_.artist("Alpha Band")}});
    // The size is asserted before indexing. The albums come oldest first, 2001 and then 2010.
    ASSERT_EQ(by_artist.size(), 2u);
    EXPECT_EQ(by_artist[0]["year"], 2001);
    EXPECT_EQ(by_artist[1]["year"], 2010);
    // An unknown album id gives an empty list here, while the two lookups of a single record below
    // answer null.
    EXPECT_EQ(ok("library_get_tracks_by_album", {{"albumId", 999}}), Json::array());

    const Json album =
        ok("library_get_album_by_id", {{"id", fixture_.album("First Light", "Alpha Band")}});
    EXPECT_EQ(album["track_count"], 3);
    EXPECT_EQ(album["group_count"], 2);  // disc 1 and the CD2 folder
    EXPECT_EQ(text("library_get_album_by_id", {{"id", 999}}), "null");
    EXPECT_EQ(text("library_get_artist_by_id", {{"id", 999}}), "null");
    // The doubled braces are fmt's escape for one literal brace. The four tracks are the three of
    // Live Set and the podcast episode, so the artist's count spans libraries; the episode adds no
    // album.
    EXPECT_EQ(text("library_get_artist_by_id", {{"id", fixture_.artist("Zeta Trio")}}),
              fmt::format(R"({{"id":{},"name":"Zeta Trio","sort_name":"Trio, Zeta",)"
                          R"("image_path":null,"album_count":1,"track_count":4}})",
                          fixture_.artist("Zeta Trio")));

    // An album without tracks: counted as a row, not by the statistics.
    const std::int64_t lonely = with_db([](library::Database& db) {
        // The insert and the read of its row id happen under one lock on one connection; SQLite
        // keeps the last row id per connection, so another insert in between would change it.
        must(db.execute_sql("INSERT INTO albums (title) VALUES ('Lonely')"), "album");
        return db.last_insert_rowid();
    });
    // The album count goes from 4 to 5 because it counts rows, while the statistics below stay at
    // 4.
    EXPECT_EQ(ok("library_get_album_count"), 5);
    EXPECT_EQ(ok("library_get_stats")["album_count"], 4);
    EXPECT_EQ(ok("library_get_artist_count"), 3);
    // With no tracks to derive from, the duration is 0.0 and the unset fields are written as null,
    // but the group count is 1 and not 0.
    EXPECT_EQ(text("library_get_album_by_id", {{"id", lonely}}),
              fmt::format(R"({{"id":{},"title":"Lonely","artist_id":null,"artist_name":null,)"
                          R"("year":null,"genre":null,"track_count":0,"duration":0.0,)"
                          R"("artwork_path":null,"folder_path":null,"group_count":1}})",
                          lonely));
}

TEST_F(LibraryBrowseTest, LibrariesGenresAndYears) {
    // The comparison stops at created_at, whose value differs from run to run.
    EXPECT_TRUE(text("library_get_libraries")
                    .starts_with(R"([{"id":1,"name":"Default","paths":[],"created_at":)"));
    const Json libraries = ok("library_get_libraries");
    ASSERT_EQ(libraries.size(), 3u);
    EXPECT_EQ(libraries[1]["name"], "Music");
    EXPECT_EQ(libraries[2]["paths"], Json::array({"/podcasts/"}));

    // Sets up a genre that differs from another only in case, an empty genre and an extra year,
    // through SQL so that no command has a part in it.
    with_db([&](library::Database& db) {
        must(db.execute("UPDATE tracks SET genre = 'rock' WHERE id = ?", fixture_.track("Noon")),
             "genre");
        must(db.execute("UPDATE tracks SET genre = '', year = 1999 WHERE id = ?",
                        fixture_.track("Untitled")),
             "genre");
    });
    // Genres are told apart by case, so Rock and rock are both listed, and the empty genre is left
    // out.
    EXPECT_EQ(text("library_get_genres"), R"(["Jazz","Podcast","Pop","Rock","rock"])");
    // Newest first, each year once. The years are the tracks' own: the album dated 2010 adds none,
    // as no track carries that year.
    EXPECT_EQ(text("library_get_years"), "[2001,1999]");
    with_db([](library::Database& db) { must(db.execute_sql("DELETE FROM tracks"), "clear"); });
    EXPECT_EQ(text("library_get_years"), "[]");
    EXPECT_EQ(text("library_get_genres"), "[]");
}

// Each block holds its own Capture, so the records of one call are not counted with those of the
// next. The level "trace" lets the debug records through.
TEST_F(LibraryBrowseTest, CueTracksAreLoggedAtDebugAndInfo) {
    {
        log::testing::Capture capture("trace");
        ok("library_get_tracks_by_album", {{"albumId", fixture_.album("Live Set", "Zeta Trio")}});
        const auto records = capture.records();
        // One record per track of the album. The index in the text starts at 0 while
        // cue_track_number starts at 1, so index 2 goes with Some(3).
        ASSERT_EQ(records.size(), 3u);
        EXPECT_EQ(records[0].message,
                  "[CUE DEBUG] Track 0: title=Opening, cue_track_number=Some(1), "
                  "cue_start_ms=Some(0), cue_end_ms=Some(180000)");
        // The last CUE track has no stored end, which is written as None; a set value is written
        // as Some(...).
        EXPECT_EQ(records[2].message,
                  "[CUE DEBUG] Track 2: title=Closing, cue_track_number=Some(3), "
                  "cue_start_ms=Some(360000), cue_end_ms=None");
        EXPECT_EQ(records[0].level, log::Level::Debug);
        EXPECT_EQ(records[0].target, kLogTarget);
    }
    {
        log::testing::Capture capture("trace");
        ok("library_get_tracks_paginated", {{"limit", 100}, {"offset", 0}});
        const auto records = capture.records();
        // One summary at debug level and then one record at info level for each of the three CUE
        // tracks, 1 + 3 = 4.
        ASSERT_EQ(records.size(), 4u);
        EXPECT_EQ(records[0].message, "[CUE DEBUG] Found 3 CUE tracks in paginated results");
        EXPECT_EQ(records[0].level, log::Level::Debug);
        for (std::size_t i = 1; i < 4; ++i)
            EXPECT_EQ(records[i].level, log::Level::Info);
        EXPECT_TRUE(records[1].message.starts_with("[CUE DEBUG] CUE Track: title="));
    }
    {
        log::testing::Capture capture("trace");
        // Neither a page without CUE tracks nor an empty album may log anything, not even a
        // summary that says 0.
        ok("library_get_tracks_paginated", {{"limit", 2}, {"offset", 0}});
        ok("library_get_tracks_by_album", {{"albumId", 999}});
        EXPECT_TRUE(capture.records().empty());
    }
}

TEST_F(LibraryBrowseTest, DatabaseFailuresAnswerTheirTextAsACommandError) {
    // With the table renamed, SQLite refuses each statement that reads tracks, which gives a real
    // database failure without damaging the file.
    with_db([](library::Database& db) {
        must(db.execute_sql("ALTER TABLE tracks RENAME TO gone"), "rename");
    });
    // library_get_folders belongs here only because no tree has been cached in this test; with one
    // in memory it would answer from that and not fail.
    for (const char* command : {"library_get_track_count", "library_get_stats",
                                "library_get_genres", "library_get_folders"}) {
        const Answer answer = call(command);
        EXPECT_FALSE(answer.ok);
        ASSERT_TRUE(answer.value.is_object()) << command;
        // The object holds the message and nothing else, the form that tells a command's failure
        // from an argument error.
        EXPECT_EQ(answer.value.size(), 1u);
        EXPECT_NE(answer.value["message"].get<std::string>().find("no such table"),
                  std::string::npos)
            << answer.text();
    }
}

TEST_F(LibraryBrowseTest, SmallFlags) {
    EXPECT_EQ(text("library_is_folder_cache_building"), "false");
    // Sets the flag straight in the shared state, as the command only reports it and runs no build
    // of its own.
    state_->folder_cache_building = true;
    EXPECT_EQ(text("library_is_folder_cache_building"), "true");

    // No duplicate titles in one folder: nothing merges.
    EXPECT_EQ(text("library_consolidate_albums"), "0");
    // The count is checked as well as the answer of 0, so a merge that removed an album without
    // reporting it would be noticed.
    EXPECT_EQ(ok("library_get_album_count"), 4);
}

// ---- Folder tree and caches ----

using FolderCacheTest = LibraryCommandsTest;

// The first call builds the tree and keeps it in the state; the settings table must stay
// untouched, because reading the folders is not what stores it.
TEST_F(FolderCacheTest, TheTreeIsBuiltOnceAndNotStored) {
    const Json tree = ok("library_get_folders");
    ASSERT_FALSE(tree.empty());
    EXPECT_EQ(tree[0].size(), 4u);
    EXPECT_TRUE(state_->folder_tree_cache.lock()->has_value());
    with_db([&](library::Database& db) {
        // Adds the track behind the commands' back. A tree built anew would contain /elsewhere, so
        // the equal answer below can only come from memory.
        must(db.upsert_track(library::testing::make_track("/elsewhere/new.flac", "New", 1)),
             "track");
        EXPECT_EQ(must(db.get_setting("folder_tree_cache"), "setting"), std::nullopt);
    });
    EXPECT_EQ(ok("library_get_folders"), tree);  // the cached tree, despite the new track
}

TEST_F(FolderCacheTest, AFresherTreeStoredDuringTheBuildStays) {
    // A folder that does not exist in the fixture, so this tree cannot be mistaken for one built
    // from the database.
    const std::vector<library::FolderNode> fresher{{"/fresh", "fresh", 1, {}}};
    Answer answer;
    // Declared outside the block so that the join comes after the database lock is released;
    // joining while holding it would wait forever on a command that waits for the same lock.
    std::thread command;
    {
        // The command waits for the database (or, started late, finds the stored tree); a scan
        // stores its tree meanwhile.
        auto db = state_->db.lock();
        command = std::thread([&] { answer = call("library_get_folders"); });
        // Stored before the lock is released, so a command blocked on the database finds it there
        // once its own build is done and must not overwrite it.
        state_->folder_tree_cache.replace(fresher);
    }
    // `answer` is written by the other thread and may be read only after this join.
    command.join();
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(*state_->folder_tree_cache.lock(), std::optional(fresher));
}

TEST_F(FolderCacheTest, TracksInOneFolderOnly) {
    // Trailing slashes, one or several, do not change the folder meant. Dusk is missing from the
    // answer because it lies in a folder below, and subfolders are not included.
    for (const char* folder : {"/music/Alpha Band/First Light", "/music/Alpha Band/First Light/",
                               "/music/Alpha Band/First Light//"}) {
        EXPECT_EQ(titles(ok("library_get_tracks_in_folder", {{"folderPath", folder}})),
                  (std::vector<std::string>{"Dawn", "Noon"}))
            << folder;
    }
    // Folder names are compared with case, so a folder spelled differently is simply one without
    // tracks.
    EXPECT_EQ(ok("library_get_tracks_in_folder", {{"folderPath", "/music/alpha band/First Light"}}),
              Json::array());
    EXPECT_EQ(
        ok("library_get_tracks_in_folder", {{"folderPath", "/music/Zeta Trio/Live Set"}}).size(),
        3u);  // the CUE tracks of the one file
}

// ---- Removal ----

using LibraryRemovalTest = LibraryCommandsTest;

// What every holder of the caches must say after a removal: what the database says now.
void expect_caches_describe_the_library(LibraryCommandsTest& test, AppState& state) {
    // Reads albums, artists and tree from the tables and compares each with its two copies, the
    // text in the settings and the value in the state. The database stays locked throughout, so
    // nothing changes between the reads. `state` must be the state the test currently holds, since
    // with_db locks that one's database.
    test.with_db([&](library::Database& db) {
        const auto albums = must(db.get_albums(), "albums");
        const auto artists = must(db.get_artists(), "artists");
        const auto tree = must(db.get_folder_tree(), "tree");
        EXPECT_EQ(must(db.get_setting("album_cache"), "setting"), library::to_json_text(albums));
        EXPECT_EQ(must(db.get_setting("artist_cache"), "setting"), library::to_json_text(artists));
        EXPECT_EQ(must(db.get_setting("folder_tree_cache"), "setting"),
                  serialize_folder_nodes(tree));
        EXPECT_EQ(*state.album_cache.lock(), std::optional(albums));
        EXPECT_EQ(*state.artist_cache.lock(), std::optional(artists));
        EXPECT_EQ(*state.folder_tree_cache.lock(), std::optional(tree));
    });
}

// Returns the names in the order the database lists the libraries, which the callers compare
// exactly.
std::vector<std::string> library_names(LibraryCommandsTest& test) {
    return test.with_db([](library::Database& db) {
        std::vector<std::string> names;
        for (const auto& library : must(db.get_libraries(), "libraries"))
            names.push_back(library.name);
        return names;
    });
}

TEST_F(LibraryRemovalTest, DeleteByPathMatchesWholeRootsOnly) {
    struct Case {
        const char* path;
        bool deleted;
        std::vector<std::string> libraries_left;
        std::size_t albums_left;
    };
    // A path matches a library only if it is one of its roots, apart from a trailing slash: a
    // folder below the root, a folder above it or another spelling of its case deletes nothing.
    // Removing Music leaves no albums, since all four had their tracks there.
    const Case cases[] = {
        {"/music/", true, {"Default", "Podcasts"}, 0},
        {"/music", true, {"Default", "Podcasts"}, 0},
        {"/podcasts", true, {"Default", "Music"}, 4},  // stored as "/podcasts/"
        {"/Music", false, {"Default", "Music", "Podcasts"}, 4},
        {"/music/Alpha Band", false, {"Default", "Music", "Podcasts"}, 4},
        {"/", false, {"Default", "Music", "Podcasts"}, 4},
    };
    for (const Case& c : cases) {
        // Each case needs a library of its own, because the ones before it may have deleted from
        // theirs.
        library::testing::TempFolder dir;
        auto db = library::testing::open_database(dir.path() / "library.db");
        library::testing::build_fixture_library(db);
        // An orphan album that the clean-up after any removal takes away.
        must(db.execute_sql("INSERT INTO albums (title) VALUES ('Orphan')"), "orphan");
        // Replaces the state made by the fixture, so that with_db and library_names look at this
        // case's database. The command is called with a ManagedState of its own, which hands it
        // the same state.
        state_ = make_state(std::move(db), nullptr);
        ManagedState managed;
        managed.manage(state_);
        const Answer answer = invoke_and_wait(registry_, managed, runtime_,
                                              "library_delete_by_path", Json{{"path", c.path}});
        EXPECT_EQ(answer.text(), c.deleted ? "true" : "false") << c.path;
        EXPECT_EQ(library_names(*this), c.libraries_left) << c.path;
        with_db([&](library::Database& db) {
            // The orphan would make this 5 where nothing matched and 1 where Music was removed, so
            // the clean-up must run in both cases.
            EXPECT_EQ(must(db.get_albums(), "albums").size(), c.albums_left) << c.path;
        });
        // The caches must be written even when the answer is false, because the clean-up may have
        // changed the albums.
        expect_caches_describe_the_library(*this, *state_);
    }
}

TEST_F(LibraryRemovalTest, DeleteByPathTakesEverySameRootAndKeepsTheDefaultLibrary) {
    with_db([](library::Database& db) {
        // A second library with the same root as Music: one call must remove both, not stop at the
        // first match.
        must(db.execute_sql("INSERT INTO libraries (name, paths) VALUES ('Again', '[\"/music\"]')"),
             "library");
        // Gives library 1 a root so that it can be matched by path. It is the library that must
        // outlive its own removal.
        must(db.execute_sql("UPDATE libraries SET paths = '[\"/home/me/Downloads\"]' WHERE id = 1"),
             "root");
    });
    EXPECT_EQ(text("library_delete_by_path", {{"path", "/music"}}), "true");
    EXPECT_EQ(library_names(*this), (std::vector<std::string>{"Default", "Podcasts"}));
    // Alpha Band keeps its single, Zeta Trio its episode; beta singer had only music.
    EXPECT_EQ(ok("library_get_artists").size(), 2u);

    // Matching library 1 answers true, but its row stays with the same id and name; only its root
    // and its tracks go, which leaves the podcast episode.
    EXPECT_EQ(text("library_delete_by_path", {{"path", "/home/me/Downloads/"}}), "true");
    const Json libraries = ok("library_get_libraries");
    ASSERT_EQ(libraries.size(), 2u);
    EXPECT_EQ(libraries[0]["id"], 1);
    EXPECT_EQ(libraries[0]["name"], "Default");
    EXPECT_EQ(libraries[0]["paths"], Json::array());
    EXPECT_EQ(titles(ok("library_get_tracks")), (std::vector<std::string>{"Episode 1"}));
    expect_caches_describe_the_library(*this, *state_);
}

TEST_F(LibraryRemovalTest, DeleteByIdRebuildsTheCachesEvenWhenNothingMatched) {
    with_db([](library::Database& db) {
        must(db.execute_sql("INSERT INTO albums (title) VALUES ('Orphan')"), "orphan");
    });
    // No library has this id, so the answer is false, yet the clean-up and the cache rebuild still
    // take place.
    EXPECT_EQ(text("library_delete", {{"libraryId", 999}}), "false");
    EXPECT_EQ(ok("library_get_album_count"), 4);  // the orphan went
    expect_caches_describe_the_library(*this, *state_);

    EXPECT_EQ(text("library_delete", {{"libraryId", fixture_.music_library}}), "true");
    // The Music library held 10 of the 12 tracks, so 2 are left.
    EXPECT_EQ(ok("library_get_track_count"), 2);
    // Deleting library 1 by id reports true as well, and the next line shows that it is still
    // listed.
    EXPECT_EQ(text("library_delete", {{"libraryId", 1}}), "true");
    EXPECT_EQ(ok("library_get_libraries")[0]["name"], "Default");
    expect_caches_describe_the_library(*this, *state_);
}

// An empty tree in its place would show the whole library gone: the last good tree stays, and the
// stored one is emptied so that the next start builds it anew.
TEST_F(LibraryRemovalTest, ATreeThatCannotBeReadAfterARemovalLeavesTheLastOneShown) {
    // Fills the tree in memory; without it there would be no last good tree to keep.
    ok("library_get_folders");
    const auto shown = *state_->folder_tree_cache.lock();
    ASSERT_TRUE(shown && !shown->empty());
    with_db([&](library::Database& db) {
        // Paths stored as blobs make the folder tree unreadable. Only tracks outside Music are
        // changed, because those are the ones still there when the removal reads the tree again.
        must(db.execute_sql("UPDATE tracks SET path = CAST(path AS BLOB) WHERE library_id != " +
                            std::to_string(fixture_.music_library)),
             "unreadable paths");
        // Makes sure the read really fails, otherwise the test would pass through the ordinary
        // rebuild.
        ASSERT_FALSE(db.get_folder_tree());
    });
    // The removal itself has succeeded, so the failed tree does not turn its answer into an error.
    EXPECT_EQ(text("library_delete", {{"libraryId", fixture_.music_library}}), "true");
    EXPECT_EQ(*state_->folder_tree_cache.lock(), shown);
    with_db([](library::Database& db) {
        EXPECT_EQ(must(db.get_setting("folder_tree_cache"), "setting"),
                  std::optional<std::string>(""));
    });
}

TEST_F(LibraryRemovalTest, ClearAllEmptiesEverythingButPlaylistsAndLibraryOne) {
    ok("library_get_folders");
    // Gives the album cache a value, as the folder call above does for the tree, so that finding
    // both without one afterwards means they were cleared.
    state_->album_cache.replace(std::vector<library::Album>{});
    // The answer is the number of tracks removed, 12 here and 0 when the command runs again at the
    // end.
    EXPECT_EQ(text("library_clear_all"), "12");
    with_db([](library::Database& db) {
        for (const char* key : {"folder_tree_cache", "album_cache", "artist_cache"})
            EXPECT_EQ(must(db.get_setting(key), "setting"), std::optional<std::string>("")) << key;
    });
    // The caches hold no value at all, which differs from holding an empty list: an empty list
    // would count as a finished answer, while no value makes the next call build one.
    EXPECT_FALSE(state_->folder_tree_cache.lock()->has_value());
    EXPECT_FALSE(state_->album_cache.lock()->has_value());
    EXPECT_FALSE(state_->artist_cache.lock()->has_value());
    // Library 1 is kept, without roots, while Music and Podcasts go.
    const Json libraries = ok("library_get_libraries");
    ASSERT_EQ(libraries.size(), 1u);
    EXPECT_EQ(libraries[0]["paths"], Json::array());
    // The three playlists stay as rows, but their entries went with the tracks.
    const Json playlists = ok("playlist_list");
    EXPECT_EQ(playlists.size(), 3u);
    for (const Json& playlist : playlists)
        EXPECT_EQ(playlist["track_count"], 0);
    EXPECT_EQ(text("library_get_folders"), "[]");
    EXPECT_EQ(text("library_clear_all"), "0");
}

}  // namespace
}  // namespace kestu::app::commands::testing
