// The player and equaliser commands through the dispatcher, against the real engine on virtual
// devices and a library that knows two tracks.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/log_testing.hpp"
#include "engine/tests/playing_status.hpp"
#include "command_rig.hpp"

namespace kestu::app::commands {
namespace {

using testing::CommandTest;
using testing::eventually;
using testing::Json;

// `value_json` is pasted in unchanged, so it must already be JSON: `args_of("volume", "0.5")`
// gives `{"volume":0.5}`, and a string has to go through `quoted` first. The key is not escaped
// either. Pasting raw text is what lets the tests send exact spellings such as `1500.0` or `-0.2`.
std::string args_of(std::string_view key, const std::string& value_json) {
    return "{\"" + std::string(key) + "\":" + value_json + "}";
}

// Serialises the text as a JSON string, surrounding quotes included, so that backslashes or quotes
// in a file path are escaped. It builds arguments as well as expected answers, which keeps both
// sides escaped alike.
std::string quoted(const std::string& text) {
    return json::to_text(Json(text));
}

// Adds two shorthands to the command fixture. googletest builds a new fixture object for each
// test, so the tests here do not rely on one another's order.
class PlayerCommandsTest : public CommandTest {
  protected:
    // Asks through the dispatcher, so the tests see the JSON a caller would get and not the
    // engine's own snapshot, which they read with `engine().get_status()` where that is what
    // matters.
    json::OrderedJson status() { return ok("player_get_status"); }

