// kestu-invoke end to end: a folder scan through the dispatcher, then the shell's error answers.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include "base/testing/temp_folder.hpp"
#include "library/database/database.hpp"
#include "library/tests/database/damaged_file.hpp"

#include <nlohmann/json.hpp>

namespace {

using kestu::base::testing::TempFolder;

struct Result {
    std::string out;
    int status = -1;
};

std::string tool() {
    const char* build = std::getenv("KESTU_BINARY_DIR");
    EXPECT_NE(build, nullptr);
    return std::string(build ? build : ".") + "/bin/kestu-invoke ";
}

Result run_shell(const std::string& command) {
    Result result;
    FILE* pipe = popen(command.c_str(), "r");
    char chunk[4096];
    for (std::size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        result.out.append(chunk, n);
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Standard error is dropped unless asked for (start-up failures are told there).
Result invoke(const std::string& arguments, bool with_errors = false) {
    return run_shell(tool() + arguments + (with_errors ? " 2>&1" : " 2>/dev/null"));
}

// A run of one command that fails: status 1, and `answer` as its one line.
void expect_refused(const std::string& arguments, const std::string& answer) {
    const Result refused = invoke(arguments);
    EXPECT_EQ(refused.status, 1) << arguments;
    EXPECT_EQ(refused.out, answer) << arguments;
}

TEST(InvokeTest, ScansAFolderAndAnswersErrorsOnOneLine) {
    const TempFolder folder("kestu-invoke");
    const std::filesystem::path& dir = folder.path();
    const auto music = dir / "music";
    std::filesystem::create_directories(music / "sub");
    for (const char* name : {"a.wav", "sub/b.wav"}) {
        const std::string make = "sox -n -r 44100 -c 2 -b 16 '" + (music / name).string() +
                                 "' synth 0.2 sine 440 2>/dev/null";
        ASSERT_EQ(std::system(make.c_str()), 0);
    }
    const std::string data = "--data-dir '" + (dir / "data").string() + "' ";

    const Result scanned =
        invoke(data + "library_scan_folder '{\"path\":\"" + music.string() + "\"}'");
    EXPECT_EQ(scanned.status, 0);
    EXPECT_EQ(scanned.out, "{\"folder\":\"" + music.string() +
                               "\",\"files_found\":2,\"files_scanned\":2,\"files_added\":2,"
                               "\"files_failed\":0,\"current_file\":null,\"is_complete\":true,"
                               "\"failed_files\":[],\"error\":null}\n");

    // Scanned again, unchanged: found again, nothing added.
    const Result again =
        invoke(data + "library_scan_folder '{\"path\":\"" + music.string() + "\"}'");
    EXPECT_EQ(again.status, 0);
    EXPECT_NE(again.out.find("\"files_found\":2"), std::string::npos) << again.out;
    EXPECT_NE(again.out.find("\"files_added\":0"), std::string::npos) << again.out;

    expect_refused(data + "library_scan_folder '{}'",
                   "\"invalid args `path` for command `library_scan_folder`: command "
                   "library_scan_folder missing required key path\"\n");
    expect_refused(data + "library_scan_folder '{\"path\":\"/no/such/folder\"}'",
                   "{\"message\":\"Folder does not exist: /no/such/folder\"}\n");
    // An empty path is a folder that does not exist, not a malformed argument.
    expect_refused(data + "library_scan_folder '{\"path\":\"\"}'",
                   "{\"message\":\"Folder does not exist: \"}\n");
    expect_refused(data + "Library_scan_folder", "\"Command Library_scan_folder not found\"\n");
}

// The library file damaged after the open: a command that meets the damage answers which file
// it is and how to start afresh.
TEST(InvokeTest, ACommandThatMeetsDamageNamesTheFileAndItsLogFiles) {
    const TempFolder folder("kestu-invoke");
    const std::filesystem::path data = folder.path() / "data";
    std::filesystem::create_directories(data);
    const std::filesystem::path file = data / "library.db";
    kestu::library::testing::write_library(file, 300);
    kestu::library::testing::overwrite_track_pages(file, 1, 4);
    const Result answer =
        invoke("--data-dir '" + data.string() + "' library_get_tracks '{\"limit\":500}'");
    EXPECT_EQ(answer.status, 1);
    const auto message = nlohmann::json::parse(answer.out).at("message").get<std::string>();
    EXPECT_EQ(message, "database disk image is malformed\n\n" +
                           kestu::library::damaged_library_text(file));
}

TEST(InvokeTest, RunsSeveralCommandsInOneProcessInOrder) {
    const TempFolder folder("kestu-invoke");
    const std::filesystem::path& dir = folder.path();
    const std::string data = "--data-dir '" + (dir / "data").string() + "' ";

    // From the command line: each answer on its own line, a failure among them sets the status
    // and the commands after it still run.
    const Result listed = invoke(data +
                                 "library_get_track_count Library_nope "
                                 "library_get_track_count '{}'");
    EXPECT_EQ(listed.status, 1);
    EXPECT_EQ(listed.out, "0\n\"Command Library_nope not found\"\n0\n");

    // One per line on standard input, blank lines passed over.
    const Result piped = run_shell("printf 'library_get_track_count\\n\\n  library_get_track_count "
                                   "{}\\n' | " +
                                   tool() + data + "- 2>/dev/null");
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.out, "0\n0\n");

    // --time: one duration line per command on standard error, the answers unchanged.
    const Result timed = run_shell(tool() + data +
                                   "--time library_get_track_count library_get_track_count "
                                   "2>&1 >/dev/null | grep -c '^time library_get_track_count '");
    EXPECT_EQ(timed.out, "2\n");

    // The argument text reaches the command as written: a key given twice inside a record is
    // refused by the record's reader.
    expect_refused(data + "audio_set_config '{\"config\":{\"buffer_ms\":50,\"buffer_ms\":60}}'",
                   "\"invalid args `config` for command `audio_set_config`: duplicate field "
                   "`buffer_ms`\"\n");

    // Arguments with no command before them, and bad JSON, run nothing.
    EXPECT_EQ(invoke(data + "'{}'").status, 2);
    EXPECT_EQ(invoke(data + "library_get_track_count '{nope'").status, 2);

    // Asked for usage, or given an option it does not know, it starts nothing: no data folder.
    const std::string xdg = "XDG_DATA_HOME='" + (dir / "xdg").string() + "' ";
    const Result help = run_shell(xdg + tool() + "--help 2>/dev/null");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: kestu-invoke", 0), 0u) << help.out;
    EXPECT_EQ(run_shell(xdg + tool() + "-h 2>/dev/null").status, 0);
    EXPECT_EQ(run_shell(xdg + tool() + "--verbose library_get_track_count 2>/dev/null").status, 2);
    EXPECT_FALSE(std::filesystem::exists(dir / "xdg"));
}

void make_wav(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    const std::string make =
        "sox -n -r 44100 -c 2 -b 16 '" + path.string() + "' synth 0.2 sine 440 2>/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0);
}

// The tool runs no remote server: saving its configuration stores it for the next launch of
// Kestu and starts nothing (no server, no certificate files).
TEST(InvokeTest, SavingTheRemoteConfigurationOnlyStoresIt) {
    TempFolder dir;
    const std::string env = "XDG_CONFIG_HOME='" + (dir.path() / "config").string() +
                            "' KESTU_REMOTE_BIND_ADDRESS=127.0.0.1 KESTU_LOG=info ";
    const Result saved = run_shell(
        env + tool() + "--data-dir '" + (dir.path() / "data").string() +
        "' remote_set_config '{\"config\":{\"enabled\":true,\"port\":18443,\"pin\":null}}' "
        "remote_get_config remote_get_status 2>'" + (dir.path() / "log").string() + "'");
    EXPECT_EQ(saved.status, 0) << saved.out;
    EXPECT_EQ(saved.out, "{\"enabled\":true,\"port\":18443,\"pin\":null}\n"
                         "{\"enabled\":true,\"port\":18443,\"pin\":null}\n"
                         "{\"running\":false,\"error\":null,\"starting\":false}\n");
    const std::string log = run_shell("cat '" + (dir.path() / "log").string() + "'").out;
    EXPECT_NE(log.find("Kestu desktop app initialized"), std::string::npos) << log;
    EXPECT_EQ(log.find("Starting remote control server"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "config" / "kestu"));
}

// Relative paths and dot components never reach the library, and a clean end leaves the whole
// library in library.db itself.
TEST(InvokeTest, PathsAreAbsoluteAndNormalAndTheEndCheckpoints) {
    TempFolder dir;
    make_wav(dir.path() / "music" / "good" / "a.wav");
    const std::string data = "--data-dir '" + (dir.path() / "data").string() + "' ";

    expect_refused(data + "library_scan_folder '{\"path\":\"music/good\"}'",
                   "\"invalid args `path` for command `library_scan_folder`: path is not absolute "
                   "(it must begin with \\\"/\\\")\"\n");

    // An empty list scans nothing and files nothing under a library.
    expect_refused(data + "library_scan_files '{\"paths\":[]}'",
                   "{\"message\":\"No files provided\"}\n");
    {
        auto db = kestu::library::Database::open(dir.path() / "data" / "library.db");
        ASSERT_TRUE(db);
        auto names = db->query_texts("SELECT name FROM libraries", {});
        ASSERT_TRUE(names);
        EXPECT_EQ(*names, std::vector<std::string>{"Default"});
    }

    const std::string good = (dir.path() / "music" / "good").string();
    const Result files = invoke(data + "library_scan_files '{\"paths\":[\"" + good +
                                "/../good/a.wav\",\"" + good + "//a.wav\"]}'");
    EXPECT_EQ(files.status, 0) << files.out;

    const auto wal = dir.path() / "data" / "library.db-wal";
    EXPECT_TRUE(!std::filesystem::exists(wal) || std::filesystem::file_size(wal) == 0U);
    auto db = kestu::library::Database::open(dir.path() / "data" / "library.db");
    ASSERT_TRUE(db);
    auto paths = db->query_texts("SELECT path FROM tracks", {});
    ASSERT_TRUE(paths);
    EXPECT_EQ(*paths, std::vector<std::string>{good + "/a.wav"});
    auto libraries = db->query_texts("SELECT paths FROM libraries", {});
    ASSERT_TRUE(libraries);
    for (const std::string& roots : *libraries)
        EXPECT_EQ(roots.find("music/good"), std::string::npos) << roots;
}

// The start-up: a second process on a data folder in use says so and stops; a damaged search
// index is set aside and refilled; albums an interrupted scan left split are merged.
TEST(InvokeTest, StartUpRefusesASecondInstanceAndRepairsDerivedState) {
    TempFolder dir;
    const auto data_dir = dir.path() / "data";
    const std::string data = "--data-dir '" + data_dir.string() + "' ";
    ASSERT_EQ(invoke(data + "library_get_stats").status, 0);

    {
        const int fd = ::open((data_dir / "kestu.lock").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        const Result second = invoke(data + "library_get_stats", true);
        EXPECT_EQ(second.status, 1);
        EXPECT_NE(second.out.find("Kestu is already running with the data folder " +
                                  data_dir.string()),
                  std::string::npos)
            << second.out;
        ::close(fd);
    }

    // What a scan killed after its first chunk leaves: one album per track artist in one folder.
    {
        auto db = kestu::library::Database::open(data_dir / "library.db");
        ASSERT_TRUE(db);
        for (int i = 0; i < 3; ++i) {
            kestu::library::Track track;
            track.path = dir.path() / "music" / ("t" + std::to_string(i) + ".flac");
            track.title = "Song " + std::to_string(i);
            track.album = "Split";
            track.library_id = 1;
            auto artist = db->get_or_create_artist("Artist " + std::to_string(i));
            ASSERT_TRUE(artist);
            auto album = db->get_or_create_album("Split", *artist);
            ASSERT_TRUE(album);
            track.artist_id = *artist;
            track.album_id = *album;
            ASSERT_TRUE(db->upsert_track(track));
        }
    }
    std::FILE* index = std::fopen((data_dir / "search_index" / "index.sqlite").c_str(), "wb");
    ASSERT_NE(index, nullptr);
    std::fputs("this is not a database, it is long enough to be read as a header page", index);
    std::fclose(index);

    const Result search = invoke(data + "library_search_all '{\"query\":\"song\"}'");
    EXPECT_EQ(search.status, 0) << search.out;
    EXPECT_NE(search.out.find("Song 1"), std::string::npos) << search.out;
    EXPECT_TRUE(std::filesystem::exists(data_dir / "search_index" / "index.sqlite.damaged"));

    auto db = kestu::library::Database::open(data_dir / "library.db");
    ASSERT_TRUE(db);
    auto albums = db->query_texts("SELECT title FROM albums", {});
    ASSERT_TRUE(albums);
    EXPECT_EQ(*albums, std::vector<std::string>{"Split"});
}

// A library stored before albums took their tracks' year is given it at the next start, once:
// later start-ups leave the whole-library pass out (scans keep the years of what they touch).
TEST(InvokeTest, StartUpGivesStoredAlbumsTheirTracksYearOnce) {
    TempFolder dir;
    const auto data_dir = dir.path() / "data";
    const std::string data = "--data-dir '" + data_dir.string() + "' ";
    ASSERT_EQ(invoke(data + "library_get_stats").status, 0);
    {
        auto db = kestu::library::Database::open(data_dir / "library.db");
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->execute("DELETE FROM settings WHERE key = 'album_details_derived'"));
        auto artist = db->get_or_create_artist("Artist");
        ASSERT_TRUE(artist);
        auto album = db->get_or_create_album("Stored", *artist);
        ASSERT_TRUE(album);
        kestu::library::Track track;
        track.path = dir.path() / "music" / "one.flac";
        track.title = "One";
        track.album = "Stored";
        track.library_id = 1;
        track.artist_id = *artist;
        track.album_id = *album;
        track.year = 2001;
        ASSERT_TRUE(db->upsert_track(track));
        ASSERT_TRUE(db->execute("UPDATE albums SET year = NULL"));
    }
    const auto album_years = [&] {
        auto db = kestu::library::Database::open(data_dir / "library.db");
        EXPECT_TRUE(db);
        auto years = db->query_texts("SELECT IFNULL(CAST(year AS TEXT), 'none') FROM albums", {});
        EXPECT_TRUE(years);
        return years ? *years : std::vector<std::string>{};
    };

    ASSERT_EQ(invoke(data + "library_get_stats").status, 0);
    EXPECT_EQ(album_years(), std::vector<std::string>{"2001"});

    {
        auto db = kestu::library::Database::open(data_dir / "library.db");
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->execute("UPDATE albums SET year = NULL"));
    }
    ASSERT_EQ(invoke(data + "library_get_stats").status, 0);
    EXPECT_EQ(album_years(), std::vector<std::string>{"none"});
}

}  // namespace

