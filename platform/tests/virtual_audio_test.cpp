// The virtual host and the virtual endpoint: what other tests rely on when they drive outputs
// through them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>

#include "platform/audio/endpoint.hpp"
#include "platform/audio/host.hpp"
#include "platform/audio/virtual.hpp"

namespace kestu::platform::audio {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;

// Equal rates make a configuration for a single rate, as in stereo(48000, 48000).
SupportedConfig stereo(std::uint32_t min_rate, std::uint32_t max_rate,
                       SampleFormat format = SampleFormat::F32) {
    return SupportedConfig{2, min_rate, max_rate, std::nullopt, format};
}

std::vector<std::string> names_of(Host& host) {
    std::vector<std::string> names;
    auto devices = host.output_devices();
    EXPECT_TRUE(devices.has_value());
    for (auto& device : *devices) {
        // An unreadable name becomes "?", so the list still has one entry per device and the
        // positions stay comparable.
        names.push_back(device->name().value_or("?"));
    }
    return names;
}

// A data callback that writes the running frame number into every sample of the frame.
DataCallback counting_f32(std::shared_ptr<std::size_t> next) {
    // The lambda holds its own share of the counter, so a test may keep a copy or give its share
    // away. The count runs on from one callback to the next: after a 256-frame block the next
    // begins with 256 in every channel, which makes a lost or repeated frame visible in the
    // recording.
    return [next](const OutputBuffer& buffer) {
        auto samples = buffer.as<float>();
        for (std::size_t frame = 0; frame < buffer.frames; ++frame, ++*next) {
            for (std::size_t c = 0; c < buffer.channels; ++c) {
                samples[frame * buffer.channels + c] = static_cast<float>(*next);
            }
        }
    };
}

ErrorCallback ignore_errors() {
    return [](const Error&) {};
}

TEST(ErrorText, NamesTheKindAndCarriesTheDescription) {
    // Three shapes of text are covered: a backend error is its description alone, an empty
    // description leaves the fixed sentence without a trailing colon, and otherwise the
    // description follows the sentence after a colon.
    EXPECT_EQ((Error{ErrorKind::BackendSpecific, "broken pipe"}).text(), "broken pipe");
    EXPECT_EQ((Error{ErrorKind::DeviceNotAvailable, ""}).text(),
              "The requested device is no longer available. For example, it has been unplugged.");
    EXPECT_EQ((Error{ErrorKind::ConfigNotSupported, "48000 Hz"}).text(),
              "The requested stream configuration is not supported by the device: 48000 Hz");
    EXPECT_EQ((Error{ErrorKind::DeviceNotAvailable, "x"}).kind_name(), "DeviceNotAvailable");
    EXPECT_EQ((EndpointError{"Device or resource busy", -16}).text(),
              "Device or resource busy (code -16)");
}

TEST(SampleFormats, NamesAndWidthsInOrder) {
    std::vector<std::string_view> names;
    for (SampleFormat format : kAllSampleFormats) {
        names.push_back(sample_format_name(format));
    }
    // ElementsAre compares order as well as content, so moving an entry of kAllSampleFormats fails
    // here just as adding or removing one does.
    EXPECT_THAT(names,
                ElementsAre("I8", "I16", "I32", "I64", "U8", "U16", "U32", "U64", "F32", "F64"));
    EXPECT_EQ(sample_format_bits(SampleFormat::U16), 16u);
    EXPECT_EQ(sample_format_bytes(SampleFormat::F64), 8u);
    EXPECT_TRUE(sample_format_is_float(SampleFormat::F32));
    EXPECT_FALSE(sample_format_is_float(SampleFormat::I32));
}

TEST(HostList, AlsaIsAlwaysThereAndJackIsTheSecondHost) {
    EXPECT_THAT(all_hosts(), ElementsAre(HostId::Alsa, HostId::Jack));
    // Only the front entry is checked, so the result does not depend on which other hosts the
    // machine can offer.
    EXPECT_EQ(available_hosts().front(), HostId::Alsa);
    EXPECT_EQ(host_name(HostId::Jack), "JACK");
    ASSERT_TRUE(open_host(HostId::Alsa).has_value());
    EXPECT_EQ(default_host()->name(), "ALSA");
}

// ---- Host and devices --------------------------------------------------------------------------

TEST(VirtualHost, ListsDevicesInOrderAndChoosesTheDefault) {
    VirtualHost virtual_host("Test host");
    virtual_host.add_device({.name = "Speakers", .configs = {stereo(44100, 48000)}});
    virtual_host.add_device({.name = "Headphones", .configs = {stereo(48000, 48000)}});
    auto host = virtual_host.open();
    ASSERT_TRUE(host.has_value());
    EXPECT_EQ((*host)->name(), "Test host");
    EXPECT_THAT(names_of(**host), ElementsAre("Speakers", "Headphones"));

    // At first the first device is the default; then the one named, or none.
    EXPECT_EQ((*host)->default_output_device()->name().value(), "Speakers");
    // The host opened earlier follows this change, so the default is looked up on request and not
    // fixed at open().
    virtual_host.set_default_device("Headphones");
    EXPECT_EQ((*host)->default_output_device()->name().value(), "Headphones");
    // A name that no device has gives no default at all; it does not fall back to the first
    // device.
    virtual_host.set_default_device("Missing");
    EXPECT_EQ((*host)->default_output_device(), nullptr);
    virtual_host.set_default_device(std::nullopt);
    EXPECT_EQ((*host)->default_output_device(), nullptr);

    // A host with no device has no default either.
    auto empty = VirtualHost().open();
    EXPECT_EQ((*empty)->default_output_device(), nullptr);
}

TEST(VirtualHost, OpenAndListingFailuresReachTheCaller) {
    VirtualHost virtual_host;
    virtual_host.add_device({.name = "Speakers"});
    const Error gone{ErrorKind::DeviceNotAvailable, "driver unloaded"};

    virtual_host.set_open_failure(gone);
    auto refused = virtual_host.open();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), gone);
    virtual_host.set_open_failure(std::nullopt);
    auto host = virtual_host.open();
    ASSERT_TRUE(host.has_value());
    // The refused attempt counts too: one failure and one success make two.
    EXPECT_EQ(virtual_host.open_calls(), 2u);

    // The failure is set after the host was opened and still reaches it, because the opened host
    // and virtual_host share their state.
    virtual_host.set_listing_failure(gone);
    EXPECT_EQ((*host)->output_devices().error(), gone);
}

