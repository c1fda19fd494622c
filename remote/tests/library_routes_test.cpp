// The library, search, scan and playlist routes through the real server over loopback TLS, on
// the fixture library and a scripted engine.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "command_loop.hpp"
#include "harness.hpp"
#include "library/scanner/scan_task.hpp"
#include "library/tests/database/damaged_file.hpp"
#include "library/tests/database/fixture_library.hpp"
#include "library/tests/wav_file.hpp"

namespace kestu::remote {
namespace {

using namespace std::chrono_literals;
using Ordered = nlohmann::ordered_json;
using library::testing::must;

// Answers Stop, Play and GetStatus as the engine does and logs every command it sees.
class EngineDouble {
  public:
    // The generic lambda passes each command on with its concrete type, which answer() needs to
    // choose its branch. The double refers to the rig's engine, so it must be destroyed before the
    // rig; the tests keep it as a local while the fixture owns the rig.
    explicit EngineDouble(testing::FakeEngine& engine) : engine_(engine), loop_(engine) {
        loop_.start([this](auto& command) { answer(command); });
    }
    std::vector<std::string> log() { return loop_.log(); }
    // Copies the current status and replaces just the queue, so the other fields stay as they
    // were. Both a GetStatus command and a direct read of the slot then see the new queue.
    void set_queue(std::vector<engine::QueueItem> queue) {
        engine::EngineStatus status = engine_.status->copy();
        status.queue = std::move(queue);
        engine_.status->publish(status);
    }

  private:
    template <class T>
    void answer(T& command) {
        namespace c = engine::command;
        // The branches are chosen at compile time, because the command types differ in their
        // fields and some have no reply. A command without a branch is dropped here with no reply
        // and no note.
        if constexpr (std::is_same_v<T, c::Stop>) {
            loop_.note("stop");
            command.reply.send({});
        } else if constexpr (std::is_same_v<T, c::Play>) {
            loop_.note("play");
            command.reply.send({});
        } else if constexpr (std::is_same_v<T, c::GetStatus>) {
            // Answered without a note, so a test that counts log entries does not depend on how
            // often the status is asked for.
            command.reply.send(engine_.status->copy());
        } else if constexpr (std::is_same_v<T, c::ClearQueue>) {
            loop_.note("clear");
        } else if constexpr (std::is_same_v<T, c::AddToQueue>) {
            // A missing title or artwork path is logged as "-", so a track without artwork reads
            // "add Episode 1 -".
            loop_.note(fmt::format("add {} {}", command.track.title.value_or("-"),
                                   command.track.artwork_path.value_or("-")));
        } else if constexpr (std::is_same_v<T, c::SetTrackMetadata>) {
            loop_.note(fmt::format("metadata {}", command.title.value_or("-")));
        }
    }

    testing::FakeEngine& engine_;
    testing::CommandLoop loop_;
};

// The data of the answer to a GET of `target`, which must succeed.
Ordered answer_data(testing::Client& client, const std::string& target) {
    auto answer = client.get(target);
    EXPECT_EQ(answer.status, 200u) << target << ": " << answer.body;
    // A failed expectation above does not stop the test, but an answer that is not JSON throws
    // here, after its text has been reported. The ordered JSON type keeps the keys as they were
    // sent, which the key order tests rely on.
    return Ordered::parse(answer.body).at("data");
}

// Keeps the order of the list. An item whose title is missing or null throws, so use it on lists
// where each item has one.
std::vector<std::string> titles(const Ordered& list) {
    std::vector<std::string> out;
    for (const auto& item : list)
        out.push_back(item.at("title").get<std::string>());
    return out;
}

class LibraryRoutesTest : public ::testing::Test {
  protected:
    // GoogleTest builds the fixture anew for each test, so one test's playlists and caches do not
    // reach another. The library is filled before the server takes over the database, and the rig
    // comes before the client because the client needs its port.
    LibraryRoutesTest() {
        auto db = library::testing::open_database(dir_.path() / "library.db");
        fixture_ = library::testing::build_fixture_library(db);
        rig_.emplace(ServerOptions{}, std::nullopt, nullptr, std::move(db));
        client_.emplace(rig_->port);
    }

    testing::Response get(std::string target) { return client_->get(std::move(target)); }
    Ordered data(const std::string& target) { return answer_data(*client_, target); }

