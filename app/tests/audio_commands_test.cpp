// The audio output settings: the reader of AudioConfig, and the device and configuration
// commands against virtual devices and the real engine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/commands/audio.hpp"
#include "base/log_testing.hpp"
#include "command_rig.hpp"

namespace kestu::app::commands {
namespace {

using testing::CommandTest;
using testing::eventually;
using testing::Json;

// Checks how audio settings are read, kept and put to use. Settings text first goes through this
// helper, which returns a syntax error and a refused record in the same way, so the tables below
// can state just a text and its result. The later tests send commands by name and compare three
// views of a setting: the command's answer, the text in the database, and what the virtual devices
// saw when a track opened. A track opens its output in the background, so those tests wait for a
// device's call counter to move before they look at the stream.
std::expected<AudioConfig, json::Error> parse_text(std::string_view text) {
    auto document = json::parse(text);
    if (!document)
        return std::unexpected(document.error());
    return parse_audio_config(document->root());
}

TEST(AudioConfigReaderTest, ObjectsArraysAndTheLegacyBufferSize) {
    // An empty backend stands for a record that names none, and migrated says whether the log line
    // about the old buffer setting is expected.
    struct Case {
        const char* text;
        std::uint32_t buffer_ms;
        const char* backend;
        bool migrated;
    };
    // The old buffer_size counts only when buffer_ms is absent or null; an explicit buffer_ms
    // wins, even 0. The conversion lands on steps instead of scaling: 1024 and 1544 samples both
    // give 20 ms, while 2048 gives 50. Keys match by exact case, so "Backend" is ignored as
    // unknown. The array form takes the fields by position, with null in the buffer_ms place and
    // 2048 in the buffer_size place after it.
    for (const Case& c :
         {Case{"{\"buffer_size\":1024}", 20, "", true},
          Case{"{\"buffer_ms\":7,\"buffer_size\":1024}", 7, "", false},
          Case{"{\"buffer_ms\":null,\"buffer_size\":512}", 10, "", true},
          Case{"{\"buffer_size\":200}", 3, "", true}, Case{"{\"buffer_size\":1544}", 20, "", true},
          Case{"{\"buffer_ms\":0,\"backend\":\"ASIO\"}", 0, "ASIO", false},
          Case{"{\"Backend\":\"asio\",\"exclusive\":1}", 20, "", false},
          Case{" [] ", 20, "", false},
          Case{"[\"d\",\"n\",44100,24,null,2048,\"asio\",true]", 50, "asio", true}}) {
        // A fresh capture for each case, so that a migration logged by an earlier text cannot
        // satisfy a later one.
        log::testing::Capture capture("info");
        auto config = parse_text(c.text);
        ASSERT_TRUE(config.has_value()) << c.text << ": " << config.error().text();
        EXPECT_EQ(config->buffer_ms, c.buffer_ms) << c.text;
        EXPECT_EQ(config->backend, c.backend) << c.text;
        EXPECT_EQ(capture.contains("Migrated audio buffer setting:"), c.migrated) << c.text;
    }
    // The same text as the last case above, which has already been shown to parse, so the result
    // is used without a check.
    auto full = parse_text("[\"d\",\"n\",44100,24,null,2048,\"asio\",true]");
    EXPECT_EQ(full->device_id, "d");
    EXPECT_EQ(full->device_name, "n");
    EXPECT_EQ(full->sample_rate, 44100u);
    EXPECT_EQ(full->bit_depth, 24);
    EXPECT_TRUE(full->volume_in_exclusive);
    {
        log::testing::Capture capture("info");
        (void)parse_text("{\"buffer_size\":1024}");
        // Fatal on purpose: the lines below index the first record, which must exist, and a second
        // record would mean the migration was reported twice.
        ASSERT_EQ(capture.records().size(), 1u);
        EXPECT_EQ(capture.records()[0].message,
                  "Migrated audio buffer setting: 1024 samples -> 20 ms");
        EXPECT_EQ(capture.records()[0].target, kStateLogTarget);
    }

    struct Refused {
        const char* text;
        const char* detail;
    };
    // Null is refused for backend and volume_in_exclusive although buffer_ms accepts it. The
    // numeric cases sit at the edges: 256 is one more than eight bits can hold, 44100.0 is refused
    // for being written as a floating point number although its value is whole, and nine elements
    // are one more than the full array form has.
    for (const Refused& r :
         {Refused{"\"x\"", "expected struct Helper"}, Refused{"null", "expected struct Helper"},
          Refused{"{\"backend\":null}", "invalid type: null"},
          Refused{"{\"volume_in_exclusive\":null}", "invalid type: null"},
          Refused{"{\"backend\":\"a\",\"backend\":\"b\"}", "duplicate field `backend`"},
          Refused{"[1,2,3,4,5,6,7,8,9]", "invalid length 9"},
          Refused{"{\"bit_depth\":256}", "invalid value: integer `256`"},
          Refused{"{\"sample_rate\":44100.0}", "invalid type: floating point"},
          Refused{"{\"buffer_ms\":-1}", "invalid value"},
          Refused{"{\"device_id\":5}", "invalid type: integer `5`"}}) {
        auto config = parse_text(r.text);
        ASSERT_FALSE(config.has_value()) << r.text;
        // Only a part of the message is compared, so the text around it may change without
        // breaking the table.
        EXPECT_NE(config.error().text().find(r.detail), std::string::npos)
            << r.text << ": " << config.error().text();
    }
}

// Adds the audio commands to the command fixture in a register of their own. The player commands
// still go through the inherited helpers, and the two meet in the shared state and the virtual
// devices: a setting made through one is seen when the other plays a track.
class AudioCommandsTest : public CommandTest {
  protected:
    void SetUp() override {
        // The base comes first, because the registration below uses the devices of the base
        // fixture.
        CommandTest::SetUp();
        register_audio_commands(device_registry, devices.audio_system());
    }

