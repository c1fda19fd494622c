// The shared-mode output against the sound servers users have: a private PipeWire (through its
// ALSA plug-in) and a private PulseAudio (through ALSA's pulse plug-in), each with a null sink
// whose monitor the test records, so that what a listener would hear is what the test checks.

#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log_testing.hpp"
#include "base/testing/file_bytes.hpp"
#include "base/testing/sound_server.hpp"
#include "base/testing/sound_server_test.hpp"
#include "output/device_output.hpp"

// Every snd_pcm_open of this program's own code is counted, then handed to ALSA's.
namespace {
std::atomic<int> pcm_opens{0};
}  // namespace

extern "C" int snd_pcm_open(snd_pcm_t** pcm, const char* name, snd_pcm_stream_t stream,
                            int mode) {
    using Open = int (*)(snd_pcm_t**, const char*, snd_pcm_stream_t, int);
    static const auto alsa_open = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, "snd_pcm_open"));
    pcm_opens.fetch_add(1);
    return alsa_open(pcm, name, stream, mode);
}

namespace kestu::output {
namespace {

using base::testing::SoundServer;
using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 48000;

// Interleaved stereo that is never silent in any frame and tells every frame from every other:
// 1 kHz off centre on the left, a slow ramp on the right.
std::vector<double> signal(std::size_t frames) {
    std::vector<double> out(frames * 2);
    for (std::size_t f = 0; f < frames; ++f) {
        const double t = double(f) / kRate;
        out[2 * f] = 0.25 + 0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * t);
        out[2 * f + 1] = 0.05 + 0.9 * double(f) / double(frames);
    }
    return out;
}

OutputRequest stereo_request() {
    return OutputRequest::for_track({kRate, core::ChannelLayout::kStereo, 2, core::BitDepth::kBits16},
                                    {std::nullopt, 20, false, OutputBackend::Shared});
}

// What the process's threads named `name` have used so far, from the scheduler's own account:
// their CPU time, and how often they went to sleep (a wait for the device, a poll, a lock).
struct ThreadUse {
    std::chrono::nanoseconds cpu{};
    long long sleeps = 0;
};

ThreadUse thread_use(const std::string& name) {
    ThreadUse use;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string got;
        std::getline(comm, got);
        if (got != name) {
            continue;
        }
        std::ifstream schedstat(task.path() / "schedstat");
        long long on_cpu = 0;
        schedstat >> on_cpu;
        use.cpu += std::chrono::nanoseconds(on_cpu);
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("voluntary_ctxt_switches:")) {
                use.sleeps += std::stoll(line.substr(line.find(':') + 1));
            }
        }
    }
    return use;
}

// What a recording holds of a signal(frames) played into the server, each frame told by its
// ramp. A busy machine may cost the server itself a few cycles (frames skipped or silence
// between them, for every player alike), so what is checked is what the player decides: that
// the first and the last frame are heard (within 20 ms), and every frame heard is the one
// written, in order.
struct Heard {
    std::optional<std::size_t> first;  // the signal's frame index of the first frame heard
    std::optional<std::size_t> last;
    std::size_t frames = 0;       // frames of sound heard
    std::size_t wrong = 0;        // frames heard otherwise than written
    std::size_t out_of_order = 0;  // frames heard before one written earlier
};

Heard analyse(const std::vector<float>& got, const std::vector<double>& written) {
    const std::size_t frames = written.size() / 2;
    Heard heard;
    for (std::size_t f = 0; f + 1 < got.size(); f += 2) {
        if (std::abs(got[f]) <= 1e-4f && std::abs(got[f + 1]) <= 1e-4f) {
            continue;
        }
        const double ramp = (double(got[f + 1]) - 0.05) / 0.9 * double(frames);
        const auto index = std::size_t(std::clamp<long long>(std::llround(ramp), 0, frames - 1));
        heard.wrong += got[f] != float(written[2 * index]) || got[f + 1] != float(written[2 * index + 1]);
        heard.out_of_order += heard.last && index <= *heard.last ? 1 : 0;
        if (!heard.first) {
            heard.first = index;
        }
        heard.last = index;
        ++heard.frames;
    }
    return heard;
}

