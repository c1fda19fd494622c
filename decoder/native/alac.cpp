// ALAC (Apple Lossless) decoder. A frame is a sequence of elements (single channels and channel
// pairs); each channel is adaptive Golomb-Rice coded residuals run through an adaptive FIR
// predictor, pairs are then unmixed from mid/side, and the bytes shifted off before coding are
// put back. The arithmetic follows the reference encoder's 32-bit wrap-around, so every valid
// stream decodes bit-exact.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "decoder/native/backend.hpp"

namespace kestu::decoder::native {
namespace {

// Real encoders use 4096 frames; the cap keeps a forged cookie from sizing huge buffers.
constexpr std::uint32_t kMaxFrameLength = 1u << 18;
// parse_cookie refuses more channels than this, so config.channels - 1 stays a valid row of
// kChannelPosition.
constexpr std::uint32_t kMaxChannels = 8;

// Three bits at the head of an element select its kind. decode() has no case for kCoupling and
// kProgramConfig, so either one ends the packet with the unsupported-element error.
enum ElementTag : std::uint32_t {
    kSingle = 0,
    kPair = 1,
    kCoupling = 2,
    kLfe = 3,
    kDataStream = 4,
    kProgramConfig = 5,
    kFill = 6,
    kEnd = 7,
};

// Output position of each decoded channel: the format stores the centre first (C L R ...);
// blocks carry the usual order (L R C LFE surrounds).
constexpr std::array<std::array<std::uint8_t, kMaxChannels>, kMaxChannels> kChannelPosition = {{
    {0},
    {0, 1},
    {2, 0, 1},
    {2, 0, 1, 3},
    {2, 0, 1, 3, 4},
    {2, 0, 1, 4, 5, 3},
    {2, 0, 1, 4, 5, 6, 3},
    {2, 6, 7, 0, 1, 4, 5, 3},
}};

// The cookie values that decoding needs, range-checked by parse_cookie. Each channel starts its
// Rice coding with mb as the running average; pb, scaled by a factor from the channel header, sets
// how fast that average moves, and kb limits the low bits of a residual code.
struct AlacConfig {
    std::uint32_t frame_length = 0;
    std::uint32_t bit_depth = 0;
    std::uint32_t pb = 0;
    std::uint32_t mb = 0;
    std::uint32_t kb = 0;
    std::uint32_t channels = 0;
};

// Needs four bytes from `at` on and does not check for them; parse_cookie compares the size first.
std::uint32_t be32(std::span<const std::uint8_t> data, std::size_t at) {
    return (std::uint32_t(data[at]) << 24) | (std::uint32_t(data[at + 1]) << 16) |
           (std::uint32_t(data[at + 2]) << 8) | std::uint32_t(data[at + 3]);
}

// The type sits at offset 4, behind a four-byte size. A match also proves that at least 8 bytes
// are there, so the caller can read the size field.
bool atom_is(std::span<const std::uint8_t> data, const char (&type)[5]) {
    return data.size() >= 8 && std::memcmp(data.data() + 4, type, 4) == 0;
}

// Strips the optional atom headers, outer one first, then reads the fixed fields and refuses
// values that the bit arithmetic or the buffers could not take. A bare cookie goes straight to the
// fields.
Result<AlacConfig> parse_cookie(std::span<const std::uint8_t> cookie) {
    auto malformed = [](const std::string& what) {
        return std::unexpected(Error{ErrorKind::Malformed, "ALAC: " + what});
    };
    // QuickTime stores the cookie after a 'frma' atom, MP4 inside an 'alac' full atom.
    if (atom_is(cookie, "frma")) {
        const std::uint32_t size = be32(cookie, 0);
        // A size under 8 would not cover the atom's own header, and one past the end would make
        // subspan undefined.
        if (size < 8 || size > cookie.size()) {
            return malformed("bad 'frma' atom in the cookie");
        }
        cookie = cookie.subspan(size);
    }
    if (atom_is(cookie, "alac")) {
        if (cookie.size() < 12) {
            return malformed("truncated cookie");
        }
        // The 8-byte atom header and 4 bytes of version and flags come before the fields.
        cookie = cookie.subspan(12);
    }
    // The last field read below is at byte 9; the bytes after it must exist but are not used.
    if (cookie.size() < 24) {
        return malformed("the cookie is shorter than 24 bytes");
    }
    AlacConfig config;
    config.frame_length = be32(cookie, 0);
    const std::uint8_t version = cookie[4];
    config.bit_depth = cookie[5];
    config.pb = cookie[6];
    config.mb = cookie[7];
    config.kb = cookie[8];
    config.channels = cookie[9];
    if (version != 0) {
        return std::unexpected(
            Error{ErrorKind::Unsupported, "ALAC: version " + std::to_string(version)});
    }
    if (config.bit_depth != 16 && config.bit_depth != 20 && config.bit_depth != 24 &&
        config.bit_depth != 32) {
        return std::unexpected(
            Error{ErrorKind::Unsupported, "ALAC: bit depth " + std::to_string(config.bit_depth)});
    }
    if (config.channels == 0 || config.channels > kMaxChannels) {
        return std::unexpected(Error{ErrorKind::Unsupported,
                                     "ALAC: " + std::to_string(config.channels) + " channels"});
    }
    if (config.frame_length == 0 || config.frame_length > kMaxFrameLength) {
        return malformed("frame length " + std::to_string(config.frame_length));
    }
    // With kb at 0, k would be 0 and read_rice would shift a 64-bit word by 64; with 32, the mask
    // (1u << kb) - 1 would shift by the full width. Both are undefined in C++.
    if (config.kb == 0 || config.kb > 31) {
        return malformed("bad Rice limit");
    }
    return config;
}

// Reads big-endian bits from a packet copied into a buffer with zero padding. Reads past the
// end yield zeros and mark the reader overrun; callers check before trusting the result.
class BitStream {
  public:
    // Works on a copy, so the packet may change afterwards, and the vector keeps its storage from
    // packet to packet. The 8 padding bytes let peek64 load a whole word even at the last data
    // byte.
    void reset(std::span<const std::uint8_t> data) {
        buffer_.assign(data.begin(), data.end());
        buffer_.resize(data.size() + 8, 0);
        limit_ = std::uint64_t{data.size()} * 8;
        pos_ = 0;
    }