    // Blocks until the command has answered. The parsed arguments are dereferenced without a
    // check, so args must be valid JSON; a record of the wrong shape is fine and reaches the
    // command.
    Answer audio(std::string name, std::string_view args = "{}") {
        return invoke_and_wait(device_registry, *managed, runtime, std::move(name),
                               *Payload::parse(args));
    }
    // Reads the saved text straight from the database, past the commands, so a test can tell what
    // was stored from what is merely answered. No row gives nullopt; a failed read throws from
    // value().
    std::optional<std::string> stored() {
        return state->db.lock()->get_setting("audio_config").value();
    }
    // The path is written out as a JSON string, so quotes or backslashes in it are escaped. The
    // output may still be unopened when this returns, hence the waits after it.
    void play_alpha() {
        ok("player_play_file", "{\"args\":{\"path\":" + json::to_text(Json(tracks.a)) + "}}");
    }

    Registry device_registry;
};

// Before anything is saved the backend reads "shared", but a saved record that leaves it out holds
// the empty string. The expected text after the first save therefore differs from the initial one
// in that field.
TEST_F(AudioCommandsTest, SetConfigStoresAppliesAndAnswersTheStoredForm) {
    EXPECT_EQ(audio("audio_get_config").text(),
              "{\"device_id\":null,\"device_name\":null,\"sample_rate\":null,\"bit_depth\":null,"
              "\"buffer_ms\":20,\"backend\":\"shared\",\"volume_in_exclusive\":false}");

    const std::string expected =
        "{\"device_id\":null,\"device_name\":null,\"sample_rate\":null,\"bit_depth\":null,"
        "\"buffer_ms\":20,\"backend\":\"\",\"volume_in_exclusive\":false}";
    // The record replaces the old settings and is not merged into them: the omitted backend turns
    // from "shared" into "". The old buffer_size does not survive either; it is stored as
    // buffer_ms 20.
    const Answer set = audio("audio_set_config", "{\"config\":{\"buffer_size\":1024}}");
    ASSERT_TRUE(set.ok) << set.text();
    EXPECT_EQ(set.text(), expected);
    EXPECT_EQ(stored(), expected);
    EXPECT_EQ(audio("audio_get_config").text(), expected);

    const Answer refused = audio("audio_set_config", "{\"config\":\"shared\"}");
    EXPECT_FALSE(refused.ok);
    // An argument error is a bare string, unlike a failure inside the command, which answers an
    // object with a message.
    EXPECT_EQ(refused.value,
              "invalid args `config` for command `audio_set_config`: invalid type: string "
              "\"shared\", expected struct Helper");
    EXPECT_EQ(stored(), expected);

    // A key written twice inside the record is refused as the stored text's reader refuses it,
    // and nothing is stored or applied.
    const Answer twice = audio(
        "audio_set_config", "{\"config\":{\"buffer_ms\":50,\"device_id\":null,\"buffer_ms\":80}}");
    EXPECT_FALSE(twice.ok);
    EXPECT_EQ(twice.value,
              "invalid args `config` for command `audio_set_config`: duplicate field `buffer_ms`");
    EXPECT_EQ(stored(), expected);
    EXPECT_EQ(audio("audio_get_config").text(), expected);
}

TEST_F(AudioCommandsTest, ASettingThatCannotBeSavedIsNeitherKeptNorApplied) {
    // Without the table the write fails after the arguments have been accepted, which separates a
    // failed save from a refused record.
    ASSERT_TRUE(state->db.lock()->execute_sql("DROP TABLE settings").has_value());
    const Answer failed = audio(
        "audio_set_config", "{\"config\":{\"device_id\":\"Virtual Headphones\",\"buffer_ms\":50}}");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.text(),
              "{\"message\":\"Failed to save audio config: no such table: settings\"}");
    EXPECT_EQ(audio("audio_get_config").value["device_id"], nullptr);
    // The engine kept its output: the next track opens the default device.
    play_alpha();
    // Waiting for the speakers first gives the next check its meaning: before an output has
    // opened, the headphones would show zero calls whatever the setting was.
    ASSERT_TRUE(eventually([&] { return devices.speakers.build_calls() == 1; }));
    EXPECT_EQ(devices.headphones.build_calls(), 0u);
}

TEST_F(AudioCommandsTest, TheChosenDeviceAndModeOpenTheNextTrack) {
    ASSERT_TRUE(audio("audio_set_config",
                      "{\"config\":{\"device_id\":\"Virtual Headphones\",\"backend\":\"shared\"}}")
                    .ok);
    play_alpha();
    ASSERT_TRUE(eventually([&] { return devices.headphones.build_calls() == 1; }));
    EXPECT_EQ(devices.speakers.build_calls(), 0u);
    // 20 ms at the track's 8000 Hz.
    EXPECT_EQ(devices.headphones.last_stream()->period_frames(), 160u);

    // Exclusive mode: a buffer length the device cannot use is brought into its range (3 ms to
    // 500 ms in 100 ns units) where the output opens it, while the setting keeps what was given.
    for (const auto& [buffer_ms, lowest, highest] :
         std::vector<std::tuple<int, std::int64_t, std::int64_t>>{
             {0, 30'000, 50'000}, {1'000'000, 4'990'000, 5'000'000}, {20, 200'000, 200'000}}) {
        // Each round sends a complete record without a device, so the headphones chosen above no
        // longer apply. The limits are in 100 ns units: 0 ms must open with 3 to 5 ms, 1000000 ms
        // with 499 to 500 ms, and 20 ms with exactly 200000 units.
        const std::string config = "{\"config\":{\"backend\":\"wasapi_exclusive\",\"buffer_ms\":" +
                                   std::to_string(buffer_ms) + "}}";
        ASSERT_TRUE(audio("audio_set_config", config).ok);
        EXPECT_EQ(audio("audio_get_config").value["buffer_ms"], buffer_ms);
        // The calls add up over the rounds, so the count is taken before playing and the wait is
        // for a larger one. More than one call may come from a single opening, and the last is the
        // one examined.
        const std::size_t before = devices.endpoint.initialize_calls().size();
        play_alpha();
        ASSERT_TRUE(
            eventually([&] { return devices.endpoint.initialize_calls().size() > before; }));
        const auto calls = devices.endpoint.initialize_calls();
        EXPECT_GE(calls.back().buffer_duration, lowest) << buffer_ms;
        EXPECT_LE(calls.back().buffer_duration, highest) << buffer_ms;
        EXPECT_TRUE(eventually([&] { return ok("player_get_status")["is_exclusive"] == true; }));
        // The next round then changes the setting with the player stopped and has its own new call
        // to wait for.
        ok("player_stop");
    }
}

// 1000000 ms at 8000 Hz would be 8000000 frames per period; the device takes at most its maximum.
TEST_F(AudioCommandsTest, ASharedBufferOutsideTheDevicesRangeIsClamped) {
    ASSERT_TRUE(audio("audio_set_config", "{\"config\":{\"buffer_ms\":1000000}}").ok);
    play_alpha();
    ASSERT_TRUE(eventually([&] { return devices.speakers.build_calls() == 1; }));
    // Read only after the wait, since there is no stream before the first build. At 8000 Hz the
    // accepted 32 to 4096 frames are 4 to 512 ms.
    const std::uint32_t frames = devices.speakers.last_stream()->period_frames();
    EXPECT_GE(frames, 32u);
    EXPECT_LE(frames, 4096u);
}

TEST_F(AudioCommandsTest, DevicesAreListedAndCachedByTheTextSent) {
    const Answer listed = audio("audio_get_devices");
    ASSERT_TRUE(listed.ok);
    // The order of the rates is part of the check, because the whole answer is compared as text.
    const std::string rates = "[44100,48000,88200,96000,176400,192000,352800,384000]";
    EXPECT_EQ(listed.text(),
              "[{\"id\":\"Virtual Speakers\",\"name\":\"Virtual Speakers\",\"is_default\":true,"
              "\"sample_rates\":" +
                  rates +
                  ",\"max_channels\":8},{\"id\":\"Virtual Headphones\",\"name\":\"Virtual "
                  "Headphones\",\"is_default\":false,\"sample_rates\":" +
                  rates + ",\"max_channels\":8}]");
    // Exclusive mode lists the devices it can open (the hardware endpoints), none of the
    // shared-mode ones.
    EXPECT_EQ(audio("audio_get_devices", "{\"backend\":\"wasapi_exclusive\"}").text(),
              "[{\"id\":\"Virtual Exclusive\",\"name\":\"Virtual Exclusive\",\"is_default\":true,"
              "\"sample_rates\":" +
                  rates + ",\"max_channels\":2}]");
    EXPECT_TRUE(audio("audio_get_devices", "{\"backend\":\"ASIO\"}").ok);
    {
        // The keys are the backend texts as sent: a call without a backend is filed under
        // "shared", and "ASIO" keeps its capitals. The lock is held in a block of its own, because
        // the device listings further down need the cache too.
        auto cache = state->device_cache.lock();
        EXPECT_TRUE(cache->contains("shared"));
        EXPECT_TRUE(cache->contains("ASIO"));
        EXPECT_FALSE(cache->contains("asio"));
    }

    // While an ASIO stream plays, its host is not asked: the cache (here none) answers.
    ASSERT_TRUE(audio("audio_set_config", "{\"config\":{\"backend\":\"asio\"}}").ok);
    play_alpha();
    {
        log::testing::Capture capture("debug");
        // The list stored above under "ASIO" does not help here, as the lookup is for "asio". The
        // answer is an empty list and not an error.
        EXPECT_EQ(audio("audio_get_devices", "{\"backend\":\"asio\"}").text(), "[]");
        EXPECT_TRUE(capture.contains("ASIO stream active, no cache available"));
    }
    ok("player_stop");
    // With the player stopped the host is opened once more and its two devices are cached under
    // "asio", which the paused case below relies on.
    const std::size_t opened = devices.host.open_calls();
    EXPECT_EQ(audio("audio_get_devices", "{\"backend\":\"asio\"}").value.size(), 2u);
    EXPECT_EQ(devices.host.open_calls(), opened + 1);
    // The ASIO output counts as a build on the virtual speakers, and earlier playback has already
    // raised that counter, so the wait compares with this value.
    const std::size_t built = devices.speakers.build_calls();
    play_alpha();
    ASSERT_TRUE(eventually([&] { return devices.speakers.build_calls() > built; }));
    ok("player_pause");  // paused counts as active
    // Taken once the stream is open, so that host calls made by opening it are not mistaken for
    // calls made by the listing.
    const std::size_t playing = devices.host.open_calls();
    {
        log::testing::Capture capture("debug");
        EXPECT_EQ(audio("audio_get_devices", "{\"backend\":\"asio\"}").value.size(), 2u);
        EXPECT_TRUE(capture.contains("ASIO stream active, returning cached device list"));
    }
    EXPECT_EQ(devices.host.open_calls(), playing);
}

TEST_F(AudioCommandsTest, BufferRangeOnlyForExclusiveMode) {
    EXPECT_EQ(audio("audio_get_buffer_range", "{\"backend\":\"wasapi_exclusive\"}").text(),
              "{\"min_ms\":3.0,\"default_ms\":10.0}");
    // An unknown endpoint gets the same range as no endpoint at all, not an error.
    EXPECT_EQ(audio("audio_get_buffer_range",
                    "{\"backend\":\"wasapi_exclusive\",\"deviceId\":\"No such endpoint\"}")
                  .text(),
              "{\"min_ms\":3.0,\"default_ms\":10.0}");
    // Shared mode and ASIO succeed with a JSON null. Null arguments count as left out, whereas the
    // number below is an argument error.
    for (const char* args : {"{}", "{\"backend\":\"shared\"}", "{\"backend\":\"asio\"}",
                             "{\"backend\":null,\"deviceId\":null}"})
        EXPECT_EQ(audio("audio_get_buffer_range", args).text(), "null") << args;
    EXPECT_FALSE(audio("audio_get_buffer_range", "{\"backend\":1}").ok);

    const Answer backends = audio("audio_get_backends");
    EXPECT_EQ(backends.text(), "[\"shared\",\"wasapi_exclusive\",\"asio\"]");
}

}  // namespace
}  // namespace kestu::app::commands
