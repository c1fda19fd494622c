/*
 * Drives DeviceOutput against a virtual audio host, so stream selection, writing, pausing and
 * draining are checked without hardware or real time. Small builders make requests and device
 * ranges, a Rig joins the host to an AudioSystem with a counted sleep, and Playing adds an opened
 * and resumed output. Samples go in through write(), pass through the ring, and leave when a test
 * calls advance() on the virtual stream, which records what was played. Apart from the last test,
 * the device moves only when the test says so, often from inside the sleep hook, which makes the
 * number of waits exact.
 */
#include "output/device_output.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log_testing.hpp"
#include "platform/audio/virtual.hpp"

namespace kestu::output {
namespace {

namespace audio = platform::audio;
using audio::SampleFormat;
using audio::SupportedConfig;

// The std::nullopt leaves the buffer size range unstated. With equal min and max the range stands
// for a single rate, which is how the cases below force or rule out an exact match.
SupportedConfig range(std::uint16_t channels, std::uint32_t min, std::uint32_t max,
                      SampleFormat format = SampleFormat::F32) {
    return {channels, min, max, std::nullopt, format};
}

core::AudioSpec spec(std::uint32_t rate, std::uint8_t channels) {
    // The layout is dereferenced unchecked, so callers must pass a channel count that has a
    // standard layout; the tests use 1, 2 and 6. A request with 0 channels has to be built by hand
    // instead, as the Failures test does.
    const auto layout = core::ChannelLayout::layout_for_channels(channels);
    return {rate, layout->layout, layout->channels, core::BitDepth::kBits16};
}

// The buffer time ends up in the request as frames: 20 ms at 44100 Hz is 44100 * 20 / 1000 = 882,
// the number the exact case expects in the stream configuration. A time of 0 ms leaves the choice
// to the device.
OutputRequest request(std::uint32_t rate, std::uint8_t channels, std::uint32_t buffer_ms = 20,
                      OutputBackend backend = OutputBackend::Shared) {
    return OutputRequest::for_track(spec(rate, channels),
                                    {std::nullopt, buffer_ms, false, backend});
}

core::AudioBuffer samples(std::vector<double> values, std::size_t channels) {
    return core::AudioBuffer(std::move(values), channels);
}

// A virtual host behind an AudioSystem whose sleep the test controls.
struct Rig {
    // Copies of the host share one set of devices: the copy captured by open_host in the
    // constructor finds devices that add() registers later through this member.
    audio::VirtualHost host;
    AudioSystem system;
    // Counts waits, not time. The length passed to sleep is ignored, so a test turns the count
    // into time itself, for example 10 waits of 50 ms for a 500 ms limit.
    std::size_t sleeps = 0;
    std::function<void()> on_sleep;

    Rig() {
        system.open_host = [h = host](OutputBackend) { return h.open(); };
        // The lambda captures this, so a Rig must stay at its address once built; copying or
        // moving it would leave the hook pointing at the old object. Since on_sleep is looked up
        // at the time of the call, a test can set or clear it after the output is open.
        system.sleep = [this](std::chrono::nanoseconds) {
            // Counted before the hook runs, so a hook that reads sleeps sees 1 during the first
            // wait. The slow-start test relies on this to begin draining exactly in the 40th.
            ++sleeps;
            if (on_sleep) {
                on_sleep();
            }
        };
    }

    audio::VirtualDevice add(std::string name, std::vector<SupportedConfig> configs,
                             std::optional<audio::DefaultConfig> fallback = std::nullopt) {
        return host.add_device({std::move(name), std::move(configs), fallback, 512});
    }