    std::uint64_t pos() const { return pos_; }
    bool exhausted() const { return pos_ >= limit_; }
    // Derived from the position alone, so it is not sticky: seeking back into the packet clears
    // it. decode_element therefore returns to the end of the residuals before it checks.
    bool overrun() const { return pos_ > limit_; }

    // The next 32 bits without consuming them.

    std::uint32_t read(unsigned n) {
        // A zero count needs its own return, since shifting the word right by 64 would be
        // undefined.
        if (n == 0) {
            return 0;
        }
        const auto value = static_cast<std::uint32_t>(peek64() >> (64 - n));
        pos_ += n;
        return value;
    }

    // The clamp lies 64 bits past the end, so a large count from a damaged packet still leaves the
    // reader overrun.
    void skip(std::uint64_t n) { pos_ = std::min(pos_ + n, limit_ + 64); }
    void seek(std::uint64_t pos) { pos_ = std::min(pos, limit_ + 64); }
    // Rounds up to a whole byte: 13 becomes 16, and 16 stays 16.
    void align() { pos_ = (pos_ + 7) & ~std::uint64_t{7}; }

    // 57 valid bits from the current position.
    std::uint64_t peek64() const {
        const std::uint64_t byte = pos_ >> 3;
        std::uint64_t word = 0;
        // Loads eight bytes at once and swaps them to big-endian order. Near the end of the buffer
        // the loop builds the same word byte by byte, with zeros for the bytes that are not there.
        if (byte + 8 <= buffer_.size()) {
            std::memcpy(&word, buffer_.data() + byte, 8);
            word = __builtin_bswap64(word);
        } else {
            for (std::size_t i = 0; i < 8; ++i) {
                word = (word << 8) | (byte + i < buffer_.size() ? buffer_[byte + i] : 0u);
            }
        }
        // Dropping the bits already consumed from the first byte, at most 7, puts the current bit
        // on top and leaves 64 - 7 = 57 usable bits in the worst case.
        return word << (pos_ & 7);
    }

