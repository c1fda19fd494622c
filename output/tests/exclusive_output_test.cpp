/*
 * Runs the exclusive-mode output against virtual endpoints, following it from format negotiation
 * and period choice through sample conversion to the event-paced write. A Rig ties the endpoints
 * to an AudioSystem, and the handle that add() returns is a test's view of the device: it injects
 * failures, signals buffer events and reads back the calls and samples recorded. Failures and
 * signals must be set before the call that is to meet them. The write tests start from Running,
 * which opens and resumes an output whose sizes come out in round numbers.
 */
#include "output/exclusive_output.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/log_testing.hpp"
#include "platform/audio/virtual.hpp"

namespace kestu::output {
namespace {

namespace audio = platform::audio;

// The layout is a code, not a channel count: layout 1 yields two channels, which is why the
// zero-rate case further down expects "0Hz 2ch" in its error text.
OutputRequest request(std::uint32_t rate, std::uint8_t layout, std::uint8_t bit_depth,
                      std::uint64_t buffer_frames) {
    return {{rate, layout, core::ChannelLayout::channel_count(layout, 2), bit_depth},
            buffer_frames,
            true};
}

// Virtual endpoints behind an AudioSystem.
struct Rig {
    audio::VirtualEndpoints endpoints;
    AudioSystem system;

    Rig() {
        // The lambda keeps its own copy of the endpoints, yet devices added and failures set after
        // construction are seen when it runs. The tests rely on that: copies of VirtualEndpoints
        // share their state.
        system.open_endpoints = [e = endpoints]() { return e.open(); };
    }

    audio::VirtualEndpoint add(std::string name,
                               std::function<bool(const audio::WaveFormat&)> accepts = {}) {
        // The two periods are the default and the minimum in units of 100 ns, so every device
        // added here reports 10 ms and 3 ms. An empty `accepts` takes any format.
        return endpoints.add_endpoint({std::move(name), std::move(accepts), {100'000, 30'000}});
    }

