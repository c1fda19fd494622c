// The ALSA host and the ALSA exclusive endpoint on a machine without a sound card: the test
// writes its own ALSA configuration whose PCMs are the file plug-in in front of the null PCM, so
// every sample a stream plays lands in a raw file the test reads back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <numbers>
#include <string>
#include <vector>

#include "platform/audio/endpoint.hpp"
#include "platform/audio/host.hpp"
#include "platform/testing/alsa_file_pcms.hpp"

namespace kestu::platform::audio {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::Not;

// The sine's phase is worked out from this rate even for the endpoint test that runs at 44100 Hz.
// That changes the pitch but not the comparison, because player and check call the same function
// with the same frame number.
constexpr std::uint32_t kRate = 48000;

// One PCM per test, so that tests in one process never share an output file.
constexpr const char* kSinks[] = {"kestu_f32", "kestu_i16", "kestu_pause", "kestu_exclusive",
                                  "kestu_exclusive_float"};

using platform::testing::AlsaFilePcms;
using platform::testing::read_raw;

// This runs during static initialisation, so the environment is registered before the test program
// starts its tests, and googletest owns the object and deletes it. The added text gives `hw` three
// arguments and builds the file name from two of them, so opening `hw:CARD=Loopback,DEV=0` writes
// to `hw-Loopback-0.raw`.
const auto* const kSandbox = ::testing::AddGlobalTestEnvironment(new AlsaFilePcms(
    "kestu-alsa", {std::begin(kSinks), std::end(kSinks)}, [](const fs::path& dir) {
        // The default PCM, and hardware PCMs as ALSA names them, each card's device into a
        // file of its own.
        return AlsaFilePcms::file_pcm("!default", dir / "default.raw") +
               "pcm.hw { @args [ CARD DEV SUBDEV ] @args.CARD { type string }\n"
               "  @args.DEV { type integer default 0 } @args.SUBDEV { type integer default -1 }\n"
               "  type file; slave.pcm \"null\"; format \"raw\"\n"
               "  file { @func concat strings [ \"" +
               (dir / "hw-").string() + "\" $CARD \"-\" $DEV \".raw\" ] } }\n";
    }));

// The value depends on nothing but frame and channel, so a test can recompute each played sample
// and compare it exactly. The channels differ in frequency, so swapped channels show up: at frame
// 12 channel 0 is at its peak of 0.5 while channel 1 is at about 0.354. The peak of 0.5 also keeps
// the product with 32767 inside 16 bits.
float sine(std::size_t frame, std::size_t channel) {
    const double hz = channel == 0 ? 1000.0 : 500.0;
    return static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * hz * frame / kRate));
}

// A null result means either that listing failed or that no device has this name, so callers check
// for null before use.
std::unique_ptr<Device> device_named(const std::string& name) {
    auto devices = default_host()->output_devices();
    if (!devices) {
        return nullptr;
    }
    for (auto& device : *devices) {
        if (device->name().value_or("") == name) {
            // The device is moved out because the list, and the devices left in it, are destroyed
            // on return.
            return std::move(device);
        }
    }
    return nullptr;
}

// A data callback that plays `frames` frames of the test sine and then silence, and tells the
// test when it has gone `margin` frames past the sine.
class SineSource {
  public:
    // The margin is there because a callback that has filled a buffer says nothing about that
    // buffer having reached the PCM. Further callbacks after the sine show that the stream has
    // moved on past it.
    SineSource(std::size_t frames, std::size_t margin) : frames_(frames), margin_(margin) {}

    // The returned callback holds a pointer to this object, so the source must outlive the stream.
    // The tests ensure this by declaring the source first, which destroys it last. `scale` maps
    // the sine to the sample type: 1 for float, 32767 for 16 bits.
    template <class T>
    DataCallback callback(T scale) {
        return [this, scale](const OutputBuffer& buffer) {
            auto samples = buffer.as<T>();
            // `next_` carries over from one callback to the next, so the sine continues without a
            // jump however the stream divides it into buffers.
            for (std::size_t frame = 0; frame < buffer.frames; ++frame, ++next_) {
                for (std::size_t c = 0; c < buffer.channels; ++c) {
                    const float value = next_ < frames_ ? sine(next_, c) : 0.0f;
                    // Samples are interleaved: frame 3 of channel 1 in a stereo buffer is at index
                    // 3 * 2 + 1 = 7. The cast cuts off the fraction, so the peak 0.5 * 32767 =
                    // 16383.5 becomes 16383, and the checks must convert in the same way.
                    samples[frame * buffer.channels + c] = static_cast<T>(value * scale);
                }
            }
            // The condition stays true for later callbacks, which set the flag and notify again
            // without effect. The lock is not touched while the sine is still playing.
            if (next_ >= frames_ + margin_) {
                std::lock_guard lock(mutex_);
                done_ = true;
                cv_.notify_all();
            }
        };
    }