    // The answer of a call that must fail with a bare string starting with `prefix`.
    std::string plain_error(std::string name, std::string_view args) {
        // The checks here are EXPECT and not ASSERT because a fatal googletest assertion can only
        // be used in a function that returns void.
        const Answer answer = call(std::move(name), args);
        EXPECT_FALSE(answer.ok) << answer.text();
        EXPECT_TRUE(answer.value.is_string()) << answer.text();
        // An answer of another type becomes an empty string, so the caller's comparison fails
        // normally where `get<std::string>()` would throw.
        return answer.value.is_string() ? answer.value.get<std::string>() : std::string();
    }
};

TEST_F(PlayerCommandsTest, AFreshEngineAnswersEveryKeyInOrder) {
    // The whole text is compared, which also pins what a parsed comparison could let through: the
    // order of the keys, unknown values written as null and not left out, and `1.0` and `0.0`
    // keeping their fraction.
    EXPECT_EQ(call("player_get_status").text(),
              "{\"state\":\"stopped\",\"position_ms\":0,\"duration_ms\":null,\"volume\":1.0,"
              "\"current_track\":null,\"current_cue_start_ms\":null,\"current_cue_end_ms\":null,"
              "\"current_title\":null,\"current_artist\":null,\"current_album\":null,"
              "\"current_artwork_path\":null,\"level_left\":0.0,\"level_right\":0.0,\"codec\":null,"
              "\"sample_rate\":null,\"bit_depth\":null,\"channels\":null,"
              "\"output_sample_rate\":null,\"output_bit_depth\":null,\"backend_name\":null,"
              "\"is_resampling\":false,\"is_exclusive\":false,\"repeat_mode\":\"off\","
              "\"shuffle\":false,\"error\":null}");
}

// The answer's bytes for snapshots the engine publishes, one case per way a key can be written.
TEST(PlayerStatusAnswerTest, EachSnapshotByteForByte) {
    // The helper supplies the values not set below, such as position 61500, duration 180999 and
    // volume 0.5. The title holds quotes so that the escaping is covered too.
    engine::EngineStatus playing = engine::testing::playing_flac("/music/a.flac");
    playing.current_cue_start_ms = 5000;
    playing.current_cue_end_ms = 9000;
    playing.current_title = "Song \"A\"";
    playing.current_artist = "Art";
    playing.current_album = "Al";
    playing.current_artwork_path = "/art/a.png";
    playing.level_right = 0.75;
    // Its equaliser switch (on) is not a member of this answer.

    engine::EngineStatus exclusive = playing;
    // The copy is taken after the cue and title fields are set, so it shares the `track` part of
    // the expected text. Only what follows `channels`, and the state in front, differ from the
    // playing case.
    exclusive.state = engine::PlaybackState::Paused;
    exclusive.show_output({"WASAPI", 96000, false, true, 24});
    exclusive.repeat_mode = engine::RepeatMode::One;
    exclusive.shuffle = false;

    // Output details without a back end are not shown.
    engine::EngineStatus no_backend = playing;
    // Only the name is cleared. The rate of 48000, the depth of 32 and the resampling flag are
    // still set in this copy, so the two nulls and the `false` in the expected answer must come
    // from the conversion.
    no_backend.backend_name.reset();

    // Apart from its state and error this snapshot is left at its defaults, so the case also pins
    // how each unset field is written.
    engine::EngineStatus failed;
    failed.state = engine::PlaybackState::Loading;
    failed.playback_error = "Cannot open the output";

    engine::EngineStatus not_utf8;
    // The byte 0xff cannot occur in UTF-8, and it turns the entire answer into a bare error string
    // in place of a status object. The escape ends at the dot; a hex digit right after `\xff`
    // would be read as part of it.
    not_utf8.current_path = "/music/\xff.flac";

    struct Case {
        const char* name;
        engine::EngineStatus status;
        std::string answer;
    };
    // The middle of the answer that three cases share. It starts after the state and ends with a
    // comma, so each case adds its own opening and tail. In the raw strings a backslash is
    // literal: `\"A\"` is the escaping expected in the answer itself.
    const std::string track =
        R"("position_ms":61500,"duration_ms":180999,"volume":0.5,"current_track":"/music/a.flac",)"
        R"("current_cue_start_ms":5000,"current_cue_end_ms":9000,"current_title":"Song \"A\"",)"
        R"("current_artist":"Art","current_album":"Al","current_artwork_path":"/art/a.png",)"
        R"("level_left":0.25,"level_right":0.75,"codec":"FLAC","sample_rate":44100,"bit_depth":24,)"
        R"("channels":2,)";
    const std::vector<Case> cases = {
        {"playing", playing,
         R"({"state":"playing",)" + track +
             R"("output_sample_rate":48000,"output_bit_depth":32,"backend_name":"Shared",)"
             R"("is_resampling":true,"is_exclusive":false,"repeat_mode":"all","shuffle":true,)"
             R"("error":null})"},
        {"exclusive", exclusive,
         R"({"state":"paused",)" + track +
             R"("output_sample_rate":96000,"output_bit_depth":24,"backend_name":"WASAPI",)"
             R"("is_resampling":false,"is_exclusive":true,"repeat_mode":"one","shuffle":false,)"
             R"("error":null})"},
        {"no back end", no_backend,
         R"({"state":"playing",)" + track +
             R"("output_sample_rate":null,"output_bit_depth":null,"backend_name":null,)"
             R"("is_resampling":false,"is_exclusive":false,"repeat_mode":"all","shuffle":true,)"
             R"("error":null})"},
        {"failed", failed,
         R"({"state":"loading","position_ms":0,"duration_ms":null,"volume":1.0,)"
         R"("current_track":null,"current_cue_start_ms":null,"current_cue_end_ms":null,)"
         R"("current_title":null,"current_artist":null,"current_album":null,)"
         R"("current_artwork_path":null,"level_left":0.0,"level_right":0.0,"codec":null,)"
         R"("sample_rate":null,"bit_depth":null,"channels":null,"output_sample_rate":null,)"
         R"("output_bit_depth":null,"backend_name":null,"is_resampling":false,)"
         R"("is_exclusive":false,"repeat_mode":"off","shuffle":false,)"
         R"("error":"Cannot open the output"})"},
        {"not UTF-8", not_utf8, R"("JSON error: path contains invalid UTF-8 characters")"},
    };
    for (const Case& c : cases) {
        // Runs the conversion and the answer writer directly, with no engine or dispatcher, so
        // snapshots that are hard to reach by playing can be tested.
        const Answer answer =
            to_answer(respond_player_status(PlayerStatus::from_engine_status(c.status)));
        EXPECT_EQ(answer.text(), c.answer) << c.name;
    }
}

TEST_F(PlayerCommandsTest, PlayFilePlaysWithTheLibrarysDetailsAndTheStatusMoves) {
    // `cue_end_ms` is an explicit null and `cue_start_ms` is left out; both mean that no cue is
    // given. The details are checked on this first answer, so the command must supply them itself
    // and not leave them to a later poll.
    const auto played = ok("player_play_file", args_of("args", "{\"path\":" + quoted(tracks.a) +
                                                                   ",\"cue_end_ms\":null}"));
    EXPECT_EQ(played["state"], "playing");
    EXPECT_EQ(played["current_track"], tracks.a);
    EXPECT_EQ(played["current_title"], "Alpha");
    EXPECT_EQ(played["current_artist"], "Artist A");
    EXPECT_EQ(played["current_album"], "Album A");
    EXPECT_EQ(played["current_artwork_path"], "/art/a.png");

    // The poll sees position, format, output and levels move.
    json::OrderedJson polled;
    // Position, level and back end appear only once audio is running, so the status is asked for
    // repeatedly. `polled` lives outside the lambda because the checks below use the very answer
    // that met the condition, and a timeout prints the last one seen.
    ASSERT_TRUE(eventually([&] {
        polled = status();
        return polled["position_ms"].get<std::uint64_t>() > 100 &&
               polled["level_left"].get<double>() > 0.0 && !polled["backend_name"].is_null();
    })) << polled.dump();
    EXPECT_TRUE(polled["codec"].is_string());
    EXPECT_EQ(polled["sample_rate"], 8000);
    EXPECT_EQ(polled["bit_depth"], 16);
    EXPECT_EQ(polled["channels"], 2);
    EXPECT_EQ(polled["backend_name"], "Shared");
    EXPECT_EQ(polled["current_title"], "Alpha");
    const auto later = status();
    // Equality is allowed because two polls in quick succession can report the same position.
    EXPECT_GE(later["position_ms"].get<std::uint64_t>(),
              polled["position_ms"].get<std::uint64_t>());

    // Playing a file also leaves it as the only queue entry, at index 0. The entry carries the
    // library's title and artist although the arguments held just a path.
    EXPECT_EQ(ok("queue_get").dump(),
              "{\"tracks\":[{\"path\":" + quoted(tracks.a) +
                  ",\"cue_start_ms\":null,\"cue_end_ms\":null,\"title\":\"Alpha\",\"artist\":"
                  "\"Artist A\"}],\"current_index\":0,\"length\":1}");
}

TEST_F(PlayerCommandsTest, PlayFileOfAFileOutsideTheLibraryPlaysWithoutDetails) {
    // A CUE start the library has no row for, given as the array form.
    const auto played =
        ok("player_play_file", args_of("args", "[" + quoted(tracks.b) + ",5000,9000]"));
    // The library does know this path, as "Beta" in the tests below, but not with a start of 5000.
    // The details must therefore stay null: showing those of the bare path would put the wrong
    // title on this part of the file.
    EXPECT_EQ(played["current_track"], tracks.b);
    EXPECT_EQ(played["current_cue_start_ms"], 5000);
    EXPECT_EQ(played["current_cue_end_ms"], 9000);
    for (const char* key :
         {"current_title", "current_artist", "current_album", "current_artwork_path"})
        EXPECT_TRUE(played[key].is_null()) << key;

    // A fixture file that no library row names; an end without a start is dropped.
    const std::string fixture = engine::testing::fixture("formats/flac-s16.flac");
    const auto fixture_played =
        ok("player_play_file",
           args_of("args", "{\"path\":" + quoted(fixture) + ",\"cue_end_ms\":300,\"extra\":1}"));
    // The call succeeding also shows that an unknown key, here `extra`, is ignored and not
    // refused.
    EXPECT_EQ(fixture_played["current_track"], fixture);
    EXPECT_TRUE(fixture_played["current_cue_end_ms"].is_null());
    EXPECT_TRUE(fixture_played["current_title"].is_null());
}

TEST_F(PlayerCommandsTest, PlayFileArgumentErrorsAnswerTheShellsTexts) {
    const std::string prefix = "invalid args `args` for command `player_play_file`: ";
    struct Case {
        std::string args;
        std::string detail;
    };
    // `detail` is searched for anywhere in the text, so a case may quote just the telling part of
    // a message. The array form takes three elements: none at all and four are both refused, each
    // with its own wording.
    const std::vector<Case> cases = {
        {"{}", "command player_play_file missing required key args"},
        {"{\"args\":{}}", "missing field `path`"},
        {"{\"args\":[]}", "invalid length 0, expected struct PlayFileArgs with 3 elements"},
        {"{\"args\":[\"/a\",1,2,3]}", "invalid length 4, expected fewer elements in array"},
        {"{\"args\":{\"path\":\"/a\",\"cue_start_ms\":-1}}", "invalid value: integer `-1`"},
        {"{\"args\":{\"path\":\"/a\",\"cue_start_ms\":1.5}}", "invalid type: floating point"},
        {"{\"args\":\"/a\"}", "expected struct PlayFileArgs"},
        // A key written twice inside the record is refused, whichever value comes last.
        {"{\"args\":{\"path\":\"/a\",\"path\":\"/b\"}}", "duplicate field `path`"},
        {"{\"args\":{\"path\":\"/a\",\"cue_end_ms\":1,\"cue_end_ms\":null}}",
         "duplicate field `cue_end_ms`"},
    };
    // Even a call without `args` must carry the same prefix, so it is checked for each case and
    // the detail separately.
    for (const Case& c : cases) {
        const std::string text = plain_error("player_play_file", c.args);
        EXPECT_TRUE(text.starts_with(prefix)) << text;
        EXPECT_NE(text.find(c.detail), std::string::npos) << c.args << " -> " << text;
    }
    // Nothing reached the engine.
    EXPECT_EQ(engine().get_status()->queue_length, 0u);
}

TEST_F(PlayerCommandsTest, TransportMovesAlongTheQueueAndLooksTracksUp) {
    // With `play_next` false the entries are appended in the order sent, so Alpha is index 0 and
    // Beta index 1. The steps below depend on that order.
    ok("queue_add", args_of("args", "{\"path\":" + quoted(tracks.a) + ",\"play_next\":false}"));
    ok("queue_add", args_of("args", "{\"path\":" + quoted(tracks.b) + ",\"play_next\":false}"));

    auto answer = ok("queue_play_index", "{\"index\":0}");
    EXPECT_EQ(answer["state"], "playing");
    EXPECT_EQ(answer["current_title"], "Alpha");
    EXPECT_EQ(answer["current_artwork_path"], "/art/a.png");

    EXPECT_EQ(ok("player_pause")["state"], "paused");
    // Pausing twice must stay paused; only `player_toggle` goes back and forth.
    EXPECT_EQ(ok("player_pause")["state"], "paused");
    EXPECT_EQ(ok("player_toggle")["state"], "playing");
    EXPECT_EQ(ok("player_toggle")["state"], "paused");
    EXPECT_EQ(ok("player_toggle")["state"], "playing");

    answer = ok("player_seek", "{\"positionMs\":90500}");
    EXPECT_EQ(answer["state"], "playing");
    // The answer to the seek is checked for its state alone. The new position is awaited, since it
    // may show up in a later status.
    ASSERT_TRUE(eventually([&] { return status()["position_ms"].get<std::uint64_t>() >= 90500; }));

    answer = ok("player_next");
    EXPECT_EQ(answer["current_track"], tracks.b);
    EXPECT_EQ(answer["current_title"], "Beta");
    EXPECT_EQ(answer["current_artist"], "Artist B");
    // Beta has no album or artwork in the library. The nulls show that Alpha's values do not
    // linger when the track changes.
    EXPECT_TRUE(answer["current_album"].is_null());
    EXPECT_TRUE(answer["current_artwork_path"].is_null());

    answer = ok("player_previous");
    EXPECT_EQ(answer["current_track"], tracks.a);
    EXPECT_EQ(answer["current_title"], "Alpha");
    EXPECT_EQ(answer["current_artwork_path"], "/art/a.png");
    // The details reached the engine as well.
    ASSERT_TRUE(eventually([&] { return engine().status().current_title == "Alpha"; }));

    // The previous step went back to Alpha, so this call reaches Beta and the next one runs off
    // the end of the queue.
    ok("player_next");
    answer = ok("player_next");  // past the last entry with repeat off
    EXPECT_EQ(answer["state"], "stopped");
    EXPECT_TRUE(answer["current_track"].is_null());

    // Seeking with nothing playing succeeds but changes nothing: the position stays 0, not 1500.
    // Stopping again is accepted in the same way.
    answer = ok("player_seek", "{\"positionMs\":1500}");
    EXPECT_EQ(answer["state"], "stopped");
    EXPECT_EQ(answer["position_ms"], 0);
    EXPECT_EQ(ok("player_stop")["state"], "stopped");
}

// Play from Stopped restarts the queue entry by its path alone; a track whose album has no
// artwork gets its title, artist and album back from the library all the same.
TEST_F(PlayerCommandsTest, PlayAfterStopShowsTheDetailsOfATrackWithoutArtwork) {
    ok("queue_add", args_of("args", "{\"path\":" + quoted(tracks.b) + ",\"play_next\":false}"));
    EXPECT_EQ(ok("queue_play_index", "{\"index\":0}")["current_title"], "Beta");
    // Stop clears the details, so a title seen after the next play must have been looked up again
    // and cannot be left over.
    EXPECT_TRUE(ok("player_stop")["current_title"].is_null());

    const auto answer = ok("player_toggle");
    EXPECT_EQ(answer["state"], "playing");
    EXPECT_EQ(answer["current_title"], "Beta");
    EXPECT_EQ(answer["current_artist"], "Artist B");
    EXPECT_TRUE(answer["current_artwork_path"].is_null());
    // A separate poll, made without waiting, shows that the details were handed to the engine and
    // not merely added to the answer of the toggle.
    const auto polled = status();
    EXPECT_EQ(polled["current_title"], "Beta");
    EXPECT_EQ(polled["current_artist"], "Artist B");
}

TEST_F(PlayerCommandsTest, SeekArgumentErrorsReachNothing) {
    // `1500.0` is refused although its value is whole: the way the number is written decides, and
    // a fraction makes it a floating point number. A null is not taken as zero either.
    for (const char* value : {"-1", "1.5", "1500.0", "\"100\"", "null"}) {
        const std::string text = plain_error("player_seek", args_of("positionMs", value));
        EXPECT_TRUE(text.starts_with("invalid args `positionMs` for command `player_seek`: "))
            << text;
    }
    EXPECT_EQ(plain_error("player_seek", "{}"),
              "invalid args `positionMs` for command `player_seek`: command player_seek missing "
              "required key positionMs");
}

TEST_F(PlayerCommandsTest, PlayResolvesTheTrackAndLogsOneInfoLine) {
    {
        // Nothing to play: the engine still answers success.
        log::testing::Capture capture("trace");
        // The block ends this capture before the second one starts, so the diagnostic lines here
        // cannot be counted among the info lines below.
        EXPECT_EQ(ok("player_play")["state"], "stopped");
        EXPECT_TRUE(capture.contains("[PLAY DIAG] no current_track or queue_current_index"));
        EXPECT_TRUE(capture.contains("[PLAY DIAG] resolved track_path=None"));
    }

    // The queue entry carries a title of its own; the library's replaces it.
    engine::QueueTrack entry;
    // The entry goes straight to the engine and not through `queue_add`, so that it holds exactly
    // the title given here. Seeing "Alpha" afterwards then proves that the library's title won.
    entry.path = tracks.a;
    entry.title = "From the queue";
    engine().add_to_queue(entry, false);
    log::testing::Capture capture("info");
    const auto answer = ok("player_play");
    EXPECT_EQ(answer["state"], "playing");
    EXPECT_EQ(answer["current_title"], "Alpha");
    EXPECT_EQ(answer["current_artwork_path"], "/art/a.png");
    // The answer above already shows the library's title; the engine's own status is awaited
    // separately because it may follow a little later.
    ASSERT_TRUE(eventually([&] { return engine().status().current_title == "Alpha"; }));

    // Other parts of the program may log at info level too, so only records with the commands' own
    // target are counted.
    std::vector<std::string> lines;
    for (const auto& record : capture.records())
        if (record.target == kLogTarget)
            lines.push_back(record.message);
    // Fatal, because `lines[0]` is read next and must exist.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[PLAY DIAG] status after play: current_track=Some(" + quoted(tracks.a) +
                            "), queue_current_index=Some(0), queue_tracks_len=1");
}