    // The order of the members matters: they are destroyed from the last to the first, so the
    // client goes first, then the rig stops the server, and the folder with the database file goes
    // last.
    library::testing::TempFolder dir_;
    library::testing::FixtureLibrary fixture_;
    std::optional<testing::ServerRig> rig_;
    std::optional<testing::Client> client_;
};

TEST_F(LibraryRoutesTest, StatisticsAndOneTrackInTheirWireForm) {
    const std::string stats = get("/api/library/stats").body;
    // The opening brace and the closing ones in the checks below pin the first and the last key of
    // the object, not just their presence.
    EXPECT_TRUE(stats.starts_with("{\"data\":{\"track_count\":12,")) << stats;
    EXPECT_NE(stats.find("\"total_duration\":{\"secs\":"), std::string::npos) << stats;
    EXPECT_NE(stats.find("\"hires_track_count\":2}}"), std::string::npos) << stats;

    const Ordered dawn = data(fmt::format("/api/library/tracks/{}", fixture_.track("Dawn")));
    std::vector<std::string> keys;
    for (const auto& [key, value] : dawn.items())
        keys.push_back(key);
    // Compares the whole list in the order sent, so a key that is added, dropped, renamed or moved
    // fails the test.
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "id", "path", "title", "artist", "album", "album_artist", "album_id",
                        "artist_id", "track_number", "disc_number", "year", "genre", "duration",
                        "sample_rate", "bit_depth", "channels", "bitrate", "codec", "file_size",
                        "library_id", "added_at", "modified_at", "play_count", "last_played",
                        "rating", "cue_sheet_path", "cue_track_number", "cue_start_ms",
                        "cue_end_ms"}));
    const std::string body =
        get(fmt::format("/api/library/tracks/{}", fixture_.track("Dawn"))).body;
    // Checked in the raw text because a parsed 200 and 200.0 compare equal, and the decimal part
    // is what matters here.
    EXPECT_NE(body.find("\"duration\":200.0,"), std::string::npos) << body;
    EXPECT_NE(body.find("\"cue_sheet_path\":null,\"cue_track_number\":null,\"cue_start_ms\":null,"
                        "\"cue_end_ms\":null}}"),
              std::string::npos)
        << body;

    const Ordered closing = data(fmt::format("/api/library/tracks/{}", fixture_.track("Closing")));
    // This CUE track starts six minutes into its file (360000 ms) and has no end, which is
    // answered as null and not as 0.
    EXPECT_EQ(closing.at("cue_start_ms"), 360000);
    EXPECT_TRUE(closing.at("cue_end_ms").is_null());
    EXPECT_TRUE(data(fmt::format("/api/library/tracks/{}", fixture_.track("Untitled")))
                    .at("artist")
                    .is_null());
}