    // Returns at once if the source has already finished, and false after 30 seconds, so a stalled
    // stream fails the test instead of hanging it.
    bool wait() {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return done_; });
    }

  private:
    const std::size_t frames_;
    const std::size_t margin_;
    std::size_t next_ = 0;  // stream thread only
    std::mutex mutex_;
    std::condition_variable cv_;
    // Guarded by `mutex_`, and never set back to false, so one source serves one playback.
    bool done_ = false;
};

// ADD_FAILURE records the failure without leaving the function, so it works in a callback that
// runs outside the test body. The test goes on and is reported as failed at its end.
ErrorCallback fail_on_error() {
    return [](const Error& error) { ADD_FAILURE() << "stream error: " << error.text(); };
}

// ---- The host ----------------------------------------------------------------------------------

TEST(AlsaHost, ListsTheConfiguredPcmsThatOpenAndTheDefault) {
    auto host = default_host();
    auto devices = host->output_devices();
    ASSERT_TRUE(devices.has_value());
    std::vector<std::string> names;
    for (auto& device : *devices) {
        names.push_back(device->name().value());
    }
    EXPECT_THAT(names, Contains("default"));
    EXPECT_THAT(names, Contains("null"));
    EXPECT_THAT(names, Contains("kestu_f32"));
    EXPECT_THAT(names, Not(Contains("hw")));  // needs arguments

    auto fallback = host->default_output_device();
    ASSERT_NE(fallback, nullptr);
    EXPECT_EQ(fallback->name().value(), "default");
}