    core::AudioResult<std::unique_ptr<DeviceOutput>> open(
        const OutputRequest& request, std::optional<std::string_view> device = std::nullopt,
        OutputBackend backend = OutputBackend::Shared) {
        return DeviceOutput::create(system, backend, device, request);
    }
};

// ---- Set-up --------------------------------------------------------------------------------

TEST(DeviceOutputSetupTest, ChoosesTheStreamConfiguration) {
    // One row holds the device's abilities and the result expected from them. The stream's fields
    // are channels, rate and buffer frames, where std::nullopt means the device's own buffer size;
    // in these rows a fixed size appears only for an exact shared match with a non-zero buffer
    // time.
    struct Case {
        std::string name;
        OutputBackend backend;
        OutputRequest request;
        std::vector<SupportedConfig> configs;
        std::optional<audio::DefaultConfig> fallback;
        audio::StreamConfig stream;
        SampleFormat format;
        bool resampling;
        // Matched as a part of the message, so a row may give just the telling end, such as "using
        // 48000Hz from same family".
        std::string record;  // a log record the choice makes
    };
    const auto shared = OutputBackend::Shared;
    const auto asio = OutputBackend::Asio;
    // The default is I16 on purpose. A shared stream that falls back to it must still be opened as
    // F32, while the ASIO path must keep I16, so the two rows using it tell the rules apart.
    const audio::DefaultConfig stereo48{2, 48000, SampleFormat::I16, std::nullopt};
    const std::vector<Case> cases = {
        {"exact",
         shared,
         request(44100, 2),
         {range(8, 8000, 192000)},
         std::nullopt,
         {2, 44100, 882},
         SampleFormat::F32,
         false,
         "Using exact config: 44100Hz, 2 channels"},
        {"exact with 0 ms takes the device buffer",
         shared,
         request(44100, 2, 0),
         {range(2, 44100, 44100)},
         std::nullopt,
         {2, 44100, std::nullopt},
         SampleFormat::F32,
         false,
         "Using exact config: 44100Hz, 2 channels"},
        {"96k family",
         shared,
         request(96000, 2),
         {range(2, 48000, 48000)},
         std::nullopt,
         {2, 48000, std::nullopt},
         SampleFormat::F32,
         true,
         "Requested 96000Hz not supported, using 48000Hz from same family"},
        {"192k takes the lowest of its family",
         shared,
         request(192000, 2),
         {range(2, 48000, 48000), range(2, 96000, 96000)},
         std::nullopt,
         {2, 48000, std::nullopt},
         SampleFormat::F32,
         true,
         "using 48000Hz from same family"},
        {"22050 is in the 48k family",
         shared,
         request(22050, 2),
         {range(2, 44100, 48000)},
         std::nullopt,
         {2, 48000, std::nullopt},
         SampleFormat::F32,
         true,
         "Requested 22050Hz not supported, using 48000Hz from same family"},
        {"88.2k",
         shared,
         request(88200, 2),
         {range(2, 44100, 44100), range(2, 48000, 48000)},
         std::nullopt,
         {2, 44100, std::nullopt},
         SampleFormat::F32,
         true,
         "Requested 88200Hz not supported, using 44100Hz from same family"},
        {"too few channels: device default as F32",
         shared,
         request(44100, 6),
         {range(2, 44100, 48000)},
         stereo48,
         {2, 48000, std::nullopt},
         SampleFormat::F32,
         true,
         "Requested config (44100Hz, 6ch) not supported, using device default: 48000Hz, 2ch"},
        {"too few channels, no default: fallback ignores channels",
         shared,
         request(44100, 6),
         {range(2, 8000, 32000), range(4, 44100, 96000)},
         std::nullopt,
         {4, 48000, std::nullopt},
         SampleFormat::F32,
         true,
         "Using fallback config: 48000Hz, 4 channels"},
        {"empty list: device default",
         shared,
         request(44100, 2),
         {},
         stereo48,
         {2, 48000, std::nullopt},
         SampleFormat::F32,
         true,
         "using device default: 48000Hz, 2ch"},
        {"asio requested I32",
         asio,
         request(48000, 2, 20, asio),
         {range(2, 48000, 48000, SampleFormat::I32)},
         std::nullopt,
         {2, 48000, std::nullopt},
         SampleFormat::I32,
         false,
         "ASIO: Using requested sample rate 48000Hz, 2 channels, I32 (bit-perfect)"},
        {"asio device default keeps its format",
         asio,
         request(44100, 2, 20, asio),
         {range(2, 48000, 48000)},
         stereo48,
         {2, 48000, std::nullopt},
         SampleFormat::I16,
         true,
         "ASIO: Requested 44100Hz not supported, using device default: 48000Hz, 2 channels, I16"},
        {"asio first config",
         asio,
         request(96000, 2, 20, asio),
         {range(8, 8000, 8000, SampleFormat::I32)},
         std::nullopt,
         {2, 44100, std::nullopt},
         SampleFormat::I32,
         true,
         "ASIO: Using first supported config: 44100Hz, 2 channels, I32"},
    };
    // Each row gets a new log capture and a new Rig, so a record or stream from an earlier row
    // cannot satisfy a later one. The trace adds the row's name to a failure message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::testing::Capture capture;
        Rig rig;
        auto device = rig.add("Speakers", c.configs, c.fallback);
        auto output = rig.open(c.request, std::nullopt, c.backend);
        ASSERT_TRUE(output) << output.error().text();
        const auto stream = device.last_stream();
        ASSERT_TRUE(stream);
        EXPECT_EQ(stream->config(), c.stream);
        EXPECT_EQ(stream->format(), c.format);
        // Opening only builds the stream. It stays silent until resume(), which is why Playing
        // calls that itself.
        EXPECT_FALSE(stream->is_playing());
        EXPECT_EQ(
            (*output)->info(),
            (OutputInfo{c.backend == asio ? "ASIO" : "Shared", c.stream.sample_rate, c.resampling,
                        c.backend == asio, std::uint8_t(audio::sample_format_bits(c.format))}));
        // The ring holds half a second of the stream's samples, not the track's. The rate is
        // halved as an integer before it is multiplied by the channels, so the capacity is a whole
        // number of frames: 48000 Hz with 4 channels gives 24000 * 4 = 96000.
        EXPECT_EQ((*output)->ring_capacity(),
                  std::size_t(c.stream.sample_rate / 2) * c.stream.channels);
        // format() answers with the track's spec even when the stream runs at another rate or
        // channel count, so callers go on writing in the track's format.
        EXPECT_EQ((*output)->format(), c.request.spec);
        EXPECT_FALSE((*output)->is_playing());
        EXPECT_TRUE(capture.contains(c.record));
    }
}

TEST(DeviceOutputSetupTest, LogsTheRingAndTheCreation) {
    log::testing::Capture capture;
    Rig rig;
    // Both rates below lie in this range, so neither stream resamples. The odd rate 11025 shows
    // the rounding: 11025 / 2 is 5512 in integers, and 5512 samples of mono last 499.95 ms rather
    // than 500.
    rig.add("Speakers", {range(2, 11025, 44100)});
    ASSERT_TRUE(rig.open(request(44100, 2)));
    ASSERT_TRUE(rig.open(request(11025, 1)));
    EXPECT_TRUE(capture.contains(
        "[AUDIO DIAG] Ring buffer created: capacity=44100 samples (~500ms at 44100Hz)"));
    EXPECT_TRUE(capture.contains(
        "[AUDIO DIAG] Ring buffer created: capacity=5512 samples (~499.95464852607705ms at "
        "11025Hz)"));
    bool created = false;
    for (const auto& record : capture.records()) {
        if (record.message == "Device output created") {
            created = true;
            EXPECT_EQ(record.fields,
                      (log::Fields{log::val("backend", "Shared"), log::val("output_rate", 44100),
                                   log::val("resampling", false)}));
            // Two outputs were created and both are logged; stopping at the first record compares
            // the 44100 Hz one.
            break;
        }
    }
    EXPECT_TRUE(created);
}

TEST(DeviceOutputSetupTest, FindsTheDeviceByExactNameElseTheDefault) {
    log::testing::Capture capture;
    Rig rig;
    auto first = rig.add("Speakers", {range(2, 44100, 48000)});
    auto second = rig.add("USB \"DAC\"", {range(2, 44100, 48000)});
    // The wanted device is the second one added, so a lookup that ignored the name and took the
    // default would fail here.
    ASSERT_TRUE(rig.open(request(44100, 2), "USB \"DAC\""));
    EXPECT_EQ(second.build_calls(), 1u);
    EXPECT_TRUE(capture.contains("Using Shared Mode device: USB \"DAC\""));
    // The devices are listed in the log only when the name is not found.
    EXPECT_FALSE(capture.contains("devices available"));

    // The name differs only in case, and that is enough to miss. The stream then goes to the first
    // device added, which is the host's default here, while the open still succeeds.
    ASSERT_TRUE(rig.open(request(44100, 2), "usb \"dac\""));
    EXPECT_EQ(first.build_calls(), 1u);
    EXPECT_TRUE(
        capture.contains("Shared Mode devices available: [\"Speakers\", \"USB \\\"DAC\\\"\"]"));
    EXPECT_TRUE(capture.contains("Device 'usb \"dac\"' not found for Shared Mode, using default"));
}

TEST(DeviceOutputSetupTest, Failures) {
    // The message is empty, so the text of this error is the standard sentence for its kind, as
    // the third block spells out.
    const audio::Error gone{audio::ErrorKind::DeviceNotAvailable, ""};
    {
        Rig rig;
        rig.add("Speakers", {range(2, 44100, 48000)});
        // The missing name alone would fall back to the default device. Naming a default that does
        // not exist removes that way out as well, and only then is no_output_device returned.
        rig.host.set_default_device("nothing");
        const auto output = rig.open(request(44100, 2), "Missing");
        ASSERT_FALSE(output);
        EXPECT_EQ(output.error(), core::AudioError::no_output_device());
    }
    {
        Rig rig;
        // With no ranges and no default configuration every step of the selection comes up empty.
        // Compare the "empty list" row above, where a default alone is enough to open.
        rig.add("Speakers", {});
        const auto output = rig.open(request(44100, 2));
        ASSERT_FALSE(output);
        EXPECT_EQ(output.error().text(),
                  "Failed to initialize audio output: No compatible audio configuration found");
    }
    {
        Rig rig;
        auto device = rig.add("Speakers", {range(2, 44100, 48000)});
        device.set_failures({.supported_configs = gone});
        const auto output = rig.open(request(44100, 2));
        ASSERT_FALSE(output);
        EXPECT_EQ(output.error().text(),
                  "Failed to initialize audio output: Failed to get device configs: The requested "
                  "device is no longer available. For example, it has been unplugged.");
    }
    {
        log::testing::Capture capture;
        Rig rig;
        auto device = rig.add("Speakers", {range(2, 44100, 48000)});
        device.set_failures({.build = audio::Error{audio::ErrorKind::BackendSpecific, "busy"}});
        const auto output = rig.open(request(44100, 2));
        ASSERT_FALSE(output);
        EXPECT_EQ(output.error(), core::AudioError::output_init("busy"));
        EXPECT_TRUE(capture.contains("[AUDIO DIAG] Failed to build F32 output stream: busy"));
    }
    // The first request has a rate of 0, the second has 0 channels. The device's range starts at 0
    // so that a plain range check would accept the zero rate; the request itself must be refused,
    // and before any stream is built, hence the count of 0 build calls.
    for (const auto& bad :
         {request(0, 2), OutputRequest{{44100, core::ChannelLayout::kOther, 0, 0}, 882, false}}) {
        Rig rig;
        auto device = rig.add("Speakers", {range(2, 0, 192000)});
        const auto output = rig.open(bad);
        ASSERT_FALSE(output);
        EXPECT_EQ(output.error().kind(), core::AudioErrorKind::OutputInit);
        EXPECT_EQ(device.build_calls(), 0u);
    }
    {
        // A host that cannot be opened (JACK not running) says why.
        Rig rig;
        rig.system.open_host = [](OutputBackend) -> audio::Result<std::unique_ptr<audio::Host>> {
            return std::unexpected(audio::Error{audio::ErrorKind::DeviceNotAvailable,
                                                "JACK server is not running"});
        };
        const auto output =
            rig.open(request(48000, 2, 20, OutputBackend::Asio), std::nullopt, OutputBackend::Asio);
        ASSERT_FALSE(output);
        EXPECT_EQ(output.error(), core::AudioError::output_init("JACK server is not running"));
    }
}

// ---- Write ---------------------------------------------------------------------------------

// An exact 48 kHz stereo output with its virtual stream, playing.
struct Playing {
    // The order of the members matters: device is initialised from rig, and because destruction
    // runs backwards, output is released while the host and the sleep hook still exist.
    Rig rig;
    audio::VirtualDevice device;
    std::unique_ptr<DeviceOutput> output;

