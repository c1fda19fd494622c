// The queue commands and playlist_play through the dispatcher, against the real engine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_rig.hpp"

namespace kestu::app::commands {
namespace {

using testing::CommandTest;
using testing::eventually;
using testing::Json;

// Encodes the text as a JSON string, quotes included, so a path with a backslash or a quote still
// fits into the argument texts built by hand here.
std::string quoted(const std::string& text) {
    return json::to_text(Json(text));
}

// Adds helpers for hand-written argument texts and for waiting. An added entry may not be in the
// queue yet when queue_add returns, so tests call paths_when before they rely on a length or an
// index.
class QueueCommandsTest : public CommandTest {
  protected:
    // The extra text goes inside the inner object after play_next, so it must start with a comma,
    // as in ,"cue_end_ms":5000.
    std::string add_args(const std::string& path, bool play_next, std::string extra = "") {
        return "{\"args\":{\"path\":" + quoted(path) +
               ",\"play_next\":" + (play_next ? "true" : "false") + extra + "}}";
    }

    // The queue's paths once the engine has applied what was sent.
    std::vector<std::string> paths_when(std::size_t length) {
        // Declared outside the lambda so that the snapshot that met the length is the one read
        // below, with no second query, and so that a failed wait can print the last one seen.
        json::OrderedJson snapshot;
        EXPECT_TRUE(eventually([&] {
            snapshot = ok("queue_get");
            return snapshot["length"] == length;
        })) << snapshot.dump();
        std::vector<std::string> paths;
        for (const auto& item : snapshot["tracks"])
            paths.push_back(item["path"].get<std::string>());
        return paths;
    }