TEST(VirtualDevice, AnswersItsConfigurationsAndInjectedFailures) {
    VirtualHost virtual_host;
    const DefaultConfig preferred{2, 48000, SampleFormat::I16, std::nullopt};
    // The control handle and the opened device below look at the same state: what the test sets
    // through control is what device answers from then on, with no need to open it again.
    VirtualDevice control = virtual_host.add_device(
        {.name = "Speakers",
         .configs = {stereo(8000, 96000), stereo(44100, 44100, SampleFormat::I32)},
         .default_config = preferred});
    // The result of open() is a temporary that goes at the end of this statement, so the device
    // has to work without it.
    auto device = (*virtual_host.open())->default_output_device();

    EXPECT_THAT(device->supported_output_configs().value(),
                ElementsAre(stereo(8000, 96000), stereo(44100, 44100, SampleFormat::I32)));
    EXPECT_EQ(device->default_output_config().value(), preferred);

    // Having no configurations is a successful empty list, while having no default configuration
    // is an error. Callers have to handle the two differently.
    control.set_configs({}, std::nullopt);
    EXPECT_TRUE(device->supported_output_configs().value().empty());
    EXPECT_EQ(device->default_output_config().error().description,
              "no default output configuration");

    const Error failure{ErrorKind::BackendSpecific, "injected"};
    control.set_failures({.name = failure,
                          .supported_configs = failure,
                          .default_config = failure,
                          .build = failure});
    EXPECT_EQ(device->name().error(), failure);
    EXPECT_EQ(device->supported_output_configs().error(), failure);
    EXPECT_EQ(device->default_output_config().error(), failure);
    auto stream =
        device->build_output_stream({2, 48000, std::nullopt}, SampleFormat::F32,
                                    counting_f32(std::make_shared<std::size_t>()), ignore_errors());
    EXPECT_EQ(stream.error(), failure);
    // A refused build is counted but leaves no stream behind, so last_stream() stays empty.
    EXPECT_EQ(control.build_calls(), 1u);
    EXPECT_FALSE(control.last_stream().has_value());
}

TEST(VirtualDevice, RefusesStreamsWithZeroChannelsRateOrBuffer) {
    VirtualHost virtual_host;
    virtual_host.add_device({.name = "Speakers"});
    auto device = (*virtual_host.open())->default_output_device();
    // Each configuration breaks exactly one value. The last one holds a buffer size of 0, which
    // differs from nullopt: an absent size means the device default and is accepted elsewhere in
    // these tests.
    for (const StreamConfig& config :
         {StreamConfig{0, 48000, std::nullopt}, StreamConfig{2, 0, std::nullopt},
          StreamConfig{2, 48000, 0u}}) {
        auto stream = device->build_output_stream(config, SampleFormat::F32,
                                                  counting_f32(std::make_shared<std::size_t>()),
                                                  ignore_errors());
        ASSERT_FALSE(stream.has_value());
        EXPECT_EQ(stream.error().kind, ErrorKind::ConfigNotSupported);
    }
}

