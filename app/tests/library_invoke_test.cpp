// kestu-invoke against a scanned library: page tracks, list albums and artists, search, build a
// playlist and a smart playlist, export the playlist as M3U and import it again.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "base/testing/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using kestu::base::testing::TempFolder;
using nlohmann::json;

// Runs the built kestu-invoke program as a new process for each command, so what one command
// stores must be found in the data folder by the next. The helper turns a command and its JSON
// arguments into a shell line and returns the parsed output with the exit status. The test chains
// such calls and feeds ids from earlier answers into later ones, so the scan must come first: the
// albums, playlists and M3U round trip all rest on its rows. sox and metaflac must be installed,
// since the test makes its own music.
struct Invoked {
    json answer;
    int status = -1;
};

// Runs the tool with the data folder and one command; arguments go through a file-free quoting
// of single quotes.
Invoked invoke(const fs::path& data, const std::string& command, const json& args) {
    const char* build = std::getenv("KESTU_BINARY_DIR");
    EXPECT_NE(build, nullptr);
    std::string quoted = args.dump();
    // Within single quotes the shell takes everything literally but the quote itself, so it's
    // becomes it'\''s. The step of 4 passes the whole replacement; a shorter one would find the
    // quotes just inserted and never end.
    for (std::size_t at = 0; (at = quoted.find('\'', at)) != std::string::npos; at += 4)
        quoted.replace(at, 1, "'\\''");
    // Only the arguments are escaped: the data folder must hold no single quote. stderr is dropped
    // so that the parser sees the answer alone.
    const std::string line = std::string(build ? build : ".") + "/bin/kestu-invoke --data-dir '" +
                             data.string() + "' " + command + " '" + quoted + "' 2>/dev/null";
    std::string out;
    FILE* pipe = popen(line.c_str(), "r");
    char chunk[4096];
    // Drains the pipe before pclose waits, because a child with more output than the pipe holds
    // cannot finish until someone reads it.
    for (std::size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        out.append(chunk, n);
    const int status = pclose(pipe);
    Invoked result;
    // pclose returns a wait status, not an exit code. Anything but a normal exit becomes -1 and
    // fails the check for 0 below.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // With exceptions off, output that is not JSON gives a discarded value instead of a throw, so
    // the check below can still print the raw text.
    result.answer = json::parse(out, nullptr, false);
    EXPECT_EQ(result.status, 0) << command << " " << args.dump() << ": " << out;
    return result;
}

std::vector<std::int64_t> ids_of(const json& tracks) {
    std::vector<std::int64_t> ids;
    for (const json& track : tracks)
        ids.push_back(track["id"]);
    return ids;
}

TEST(LibraryInvokeTest, BrowsesSearchesAndMovesPlaylistsThroughM3u) {
    const TempFolder folder("kestu-libinvoke");
    const fs::path& dir = folder.path();
    const fs::path music = dir / "music";
    const fs::path data = dir / "data";
    fs::create_directories(music);
    for (const char* title : {"Tone One", "Tone Two", "Tone Three"}) {
        const fs::path file = music / (std::string(title) + ".flac");
        // The shared artist and album tags make three files group into one album and one artist.
        // The && passes a failure of sox on to the assertion.
        const std::string make = "sox -n -r 44100 -c 2 -b 16 '" + file.string() +
                                 "' synth 0.2 sine 440 2>/dev/null && metaflac "
                                 "--set-tag='TITLE=" +
                                 title +
                                 "' --set-tag='ARTIST=Kestu Band' --set-tag='ALBUM=Test Tones' "
                                 "--set-tag=GENRE=Ambient '" +
                                 file.string() + "'";
        ASSERT_EQ(std::system(make.c_str()), 0);
    }

    EXPECT_EQ(invoke(data, "library_scan_folder", {{"path", music.string()}}).answer["files_added"],
              3);
    // Pages of two over three tracks: offset 0 gives two, offset 2 the one left.
    const json first =
        invoke(data, "library_get_tracks_paginated", {{"limit", 2}, {"offset", 0}}).answer;
    const json rest =
        invoke(data, "library_get_tracks_paginated", {{"limit", 2}, {"offset", 2}}).answer;
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(rest.size(), 1u);
    const json albums = invoke(data, "library_get_albums", json::object()).answer;
    ASSERT_EQ(albums.size(), 1u);
    EXPECT_EQ(albums[0]["title"], "Test Tones");
    EXPECT_EQ(albums[0]["track_count"], 3);
    const json artists = invoke(data, "library_get_artists", json::object()).answer;
    ASSERT_EQ(artists.size(), 1u);
    EXPECT_EQ(artists[0]["name"], "Kestu Band");
    // A one-shot run loads no stored folder tree: the folder list is built for the command.
    const json folders = invoke(data, "library_get_folders", json::object()).answer;
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0]["track_count"], 3);

    const json found = invoke(data, "library_search_all", {{"query", "tone"}}).answer;
    EXPECT_EQ(found["tracks"].size(), 3u);
    // Among the tags only the artist holds this word, here in lower case.
    const json band = invoke(data, "library_search_all", {{"query", "kestu"}}).answer;
    EXPECT_EQ(band["artists"].size(), 1u);

    // The reverse of the paged order, so a playlist that came back in library order would fail the
    // last comparison.
    const std::vector<std::int64_t> order = {rest[0]["id"], first[1]["id"], first[0]["id"]};
    const std::int64_t mix = invoke(data, "playlist_create", {{"name", "Mix"}}).answer;
    EXPECT_EQ(
        invoke(data, "playlist_add_tracks", {{"playlistId", mix}, {"trackIds", order}}).answer, 3);
    // The rules travel as a string of JSON inside the JSON arguments. No track is added by hand;
    // the rule must find all three.
    const std::int64_t smart =
        invoke(data, "smart_playlist_create",
               {{"name", "Band"},
                {"rulesJson",
                 R"({"id":0,"name":"Band","rules":[{"field":"Artist","operator":"Equals",)"
                 R"("value":{"String":"Kestu Band"}}],"match_all":true})"}})
            .answer;
    EXPECT_EQ(invoke(data, "playlist_get_tracks", {{"playlistId", smart}}).answer.size(), 3u);

    const fs::path m3u = dir / "Mix.m3u";
    EXPECT_EQ(invoke(data, "playlist_export_m3u",
                     {{"playlistId", mix}, {"outputPath", m3u.string()}, {"relativePaths", true}})
                  .answer,
              3);
    const json imported = invoke(data, "playlist_import_m3u", {{"m3uPath", m3u.string()}}).answer;
    EXPECT_EQ(imported["tracks_added"], 3);
    EXPECT_EQ(imported["tracks_missing"], 0);
    const json copy =
        invoke(data, "playlist_get_tracks", {{"playlistId", imported["playlist_id"]}}).answer;
    EXPECT_EQ(ids_of(copy), order);
    const json lists = invoke(data, "playlist_list", json::object()).answer;
    EXPECT_EQ(lists.size(), 3u);  // Band, Mix, Mix_2
}

}  // namespace