TEST_F(PlayerCommandsTest, SettingsReachTheEngineAndTheVolumeIsStored) {
    // The database lock is a temporary that is released when the expression ends, so it is not
    // held while the commands below need the database themselves.
    const auto stored = [&] { return state->db.lock()->get_setting("volume").value(); };
    struct Case {
        const char* sent;
        const char* text;
        double applied;
    };
    // The stored text is the volume as requested, while the engine gets it limited to 0.0 to 1.0:
    // `2` is stored as "2" and applied as 1.0, `-0.2` is stored as "-0.2" and applied as 0.0.
    for (const Case& c : {Case{"0.5", "0.5", 0.5}, Case{"1", "1", 1.0}, Case{"2", "2", 1.0},
                          Case{"0.0000001", "0.0000001", 0.0000001}, Case{"-0.2", "-0.2", 0.0},
                          Case{"0.35", "0.35", 0.35}}) {
        const Answer answer = call("player_set_volume", args_of("volume", c.sent));
        ASSERT_TRUE(answer.ok) << answer.text();
        EXPECT_TRUE(answer.value.contains("volume"));
        EXPECT_EQ(stored(), c.text);
        // The comparison is exact, so 0.35 must reach the engine and come back as the same double,
        // with no rounding on the way.
        EXPECT_EQ(engine().get_status()->volume, c.applied) << c.sent;
    }
    const Answer refused = call("player_set_volume", args_of("volume", "\"0.3\""));
    EXPECT_FALSE(refused.ok);
    // A refused call leaves the last accepted value, 0.35 from the loop above, in the settings.
    EXPECT_EQ(stored(), "0.35");

    struct Mode {
        const char* sent;
        const char* answered;
    };
    // Mode names are case-sensitive, and an unknown one means off and is not an error. The order
    // matters: "One" follows "one" and "repeat" follows "all", so in both cases the mode must
    // really change back to off and not just stay there.
    for (const Mode& m : {Mode{"one", "one"}, Mode{"One", "off"}, Mode{"all", "all"},
                          Mode{"repeat", "off"}, Mode{"", "off"}}) {
        ok("player_set_repeat_mode", args_of("mode", quoted(m.sent)));
        EXPECT_EQ(status()["repeat_mode"], m.answered) << m.sent;
    }
    ok("player_set_shuffle", "{\"enabled\":true}");
    EXPECT_EQ(status()["shuffle"], true);
    // The number 1 does not pass for true.
    EXPECT_FALSE(call("player_set_shuffle", "{\"enabled\":1}").ok);
}