    explicit Playing(std::uint32_t track_rate = 48000, std::uint8_t track_channels = 2,
                     std::vector<SupportedConfig> configs = {range(2, 48000, 48000)},
                     std::optional<audio::DefaultConfig> fallback = std::nullopt,
                     OutputBackend backend = OutputBackend::Shared)
        : device(rig.add("Speakers", std::move(configs), fallback)) {
        auto opened =
            rig.open(request(track_rate, track_channels, 20, backend), std::nullopt, backend);
        // EXPECT is used because a fatal ASSERT returns from the enclosing function, which
        // GoogleTest does not allow in a constructor.
        EXPECT_TRUE(opened);
        output = std::move(*opened);
        EXPECT_TRUE(output->resume());
    }
    audio::VirtualStream stream() const { return *device.last_stream(); }
    // Holds everything since the stream was opened, with silence included as zeros, in interleaved
    // order. Tests that look at a later stretch must skip the earlier samples by index.
    std::vector<float> played() const { return stream().recorded_as<float>(); }
};

TEST(DeviceOutputWriteTest, FirstWriteOfAnEmptyBufferLogsAndSucceeds) {
    log::testing::Capture capture;
    Playing p;
    EXPECT_TRUE(p.output->write(samples({}, 2)));
    EXPECT_TRUE(capture.contains("[AUDIO DIAG] First write() call: 0 input samples, 2 channels"));
    EXPECT_TRUE(capture.contains("[AUDIO DIAG] Input sample stats: non_zero=0/0, max_abs=0"));
    EXPECT_TRUE(capture.contains(
        "[AUDIO DIAG] First write produced 0 output samples (resampler buffering)"));
}

TEST(DeviceOutputWriteTest, SamplesReachTheDeviceAsSinglePrecision) {
    log::testing::Capture capture;
    Playing p;
    // The value 1e-11 is too small to be counted as non-zero in the statistics, hence 3 of 4, yet
    // it must still reach the device unchanged: the threshold serves the log and does not gate the
    // audio.
    ASSERT_TRUE(p.output->write(samples({0.25, -0.25, 0.1, 1e-11}, 2)));
    EXPECT_TRUE(capture.contains("[AUDIO DIAG] Input sample stats: non_zero=3/4, max_abs=0.25"));
    EXPECT_TRUE(capture.contains("[AUDIO DIAG] First successful ring buffer write: 4 samples"));
    p.stream().advance(2);
    EXPECT_EQ(p.played(), (std::vector<float>{0.25f, -0.25f, 0.1f, 1e-11f}));
}

TEST(DeviceOutputWriteTest, AFrameSplitAcrossBuffersKeepsItsChannelOrder) {
    Playing p;
    // Three samples are one and a half stereo frames. If the half frame were dropped or padded,
    // 0.4 would land in the left channel and each later sample would be on the wrong side.
    ASSERT_TRUE(p.output->write(samples({0.1, 0.2, 0.3}, 2)));
    ASSERT_TRUE(p.output->write(samples({0.4, 0.5, 0.6, 0.7}, 2)));
    p.stream().advance(3);
    // 0.7 opens a frame that the next buffer completes.
    EXPECT_EQ(p.played(), (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}));
    ASSERT_TRUE(p.output->write(samples({0.8}, 2)));
    // The last frame is now 0.7 and 0.8. Checking the final sample shows that 0.8 became the right
    // half of the waiting frame.
    p.stream().advance(1);
    EXPECT_EQ(p.played().back(), 0.8f);
}