// A library as a scan writes it from files: an album answers the year most of its tracks carry,
// and the performer of a CUE sheet is an artist whose tracks are the sheet's.
TEST(ScannedLibraryRoutesTest, AlbumsAnswerTheirTracksYearAndCueArtistsListTheirTracks) {
    namespace fs = std::filesystem;
    using library::testing::write_wav;
    library::testing::TempFolder dir;
    const fs::path music = dir.path() / "music";
    const fs::path first = music / "Alpha" / "First";
    // Two of the three files say 2001, so the album must answer 2001. Taking the smallest year
    // would give 1999, and an average about 2000.
    for (const auto& [file, year] : {std::pair{"01.wav", "2001"}, std::pair{"02.wav", "1999"},
                                     std::pair{"03.wav", "2001"}}) {
        // The tags are RIFF INFO fields: INAM is the title, IART the artist, IPRD the album and
        // ICRD the date.
        write_wav(first / file, 800,
                  {{"INAM", file}, {"IART", "Alpha"}, {"IPRD", "First"}, {"ICRD", year}});
    }
    const fs::path live = music / "Beta" / "Live";
    write_wav(live / "live.wav", 16'000);  // 2 s
    // The temporary stream is closed at the end of this statement, so the sheet is complete on
    // disk before the scan. INDEX counts minutes, seconds and frames: 00:01:00 is one second,
    // which puts both tracks inside the two-second file. PERFORMER stands once at the top, and the
    // tracks carry none of their own.
    std::ofstream(live / "live.cue") << "PERFORMER \"Beta\"\nTITLE \"Live\"\n"
                                        "FILE \"live.wav\" WAVE\n"
                                        "  TRACK 01 AUDIO\n    TITLE \"Opening\"\n"
                                        "    INDEX 01 00:00:00\n"
                                        "  TRACK 02 AUDIO\n    TITLE \"Closing\"\n"
                                        "    INDEX 01 00:01:00\n";
    library::FolderScanRequest request;
    request.db_path = dir.path() / "library.db";
    request.folder = music.string();
    request.folder_path = music;
    request.artwork_dir = dir.path() / "artwork_cache";
    request.cancel_flag = std::make_shared<std::atomic<bool>>(false);
    // Calls the scan task directly instead of going through the scan route, so the library is
    // written by the time the server opens it.
    auto scanned = library::scan_folder_task(request);
    ASSERT_TRUE(scanned) << scanned.error();

    testing::ServerRig rig(ServerOptions{}, std::nullopt, nullptr,
                           library::testing::open_database(request.db_path));
    testing::Client client(rig.port);
    const auto data = [&](const std::string& target) { return answer_data(client, target); };
    std::map<std::string, Ordered> albums;
    // Keyed by title, so the checks do not depend on the order of the album list.
    for (const auto& album : data("/api/library/albums"))
        albums[album.at("title").get<std::string>()] = album;
    // Stops here if an album is missing, since operator[] below would quietly add a null entry for
    // it.
    ASSERT_TRUE(albums.contains("First") && albums.contains("Live"));
    EXPECT_EQ(albums["First"].at("year"), 2001);
    EXPECT_TRUE(albums["Live"].at("year").is_null());  // CUE tracks carry no year

    std::optional<std::int64_t> beta;
    for (const auto& artist : data("/api/library/artists")) {
        if (artist.at("name") == "Beta")
            beta = artist.at("id").get<std::int64_t>();
    }
    ASSERT_TRUE(beta);
    auto beta_titles = titles(data(fmt::format("/api/library/artists/{}/tracks", *beta)));
    // The order of an artist's tracks is not under test, so both sides are compared sorted.
    std::ranges::sort(beta_titles);
    EXPECT_EQ(beta_titles, (std::vector<std::string>{"Closing", "Opening"}));
    EXPECT_EQ(data(fmt::format("/api/library/artists/{}/albums", *beta)).size(), 1u);
}

// The headless server's library file damaged after the open: the route that meets the damage
// names the file and how to start afresh, not SQLite's words alone.
TEST(DamagedLibraryRoutesTest, TheAnswerNamesTheDamagedFileAndItsLogFiles) {
    library::testing::TempFolder dir;
    const std::filesystem::path file = dir.path() / "library.db";
    library::testing::write_library(file, 300);
    // The pages are overwritten before the server opens the file. The open must still succeed, so
    // that the error first shows when the route reads the tracks.
    library::testing::overwrite_track_pages(file, 1, 4);
    testing::ServerRig rig(ServerOptions{}, std::nullopt, nullptr,
                           library::testing::open_database(file));
    testing::Client client(rig.port);
    // The limit lies above the 300 the library was written with, so the read cannot stop at a full
    // page before it meets the damage.
    const auto answer = client.get("/api/library/tracks?limit=500");
    EXPECT_EQ(answer.status, 500u);
    const auto body = Ordered::parse(answer.body);
    // SQLite's own message comes first, then a blank line and the advice. The advice is built by
    // the library's own function from the same path, so its wording is not repeated here.
    EXPECT_EQ(body.at("error"), "database disk image is malformed\n\n" +
                                    library::damaged_library_text(file));
}

TEST_F(LibraryRoutesTest, RefusedRequestsAndMissingRecords) {
    struct Case {
        std::string target;
        unsigned status;
        std::string body;
    };
    // Refusals take two forms: a JSON object with error and code for a missing record, and plain
    // text when the path or query cannot be read. In a query a bare + stands for a space, so +5 is
    // no number. The offset of twenty nines is above the largest unsigned 64-bit value,
    // 18446744073709551615. The last four cases are well formed but match nothing, and get an
    // empty list with 200, even for negative ids.
    const std::vector<Case> cases = {
        {"/api/library/tracks/99999", 404, R"({"error":"Track not found","code":404})"},
        {"/api/library/tracks/abc", 400, "Invalid URL: Cannot parse `abc` to a `i64`"},
        {"/api/library/tracks?limit=+5", 400,
         "Failed to deserialize query string: limit: invalid digit found in string"},
        {"/api/library/tracks?limit=-1", 400,
         "Failed to deserialize query string: limit: invalid digit found in string"},
        {"/api/library/tracks?limit=", 400,
         "Failed to deserialize query string: limit: cannot parse integer from empty string"},
        {"/api/library/tracks?limit=1&limit=2", 400,
         "Failed to deserialize query string: duplicate field `limit`"},
        {"/api/library/albums?offset=99999999999999999999&limit=1", 400,
         "Failed to deserialize query string: offset: number too large to fit in target type"},
        {"/api/library/albums/abc/tracks", 400, "Invalid URL: Cannot parse `abc` to a `i64`"},
        {"/api/library/folders/tracks", 400,
         "Failed to deserialize query string: missing field `path`"},
        {"/api/library/search", 400, "Failed to deserialize query string: missing field `q`"},
        {"/api/library/albums/999999/tracks", 200, R"({"data":[]})"},
        {"/api/library/albums/-1/tracks", 200, R"({"data":[]})"},
        {"/api/library/tracks?library_id=-3", 200, R"({"data":[]})"},
        {"/api/library/tracks?limit=0", 200, R"({"data":[]})"},
    };
    for (const Case& c : cases) {
        auto answer = get(c.target);
        // The target is printed with a failure, and the loop goes on, so one wrong case does not
        // hide the others.
        EXPECT_EQ(answer.status, c.status) << c.target;
        EXPECT_EQ(answer.body, c.body) << c.target;
    }
}

TEST_F(LibraryRoutesTest, TrackPagesFollowLimitOffsetAndLibrary) {
    EXPECT_EQ(data("/api/library/tracks").size(), 12u);
    // %2B is an encoded plus sign, so the server reads +5 and accepts it as 5.
    EXPECT_EQ(data("/api/library/tracks?limit=%2B5").size(), 5u);
    // A parameter the route does not know is ignored rather than refused.
    const Ordered all = data("/api/library/tracks?unknown=1");
    const Ordered page = data("/api/library/tracks?limit=2&offset=3");
    ASSERT_EQ(page.size(), 2u);
    // The offset counts from zero: offset 3 skips three tracks, so the page begins with the
    // fourth. This also needs both requests to list the tracks in the same order.
    EXPECT_EQ(page[0], all[3]);
    EXPECT_EQ(titles(data(fmt::format("/api/library/tracks?library_id={}",
                                      fixture_.podcast_library))),
              std::vector<std::string>{"Episode 1"});
}

TEST_F(LibraryRoutesTest, AlbumListIsCachedWholeAndPagedFromTheDatabase) {
    const Ordered albums = data("/api/library/albums");
    ASSERT_EQ(albums.size(), 4u);
    EXPECT_EQ(albums[0].at("title"), "First Light");
    EXPECT_EQ(albums[0].at("group_count"), 2);
    std::vector<std::string> keys;
    for (const auto& [key, value] : albums[0].items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "artist_id", "artist_name", "year",
                                              "genre", "track_count", "duration", "artwork_path",
                                              "folder_path", "group_count"}));
    // The first whole list filled the cache: an empty push is answered from then on, pages
    // still come from the database.
    rig_->state->set_album_cache({});
    // An offset without a limit does not make a page: this is still answered from the emptied
    // cache.
    EXPECT_EQ(get("/api/library/albums?offset=2").body, R"({"data":[]})");
    // With both given the database answers: an offset of 1 leaves three of the four albums, and
    // the limit takes two.
    EXPECT_EQ(data("/api/library/albums?limit=2&offset=1").size(), 2u);
    EXPECT_EQ(get("/api/library/albums?limit=0").body, R"({"data":[]})");
    // This limit is 2^63, one more than a signed 64-bit integer can hold. It must be accepted and
    // give the four albums, not an error or an empty list.
    EXPECT_EQ(data("/api/library/albums?limit=9223372036854775808").size(), 4u);

    const Ordered artists = data("/api/library/artists");
    ASSERT_EQ(artists.size(), 3u);
    EXPECT_TRUE(rig_->state->artist_cache().has_value());
    // This is not alphabetical order, which would put Dusk before Noon. The album is looked up
    // with its artist as well as its title.
    EXPECT_EQ(titles(data(fmt::format("/api/library/albums/{}/tracks",
                                      fixture_.album("First Light", "Alpha Band")))),
              (std::vector<std::string>{"Dawn", "Noon", "Dusk"}));
    EXPECT_EQ(data(fmt::format("/api/library/artists/{}/albums", fixture_.artist("Alpha Band")))
                  .size(),
              2u);
}

