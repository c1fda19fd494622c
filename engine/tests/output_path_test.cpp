/*
 * Plays fixture files through an engine into recording devices and compares the result with a
 * separate decode of the same file. Each test builds an AudioRig, lets play_to_the_end run and
 * destroy the engine, and only then reads the recording. A recording may be longer than the
 * decoded audio, so the leading part is compared sample by sample or byte by byte, and the
 * bit-exact tests also require the rest to be zero.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "engine_rig.hpp"
#include "output/exclusive_output.hpp"

namespace kestu::engine {
namespace {

namespace audio = platform::audio;
using testing::AudioRig;
using testing::Decoded;
using testing::EngineRun;
using testing::entry;
using testing::eventually;
using testing::fixture;

// Plays one file to its end through a fresh engine on `rig`.
void play_to_the_end(AudioRig& rig, const std::string& path, output::OutputBackend backend,
                     bool equaliser) {
    EngineRun engine(rig.options());
    const EngineHandle& handle = engine.handle();
    handle.set_output_config({std::nullopt, 20, false, backend});
    if (equaliser) {
        handle.set_eq_enabled(false);  // bypass off: the equaliser runs, every band flat
    }
    handle.add_to_queue(entry(path), false);
    // A failed ASSERT leaves only this helper, and the calling test goes on to its own checks.
    ASSERT_TRUE(handle.play().has_value());
    // Stopped alone also describes an engine that has not started anything. Requiring
    // current_index 0 as well means the entry was taken up and then ended.
    ASSERT_TRUE(eventually([&] {
        const EngineStatus status = handle.status();
        return status.state == PlaybackState::Stopped && status.current_index == 0u;
    }));
    // The status field has the opposite sense to the setter's argument: it reads true after
    // set_eq_enabled(false), and false when the call was skipped.
    EXPECT_EQ(handle.status().eq_enabled, equaliser);
}

// With nothing in the path switched on, the device gets the decoded samples unchanged (the
// shared ring holds 32-bit floats, which carry 16- and 24-bit samples exactly), then silence.
TEST(OutputPathTest, SharedModeDeliversTheDecodedSamplesBitForBit) {
    for (const std::string name :
         {"formats/wav-s16.wav", "formats/flac-s24.flac", "formats/flac-48k.flac"}) {
        SCOPED_TRACE(name);
        // A new rig for each file, so the stream count below starts from zero.
        AudioRig rig;
        play_to_the_end(rig, fixture(name), output::OutputBackend::Shared, false);
        const Decoded decoded = testing::decode_all(fixture(name));
        ASSERT_EQ(rig.device.streams().size(), 1u);
        const audio::VirtualStream stream = rig.device.streams()[0];
        EXPECT_EQ(stream.config().sample_rate, decoded.rate);  // no resampling
        const auto recorded = stream.recorded_as<float>();
        // Guards the comparison below, which reads expected.size() elements from recorded without
        // checking its end.
        ASSERT_GE(recorded.size(), decoded.samples.size());
        std::vector<float> expected(decoded.samples.begin(), decoded.samples.end());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), recorded.begin()));
        EXPECT_TRUE(std::all_of(recorded.begin() + std::ptrdiff_t(expected.size()), recorded.end(),
                                [](float s) { return s == 0.0f; }));
    }
}

TEST(OutputPathTest, ExclusiveModeDeliversTheDecodedSamplesBitForBit) {
    for (const std::string name : {"formats/wav-s16.wav", "formats/flac-s24.flac"}) {
        SCOPED_TRACE(name);
        AudioRig rig;
        play_to_the_end(rig, fixture(name), output::OutputBackend::WasapiExclusive, false);
        ASSERT_EQ(rig.device.build_calls(), 0u);  // no fall-back

        // Opened only to learn the bit depth, which decides how the expected bytes are packed.
        auto decoder = decoder::open_decoder(fixture(name));
        ASSERT_TRUE(decoder.has_value());
        const Decoded decoded = testing::decode_all(fixture(name));
        std::vector<std::byte> expected;
        // Packs the expected bytes with the output code's own converter, so the test checks that
        // samples reach the endpoint unchanged and takes the packing as given.
        output::convert_for_device(decoded.samples, (*decoder)->spec().bit_depth, expected);
        const std::vector<std::byte> written = rig.endpoint.written_bytes();
        ASSERT_GE(written.size(), expected.size());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), written.begin()));
        EXPECT_TRUE(std::all_of(written.begin() + std::ptrdiff_t(expected.size()), written.end(),
                                [](std::byte b) { return b == std::byte{0}; }));
        // The engine is already gone here, so it must have given the endpoint back.
        EXPECT_TRUE(rig.endpoint.is_released());
    }
}

// At 22,050 Hz the 16 kHz band lies above half the rate; a flat equaliser must still pass the
// signal through.
TEST(OutputPathTest, AFlatEqualiserAt22050HzPassesTheSignal) {
    const std::string path = fixture("formats/wav-22050.wav");
    AudioRig rig;
    play_to_the_end(rig, path, output::OutputBackend::Shared, true);
    const Decoded decoded = testing::decode_all(path);
    // Confirms the premise: half of 22,050 is 11,025, which is below the 16,000 Hz band.
    ASSERT_EQ(decoded.rate, 22050u);
    ASSERT_EQ(rig.device.streams().size(), 1u);
    const auto recorded = rig.device.streams()[0].recorded_as<float>();
    ASSERT_GE(recorded.size(), decoded.samples.size());
    // Needed besides the difference check, because std::max(worst, NaN) returns worst and would
    // hide a NaN sample.
    EXPECT_TRUE(
        std::all_of(recorded.begin(), recorded.end(), [](float s) { return std::isfinite(s); }));
    double worst = 0.0;
    for (std::size_t i = 0; i < decoded.samples.size(); ++i) {
        worst = std::max(worst, std::fabs(double(recorded[i]) - decoded.samples[i]));
    }
    // Tighter than one float step for a sample near 0.5, which is about 6e-8, so such samples must
    // match exactly.
    EXPECT_LE(worst, 1e-9);
}

}  // namespace
}  // namespace kestu::engine