TEST(DeviceOutputWriteTest, FullRingWaitsForTheDeviceToDrain) {
    log::testing::Capture capture;
    // 1000 Hz stereo: a ring of 1000 samples.
    Playing p(1000, 2, {range(2, 1000, 1000)});
    ASSERT_EQ(p.output->ring_capacity(), 1000u);
    ASSERT_TRUE(p.output->write(samples(std::vector<double>(600, 0.5), 2)));
    // Each wait lets the device take 100 frames (200 samples).
    p.rig.on_sleep = [&p] { p.stream().advance(100); };
    // The ring has 400 samples free, so 600 of these 1000 must wait. At 200 samples per wait that
    // takes exactly 3 waits, and write() returns with the ring full again.
    ASSERT_TRUE(p.output->write(samples(std::vector<double>(1000, 0.25), 2)));
    EXPECT_EQ(p.rig.sleeps, 3u);
    EXPECT_FALSE(capture.contains("Audio buffer full"));
    p.rig.on_sleep = nullptr;
    // The ring's 1000 samples fill 500 of these frames and the other 300 are silence. With the 300
    // frames taken during the waits this makes 1100 frames, or 2200 samples; the counts then prove
    // that nothing was lost or repeated.
    p.stream().advance(800);
    const auto played = p.played();
    ASSERT_EQ(played.size(), 2200u);
    EXPECT_EQ(std::count(played.begin(), played.end(), 0.5f), 600);
    EXPECT_EQ(std::count(played.begin(), played.end(), 0.25f), 1000);
}