    // Without a device name the default endpoint is opened, which in these tests is the first one
    // added.
    core::AudioResult<std::unique_ptr<WasapiExclusiveOutput>> open(
        const OutputRequest& request, std::optional<std::string_view> device = std::nullopt) {
        return WasapiExclusiveOutput::open(system, device, request);
    }
};

// ---- Open ----------------------------------------------------------------------------------

TEST(WasapiOpenTest, StereoFallsBackToThePlainFormOnlyWhenTheExtensibleOneIsRefused) {
    log::testing::Capture capture;
    Rig rig;
    // Accepting nothing but the plain tag makes the first query fail, so the test sees both forms
    // and their order.
    auto endpoint = rig.add("hw:CARD=X,DEV=0", [](const audio::WaveFormat& format) {
        return format.format_tag == audio::kWaveFormatPcm;
    });
    auto output = rig.open(request(44100, core::ChannelLayout::kStereo, 0, 882));
    ASSERT_TRUE(output) << output.error().text();

    const auto queries = endpoint.format_queries();
    ASSERT_EQ(queries.size(), 2u);
    // The byte rate is 44100 frames times 4 bytes, 176400. Mask 0x3 is front left and front right,
    // and 22 is the size of the extension that follows the plain header.
    EXPECT_EQ(queries[0], (audio::WaveFormat{audio::kWaveFormatExtensible, 2, 44100, 176400, 4, 16,
                                             22, 16, 0x3, audio::SubFormat::Pcm}));
    EXPECT_EQ(queries[1], (audio::WaveFormat{audio::kWaveFormatPcm, 2, 44100, 176400, 4, 16, 0, 0,
                                             0, audio::SubFormat::None}));
    EXPECT_EQ((*output)->wave_format(), queries[1]);
    EXPECT_TRUE(capture.contains("Opening WASAPI exclusive mode on: hw:CARD=X,DEV=0"));
    // The plain form has no field for valid bits, hence "0 valid" and an unknown subformat
    // although the samples are 16-bit PCM.
    EXPECT_TRUE(capture.contains(
        "WASAPI exclusive format accepted: 44100Hz, 16 container / 0 valid, subformat=unknown, 2 "
        "channels"));
    // The period of the 882-frame example: 864 frames.
    EXPECT_TRUE(capture.contains(
        "WASAPI buffer: requested=882 samples (20.00ms), driver period default=10.00ms "
        "min=3.00ms, using=19.59ms"));
    ASSERT_EQ(endpoint.initialize_calls().size(), 1u);
    // 882 frames of 4 bytes are 3528 bytes, cut down to 3456, a multiple of 128, which is 864
    // frames. 864 * 10,000,000 / 44100 is 195,918 after truncation. Exclusive event-driven mode
    // wants the duration and the periodicity equal, so both are checked.
    EXPECT_EQ(endpoint.initialize_calls()[0].buffer_duration, 195'918);
    EXPECT_EQ(endpoint.initialize_calls()[0].periodicity, 195'918);
    EXPECT_EQ((*output)->buffer_len(), 864u);
    EXPECT_TRUE(capture.contains("WASAPI buffer: 864 frames (19.59ms latency)"));
    // Opening prepares the stream without starting it; sound begins with resume().
    EXPECT_FALSE((*output)->is_playing());
    EXPECT_FALSE(endpoint.is_started());
}

TEST(WasapiOpenTest, FormatFollowsTheBitDepthCode) {
    struct Case {
        std::uint8_t code;
        audio::SubFormat sub_format;
        std::uint16_t container, valid;
    };
    // Code 1 is the case where container and valid bits differ: 24 significant bits travel in 32,
    // so a stereo frame takes 8 bytes, not 6. Code 5 ends up with the same format as code 2.
    for (const auto& c :
         {Case{0, audio::SubFormat::Pcm, 16, 16}, Case{1, audio::SubFormat::Pcm, 32, 24},
          Case{2, audio::SubFormat::Pcm, 32, 32}, Case{3, audio::SubFormat::IeeeFloat, 32, 32},
          Case{4, audio::SubFormat::IeeeFloat, 64, 64}, Case{5, audio::SubFormat::Pcm, 32, 32}}) {
        const auto format =
            exclusive_format(request(48000, core::ChannelLayout::kStereo, c.code, 480));
        EXPECT_EQ(format.sub_format, c.sub_format) << int(c.code);
        EXPECT_EQ(format.bits_per_sample, c.container) << int(c.code);
        EXPECT_EQ(format.valid_bits_per_sample, c.valid) << int(c.code);
        EXPECT_EQ(format.block_align, 2 * c.container / 8) << int(c.code);
    }
}

// Alignment is to 128 bytes, so the step in frames depends on the frame size: 8-byte frames give
// 16, and 882 is cut to 55 * 16 = 880. The 4-byte frames of the test above step by 32 and end at
// 864.
TEST(WasapiOpenTest, TwentyFourBitStereoAlignsTheBufferToSixteenFrames) {
    Rig rig;
    auto endpoint = rig.add("Card");
    auto output = rig.open(request(44100, core::ChannelLayout::kStereo, 1, 882));
    ASSERT_TRUE(output);
    EXPECT_EQ((*output)->wave_format().block_align, 8);
    EXPECT_EQ((*output)->buffer_len() % 16, 0u);
    EXPECT_EQ((*output)->buffer_len(), 880u);
    EXPECT_EQ((*output)->info(), (OutputInfo{"WASAPI", 44100, false, true, 32}));
}

TEST(WasapiOpenTest, FiveOneTriesTheMaskListAndNeverThePlainForm) {
    log::testing::Capture capture;
    Rig rig;
    // Refusing every format makes open() walk its whole list, so the recorded queries are the
    // complete sequence of attempts.
    auto endpoint = rig.add("Card", [](const audio::WaveFormat&) { return false; });
    const auto output = rig.open(request(48000, core::ChannelLayout::kSix, 0, 480));
    ASSERT_FALSE(output);
    std::vector<std::uint32_t> masks;
    for (const auto& query : endpoint.format_queries()) {
        EXPECT_EQ(query.format_tag, audio::kWaveFormatExtensible);
        masks.push_back(query.channel_mask);
    }
    // The order is part of the contract, and repeats are not removed: 0x3F is asked three times.
    // The last attempt, 0x0, assigns no speaker positions.
    EXPECT_EQ(masks, (std::vector<std::uint32_t>{0x3F, 0x60F, 0x3F, 0x3F, 0x0}));
    EXPECT_EQ(output.error().kind(), core::AudioErrorKind::OutputInit);
    EXPECT_TRUE(output.error().text().starts_with(
        "Failed to initialize audio output: Format 48000Hz 6ch not supported in exclusive mode: "))
        << output.error().text();
    EXPECT_TRUE(capture.contains("Requested format not supported: "));
}

TEST(WasapiOpenTest, ChannelMaskTables) {
    // The default mask sets the lowest n bits, one for each channel: 6 channels give 0x3F. The
    // format defines 18 speaker positions, so 19 channels have no mask and yield 0x0.
    EXPECT_EQ(default_channel_mask(1), 0x1u);
    EXPECT_EQ(default_channel_mask(6), 0x3Fu);
    EXPECT_EQ(default_channel_mask(18), 0x3FFFFu);
    EXPECT_EQ(default_channel_mask(19), 0x0u);
    // Mono asks for the front centre speaker, 0x4, before the default mask, which would be front
    // left.
    EXPECT_EQ(channel_masks_to_try(1), (std::vector<std::uint32_t>{0x4, 0x1, 0x0}));
    EXPECT_EQ(channel_masks_to_try(8), (std::vector<std::uint32_t>{0x63F, 0xFF, 0xFF, 0x0}));
    // A count with no preferred masks of its own gets its default mask and then 0x0. Where there
    // is no default, as for 0 and 19 channels, the single 0x0 remains.
    EXPECT_EQ(channel_masks_to_try(10), (std::vector<std::uint32_t>{0x3FF, 0x0}));
    EXPECT_EQ(channel_masks_to_try(0), (std::vector<std::uint32_t>{0x0}));
    EXPECT_EQ(channel_masks_to_try(19), (std::vector<std::uint32_t>{0x0}));
}

TEST(WasapiOpenTest, PeriodArithmetic) {
    struct Case {
        std::string name;
        std::uint64_t buffer_frames;
        std::uint32_t rate;
        std::uint16_t block_align;
        std::int64_t minimum;
        // Empty stands for a second query of the minimum period that gave no answer; the period is
        // then left unaligned.
        std::optional<std::int64_t> second_minimum;
        std::int64_t period;
    };
    // Requests are limited first and aligned after that: down normally, up when the minimum had to
    // be applied, so that the result does not fall below it. In the last row the step is 64 frames
    // because 384 bytes is the smallest multiple of both 6 and 128; 480 becomes 448 frames, or
    // 9.3333 ms.
    const std::vector<Case> cases = {
        {"the 20 ms example", 882, 44100, 4, 30'000, 30'000, 195'918},
        // 1000 ms is cut to 500 ms (22050 frames) and aligned down to 22048 frames.
        {"1000 ms is cut to 500 ms", 44100, 44100, 4, 30'000, 30'000, 4'999'546},
        {"unaligned without the second query", 44100, 44100, 4, 30'000, std::nullopt, 5'000'000},
        // 10 frames is raised to the 3 ms minimum (133 frames rounded up), aligned up to 160.
        {"below the minimum", 10, 44100, 4, 30'000, 30'000, 36'281},
        {"6-byte frames align to 64", 480, 48000, 6, 30'000, 30'000, 93'333},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            exclusive_period(c.buffer_frames, c.rate, c.block_align, c.minimum, c.second_minimum),
            c.period)
            << c.name;
    }
}

TEST(WasapiOpenTest, RefusedAlignedPeriodRetriesWithTheDefault) {
    log::testing::Capture capture;
    Rig rig;
    auto endpoint = rig.add("Card");
    // One failure is queued, so the first attempt is refused and the retry goes through.
    endpoint.fail_next(audio::EndpointOp::Initialize, {"Invalid argument", -22});
    auto output = rig.open(request(48000, core::ChannelLayout::kStereo, 0, 480));
    ASSERT_TRUE(output);
    const auto calls = endpoint.initialize_calls();
    ASSERT_EQ(calls.size(), 2u);
    // The first attempt also asked for 100,000, because 480 frames of 4 bytes are 1920 bytes and
    // already aligned. The retry shows in the number of calls and in the log line.
    EXPECT_EQ(calls[1].buffer_duration, 100'000);
    EXPECT_TRUE(capture.contains(
        "Failed with aligned period, trying default: Invalid argument (code -22)"));

    Rig refusing;
    auto other = refusing.add("Card");
    // Here the retry with the default period fails as well, and the error becomes the result of
    // open().
    other.fail_always(audio::EndpointOp::Initialize, {"Device or resource busy", -16});
    const auto failed = refusing.open(request(48000, core::ChannelLayout::kStereo, 0, 480));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(),
              "Failed to initialize audio output: WASAPI init failed: Device or resource busy "
              "(code -16)");
}

TEST(WasapiOpenTest, DeviceChoiceAndItsFailures) {
    {
        log::testing::Capture capture;
        Rig rig;
        auto first = rig.add("Card");
        auto usb = rig.add("USB DAC");
        // The output returned is a temporary, so the device is released again at the end of the
        // statement.
        ASSERT_TRUE(rig.open(request(48000, 1, 0, 480), "USB DAC"));
        EXPECT_EQ(usb.initialize_calls().size(), 1u);
        ASSERT_TRUE(rig.open(request(48000, 1, 0, 480)));
        EXPECT_EQ(first.initialize_calls().size(), 1u);
        // A named device that is not there is refused, naming the devices there are; another
        // device never plays in its place.
        const auto missing = rig.open(request(48000, 1, 0, 480), "usb dac");
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error(),
                  core::AudioError::output_init(
                      "Device 'usb dac' not found (exclusive-mode devices: Card, USB DAC)"));
        // Unchanged counts show that the refused open initialized neither device.
        EXPECT_EQ(first.initialize_calls().size(), 1u);
        EXPECT_EQ(usb.initialize_calls().size(), 1u);
        EXPECT_FALSE(capture.contains("using default"));
    }
    struct Case {
        std::string name;
        // Runs before "Card" is added, so an endpoint that the case adds itself comes first in the
        // list.
        std::function<void(Rig&)> inject;
        std::string text;
    };
    const audio::EndpointError error{"No such device", -19};
    const std::vector<Case> cases = {
        {"enumerator", [&](Rig& r) { r.endpoints.set_open_failure(error); },
         "Failed to create device enumerator: No such device (code -19)"},
        {"listing", [&](Rig& r) { r.endpoints.set_listing_failure(error); },
         "Failed to get device collection: No such device (code -19)"},
        {"default", [&](Rig& r) { r.endpoints.set_default_failure(error); },
         "No default device: No such device (code -19)"},
        {"missing", [](Rig&) {},
         "Device 'Missing' not found (exclusive-mode devices: Card)"},
        {"period",
         [&](Rig& r) { r.add("Named").fail_always(audio::EndpointOp::DevicePeriod, error); },
         "Failed to get device period: No such device (code -19)"},
        {"buffer size",
         [&](Rig& r) { r.add("Named").fail_always(audio::EndpointOp::BufferSize, error); },
         "Failed to get buffer size: No such device (code -19)"},
        {"no rate", [](Rig&) {},
         "Format 0Hz 2ch not supported in exclusive mode: a stream needs a sample rate and at "
         "least one channel"},
    };
    for (const auto& c : cases) {
        Rig rig;
        c.inject(rig);
        rig.add("Card");
        std::optional<std::string_view> device;
        // The listing is consulted to find a device by name, so its failure needs a name to show
        // up. The period and buffer size cases name the endpoint that carries their failure, while
        // the other cases without a name go through the default device.
        if (c.name == "listing" || c.name == "period" || c.name == "buffer size") {
            device = "Named";
        } else if (c.name == "missing") {
            device = "Missing";
        }
        const auto output = rig.open(request(c.name == "no rate" ? 0 : 48000, 1, 0, 480), device);
        ASSERT_FALSE(output) << c.name;
        EXPECT_EQ(output.error(), core::AudioError::output_init(c.text)) << c.name;
    }
}

TEST(WasapiDeviceListTest, ListsTheEndpointsWithTheirDescriptionsAndWhatTheyPlay) {
    Rig rig;
    // The filter on rates decides what the list reports as playable: of the rates probed, 48000
    // and 96000 pass. As the first endpoint added, this one is also marked as the default.
    rig.endpoints.add_endpoint({"hw:CARD=PCH,DEV=0",
                                [](const audio::WaveFormat& f) {
                                    return f.samples_per_sec == 48000 ||
                                           f.samples_per_sec == 96000;
                                },
                                {100'000, 30'000},
                                false,
                                "HDA Intel PCH, ALC892 Analog",
                                8});
    auto usb = rig.endpoints.add_endpoint({"hw:CARD=DAC,DEV=0", {}, {100'000, 30'000}, false, "",
                                           1});
    usb.fail_always(audio::EndpointOp::FriendlyName, {"gone", -19});
    rig.endpoints.add_endpoint({"hw:CARD=USB,DEV=0", {}, {100'000, 30'000}});

    const std::vector<OutputDeviceInfo> listed = list_exclusive_devices(rig.system);
    ASSERT_EQ(listed.size(), 2u);  // a device whose name cannot be read is left out
    EXPECT_EQ(listed[0], (OutputDeviceInfo{"hw:CARD=PCH,DEV=0", true, {48000, 96000}, 8,
                                           "HDA Intel PCH, ALC892 Analog"}));
    // With no filter every probed rate is accepted, so this entry shows the complete set of rates
    // that the listing tries.
    EXPECT_EQ(listed[1],
              (OutputDeviceInfo{"hw:CARD=USB,DEV=0", false,
                                {44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000}, 2}));

    // A listing that fails gives an empty list, not an error, so a caller cannot tell it from a
    // machine without devices.
    Rig failing;
    failing.endpoints.set_listing_failure(audio::EndpointError{"no cards", -19});
    EXPECT_TRUE(list_exclusive_devices(failing.system).empty());
}

// ---- Conversion ----------------------------------------------------------------------------

template <class T>
std::vector<T> converted(std::vector<double> samples, std::uint8_t code) {
    std::vector<std::byte> bytes;
    convert_for_device(samples, code, bytes);
    std::vector<T> out(bytes.size() / sizeof(T));
    std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
}

TEST(WasapiConversionTest, ScalesToTheDeviceSampleType) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Full scale is 32767 in both directions, so -1.0 gives -32767, and -32768 is reached by
    // clamping -1.5. Fractions are truncated: 0.5 * 32767 = 16383.5 becomes 16383. NaN becomes
    // silence.
    EXPECT_EQ(converted<std::int16_t>({1.0, -1.0, -1.5, 0.5, nan}, 0),
              (std::vector<std::int16_t>{0x7FFF, -32767, -32768, 16383, 0}));
    // The 24-bit value sits in the upper bits of its container: 8388607 * 256 = 2147483392. The
    // lowest value is spelled as a subtraction because 2147483648 does not fit an int.
    EXPECT_EQ(converted<std::int32_t>({1.0, -1.0, -1.5, nan}, 1),
              (std::vector<std::int32_t>{2147483392, -2147483392, -2147483647 - 1, 0}));
    for (const std::uint8_t code : {2, 5}) {
        EXPECT_EQ(converted<std::int32_t>({1.0, 1.5, -1.0, nan}, code),
                  (std::vector<std::int32_t>{2147483647, 2147483647, -2147483647, 0}));
    }
    // Float formats pass through without clamping, so 1.5 survives.
    EXPECT_EQ(converted<float>({1.5, -0.1}, 3), (std::vector<float>{1.5f, -0.1f}));
    EXPECT_EQ(converted<double>({2.5, -0.1}, 4), (std::vector<double>{2.5, -0.1}));

    std::vector<std::byte> bytes;
    convert_for_device(std::vector<double>{1.0}, 0, bytes);
    // 0x7FFF goes out low byte first.
    EXPECT_EQ(bytes, (std::vector<std::byte>{std::byte{0xFF}, std::byte{0x7F}}));
}

// ---- Write and control ---------------------------------------------------------------------

// 48 kHz stereo in 32-bit containers (8-byte frames) with a 480-frame device buffer, started.
struct Running {
    // Members are destroyed in reverse order, so the output goes before the endpoint handle and
    // the rig. The handle is initialized from `rig`, which therefore has to be declared before it.
    Rig rig;
    audio::VirtualEndpoint endpoint;
    std::unique_ptr<WasapiExclusiveOutput> output;

    Running() : endpoint(rig.add("Card")) {
        auto opened = rig.open(request(48000, core::ChannelLayout::kStereo, 2, 480));
        EXPECT_TRUE(opened);
        output = std::move(*opened);
        // 480 frames of 8 bytes are 3840 bytes, 30 * 128, so alignment leaves the request as it is
        // and the byte counts below can be worked out from 480.
        EXPECT_EQ(output->buffer_len(), 480u);
        EXPECT_TRUE(output->resume());
    }
    core::AudioResult<void> write(std::size_t frames, double value = 0.5) {
        return output->write(core::AudioBuffer(std::vector<double>(frames * 2, value), 2));
    }
};

TEST(WasapiWriteTest, WritesWholeDeviceBuffersOnePerEvent) {
    Running r;
    // 441 frames do not fill the 480-frame device buffer, so they are queued and the write returns
    // without waiting for an event.
    ASSERT_TRUE(r.write(441));
    EXPECT_TRUE(r.endpoint.waits().empty());
    EXPECT_EQ(r.output->pending_bytes(), 3528u);

    // The event has to be raised before the write, which would otherwise run into its timeout.
    // With 882 frames queued, one buffer of 480 goes out and 402 stay behind.
    r.endpoint.signal();
    ASSERT_TRUE(r.write(441));
    EXPECT_EQ(r.endpoint.releases(), (std::vector<std::uint32_t>{480}));
    EXPECT_EQ(r.output->pending_bytes(), 402u * 8);
    // 480 stereo frames are 960 samples, and 0.5 * 2147483647 is truncated to 1073741823.
    EXPECT_EQ(r.endpoint.written_as<std::int32_t>(), std::vector<std::int32_t>(960, 1073741823));
}

TEST(WasapiWriteTest, DeviceThatNeverSignalsTimesOutAndKeepsABoundedBacklog) {
    log::testing::Capture capture;
    Running r;
    for (int k = 0; k < 20; ++k) {
        // A timeout does not fail the write. Each round has its own level, so the samples played
        // later reveal which write they came from.
        ASSERT_TRUE(r.write(441, double(k + 1) / 64.0));
        // The backlog may exceed the limit by at most the 441 frames of one write.
        EXPECT_LE(r.output->pending_bytes(),
                  WasapiExclusiveOutput::kPendingLimitBuffers * 480 * 8 + 441 * 8);
    }
    EXPECT_EQ(r.endpoint.wait_timeouts(), 19u);  // all but the first write found > 1 buffer
    EXPECT_EQ(r.endpoint.waits().front(), std::chrono::milliseconds(100));
    EXPECT_TRUE(capture.contains("WASAPI event timeout"));
    EXPECT_TRUE(capture.contains("WASAPI pending buffer full, dropped "));

    // Once the device signals again the newest audio plays; the oldest was dropped.
    r.endpoint.set_auto_signal(true);
    // An empty write adds nothing but still serves the queue, going on until no more than one
    // device buffer is left.
    ASSERT_TRUE(r.write(0));
    const auto played = r.endpoint.written_as<std::int32_t>();
    ASSERT_FALSE(played.empty());
    // Repeats the conversion to 32-bit PCM to get the sample value that write k would have
    // produced.
    const auto level = [](int k) { return std::int32_t(double(k + 1) / 64.0 * 2147483647.0); };
    EXPECT_NE(played.front(), level(0));
    EXPECT_LE(r.output->pending_bytes(), 480u * 8);
}

TEST(WasapiWriteTest, PauseDropsPendingAndResumeStartsFromTheNextBuffer) {
    Running r;
    ASSERT_TRUE(r.write(441, 0.25));
    ASSERT_TRUE(r.output->pause());
    EXPECT_FALSE(r.output->is_playing());
    EXPECT_EQ(r.output->pending_bytes(), 0u);
    EXPECT_EQ(r.endpoint.stop_calls(), 1u);
    EXPECT_EQ(r.endpoint.reset_calls(), 1u);
    ASSERT_TRUE(r.output->resume());
    EXPECT_TRUE(r.output->is_playing());
    r.endpoint.signal();
    // 500 frames are more than one device buffer, so this single write plays 480 of them. Had the
    // 441 frames from before the pause survived, they would have come first.
    ASSERT_TRUE(r.write(500, 0.5));
    const auto played = r.endpoint.written_as<std::int32_t>();
    ASSERT_EQ(played.size(), 960u);
    EXPECT_EQ(played.front(), 1073741823);  // nothing of the 0.25 buffer
}

TEST(WasapiWriteTest, ControlFailures) {
    const audio::EndpointError error{"Input/output error", -5};
    {
        log::testing::Capture capture;
        Running r;
        // Both failures are queued together to show that pause() goes on to the reset after the
        // stop has failed.
        r.endpoint.fail_next(audio::EndpointOp::Stop, error);
        r.endpoint.fail_next(audio::EndpointOp::Reset, error);
        EXPECT_TRUE(r.output->pause());  // only warns
        EXPECT_TRUE(capture.contains("Stop stream during pause: Input/output error (code -5)"));
        EXPECT_TRUE(capture.contains("Reset stream during pause: Input/output error (code -5)"));

        r.endpoint.fail_next(audio::EndpointOp::Start, error);
        EXPECT_EQ(r.output->resume().error(),
                  core::AudioError::device("Start failed: Input/output error (code -5)"));
        EXPECT_TRUE(r.output->is_playing());

        ASSERT_TRUE(r.output->resume());
        ASSERT_TRUE(r.write(441));
        r.endpoint.fail_next(audio::EndpointOp::Stop, error);
        EXPECT_EQ(r.output->stop().error(),
                  core::AudioError::device("Stop failed: Input/output error (code -5)"));
        EXPECT_EQ(r.output->pending_bytes(), 441u * 8);  // kept: no reset followed
        // The earlier Stop failure is used up, so this stop() gets past that step and fails at the
        // reset.
        r.endpoint.fail_next(audio::EndpointOp::Reset, error);
        EXPECT_EQ(r.output->stop().error(),
                  core::AudioError::device("Reset failed: Input/output error (code -5)"));
    }
    {
        Running r;
        ASSERT_TRUE(r.write(441));
        r.endpoint.signal();
        // The buffer size is asked for during the write, after the new samples have been queued:
        // the 882 frames counted below include those of this failed call.
        r.endpoint.fail_next(audio::EndpointOp::BufferSize, error);
        EXPECT_EQ(r.write(441).error(),
                  core::AudioError::device("Buffer query failed: Input/output error (code -5)"));
        // The failed write consumed the previous event, so another is needed to reach the next
        // step.
        r.endpoint.signal();
        r.endpoint.fail_next(audio::EndpointOp::GetBuffer, error);
        EXPECT_EQ(r.write(0).error(),
                  core::AudioError::output_write("Write failed: Input/output error (code -5)"));
        // A device buffer is taken off the queue before the endpoint is asked for space, so this
        // failure costs 480 frames and leaves 402.
        EXPECT_EQ(r.output->pending_bytes(), (882u - 480u) * 8);  // the taken bytes are lost
    }
}

TEST(WasapiWriteTest, ReleaseStopsAndFreesTheDevice) {
    Running r;
    // Destroying the output is what stops the stream and releases the device. The separate
    // endpoint handle outlives it, so the outcome can still be read.
    r.output.reset();
    EXPECT_EQ(r.endpoint.stop_calls(), 1u);
    EXPECT_TRUE(r.endpoint.is_released());
}

}  // namespace
}  // namespace kestu::output