class SharedServerTest : public base::testing::SoundServerTest {
  protected:
    // The frames of a stream's start that may be missing from the recording: 20 ms, as a busy
    // machine's server may skip a cycle. PulseAudio starts a new stream at once by rewriting what
    // its sink had already rendered (as much as the period of the stream that sets the sink's
    // latency, 100 ms here), which its monitor never delivers: the first 85 to 95 ms of any
    // stream that starts with music are missing from the recording, paplay's and aplay's too.
    static std::size_t start_bound() {
        return GetParam() == SoundServer::Kind::PulseAudio ? kRate / 10 : kRate / 50;
    }

    // Writes `samples` in buffers of 4096 frames, as the audio thread does.
    static core::AudioResult<void> write_all(DeviceOutput& out, const std::vector<double>& samples) {
        constexpr std::size_t kChunk = 4096 * 2;
        for (std::size_t at = 0; at < samples.size(); at += kChunk) {
            const std::size_t n = std::min(kChunk, samples.size() - at);
            auto written = out.write(core::AudioBuffer(
                std::vector<double>(samples.begin() + std::ptrdiff_t(at),
                                    samples.begin() + std::ptrdiff_t(at + n)),
                2));
            if (!written) {
                return written;
            }
        }
        return {};
    }

    // Plays `samples` through a shared output to their end (written, then drained); `playing`
    // runs before the output closes, while its thread still runs.
    static void play_out(const std::vector<double>& samples,
                         const std::function<void()>& playing = {}) {
        auto out = DeviceOutput::create(OutputBackend::Shared, std::nullopt, stereo_request());
        ASSERT_TRUE(out) << out.error().text();
        ASSERT_TRUE((*out)->resume());
        ASSERT_TRUE(write_all(**out, samples));
        const auto drained = (*out)->drain(nullptr);
        ASSERT_TRUE(drained) << drained.error().text();
        if (playing) {
            playing();
        }
    }

    // What the monitor recorded once `frames` frames after the first sound are in (or the bound
    // passed), the recorder stopped.
    static std::vector<float> heard(base::testing::MonitorRecording& recording,
                                    std::size_t frames) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto span = base::testing::sound_span(recording.peek(), 2);
            // 100 ms beyond the end: anything still to come of the track would be in.
            if (span && recording.frames() >= span->first + frames + kRate / 10) {
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        return recording.stop();
    }
};

// Every frame written is heard, in order and unchanged, to the last one, and nothing is dropped
// while the server starts the stream; the output's thread sleeps until the device wants samples.
TEST_P(SharedServerTest, ATrackIsHeardWholeToItsLastSampleWithoutBusyPolling) {
    log::testing::Capture capture("kestu_output=info");
    auto recording = server_->record();
    ASSERT_TRUE(recording) << recording.error();

    constexpr std::size_t kFrames = 2 * kRate;
    const std::vector<double> samples = signal(kFrames);
    ThreadUse use;
    ASSERT_NO_FATAL_FAILURE(play_out(samples, [&] { use = thread_use("kestu-alsa-out"); }));
    EXPECT_FALSE(capture.contains("Audio buffer full"));

    const Heard got = analyse(heard(*recording, kFrames), samples);
    ASSERT_TRUE(got.first) << "nothing was heard";
    // Within 20 ms of either end (PulseAudio's start: start_bound()): a busy machine's server
    // may skip a cycle there too; a track stopped before the device played it out loses three
    // quarters of a second.
    EXPECT_LE(*got.first, start_bound()) << "the first frame heard";
    EXPECT_GE(*got.last, kFrames - 1 - kRate / 50) << "the last frame heard";
    EXPECT_EQ(got.wrong, 0u) << "frames heard otherwise than written";
    EXPECT_EQ(got.out_of_order, 0u);
    if (got.frames != kFrames) {
        std::cout << "[note] " << kFrames - got.frames << " of " << kFrames
                  << " frames skipped by the server on this machine\n";
    }
    // Waking only when the device has room costs well under 1 % of the time played; polling a
    // descriptor that stays readable costs a large part of a core.
    EXPECT_LT(use.cpu, 100ms) << "CPU of the output thread while playing 2 s";
    std::cout << "[wake-ups] " << SoundServer::kind_name(GetParam()) << ": the output thread slept "
              << use.sleeps << " times in 2 s\n";
    if (GetParam() == SoundServer::Kind::PulseAudio) {
        // PulseAudio's plug-in and this thread wake once a period: 100 ms periods there, not the
        // 20 ms of a callback (50 wake-ups a second, and twice as many of its main loop). The
        // count takes in the drain's waits, and grows on a loaded machine: 100 ms periods give
        // 35 to 70, 20 ms periods about 100 and more.
        EXPECT_LT(use.sleeps, 85) << "sleeps of the output thread while playing 2 s";
    }
}