// A full ring waits (here 50 ms at a time, the longest wait) while the device drains it. A device that ran and then
// stopped costs the rest of the write after 500 ms, with the warning; one that has not run yet is
// given 5 s to start (a sound server may take a while) and then fails the write; nothing is
// dropped before it runs.
TEST(DeviceOutputWriteTest, FullRingOfAStalledOrSlowDevice) {
    {
        log::testing::Capture capture;
        Playing p(1000, 2, {range(2, 1000, 1000)});
        // It has run: it took a ring's worth.
        ASSERT_TRUE(p.output->write(samples(std::vector<double>(1000, 0.5), 2)));
        // 500 stereo frames empty the ring of 1000 samples. This marks the device as having run,
        // which selects the 500 ms limit instead of the 5 s one; the next write then fills the
        // ring again.
        p.stream().advance(500);
        ASSERT_TRUE(p.output->write(samples(std::vector<double>(1000, 0.5), 2)));
        // No hook is set, so the waits free no room. After 10 waits of 50 ms the 300 samples are
        // given up, and write() still reports success: a stalled device costs sound, not an error.
        ASSERT_TRUE(p.output->write(samples(std::vector<double>(300, 0.5), 2)));
        EXPECT_EQ(p.rig.sleeps, 10u);
        EXPECT_TRUE(capture.contains(
            "[AUDIO DIAG] Audio buffer full, dropped 300 samples (written=0, total=300)"));
    }
    {
        log::testing::Capture capture;
        Playing p(1000, 2, {range(2, 1000, 1000)});
        ASSERT_TRUE(p.output->write(samples(std::vector<double>(1000, 0.5), 2)));
        const auto written = p.output->write(samples(std::vector<double>(300, 0.5), 2));
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(),
                  core::AudioError::device("The device has not started playing within 5 s"));
        // 100 waits of 50 ms make the 5 s. The device has taken no sample before this, so the
        // limit ends in an error and not in the dropped-samples warning.
        EXPECT_EQ(p.rig.sleeps, 100u);
        EXPECT_FALSE(capture.contains("Audio buffer full"));
    }
    {
        // A server that starts the stream after 2 s, then takes 100 frames a millisecond.
        log::testing::Capture capture;
        Playing p(1000, 2, {range(2, 1000, 1000)});
        p.rig.on_sleep = [&p] {
            // Waits 1 to 39 pass with the device idle, nearly 2 s, which is already past the 500
            // ms limit of a device that has run. Waits 40, 41 and 42 free 200 samples each, just
            // enough for the 600 to be written.
            if (p.rig.sleeps >= 40) {
                p.stream().advance(100);
            }
        };
        ASSERT_TRUE(p.output->write(samples(std::vector<double>(1000, 0.5), 2)));
        ASSERT_TRUE(p.output->write(samples(std::vector<double>(600, 0.25), 2)));
        EXPECT_EQ(p.rig.sleeps, 42u);  // the 40th wait sees the first 200 samples go
        EXPECT_FALSE(capture.contains("Audio buffer full"));
        p.rig.on_sleep = nullptr;
        p.stream().advance(800);
        const auto played = p.played();
        EXPECT_EQ(std::count(played.begin(), played.end(), 0.5f), 1000);
        EXPECT_EQ(std::count(played.begin(), played.end(), 0.25f), 600);
    }
}