  private:
    std::vector<std::uint8_t> buffer_;
    std::uint64_t limit_ = 0;
    std::uint64_t pos_ = 0;
};

// countl_zero returns 32 for 0, which the zero-run code relies on when mb has fallen to 0.
std::uint32_t leading_zeros(std::uint32_t x) {
    return static_cast<std::uint32_t>(std::countl_zero(x));
}

// One adaptive Golomb-Rice value: a unary prefix, then k bits; a prefix of 9 or more ones
// escapes to a plain value of `escape_bits`.
std::uint32_t read_rice(BitStream& bits, std::uint32_t m, std::uint32_t k, unsigned escape_bits) {
    // The prefix (at most 9 bits) and the k <= 16 bits after it fit in one peek.
    const std::uint64_t word = bits.peek64();
    // Inverting the word turns the leading ones into leading zeros, which can be counted in one
    // step.
    const auto prefix = static_cast<std::uint32_t>(std::countl_zero(~word));
    if (prefix >= 9) {
        // An escape is exactly nine ones with no closing zero, so the plain value starts right
        // after them.
        bits.skip(9);
        return bits.read(escape_bits);
    }
    // m is 1 here, so the prefix is the whole value and no low bits follow its closing zero.
    if (k == 1) {
        bits.skip(prefix + 1);
        return prefix;
    }
    // The k bits after the closing zero. If they read 0 or 1, the code is one bit shorter and the
    // last bit belongs to the next value. With k = 3 and m = 7, bits 110 101 give prefix 2 and v =
    // 5, so 2 * 7 + 4 = 18 from 6 bits; bits 110 00 give 14 from 5 bits.
    const auto v = static_cast<std::uint32_t>((word << (prefix + 1)) >> (64 - k));
    std::uint32_t result = prefix * m;
    if (v >= 2) {
        result += v - 1;
        bits.skip(prefix + 1 + k);
    } else {
        bits.skip(prefix + k);
    }
    return result;
}

std::int32_t as_signed(std::uint32_t v) {
    return static_cast<std::int32_t>(v);
}

// Sign-extends the low `bits` bits of `v` (1..32).
std::int32_t sign_extend(std::uint32_t v, unsigned bits) {
    // Moves the field's sign bit to bit 31, and the arithmetic shift copies it back down. Bits
    // above the field are lost, which gives the wanted wrap-around. With 16 bits, 0xFFFE becomes
    // -2.
    const unsigned shift = 32 - bits;
    return as_signed(v << shift) >> shift;
}

std::int32_t sign_of(std::int32_t v) {
    return (v > 0) - (v < 0);
}

// What one channel's residual coding needs: mb0 is the starting average, pb its rate of change, kb
// the cap on k, and wb the mask (1 << kb) - 1 applied to the multiplier of zero-run codes.
struct RiceParams {
    std::uint32_t mb0;
    std::uint32_t pb;
    std::uint32_t kb;
    std::uint32_t wb;
};

// Decodes `count` residuals into `out`. False on a damaged stream.
bool decode_residuals(BitStream& bits, const RiceParams& params, std::int32_t* out,
                      std::uint32_t count, unsigned max_bits) {
    // A running average of the coded values, scaled by 512. It picks the width of the next code,
    // so one wrong update would misread everything after it.
    std::uint32_t mb = params.mb0;
    std::uint32_t zmode = 0;
    std::uint32_t c = 0;
    while (c < count) {
        // Without this check a packet that ends early would go on decoding padding zeros until
        // `count` is reached.
        if (bits.exhausted()) {
            return false;
        }
        // k is the base-2 logarithm of the scaled average plus 3, so it is at least 1: mb = 10
        // gives 3 and k = 1, mb = 810 gives 1 + 3 = 4 and k = 2.
        std::uint32_t k = 31 - leading_zeros((mb >> 9) + 3);
        k = std::min(k, params.kb);
        const std::uint32_t m = (1u << k) - 1;
        const std::uint32_t n = read_rice(bits, m, k, max_bits);

        // The lowest bit carries the sign: 0, 1, 2, 3, 4 stand for 0, -1, 1, -2, 2. After a zero
        // run zmode adds 1, because the run would have included another zero and the code for it
        // is not wasted. The 64-bit sum keeps coded + 1 from wrapping to 0.
        const std::uint32_t coded = n + zmode;
        const std::uint32_t magnitude = static_cast<std::uint32_t>((std::uint64_t{coded} + 1) >> 1);
        out[c++] = (coded & 1) ? as_signed(0u - magnitude) : as_signed(magnitude);

        // Moves the average towards the new value by pb/512. With pb = 40, mb = 10 and n = 20 this
        // is 800 + 10 - 0 = 810. A value above 0xFFFF came from an escape and sets the average to
        // a fixed level instead.
        mb = params.pb * (n + zmode) + mb - ((params.pb * mb) >> 9);
        if (n > 0xFFFF) {
            mb = 0xFFFF;
        }
        zmode = 0;

        // True when mb is below 128: the signal is then so quiet that a run length, possibly 0,
        // follows the value.
        if ((mb << 2) < 512 && c < count) {
            // A run of zero residuals.
            zmode = 1;
            // The width comes from the average again: mb = 0 gives 32 - 24 + 0 = 8 bits, mb = 100
            // gives 25 - 24 + 1 = 2.
            const std::uint32_t kz = leading_zeros(mb) - 24 + ((mb + 16) >> 6);
            const std::uint32_t mz = ((1u << kz) - 1) & params.wb;
            const std::uint32_t zeros = read_rice(bits, mz, kz, 16);
            // Must come before the fill, which would otherwise write past the end of `out`.
            if (zeros > count - c) {
                return false;
            }
            std::fill_n(out + c, zeros, 0);
            c += zeros;
            // A run of the greatest length may have been cut there, so the next value can be zero
            // after all and gets no added 1.
            if (zeros >= 65535) {
                zmode = 0;
            }
            mb = 0;
        }
    }
    return !bits.overrun();
}

// The adaptive FIR part of the predictor from sample order + 1 on. `Fixed` is the order when
// known at compile time (the common orders unroll), 0 to take `runtime_order`.
template <std::uint32_t Fixed>
void predict_adaptive(const std::int32_t* in, std::int32_t* out, std::uint32_t count,
                      std::int16_t* coefs, std::uint32_t runtime_order, unsigned chan_shift,
                      unsigned den_shift) {
    const std::uint32_t order = Fixed != 0 ? Fixed : runtime_order;
    // Half the divisor, added before the shift to round to the nearest value. Shift 0 divides by
    // nothing and has no half.
    const std::uint32_t den_half = den_shift == 0 ? 0 : 1u << (den_shift - 1);
    // Each coefficient weighs how far one of the last `order` samples lies from `top`, the sample
    // just before them, and the weighted sum corrects `top` to give the prediction. out[0] to
    // out[order] must be filled already. Sums are unsigned so that overflow wraps instead of being
    // undefined.
    for (std::uint32_t j = order + 1; j < count; ++j) {
        const std::int32_t top = out[j - order - 1];
        const std::int32_t* past = out + j - 1;
        std::uint32_t sum = 0;
        for (std::uint32_t k = 0; k < order; ++k) {
            const std::uint32_t diff = static_cast<std::uint32_t>(past[-std::int64_t{k}]) -
                                       static_cast<std::uint32_t>(top);
            sum += static_cast<std::uint32_t>(std::int32_t{coefs[k]}) * diff;
        }
        const std::int32_t residual = in[j];
        const std::int32_t correction = as_signed(sum + den_half) >> den_shift;
        const std::uint32_t value = static_cast<std::uint32_t>(residual) +
                                    static_cast<std::uint32_t>(top) +
                                    static_cast<std::uint32_t>(correction);
        out[j] = as_signed(value << chan_shift) >> chan_shift;

        // Move the coefficients towards the sign of the error, nearest taps first.
        std::int32_t error = residual;
        const std::int32_t direction = sign_of(residual);
        if (direction == 0) {
            continue;
        }
        // The walk starts at k = order - 1, the sample next to `top`, and ends at k = 0, the
        // newest one. Each visited coefficient moves by at most 1, in the direction that would
        // have made this residual smaller.
        for (std::int32_t k = static_cast<std::int32_t>(order) - 1; k >= 0; --k) {
            const std::int32_t dd =
                as_signed(static_cast<std::uint32_t>(top) - static_cast<std::uint32_t>(past[-k]));
            const std::int32_t sgn = sign_of(dd) * direction;
            coefs[k] = static_cast<std::int16_t>(coefs[k] - sgn);
            const std::int32_t step =
                as_signed(static_cast<std::uint32_t>(sgn) * static_cast<std::uint32_t>(dd)) >>
                den_shift;
            // Takes off the part of the error this change accounts for, weighted 1 for the first
            // coefficient visited and `order` for the last.
            error = as_signed(static_cast<std::uint32_t>(error) -
                              static_cast<std::uint32_t>(static_cast<std::int32_t>(order) - k) *
                                  static_cast<std::uint32_t>(step));
            // Once the error is used up or changes sign, the remaining coefficients stay as they
            // are.
            if (direction > 0 ? error <= 0 : error >= 0) {
                break;
            }
        }
    }
}

// The adaptive predictor: turns residuals `in` into samples `out` (may be the same buffer for
// the order-31 pass, which is plain first-order integration).
void predict(const std::int32_t* in, std::int32_t* out, std::uint32_t count, std::int16_t* coefs,
             std::uint32_t order, unsigned chan_bits, unsigned den_shift) {
    if (count == 0) {
        return;
    }
    const unsigned chan_shift = 32 - chan_bits;
    auto wrap = [chan_shift](std::uint32_t v) { return as_signed(v << chan_shift) >> chan_shift; };

    // The first sample has nothing before it to predict from, so its residual is the sample.
    out[0] = in[0];
    if (order == 0) {
        if (in != out) {
            std::copy(in + 1, in + count, out + 1);
        }
        return;
    }
    // Returns before `coefs` is touched, so the caller may pass nullptr. Each in[j] is read before
    // out[j] is written, which is what allows one buffer for both.
    if (order == 31) {
        std::int32_t prev = out[0];
        for (std::uint32_t j = 1; j < count; ++j) {
            prev = wrap(static_cast<std::uint32_t>(in[j]) + static_cast<std::uint32_t>(prev));
            out[j] = prev;
        }
        return;
    }
    // Warm-up: until order + 1 samples exist, each one is predicted by the sample before it.
    // Residuals 5, 2, -1 become 5, 7, 6.
    for (std::uint32_t j = 1; j <= order && j < count; ++j) {
        out[j] = wrap(static_cast<std::uint32_t>(in[j]) + static_cast<std::uint32_t>(out[j - 1]));
    }
    switch (order) {
        case 1:
            return predict_adaptive<1>(in, out, count, coefs, order, chan_shift, den_shift);
        case 2:
            return predict_adaptive<2>(in, out, count, coefs, order, chan_shift, den_shift);
        case 3:
            return predict_adaptive<3>(in, out, count, coefs, order, chan_shift, den_shift);
        case 4:
            return predict_adaptive<4>(in, out, count, coefs, order, chan_shift, den_shift);
        case 5:
            return predict_adaptive<5>(in, out, count, coefs, order, chan_shift, den_shift);
        case 6:
            return predict_adaptive<6>(in, out, count, coefs, order, chan_shift, den_shift);
        case 7:
            return predict_adaptive<7>(in, out, count, coefs, order, chan_shift, den_shift);
        case 8:
            return predict_adaptive<8>(in, out, count, coefs, order, chan_shift, den_shift);
        // Orders 9 to 30 arrive here; 0 and 31 have returned above.
        default:
            return predict_adaptive<0>(in, out, count, coefs, order, chan_shift, den_shift);
    }
}

// How one channel was predicted. A nonzero mode asks for an extra first-order pass, den_shift
// scales the prediction down, and pb_factor counts quarters of the cookie's pb.
struct ChannelHeader {
    std::uint32_t mode = 0;
    std::uint32_t den_shift = 0;
    std::uint32_t pb_factor = 0;
    std::uint32_t order = 0;
    std::array<std::int16_t, 32> coefs{};
};

ChannelHeader read_channel_header(BitStream& bits) {
    ChannelHeader h;
    h.mode = bits.read(4);
    h.den_shift = bits.read(4);
    h.pb_factor = bits.read(3);
    // Five bits keep the order at 31 or below, so the coefficients fit the array.
    h.order = bits.read(5);
    for (std::uint32_t i = 0; i < h.order; ++i) {
        h.coefs[i] = static_cast<std::int16_t>(bits.read(16));
    }
    return h;
}

// Turns one packet into one block. The work buffers are sized once from the cookie and overwritten
// by each element, so an instance can decode only one packet at a time.
class AlacDecoder final : public CodecDecoder {
  public:
    // The buffers take 16 bytes per frame together, which is 4 MiB at the greatest frame length
    // accepted.
    explicit AlacDecoder(const AlacConfig& config)
        : config_(config),
          residuals_(config.frame_length),
          mix_u_(config.frame_length),
          mix_v_(config.frame_length),
          shift_(std::size_t{config.frame_length} * 2) {}