TEST_F(PlayerCommandsTest, AVolumeThatCannotBeSavedIsLoggedAndStillApplied) {
    // Without its table the setting cannot be written, while the database itself remains open.
    ASSERT_TRUE(state->db.lock()->execute_sql("DROP TABLE settings").has_value());
    log::testing::Capture capture("warn");
    EXPECT_TRUE(call("player_set_volume", "{\"volume\":0.25}").ok);
    EXPECT_TRUE(capture.contains("Failed to save volume setting: no such table: settings"));
    // 0.25 differs from the 1.0 of a fresh engine, so this can only pass if the volume was applied
    // in spite of the failed save.
    EXPECT_EQ(engine().get_status()->volume, 0.25);
}

TEST(VolumeTextTest, ShortestDigitsWithoutExponent) {
    EXPECT_EQ(volume_text(1.0), "1");
    EXPECT_EQ(volume_text(0.0), "0");
    EXPECT_EQ(volume_text(0.5), "0.5");
    // Small values are written out in full and not as `1e-07`.
    EXPECT_EQ(volume_text(1e-7), "0.0000001");
    EXPECT_EQ(volume_text(-0.2), "-0.2");
    // In double arithmetic this sum is not 0.3. Shortest digits means the fewest that read back as
    // the same number, and here that takes all 17.
    EXPECT_EQ(volume_text(0.1 + 0.2), "0.30000000000000004");
}