// ---- Streams on the test's clock ---------------------------------------------------------------

class VirtualStreamTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The fixed default period lets the tests predict how advance() splits its frames when a
        // stream asks for no buffer size.
        control_ = virtual_host_.add_device({.name = "Speakers", .default_buffer_frames = 256});
        device_ = (*virtual_host_.open())->default_output_device();
    }

    // Builds a stream on the fixture's device and hands over its ownership; the stream closes when
    // the caller drops it. A refusal marks the test as failed and returns null, since EXPECT_TRUE
    // does not stop the test.
    std::unique_ptr<Stream> build(StreamConfig config, SampleFormat format, DataCallback data,
                                  ErrorCallback error = ignore_errors()) {
        auto stream =
            device_->build_output_stream(config, format, std::move(data), std::move(error));
        EXPECT_TRUE(stream.has_value());
        return stream ? std::move(*stream) : nullptr;
    }

    // Members are destroyed in reverse order, so the device goes before the virtual host it came
    // from. Streams are locals of the tests and are gone before either.
    VirtualHost virtual_host_;
    // An empty handle until SetUp assigns the real one; it must not be used earlier.
    VirtualDevice control_{nullptr};
    std::unique_ptr<Device> device_;
};

TEST_F(VirtualStreamTest, CallsBackOnlyWhilePlayingInBlocksOfThePeriod) {
    auto next = std::make_shared<std::size_t>(0);
    auto stream = build({2, 48000, std::nullopt}, SampleFormat::F32, counting_f32(next));
    // last_stream() refers to the newest build, so the handle is taken right after building. It is
    // a second view of the stream, through which the test plays the part of the device's clock.
    VirtualStream clock = *control_.last_stream();
    EXPECT_EQ(clock.period_frames(), 256u);  // the device default

    // advance() returns the frames really delivered, so 0 shows that the callback did not run. The
    // recording below starts at frame 0 for the same reason: these 1000 frames did not move the
    // counter.
    EXPECT_EQ(clock.advance(1000), 0u);  // built streams are silent
    // callback(n) asks for one block of exactly n frames and tells whether it ran.
    EXPECT_FALSE(clock.callback(10));
    ASSERT_TRUE(stream->play().has_value());
    EXPECT_EQ(clock.advance(1000), 1000u);
    EXPECT_EQ(clock.callback_count(), 4u);  // 256, 256, 256, 232

    const std::vector<float> samples = clock.recorded_as<float>();
    ASSERT_EQ(samples.size(), 2000u);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // The samples are interleaved, so integer division by two gives the frame: samples 6 and 7
        // both hold 3.
        ASSERT_EQ(samples[i], static_cast<float>(i / 2));
    }

    ASSERT_TRUE(stream->pause().has_value());
    EXPECT_EQ(clock.advance(512), 0u);
    EXPECT_FALSE(clock.callback(1));
    // The 512 frames asked for during the pause are neither delivered nor owed later; the total
    // stays at 1000.
    EXPECT_EQ(clock.frames_delivered(), 1000u);
    EXPECT_EQ(clock.play_calls(), 1u);
    EXPECT_EQ(clock.pause_calls(), 1u);
}

TEST_F(VirtualStreamTest, AFixedBufferSetsTheCallbackSize) {
    // Declared before the stream because the callback writes to it by reference and must not
    // outlive it.
    std::vector<std::size_t> sizes;
    auto stream = build({1, 44100, 100u}, SampleFormat::I16, [&](const OutputBuffer& buffer) {
        sizes.push_back(buffer.frames);
        EXPECT_EQ(buffer.format, SampleFormat::I16);
        EXPECT_EQ(buffer.channels, 1);
        for (auto& sample : buffer.as<std::int16_t>()) {
            sample = 0;
        }
    });
    VirtualStream clock = *control_.last_stream();
    ASSERT_TRUE(stream->play().has_value());
    clock.advance(250);
    clock.callback(7);
    // With a period of 100, advance(250) gives two full blocks and a rest of 50. The 7 comes from
    // callback(7), which ignores the period.
    EXPECT_THAT(sizes, ElementsAre(100, 100, 50, 7));
}

