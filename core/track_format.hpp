#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/duration.hpp"

namespace kestu::core {

// Channel-layout codes, as every decoder fills them and every reader interprets them.
struct ChannelLayout {
    static constexpr std::uint8_t kMono = 0;
    static constexpr std::uint8_t kStereo = 1;
    static constexpr std::uint8_t kThree = 2;
    static constexpr std::uint8_t kSix = 3;
    static constexpr std::uint8_t kEight = 4;
    // Any other count: the channels field holds it.
    static constexpr std::uint8_t kOther = 5;

    struct Choice {
        std::uint8_t layout;
        std::uint8_t channels;
        friend bool operator==(const Choice&, const Choice&) = default;
    };

    // The channel count a reader derives: 1, 2, 3, 6 or 8 for codes 0 to 4, the channels field
    // for code 5. A code outside the table carries no count of its own, so it is read like
    // code 5.
    static constexpr std::uint8_t channel_count(std::uint8_t layout, std::uint8_t channels) {
        switch (layout) {
            case kMono:
                return 1;
            case kStereo:
                return 2;
            case kThree:
                return 3;
            case kSix:
                return 6;
            case kEight:
                return 8;
            default:
                return channels;
        }
    }

    // The code a decoder writes for a stream of n channels: 1, 2, 3, 6 and 8 give codes 0 to 4,
    // any other n gives code 5 with channels = n. No choice exists for 0 channels or for more
    // than a u8 holds; the decoder must reject such a stream rather than truncate the count.
    static constexpr std::optional<Choice> layout_for_channels(std::uint32_t n) {
        switch (n) {
            case 0:
                return std::nullopt;
            case 1:
                return Choice{kMono, 1};
            case 2:
                return Choice{kStereo, 2};
            case 3:
                return Choice{kThree, 3};
            case 6:
                return Choice{kSix, 6};
            case 8:
                return Choice{kEight, 8};
            default:
                if (n > UINT8_MAX) {
                    return std::nullopt;
                }
                return Choice{kOther, static_cast<std::uint8_t>(n)};
        }
    }
};

// Bit-depth codes. Decoders write only the first three; readers map every code by bits().
struct BitDepth {
    static constexpr std::uint8_t kBits16 = 0;  // 16 bits and less
    static constexpr std::uint8_t kBits24 = 1;
    static constexpr std::uint8_t kBits32 = 2;

    // The source width in bits: 16, 24, 32, 32, 64, 1 for codes 0 to 5. A code outside the
    // table has no known width and gives 0.
    static constexpr std::uint8_t bits(std::uint8_t code) {
        switch (code) {
            case 0:
                return 16;
            case 1:
                return 24;
            case 2:
            case 3:
                return 32;
            case 4:
                return 64;
            case 5:
                return 1;
            default:
                return 0;
        }
    }
};

// The compact shape of a decoded stream, passed by value to the engine and the outputs.
struct AudioSpec {
    std::uint32_t sample_rate = 0;
    std::uint8_t layout = ChannelLayout::kStereo;
    std::uint8_t channels = 2;
    std::uint8_t bit_depth = BitDepth::kBits16;

    friend bool operator==(const AudioSpec&, const AudioSpec&) = default;
};

// The description of the stream a decoder decodes; fixed once the decoder is open.
struct TrackFormat {
    std::string codec;              // short codec name chosen by the decoder, e.g. "FLAC"
    std::string path;               // the source path as it was given to the decoder
    std::uint32_t sample_rate = 0;  // Hz; the rate the decoder's buffers are timed by
    std::uint8_t layout = ChannelLayout::kStereo;
    std::uint8_t channels = 2;  // readers use it only for ChannelLayout::kOther
    std::uint8_t bit_depth = BitDepth::kBits16;
    std::optional<Duration> duration;

    AudioSpec spec() const { return {sample_rate, layout, channels, bit_depth}; }

    friend bool operator==(const TrackFormat&, const TrackFormat&) = default;
};

// The sample rates a stream can be played at; a header that gives another rate is wrong.
inline constexpr std::uint32_t kMinSampleRate = 1'000;
inline constexpr std::uint32_t kMaxSampleRate = 768'000;

constexpr bool is_playable_sample_rate(std::int64_t rate) {
    return rate >= kMinSampleRate && rate <= kMaxSampleRate;
}

// The lowest bit rates a stream can have, for judging a duration a header gives against the
// file's size: MPEG audio has no bit rate under 8 kbit/s; other codecs (lossless silence, the
// lowest lossy settings) are held to a floor far below anything they reach.
inline constexpr std::uint64_t kLowestMp3BitRate = 8'000;
inline constexpr std::uint64_t kLowestBitRate = 100;

// True when `file_size` bytes can hold `duration` of a stream of at least
// `lowest_bits_per_second`.
constexpr bool duration_fits_file(Duration duration, std::uint64_t file_size,
                                  std::uint64_t lowest_bits_per_second) {
    const long double bytes = (static_cast<long double>(duration.seconds()) +
                               static_cast<long double>(duration.nanos()) / 1e9L) *
                              static_cast<long double>(lowest_bits_per_second) / 8.0L;
    return bytes <= static_cast<long double>(file_size);
}

}  // namespace kestu::core