// A stream starts with the music, not with silence ahead of it: a writer that is slow after its
// first block (a decoder's second read from a slow disk) leaves no hole after that block, since
// the device is given nothing before it has music to start with.
TEST_P(SharedServerTest, ASlowSecondWriteLeavesNoHoleAfterTheFirstBlock) {
    auto recording = server_->record();
    ASSERT_TRUE(recording) << recording.error();
    constexpr std::size_t kFrames = kRate;
    const std::vector<double> samples = signal(kFrames);
    {
        auto out = DeviceOutput::create(OutputBackend::Shared, std::nullopt, stereo_request());
        ASSERT_TRUE(out) << out.error().text();
        ASSERT_TRUE((*out)->resume());
        constexpr std::size_t kBlock = 4096 * 2;
        ASSERT_TRUE((*out)->write(core::AudioBuffer(
            std::vector<double>(samples.begin(), samples.begin() + kBlock), 2)));
        std::this_thread::sleep_for(100ms);  // the slow second read
        ASSERT_TRUE(write_all(**out, std::vector<double>(samples.begin() + kBlock, samples.end())));
        ASSERT_TRUE((*out)->drain(nullptr));
    }
    const std::vector<float> got = heard(*recording, kFrames);
    const auto span = base::testing::sound_span(got, 2);
    ASSERT_TRUE(span) << "nothing was heard";
    // The longest silence in the first half second of sound; a busy machine's server may skip a
    // cycle or two (PulseAudio 20 to 40 ms inside the first block on a loaded machine), the hole
    // after a first block given too early lasts as long as the writer is late (here 100 ms).
    std::size_t longest = 0;
    std::size_t silent = 0;
    for (std::size_t f = span->first; f < span->first + kRate / 2 && f < got.size() / 2; ++f) {
        const bool quiet = std::abs(got[2 * f]) <= 1e-4f && std::abs(got[2 * f + 1]) <= 1e-4f;
        silent = quiet ? silent + 1 : 0;
        longest = std::max(longest, silent);
    }
    EXPECT_LT(longest, std::size_t{kRate * 6 / 100}) << "frames of the longest silence after the start";
}

// A track shorter than the device buffer never fills it to the start threshold: the drain
// starts the device and plays it to its last frame.
TEST_P(SharedServerTest, ATrackShorterThanTheDeviceBufferIsHeardWhole) {
    auto recording = server_->record();
    ASSERT_TRUE(recording) << recording.error();

    constexpr std::size_t kFrames = kRate / 5;  // the device buffer holds 250 to 300 ms
    const std::vector<double> samples = signal(kFrames);
    ASSERT_NO_FATAL_FAILURE(play_out(samples));

    const Heard got = analyse(heard(*recording, kFrames), samples);
    ASSERT_TRUE(got.first) << "nothing was heard";
    EXPECT_LE(*got.first, start_bound()) << "the first frame heard";
    EXPECT_GE(*got.last, kFrames - 1 - kRate / 50) << "the last frame heard";
    EXPECT_EQ(got.wrong, 0u) << "frames heard otherwise than written";
}