TEST_F(VirtualStreamTest, RecordsTypedSamplesAndTheirValuesAsDoubles) {
    struct Case {
        SampleFormat format;
        std::vector<std::uint8_t> bytes;  // two samples, little-endian
        std::vector<double> values;
    };
    // Signed samples are divided by half their range and unsigned ones are first shifted by the
    // midpoint. For I16, 0x7FFF gives 32767 / 32768 and 0x8000 gives -1; for U16, 0xC000 gives
    // (49152 - 32768) / 32768 = 0.5. Floats pass through without clamping, as -2.0 shows.
    const Case cases[] = {
        {SampleFormat::I16, {0xFF, 0x7F, 0x00, 0x80}, {32767.0 / 32768.0, -1.0}},
        {SampleFormat::I32, {0, 0, 0, 0x40, 0, 0, 0, 0xC0}, {0.5, -0.5}},
        {SampleFormat::U8, {0x80, 0x00}, {0.0, -1.0}},
        {SampleFormat::U16, {0x00, 0x80, 0x00, 0xC0}, {0.0, 0.5}},
        {SampleFormat::F32, {0, 0, 0x80, 0x3F, 0, 0, 0x00, 0xC0}, {1.0, -2.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(sample_format_name(c.format));
        auto stream = build({2, 48000, std::nullopt}, c.format, [&](const OutputBuffer& buffer) {
            // One stereo frame is two samples, so buffer.bytes() equals the length of the case's
            // byte list: 2 for U8, 4 for I16, 8 for F32. Asking for more than one frame would read
            // past that list.
            std::memcpy(buffer.data, c.bytes.data(), buffer.bytes());
        });
        VirtualStream clock = *control_.last_stream();
        ASSERT_TRUE(stream->play().has_value());
        clock.callback(1);
        EXPECT_EQ(clock.recorded(), c.values);
    }
}

TEST_F(VirtualStreamTest, SamplesTheCallbackLeavesAloneShowTheFillPattern) {
    auto stream =
        build({2, 48000, std::nullopt}, SampleFormat::I16, [](const OutputBuffer& buffer) {
            buffer.as<std::int16_t>()[0] = 0;  // fills only the first sample
        });
    VirtualStream clock = *control_.last_stream();
    ASSERT_TRUE(stream->play().has_value());
    clock.callback(2);
    // Two stereo frames are four samples, and the three left alone keep the pattern. As it is not
    // zero, a callback that forgets samples cannot pass for one that wrote silence.
    EXPECT_THAT(clock.recorded_as<std::int16_t>(), ElementsAre(0, 0x5555, 0x5555, 0x5555));
}

TEST_F(VirtualStreamTest, InjectedPlayAndPauseFailuresLeaveTheStateAsItWas) {
    auto stream = build({2, 48000, std::nullopt}, SampleFormat::F32,
                        counting_f32(std::make_shared<std::size_t>()));
    VirtualStream clock = *control_.last_stream();
    const Error failure{ErrorKind::DeviceNotAvailable, "unplugged"};

    control_.set_failures({.play = failure});
    EXPECT_EQ(stream->play().error(), failure);
    EXPECT_FALSE(clock.is_playing());

    // The new set replaces the old one as a whole: play is not named here, so it works again and
    // only pause fails.
    control_.set_failures({.pause = failure});
    ASSERT_TRUE(stream->play().has_value());
    EXPECT_EQ(stream->pause().error(), failure);
    EXPECT_TRUE(clock.is_playing());
    // The failed pause must not stop delivery either, so the clock still gets all 10 frames.
    EXPECT_EQ(clock.advance(10), 10u);
}

TEST_F(VirtualStreamTest, ErrorsReachTheErrorCallbackUntilTheStreamCloses) {
    std::vector<Error> errors;
    auto stream = build({2, 48000, std::nullopt}, SampleFormat::F32,
                        counting_f32(std::make_shared<std::size_t>()),
                        [&](const Error& error) { errors.push_back(error); });
    VirtualStream clock = *control_.last_stream();
    const Error gone{ErrorKind::DeviceNotAvailable, "unplugged"};
    clock.fire_error(gone);
    EXPECT_THAT(errors, ElementsAre(gone));
    // Closing the stream ends the delivery of errors, but the clock handle stays usable. The
    // second fire_error() therefore reaches nobody, and the count stays at one.
    stream.reset();
    clock.fire_error(gone);
    EXPECT_EQ(errors.size(), 1u);
}

TEST_F(VirtualStreamTest, DestroyingTheStreamDropsItsCallbacksButKeepsTheRecording) {
    auto owned = std::make_shared<std::size_t>(0);
    // The weak pointer watches the counter without keeping it alive. The only strong share is
    // moved into the callback, so once the watch has expired, the callback itself must have been
    // destroyed.
    std::weak_ptr<std::size_t> watch = owned;
    auto stream =
        build({2, 48000, std::nullopt}, SampleFormat::F32, counting_f32(std::move(owned)));
    VirtualStream clock = *control_.last_stream();
    ASSERT_TRUE(stream->play().has_value());
    clock.advance(3);
    stream.reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(clock.is_closed());
    EXPECT_EQ(clock.advance(10), 0u);
    // Three stereo frames were delivered before the close, which makes six samples; the advance
    // after it adds none.
    EXPECT_EQ(clock.recorded_as<float>().size(), 6u);
    // A closed stream stays in the device's list, so a test can still examine it afterwards.
    EXPECT_EQ(control_.streams().size(), 1u);
}

TEST_F(VirtualStreamTest, RecordingCanBeSwitchedOffAndCleared) {
    auto stream = build({2, 48000, std::nullopt}, SampleFormat::F32,
                        counting_f32(std::make_shared<std::size_t>()));
    VirtualStream clock = *control_.last_stream();
    ASSERT_TRUE(stream->play().has_value());
    clock.advance(4);
    // Clearing drops the samples recorded so far, and switching off keeps new ones out. Neither
    // touches the frame count, so both advances of 4 still add up to 8.
    clock.clear_recording();
    clock.set_recording(false);
    clock.advance(4);
    EXPECT_TRUE(clock.recorded_bytes().empty());
    EXPECT_EQ(clock.frames_delivered(), 8u);
}

// ---- A stream on its own clock thread ----------------------------------------------------------

TEST_F(VirtualStreamTest, ClockThreadRunsWhilePlayingAndPauseWaitsForTheRunningCallback) {
    // The callback runs on the clock thread while the test reads these, hence the atomics. They
    // are declared before the stream, which refers to them until it is closed.
    std::atomic<bool> in_callback{false};
    std::atomic<std::size_t> calls{0};
    auto stream = build({2, 48000, 64u}, SampleFormat::F32, [&](const OutputBuffer& buffer) {
        in_callback.store(true);
        for (auto& sample : buffer.as<float>()) {
            sample = 0.25f;
        }
        calls.fetch_add(1);
        in_callback.store(false);
    });
    VirtualStream clock = *control_.last_stream();
    // The thread delivers blocks for as long as the stream plays, so recording them would only let
    // memory grow.
    clock.set_recording(false);
    clock.start_clock_thread();
    ASSERT_TRUE(stream->play().has_value());
    // 64 * 1000 frames are 1000 callbacks of 64 frames. The 30 seconds are only an upper limit, so
    // that a stalled thread fails the test and does not hang it.
    ASSERT_TRUE(clock.wait_for_frames(64 * 1000, std::chrono::seconds(30)));

    ASSERT_TRUE(stream->pause().has_value());
    // This holds only if pause() returns after a running callback has finished; otherwise the flag
    // could still be set here.
    EXPECT_FALSE(in_callback.load());
    // The count is taken before the thread is stopped and compared after it, so a callback that
    // slipped in after the pause would show.
    const std::size_t after_pause = calls.load();
    clock.stop_clock_thread();
    EXPECT_EQ(calls.load(), after_pause);
    EXPECT_EQ(clock.callback_count(), after_pause);

    // The thread can start again, and destroying the stream while it runs is safe.
    clock.start_clock_thread();
    ASSERT_TRUE(stream->play().has_value());
    // The wait counts frames since the stream was built, not since this start. The earlier
    // callbacks already gave 64 * after_pause, so ten new blocks are needed.
    ASSERT_TRUE(clock.wait_for_frames(64 * (after_pause + 10), std::chrono::seconds(30)));
    stream.reset();
    EXPECT_TRUE(clock.is_closed());
    // The thread's control outlives the stream: it may be stopped after the stream has closed.
    clock.stop_clock_thread();
}

// ---- Virtual exclusive endpoint ----------------------------------------------------------------

WaveFormat pcm16_stereo(std::uint32_t rate) {
    // Two channels of 16 bits make 4 bytes per frame, so the byte rate is the sample rate times 4,
    // or 192000 at 48 kHz. The tag is the extensible one, which the fixture's "USB DAC" refuses.
    return WaveFormat{kWaveFormatExtensible, 2, rate, rate * 4, 4, 16, 22, 16, 0x3, SubFormat::Pcm};
}

class VirtualEndpointTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Added first, so this is the default endpoint until a test names another.
        speakers_ = endpoints_.add_endpoint({.name = "Speakers"});
        // Accepts only the plain PCM tag, whatever the rest of the format says. The periods are in
        // units of 100 ns: 100'000 is 10 ms and 30'000 is 3 ms.
        dac_ = endpoints_.add_endpoint(
            {.name = "USB DAC",
             .accepts =
                 [](const WaveFormat& format) { return format.format_tag == kWaveFormatPcm; },
             .period = {100'000, 30'000}});
        enumerator_ = std::move(*endpoints_.open());
    }

    // An initialised endpoint on "Speakers" with a 20 ms buffer at 48 kHz (960 frames).
    std::unique_ptr<Endpoint> ready_speakers() {
        // find() passes ownership of the endpoint inside its result, so it has to be moved out.
        auto endpoint = std::move(*enumerator_->find("Speakers"));
        EXPECT_TRUE(endpoint->initialize(pcm16_stereo(48000), 200'000, 200'000).has_value());
        return endpoint;
    }

    VirtualEndpoints endpoints_;
    VirtualEndpoint speakers_{nullptr};
    VirtualEndpoint dac_{nullptr};
    std::unique_ptr<EndpointEnumerator> enumerator_;
};

