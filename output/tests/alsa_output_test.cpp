// The outputs end to end through the real ALSA layer on a machine without a sound card: the test
// writes an ALSA configuration whose PCMs are the file plug-in in front of the null PCM, plays a
// generated sine through the output, and reads back what arrived in the raw file.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "base/log_testing.hpp"
#include "output/device_output.hpp"
#include "output/exclusive_output.hpp"
#include "platform/testing/alsa_file_pcms.hpp"

namespace kestu::output {
namespace {

namespace fs = std::filesystem;
namespace audio = platform::audio;

constexpr const char* kSharedPcm = "kestu_output_shared";
constexpr const char* kExclusivePcm = "kestu_output_exclusive";

using platform::testing::AlsaFilePcms;
using platform::testing::read_raw;

const auto* const kFiles = ::testing::AddGlobalTestEnvironment(
    new AlsaFilePcms("kestu-output-alsa", {kSharedPcm, kExclusivePcm}));

// Interleaved stereo: 1 kHz on the left, 500 Hz on the right, never exactly zero.
std::vector<double> sine(std::size_t frames, double rate) {
    std::vector<double> out(frames * 2);
    for (std::size_t f = 0; f < frames; ++f) {
        const double t = double(f) / rate;
        out[2 * f] = 0.25 + 0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * t);
        out[2 * f + 1] = -0.25 + 0.5 * std::sin(2.0 * std::numbers::pi * 500.0 * t);
    }
    return out;
}

OutputRequest stereo(std::uint32_t rate, std::uint8_t bit_depth, std::uint32_t buffer_ms) {
    return OutputRequest::for_track({rate, core::ChannelLayout::kStereo, 2, bit_depth},
                                    {std::nullopt, buffer_ms, false, OutputBackend::Shared});
}

TEST(AlsaOutputTest, SharedModePlaysTheSineIntoTheFile) {
    log::testing::Capture capture("info");
    const std::size_t frames = 12000;  // a quarter second, within the half-second ring
    const auto input = sine(frames, 48000.0);
    {
        auto output = DeviceOutput::create(OutputBackend::Shared, kSharedPcm, stereo(48000, 0, 20));
        ASSERT_TRUE(output) << output.error().text();
        EXPECT_TRUE(capture.contains(std::string("Using Shared Mode device: ") + kSharedPcm));
        EXPECT_FALSE((*output)->info().is_resampling);
        ASSERT_TRUE((*output)->write(core::AudioBuffer(input, 2)));
        ASSERT_TRUE((*output)->resume());
        // Pushing one more ring's worth returns only once the device has taken the sine.
        const std::vector<double> tail((*output)->ring_capacity(), 0.75);
        ASSERT_TRUE((*output)->write(core::AudioBuffer(tail, 2)));
        EXPECT_FALSE(capture.contains("Audio buffer full"));
        ASSERT_TRUE((*output)->stop());
    }
    const auto played = read_raw<float>(AlsaFilePcms::raw(kSharedPcm));
    ASSERT_GE(played.size(), input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        ASSERT_EQ(played[i], static_cast<float>(input[i])) << "sample " << i;
    }
    // After the sine only the tail and underrun silence.
    for (std::size_t i = input.size(); i < played.size(); ++i) {
        ASSERT_TRUE(played[i] == 0.75f || played[i] == 0.0f) << "sample " << i;
    }
}

// The one PCM of the test as the whole list of exclusive endpoints.
class OneEndpoint final : public audio::EndpointEnumerator {
  public:
    audio::EndpointResult<std::vector<std::unique_ptr<audio::Endpoint>>> endpoints() override {
        std::vector<std::unique_ptr<audio::Endpoint>> list;
        list.push_back(audio::open_alsa_endpoint(kExclusivePcm));
        return list;
    }
    audio::EndpointResult<std::unique_ptr<audio::Endpoint>> default_endpoint() override {
        return audio::open_alsa_endpoint(kExclusivePcm);
    }
};

TEST(AlsaOutputTest, ExclusiveModePlaysSixteenBitSamplesIntoTheFile) {
    AudioSystem system = AudioSystem::system();
    system.open_endpoints =
        []() -> audio::EndpointResult<std::unique_ptr<audio::EndpointEnumerator>> {
        return std::make_unique<OneEndpoint>();
    };
    const std::size_t frames = 11025;
    const auto input = sine(frames, 44100.0);
    std::size_t handed_over = 0;
    {
        auto output = WasapiExclusiveOutput::open(system, kExclusivePcm, stereo(44100, 0, 20));
        ASSERT_TRUE(output) << output.error().text();
        EXPECT_EQ((*output)->info(), (OutputInfo{"WASAPI", 44100, false, true, 16}));
        ASSERT_TRUE((*output)->resume());
        for (std::size_t at = 0; at < input.size(); at += 2048) {
            const std::size_t end = std::min(input.size(), at + 2048);
            std::vector<double> part(input.begin() + std::ptrdiff_t(at),
                                     input.begin() + std::ptrdiff_t(end));
            ASSERT_TRUE((*output)->write(core::AudioBuffer(std::move(part), 2)));
        }
        handed_over = input.size() - (*output)->pending_bytes() / 2;
        ASSERT_GE(handed_over + (*output)->buffer_len() * 2, input.size());
    }
    const auto played = read_raw<std::int16_t>(AlsaFilePcms::raw(kExclusivePcm));
    ASSERT_GE(played.size(), handed_over);
    for (std::size_t i = 0; i < handed_over; ++i) {
        ASSERT_EQ(played[i], static_cast<std::int16_t>(input[i] * 32767.0)) << "sample " << i;
    }
}

}  // namespace
}  // namespace kestu::output