TEST_F(LibraryRoutesTest, FoldersAndTheTracksDirectlyInOne) {
    const Ordered tree = data("/api/library/folders");
    ASSERT_FALSE(tree.empty());
    EXPECT_TRUE(tree[0].contains("children"));
    EXPECT_TRUE(rig_->state->folder_cache().has_value());
    // Decodes to /music/Alpha Band/First Light. Dusk is on the same album but must not be listed,
    // since only tracks directly in the folder count.
    const auto folder = "/api/library/folders/tracks?path=%2Fmusic%2FAlpha%20Band%2FFirst%20Light";
    EXPECT_EQ(titles(data(folder)), (std::vector<std::string>{"Dawn", "Noon"}));
    // A slash at the end names the same folder, and the extra sort parameter is accepted.
    EXPECT_EQ(titles(data(std::string(folder) + "%2F&sort=name")),
              (std::vector<std::string>{"Dawn", "Noon"}));
    // Paths are compared with their case: /music/misc holds a track of the fixture, /MUSIC/misc
    // holds none.
    EXPECT_EQ(get("/api/library/folders/tracks?path=%2FMUSIC%2Fmisc").body, R"({"data":[]})");
    // An empty path is still a given path, so it finds nothing instead of being refused as a
    // missing field.
    EXPECT_EQ(get("/api/library/folders/tracks?path=").body, R"({"data":[]})");
}