    Result<void> decode(const Packet& packet, Block& out) override {
        bits_.reset(packet.data);
        out.channels = config_.channels;
        out.frame_capacity = config_.frame_length;
        out.samples.clear();
        frames_.reset();
        std::uint32_t channel = 0;
        // Stops once every channel is filled, so an end element after the last one is not read. An
        // earlier end element leaves the missing channels silent.
        while (channel < config_.channels) {
            if (bits_.exhausted()) {
                return bad("the frame ends without an end element");
            }
            const std::uint32_t tag = bits_.read(3);
            if (tag == kEnd) {
                break;
            }
            Result<void> step;
            switch (tag) {
                case kSingle:
                case kLfe:
                    step = decode_element(out, channel, false);
                    channel += 1;
                    break;
                case kPair:
                    if (channel + 2 > config_.channels) {
                        // Ends the loop without an error, so the channels decoded so far are still
                        // played.
                        channel = config_.channels;  // more channels than the cookie announces
                        continue;
                    }
                    step = decode_element(out, channel, true);
                    channel += 2;
                    break;
                case kDataStream:
                    skip_data_stream();
                    break;
                case kFill:
                    skip_fill();
                    break;
                default:
                    return bad("unsupported element " + std::to_string(tag));
            }
            if (!step) {
                return step;
            }
            // Catches skips past the end too, since skipping a data stream or fill element reports
            // nothing itself.
            if (bits_.overrun()) {
                return bad("the frame is truncated");
            }
        }
        return {};
    }

