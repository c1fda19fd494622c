#include "core/track_format.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace kestu::core {
namespace {

using Choice = ChannelLayout::Choice;

TEST(ChannelLayoutTest, ReadersDeriveTheCountFromTheCode) {
    struct Case {
        std::uint8_t layout;
        std::uint8_t channels_field;
        std::uint8_t count;
    };
    const Case cases[] = {
        {0, 7, 1},
        {1, 7, 2},
        {2, 7, 3},
        {3, 7, 6},
        {4, 7, 8},
        {5, 4, 4},
        {5, 7, 7},
        {5, 12, 12},
        // A fixed code ignores the field, whatever it says.
        {3, 2, 6},
        // Codes outside the table are read like "any other count".
        {6, 5, 5},
        {255, 9, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "layout " << int(c.layout));
        EXPECT_EQ(ChannelLayout::channel_count(c.layout, c.channels_field), c.count);
    }
}

TEST(ChannelLayoutTest, DecodersChooseTheCodeFromTheCount) {
    struct Case {
        std::uint32_t n;
        std::optional<Choice> choice;
    };
    const Case cases[] = {
        {0, std::nullopt},
        {1, Choice{0, 1}},
        {2, Choice{1, 2}},
        {3, Choice{2, 3}},
        {4, Choice{5, 4}},
        {5, Choice{5, 5}},
        {6, Choice{3, 6}},
        {7, Choice{5, 7}},
        {8, Choice{4, 8}},
        {9, Choice{5, 9}},
        {255, Choice{5, 255}},
        // Would wrap to 0 (or 1) in a u8: no choice rather than a wrong count.
        {256, std::nullopt},
        {257, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << " channels");
        const auto choice = ChannelLayout::layout_for_channels(c.n);
        EXPECT_EQ(choice, c.choice);
        if (choice) {
            // Every choice reads back as the count it was made for.
            EXPECT_EQ(ChannelLayout::channel_count(choice->layout, choice->channels), c.n);
        }
    }
}

TEST(BitDepthTest, BitsByCode) {
    const std::uint8_t expected[] = {16, 24, 32, 32, 64, 1};
    for (std::uint8_t code = 0; code < 6; ++code) {
        EXPECT_EQ(BitDepth::bits(code), expected[code]) << "code " << int(code);
    }
    EXPECT_EQ(BitDepth::bits(BitDepth::kBits16), 16);
    EXPECT_EQ(BitDepth::bits(BitDepth::kBits24), 24);
    EXPECT_EQ(BitDepth::bits(BitDepth::kBits32), 32);
    // No known width.
    EXPECT_EQ(BitDepth::bits(6), 0);
    EXPECT_EQ(BitDepth::bits(255), 0);
}

TEST(TrackFormatTest, SpecIsTheFourMiddleFields) {
    TrackFormat format{
        .codec = "FLAC",
        .path = "/music/a.flac",
        .sample_rate = 96'000,
        .layout = ChannelLayout::kOther,
        .channels = 4,
        .bit_depth = BitDepth::kBits24,
        .duration = Duration::from_secs(200),
    };
    const AudioSpec expected{96'000, ChannelLayout::kOther, 4, BitDepth::kBits24};
    EXPECT_EQ(format.spec(), expected);

    // A copy that differs only in its duration has the same spec but is another format.
    TrackFormat shorter = format;
    shorter.duration = Duration::from_secs(60);
    EXPECT_EQ(shorter.spec(), format.spec());
    EXPECT_NE(shorter, format);

    AudioSpec other = expected;
    other.channels = 5;
    EXPECT_NE(other, expected);
}

}  // namespace
}  // namespace kestu::core