TEST(AlsaHost, ReportsConfigurationsFromTheHardwareParameters) {
    auto device = device_named("kestu_f32");
    ASSERT_NE(device, nullptr);
    auto configs = device->supported_output_configs();
    ASSERT_TRUE(configs.has_value());
    // Format and channel count must match one entry exactly, while the rate may lie anywhere in
    // that entry's range, both ends included. A rate such as 44100 therefore need not be listed by
    // itself.
    auto offers = [&](SampleFormat format, std::uint16_t channels, std::uint32_t rate) {
        for (const auto& config : *configs) {
            if (config.format == format && config.channels == channels && config.min_rate <= rate &&
                rate <= config.max_rate) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(offers(SampleFormat::F32, 2, 44100));
    EXPECT_TRUE(offers(SampleFormat::I16, 2, 192000));
    EXPECT_TRUE(offers(SampleFormat::I32, 8, 48000));
    for (const auto& config : *configs) {
        ASSERT_NE(config.format, SampleFormat::I64);  // ALSA has no 64-bit integer samples
        ASSERT_LE(config.channels, 32);
        ASSERT_TRUE(config.buffer_size.has_value());
    }

    // The PCM also offers 16-bit and 32-bit samples, eight channels and other rates, as checked
    // above, so this pins which of the many configurations is preferred.
    auto preferred = device->default_output_config();
    ASSERT_TRUE(preferred.has_value());
    EXPECT_EQ(preferred->format, SampleFormat::F32);
    EXPECT_EQ(preferred->channels, 2);
    EXPECT_EQ(preferred->sample_rate, 48000u);
}

TEST(AlsaHost, RefusesStreamsItCannotBuild) {
    auto device = device_named("null");
    ASSERT_NE(device, nullptr);
    // The source has nothing to play and merely supplies a callback of the right type. It writes
    // floats even where I64 is requested, which does no harm because that build must fail before a
    // callback could run.
    SineSource source(0, 0);
    auto no_int64 = device->build_output_stream({2, kRate, std::nullopt}, SampleFormat::I64,
                                                source.callback<float>(1.0f), fail_on_error());
    ASSERT_FALSE(no_int64.has_value());
    EXPECT_EQ(no_int64.error().kind, ErrorKind::ConfigNotSupported);
    // For zero channels the test asks for a refusal but leaves the kind of error open.
    auto no_channels = device->build_output_stream({0, kRate, std::nullopt}, SampleFormat::F32,
                                                   source.callback<float>(1.0f), fail_on_error());
    EXPECT_FALSE(no_channels.has_value());
}

// ---- Streams into the file plug-in -------------------------------------------------------------

TEST(AlsaStream, PlaysASineSampleForSampleInFloat) {
    // Half a second is 24000 frames. The inner block ends the life of stream and device before the
    // file is read back, so nothing is still writing to it.
    const std::size_t frames = kRate / 2;
    {
        auto device = device_named("kestu_f32");
        ASSERT_NE(device, nullptr);
        // The source reports the end after 24000 + 1920 = 25920 frames, which is 54 callbacks if
        // each asks for 480 frames.
        SineSource source(frames, 4 * 480);
        auto stream = device->build_output_stream({2, kRate, 480u}, SampleFormat::F32,
                                                  source.callback<float>(1.0f), fail_on_error());
        ASSERT_TRUE(stream.has_value()) << stream.error().text();
        ASSERT_TRUE((*stream)->play().has_value());
        ASSERT_TRUE(source.wait());
        ASSERT_TRUE((*stream)->pause().has_value());
    }
    const auto samples = read_raw<float>(AlsaFilePcms::raw("kestu_f32"));
    // The file may be longer than the sine because the silence of the margin follows it, so only a
    // lower bound is checked.
    ASSERT_GE(samples.size(), frames * 2);
    for (std::size_t i = 0; i < frames * 2; ++i) {
        // Undoes the interleaving: sample 7 is frame 3, channel 1. Floats are compared for
        // equality, so any change of gain, dither or resampling on the way would fail here.
        ASSERT_EQ(samples[i], sine(i / 2, i % 2)) << "sample " << i;
    }
}

TEST(AlsaStream, PlaysASineInSixteenBitsWithTheDeviceDefaultBuffer) {
    const std::size_t frames = kRate / 4;
    {
        auto device = device_named("kestu_i16");
        ASSERT_NE(device, nullptr);
        // The period is left to the device here, so the margin is a fixed 8192 frames and not a
        // multiple of a known period.
        SineSource source(frames, 8192);
        auto stream =
            device->build_output_stream({2, kRate, std::nullopt}, SampleFormat::I16,
                                        source.callback<std::int16_t>(32767.0f), fail_on_error());
        ASSERT_TRUE(stream.has_value()) << stream.error().text();
        ASSERT_TRUE((*stream)->play().has_value());
        // There is no pause after this, so the stream is destroyed while it is still playing. The
        // source was declared before it and is still alive for a last callback.
        ASSERT_TRUE(source.wait());
    }
    const auto samples = read_raw<std::int16_t>(AlsaFilePcms::raw("kestu_i16"));
    ASSERT_GE(samples.size(), frames * 2);
    for (std::size_t i = 0; i < frames * 2; ++i) {
        ASSERT_EQ(samples[i], static_cast<std::int16_t>(sine(i / 2, i % 2) * 32767.0f)) << i;
    }
}

TEST(AlsaStream, NoCallbackRunsBetweenPauseAndPlay) {
    auto device = device_named("kestu_pause");
    ASSERT_NE(device, nullptr);
    // The callback captures the counter, mutex and condition variable by reference. They are
    // declared before the stream so that they outlive it.
    std::atomic<std::size_t> calls{0};
    std::mutex mutex;
    std::condition_variable cv;
    auto stream = device->build_output_stream(
        {1, kRate, 256u}, SampleFormat::F32,
        [&](const OutputBuffer& buffer) {
            for (auto& sample : buffer.as<float>()) {
                sample = 0.0f;
            }
            calls.fetch_add(1);
            // The counter is raised outside the lock, so the lock is what prevents a lost wake-up:
            // a waiter that has just seen the old count holds the mutex until it sleeps, and the
            // notification cannot slip in between.
            std::lock_guard lock(mutex);
            cv.notify_all();
        },
        fail_on_error());
    ASSERT_TRUE(stream.has_value());
    auto wait_for_calls = [&](std::size_t n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(30), [&] { return calls.load() >= n; });
    };
    EXPECT_EQ(calls.load(), 0u);  // silent until played
    ASSERT_TRUE((*stream)->play().has_value());
    ASSERT_TRUE(wait_for_calls(10));
    ASSERT_TRUE((*stream)->pause().has_value());
    // Reading the count here relies on `pause()` returning only after a running callback has
    // ended. A callback still under way could raise it later and break the comparison below.
    const std::size_t paused_at = calls.load();
    ASSERT_TRUE((*stream)->pause().has_value());  // a second pause changes nothing
    EXPECT_EQ(calls.load(), paused_at);
    ASSERT_TRUE((*stream)->play().has_value());
    // The target is relative to the count at the pause, since the calls made before it would
    // already satisfy a fixed number. With 12 calls at the pause, the wait is for 22.
    ASSERT_TRUE(wait_for_calls(paused_at + 10));
}

// ---- The exclusive endpoint --------------------------------------------------------------------

WaveFormat extensible(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                      std::uint16_t valid, SubFormat sub) {
    // Bytes per frame: two channels of 16 bits give 2 * 16 / 8 = 4, and the byte rate below is the
    // sample rate times this, 192000 at 48 kHz.
    const auto align = static_cast<std::uint16_t>(channels * bits / 8);
    // The channel mask sets one low bit per channel, 0x3 for two and 0x3F for six, so the number
    // of speakers matches the channel count. The shift needs fewer than 32 channels.
    return WaveFormat{kWaveFormatExtensible, channels, rate, rate * align, align, bits, 22, valid,
                      (1u << channels) - 1,  sub};
}

TEST(AlsaEndpoint, NoSoundCardMeansNoHardwareEndpoint) {
    auto enumerator = alsa_endpoints();
    auto list = enumerator->endpoints();
    ASSERT_TRUE(list.has_value());
    // Without an argument the enumerator looks at the machine itself, so the outcome depends on
    // its hardware and the test steps aside where a card exists.
    if (!list->empty()) {
        GTEST_SKIP() << "this machine has a sound card";
    }
    // The two lookups report absence differently: having no default is an error, while an unknown
    // name is a successful lookup that holds a null pointer.
    EXPECT_FALSE(enumerator->default_endpoint().has_value());
    EXPECT_EQ(enumerator->find("hw:CARD=0,DEV=0").value(), nullptr);
}

// Two sound cards as ALSA's control interface describes them.
std::vector<HardwareDevice> two_cards() {
    // Each entry gives card number, card id, device number and description. Card 0 has devices 0
    // and 3 but no 1, so a lookup that treats the device number as a position in the list would be
    // caught by `hw:0,3` and `hw:0,1`.
    return {{0, "PCH", 0, "HDA Intel PCH, ALC892 Analog"},
            {0, "PCH", 3, "HDA Intel PCH, HDMI 0"},
            {1, "Loopback", 0, "Loopback, Loopback PCM"}};
}

TEST(AlsaEndpoint, EveryHardwareNameOfADeviceFindsItAndNoOtherNameDoes) {
    // The card list is passed in as a function, so this test gives the same result on any machine.
    auto enumerator = alsa_endpoints(two_cards);
    auto list = enumerator->endpoints();
    ASSERT_TRUE(list.has_value());
    std::vector<std::string> names;
    for (const auto& endpoint : *list) {
        names.push_back(endpoint->friendly_name().value());
    }
    EXPECT_THAT(names, ::testing::ElementsAre("hw:CARD=PCH,DEV=0", "hw:CARD=PCH,DEV=3",
                                              "hw:CARD=Loopback,DEV=0"));
    EXPECT_EQ((*list)[1]->description(), "HDA Intel PCH, HDMI 0");
    EXPECT_EQ(enumerator->default_endpoint().value()->friendly_name().value(),
              "hw:CARD=PCH,DEV=0");

    struct Case {
        const char* written;
        const char* found;  // nullptr: none
    };
    // A card may be given by number or id, the device defaults to 0, and named arguments may come
    // in either order or be quoted. Refused are an id in the wrong case, a device that is no
    // number, a third positional argument, a repeated key, an empty argument list and any prefix
    // other than `hw:`.
    for (const Case& c : {
             Case{"hw:0", "hw:CARD=PCH,DEV=0"},
             Case{"hw:1", "hw:CARD=Loopback,DEV=0"},
             Case{"hw:0,3", "hw:CARD=PCH,DEV=3"},
             Case{"hw:1,0", "hw:CARD=Loopback,DEV=0"},
             Case{"hw:Loopback,0", "hw:CARD=Loopback,DEV=0"},
             Case{"hw:PCH", "hw:CARD=PCH,DEV=0"},
             Case{"hw:CARD=PCH,DEV=3", "hw:CARD=PCH,DEV=3"},
             Case{"hw:CARD=1", "hw:CARD=Loopback,DEV=0"},
             Case{"hw:CARD=0,DEV=3", "hw:CARD=PCH,DEV=3"},
             Case{"hw:DEV=3,CARD=PCH", "hw:CARD=PCH,DEV=3"},
             Case{"hw:CARD=\"Loopback\",DEV=0", "hw:CARD=Loopback,DEV=0"},
             Case{"hw:2", nullptr},
             Case{"hw:0,1", nullptr},
             Case{"hw:pch,0", nullptr},
             Case{"hw:CARD=PCH,DEV=x", nullptr},
             Case{"hw:0,0,0", nullptr},
             Case{"hw:", nullptr},
             Case{"hw:CARD=PCH,CARD=1", nullptr},
             Case{"plughw:0", nullptr},
             Case{"HW:0", nullptr},
             Case{"default", nullptr},
             Case{"pipewire", nullptr},
         }) {
        auto found = enumerator->find(c.written);
        ASSERT_TRUE(found.has_value()) << c.written;
        // The null case needs its own branch because a string must not be compared with a null
        // `const char*`.
        if (c.found == nullptr) {
            EXPECT_EQ(*found, nullptr) << c.written;
        } else {
            ASSERT_NE(*found, nullptr) << c.written;
            EXPECT_EQ((*found)->friendly_name().value(), c.found) << c.written;
        }
    }
}

TEST(AlsaEndpoint, TestsExactFormatsOnly) {
    auto endpoint = open_alsa_endpoint("kestu_exclusive");
    EXPECT_EQ(endpoint->friendly_name().value(), "kestu_exclusive");
    const WaveFormat pcm16 = extensible(2, 44100, 16, 16, SubFormat::Pcm);
    EXPECT_TRUE(endpoint->is_format_supported(pcm16).has_value());
    // The same 16-bit stereo format without the extension: the fields that belong to the extension
    // are cleared, and the endpoint must accept this form too.
    WaveFormat plain = pcm16;
    plain.format_tag = kWaveFormatPcm;
    plain.extension_size = 0;
    plain.valid_bits_per_sample = 0;
    plain.channel_mask = 0;
    plain.sub_format = SubFormat::None;
    EXPECT_TRUE(endpoint->is_format_supported(plain).has_value());
    // Integer samples may be padded, here 24 valid bits in a 32-bit container. The same layout
    // with float samples is among the refused formats below.
    EXPECT_TRUE(
        endpoint->is_format_supported(extensible(2, 96000, 32, 24, SubFormat::Pcm)).has_value());
    EXPECT_TRUE(endpoint->is_format_supported(extensible(6, 48000, 64, 64, SubFormat::IeeeFloat))
                    .has_value());

    struct Case {
        const char* what;
        WaveFormat format;
    };
    // Each refused format differs from an acceptable one in a single respect, so a refusal points
    // to one rule. Here a frame is said to take 6 bytes where 2 * 16 / 8 gives 4.
    WaveFormat bad_align = pcm16;
    bad_align.block_align = 6;
    WaveFormat bad_mask = pcm16;
    bad_mask.channel_mask = 0x7;
    WaveFormat float_24 = extensible(2, 48000, 32, 24, SubFormat::IeeeFloat);
    WaveFormat no_sub = pcm16;
    no_sub.sub_format = SubFormat::None;
    const Case refused[] = {{"block align", bad_align},
                            {"mask with three speakers for two channels", bad_mask},
                            {"float with padding bits", float_24},
                            {"extensible without sub-format", no_sub},
                            {"zero rate", extensible(2, 0, 16, 16, SubFormat::Pcm)}};
    for (const Case& c : refused) {
        auto result = endpoint->is_format_supported(c.format);
        ASSERT_FALSE(result.has_value()) << c.what;
        EXPECT_EQ(result.error().code, -22) << c.what;
    }
}

TEST(AlsaEndpoint, ReportsItsPeriods) {
    auto period = open_alsa_endpoint("kestu_exclusive")->device_period();
    ASSERT_TRUE(period.has_value());
    EXPECT_EQ(period->default_period, 100'000);  // 10 ms fits the null device's limits
    EXPECT_LE(period->minimum_period, period->default_period);
    // Opening a PCM that is not configured still yields an endpoint object, and the failure
    // appears when it is asked for its period.
    EXPECT_FALSE(open_alsa_endpoint("no_such_pcm")->device_period().has_value());
}

// Plays `frames` frames of the sine through an initialised endpoint, one buffer per event.
template <class T>
void play_through(Endpoint& endpoint, const WaveFormat& format, std::size_t frames, T scale) {
    // The endpoint must be initialised and started. A failed assertion leaves this function but
    // not the calling test, which then carries on with its own checks.
    const std::uint32_t buffer = endpoint.buffer_size().value();
    std::size_t next = 0;
    while (next < frames) {
        ASSERT_EQ(endpoint.wait_for_buffer(std::chrono::milliseconds(100)), WaitResult::Signalled);
        const auto room = endpoint.available();
        ASSERT_TRUE(room.has_value());
        // The block is limited by the free room, the buffer size and what is left of the sine.
        // With 12000 frames and a buffer of 960, twelve full blocks would leave a last one of 480.
        const std::uint32_t count =
            std::min<std::uint32_t>({*room, buffer, static_cast<std::uint32_t>(frames - next)});
        // A signal does not guarantee free room, so an empty turn goes back to waiting instead of
        // requesting a buffer of zero frames.
        if (count == 0) {
            continue;
        }
        auto memory = endpoint.get_buffer(count);
        ASSERT_TRUE(memory.has_value());
        ASSERT_EQ(memory->size(), std::size_t{count} * format.block_align);
        // The block is built as typed samples and then copied as bytes. The copy takes its length
        // from the endpoint's memory, so `sizeof(T)` times the channels must equal `block_align`,
        // as with 2 * 2 = 4 for 16-bit stereo. With a smaller `T` it would read past the end of
        // the vector.
        std::vector<T> block(std::size_t{count} * format.channels);
        for (std::size_t i = 0; i < block.size(); ++i) {
            block[i] =
                static_cast<T>(sine(next + i / format.channels, i % format.channels) * scale);
        }
        std::memcpy(memory->data(), block.data(), memory->size());
        ASSERT_TRUE(endpoint.release_buffer(count).has_value());
        // Advances only after the block has been released. The loop ends when the last block is
        // handed over, which need not mean that it has been played.
        next += count;
    }
}

TEST(AlsaEndpoint, PlaysSixteenBitSamplesUnchanged) {
    const WaveFormat format = extensible(2, kRate, 16, 16, SubFormat::Pcm);
    const std::size_t frames = kRate / 4;
    {
        auto endpoint = open_alsa_endpoint("kestu_exclusive");
        EXPECT_FALSE(endpoint->buffer_size().has_value());  // not initialised yet
        ASSERT_TRUE(endpoint->initialize(format, 200'000, 200'000).has_value());
        EXPECT_EQ(endpoint->buffer_size().value(), 960u);  // 20 ms at 48 kHz
        EXPECT_EQ(endpoint->padding().value(), 0u);
        // A second initialisation is refused with the same code as a reset while running, and a
        // request for 961 frames, one more than the buffer holds, with the code that unsupported
        // formats get.
        EXPECT_EQ(endpoint->initialize(format, 200'000, 200'000).error().code, -16);
        EXPECT_EQ(endpoint->get_buffer(961).error().code, -22);

        ASSERT_TRUE(endpoint->start().has_value());
        EXPECT_EQ(endpoint->reset().error().code, -16);  // only while stopped
        play_through<std::int16_t>(*endpoint, format, frames, 32767.0f);
        // Stopping has to come first, since the reset that was refused above is accepted only now.
        ASSERT_TRUE(endpoint->stop().has_value());
        ASSERT_TRUE(endpoint->reset().has_value());
    }
    const auto samples = read_raw<std::int16_t>(AlsaFilePcms::raw("kestu_exclusive"));
    ASSERT_GE(samples.size(), frames * 2);
    for (std::size_t i = 0; i < frames * 2; ++i) {
        ASSERT_EQ(samples[i], static_cast<std::int16_t>(sine(i / 2, i % 2) * 32767.0f)) << i;
    }
}

TEST(AlsaEndpoint, PlaysFloatSamplesUnchanged) {
    const WaveFormat format = extensible(2, 44100, 32, 32, SubFormat::IeeeFloat);
    const std::size_t frames = 44100 / 4;
    {
        auto endpoint = open_alsa_endpoint("kestu_exclusive_float");
        // Durations count units of 100 ns, and 195918 of them at 44100 Hz are 863.998 frames. The
        // expected 864 therefore requires rounding to the nearest frame, as cutting off the
        // fraction would give 863.
        ASSERT_TRUE(endpoint->initialize(format, 195'918, 195'918).has_value());
        EXPECT_EQ(endpoint->buffer_size().value(), 864u);
        ASSERT_TRUE(endpoint->start().has_value());
        play_through<float>(*endpoint, format, frames, 1.0f);
    }
    const auto samples = read_raw<float>(AlsaFilePcms::raw("kestu_exclusive_float"));
    ASSERT_GE(samples.size(), frames * 2);
    for (std::size_t i = 0; i < frames * 2; ++i) {
        ASSERT_EQ(samples[i], sine(i / 2, i % 2)) << i;
    }
}

TEST(AlsaEndpoint, AStoppedEndpointDoesNotSignal) {
    auto endpoint = open_alsa_endpoint("kestu_exclusive");
    // Before initialisation waiting is an error, whereas an endpoint that is initialised but not
    // started lets the time run out. A caller can thus tell misuse from a device that has nothing
    // to signal.
    EXPECT_EQ(endpoint->wait_for_buffer(std::chrono::milliseconds(1)), WaitResult::Failed);
    ASSERT_TRUE(endpoint->initialize(extensible(1, kRate, 16, 16, SubFormat::Pcm), 100'000, 100'000)
                    .has_value());
    EXPECT_EQ(endpoint->wait_for_buffer(std::chrono::milliseconds(1)), WaitResult::Timeout);
}

TEST(AlsaEndpoint, AHardwareDeviceOpensTheCardsOwnPcmAndReportsWhatItPlays) {
    const WaveFormat format = extensible(2, kRate, 16, 16, SubFormat::Pcm);
    const std::size_t frames = kRate / 10;
    {
        // The enumerator is a temporary that is gone after this statement, so the endpoint has to
        // work without it. `hw:1` selects the second card, Loopback, and its device 0.
        auto endpoint = alsa_endpoints(two_cards)->find("hw:1").value();
        ASSERT_NE(endpoint, nullptr);
        const std::uint32_t rates[] = {44100, 48000, 96000};
        const auto caps = endpoint->capabilities(rates);
        ASSERT_TRUE(caps.has_value()) << caps.error().text();
        // The result lists which of the offered rates the PCM takes, in the order given. The null
        // PCM behind it takes all three.
        EXPECT_THAT(caps->rates, ::testing::ElementsAre(44100, 48000, 96000));
        EXPECT_GE(caps->max_channels, 2);

        ASSERT_TRUE(endpoint->initialize(format, 200'000, 200'000).has_value());
        ASSERT_TRUE(endpoint->start().has_value());
        play_through<std::int16_t>(*endpoint, format, frames, 32767.0f);
        ASSERT_TRUE(endpoint->stop().has_value());
    }
    // The file name carries the arguments the PCM was opened with, so finding the samples here
    // shows that `hw:1` was opened by card id, `Loopback`, with device 0.
    const auto samples = read_raw<std::int16_t>(AlsaFilePcms::dir() / "hw-Loopback-0.raw");
    ASSERT_GE(samples.size(), frames * 2);
    for (std::size_t i = 0; i < frames * 2; ++i) {
        ASSERT_EQ(samples[i], static_cast<std::int16_t>(sine(i / 2, i % 2) * 32767.0f)) << i;
    }
}

}  // namespace
}  // namespace kestu::platform::audio