    // Nothing to forget: decode() reloads the bit reader and clears frames_, and the average and
    // coefficients start afresh from the cookie and the packet.
    void reset() override {}

  private:
    // Recoverable, because the next packet does not depend on the one that failed.
    static std::unexpected<Error> bad(const std::string& what) {
        return std::unexpected(Error{ErrorKind::Recoverable, "ALAC: " + what});
    }

    void skip_data_stream() {
        bits_.read(4);  // element instance tag
        const bool aligned = bits_.read(1) != 0;
        std::uint32_t count = bits_.read(8);
        // 255 means that a second byte adds to the count, for up to 510 bytes.
        if (count == 255) {
            count += bits_.read(8);
        }
        if (aligned) {
            bits_.align();
        }
        bits_.skip(std::uint64_t{count} * 8);
    }

    void skip_fill() {
        std::uint32_t count = bits_.read(4);
        // 15 means that a byte follows, and one is taken off: 15 and then 20 gives 34 bytes.
        if (count == 15) {
            count += bits_.read(8) - 1;
        }
        bits_.skip(std::uint64_t{count} * 8);
    }

    // Decodes one single-channel (`pair` false) or channel-pair element whose first channel is
    // decoded channel `first`.
    Result<void> decode_element(Block& out, std::uint32_t first, bool pair) {
        bits_.read(4);  // element instance tag
        if (bits_.read(12) != 0) {
            return bad("bad element header");
        }
        // Flags 1010, for example, mean a partial frame with one low byte split off and compressed
        // samples.
        const std::uint32_t flags = bits_.read(4);
        const bool partial = flags & 8;
        const std::uint32_t bytes_shifted = (flags >> 1) & 3;
        const bool escape = flags & 1;
        if (bytes_shifted == 3) {
            return bad("bad shift");
        }
        std::uint32_t frames = config_.frame_length;
        if (partial) {
            frames = bits_.read(16) << 16;
            frames |= bits_.read(16);
            if (frames > config_.frame_length) {
                return bad("frame longer than the cookie allows");
            }
        }
        if (bits_.overrun()) {
            return bad("the frame is truncated");
        }
        // The first audio element fixes the length and fills the whole block with zeros. Later
        // elements write into the same interleaved block, so they must have the same length.
        if (!frames_) {
            frames_ = frames;
            out.samples.assign(std::size_t{frames} * config_.channels, 0.0f);
        } else if (*frames_ != frames) {
            return bad("elements disagree on the frame length");
        }

        const std::uint32_t channels = pair ? 2 : 1;
        std::uint32_t shift = bytes_shifted * 8;
        std::int32_t mix_bits = 0;
        std::int32_t mix_res = 0;
        if (!escape) {
            mix_bits = static_cast<std::int32_t>(bits_.read(8));
            mix_res = static_cast<std::int8_t>(bits_.read(8));
            std::array<ChannelHeader, 2> headers;
            for (std::uint32_t c = 0; c < channels; ++c) {
                headers[c] = read_channel_header(bits_);
            }
            // Remembers where the low bytes start and jumps to the residuals, which have to be
            // decoded first. A pair of 4096 frames with 8 bits each skips 65536 bits.
            const std::uint64_t shift_start = bits_.pos();
            bits_.skip(std::uint64_t{shift} * channels * frames);
            if (config_.bit_depth <= shift) {
                return bad("bad shift");
            }
            // The difference channel of a pair needs one bit more than the samples: 24-bit audio
            // with 8 bits split off uses 24 - 8 + 1 = 17 bits.
            const unsigned chan_bits = config_.bit_depth - shift + (pair ? 1 : 0);
            if (chan_bits > 32) {
                return bad("sample width beyond 32 bits");
            }
            // mix_bits is a full byte, but a 32-bit shift allows at most 31. It is not used when
            // mix_res is 0.
            if (pair && mix_res != 0 && mix_bits > 31) {
                return bad("bad mix shift");
            }
            for (std::uint32_t c = 0; c < channels; ++c) {
                const ChannelHeader& h = headers[c];
                const RiceParams params{config_.mb, (config_.pb * h.pb_factor) / 4, config_.kb,
                                        (1u << config_.kb) - 1};
                if (!decode_residuals(bits_, params, residuals_.data(), frames, chan_bits)) {
                    return bad("damaged residuals");
                }
                std::int32_t* target = c == 0 ? mix_u_.data() : mix_v_.data();
                // predict adapts the coefficients as it goes, so it gets a copy of those in the
                // header.
                std::array<std::int16_t, 32> coefs = h.coefs;
                if (h.mode != 0) {
                    predict(residuals_.data(), residuals_.data(), frames, nullptr, 31, chan_bits,
                            0);
                }
                predict(residuals_.data(), target, frames, coefs.data(), h.order, chan_bits,
                        h.den_shift);
            }
            if (shift != 0) {
                // The shifted-off low bytes sit between the headers and the residuals.
                const std::uint64_t end = bits_.pos();
                bits_.seek(shift_start);
                for (std::size_t i = 0; i < std::size_t{frames} * channels; ++i) {
                    shift_[i] = static_cast<std::uint16_t>(bits_.read(shift));
                }
                bits_.seek(end);
            }
        } else {
            // Uncompressed: samples stored as they are, interleaved within the element.
            if (!pair && config_.bit_depth <= shift) {
                return bad("bad shift");
            }
            const unsigned chan_bits = pair ? config_.bit_depth : config_.bit_depth - shift;
            for (std::uint32_t i = 0; i < frames; ++i) {
                mix_u_[i] = sign_extend(bits_.read(chan_bits), chan_bits);
                if (pair) {
                    mix_v_[i] = sign_extend(bits_.read(chan_bits), chan_bits);
                }
            }
            // shift_ holds nothing for this element, so the output loop must not merge it. mix_res
            // is still 0 too, which makes it take a pair as plain left and right.
            shift = 0;
        }
        if (bits_.overrun()) {
            return bad("the frame is truncated");
        }

        if (frames == 0) {
            return {};  // an empty partial frame: nothing to place
        }
        // Maps the full range to [-1, 1): for 16 bits, -32768 becomes -1 and 32767 just under 1.
        const double scale = 1.0 / static_cast<double>(1u << (config_.bit_depth - 1));
        const auto& positions = kChannelPosition[config_.channels - 1];
        const std::size_t stride = config_.channels;
        // A pair need not land on neighbouring positions in order, so each channel has its own
        // pointer and steps by the channel count. In a 6-channel stream, decoded channel 0 goes to
        // position 2.
        double* left = out.samples.data() + positions[first];
        double* right = pair ? out.samples.data() + positions[first + 1] : nullptr;
        for (std::uint32_t i = 0; i < frames; ++i) {
            std::uint32_t l = static_cast<std::uint32_t>(mix_u_[i]);
            std::uint32_t r = 0;
            if (pair) {
                const auto v = static_cast<std::uint32_t>(mix_v_[i]);
                if (mix_res != 0) {
                    // Undoes the mix: mix_u_ is a weighted mean and mix_v_ is left minus right.
                    // With mix_res = 1, mix_bits = 2, u = 10 and v = 4, mixed is 1, l = 10 + 4 - 1
                    // = 13 and r = 13 - 4 = 9.
                    const std::int32_t mixed =
                        as_signed(static_cast<std::uint32_t>(mix_res) * v) >> mix_bits;
                    l = l + v - static_cast<std::uint32_t>(mixed);
                    r = l - v;
                } else {
                    r = v;
                }
            }
            if (shift != 0) {
                // Must follow the unmixing, which worked on the high parts only. With shift 8,
                // 0x12 and 0x34 join to 0x1234.
                l = (l << shift) | shift_[i * channels];
                if (pair) {
                    r = (r << shift) | shift_[i * channels + 1];
                }
            }
            left[i * stride] = static_cast<double>(sign_extend(l, config_.bit_depth)) * scale;
            if (pair) {
                right[i * stride] = static_cast<double>(sign_extend(r, config_.bit_depth)) * scale;
            }
        }
        return {};
    }

    AlacConfig config_;
    BitStream bits_;
    // Frame count of the current packet; empty until its first audio element.
    std::optional<std::uint32_t> frames_;
    std::vector<std::int32_t> residuals_;
    std::vector<std::int32_t> mix_u_;
    std::vector<std::int32_t> mix_v_;
    // The split-off low bits, interleaved by channel within the element.
    std::vector<std::uint16_t> shift_;
};

}  // namespace

// Only the checked values are kept, so the decoder does not refer to `params` afterwards. Cookie
// errors are passed on unchanged.
Result<std::unique_ptr<CodecDecoder>> make_alac_decoder(const CodecParams& params) {
    auto config = parse_cookie(params.extra_data);
    if (!config) {
        return std::unexpected(config.error());
    }
    return std::make_unique<AlacDecoder>(*config);
}

}  // namespace kestu::decoder::native