TEST_F(VirtualEndpointTest, FindsByExactNameAndFallsBackToNothing) {
    auto found = enumerator_->find("USB DAC");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ((*found)->friendly_name().value(), "USB DAC");
    // A search without a match is a success holding null, not an error; value() would throw on an
    // error. Only the failed listing at the end of this test gives an error.
    EXPECT_EQ(enumerator_->find("usb dac").value(), nullptr);  // case matters
    EXPECT_EQ(enumerator_->find("USB").value(), nullptr);      // whole name

    // An endpoint whose name cannot be read never matches.
    dac_.fail_next(EndpointOp::FriendlyName, {"property store", -5});
    // The queued failure is used up by this search's one attempt to read the name, which is why
    // the same search succeeds on the next line.
    EXPECT_EQ(enumerator_->find("USB DAC").value(), nullptr);
    EXPECT_NE(enumerator_->find("USB DAC").value(), nullptr);

    endpoints_.set_listing_failure(EndpointError{"enumeration failed", -5});
    EXPECT_EQ(enumerator_->find("USB DAC").error().message, "enumeration failed");
}

TEST_F(VirtualEndpointTest, DefaultIsTheFirstOrTheOneNamed) {
    EXPECT_EQ((*enumerator_->default_endpoint())->friendly_name().value(), "Speakers");
    endpoints_.set_default_endpoint("USB DAC");
    EXPECT_EQ((*enumerator_->default_endpoint())->friendly_name().value(), "USB DAC");
    endpoints_.set_default_endpoint(std::nullopt);
    // With no default the endpoint side returns an error, unlike the virtual host above, whose
    // missing default is a null device.
    EXPECT_FALSE(enumerator_->default_endpoint().has_value());
    endpoints_.set_default_endpoint("Speakers");
    // The injected failure wins although a valid default has just been set.
    endpoints_.set_default_failure(EndpointError{"no default", -19});
    EXPECT_EQ(enumerator_->default_endpoint().error().code, -19);

    endpoints_.set_open_failure(EndpointError{"no enumerator", -1});
    EXPECT_FALSE(endpoints_.open().has_value());
}

