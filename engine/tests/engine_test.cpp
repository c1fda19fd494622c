#include "engine/engine.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <latch>
#include <semaphore>
#include <set>
#include <string>
#include <vector>

#include "base/log_testing.hpp"
#include "base/testing/spawn.hpp"
#include "base/testing/temp_folder.hpp"
#include "engine/audio_thread.hpp"
#include "engine_rig.hpp"

namespace kestu::engine {
namespace {

namespace audio = platform::audio;
using namespace std::chrono_literals;
using core::Duration;
using testing::AudioRig;
using testing::EngineRun;
using testing::entry;
using testing::eventually;
using testing::fixture;
using testing::InFlight;

const std::string kPrefix = "[ENGINE DIAG] play_track() called with path: ";

// The paths of the track starts, in order, as the log shows them.
std::vector<std::string> started_paths(const log::testing::Capture& capture) {
    std::vector<std::string> paths;
    for (const auto& record : capture.records()) {
        if (record.message.starts_with(kPrefix)) {
            const std::string rest = record.message.substr(kPrefix.size());
            paths.push_back(rest.substr(1, rest.find('"', 1) - 1));
        }
    }
    return paths;
}

std::size_t count(const log::testing::Capture& capture, std::string_view text) {
    std::size_t n = 0;
    for (const auto& record : capture.records()) {
        n += record.message.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
}

class EngineTest : public ::testing::Test {
  protected:
    void TearDown() override {
        rig.clock.let_all_run();  // a held stream would keep the engine's join waiting
        engine.reset();
    }

    EngineRun& start(std::optional<std::uint64_t> seed = 7) {
        engine.emplace(rig.options(seed));
        return *engine;
    }
    const EngineHandle& handle() { return engine->handle(); }

    // Stream `index` of the device, once the audio thread has built it.
    audio::VirtualStream stream(std::size_t index) {
        EXPECT_TRUE(eventually([&] { return rig.device.streams().size() > index; }));
        return rig.device.streams().at(index);
    }

    // Starts the engine with every stream held by the clock and plays `path` alone.
    auto play_held(const std::string& path) {
        rig.clock.let_run(0);
        start();
        handle().add_to_queue(entry(path), false);
        return handle().play();
    }

    EngineStatus wait_for_state(PlaybackState state) {
        EXPECT_TRUE(eventually([&] { return handle().status().state == state; }))
            << "state " << playback_state_name(state) << " not reached";
        return handle().status();
    }

    log::testing::Capture capture{"kestu_engine=trace"};
    AudioRig rig;
    std::optional<EngineRun> engine;
    const std::string a = fixture("formats/wav-s16.wav");
    const std::string b = fixture("formats/flac-s16.flac");
    const std::string c = fixture("formats/aiff-s16.aiff");
};

// ---- The track advance --------------------------------------------------------------------

TEST_F(EngineTest, AThreeEntryQueuePlaysThroughByItself) {
    start();
    handle().add_to_queue(entry(a, "A"), false);
    handle().add_to_queue(entry(b, "B"), false);
    handle().add_to_queue(entry(c, "C"), false);
    ASSERT_TRUE(handle().play().has_value());

    // No status request is sent: only the audio thread's end of stream moves the queue on.
    EXPECT_TRUE(eventually([&] { return count(capture, "Queue finished") == 1; }));
    const EngineStatus status = wait_for_state(PlaybackState::Stopped);
    EXPECT_EQ(started_paths(capture), (std::vector<std::string>{a, b, c}));
    EXPECT_EQ(count(capture, "[ENGINE] Playing next track in queue"), 2u);
    EXPECT_EQ(status.current_index, 2u);
    EXPECT_EQ(status.current_path, std::nullopt);  // stopped
    EXPECT_EQ(status.output_sample_rate, std::nullopt);

    // Each track went to the device whole: its samples, then the silence after its end.
    const auto streams = rig.device.streams();
    ASSERT_EQ(streams.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const testing::Decoded decoded = testing::decode_all(std::vector{a, b, c}[i]);
        const auto recorded = streams[i].recorded_as<float>();
        ASSERT_GE(recorded.size(), decoded.samples.size()) << i;
        EXPECT_TRUE(std::equal(decoded.samples.begin(), decoded.samples.end(), recorded.begin(),
                               [](double d, float r) { return float(d) == r; }))
            << i;
        EXPECT_TRUE(streams[i].is_closed());
    }
}

TEST_F(EngineTest, RepeatModesAtTheEndOfATrack) {
    struct Case {
        RepeatMode mode;
        std::size_t starts;  // track starts to wait for
        std::vector<std::string> expected;
        std::string_view line;
    };
    const std::vector<Case> cases = {
        {RepeatMode::All, 4, {a, b, a, b}, "[ENGINE] Playing next track in queue"},
        {RepeatMode::One, 3, {b, b, b}, "[ENGINE] Repeat One: replaying current track"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(int(test.mode));
        log::testing::Capture local("kestu_engine=info");
        rig.clock.let_all_run();
        engine.reset();
        start();
        handle().add_to_queue(entry(a), false);
        handle().add_to_queue(entry(b), false);
        handle().set_repeat_mode(test.mode);
        if (test.mode == RepeatMode::One) {
            ASSERT_TRUE(handle().play_index(1).has_value());
        } else {
            ASSERT_TRUE(handle().play().has_value());
        }
        ASSERT_TRUE(eventually([&] { return started_paths(local).size() >= test.starts; }));
        ASSERT_TRUE(handle().stop().has_value());
        auto started = started_paths(local);
        started.resize(test.starts);
        EXPECT_EQ(started, test.expected);
        EXPECT_GE(count(local, test.line), test.starts - 1);
        EXPECT_EQ(handle().status().state, PlaybackState::Stopped);
    }
}

TEST_F(EngineTest, ShufflePlaysEveryEntryOnceInTheSeedsOrder) {
    // Five entries with names of their own, all the same audio.
    const auto folder = std::filesystem::temp_directory_path() /
                        ("kestu-engine-shuffle-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::vector<std::string> paths;
    for (int i = 0; i < 5; ++i) {
        const auto path = folder / ("entry-" + std::to_string(i) + ".wav");
        std::filesystem::copy_file(a, path, std::filesystem::copy_options::overwrite_existing);
        paths.push_back(path.string());
    }
    const auto play_shuffled = [&](std::uint64_t seed) {
        log::testing::Capture local("kestu_engine=info");
        rig.clock.let_all_run();
        engine.reset();
        start(seed);
        for (const auto& path : paths) {
            handle().add_to_queue(entry(path), false);
        }
        handle().set_shuffle(true);
        EXPECT_TRUE(handle().play().has_value());
        EXPECT_TRUE(eventually([&] { return count(local, "Queue finished") == 1; }));
        EXPECT_EQ(wait_for_state(PlaybackState::Stopped).shuffle, true);
        return started_paths(local);
    };
    const auto first = play_shuffled(11);
    EXPECT_EQ(std::set<std::string>(first.begin(), first.end()).size(), 5u);
    EXPECT_EQ(first.size(), 5u);
    EXPECT_EQ(first.front(), paths[0]);  // nothing current: the order starts with entry 0
    EXPECT_EQ(play_shuffled(11), first);
    std::filesystem::remove_all(folder);
}

// ---- Skipping ------------------------------------------------------------------------------

TEST_F(EngineTest, NextAtTheEndAndPreviousAtTheStart) {
    rig.clock.let_run(0);  // every stream waits for the test
    start();
    QueueTrack first = entry(a, "First");
    first.artist = "Artist One";
    first.album = "Album One";
    first.artwork_path = "/art/one.png";
    handle().add_to_queue(first, false);
    QueueTrack second = entry(b, "Second");
    second.artist = "Artist Two";
    handle().add_to_queue(second, false);
    // Each skip below stops the held stream before it starts the next one.
    std::size_t running = 0;
    const auto skip = [&](auto&& send) {
        InFlight<CommandResult> pending(send);
        rig.clock.let_run(++running);
        return pending.finish();
    };

    // PlayIndex, Next and Previous take the new entry's texts.
    ASSERT_TRUE(handle().play_index(0).has_value());
    EngineStatus status = handle().status();
    EXPECT_EQ(status.current_title, "First");
    EXPECT_EQ(status.current_artist, "Artist One");
    EXPECT_EQ(status.current_album, "Album One");
    EXPECT_EQ(status.current_artwork_path, "/art/one.png");

    // Previous at the first entry under Off: nothing happens.
    ASSERT_TRUE(handle().previous().has_value());
    EXPECT_EQ(handle().status().current_index, 0u);
    EXPECT_EQ(handle().status().state, PlaybackState::Playing);
    EXPECT_EQ(started_paths(capture).size(), 1u);

    ASSERT_TRUE(skip([&] { return handle().async_next(); }).has_value());
    status = handle().status();
    EXPECT_EQ(status.current_index, 1u);
    EXPECT_EQ(status.current_path, b);
    EXPECT_EQ(status.current_title, "Second");
    EXPECT_EQ(status.current_artist, "Artist Two");
    EXPECT_EQ(status.current_album, std::nullopt);
    EXPECT_EQ(status.current_artwork_path, std::nullopt);

    // Next at the last entry under Off: playback stops and Next succeeds.
    ASSERT_TRUE(skip([&] { return handle().async_next(); }).has_value());
    status = handle().status();
    EXPECT_EQ(status.state, PlaybackState::Stopped);
    EXPECT_EQ(status.current_index, 1u);
    EXPECT_EQ(status.current_title, std::nullopt);

    // Previous at the first entry under All wraps to the last.
    ASSERT_TRUE(handle().play_index(0).has_value());
    handle().set_repeat_mode(RepeatMode::All);
    ASSERT_TRUE(skip([&] { return handle().async_previous(); }).has_value());
    status = handle().status();
    EXPECT_EQ(status.current_index, 1u);
    EXPECT_EQ(status.current_title, "Second");
    EXPECT_EQ(started_paths(capture), (std::vector<std::string>{a, b, a, b}));
}

TEST_F(EngineTest, AFailedStartClearsThePreviousTracksFormatAndTiming) {
    rig.clock.let_run(0);
    start();
    const std::string missing = fixture("formats/not-here.flac");
    handle().add_to_queue(entry(a), false);
    handle().add_to_queue(entry(missing), false);
    ASSERT_TRUE(handle().play().has_value());
    ASSERT_TRUE(eventually([&] { return handle().get_status()->output_sample_rate.has_value(); }));
    EXPECT_EQ(handle().status().codec, "PCM16");

    InFlight<CommandResult> next([&] { return handle().async_next(); });
    rig.clock.let_run(1);
    const CommandResult result = next.finish();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("Failed to open audio file: ")) << result.error();
    const EngineStatus status = handle().status();
    EXPECT_EQ(status.state, PlaybackState::Stopped);
    EXPECT_EQ(status.current_path, missing);
    EXPECT_EQ(status.codec, std::nullopt);
    EXPECT_EQ(status.sample_rate, std::nullopt);
    EXPECT_EQ(status.duration, std::nullopt);
    EXPECT_EQ(status.position, Duration::zero());
    EXPECT_EQ(status.output_sample_rate, std::nullopt);
    EXPECT_EQ(status.current_index, 1u);
}

// A queued track that cannot start (a WMA file, which only FFmpeg plays) stops the queue there,
// and the status says why until a track starts again.
TEST_F(EngineTest, AQueuedTrackThatCannotStartLeavesItsErrorInTheStatus) {
    base::testing::TempFolder dir;
    const std::string wma = (dir.path() / "full.wma").string();
    if (!base::testing::run({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                             "sine=d=0.2", "-c:a", "wmav2", wma},
                            base::testing::Output::Discarded)) {
        GTEST_SKIP() << "ffmpeg could not write the WMA file";
    }
    start();
    handle().add_to_queue(entry(a), false);
    handle().add_to_queue(entry(wma), false);
    handle().add_to_queue(entry(c), false);
    ASSERT_TRUE(handle().play().has_value());
    ASSERT_TRUE(eventually([&] { return count(capture, "Error handling track ended") == 1; }));
    const EngineStatus status = wait_for_state(PlaybackState::Stopped);
    EXPECT_EQ(started_paths(capture), (std::vector<std::string>{a, wma}));
    EXPECT_EQ(status.current_index, 1u);
    EXPECT_EQ(status.current_path, wma);
    EXPECT_EQ(status.playback_error, "Unsupported audio format: WMA format requires FFmpeg. "
                                     "Install FFmpeg and configure the path in Settings → FFmpeg.");

    rig.clock.let_run(0);  // held, so that the track cannot end before its start is seen
    ASSERT_TRUE(handle().play_index(2).has_value());
    EXPECT_EQ(wait_for_state(PlaybackState::Playing).playback_error, std::nullopt);
}

// ---- Seek and pause ------------------------------------------------------------------------

TEST_F(EngineTest, SeekWhilePausedMovesThePositionAndStaysPaused) {
    ASSERT_TRUE(play_held(a).has_value());
    ASSERT_TRUE(handle().pause().has_value());
    ASSERT_TRUE(handle().seek(Duration(0, 300'000'000)).has_value());
    rig.clock.let_all_run();

    ASSERT_TRUE(
        eventually([&] { return handle().get_status()->position == Duration(0, 300'000'000); }));
    // The status shows the target as soon as the seek is answered; the audio thread carries
    // the seek out after that.
    EXPECT_TRUE(eventually([&] { return capture.contains("Seeking to 300ms"); }));
    EXPECT_TRUE(capture.contains("Seek requested to 300ms"));
    const audio::VirtualStream paused = stream(0);
    ASSERT_TRUE(eventually([&] { return !paused.is_playing(); }));
    EXPECT_EQ(handle().status().state, PlaybackState::Paused);

    // Resumed, it plays on from there to the end.
    ASSERT_TRUE(handle().play().has_value());
    wait_for_state(PlaybackState::Stopped);
}

// A seek while playing drops what the output holds of the old place: the device receives the
// track up to some frame, never the half second the ring held at the seek, and then from the
// target to the end.
TEST_F(EngineTest, SeekWhilePlayingDropsWhatTheOutputHeldAndPlaysFromTheTarget) {
    ASSERT_TRUE(play_held(a).has_value());
    // The stream holds the track's first half second; the seek goes back into it.
    ASSERT_TRUE(eventually([&] { return rig.clock.holding(); }));
    ASSERT_TRUE(handle().seek(Duration(0, 300'000'000)).has_value());
    rig.clock.let_all_run();
    wait_for_state(PlaybackState::Stopped);
    EXPECT_TRUE(capture.contains("Seeking to 300ms"));

    // The decoder delivered the track up to some sample S, then again from 300 ms to the end.
    const testing::Decoded decoded = testing::decode_all(a);
    const std::size_t track = decoded.samples.size();
    const std::size_t from = 13230 * decoded.channels;  // 300 ms at 44.1 kHz
    std::size_t total = 0;
    for (const auto& record : capture.records()) {
        if (const auto at = record.message.find("total_samples="); at != std::string::npos) {
            total = std::stoul(record.message.substr(at + 14));
        }
    }
    ASSERT_GT(total, track);
    const std::size_t before_seek = total - (track - from);
    ASSERT_LE(before_seek, track);
    const auto recorded = stream(0).recorded_as<float>();
    const auto same = [](double d, float r) { return float(d) == r; };
    // The device took the track's start up to `heard` before the seek ...
    std::size_t heard = 0;
    while (heard < recorded.size() && heard < before_seek &&
           same(decoded.samples[heard], recorded[heard])) {
        ++heard;
    }
    // ... and not what the ring held then (half a second: 44100 samples at 44.1 kHz stereo).
    EXPECT_GE(before_seek - heard, 44100u / 2) << "samples from before the seek reached the device";
    // Then, after the silence of the flush, the track from the target to its end.
    const auto rest = std::search(recorded.begin() + std::ptrdiff_t(heard), recorded.end(),
                                  decoded.samples.begin() + std::ptrdiff_t(from),
                                  decoded.samples.begin() + std::ptrdiff_t(from + 4096), same);
    ASSERT_NE(rest, recorded.end()) << "the target was never played";
    ASSERT_GE(std::size_t(recorded.end() - rest), track - from);
    EXPECT_TRUE(std::all_of(recorded.begin() + std::ptrdiff_t(heard), rest,
                            [](float sample) { return sample == 0.0f; }));
    EXPECT_TRUE(std::equal(decoded.samples.begin() + std::ptrdiff_t(from), decoded.samples.end(),
                           rest, same));
}

// Readers that send no command (the remote server's status watcher and player status) see the
// position the audio thread has reached, and a seek shows its target as soon as it is answered.
TEST_F(EngineTest, TheStatusFollowsThePlayingPositionAndShowsASeekAtOnce) {
    ASSERT_TRUE(play_held(a).has_value());
    // The stream holds the first half second: the audio thread has decoded that far and waits.
    ASSERT_TRUE(eventually([&] { return rig.clock.holding(); }));
    const EngineStatus playing = handle().status();
    EXPECT_EQ(playing.state, PlaybackState::Playing);
    EXPECT_GT(playing.position, Duration::zero());
    // The output the audio thread opened after the start was published shows without a command.
    EXPECT_TRUE(playing.output_sample_rate.has_value());
    EXPECT_TRUE(playing.backend_name.has_value());

    ASSERT_TRUE(handle().seek(Duration(0, 300'000'000)).has_value());
    EXPECT_EQ(handle().status().position, Duration(0, 300'000'000));
    ASSERT_TRUE(handle().pause().has_value());
    EXPECT_EQ(handle().status().position, Duration(0, 300'000'000));
    ASSERT_TRUE(handle().seek(Duration(0, 200'000'000)).has_value());
    EXPECT_EQ(handle().status().position, Duration(0, 200'000'000));

    // Carried out, the track plays on from there to its end.
    ASSERT_TRUE(handle().play().has_value());
    rig.clock.let_all_run();
    wait_for_state(PlaybackState::Stopped);
    EXPECT_TRUE(capture.contains("Seeking to 200ms"));
}

// The audio thread may be inside a write when the pause comes; the buffer it finishes moves the
// position no further than the pause's answer showed.
TEST_F(EngineTest, ThePositionStandsStillFromThePauseOn) {
    ASSERT_TRUE(play_held(a).has_value());
    ASSERT_TRUE(eventually([&] { return rig.clock.holding(); }));
    ASSERT_TRUE(handle().pause().has_value());
    const Duration at_pause = handle().status().position;
    EXPECT_GT(at_pause, Duration::zero());

    rig.clock.let_all_run();
    const audio::VirtualStream paused = stream(0);
    ASSERT_TRUE(eventually([&] { return !paused.is_playing(); }));
    EXPECT_EQ(handle().get_status()->position, at_pause);

    ASSERT_TRUE(handle().play().has_value());
    wait_for_state(PlaybackState::Stopped);
}

TEST_F(EngineTest, ShutdownStopsTheAudioThread) {
    ASSERT_TRUE(play_held(fixture("cue/album.flac")).has_value());
    ASSERT_TRUE(handle().pause().has_value());
    rig.clock.let_all_run();
    const audio::VirtualStream paused = stream(0);
    ASSERT_TRUE(eventually([&] { return !paused.is_playing(); }));

    engine->shut_down();  // the last handle goes: Shutdown, then the thread ends
    EXPECT_TRUE(paused.is_closed());
    EXPECT_TRUE(capture.contains("[AUDIO DIAG] Stop flag detected"));
    EXPECT_FALSE(capture.contains("Playback finished"));
}

// ---- Failures and the volume stage -------------------------------------------------------------

TEST_F(EngineTest, AnAudioThreadThatFailsStopsPlayback) {
    struct Case {
        std::string name;
        audio::VirtualDeviceFailures failures;
        std::string_view logged;
    };
    const audio::Error refused{audio::ErrorKind::BackendSpecific, "refused"};
    const std::vector<Case> cases = {
        {"output cannot be opened", {.build = refused}, "Failed to create audio output: "},
        {"output cannot be started", {.play = refused}, "Failed to start audio output: "},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        log::testing::Capture local("kestu_engine=info");
        engine.reset();
        rig.device.set_failures(test.failures);
        start();
        handle().add_to_queue(entry(a), false);
        ASSERT_TRUE(handle().play().has_value());
        const EngineStatus status = wait_for_state(PlaybackState::Stopped);
        EXPECT_TRUE(local.contains(test.logged));
        EXPECT_TRUE(local.contains("[ENGINE] Audio thread failed, stopping playback: "));
        EXPECT_FALSE(local.contains("Playing next track"));
        EXPECT_EQ(status.output_sample_rate, std::nullopt);
        EXPECT_EQ(status.current_index, 0u);
        // The user is told why, until a track starts again.
        ASSERT_TRUE(status.playback_error.has_value());
        EXPECT_NE(status.playback_error->find("refused"), std::string::npos)
            << *status.playback_error;
        rig.device.set_failures({});
        // Held, so that the track cannot end before its start is seen: a loaded machine played
        // the whole 0.6 s before the next look, which then found the queue finished.
        rig.clock.let_run(0);
        ASSERT_TRUE(handle().play().has_value());
        EXPECT_EQ(wait_for_state(PlaybackState::Playing).playback_error, std::nullopt);
        rig.clock.let_all_run();
    }
}

TEST_F(EngineTest, TheVolumeFollowsTheOutputActuallyOpened) {
    struct Case {
        std::string name;
        output::OutputBackend backend;
        bool exclusive_works;
        bool volume_in_exclusive;
        double expected_gain;
    };
    const std::vector<Case> cases = {
        {"shared", output::OutputBackend::Shared, true, false, 0.5},
        {"exclusive falls back to shared", output::OutputBackend::WasapiExclusive, false, false,
         0.5},
        {"ASIO falls back to shared", output::OutputBackend::Asio, true, false, 0.5},
        {"exclusive keeps full scale", output::OutputBackend::WasapiExclusive, true, false, 1.0},
        {"exclusive with volume", output::OutputBackend::WasapiExclusive, true, true, 0.5},
    };
    const testing::Decoded decoded = testing::decode_all(a);
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        engine.reset();
        AudioRig local;
        if (!test.exclusive_works) {
            local.endpoints.set_open_failure(audio::EndpointError{"no endpoints", -19});
        }
        engine.emplace(local.options());
        handle().set_output_config({std::nullopt, 20, test.volume_in_exclusive, test.backend});
        handle().set_volume(0.5);
        handle().add_to_queue(entry(a), false);
        ASSERT_TRUE(handle().play().has_value());
        wait_for_state(PlaybackState::Stopped);

        std::vector<double> played;
        if (test.backend == output::OutputBackend::WasapiExclusive && test.exclusive_works) {
            played = local.endpoint.written();
        } else {
            ASSERT_EQ(local.device.streams().size(), 1u);
            const auto floats = local.device.streams()[0].recorded_as<float>();
            played.assign(floats.begin(), floats.end());
        }
        ASSERT_GE(played.size(), decoded.samples.size());
        const std::size_t peak =
            std::size_t(std::max_element(decoded.samples.begin(), decoded.samples.end()) -
                        decoded.samples.begin());
        EXPECT_NEAR(played[peak], decoded.samples[peak] * test.expected_gain, 1e-4);
        engine.reset();
    }
}

// ---- Commands on an engine the test drives itself ----------------------------------------------

template <class Value, class Command>
Value ask(AudioEngine& engine) {
    auto [reply, answer] = base::make_oneshot<Value>();
    engine.execute(Command{std::move(reply)});
    auto got = answer.wait();
    EXPECT_TRUE(got.has_value());
    return std::move(*got);
}

CommandResult play(AudioEngine& engine) {
    return ask<CommandResult, command::Play>(engine);
}
EngineStatus get_status(AudioEngine& engine) {
    return ask<EngineStatus, command::GetStatus>(engine);
}

TEST(AudioEngineTest, StatusRequestsAdvanceAFinishedTrackToo) {
    log::testing::Capture capture("kestu_engine=info");
    AudioRig rig;
    rig.clock.let_run(1);
    // The wake-up only tells the test; the engine hears of the end through GetStatus alone.
    std::mutex mutex;
    std::condition_variable woken;
    std::size_t wakes = 0;
    auto status_slot = std::make_shared<StatusSlot>();
    std::optional<AudioEngine> engine(std::in_place, status_slot, rig.options(), [&] {
        std::lock_guard lock(mutex);
        ++wakes;
        woken.notify_all();
    });
    const auto wait_for_wake = [&](std::size_t n) {
        std::unique_lock lock(mutex);
        return woken.wait_for(lock, 20s, [&] { return wakes >= n; });
    };
    const std::string a = fixture("formats/wav-s16.wav");
    const std::string b = fixture("formats/flac-s16.flac");
    engine->execute(command::AddToQueue{entry(a), false});
    engine->execute(command::AddToQueue{entry(b), false});
    ASSERT_TRUE(play(*engine).has_value());

    ASSERT_TRUE(wait_for_wake(1));
    EXPECT_EQ(status_slot->copy().current_index, 0u);  // nothing moved on by itself
    EngineStatus status = get_status(*engine);
    EXPECT_EQ(status.current_index, 1u);
    EXPECT_EQ(status.current_path, b);
    // The slot publishes what the request answered. Its position is the one heard at the moment
    // of the copy (the audio thread's, carried on with the clock while the second track plays),
    // so it is left out of the comparison.
    EngineStatus published = status_slot->copy();
    published.position = status.position;
    EXPECT_EQ(published, status);
    // Once only: the next request finds the second track still playing (its stream is held).
    EXPECT_EQ(get_status(*engine).current_index, 1u);

    rig.clock.let_all_run();
    ASSERT_TRUE(wait_for_wake(2));
    status = get_status(*engine);
    EXPECT_EQ(status.state, PlaybackState::Stopped);
    EXPECT_EQ(status.current_index, 1u);
    EXPECT_TRUE(capture.contains("[ENGINE] Queue finished, stopping playback"));
    engine.reset();
}

TEST(AudioEngineTest, VolumeClampsAndSoundSettingsDoNotPublish) {
    auto slot = std::make_shared<StatusSlot>();
    AudioEngine engine(slot, EngineOptions{}, {});

    engine.execute(command::SetVolume{1.5});
    EXPECT_EQ(slot->copy().volume, 1.0);
    engine.execute(command::SetVolume{-0.2});
    EXPECT_EQ(slot->copy().volume, 0.0);
    engine.execute(command::SetVolume{std::nan("")});
    EXPECT_EQ(slot->copy().volume, 0.0);
    engine.execute(command::SetVolume{0.7});
    EXPECT_EQ(slot->copy().volume, 0.7);

    const EngineStatus before = slot->copy();
    engine.execute(command::SetEqEnabled{false});
    engine.execute(command::SetEqBandGain{3, 30.0});
    engine.execute(command::SetCrossfeedEnabled{false});
    engine.execute(command::SetCrossfeedPreset{"STRONG"});
    engine.execute(command::SetCrossfeedCustom{100.0, 20.0});
    engine.execute(command::SetOutputConfig{{std::nullopt, 50, true, output::OutputBackend::Asio}});
    EXPECT_EQ(slot->copy(), before);
    EXPECT_TRUE(engine.build_status().eq_enabled);
    EXPECT_TRUE(engine.build_status().crossfeed_enabled);

    // The next publishing command shows them.
    engine.execute(command::SetShuffle{true});
    EXPECT_TRUE(slot->copy().eq_enabled);
    EXPECT_TRUE(slot->copy().crossfeed_enabled);
    EXPECT_TRUE(slot->copy().shuffle);

    engine.execute(command::SetEqEnabled{true});
    EXPECT_FALSE(engine.build_status().eq_enabled);
    // The crossfeed preset is part of the status as the engine holds it.
    EXPECT_EQ(engine.build_status().crossfeed_preset, dsp::CrossfeedPreset::Custom);
    engine.execute(command::SetCrossfeedPreset{"Medium"});
    EXPECT_EQ(engine.build_status().crossfeed_preset, dsp::CrossfeedPreset::Medium);

    // Shutdown publishes nothing and ends the loop.
    EXPECT_FALSE(engine.execute(command::Shutdown{}));
}

TEST(AudioEngineTest, FilterMemoriesAreClearedAtEveryTrackStart) {
    AudioRig rig;
    auto slot = std::make_shared<StatusSlot>();
    std::mutex mutex;
    std::condition_variable woken;
    std::size_t wakes = 0;
    AudioEngine engine(slot, rig.options(), [&] {
        std::lock_guard lock(mutex);
        ++wakes;
        woken.notify_all();
    });
    const std::string a = fixture("formats/wav-s16.wav");
    engine.execute(command::SetEqEnabled{false});
    engine.execute(command::SetEqBandGain{0, 12.0});  // 32 Hz: the slowest to ring out
    engine.execute(command::SetCrossfeedEnabled{false});
    engine.execute(command::AddToQueue{entry(a), false});
    engine.execute(command::AddToQueue{entry(a), false});
    ASSERT_TRUE(play(engine).has_value());
    for (std::size_t n = 1; n <= 2; ++n) {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(woken.wait_for(lock, 20s, [&] { return wakes >= n; }));
        lock.unlock();
        engine.on_audio_thread_ended();
    }
    EXPECT_EQ(engine.build_status().state, PlaybackState::Stopped);

    // The second play of the same file starts from silent filters, exactly like the first.
    const auto streams = rig.device.streams();
    ASSERT_EQ(streams.size(), 2u);
    const auto first = streams[0].recorded_as<float>();
    const auto second = streams[1].recorded_as<float>();
    const std::size_t track = testing::decode_all(a).samples.size();
    ASSERT_GE(first.size(), track);
    ASSERT_GE(second.size(), track);
    EXPECT_TRUE(std::equal(first.begin(), first.begin() + std::ptrdiff_t(track), second.begin()));
}

// ---- What the audio thread shares with the engine thread ---------------------------------------

// The audio thread waits for none of the locks the engine thread takes to change the equaliser
// or the crossfeed or to ask for a seek: a track with both stages on plays to its end while the
// test holds all three.
TEST(AudioThreadTest, PlaysToItsEndWhileTheSettingsAndSeekLocksAreHeld) {
    AudioRig rig;
    auto shared = std::make_shared<PlaybackShared>();
    shared->equaliser.with([](dsp::ParametricEq& eq) {
        eq.set_bypass(false);
        eq.set_band_gain(3, 6.0);
    });
    shared->crossfeed.with([](dsp::Crossfeed& crossfeed) { crossfeed.set_bypass(false); });
    shared->eq_enabled = true;
    shared->crossfeed_enabled = true;
    auto decoder = decoder::open_decoder(fixture("formats/wav-s16.wav"));
    ASSERT_TRUE(decoder.has_value());
    const core::AudioSpec spec = (*decoder)->spec();
    std::binary_semaphore ended{0};
    AudioTrack track{std::move(*decoder), spec,           output::OutputConfig{},
                     shared,              rig.options().audio, &rig.scheduler,
                     [] {},               [&] { ended.release(); }};
    std::thread audio([&] { audio_thread_entry(std::move(track)); });
    bool finished = false;
    shared->equaliser.with([&](dsp::ParametricEq&) {
        shared->crossfeed.with([&](dsp::Crossfeed&) {
            shared->seek_request.with([&](std::optional<Duration>&) {
                finished = ended.try_acquire_for(20s);
            });
        });
    });
    if (!finished) {
        ended.acquire();  // released by now: the thread goes on
    }
    audio.join();
    EXPECT_TRUE(finished) << "the audio thread waited for a lock the engine thread held";
    EXPECT_TRUE(shared->finished_flag.load());
    EXPECT_GT(rig.device.streams().at(0).recorded_as<float>().size(), 0u);
}

// The audio thread's copy of a setting takes a change at the first look that finds the lock
// free, and a look while the engine thread holds the lock leaves the copy as it was.
TEST(AudioThreadTest, SettingsCopiesTakeChangesWhenTheLockIsFree) {
    SharedSettings<dsp::Crossfeed> shared;
    std::uint64_t seen = 0;
    dsp::Crossfeed copy;
    const auto take = [](dsp::Crossfeed& mine, const dsp::Crossfeed& set) {
        mine.take_settings(set);
    };
    shared.refresh(copy, seen, take);
    EXPECT_EQ(copy.preset(), dsp::CrossfeedPreset::Default);
    shared.with([](dsp::Crossfeed& crossfeed) { crossfeed.set_preset("medium"); });

    std::latch held{1};
    std::latch looked{1};
    std::thread engine([&] {
        shared.with([&](dsp::Crossfeed& crossfeed) {
            crossfeed.set_preset("strong");
            held.count_down();
            looked.wait();
        });
    });
    held.wait();
    shared.refresh(copy, seen, take);  // the lock is held: nothing yet
    EXPECT_EQ(copy.preset(), dsp::CrossfeedPreset::Default);
    looked.count_down();
    engine.join();
    shared.refresh(copy, seen, take);
    EXPECT_EQ(copy.preset(), dsp::CrossfeedPreset::Strong);
    EXPECT_EQ(copy.feed_db(), dsp::kCrossfeedPresets[2].feed_db);
}

}  // namespace
}  // namespace kestu::engine