TEST(DeviceOutputWriteTest, WriteStatsEachSecondOfOutput) {
    log::testing::Capture capture;
    Playing p;
    // One wait plays 48000 frames, which is 96000 samples and twice the ring, so a single wait
    // always empties it and the writes below cannot stall.
    p.rig.on_sleep = [&p] { p.stream().advance(48000); };
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(p.output->write(samples(std::vector<double>(40000, 0.1), 2)));
    }
    std::vector<std::string> stats;
    for (const auto& record : capture.records()) {
        if (record.message.starts_with("[AUDIO DIAG] Write stats: ")) {
            stats.push_back(record.message.substr(0, record.message.find(',')));
        }
    }
    // A second of 48 kHz stereo is 96000 samples. The total grows by 40000 per write, and the
    // records come from the writes that carry it past 96000 (at 120000) and past 192000 (at
    // 200000). Text after the first comma is cut off, so the other figures are not compared.
    EXPECT_EQ(stats, (std::vector<std::string>{"[AUDIO DIAG] Write stats: total_written=120000",
                                               "[AUDIO DIAG] Write stats: total_written=200000"}));
}

// Makes an interleaved 1 kHz tone at half amplitude. Each channel starts one radian after the
// previous one, so swapped or shifted channels give different samples and cannot go unnoticed.
std::vector<double> sine(std::size_t frames, std::size_t channels, double rate) {
    std::vector<double> out(frames * channels);
    for (std::size_t f = 0; f < frames; ++f) {
        for (std::size_t c = 0; c < channels; ++c) {
            out[f * channels + c] =
                0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * double(f) / rate + double(c));
        }
    }
    return out;
}

TEST(DeviceOutputWriteTest, ResamplerSeesOneContinuousStreamWhateverTheBufferSizes) {
    log::testing::Capture capture;
    const auto input = sine(20000, 2, 44100.0);
    Playing whole(44100);
    Playing pieces(44100);
    // The whole input becomes about 21769 stereo frames, or 43537 samples, which fits in the ring
    // of 48000. Neither output has to wait, so no sleep hook is needed.
    ASSERT_TRUE(whole.output->write(samples(input, 2)));

    // A first buffer shorter than one step pushes nothing and the first-call records repeat.
    std::size_t at = 0;
    // The sizes add up to 20000 frames. They leave the resampler with an incomplete step at varied
    // points, so input kept between writes has to be joined correctly; the remaining counts logged
    // below, 100 and then 101 frames, show it building up.
    for (const std::size_t frames : {100, 1, 999, 2500, 7, 16393}) {
        std::vector<double> part(input.begin() + std::ptrdiff_t(at),
                                 input.begin() + std::ptrdiff_t(at + frames * 2));
        ASSERT_TRUE(pieces.output->write(samples(std::move(part), 2)));
        at += frames * 2;
    }
    ASSERT_EQ(at, input.size());
    EXPECT_TRUE(
        capture.contains("[AUDIO DIAG] Resampler active: 200 input samples -> 0 output samples, "
                         "buffer_remaining=100"));
    EXPECT_TRUE(
        capture.contains("[AUDIO DIAG] Resampler active: 2 input samples -> 0 output samples, "
                         "buffer_remaining=101"));

    // More frames than either output produced, so both rings empty and both recordings end in
    // silence at the same length.
    whole.stream().advance(30000);
    pieces.stream().advance(30000);
    const auto a = whole.played();
    const auto b = pieces.played();
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(a, b);
    // 20000 frames at 44.1 kHz give whole steps of 1024 frames at 48 kHz.
    const auto nonzero = std::find_if(a.rbegin(), a.rend(), [](float s) { return s != 0.0f; });
    // Searching from the end finds the last audible sample, and its distance from the start is the
    // number of samples produced. A step is 1024 stereo frames, hence the remainder check against
    // 2048.
    const std::size_t produced = std::size_t(a.rend() - nonzero);
    EXPECT_EQ(produced % 2048, 0u);
    // The tolerance leaves room for the last input frames, which do not fill a step and stay in
    // the resampler.
    EXPECT_NEAR(double(produced) / 2, 20000.0 * 48000.0 / 44100.0, 1100.0);
}

