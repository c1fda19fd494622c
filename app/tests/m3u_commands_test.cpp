// The M3U commands through the dispatcher: importing a file or a folder of files, exporting a
// playlist byte for byte, and a playlist that survives an export and an import unchanged.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "app/commands/m3u.hpp"
#include "base/log_testing.hpp"
#include "file_contents.hpp"
#include "library/tests/database/statement_log.hpp"
#include "library_commands_harness.hpp"

namespace kestu::app::commands::testing {
namespace {

namespace fs = std::filesystem;
using app::testing::read_file;
using app::testing::write_file;

// Checks M3U import and export through the command dispatcher, against a database and real files
// in a temporary folder. The fixture creates three small files with a matching row for each, then
// the tests write lists that name them, run a command and compare the answer, the playlists and
// the exported bytes. Tests reach into the database directly where a command cannot set up the
// case, such as triggers that make an insert fail. Playlist names and positions build up within a
// test, so the order of imports decides suffixes such as "_2".
class M3uCommandsTest : public LibraryCommandsTest {
  public:
    M3uCommandsTest() {
        fs::create_directories(music_ / "sub");
        with_db([&](library::Database& db) {
            for (const char* name : {"a.flac", "b.flac", "sub/c.flac"}) {
                // The path below the music folder also serves as the title, which is why exports
                // show "Artist - sub/c.flac" with the slash.
                const fs::path file = music_ / name;
                std::ofstream(file).put('x');
                auto track = library::testing::make_track(file.string(), name, 1);
                track.artist = "Artist";
                // One millisecond short of 216 seconds: the exports must show 215, so the duration
                // is cut to whole seconds and not rounded.
                track.duration = core::Duration::from_millis(215999);
                ids_[name] = must(db.upsert_track(track), "track");
            }
        });
    }

    std::vector<std::int64_t> track_ids(std::int64_t playlist) {
        std::vector<std::int64_t> out;
        for (const Json& track : ok("playlist_get_tracks", {{"playlistId", playlist}}))
            out.push_back(track["id"]);
        return out;
    }

    std::string playlist_name(std::int64_t id) {
        for (const Json& playlist : ok("playlist_list"))
            if (playlist["id"] == id)
                return playlist["name"];
        return "<none>";
    }

    // With no tracks this gives an empty playlist, which the export test uses for its header-only
    // case.
    std::int64_t playlist_of(std::vector<std::int64_t> tracks, std::string name = "P") {
        const std::int64_t id = ok("playlist_create", {{"name", name}});
        ok("playlist_add_tracks", {{"playlistId", id}, {"trackIds", tracks}});
        return id;
    }