    // Expects the call to fail. A string error is returned without its JSON quotes, so callers can
    // compare its beginning directly; an error of another shape comes back as its whole text.
    std::string plain_error(std::string name, std::string_view args) {
        const Answer answer = call(std::move(name), args);
        EXPECT_FALSE(answer.ok) << answer.text();
        return answer.value.is_string() ? answer.value.get<std::string>() : answer.text();
    }
};

TEST_F(QueueCommandsTest, AddTakesTheLibrarysDetailsAndKeepsOnlyWholeRanges) {
    EXPECT_EQ(call("queue_get").text(), "{\"tracks\":[],\"current_index\":null,\"length\":0}");

    ok("queue_add", add_args(tracks.a, false));
    // Unknown to the library: no details; an end without a start is no range.
    ok("queue_add", add_args("/nowhere/x.wav", false, ",\"cue_end_ms\":5000,\"unknown\":true"));
    // The path is in the library, but only without this start, so the entry keeps its range and
    // gets no title.
    ok("queue_add", add_args(tracks.b, false, ",\"cue_start_ms\":1000,\"cue_end_ms\":2000"));
    // Called only for the wait; the indexes below need all three entries in place.
    paths_when(3);
    const auto snapshot = ok("queue_get");
    EXPECT_EQ(snapshot["tracks"][0]["title"], "Alpha");
    EXPECT_EQ(snapshot["tracks"][0]["artist"], "Artist A");
    EXPECT_TRUE(snapshot["tracks"][1]["title"].is_null());
    EXPECT_TRUE(snapshot["tracks"][1]["cue_end_ms"].is_null());
    // No library row has that CUE start.
    EXPECT_TRUE(snapshot["tracks"][2]["title"].is_null());
    EXPECT_EQ(snapshot["tracks"][2]["cue_start_ms"], 1000);
    EXPECT_EQ(snapshot["tracks"][2]["cue_end_ms"], 2000);

    // The artwork went with the entry: playing it shows the album's.
    EXPECT_EQ(ok("queue_play_index", "{\"index\":0}")["current_artwork_path"], "/art/a.png");
    EXPECT_EQ(ok("queue_get")["current_index"], 0);

    // Play-next lands right after the current entry.
    ok("queue_add", add_args(tracks.b, true));
    const auto paths = paths_when(4);
    EXPECT_EQ(paths[1], tracks.b);

    // A clear keeps the track playing and forgets the current entry.
    ok("queue_clear");
    EXPECT_EQ(paths_when(0).size(), 0u);
    EXPECT_TRUE(ok("queue_get")["current_index"].is_null());
    EXPECT_EQ(ok("player_get_status")["state"], "playing");
}

TEST_F(QueueCommandsTest, AddArgumentErrors) {
    const std::string prefix = "invalid args `args` for command `queue_add`: ";
    // Covers a missing member, an array in place of the object, a fractional start and a negative
    // end. Each detail is searched for after the shared prefix, so the rest of the wording is left
    // open.
    for (const auto& [args, detail] : std::vector<std::pair<std::string, std::string>>{
             {"{\"args\":{\"path\":\"/a\"}}", "missing field `play_next`"},
             {"{\"args\":{\"play_next\":true}}", "missing field `path`"},
             {"{\"args\":[\"/a\",true]}", "expected struct QueueAddArgs"},
             {"{\"args\":{\"path\":\"/a\",\"play_next\":false,\"cue_start_ms\":1.5}}",
              "invalid type"},
             {"{\"args\":{\"path\":\"/a\",\"play_next\":false,\"cue_end_ms\":-1}}",
              "invalid value"}}) {
        const std::string text = plain_error("queue_add", args);
        EXPECT_TRUE(text.starts_with(prefix)) << text;
        EXPECT_NE(text.find(detail), std::string::npos) << text;
    }
    // None of the refused calls may leave an entry behind.
    EXPECT_EQ(engine().get_status()->queue_length, 0u);
}

TEST_F(QueueCommandsTest, MoveAndRemoveByPosition) {
    for (const std::string& path : {tracks.a, tracks.b, std::string("/c.wav")})
        ok("queue_add", add_args(path, false));
    paths_when(3);
    ok("queue_play_index", "{\"index\":1}");  // B current

    // The queue is A, B, /c.wav with B current at 1. Taking A out and putting it back at 2 gives
    // B, /c.wav, A, so B is now at 0.
    auto moved = ok("queue_move", "{\"from\":0,\"to\":2}");
    EXPECT_EQ(moved["tracks"][2]["path"], tracks.a);
    EXPECT_EQ(moved["current_index"], 0);  // B followed its entry
    // A move onto its own position is refused, and so is a target of 3, because the last index of
    // three entries is 2.
    EXPECT_EQ(call("queue_move", "{\"from\":1,\"to\":1}").text(),
              "{\"message\":\"Failed to move track\"}");
    EXPECT_EQ(call("queue_move", "{\"from\":0,\"to\":3}").text(),
              "{\"message\":\"Failed to move track\"}");

    // Removes A from the end and leaves B and /c.wav. The same index is then out of range, so the
    // second removal fails.
    auto removed = ok("queue_remove", "{\"index\":2}");
    EXPECT_EQ(removed["length"], 2);
    EXPECT_EQ(removed["tracks"][0]["path"], tracks.b);
    EXPECT_EQ(call("queue_remove", "{\"index\":2}").text(),
              "{\"message\":\"Track not found at index\"}");

    // Beyond the end: no error, nothing new starts.
    EXPECT_EQ(ok("queue_play_index", "{\"index\":5}")["current_track"], tracks.b);

    // Both commands must refuse a negative, fractional, quoted or null index while reading the
    // arguments, before the queue is touched; the length is checked at the end.
    for (const char* command : {"queue_remove", "queue_play_index"}) {
        for (const char* value : {"-1", "1.5", "\"1\"", "null"}) {
            const std::string text = plain_error(command, std::string("{\"index\":") + value + "}");
            EXPECT_TRUE(text.starts_with(std::string("invalid args `index` for command `") +
                                         command + "`: "))
                << text;
        }
    }
    EXPECT_TRUE(plain_error("queue_move", "{\"from\":0}")
                    .ends_with("command queue_move missing required key to"));
    EXPECT_EQ(ok("queue_get")["length"], 2);
}

TEST_F(QueueCommandsTest, SaveAsPlaylistWritesTheLibraryTracksOnce) {
    EXPECT_EQ(call("queue_save_as_playlist", "{\"name\":\"Q\"}").text(),
              "{\"message\":\"Queue is empty\"}");
    // The refused save must not leave an empty playlist behind.
    EXPECT_EQ(state->db.lock()->get_playlists()->size(), 0u);

    // Four entries, of which two are written: Alpha and Beta. The unknown path and the repeated
    // Alpha both count as not found, so 2 + 2 accounts for the whole queue.
    for (const std::string& path : {tracks.a, std::string("/elsewhere.wav"), tracks.b, tracks.a})
        ok("queue_add", add_args(path, false));
    paths_when(4);
    // An empty name is accepted as it is.
    const auto saved = ok("queue_save_as_playlist", "{\"name\":\"\"}");
    EXPECT_EQ(saved.dump(), "{\"playlist_id\":1,\"tracks_added\":2,\"tracks_not_found\":2}");
    const auto written = state->db.lock()->get_playlist_tracks(1).value();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].id, alpha_id);
    EXPECT_EQ(written[1].id, beta_id);
}