// FFmpeg loads in the background once a command needs it; what that command or the next launch
// sees of it is the whole step: the set loaded and a found folder saved, before the command's own
// change. When no command needs it, nothing is loaded or saved.
TEST(InvokeTest, ACommandThatNeedsFfmpegSeesTheWholeStep) {
    const std::string system_ffmpeg = "/usr/lib/x86_64-linux-gnu";
    if (!std::filesystem::exists(system_ffmpeg + "/libavcodec.so.59"))
        GTEST_SKIP() << "no FFmpeg in " << system_ffmpeg;
    struct Case {
        const char* commands;
        std::vector<std::string> answers;  // each one's beginning
        std::string saved;
    };
    const std::string loaded = "{\"available\":true,\"version\":\"57.";
    const std::vector<Case> cases = {
        {"close_behavior_get", {"\"quit\""}, "(none)"},  // nothing needed it
        {"ffmpeg_get_status", {loaded}, system_ffmpeg},
        // Cleared after the step saved its folder; the system's FFmpeg then serves, unsaved.
        {"ffmpeg_clear_path", {loaded}, ""},
        {"ffmpeg_auto_detect ffmpeg_clear_path", {loaded, loaded}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.commands);
        TempFolder dir;
        const auto data_dir = dir.path() / "data";
        const Result run = run_shell("env -u LD_LIBRARY_PATH " + tool() + "--data-dir '" +
                                     data_dir.string() + "' " + c.commands + " 2>/dev/null");
        EXPECT_EQ(run.status, 0) << run.out;
        std::size_t at = 0;
        for (const std::string& answer : c.answers) {
            const std::size_t end = run.out.find('\n', at);
            ASSERT_NE(end, std::string::npos) << run.out;
            EXPECT_EQ(run.out.substr(at, answer.size()), answer) << run.out;
            at = end + 1;
        }
        auto db = kestu::library::Database::open(data_dir / "library.db");
        ASSERT_TRUE(db);
        auto saved = db->get_setting("ffmpeg_path");
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->value_or("(none)"), c.saved);
    }
}