TEST_F(LibraryRoutesTest, SearchWithoutAnIndexAndTheScanMessage) {
    // The rig was built without a search index, and here the SQL wildcards in the query keep their
    // meaning: %25 decodes to %, which matches all twelve tracks, and the _ in D_wn stands for one
    // character.
    EXPECT_EQ(data("/api/library/search?q=%25").size(), 12u);
    EXPECT_EQ(titles(data("/api/library/search?q=D_wn")), std::vector<std::string>{"Dawn"});
    EXPECT_EQ(get("/api/library/search?q=a&limit=0").body, R"({"data":[]})");
    const Ordered all = data("/api/library/search_all?q=Hit&offset=3");
    std::vector<std::string> keys;
    for (const auto& [key, value] : all.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"artists", "albums", "tracks", "folders"}));
    // The offset of 3 is not applied to albums: the library has four, so skipping three could
    // leave one at most.
    EXPECT_EQ(all.at("albums").size(), 2u);
    EXPECT_EQ(all.at("tracks").size(), 3u);
    // A group without hits is still sent, as an empty list.
    EXPECT_TRUE(all.at("folders").empty());

    struct Case {
        std::string body;
        unsigned status;
        std::string answer;
    };
    // Missing and null paths both count as none, and repeated paths are counted as given, so /x
    // three times makes 3. In the last case the request is an array, whose first element is taken
    // as the paths field.
    const std::vector<Case> cases = {
        {"{}", 200, R"({"data":{"status":"started","message":"Scan initiated for 0 paths"}})"},
        {R"({"paths":null})", 200,
         R"({"data":{"status":"started","message":"Scan initiated for 0 paths"}})"},
        {R"({"paths":["/x","/x","/x"]})", 200,
         R"({"data":{"status":"started","message":"Scan initiated for 3 paths"}})"},
        {R"([["/nowhere"]])", 200,
         R"({"data":{"status":"started","message":"Scan initiated for 1 paths"}})"},
    };
    for (const Case& c : cases) {
        auto answer = client_->post_json("/api/library/scan", c.body);
        EXPECT_EQ(answer.status, c.status) << c.body;
        EXPECT_EQ(answer.body, c.answer) << c.body;
    }
    // An array form must hold the field, so [] is refused, while the object {} passes with no
    // paths. The status is 422 because the JSON is valid but has the wrong shape.
    auto empty = client_->post_json("/api/library/scan", "[]");
    EXPECT_EQ(empty.status, 422u);
    EXPECT_NE(empty.body.find("struct ScanRequest with 1 element"), std::string::npos)
        << empty.body;
    EXPECT_EQ(client_->post_json("/api/library/scan", R"({"paths":[1]})").status, 422u);

    // A NUL in any path refuses the whole request before a scan starts: the system would
    // read the name only up to it.
    std::vector<std::vector<std::string>> started;
    // The starter writes to a local of this test and stays set in the state, so no scan may be
    // requested once the test body has ended.
    rig_->state->set_scan_starter([&](std::vector<std::string> paths) { started.push_back(paths); });
    // The raw string keeps the escape as typed, and the server's JSON parser turns it into the
    // NUL. The first path is valid, which shows that one bad path holds back the others too.
    auto nul = client_->post_json("/api/library/scan", R"({"paths":["/music","/x\u0000/etc"]})");
    EXPECT_EQ(nul.status, 400u);
    EXPECT_EQ(nul.body, R"({"error":"The path must not hold a NUL character","code":400})");
    EXPECT_TRUE(started.empty());
    // Shows that the starter is really connected, so the empty list above means the request was
    // refused.
    EXPECT_EQ(client_->post_json("/api/library/scan", R"({"paths":["/music"]})").status, 200u);
    EXPECT_EQ(started, (std::vector<std::vector<std::string>>{{"/music"}}));
}

