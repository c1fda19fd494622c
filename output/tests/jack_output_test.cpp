// The JACK mode of the device output against a real JACK server (jackd on the dummy driver,
// started by the test): what a listening client hears across a pause, and what a user is told
// when no server runs.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "base/log_testing.hpp"
#include "base/testing/file_bytes.hpp"
#include "base/testing/sound_server.hpp"
#include "output/device_output.hpp"
#include "platform/testing/jack_server.hpp"

namespace kestu::output {
namespace {

using platform::testing::JackServer;
using platform::testing::Listener;

constexpr std::uint32_t kRate = 48000;

// Frame n carries n + 1 on its second channel (exact in single precision; never 0, so silence is
// told apart), and a constant on its first.
core::AudioBuffer marked(std::size_t first, std::size_t frames) {
    std::vector<double> samples(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        samples[2 * i] = 0.25;
        samples[2 * i + 1] = double(first + i + 1) / 1048576.0;
    }
    return core::AudioBuffer(std::move(samples), 2);
}

std::size_t frame_of(float marker) {
    return std::size_t(double(marker) * 1048576.0 + 0.5) - 1;
}

// Stretches of consecutive frames as the listener heard them, silence left out.
struct Heard {
    std::size_t first = 0;
    std::size_t last = 0;
};
// Frames the listener missed because the server skipped its cycles (a busy machine's PipeWire)
// do not break a stretch: the frame heard after such a skip may follow the last one before it
// by up to the frames skipped (fewer when the player's client was skipped in some of them too).
std::vector<Heard> runs_heard(const Listener& listener) {
    const std::vector<Listener::Skip> skips = listener.skips();
    std::vector<Heard> runs;
    for (std::size_t i = 0; i < listener.heard(); ++i) {
        if (listener.right()[i] == 0.0f) {
            continue;
        }
        const std::size_t frame = frame_of(listener.right()[i]);
        const auto skipped = std::find_if(skips.begin(), skips.end(),
                                          [&](const Listener::Skip& s) { return s.at == i; });
        if (!runs.empty() && skipped != skips.end() && frame > runs.back().last &&
            frame <= runs.back().last + 1 + skipped->frames) {
            runs.back().last = frame;
        } else if (!runs.empty() && frame == runs.back().last + 1) {
            runs.back().last = frame;
        } else {
            runs.push_back({frame, frame});
        }
    }
    return runs;
}

std::string describe(const std::vector<Heard>& runs, const Listener& listener) {
    std::string text = "frames heard:";
    for (const auto& run : runs) {
        text += " " + std::to_string(run.first) + "-" + std::to_string(run.last);
    }
    text += "; cycles the server skipped (heard index+frames):";
    for (const auto& skip : listener.skips()) {
        text += " " + std::to_string(skip.at) + "+" + std::to_string(skip.frames);
    }
    return text;
}

OutputRequest stereo_request() {
    return OutputRequest{core::AudioSpec{kRate, core::ChannelLayout::kStereo, 2,
                                         core::BitDepth::kBits16},
                         960, true};
}

// A started JACK output whose ports the listener taps.
std::unique_ptr<DeviceOutput> started(Listener& listener) {
    auto out = DeviceOutput::create(OutputBackend::Asio, std::nullopt, stereo_request());
    EXPECT_TRUE(out.has_value()) << out.error().text();
    if (!out) {
        return nullptr;
    }
    EXPECT_TRUE((*out)->resume().has_value());
    EXPECT_EQ(listener.tap_playback(), "");
    return std::move(*out);
}

// A started output given frames 0 to `frames` - 1, once the listener has heard 100 ms of them.
std::unique_ptr<DeviceOutput> heard_a_tenth(Listener& listener, std::size_t frames) {
    auto out = started(listener);
    if (out == nullptr) {
        return nullptr;
    }
    EXPECT_TRUE(out->write(marked(0, frames)).has_value());
    EXPECT_TRUE(listener.wait_for(kRate / 10)) << "heard " << listener.heard();
    return out;
}

TEST_F(JackServer, PauseAndResumePlayOnFromTheLastFrameHeard) {
    Listener listener(2 * kRate);
    ASSERT_NE(listener.client(), nullptr);
    auto out = started(listener);
    ASSERT_NE(out, nullptr);

    // 300 ms go into the ring; 100 ms are heard, then the pause.
    const std::size_t before = kRate * 3 / 10;
    ASSERT_TRUE(out->write(marked(0, before)).has_value());
    ASSERT_TRUE(listener.wait_for(kRate / 10)) << "heard " << listener.heard();
    ASSERT_TRUE(out->pause().has_value());
    EXPECT_FALSE(out->is_playing());
    // A pause of 300 ms of the server's time.
    const std::size_t at_pause = listener.heard();
    ASSERT_TRUE(listener.wait_for(at_pause + kRate * 3 / 10));

    ASSERT_TRUE(out->resume().has_value());
    const std::size_t after = kRate * 6 / 10;
    ASSERT_TRUE(out->write(marked(before, after)).has_value());
    ASSERT_TRUE(listener.wait()) << "heard " << listener.heard();

    // One silence (the pause) and nothing skipped across it: the frame after it is the one
    // after the last frame heard before it, and the music plays on to its last frame.
    const std::vector<Heard> runs = runs_heard(listener);
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(runs.size(), 1u) << describe(runs, listener);
    EXPECT_EQ(runs.back().last, before + after - 1);
    std::size_t last_sound = 0;
    std::size_t silent = 0;
    for (std::size_t i = 0; i < listener.heard(); ++i) {
        if (listener.right()[i] != 0.0f) {
            last_sound = i;
        }
    }
    for (std::size_t i = 0; i < last_sound; ++i) {
        silent += listener.right()[i] == 0.0f ? 1 : 0;
    }
    EXPECT_GT(silent, std::size_t{kRate / 10}) << "the pause was not heard";
}

// A seek asks the output to drop what it holds: while paused stop() (the resume that follows
// plays only what was written after it), while playing flush() (the next cycles play it).
TEST_F(JackServer, WhatTheRingHeldAtADropIsNeverHeard) {
    struct Case {
        const char* name;
        std::function<void(DeviceOutput&)> drop;
    };
    const Case cases[] = {
        {"stop while paused",
         [](DeviceOutput& out) {
             ASSERT_TRUE(out.pause().has_value());
             ASSERT_TRUE(out.stop().has_value());
             ASSERT_TRUE(out.resume().has_value());
         }},
        {"flush while playing",
         [](DeviceOutput& out) {
             ASSERT_TRUE(out.flush().has_value());
             EXPECT_TRUE(out.is_playing());
         }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Listener listener(kRate * 3 / 2);
        ASSERT_NE(listener.client(), nullptr);
        const std::size_t before = kRate * 4 / 10;
        auto out = heard_a_tenth(listener, before);
        ASSERT_NE(out, nullptr);
        ASSERT_NO_FATAL_FAILURE(test.drop(*out));
        const std::size_t seeked = 1'000'000;
        ASSERT_TRUE(out->write(marked(seeked, kRate / 2)).has_value());
        ASSERT_TRUE(listener.wait()) << "heard " << listener.heard();

        const std::vector<Heard> runs = runs_heard(listener);
        ASSERT_EQ(runs.size(), 2u) << describe(runs, listener);
        EXPECT_LT(runs[0].last, before - kRate / 10) << "frames from before the drop played on";
        EXPECT_EQ(runs[1].first, seeked);
        EXPECT_EQ(runs[1].last, seeked + kRate / 2 - 1);
        // While playing, the silence between the two: the cycle that carried the discard out,
        // and the one the write may have missed.
        std::size_t silent = 0;
        for (std::size_t i = 0; i < listener.heard(); ++i) {
            if (listener.right()[i] != 0.0f && frame_of(listener.right()[i]) == seeked) {
                break;
            }
            silent += listener.right()[i] == 0.0f ? 1 : 0;
        }
        if (std::string_view(test.name).starts_with("flush")) {
            EXPECT_LT(silent, std::size_t{kRate / 10}) << "frames of silence after the flush";
        }
    }
}

// What the output says it still holds at a pause is what the listener has not heard: the
// frames written less it are the frames heard.
TEST_F(JackServer, WhatIsUnheardAtAPauseIsWhatTheListenerHasNotHeard) {
    Listener listener(kRate);
    ASSERT_NE(listener.client(), nullptr);
    const std::size_t written = kRate * 4 / 10;
    auto out = heard_a_tenth(listener, written);
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(out->pause().has_value());
    const double unheard_ms = double(out->unheard().as_millis());
    ASSERT_TRUE(listener.wait()) << "heard " << listener.heard();
    const std::vector<Heard> runs = runs_heard(listener);
    ASSERT_FALSE(runs.empty());
    const double heard_ms = double(runs.front().last + 1) * 1000.0 / kRate;
    // The listener taps the output's ports, ahead of the playback latency that the output counts
    // in for the speakers.
    jack_latency_range_t latency{};
    if (jack_port_t* port = jack_port_by_name(listener.client(), "kestu:out_1")) {
        jack_port_get_latency_range(port, JackPlaybackLatency, &latency);
    }
    const double latency_ms = double(latency.max) * 1000.0 / kRate;
    EXPECT_NEAR(double(written) * 1000.0 / kRate - unheard_ms + latency_ms, heard_ms, 30.0)
        << unheard_ms << " ms said to be unheard, " << latency_ms << " ms of it latency";
}

// A 44.1 kHz track on the 48 kHz server: the resampler's pending input is played out at the
// end, to exactly the frames the track makes at the server's rate.
TEST_F(JackServer, AResampledTrackIsHeardToItsLastFrame) {
    constexpr std::size_t kFrames = 44100 / 2;
    constexpr std::size_t kExpected = (kFrames * kRate + 44099) / 44100;
    Listener listener(kExpected + kRate / 5);
    ASSERT_NE(listener.client(), nullptr);
    auto out = DeviceOutput::create(
        OutputBackend::Asio, std::nullopt,
        OutputRequest{core::AudioSpec{44100, core::ChannelLayout::kStereo, 2,
                                      core::BitDepth::kBits16},
                      882, true});
    ASSERT_TRUE(out.has_value()) << out.error().text();
    ASSERT_TRUE((*out)->info().is_resampling);
    ASSERT_TRUE((*out)->resume().has_value());
    ASSERT_EQ(listener.tap_playback(), "");
    // A level the filter keeps (at either edge it falls to about half).
    std::vector<double> level(kFrames * 2);
    for (std::size_t i = 0; i < kFrames; ++i) {
        level[2 * i] = 0.25;
        level[2 * i + 1] = 0.5;
    }
    for (std::size_t at = 0; at < level.size(); at += 8192) {
        const auto end = std::min(level.size(), at + 8192);
        ASSERT_TRUE((*out)->write(core::AudioBuffer(
            std::vector<double>(level.begin() + std::ptrdiff_t(at), level.begin() + std::ptrdiff_t(end)),
            2)));
    }
    ASSERT_TRUE((*out)->drain(nullptr).has_value());
    ASSERT_TRUE(listener.wait()) << "heard " << listener.heard();
    std::size_t sounding = 0;
    for (std::size_t i = 0; i < listener.heard(); ++i) {
        sounding += listener.right()[i] > 0.1f ? 1 : 0;
    }
    EXPECT_NEAR(double(sounding), double(kExpected), 2.0) << "frames heard of the track";
}

// JACK's shutdown notice reaches the audio thread: the next write fails as a device error.
// Inside a server someone else started, the test asks its owner to kill it through this file.
constexpr const char* kKillRequest = "KESTU_TEST_JACK_KILL_REQUEST";

TEST_F(JackServer, AServerThatGoesAwayFailsTheWritesAsADeviceError) {
    const char* kill_request = std::getenv(kKillRequest);
    if (pid_ <= 0 && kill_request == nullptr) {
        GTEST_SKIP() << "the server is not this test's to stop";
    }
    auto out = DeviceOutput::create(OutputBackend::Asio, std::nullopt, stereo_request());
    ASSERT_TRUE(out.has_value()) << out.error().text();
    ASSERT_TRUE((*out)->resume().has_value());
    ASSERT_TRUE((*out)->write(marked(0, kRate / 10)).has_value());

    if (pid_ > 0) {
        stop_server();
    } else {
        std::ofstream(kill_request) << "kill\n";
    }
    // The client hears of it from the server's socket, on a thread of libjack's: bounded.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    core::AudioResult<void> written;
    std::size_t frame = kRate / 10;
    while (written && std::chrono::steady_clock::now() < deadline) {
        written = (*out)->write(marked(frame, kRate / 10));
        frame += kRate / 10;
    }
    ASSERT_FALSE(written.has_value()) << "the writes went on";
    EXPECT_EQ(written.error().kind(), core::AudioErrorKind::Device);
    EXPECT_NE(written.error().text().find("the JACK server has shut down"), std::string::npos)
        << written.error().text();
    // Released after its server died, the output leaves libjack's clients alone.
    out->reset();
}

// The tests above once more through PipeWire's JACK server: this program again, in a private
// PipeWire with pipewire-jack's libjack in place of jackd's.
TEST(JackThroughPipeWire, PauseAndResumePlayOnFromTheLastFrameHeard) {
    using base::testing::SoundServer;
    if (std::getenv(platform::testing::kJackServerGiven) != nullptr) {
        GTEST_SKIP() << "this is the run inside PipeWire";
    }
    if (SoundServer::pipewire_jack_library_dir().empty()) {
        GTEST_SKIP() << "pipewire-jack is not installed";
    }
    auto server = SoundServer::start(SoundServer::Kind::PipeWire);
    ASSERT_TRUE(server.has_value()) << server.error();

    auto env = base::testing::sound_server_detail::current_environment();
    for (const auto& [key, value] : (*server)->client_environment(true)) {
        env[key] = value;
    }
    env.erase("JACK_DEFAULT_SERVER");
    env[platform::testing::kJackServerGiven] = "1";
    // pipewire-jack 0.3.65 keeps the ports of a closed client; the leak checker is told so.
    const std::filesystem::path suppressions = (*server)->dir() / "lsan.supp";
    std::ofstream(suppressions) << "leak:pipewire-0.3/jack/libjack.so\nleak:libpipewire-0.3.so\n";
    env["LSAN_OPTIONS"] = "suppressions=" + suppressions.string();
    const std::filesystem::path output = (*server)->dir() / "run.txt";
    const std::filesystem::path kill_request = (*server)->dir() / "kill-request";
    env[kKillRequest] = kill_request.string();
    auto run = base::testing::sound_server_detail::Child::start(
        {"/proc/self/exe", "--gtest_filter=JackServer.*"}, env, output, output);
    ASSERT_TRUE(run.has_value()) << run.error();
    // The last test asks for the server's end: killed as a crash would end it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::optional<int> status;
    while (!status && std::chrono::steady_clock::now() < deadline) {
        if (std::filesystem::exists(kill_request)) {
            (*server)->kill_server();
            std::filesystem::remove(kill_request);
        }
        status = run->wait_for(std::chrono::milliseconds(20));
    }
    // Shown on a failure with its skip lines reworded: CTest takes any "[  SKIPPED ]" in a
    // test's output for a skip, which would report this failure as one.
    std::string text = base::testing::file_text(output);
    for (std::size_t at = 0; (at = text.find("[  SKIPPED ]", at)) != std::string::npos;) {
        text.replace(at, 12, "[  skipped ]");
    }
    ASSERT_TRUE(status.has_value()) << "the run through PipeWire did not end:\n" << text;
    EXPECT_EQ(*status, 0) << text;
    EXPECT_NE(text.find("[  PASSED  ] 5 tests"), std::string::npos) << text;
}

// Standard error of this process, gathered while `body` runs.
template <class Body>
std::string standard_error_of(Body body) {
    std::fflush(stderr);
    char path[] = "/tmp/kestu-stderr-XXXXXX";
    const int file = ::mkstemp(path);
    const int saved = ::dup(2);
    ::dup2(file, 2);
    body();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    ::close(file);
    std::string text = base::testing::file_text(path);
    ::unlink(path);
    return text;
}

TEST(JackWithoutServer, JackModeSaysTheServerIsNotRunningAndLibjackPrintsOnlyToTheLog) {
    ::setenv("JACK_DEFAULT_SERVER", ("kestu-none-" + std::to_string(::getpid())).c_str(), 1);
    ::setenv("JACK_NO_START_SERVER", "1", 1);
    log::testing::Capture capture("kestu_platform=debug");

    std::string failure;
    const std::string printed = standard_error_of([&] {
        // Any user of libjack in the process, before the JACK host was ever asked for.
        jack_status_t status{};
        EXPECT_EQ(jack_client_open("kestu-other", JackNoStartServer, &status), nullptr);
        auto out = DeviceOutput::create(OutputBackend::Asio, std::nullopt, stereo_request());
        ASSERT_FALSE(out.has_value());
        failure = out.error().text();
    });
    EXPECT_EQ(failure, "Failed to initialize audio output: JACK server is not running");
    EXPECT_EQ(printed, "");
    EXPECT_TRUE(capture.contains("libjack: "));
}

}  // namespace
}  // namespace kestu::output