TEST_F(VirtualEndpointTest, RecordsEveryFormatQueryAndRefusesWhatTheTestSays) {
    auto dac = std::move(*enumerator_->find("USB DAC"));
    const WaveFormat extensible = pcm16_stereo(44100);
    // The copy differs only in the tag and the extension size, so the different answers below
    // cannot come from rate, channels or width.
    WaveFormat plain = extensible;
    plain.format_tag = kWaveFormatPcm;
    plain.extension_size = 0;
    EXPECT_FALSE(dac->is_format_supported(extensible).has_value());
    EXPECT_TRUE(dac->is_format_supported(plain).has_value());
    // Refused queries are recorded as well, in the order they were asked.
    EXPECT_THAT(dac_.format_queries(), ElementsAre(extensible, plain));
    EXPECT_EQ(dac->device_period().value(), (DevicePeriod{100'000, 30'000}));
}

// The recording reads back every container the endpoint takes: 8-bit PCM unsigned, 24-bit packed,
// the others as signed integers or IEEE floats of their width.
TEST_F(VirtualEndpointTest, WrittenReadsEachSampleWidth) {
    struct Case {
        std::uint16_t bits;
        SubFormat sub_format;
        std::vector<std::uint8_t> bytes;  // one mono sample, little-endian
        double expected;
    };
    // Integer samples are scaled by half their range. The 8-bit 0xC0 is unsigned, so it gives (192
    // - 128) / 128 = 0.5, while the 24-bit bytes form 0x400000, which over 0x800000 is also 0.5.
    // Floats keep their value: 0x3F400000 is 0.75.
    const std::vector<Case> cases{
        {8, SubFormat::Pcm, {0xC0}, 0.5},
        {16, SubFormat::Pcm, {0x00, 0xC0}, -0.5},
        {24, SubFormat::Pcm, {0x00, 0x00, 0x40}, 0.5},
        {32, SubFormat::Pcm, {0x00, 0x00, 0x00, 0xC0}, -0.5},
        {64, SubFormat::Pcm, {0, 0, 0, 0, 0, 0, 0, 0x40}, 0.5},
        {32, SubFormat::IeeeFloat, {0x00, 0x00, 0x40, 0x3F}, 0.75},
        {64, SubFormat::IeeeFloat, {0, 0, 0, 0, 0, 0, 0xE8, 0xBF}, -0.75},
    };
    for (const Case& c : cases) {
        // A fresh set for each case, so that written() holds this case's sample and nothing from
        // an earlier width.
        VirtualEndpoints endpoints;
        VirtualEndpoint device = endpoints.add_endpoint({.name = "Mono"});
        auto enumerator = std::move(*endpoints.open());
        auto endpoint = std::move(*enumerator->find("Mono"));
        const std::uint16_t bytes = c.bits / 8;
        // With one channel a frame is as large as a sample: 24 bits give 3 bytes per frame and
        // 144000 bytes per second.
        const WaveFormat format{kWaveFormatExtensible, 1, 48000, 48000u * bytes, bytes, c.bits,
                                22, c.bits, 0x4, c.sub_format};
        ASSERT_TRUE(endpoint->initialize(format, 200'000, 200'000).has_value()) << c.bits;
        auto buffer = endpoint->get_buffer(1);
        ASSERT_TRUE(buffer.has_value()) << c.bits;
        std::memcpy(buffer->data(), c.bytes.data(), bytes);
        ASSERT_TRUE(endpoint->release_buffer(1).has_value());
        const std::vector<double> written = device.written();
        ASSERT_EQ(written.size(), 1u) << c.bits;
        EXPECT_DOUBLE_EQ(written[0], c.expected) << c.bits << " bits";
    }
}