TEST(DeviceOutputWriteTest, StreamWithOtherChannelCountGetsMappedFrames) {
    const audio::DefaultConfig stereo{2, 48000, SampleFormat::F32, std::nullopt};
    {
        // Mono track, stereo-only device answering its default.
        Playing p(48000, 1, {range(2, 8000, 8000)}, stereo);
        ASSERT_EQ(p.output->stream_channels(), 2u);
        ASSERT_TRUE(p.output->write(samples({0.5, -0.5}, 1)));
        p.stream().advance(2);
        EXPECT_EQ(p.played(), (std::vector<float>{0.5f, 0.5f, -0.5f, -0.5f}));
    }
    {
        // 5.1 track on that device: the front pair.
        Playing p(48000, 6, {range(2, 48000, 48000)}, stereo);
        // The capacity follows the stream's 2 channels, 24000 * 2, and not the track's 6. Frames
        // are therefore mapped before they enter the ring.
        ASSERT_EQ(p.output->ring_capacity(), 48000u);
        ASSERT_TRUE(p.output->write(samples({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 6)));
        p.stream().advance(2);
        EXPECT_EQ(p.played(), (std::vector<float>{1, 2, 7, 8}));
    }
}

// ---- Pause, resume, stop -------------------------------------------------------------------

TEST(DeviceOutputControlTest, SharedPausePausesTheStreamAndResumePlaysWhatTheRingHeld) {
    Playing p;
    ASSERT_TRUE(p.output->write(samples({0.1, 0.2, 0.3, 0.4}, 2)));
    // Read before pause() so that the later false is known to be a change.
    EXPECT_TRUE(p.output->is_playing());
    ASSERT_TRUE(p.output->pause());
    EXPECT_FALSE(p.output->is_playing());
    EXPECT_FALSE(p.stream().is_playing());
    EXPECT_EQ(p.stream().advance(10), 0u);  // a paused stream runs no callback
    ASSERT_TRUE(p.output->resume());
    EXPECT_TRUE(p.stream().is_playing());
    p.stream().advance(2);
    EXPECT_EQ(p.played(), (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f}));
}

// The JACK stream runs on through a pause and answers silence; what the ring held has not been
// heard yet and plays after the resume. A stop discards it, and a resume after a stop waits for
// the running stream to have discarded it before anything new goes in.
TEST(DeviceOutputControlTest, AsioPauseKeepsTheRingForTheResumeAndAStopDiscardsIt) {
    Playing p(48000, 2, {range(2, 48000, 48000)}, std::nullopt, OutputBackend::Asio);
    ASSERT_TRUE(p.output->write(samples(std::vector<double>(200, 0.5), 2)));
    p.stream().advance(50);
    ASSERT_TRUE(p.output->pause());
    EXPECT_TRUE(p.stream().is_playing());
    EXPECT_EQ(p.stream().pause_calls(), 0u);
    // The stream itself was not paused, so the callback runs and records 64 frames of zeros while
    // the 100 samples left in the ring stay untouched.
    p.stream().advance(64);  // silence
    ASSERT_TRUE(p.output->resume());
    p.stream().advance(50);
    // The recording must read 100 samples of sound, 128 of silence and 100 of sound, 328 in all.
    // The check after the stop starts from that index.
    std::vector<float> expected(100, 0.5f);
    expected.insert(expected.end(), 128, 0.0f);
    expected.insert(expected.end(), 100, 0.5f);
    EXPECT_EQ(p.played(), expected);

    ASSERT_TRUE(p.output->write(samples(std::vector<double>(200, 0.5), 2)));
    ASSERT_TRUE(p.output->pause());
    ASSERT_TRUE(p.output->stop());
    EXPECT_TRUE(p.stream().is_playing());
    EXPECT_FALSE(p.output->is_playing());
    // The discarding is done by the stream's callback, and the virtual stream runs one only when
    // advanced. This hook gives resume() the callbacks it waits for.
    p.rig.on_sleep = [&p] { p.stream().advance(8); };
    ASSERT_TRUE(p.output->resume());
    p.rig.on_sleep = nullptr;
    ASSERT_TRUE(p.output->write(samples({0.25, 0.25}, 2)));
    p.stream().advance(1);
    const auto played = p.played();
    // None of the 200 samples written before the stop may turn up after the resume; the new 0.25
    // must be the next sound heard.
    EXPECT_EQ(std::count(played.begin() + 328, played.end(), 0.5f), 0);
    EXPECT_EQ(played.back(), 0.25f);
}

TEST(DeviceOutputControlTest, StreamFailuresBecomeDeviceErrors) {
    const audio::Error gone{audio::ErrorKind::DeviceNotAvailable, ""};
    Rig rig;
    auto device = rig.add("Speakers", {range(2, 48000, 48000)});
    auto output = std::move(*rig.open(request(48000, 2)));
    // The failures are set after opening, so the stream is built normally and only its play and
    // pause calls are refused.
    device.set_failures({.play = gone, .pause = gone});
    const auto resumed = output->resume();
    ASSERT_FALSE(resumed);
    EXPECT_EQ(resumed.error(), core::AudioError::device(gone.text()));
    EXPECT_TRUE(output->is_playing());  // set before the stream refused
    EXPECT_EQ(output->pause().error().kind(), core::AudioErrorKind::Device);
    EXPECT_EQ(output->stop().error().kind(), core::AudioErrorKind::Device);
    // Both pause() and stop() returned an error, yet the output no longer counts as playing: a
    // refusal by the device does not leave the flag stuck at true.
    EXPECT_FALSE(output->is_playing());
}