TEST_F(LibraryRoutesTest, PlaylistsListCreateExtendAndDelete) {
    const Ordered listed = data("/api/playlists");
    std::vector<std::string> names;
    for (const auto& p : listed)
        names.push_back(p.at("name").get<std::string>());
    // The list comes sorted by name, and the checks by index below rely on that order.
    EXPECT_EQ(names, (std::vector<std::string>{"Empty", "Road Trip", "Smart Rock"}));
    EXPECT_EQ(listed[0].at("track_count"), 0);
    // As with the track duration, the raw text shows that zero is sent as 0.0.
    EXPECT_NE(get("/api/playlists").body.find("\"track_count\":0,\"duration\":0.0,"),
              std::string::npos);
    EXPECT_EQ(listed[2].at("is_smart"), true);
    // The rules travel as one string, not as nested JSON.
    EXPECT_TRUE(listed[2].at("smart_rules").is_string());

    auto created = client_->post_json("/api/playlists", R"({"name":"Mix","description":null})");
    ASSERT_EQ(created.status, 200u) << created.body;
    const std::int64_t id = Ordered::parse(created.body).at("data").at("id");
    // The answer holds the id and nothing else. The doubled braces are how fmt writes single ones.
    EXPECT_EQ(created.body, fmt::format(R"({{"data":{{"id":{}}}}})", id));
    EXPECT_EQ(client_->post_json("/api/playlists", R"({"description":"x"})").status, 422u);

    const std::string tracks = fmt::format("/api/playlists/{}/tracks", id);
    // Noon is sent twice. The second request is answered like the first, but the playlist keeps
    // one entry, at its first place.
    for (const char* title : {"Noon", "Dusk", "Noon"}) {
        auto added = client_->post_json(
            tracks, fmt::format(R"({{"track_id":{}}})", fixture_.track(title)));
        EXPECT_EQ(added.body, R"({"data":null})");
    }
    EXPECT_EQ(titles(data(tracks)), (std::vector<std::string>{"Noon", "Dusk"}));
    auto missing = client_->post_json(tracks, R"({"track_id":-1})");
    EXPECT_EQ(missing.status, 500u);
    // No track has the id -1, so the database refuses the row, and its message is passed on with a
    // 500 rather than a 404.
    EXPECT_EQ(missing.body, R"({"error":"FOREIGN KEY constraint failed","code":500})");
    // The id must be a JSON integer: neither 5.0 nor the string "5" is converted.
    EXPECT_EQ(client_->post_json(tracks, R"({"track_id":5.0})").status, 422u);
    EXPECT_EQ(client_->post_json(tracks, R"({"track_id":"5"})").status, 422u);

    namespace http = boost::beast::http;
    const std::string one = fmt::format("/api/playlists/{}", id);
    EXPECT_EQ(client_->request(http::verb::delete_, one).body, R"({"data":null})");
    // Asking for the tracks of a deleted playlist gives an empty list, not a 404.
    EXPECT_EQ(get(tracks).body, R"({"data":[]})");
    // Deleting a playlist removes its entries, while the tracks themselves stay in the library.
    EXPECT_EQ(data("/api/library/tracks").size(), 12u);
    EXPECT_EQ(client_->request(http::verb::delete_, one).body,
              R"({"error":"Playlist not found","code":404})");
    // -1 can be read as an id and simply is not found; abc cannot be read as one, hence 400
    // instead of 404.
    EXPECT_EQ(client_->request(http::verb::delete_, "/api/playlists/-1").status, 404u);
    EXPECT_EQ(client_->request(http::verb::delete_, "/api/playlists/abc").status, 400u);
}