TEST_F(VirtualEndpointTest, InitialiseFailuresAreQueuedAndTheBufferFollowsThePeriod) {
    auto endpoint = std::move(*enumerator_->find("Speakers"));
    speakers_.fail_next(EndpointOp::Initialize, {"period refused", -22});
    const WaveFormat format = pcm16_stereo(44100);
    EXPECT_EQ(endpoint->initialize(format, 195'918, 195'918).error().code, -22);
    // A refused initialize leaves the endpoint without a buffer, and the same object may try
    // again.
    EXPECT_FALSE(endpoint->buffer_size().has_value());
    ASSERT_TRUE(endpoint->initialize(format, 195'918, 195'918).has_value());
    // 195'918 units of 100 ns at 44100 Hz are 863.998 frames. The size is rounded to 864; cutting
    // off the fraction would lose a frame.
    EXPECT_EQ(endpoint->buffer_size().value(), 864u);
    // Both attempts are listed with their arguments, and the last field tells whether the attempt
    // succeeded.
    EXPECT_THAT(speakers_.initialize_calls(),
                ElementsAre(InitializeCall{format, 195'918, 195'918, false},
                            InitializeCall{format, 195'918, 195'918, true}));
    // Only one client at a time.
    EXPECT_EQ(endpoint->initialize(format, 195'918, 195'918).error().code, -16);
}

TEST_F(VirtualEndpointTest, AStoppedOrUnsignalledEndpointTimesOut) {
    auto endpoint = ready_speakers();
    // The signal given before the start is kept. The wait on the stopped endpoint times out
    // without using it up, and the first wait after start() takes it, so the one after that times
    // out again.
    speakers_.signal();
    EXPECT_EQ(endpoint->wait_for_buffer(std::chrono::milliseconds(100)), WaitResult::Timeout);
    ASSERT_TRUE(endpoint->start().has_value());
    EXPECT_EQ(endpoint->wait_for_buffer(std::chrono::milliseconds(100)), WaitResult::Signalled);
    EXPECT_EQ(endpoint->wait_for_buffer(std::chrono::milliseconds(50)), WaitResult::Timeout);
    speakers_.fail_next(EndpointOp::Wait, {"wait failed", -5});
    speakers_.signal();
    // A failed wait does not consume the pending signal, so the next wait still receives it.
    EXPECT_EQ(endpoint->wait_for_buffer(std::chrono::milliseconds(100)), WaitResult::Failed);
    EXPECT_EQ(endpoint->wait_for_buffer(std::chrono::milliseconds(100)), WaitResult::Signalled);
    EXPECT_THAT(speakers_.waits(), Each(::testing::Le(std::chrono::milliseconds(100))));
    // Failed and timed-out waits count as well: two timeouts, two signals and one failure make
    // five.
    EXPECT_EQ(speakers_.waits().size(), 5u);
    EXPECT_EQ(speakers_.wait_timeouts(), 2u);
}