// A stream error (the device or its server went away) fails the next write with the error's
// text, also one that waits for room in a full ring, and the drain at a track's end.
TEST(DeviceOutputControlTest, AStreamErrorFailsTheNextWriteAndTheDrain) {
    const audio::Error gone{audio::ErrorKind::DeviceNotAvailable, "Failed to write to the device"};
    Playing p(1000, 2, {range(2, 1000, 1000)});
    ASSERT_TRUE(p.output->write(samples(std::vector<double>(1000, 0.5), 2)));
    // The ring is full, so the write must wait and the error arrives during that first wait. A
    // count of 1 shows that the wait loop looks at the error after each sleep and does not run on
    // to its time limit.
    p.rig.on_sleep = [&] { p.stream().fire_error(gone); };
    const auto written = p.output->write(samples(std::vector<double>(300, 0.5), 2));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), core::AudioError::device(gone.text()));
    EXPECT_EQ(p.rig.sleeps, 1u);
    // The error stays in place after the write has reported it. Without that, the drain would wait
    // on 1000 samples that the device will not take.
    EXPECT_EQ(p.output->drain(nullptr).error(), core::AudioError::device(gone.text()));
}

// The drain at a track's end returns once the device has taken everything written; a Stop
// meanwhile ends it at once.
TEST(DeviceOutputControlTest, DrainWaitsForTheRingToEmptyUnlessAbandoned) {
    Playing p(1000, 2, {range(2, 1000, 1000)});
    ASSERT_TRUE(p.output->write(samples(std::vector<double>(600, 0.5), 2)));
    p.rig.on_sleep = [&p] { p.stream().advance(100); };
    // A null callback means the drain cannot be abandoned. The 600 samples leave at 200 per wait,
    // which gives the 3 waits, and the output then stops counting as playing.
    ASSERT_TRUE(p.output->drain(nullptr));
    EXPECT_EQ(p.rig.sleeps, 3u);
    const auto played = p.played();
    EXPECT_EQ(std::count(played.begin(), played.end(), 0.5f), 600);
    EXPECT_FALSE(p.output->is_playing());

    Playing stopped(1000, 2, {range(2, 1000, 1000)});
    ASSERT_TRUE(stopped.output->write(samples(std::vector<double>(600, 0.5), 2)));
    // The callback is asked before the first sleep, so the drain ends with no waits although 600
    // samples are still in the ring. Being abandoned counts as success.
    ASSERT_TRUE(stopped.output->drain([] { return true; }));
    EXPECT_EQ(stopped.rig.sleeps, 0u);
}

TEST(DeviceOutputControlTest, ReleaseClosesTheStream) {
    Playing p;
    // This handle is a copy that outlives the output, so the state of the stream can still be read
    // after the reset.
    const auto stream = p.stream();
    p.output.reset();
    EXPECT_TRUE(stream.is_closed());
}

// The device drains on a thread of its own while the audio thread writes; every sample arrives
// once and in order, with only underrun silence between them. Meant for the ThreadSanitizer build.
TEST(DeviceOutputThreadsTest, WriterAndDeviceThreadPassEverySample) {
    Rig rig;
    rig.system.sleep = AudioSystem::system().sleep;  // the writer really waits for the device
    auto device = rig.add("Speakers", {range(2, 8000, 8000)});
    auto output = std::move(*rig.open(request(8000, 2, 8)));  // 64-frame callbacks
    auto stream = *device.last_stream();
    ASSERT_TRUE(output->resume());
    stream.start_clock_thread(std::chrono::microseconds(20));

    // Never zero, so that underrun silence can be told apart.
    const auto value = [](std::size_t frame) { return float(1 + frame % 4096) / 8192.0f; };
    constexpr std::size_t kFrames = 100'000;
    // The inner loop advances next, and kFrames is a multiple of 1000, so the last block ends
    // exactly on the limit. One block is 2000 samples against a ring of 8000, so the writer soon
    // has to wait.
    for (std::size_t next = 0; next < kFrames;) {
        std::vector<double> block;
        for (std::size_t f = 0; f < 1000; ++f, ++next) {
            block.push_back(value(next));
            block.push_back(-value(next));
        }
        ASSERT_TRUE(output->write(samples(std::move(block), 2)));
    }
    // The clock thread must end before the test advances the stream by hand, so that callbacks
    // come from one thread at a time and the recording is complete when it is read.
    stream.stop_clock_thread();
    stream.advance(output->ring_capacity() / 2);  // what the clock left in the ring
    EXPECT_EQ(output->stats().samples_out.load(), kFrames * 2);

    const auto played = stream.recorded_as<float>();
    std::size_t frame = 0, mismatches = 0;
    for (std::size_t i = 0; i + 1 < played.size(); i += 2) {
        // Only a pair of zeros counts as silence. A frame with a single zero is compared and
        // fails, which would reveal an underrun that cut a frame in half.
        if (played[i] == 0.0f && played[i + 1] == 0.0f) {
            continue;
        }
        if (played[i] != value(frame) || played[i + 1] != -value(frame)) {
            ++mismatches;
        }
        ++frame;
    }
    // A lost or repeated frame shifts all that follow and shows up as mismatches. A gap of exactly
    // 4096 frames would go unseen there because the values repeat, and this count catches it.
    EXPECT_EQ(frame, kFrames);
    EXPECT_EQ(mismatches, 0u);
}

}  // namespace
}  // namespace kestu::output