TEST_F(QueueCommandsTest, PlaylistPlayReplacesTheQueue) {
    std::int64_t playlist = 0;
    {
        // The lock on the database lasts only for this block, so it is released before the
        // commands below need the database themselves.
        auto db = state->db.lock();
        playlist = db->create_playlist("Two", std::nullopt).value();
        // Beta goes before Alpha, so the answer shows that playback follows the playlist's order
        // and not that of the titles.
        const std::vector<std::int64_t> ids{beta_id, alpha_id};
        ASSERT_EQ(db->add_tracks_to_playlist(playlist, ids).value(), 2u);
        // Created straight after the first playlist, so its id is playlist + 1, which the check on
        // the empty playlist below relies on.
        ASSERT_TRUE(db->create_playlist("Empty", std::nullopt).has_value());
    }
    // An entry that must be gone from the answer, which shows that the queue is replaced and not
    // extended.
    ok("queue_add", add_args("/old.wav", false));

    // The answer already holds the new queue with entry 0 current, so no wait is needed before
    // comparing it.
    const auto played = ok("playlist_play", "{\"playlistId\":" + std::to_string(playlist) + "}");
    EXPECT_EQ(played.dump(), "{\"tracks\":[{\"path\":" + quoted(tracks.b) +
                                 ",\"cue_start_ms\":null,\"cue_end_ms\":null,\"title\":\"Beta\","
                                 "\"artist\":\"Artist B\"},{\"path\":" +
                                 quoted(tracks.a) +
                                 ",\"cue_start_ms\":null,\"cue_end_ms\":null,\"title\":\"Alpha\","
                                 "\"artist\":\"Artist A\"}],\"current_index\":0,\"length\":2}");
    const auto status = engine().status();
    EXPECT_EQ(status.current_path, tracks.b);
    EXPECT_EQ(status.state, engine::PlaybackState::Playing);

    // The album's artwork travels with Alpha's entry; the engine takes it when the entry plays.
    ASSERT_TRUE(engine().play_index(1).has_value());
    EXPECT_EQ(engine().status().current_artwork_path, "/art/a.png");

    // An empty playlist answers the queue the engine has emptied, and the track plays on.
    EXPECT_EQ(ok("playlist_play", "{\"playlistId\":" + std::to_string(playlist + 1) + "}").dump(),
              "{\"tracks\":[],\"current_index\":null,\"length\":0}");
    EXPECT_EQ(engine().status().state, engine::PlaybackState::Playing);

    for (const char* value : {"\"1\"", "1.5", "null"}) {
        const std::string text =
            plain_error("playlist_play", std::string("{\"playlistId\":") + value + "}");
        EXPECT_TRUE(text.starts_with("invalid args `playlistId` for command `playlist_play`: "))
            << text;
    }
}

}  // namespace
}  // namespace kestu::app::commands