// A track start opens the PCM once: each open of a sound server's plug-in connects to the
// server and loads its modules (about 45 ms), and the device's queries and its stream share one.
TEST_P(SharedServerTest, AnOutputOpensThePcmOnce) {
    for (const std::optional<std::string_view> device :
         {std::optional<std::string_view>{}, std::optional<std::string_view>{"kestu_server"}}) {
        SCOPED_TRACE(device.value_or("default"));
        pcm_opens.store(0);
        auto out = DeviceOutput::create(OutputBackend::Shared, device, stereo_request());
        ASSERT_TRUE(out) << out.error().text();
        EXPECT_EQ(pcm_opens.load(), 1);
        ASSERT_TRUE((*out)->resume());
        ASSERT_TRUE((*out)->write(core::AudioBuffer(signal(4096), 2)));
        EXPECT_EQ(pcm_opens.load(), 1);
    }
}

// The server going away reaches the writer as a device error (how soon is measured by
// bench/sound_servers.py).
TEST_P(SharedServerTest, AServerThatGoesAwayFailsTheNextWrite) {
    auto out = DeviceOutput::create(OutputBackend::Shared, std::nullopt, stereo_request());
    ASSERT_TRUE(out) << out.error().text();
    ASSERT_TRUE((*out)->resume());
    const std::vector<double> chunk = signal(4096);
    // Playing for a while first, so the server is killed in the middle of a stream.
    const auto playing_until = std::chrono::steady_clock::now() + 700ms;
    while (std::chrono::steady_clock::now() < playing_until) {
        ASSERT_TRUE((*out)->write(core::AudioBuffer(chunk, 2)));
    }
    server_->kill_server();
    const auto killed = std::chrono::steady_clock::now();
    core::AudioResult<void> written;
    while (written && std::chrono::steady_clock::now() < killed + 5s) {
        written = (*out)->write(core::AudioBuffer(chunk, 2));
    }
    ASSERT_FALSE(written) << "writes still succeed 5 s after the server was killed";
    EXPECT_EQ(written.error().kind(), core::AudioErrorKind::Device) << written.error().text();
}

// A device given by name is opened by that name: the other PCMs of the configuration (JACK's
// among them, whose library prints to standard error when no JACK server runs) stay untouched.
TEST_P(SharedServerTest, ANamedDeviceIsOpenedWithoutOpeningEveryOtherPcm) {
    // A JACK server name no one runs, whatever other tests of the machine start.
    ::setenv("JACK_DEFAULT_SERVER", ("kestu-none-" + std::to_string(::getpid())).c_str(), 1);
    const std::filesystem::path err = server_->dir() / "stderr.txt";
    const int saved = ::dup(2);
    const int file = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(file, 0);
    ::dup2(file, 2);
    auto out = DeviceOutput::create(OutputBackend::Shared, "kestu_server", stereo_request());
    ::dup2(saved, 2);
    ::close(saved);
    ::close(file);
    ASSERT_TRUE(out) << out.error().text();

    const std::string printed = base::testing::file_text(err);
    EXPECT_EQ(printed, "") << "printed while opening the named device";

    auto recording = server_->record();
    ASSERT_TRUE(recording) << recording.error();
    ASSERT_TRUE((*out)->resume());
    const std::vector<double> samples = signal(kRate / 4);
    ASSERT_TRUE(write_all(**out, samples));
    ASSERT_TRUE((*out)->drain(nullptr));
    const Heard got = analyse(heard(*recording, kRate / 4), samples);
    ASSERT_TRUE(got.first) << "nothing reached the server through the named device";
    EXPECT_LE(*got.first, start_bound());
    EXPECT_GE(*got.last, kRate / 4 - 1 - kRate / 50);
}

INSTANTIATE_TEST_SUITE_P(Servers, SharedServerTest,
                         ::testing::Values(SoundServer::Kind::PipeWire,
                                           SoundServer::Kind::PulseAudio),
                         [](const auto& info) { return SoundServer::kind_name(info.param); });

}  // namespace
}  // namespace kestu::output