    const fs::path music_ = dir_.path() / "music";
    // Keyed by the path below music_, such as "sub/c.flac". A misspelt key would not fail by
    // itself: operator[] would insert it with id 0.
    std::map<std::string, std::int64_t> ids_;
};

TEST_F(M3uCommandsTest, ImportMatchesEntriesAndReportsTheMissingOnes) {
    const fs::path m3u = music_ / "Road Trip.m3u8";
    // Puts the awkward forms in one list: CRLF line ends, a relative and an absolute path, a
    // comment, an empty line, an entry with spaces around it, and a missing file named twice.
    write_file(m3u, "#EXTM3U\r\n#EXTINF:10,Artist - a\r\na.flac\r\n# a comment\r\n" +
                   (music_ / "b.flac").string() +
                   "\r\n\r\nmissing.flac\r\n  a.flac  \r\nmissing.flac\r\n");
    const Json result = ok("playlist_import_m3u", {{"m3uPath", m3u.string()}});
    const std::string missing = (music_ / "missing.flac").string();
    EXPECT_EQ(result["tracks_added"], 3);  // a counts twice although it stands once
    EXPECT_EQ(result["tracks_missing"], 2);
    // Missing entries are reported by full path, resolved against the list's own folder, and a
    // repeat is kept, so the array is as long as tracks_missing says.
    EXPECT_EQ(result["missing_paths"], Json::array({missing, missing}));
    // Pins the answer to its four keys: playlist_id, tracks_added, tracks_missing and
    // missing_paths.
    EXPECT_EQ(result.size(), 4u);
    const std::int64_t id = result["playlist_id"];
    EXPECT_EQ(track_ids(id), (std::vector<std::int64_t>{ids_["a.flac"], ids_["b.flac"]}));
    EXPECT_EQ(playlist_name(id), "Road Trip_2");  // the fixture has a "Road Trip"
    // Importing the same file again makes a new playlist instead of updating the first, and the
    // suffix moves on to the next free number.
    const Json again = ok("playlist_import_m3u", {{"m3uPath", m3u.string()}});
    EXPECT_EQ(playlist_name(again["playlist_id"]), "Road Trip_3");

    struct Case {
        const char* file;
        const char* content;
        Json name;
        const char* expected_name;
    };
    // The rows depend on their order: the first empty name is free and stays empty, the second
    // finds it taken and becomes "_2". A null name leaves the argument out, so the file name
    // without its extension is used; ".m3u" has no extension to drop. An empty string counts as a
    // given name and does not fall back to the file name.
    const Case cases[] = {
        {"comments.m3u", "#EXTM3U\n# nothing here\n", nullptr, "comments"},
        {"empty.m3u", "", nullptr, "empty"},
        {".m3u", "a.flac\n", nullptr, ".m3u"},
        {"named.m3u", "a.flac\n", "", ""},
        {"named.m3u", "a.flac\n", "", "_2"},
        {"named.m3u", "a.flac\n", "Mine", "Mine"},
    };
    for (const Case& c : cases) {
        write_file(music_ / c.file, c.content);
        Json args = {{"m3uPath", (music_ / c.file).string()}};
        if (!c.name.is_null())
            args["playlistName"] = c.name;
        const Json imported = ok("playlist_import_m3u", args);
        EXPECT_EQ(playlist_name(imported["playlist_id"]), c.expected_name) << c.file;
        // The rows without an entry still create a playlist, and their missing_paths must be an
        // empty array rather than null.
        if (std::string_view(c.content).find("a.flac") == std::string_view::npos) {
            EXPECT_EQ(imported["tracks_added"], 0);
            EXPECT_EQ(imported["missing_paths"], Json::array());
        }
    }
}

// A list's import reads the playlist's last position once, not once for each entry (which made
// a list of 50,000 entries take minutes); repeats still count and leave no gap.
TEST_F(M3uCommandsTest, ALongListReadsTheLastPositionOnceAndLeavesNoGaps) {
    std::string lines = "#EXTM3U\n";
    // 800 entries in all: three of each four lines match, giving 600 added, and one does not,
    // giving 200 missing. The doubled slash in "sub//c.flac" must still find the track stored as
    // "sub/c.flac".
    for (int i = 0; i < 200; ++i)
        lines += "a.flac\nsub//c.flac\nmissing.flac\nb.flac\n";
    write_file(music_ / "long.m3u", lines);
    std::unique_ptr<library::testing::StatementLog> log;
    // The log is both created and dropped inside with_db because it is tied to that database, and
    // it has to be in place before the import starts.
    with_db([&](library::Database& db) { log = std::make_unique<library::testing::StatementLog>(db); });
    const Json result = ok("playlist_import_m3u", {{"m3uPath", (music_ / "long.m3u").string()}});
    // Counted while the log still exists. The match is on the SQL text, so rewording that query
    // would bring the count to 0 and fail the test.
    const auto last_position_reads =
        std::ranges::count_if(log->statements(), [](const std::string& sql) {
            return sql.find("MAX(position)") != std::string::npos;
        });
    with_db([&](library::Database&) { log.reset(); });
    EXPECT_EQ(last_position_reads, 1);
    EXPECT_EQ(result["tracks_added"], 600);
    EXPECT_EQ(result["tracks_missing"], 200);
    const std::int64_t id = result["playlist_id"];
    // Each track stands once, in the order of its first entry in the list.
    EXPECT_EQ(track_ids(id), (std::vector<std::int64_t>{ids_["a.flac"], ids_["sub/c.flac"],
                                                         ids_["b.flac"]}));
    // Reads the stored positions themselves, since the track list alone would not show a gap. A
    // counter that also moved on for missing.flac, the third line, would store 0,1,3.
    EXPECT_EQ(with_db([&](library::Database& db) {
                  return must(db.query_texts(fmt::format(
                                  "SELECT group_concat(position) FROM (SELECT position FROM "
                                  "playlist_tracks WHERE playlist_id = {} ORDER BY position)",
                                  id)),
                              "positions");
              }),
              std::vector<std::string>{"0,1,2"});
}

TEST_F(M3uCommandsTest, AnUnreadableFileCreatesNothing) {
    // Taken as a count and not assumed to be zero, because the fixture brings playlists of its
    // own.
    const std::size_t before = ok("playlist_list").size();
    EXPECT_EQ(text("playlist_import_m3u", {{"m3uPath", (music_ / "none.m3u").string()}}),
              "{\"message\":\"Failed to parse M3U file: Failed to read M3U file: No such file or "
              "directory (os error 2)\"}");
    // In UTF-8 the byte E9 opens a sequence of three, and the dot after it cannot continue one, so
    // the text is invalid.
    write_file(music_ / "latin1.m3u8", "caf\xE9.flac\n");  // ".m3u8" promises UTF-8
    EXPECT_FALSE(call("playlist_import_m3u", {{"m3uPath", (music_ / "latin1.m3u8").string()}}).ok);
    EXPECT_EQ(ok("playlist_list").size(), before);
}

// A FIFO under a list's name would hold the window's thread until someone wrote to it; with a
// reader already waiting on it, an export would pour the list into that reader.
TEST_F(M3uCommandsTest, APipeIsRefusedAtOnceAndCreatesNothing) {
    const fs::path pipe = music_ / "pipe.m3u";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const std::size_t before = ok("playlist_list").size();
    EXPECT_EQ(text("playlist_import_m3u", {{"m3uPath", pipe.string()}}),
              R"({"message":"Failed to parse M3U file: Failed to read M3U file: not a regular file"})");

    const fs::path lists = dir_.path() / "lists";
    fs::create_directories(lists);
    ASSERT_EQ(::mkfifo((lists / "a.m3u").c_str(), 0600), 0);
    write_file(lists / "b.m3u", (music_ / "b.flac").string() + "\n");
    // A list that cannot be read drops out of the results without failing the folder: the pipe
    // a.m3u yields nothing, and b.m3u accounts for the one new playlist.
    const Json results = ok("playlist_import_m3u_folder", {{"folderPath", lists.string()}});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(playlist_name(results[0]["playlist_id"]), "b");
    EXPECT_EQ(ok("playlist_list").size(), before + 1);

    const std::int64_t id = playlist_of({ids_["a.flac"]});
    const Json args = {{"playlistId", id}, {"outputPath", pipe.string()}, {"relativePaths", false}};
    const std::string refused =
        R"({"message":"Failed to export M3U file: Failed to read M3U file: not a regular file"})";
    EXPECT_EQ(text("playlist_export_m3u", args), refused);  // nobody reading
    // O_NONBLOCK lets the read end open at once with no writer there. From here on a writer could
    // open the pipe too, so the second refusal cannot come from the lack of a reader.
    const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(text("playlist_export_m3u", args), refused);
    char byte = 0;
    // read gives 0 when no writer has the pipe open and -1 when one does but has sent nothing;
    // only 1 would mean that a byte got through.
    EXPECT_LE(::read(reader, &byte, 1), 0);  // nothing was written into the pipe
    ::close(reader);
}

TEST_F(M3uCommandsTest, AnEntryThatCannotBeAddedCountsAsMissing) {
    with_db([&](library::Database& db) {
        // The trigger fires for b.flac alone. RAISE(ABORT) undoes just the failing insert and not
        // the statements before it, so the row for a.flac can stay.
        must(db.execute_sql(fmt::format(
                 "CREATE TRIGGER refuse BEFORE INSERT ON playlist_tracks WHEN NEW.track_id = {} "
                 "BEGIN SELECT RAISE(ABORT, 'refused'); END",
                 ids_["b.flac"])),
             "trigger");
    });
    write_file(music_ / "two.m3u", "a.flac\nb.flac\n");
    // The answer names only the path that failed. The cause is looked for in the log, so the
    // capture has to start before the import.
    log::testing::Capture capture("warn");
    const Json result = ok("playlist_import_m3u", {{"m3uPath", (music_ / "two.m3u").string()}});
    EXPECT_EQ(result["tracks_added"], 1);
    EXPECT_EQ(result["missing_paths"], Json::array({(music_ / "b.flac").string()}));
    EXPECT_EQ(result["tracks_missing"], 1);
    EXPECT_EQ(track_ids(result["playlist_id"]), (std::vector<std::int64_t>{ids_["a.flac"]}));
    EXPECT_TRUE(capture.contains("refused"));

    // A failure of the playlist itself leaves no playlist behind.
    with_db([&](library::Database& db) {
        must(db.execute_sql("CREATE TRIGGER no_lists BEFORE INSERT ON playlists BEGIN SELECT "
                            "RAISE(ABORT, 'no playlists'); END"),
             "trigger");
    });
    // Counted anew, because the import above did create a playlist.
    const std::size_t before = ok("playlist_list").size();
    // The database's message reaches the caller as it is, without the "Failed to parse M3U file"
    // that a read failure carries.
    EXPECT_EQ(text("playlist_import_m3u", {{"m3uPath", (music_ / "two.m3u").string()}}),
              R"({"message":"no playlists"})");
    EXPECT_EQ(ok("playlist_list").size(), before);
}

TEST_F(M3uCommandsTest, FolderImportTakesTheM3uFilesOfOneLevel) {
    const fs::path lists = dir_.path() / "lists";
    fs::create_directories(lists / "sub");
    fs::create_directories(lists / "e.m3u");  // a folder named like a list
    // The entries are full paths because these lists do not lie beside the music; a bare name
    // would be looked up in the lists folder.
    write_file(lists / "a.M3U", (music_ / "a.flac").string() + "\n");
    write_file(lists / "b.m3u8", (music_ / "b.flac").string() + "\n");
    write_file(lists / "c.txt", (music_ / "a.flac").string() + "\n");
    write_file(lists / "sub" / "d.m3u", (music_ / "a.flac").string() + "\n");
    write_file(lists / "f.m3u8", "Caf\xE9.flac\n");  // not the UTF-8 that ".m3u8" promises
    const Json results = ok("playlist_import_m3u_folder", {{"folderPath", lists.string()}});
    // A set, so the test does not depend on the order in which the folder's files are imported.
    std::set<std::string> names;
    for (const Json& result : results)
        names.insert(playlist_name(result["playlist_id"]));
    // "a.M3U" counts despite its capitals. The text file, the list one level down and the folder
    // named e.m3u are passed over, and f.m3u8 fails to decode without stopping the others.
    EXPECT_EQ(names, (std::set<std::string>{"a", "b"}));

    // A folder with no lists is a success with an empty array; only a folder that does not exist
    // is an error.
    fs::create_directories(dir_.path() / "none here");
    EXPECT_EQ(
        text("playlist_import_m3u_folder", {{"folderPath", (dir_.path() / "none here").string()}}),
        "[]");
    EXPECT_EQ(text("playlist_import_m3u_folder", {{"folderPath", (dir_.path() / "gone").string()}}),
              "{\"message\":\"Failed to read folder: No such file or directory (os error 2)\"}");
}

TEST_F(M3uCommandsTest, ExportWritesTheExtendedForm) {
    const std::int64_t one = playlist_of({ids_["a.flac"]});
    const fs::path out = dir_.path() / "out.m3u";
    EXPECT_EQ(text("playlist_export_m3u",
                   {{"playlistId", one}, {"outputPath", out.string()}, {"relativePaths", false}}),
              "1");
    EXPECT_EQ(read_file(out),
              "#EXTM3U\n#EXTINF:215,Artist - a.flac\n" + (music_ / "a.flac").string() + "\n");

    // Without an artist the title stands alone; a line break in it would start a new entry.
    with_db([&](library::Database& db) {
        must(db.execute("UPDATE tracks SET artist = NULL, title = 'Two\nLines\r' WHERE id = ?",
                        ids_["a.flac"]),
             "title");
    });
    ok("playlist_export_m3u",
       {{"playlistId", one}, {"outputPath", out.string()}, {"relativePaths", false}});
    // The line feed and the carriage return each become one space, which explains the space left
    // after "Lines".
    EXPECT_EQ(read_file(out), "#EXTM3U\n#EXTINF:215,Two Lines \n" + (music_ / "a.flac").string() + "\n");

    // Relative paths below the file's folder; a sibling folder keeps its full path.
    std::ofstream(dir_.path() / "elsewhere.flac").put('x');
    // This row keeps what make_track sets, which the export below shows as 200 seconds and no
    // artist.
    const std::int64_t outside = with_db([&](library::Database& db) {
        return must(db.upsert_track(library::testing::make_track(
                        (dir_.path() / "elsewhere.flac").string(), "Else", 1)),
                    "track");
    });
    const std::int64_t mixed = playlist_of({ids_["sub/c.flac"], ids_["b.flac"], outside});
    ok("playlist_export_m3u", {{"playlistId", mixed},
                               {"outputPath", (music_ / "mixed.m3u").string()},
                               {"relativePaths", true}});
    // Paths are relative to the folder of mixed.m3u. The file one level up is written in full and
    // not as "../elsewhere.flac".
    EXPECT_EQ(read_file(music_ / "mixed.m3u"),
              "#EXTM3U\n#EXTINF:215,Artist - sub/c.flac\nsub/c.flac\n#EXTINF:215,Artist - "
              "b.flac\nb.flac\n#EXTINF:200,Else\n" +
                  (dir_.path() / "elsewhere.flac").string() + "\n");

    // Empty and unknown playlists: the header alone.
    for (const std::int64_t id : {playlist_of({}, "Nothing"), std::int64_t{999}}) {
        // The answer is the number of tracks written, and an unknown id is no error. The file
        // still holds the earlier export, so a bare header also proves that old content is
        // replaced.
        EXPECT_EQ(text("playlist_export_m3u",
                       {{"playlistId", id}, {"outputPath", out.string()}, {"relativePaths", true}}),
                  "0");
        EXPECT_EQ(read_file(out), "#EXTM3U\n");
    }

    const fs::path nowhere = dir_.path() / "no such folder" / "x.m3u";
    EXPECT_EQ(
        text("playlist_export_m3u",
             {{"playlistId", one}, {"outputPath", nowhere.string()}, {"relativePaths", true}}),
        "{\"message\":\"Failed to export M3U file: Failed to read M3U file: No such file or "
        "directory (os error 2)\"}");
    // An export does not create the folders that its path lacks.
    EXPECT_FALSE(fs::exists(nowhere.parent_path()));
}

// A relative name would land wherever the process happens to run, and a NUL would cut the
// name short: both are refused before anything is written.
TEST_F(M3uCommandsTest, AnOutputPathThatIsRelativeOrHoldsANulIsRefused) {
    // The working folder belongs to the whole process, so it is put back before the test ends.
    // Moving it to music_ means that a relative name, if accepted, would leave its file where the
    // check below looks.
    const fs::path previous = fs::current_path();
    fs::current_path(music_);
    const std::int64_t one = playlist_of({ids_["a.flac"]});
    struct Case {
        // A std::string because one case has a NUL in the middle; a plain C string would end there
        // and never test it.
        std::string path;
        std::string error;
    };
    const Case cases[] = {
        {"bare.m3u", "path is not absolute (it must begin with \\\"/\\\")"},
        {(music_ / "a").string() + std::string(1, '\0') + "b.m3u",
         "path contains a NUL character"},
    };
    for (const Case& c : cases) {
        const Answer answer =
            call("playlist_export_m3u",
                 {{"playlistId", one}, {"outputPath", c.path}, {"relativePaths", true}});
        EXPECT_FALSE(answer.ok);
        // A bad argument is answered with a bare JSON string instead of an object with a message.
        // As the text is compared in its encoded form, the quotes expected within it carry
        // backslashes.
        EXPECT_EQ(answer.text(),
                  "\"invalid args `outputPath` for command `playlist_export_m3u`: " + c.error + "\"");
    }
    fs::current_path(previous);
    EXPECT_FALSE(fs::exists(music_ / "bare.m3u"));
    // This is the file that would appear if the name were cut at the NUL.
    EXPECT_FALSE(fs::exists(music_ / "a"));

    // A path with "." and ".." parts is written where it leads.
    const Answer written = call("playlist_export_m3u", {{"playlistId", one},
                                                        {"outputPath", (music_ / "sub" / ".." / "./x.m3u").string()},
                                                        {"relativePaths", false}});
    // "sub/.././x.m3u" steps into sub and out again, so the file ends up directly in music_.
    EXPECT_EQ(written.text(), "1");
    EXPECT_TRUE(fs::exists(music_ / "x.m3u"));
}

TEST_F(M3uCommandsTest, AnExportedPlaylistImportsAsTheSamePlaylist) {
    for (const bool relative : {true, false}) {
        // Differs from the order in which the fixture stored the tracks, so an import that sorted
        // by id would be noticed.
        const std::vector<std::int64_t> order = {ids_["sub/c.flac"], ids_["a.flac"],
                                                 ids_["b.flac"]};
        const std::int64_t original = playlist_of(order, "Round");
        // Lying in music_ itself, the list can name all three tracks by relative paths. The second
        // round writes over the first round's file.
        const fs::path file = music_ / "round.m3u";
        ok("playlist_export_m3u",
           {{"playlistId", original}, {"outputPath", file.string()}, {"relativePaths", relative}});
        const Json imported = ok("playlist_import_m3u", {{"m3uPath", file.string()}});
        EXPECT_EQ(imported["tracks_added"], 3);
        EXPECT_EQ(imported["tracks_missing"], 0);
        EXPECT_EQ(track_ids(imported["playlist_id"]), order) << relative;
    }
}

TEST(ExportFileNamesTest, EveryPlaylistGetsAFileOfItsOwn) {
    const std::vector<std::string> names = {"Road Trip",     "Road Trip", "a/b",
                                            "Road Trip (2)", "..",        "x:y?"};
    // Each result stands at the index of its name. The second "Road Trip" takes "(2)", so the
    // playlist really called "Road Trip (2)" finds that file name used and gets a further "(2)".
    // Slash, colon and question mark become underscores, while ".." keeps its dots and just gains
    // the extension.
    EXPECT_EQ(export_file_names(names),
              (std::vector<std::string>{"Road Trip.m3u", "Road Trip (2).m3u", "a_b.m3u",
                                        "Road Trip (2) (2).m3u", "...m3u", "x_y_.m3u"}));
}

}  // namespace
}  // namespace kestu::app::commands::testing
