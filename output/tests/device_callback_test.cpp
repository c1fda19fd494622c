#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "base/log_testing.hpp"
#include "output/device_output.hpp"

namespace kestu::output {
namespace {

// A callback state over a fresh ring, with the producer kept by the test.
struct Fixture {
    RingProducer producer;
    CallbackState state;

    explicit Fixture(std::size_t capacity = 8000, std::uint32_t rate = 48000) {
        auto [p, c] = SampleRing::create(capacity);
        producer = std::move(p);
        state = CallbackState{std::make_shared<CallbackDiagnostics>(),
                              std::make_shared<std::atomic<bool>>(false), std::move(c),
                              std::make_shared<std::atomic<bool>>(true), rate};
    }

    void push_counting(std::size_t n) {
        std::vector<float> samples(n);
        std::iota(samples.begin(), samples.end(), 1.0f);
        ASSERT_EQ(producer.push(samples), n);
    }
    const CallbackDiagnostics& stats() const { return *state.stats; }
};

TEST(DeviceCallbackTest, ShortRingGivesItsSamplesThenSilenceWithoutAnUnderrun) {
    Fixture f;
    f.push_counting(600);
    std::vector<float> out(960, -1.0f);
    device_f32_data_callback(f.state, out);
    for (std::size_t i = 0; i < 600; ++i) {
        ASSERT_EQ(out[i], float(i + 1));
    }
    for (std::size_t i = 600; i < 960; ++i) {
        ASSERT_EQ(out[i], 0.0f);
    }
    EXPECT_EQ(f.stats().samples_out, 600u);
    EXPECT_EQ(f.stats().underruns, 0u);
    EXPECT_EQ(f.stats().callbacks, 1u);
}

// Where the owner announces the track's end, the first samples wait until they fill a call:
// a stream started before the first write would split the start of the track with silence.
// Once playing, or at the end, a short ring plays what it holds.
TEST(DeviceCallbackTest, TheFirstSamplesWaitUntilTheyFillACallUnlessTheTrackEnds) {
    for (const bool ends : {false, true}) {
        SCOPED_TRACE(ends);
        Fixture f;
        f.state.ending = std::make_shared<std::atomic<bool>>(ends);
        f.push_counting(600);
        std::vector<float> out(960, -1.0f);
        device_f32_data_callback(f.state, out);
        EXPECT_EQ(f.stats().samples_out, ends ? 600u : 0u);
        EXPECT_EQ(out[0], ends ? 1.0f : 0.0f);
        f.push_counting(600);
        device_f32_data_callback(f.state, out);
        EXPECT_EQ(out[0], 1.0f);  // the first sample of the track, whole call or not
        EXPECT_EQ(f.stats().samples_out, ends ? 1200u : 960u);
        device_f32_data_callback(f.state, out);  // short, once started
        EXPECT_EQ(f.stats().samples_out, 1200u);
    }
}

// A host whose device has not started may hold a block back: every call then waits for a whole
// call of music, not only the first (silence written between the first blocks would be played
// once the device starts), and says so; the device running, a short ring plays what it holds.
TEST(DeviceCallbackTest, WhileTheHostMayHoldTheBlockOnlyWholeCallsAreTaken) {
    Fixture f;
    f.state.ending = std::make_shared<std::atomic<bool>>(false);
    f.push_counting(1500);
    std::vector<float> out(960, -1.0f);
    EXPECT_FALSE(device_f32_data_callback(f.state, out, true));
    EXPECT_EQ(f.stats().samples_out, 960u);
    EXPECT_TRUE(device_f32_data_callback(f.state, out, true)) << "540 samples, short of a call";
    EXPECT_EQ(f.stats().samples_out, 960u);
    EXPECT_EQ(out, std::vector<float>(960, 0.0f));
    EXPECT_FALSE(device_f32_data_callback(f.state, out, false));
    EXPECT_EQ(f.stats().samples_out, 1500u);
    EXPECT_EQ(out[0], 961.0f);
}

TEST(DeviceCallbackTest, EmptyRingWhilePlayingIsAnUnderrun) {
    Fixture f;
    std::vector<std::int16_t> out(64, 5);
    device_i16_data_callback(f.state, out);
    EXPECT_EQ(out, std::vector<std::int16_t>(64, 0));
    EXPECT_EQ(f.stats().underruns, 1u);
    EXPECT_EQ(f.stats().samples_out, 0u);
}

TEST(DeviceCallbackTest, NotPlayingAnswersSilenceAndKeepsTheRing) {
    Fixture f;
    f.state.playing->store(false);
    f.push_counting(100);
    std::vector<float> out(64, -1.0f);
    device_f32_data_callback(f.state, out);
    EXPECT_EQ(out, std::vector<float>(64, 0.0f));
    EXPECT_EQ(f.stats().not_playing, 1u);
    EXPECT_EQ(f.state.consumer.available(), 100u);

    f.state.playing->store(true);
    device_f32_data_callback(f.state, out);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(f.state.consumer.available(), 36u);
}

TEST(DeviceCallbackTest, FlushDiscardsTheRingAndClearsItself) {
    log::testing::Capture capture;
    Fixture f;
    f.push_counting(5000);
    f.state.flush_requested->store(true);
    std::vector<std::int32_t> out(960, 9);
    device_i32_data_callback(f.state, out);
    EXPECT_EQ(out, std::vector<std::int32_t>(960, 0));
    EXPECT_EQ(f.state.consumer.available(), 0u);
    EXPECT_FALSE(f.state.flush_requested->load());
    EXPECT_EQ(f.stats().samples_out, 0u);
    EXPECT_EQ(f.stats().underruns, 0u);
    EXPECT_EQ(f.stats().callbacks, 1u);
    // The first call took the flush path: the first-call record never comes.
    device_i32_data_callback(f.state, out);
    EXPECT_FALSE(capture.contains("First I32 stream callback"));
}

TEST(DeviceCallbackTest, FirstCallIsLoggedOnceWithItsLength) {
    log::testing::Capture capture;
    Fixture f;
    std::vector<float> out(480);
    device_f32_data_callback(f.state, out);
    std::vector<float> longer(960);
    device_f32_data_callback(f.state, longer);
    std::size_t firsts = 0;
    for (const auto& record : capture.records()) {
        if (record.message.find("First F32 stream callback") != std::string::npos) {
            ++firsts;
            EXPECT_EQ(record.message,
                      "[AUDIO DIAG] First F32 stream callback! buffer_size=480 samples");
            EXPECT_EQ(record.level, log::Level::Info);
            EXPECT_EQ(record.target, "kestu_output::device_output");
        }
    }
    EXPECT_EQ(firsts, 1u);
}

// The call numbers (1-based) that made a periodic report.
std::vector<std::size_t> report_calls(std::uint32_t rate, std::size_t request, std::size_t calls) {
    log::testing::Capture capture;
    Fixture f(8000, rate);
    std::vector<float> out(request);
    std::vector<std::size_t> reported;
    for (std::size_t call = 1; call <= calls; ++call) {
        const std::size_t before = capture.records().size();
        device_f32_data_callback(f.state, out);
        for (std::size_t i = before; i < capture.records().size(); ++i) {
            if (capture.records()[i].message.starts_with("[AUDIO DIAG] F32 callbacks=")) {
                reported.push_back(call);
            }
        }
    }
    return reported;
}

TEST(DeviceCallbackTest, PeriodicReportFollowsTheOutputRate) {
    EXPECT_EQ(report_calls(48000, 960, 160), (std::vector<std::size_t>{51, 101, 151}));
    // Requests longer than the rate: interval 0, every call reports.
    EXPECT_EQ(report_calls(100, 128, 3), (std::vector<std::size_t>{1, 2, 3}));
}

TEST(DeviceCallbackTest, PeriodicReportCarriesTheCounters) {
    log::testing::Capture capture;
    Fixture f(8000, 100);
    f.push_counting(300);
    std::vector<float> out(200);
    device_f32_data_callback(f.state, out);
    EXPECT_TRUE(
        capture.contains("[AUDIO DIAG] F32 callbacks=1, not_playing=0, underruns=0, "
                         "samples_out=200, ring_avail=300"));
}

TEST(DeviceCallbackTest, ConvertsToIntegerSamplesWithSaturation) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct I32Case {
        float in;
        std::int32_t out;
    };
    for (const auto& c : {I32Case{1.0f, 2147483647}, I32Case{0.5f, 1073741824},
                          I32Case{-1.0f, -2147483647 - 1}, I32Case{2.0f, 2147483647},
                          I32Case{-3.0f, -2147483647 - 1}, I32Case{nan, 0}, I32Case{0.0f, 0}}) {
        EXPECT_EQ(sample_to_i32(c.in), c.out) << c.in;
    }
    struct I16Case {
        float in;
        std::int16_t out;
    };
    for (const auto& c : {I16Case{1.0f, 32767}, I16Case{0.5f, 16383}, I16Case{-1.0f, -32767},
                          I16Case{-1.5f, -32768}, I16Case{3.0f, 32767}, I16Case{nan, 0}}) {
        EXPECT_EQ(sample_to_i16(c.in), c.out) << c.in;
    }
}

TEST(DeviceCallbackTest, ErrorCallbacksOnlyLog) {
    log::testing::Capture capture;
    device_i16_error_callback({platform::audio::ErrorKind::BackendSpecific, "xrun"});
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Error);
    EXPECT_EQ(records[0].message, "[AUDIO DIAG] I16 Stream error callback: xrun");
}

TEST(DeviceCallbackTest, ChannelMappingTable) {
    struct Case {
        std::vector<float> in;
        std::size_t from, to;
        std::vector<float> out;
    };
    const std::vector<Case> cases = {
        {{1, 2}, 1, 2, {1, 1, 2, 2}},              // mono on both sides
        {{1, 2}, 1, 4, {1, 1, 0, 0, 2, 2, 0, 0}},  // and nothing beyond them
        {{1, 2, 3, 4}, 2, 1, {1, 3}},              // extra source channel dropped
        {{1, 2, 3, 4, 5, 6}, 6, 2, {1, 2}},        // 5.1 on stereo: front pair
        {{1, 2, 3, 4}, 2, 3, {1, 2, 0, 3, 4, 0}},  // extra device channel silent
        {{1, 2, 3}, 3, 3, {1, 2, 3}},
    };
    for (const auto& c : cases) {
        std::vector<float> out = {-9};  // appended to
        map_channels(c.in, c.from, c.to, out);
        std::vector<float> expected = {-9};
        expected.insert(expected.end(), c.out.begin(), c.out.end());
        EXPECT_EQ(out, expected) << c.from << " -> " << c.to;
    }
}

}  // namespace
}  // namespace kestu::output