TEST_F(PlayerCommandsTest, DspCommandsAnswerNullAndReachTheEngine) {
    // These calls have well-typed arguments and are answered with null whatever the size of the
    // numbers, such as a gain of 30 or a feed of 20. The refusals further down concern missing
    // values and wrong types.
    for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
             {"dsp_set_eq_band_gain", "{\"bandIndex\":3,\"gainDb\":30}"},
             {"dsp_set_eq_band_gain", "{\"bandIndex\":10,\"gainDb\":1}"},
             {"dsp_set_crossfeed_preset", "{\"preset\":\"Medium\"}"},
             {"dsp_set_crossfeed_custom", "{\"cutoffHz\":100,\"feedDb\":20}"}}) {
        const Answer answer = call(name, args);
        EXPECT_TRUE(answer.ok) << name;
        EXPECT_EQ(answer.text(), "null");
    }
    // The switches show at the engine's next status.
    ok("dsp_set_eq_enabled", "{\"enabled\":true}");
    ok("dsp_set_crossfeed_enabled", "{\"enabled\":true}");
    // The status is read once without polling, so a switch that was just sent must already be
    // visible in it.
    EXPECT_TRUE(engine().get_status()->eq_enabled);
    EXPECT_TRUE(engine().get_status()->crossfeed_enabled);
    // Switching off again shows that the flags follow the command and do not merely stay on once
    // set.
    ok("dsp_set_eq_enabled", "{\"enabled\":false}");
    ok("dsp_set_crossfeed_enabled", "{\"enabled\":false}");
    EXPECT_FALSE(engine().get_status()->eq_enabled);
    EXPECT_FALSE(engine().get_status()->crossfeed_enabled);

    // The third element is the argument that the message must name. With two arguments it is the
    // faulty one: a good `bandIndex` with no `gainDb` is reported under `gainDb`.
    for (const auto& [name, args, key] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"dsp_set_eq_band_gain", "{\"bandIndex\":-1,\"gainDb\":1}", "bandIndex"},
             {"dsp_set_eq_band_gain", "{\"bandIndex\":2.5,\"gainDb\":1}", "bandIndex"},
             {"dsp_set_eq_band_gain", "{\"bandIndex\":2}", "gainDb"},
             {"dsp_set_eq_enabled", "{\"enabled\":null}", "enabled"},
             {"dsp_set_crossfeed_preset", "{\"preset\":1}", "preset"},
             {"dsp_set_crossfeed_custom", "{\"cutoffHz\":700,\"feedDb\":\"4\"}", "feedDb"}}) {
        const std::string text = plain_error(name, args);
        EXPECT_TRUE(text.starts_with("invalid args `" + key + "` for command `" + name + "`: "))
            << text;
    }
}