TEST_F(LibraryRoutesTest, PlayingAPlaylistSendsStopClearAddsMetadataPlay) {
    // Must be running before the play request, since nothing else here answers the commands that
    // carry a reply.
    EngineDouble engine(rig_->engine);
    auto subscriber = rig_->state->subscribe();
    auto empty = client_->request(boost::beast::http::verb::post,
                                  fmt::format("/api/playlists/{}/play", fixture_.playlist("Empty")));
    EXPECT_EQ(empty.body, R"({"error":"Playlist is empty","code":400})");
    // The empty playlist is refused before the first command goes out, so what was playing is
    // neither stopped nor cleared.
    EXPECT_TRUE(engine.log().empty());

    auto played = client_->request(
        boost::beast::http::verb::post,
        fmt::format("/api/playlists/{}/play", fixture_.playlist("Road Trip")));
    ASSERT_EQ(played.status, 200u) << played.body;
    EXPECT_TRUE(played.body.starts_with("{\"data\":{\"state\":")) << played.body;
    const std::vector<std::string> log = engine.log();
    // Seven entries: stop, clear, three adds, metadata and play. Asserted, because the lines below
    // index into the log.
    ASSERT_EQ(log.size(), 7u);
    EXPECT_EQ(log[0], "stop");
    EXPECT_EQ(log[1], "clear");
    EXPECT_TRUE(log[2].starts_with("add Dusk /")) << log[2];  // First Light has artwork
    EXPECT_EQ(log[3], "add Episode 1 -");
    EXPECT_TRUE(log[4].starts_with("add Dawn /")) << log[4];
    // The metadata is that of the first track in the playlist, sent after the last add and before
    // play.
    EXPECT_EQ(log[5], "metadata Dusk");
    EXPECT_EQ(log[6], "play");
}

TEST_F(LibraryRoutesTest, SavingTheQueueKeepsItsOrder) {
    EngineDouble engine(rig_->engine);
    auto save = [&](std::string body) { return client_->post_json("/api/playlists/from-queue", body); };
    // The name consists of a space, the ideographic space U+3000 and a tab, so trimming must know
    // Unicode spaces. The queue is empty at this point too, which shows that the name is checked
    // first.
    EXPECT_EQ(save(R"({"name":" \u3000\t"})").body,
              R"({"error":"Playlist name cannot be empty","code":400})");
    EXPECT_EQ(save(R"({"name":"Q"})").body, R"({"error":"Queue is empty","code":400})");

    // The items carry a path and no title, so the server has to find their tracks in the library.
    auto plain = [](std::string path) {
        engine::QueueItem item;
        item.path = std::move(path);
        return item;
    };
    engine::QueueItem middle = plain("/music/Zeta Trio/Live Set/live.flac");
    // One file holds several CUE tracks, so its path alone does not tell which is meant. The start
    // at 180000 ms, three minutes in, picks Middle.
    middle.cue_start_ms = 180000;
    // Of the five items three are saved: the second Dawn is a repeat, and the last path is not in
    // the library. Neither makes the request fail.
    engine.set_queue({plain("/music/Alpha Band/First Light/01 Dawn.flac"), middle,
                      plain("/music/misc/untitled.wav"),
                      plain("/music/Alpha Band/First Light/01 Dawn.flac"), plain("/not/known.flac")});
    auto saved = save(R"({"name":"  Night drive "})");
    ASSERT_EQ(saved.status, 200u) << saved.body;
    const Ordered answer = Ordered::parse(saved.body).at("data");
    // The spaces around the name are trimmed, the one inside it stays.
    EXPECT_EQ(answer.at("name"), "Night drive");
    EXPECT_EQ(answer.at("track_count"), 3);
    EXPECT_EQ(titles(data(fmt::format("/api/playlists/{}/tracks", answer.at("id").get<std::int64_t>()))),
              (std::vector<std::string>{"Dawn", "Middle", "Untitled"}));
}

}  // namespace
}  // namespace kestu::remote