TEST_F(VirtualEndpointTest, RecordsEveryReleasedFrameAndTracksPadding) {
    auto endpoint = ready_speakers();
    ASSERT_TRUE(endpoint->start().has_value());
    EXPECT_EQ(endpoint->available().value(), 960u);

    auto buffer = endpoint->get_buffer(960);
    ASSERT_TRUE(buffer.has_value());
    ASSERT_EQ(buffer->size(), 960u * 4);
    // 960 stereo frames are 1920 samples, each holding its own index. The values fit in 16 bits
    // without wrapping, so any swapped or missing sample is seen. The buffer is raw bytes, hence
    // the copy of two bytes at a time.
    for (std::size_t i = 0; i < 960 * 2; ++i) {
        const std::int16_t value = static_cast<std::int16_t>(i);
        std::memcpy(buffer->data() + i * 2, &value, 2);
    }
    ASSERT_TRUE(endpoint->release_buffer(960).has_value());
    EXPECT_EQ(endpoint->padding().value(), 960u);
    EXPECT_FALSE(endpoint->get_buffer(1).has_value());  // full until the device plays

    // The signal makes the device play the whole buffer, which takes the padding from 960 to 0 and
    // makes room for the next get_buffer().
    speakers_.signal();
    ASSERT_EQ(endpoint->wait_for_buffer(std::chrono::milliseconds(100)), WaitResult::Signalled);
    EXPECT_EQ(endpoint->padding().value(), 0u);
    ASSERT_TRUE(endpoint->get_buffer(10).has_value());
    ASSERT_TRUE(endpoint->release_buffer(4).has_value());  // fewer than taken is allowed

    const auto samples = speakers_.written_as<std::int16_t>();
    // Only released frames are recorded: 960 from the first round and 4 of the 10 taken in the
    // second.
    ASSERT_EQ(samples.size(), 964u * 2);
    for (std::size_t i = 0; i < 960 * 2; ++i) {
        ASSERT_EQ(samples[i], static_cast<std::int16_t>(i));
    }
    EXPECT_THAT(speakers_.releases(), ElementsAre(960, 4));
    EXPECT_DOUBLE_EQ(speakers_.written()[1], 1.0 / 32768.0);

    speakers_.fail_next(EndpointOp::GetBuffer, {"device lost", -19});
    EXPECT_EQ(endpoint->get_buffer(1).error().code, -19);
}

TEST_F(VirtualEndpointTest, ResetNeedsAStoppedStreamAndReleaseFreesTheDevice) {
    auto endpoint = ready_speakers();
    ASSERT_TRUE(endpoint->start().has_value());
    EXPECT_EQ(endpoint->reset().error().code, -16);
    ASSERT_TRUE(endpoint->stop().has_value());
    ASSERT_TRUE(endpoint->reset().has_value());
    // Unlike fail_next(), which is used up by one call, this failure stays until clear_failures()
    // removes it.
    speakers_.fail_always(EndpointOp::Start, {"start refused", -5});
    EXPECT_FALSE(endpoint->start().has_value());
    EXPECT_FALSE(endpoint->start().has_value());
    speakers_.clear_failures(EndpointOp::Start);
    EXPECT_TRUE(endpoint->start().has_value());
    // Refused calls are counted too: one start that worked, two refused and one more that worked.
    // The two resets likewise include the one refused while the stream was running.
    EXPECT_EQ(speakers_.start_calls(), 4u);
    EXPECT_EQ(speakers_.stop_calls(), 1u);
    EXPECT_EQ(speakers_.reset_calls(), 2u);

    EXPECT_TRUE(speakers_.is_initialized());
    // This is the reset of the unique_ptr, which destroys the endpoint; it is not
    // Endpoint::reset(), which would be refused here. The stream is still started at this point,
    // so destruction alone has to stop it and release the device.
    endpoint.reset();
    EXPECT_TRUE(speakers_.is_released());
    EXPECT_FALSE(speakers_.is_started());
    // The device is free for the next client.
    EXPECT_NE(ready_speakers(), nullptr);
}

TEST_F(VirtualEndpointTest, AutoSignalPlaysEveryBufferAtOnce) {
    // No test code calls signal() here: each wait is answered at once and empties the buffer.
    // Without that the second round would fail, since the first one fills all 960 frames.
    speakers_.set_auto_signal(true);
    auto endpoint = ready_speakers();
    ASSERT_TRUE(endpoint->start().has_value());
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(endpoint->wait_for_buffer(std::chrono::milliseconds(100)), WaitResult::Signalled);
        ASSERT_TRUE(endpoint->get_buffer(960).has_value());
        ASSERT_TRUE(endpoint->release_buffer(960).has_value());
    }
    // Three full buffers of 960 frames at 4 bytes each, 11520 bytes, so no round was lost or
    // overwritten.
    EXPECT_EQ(speakers_.written_bytes().size(), 3u * 960 * 4);
}

}  // namespace
}  // namespace kestu::platform::audio