TEST(EndedEngineTest, CommandsAnswerTheClosedEngine) {
    auto state = testing::state_with_ended_engine();
    // Gives the new database its first playlist, so that id 1 below names one that exists but is
    // empty, while 99 names none.
    ASSERT_TRUE(state->db.lock()->create_playlist("Empty", std::nullopt).has_value());
    ManagedState managed;
    managed.manage(state);
    Registry registry;
    // This one call also registers the `queue_`, `dsp_` and `playlist_play` commands used below;
    // nothing else is registered here.
    register_player_commands(registry);
    base::Runtime runtime{1, 1};
    // Stands in for the fixture's `call`, since this test builds its own state around the ended
    // engine. The parse result is dereferenced unchecked, so `args` must be valid JSON.
    const auto call = [&](std::string name, std::string_view args) {
        return invoke_and_wait(registry, managed, runtime, std::move(name),
                               json::parse(args)->json());
    };
    for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
             {"player_get_status", "{}"},
             {"player_play", "{}"},
             {"player_pause", "{}"},
             {"player_next", "{}"},
             {"player_seek", "{\"positionMs\":0}"},
             {"player_play_file", "{\"args\":{\"path\":\"/a.wav\"}}"},
             {"queue_remove", "{\"index\":0}"},
             {"queue_move", "{\"from\":0,\"to\":1}"},
             {"queue_play_index", "{\"index\":0}"},
             // An empty playlist, and an id that names none, need no reply of the engine to
             // start anything, yet they must not claim a queue the engine never applied.
             {"playlist_play", "{\"playlistId\":1}"},
             {"playlist_play", "{\"playlistId\":99}"},
             // Commands that only send must not claim what the engine never received.
             {"player_set_volume", "{\"volume\":0.5}"},
             {"player_set_repeat_mode", "{\"mode\":\"all\"}"},
             {"player_set_shuffle", "{\"enabled\":true}"},
             {"queue_clear", "{}"},
             {"dsp_set_eq_enabled", "{\"enabled\":true}"},
             {"dsp_set_crossfeed_preset", "{\"preset\":\"natural\"}"}}) {
        const Answer answer = call(name, args);
        EXPECT_FALSE(answer.ok) << name;
        // This error is an object with a message, unlike the bare string for bad arguments. The
        // arguments in the list must therefore all be valid, or a case would fail before it ever
        // reached the closed engine.
        EXPECT_EQ(answer.text(), "{\"message\":\"Engine thread closed\"}") << name;
    }
    // Reading the last published status still answers.
    EXPECT_EQ(call("queue_get", "{}").text(),
              "{\"tracks\":[],\"current_index\":null,\"length\":0}");
}

}  // namespace
}  // namespace kestu::app::commands
