#pragma once

// What the player, queue and audio command tests share: a real engine on a virtual device whose
// clock paces playback, a library with two long tracks, and calls through the dispatcher.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "app/commands/dispatcher.hpp"
#include "app/commands/player.hpp"
#include "app/state.hpp"
#include "engine/tests/engine_rig.hpp"
#include "state_without_engine.hpp"

namespace kestu::app::commands::testing {

namespace audio = platform::audio;
using namespace std::chrono_literals;
using engine::testing::eventually;
using engine::testing::RefusingScheduler;
using json::Json;

// Two long stereo files, so that a track never ends during a test. They are made once in the
// build tree and shared by every test program (each writes under a name of its own and renames,
// so programs running at the same time never see half a file).
struct LongTracks {
    std::string a;
    std::string b;
};

inline const LongTracks& long_tracks() {
    static const LongTracks* tracks = [] {
        const char* build = std::getenv("KESTU_BINARY_DIR");
        const std::filesystem::path dir =
            std::filesystem::path(build ? build : "/tmp") / "test-data" / "command-tracks";
        std::filesystem::create_directories(dir);
        auto* made = new LongTracks{(dir / "alpha.wav").string(), (dir / "beta.wav").string()};
        for (const auto& [path, tone] : {std::pair{made->a, 440}, std::pair{made->b, 660}}) {
            if (std::filesystem::exists(path))
                continue;
            const std::string partial = path + "." + std::to_string(getpid()) + ".wav";
            const std::string command = "sox -n -r 8000 -c 2 -b 16 '" + partial +
                                        "' synth 300 sine " + std::to_string(tone) + " 2>/dev/null";
            EXPECT_EQ(std::system(command.c_str()), 0) << command;
            std::filesystem::rename(partial, path);
        }
        return made;
    }();
    return *tracks;
}

// The devices: two shared-mode devices and one exclusive endpoint that never signals (each
// exclusive write waits out its timeout, so a track there also lasts). Each write that finds the
// ring full plays one period of the newest stream and then waits a little, so playback moves at
// a pace a test can watch and every stop is noticed within one period.
struct DeviceRig {
    static audio::VirtualDeviceSpec device(std::string name) {
        return {std::move(name),
                {{2, 8000, 384000, audio::BufferSizeRange{32, 4096}, audio::SampleFormat::F32},
                 {8, 8000, 96000, audio::BufferSizeRange{32, 4096}, audio::SampleFormat::F32}},
                audio::DefaultConfig{2, 48000, audio::SampleFormat::F32, std::nullopt},
                160};
    }

    audio::VirtualHost host;
    audio::VirtualDevice speakers = host.add_device(device("Virtual Speakers"));
    audio::VirtualDevice headphones = host.add_device(device("Virtual Headphones"));
    audio::VirtualEndpoints endpoints;
    audio::VirtualEndpoint endpoint =
        endpoints.add_endpoint({"Virtual Exclusive", {}, {100'000, 30'000}, false});
    RefusingScheduler scheduler;

    void tick() {
        std::optional<audio::VirtualStream> newest;
        for (auto* device : {&speakers, &headphones}) {
            auto streams = device->streams();
            for (auto& stream : streams)
                if (!stream.is_closed())
                    newest = stream;
        }
        if (newest)
            newest->advance(newest->period_frames());
        std::this_thread::sleep_for(2ms);
    }

    output::AudioSystem audio_system() {
        output::AudioSystem audio;
        audio.open_host = [this](output::OutputBackend) { return host.open(); };
        audio.open_endpoints = [e = endpoints] { return e.open(); };
        audio.sleep = [this](std::chrono::nanoseconds) { tick(); };
        return audio;
    }

    engine::EngineOptions options() {
        engine::EngineOptions options;
        options.audio = audio_system();
        options.scheduler = &scheduler;
        options.pause_wait = [] { std::this_thread::sleep_for(1ms); };
        options.shuffle_seed = 7;
        return options;
    }
};

class CommandTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto db = library::Database::open_in_memory();
        ASSERT_TRUE(db.has_value());
        // Alpha belongs to an album with artwork; Beta has no album.
        const auto artist = db->get_or_create_artist("Artist A");
        ASSERT_TRUE(artist.has_value());
        const auto album = db->get_or_create_album("Album A", *artist);
        ASSERT_TRUE(album.has_value());
        ASSERT_TRUE(
            db->execute("UPDATE albums SET artwork_path = ? WHERE id = ?", "/art/a.png", *album)
                .has_value());
        alpha_id = insert(*db, tracks.a, "Alpha", "Artist A", "Album A", *album);
        beta_id = insert(*db, tracks.b, "Beta", "Artist B", std::nullopt, std::nullopt);

        engine_run.emplace(devices.options());
        state = std::make_shared<AppState>(engine_run->handle(), std::move(*db), nullptr,
                                           AudioConfig::defaults(), "/nonexistent/diag.tmp");
        managed.emplace();
        managed->manage(state);
        register_player_commands(registry);
    }

    void TearDown() override {
        // The state holds a handle too: both go before the engine thread is joined.
        state.reset();
        managed.reset();
        engine_run.reset();
    }

    static std::int64_t insert(library::Database& db, const std::string& path, std::string title,
                               std::optional<std::string> artist, std::optional<std::string> album,
                               std::optional<std::int64_t> album_id) {
        library::Track track;
        track.path = path;
        track.title = std::move(title);
        track.artist = std::move(artist);
        track.album = std::move(album);
        track.album_id = album_id;
        track.codec = "PCM";
        track.sample_rate = 8000;
        track.bit_depth = 16;
        track.channels = 2;
        track.library_id = library::kDefaultLibraryId;
        auto id = db.upsert_track(track);
        EXPECT_TRUE(id.has_value());
        return id.value_or(0);
    }

    Answer call(std::string name, std::string_view args = "{}") {
        // The text as the page and kestu-invoke hand it over, duplicate keys kept.
        auto parsed = Payload::parse(args);
        EXPECT_TRUE(parsed.has_value()) << args;
        return invoke_and_wait(registry, *managed, runtime, std::move(name),
                               parsed ? std::move(*parsed) : Payload());
    }
    // The answer of a call that must succeed.
    json::OrderedJson ok(std::string name, std::string_view args = "{}") {
        const Answer answer = call(std::move(name), args);
        EXPECT_TRUE(answer.ok) << answer.text();
        return answer.value;
    }

    const engine::EngineHandle& engine() { return engine_run->handle(); }

    const LongTracks& tracks = long_tracks();
    DeviceRig devices;
    std::optional<engine::testing::EngineRun> engine_run;
    base::Runtime runtime{2, 2};
    std::optional<ManagedState> managed;
    std::shared_ptr<AppState> state;
    Registry registry;
    std::int64_t alpha_id = 0;
    std::int64_t beta_id = 0;
};

// An application state whose engine thread has ended: every command finds the channel closed.
inline std::shared_ptr<AppState> state_with_ended_engine() {
    return app::testing::app_state_without_engine(app::testing::empty_database());
}

}  // namespace kestu::app::commands::testing
