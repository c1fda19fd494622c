// ISO base media (MP4/M4A/MOV) demuxer. The moov box is read into memory once and its sample
// tables are kept in their compact on-disk form (runs and per-chunk offsets), so memory stays
// proportional to the moov box and never to a count the file merely declares. Packets are
// handed out in file order across all audio tracks; edit lists are ignored (no gapless trim).

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/expected.hpp"
#include "decoder/native/backend.hpp"
#include "decoder/native/reader_support.hpp"

namespace kestu::decoder::native {
namespace {

// A moov box of a day-long track is a few tens of MiB; anything larger is not a real file.
constexpr std::uint64_t kMaxMoovBytes = 256ull << 20;
// The largest single sample we read; real samples are kilobytes.
constexpr std::uint64_t kMaxSampleBytes = 64ull << 20;
// PCM tracks store one frame per sample: packets gather this many frames of a chunk.
constexpr std::uint64_t kPcmFramesPerPacket = 4096;
// Caps a gathered PCM packet by size. The check in read_packet applies from the second sample on,
// so one oversized frame still goes out alone, held only by kMaxSampleBytes.
constexpr std::uint64_t kMaxPcmPacketBytes = 1ull << 20;

// Sums of sample durations can pass 2^64 before the rate conversion divides them down.
__extension__ typedef unsigned __int128 u128;

// Takes an array of exactly five chars, so a literal that is not four characters long does not
// compile. The detour through uint8_t keeps a char above 0x7F from sign-extending over its
// neighbours. 'moov' gives 0x6D6F6F76, the same value Reader::u32 yields for those bytes in the
// file.
constexpr std::uint32_t fourcc(const char (&s)[5]) {
    return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
           (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
}

// Bytes outside printable ASCII become '?', because the type may come from a damaged file and the
// text ends up in error messages.
std::string fourcc_text(std::uint32_t type) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = static_cast<char>((type >> shift) & 0xFF);
        text += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return text;
}

std::string box_size_error(std::uint32_t type) {
    return "box '" + fourcc_text(type) + "' has an invalid size";
}

std::unexpected<Error> malformed(std::string text) {
    return std::unexpected(Error{ErrorKind::Malformed, "MP4: " + std::move(text)});
}

// Big-endian reads over a byte span. A read past the end answers 0 and clears ok(), so a
// parser reads a whole record and checks once.
class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

    bool ok() const { return ok_; }
    std::size_t pos() const { return pos_; }
    std::size_t remaining() const { return data_.size() - pos_; }

    // Shifts bytes in from the most significant end: 00 00 01 02 gives 258. A read that does not
    // fit consumes nothing, and once ok_ is false later reads also answer 0, so the position never
    // passes the end and remaining() cannot wrap. n must be at most 8, or high bytes are shifted
    // out.
    std::uint64_t uint(std::size_t n) {
        if (!ok_ || remaining() < n) {
            ok_ = false;
            return 0;
        }
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < n; ++i) {
            value = (value << 8) | data_[pos_ + i];
        }
        pos_ += n;
        return value;
    }
    std::uint8_t u8() { return static_cast<std::uint8_t>(uint(1)); }
    std::uint16_t u16() { return static_cast<std::uint16_t>(uint(2)); }
    std::uint32_t u24() { return static_cast<std::uint32_t>(uint(3)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(uint(4)); }
    std::uint64_t u64() { return uint(8); }
    // Fails like a read does: skipping past the end leaves the position alone and clears ok().
    // Parsers rely on this to step over optional fields without a check at each one.
    void skip(std::size_t n) {
        if (!ok_ || remaining() < n) {
            ok_ = false;
            return;
        }
        pos_ += n;
    }
    // The result is a view into the caller's data, not a copy, so it is valid only as long as that
    // buffer is. Failure gives an empty span, which looks the same as a successful read of zero
    // bytes; ok() tells them apart.
    std::span<const std::uint8_t> bytes(std::size_t n) {
        if (!ok_ || remaining() < n) {
            ok_ = false;
            return {};
        }
        auto out = data_.subspan(pos_, n);
        pos_ += n;
        return out;
    }
    std::span<const std::uint8_t> rest() { return bytes(remaining()); }

  private:
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

// A box owns nothing: its body points into the buffer it was split from. For the moov box that
// buffer is a local vector of open_mp4, so anything that must outlive opening has to be copied
// out.
struct Box {
    std::uint32_t type = 0;
    std::span<const std::uint8_t> body;
};

// Splits `data` into boxes. Size 0 runs to the end of `data`; size 1 has a 64-bit size. A
// tail too short for a box header is ignored (QuickTime pads some containers with zeros).
Result<std::vector<Box>> split_boxes(std::span<const std::uint8_t> data) {
    std::vector<Box> boxes;
    std::size_t pos = 0;
    // pos never passes data.size(), since each size is checked before it is added, so the
    // subtraction cannot wrap.
    while (data.size() - pos >= 8) {
        // A fresh reader for each box keeps positions relative to the box start, which is also
        // where its declared size counts from.
        Reader r(data.subspan(pos));
        std::uint64_t size = r.u32();
        const std::uint32_t type = r.u32();
        std::size_t header = 8;
        if (size == 1) {
            size = r.u64();
            header = 16;
            if (!r.ok()) {
                return malformed("truncated box header");
            }
        } else if (size == 0) {
            size = data.size() - pos;
        }
        // A size below the header would make size - header wrap to a huge body, and one beyond the
        // data would point outside it. Passing both tests also means pos grows by at least 8 a
        // turn, so the loop ends.
        if (size < header || size > data.size() - pos) {
            return malformed(box_size_error(type));
        }
        boxes.push_back({type, data.subspan(pos + header, size - header)});
        pos += size;
    }
    return boxes;
}

// The first match wins when a type repeats. The pointer refers into the vector, so it is lost as
// soon as the vector grows.
const Box* find_box(const std::vector<Box>& boxes, std::uint32_t type) {
    for (const auto& box : boxes) {
        if (box.type == type) {
            return &box;
        }
    }
    return nullptr;
}

// Per track: the sample tables in run form plus the first sample of every chunk.
struct SampleTables {
    // A run's count is never zero: read_sample_times drops empty runs, append_run starts them at
    // 1, and keep_samples stops before it would cut one to nothing. read_packet needs this to
    // notice the end of a run.
    struct TimeRun {
        std::uint32_t count;
        std::uint32_t delta;
    };
    std::vector<TimeRun> times;
    std::vector<std::uint32_t> sizes;  // empty when every sample has constant_size
    std::uint32_t constant_size = 0;
    std::vector<std::uint64_t> chunk_offsets;
    // Chunk i holds samples chunk_first[i] up to, but not including, chunk_first[i + 1]. Three
    // chunks of 3, 3 and 2 samples give 0, 3, 6, 8. A chunk without samples repeats its
    // neighbour's value.
    std::vector<std::uint64_t> chunk_first;  // chunk_offsets.size() + 1 entries
    // No larger than the number of samples that the time, size and chunk tables each describe, so
    // an index below it is valid in all three.
    std::uint64_t sample_count = 0;

    std::uint32_t size_of(std::uint64_t sample) const {
        return sizes.empty() ? constant_size : sizes[sample];
    }
};

// Where a track's next packet starts.
struct Position {
    // The fields describe one place in several ways: sample number, chunk, byte offset, time run
    // and time. They must move together, or data would be read from one sample and timed as
    // another. run_used counts the samples already taken from times[time_run], and ts is in the
    // track's time scale.
    std::uint64_t sample = 0;
    std::size_t chunk = 0;
    std::uint64_t offset = 0;
    std::size_t time_run = 0;
    std::uint32_t run_used = 0;
    std::uint64_t ts = 0;
};

// Everything needed to read one track. The next position is only meaningful for the tables it was
// computed from, so a change to the tables calls for set_length again.
struct TrackState {
    Track track;
    SampleTables tables;
    // Lets read_packet gather many samples into one packet, and turns on the correction for tables
    // that give frames the size 1.
    bool pcm = false;
    Position next;
};

// ---- codec set-up ----------------------------------------------------------------------

constexpr std::array<std::uint32_t, 13> kAacRates = {
    96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};

// The output rate and channel count an AudioSpecificConfig announces (explicit SBR and
// parametric stereo included), when it can be read.
struct AacConfig {
    std::optional<std::uint32_t> sample_rate;
    std::optional<std::uint32_t> channels;
};

// Reads bits from the most significant end of each byte. The bytes 0x12 0x10, read as 5, 4 and 4
// bits, give 2, 4 and 2.
class BitReader {
  public:
    explicit BitReader(std::span<const std::uint8_t> data) : data_(data) {}
    std::uint32_t read(unsigned n) {
        std::uint32_t value = 0;
        for (unsigned i = 0; i < n; ++i) {
            // Running out returns 0 but leaves bit_ at the end, so later reads fail too and one
            // check of ok() at the end of parsing is enough.
            if (bit_ >= data_.size() * 8) {
                ok_ = false;
                return 0;
            }
            value = (value << 1) | ((data_[bit_ / 8] >> (7 - bit_ % 8)) & 1u);
            ++bit_;
        }
        return value;
    }
    bool ok() const { return ok_; }

  private:
    std::span<const std::uint8_t> data_;
    std::size_t bit_ = 0;
    bool ok_ = true;
};

AacConfig parse_audio_specific_config(std::span<const std::uint8_t> asc) {
    BitReader bits(asc);
    // Five bits hold types up to 30; the value 31 is an escape that adds six more bits, giving 32
    // to 95.
    auto object_type = [&bits] {
        std::uint32_t type = bits.read(5);
        if (type == 31) {
            type = 32 + bits.read(6);
        }
        return type;
    };
    // Index 15 means the rate itself follows in 24 bits. Indexes 13 and 14 have no entry in the
    // table and give no rate, which leaves the caller's own value in place.
    auto rate = [&bits]() -> std::optional<std::uint32_t> {
        const std::uint32_t index = bits.read(4);
        if (index == 15) {
            return bits.read(24);
        }
        if (index < kAacRates.size()) {
            return kAacRates[index];
        }
        return std::nullopt;
    };
    AacConfig config;
    const std::uint32_t type = object_type();
    config.sample_rate = rate();
    const std::uint32_t channel_config = bits.read(4);
    // For these two types the first rate is that of the core coder, and a second one, the output
    // rate, follows the channel field. A core of 24000 Hz with an extension of 48000 Hz is
    // reported as 48000.
    if (type == 5 || type == 29) {
        config.sample_rate = rate();
    }
    // A config cut short is dropped whole, since a zero from a failed read would otherwise pass
    // for index 0, which is 96000 Hz.
    if (!bits.ok()) {
        return {};
    }
    // Indexed by the channel field, whose value is not always the count: 7 stands for eight
    // channels. A zero entry means the field names no usable count, so the sample entry's count
    // stays.
    static constexpr std::array<std::uint32_t, 15> kChannels = {0, 1, 2, 3, 4, 5, 6, 8,
                                                                0, 0, 0, 7, 8, 0, 8};
    if (channel_config < kChannels.size() && kChannels[channel_config] != 0) {
        config.channels = kChannels[channel_config];
        // Type 29 is parametric stereo: a mono core stream that decodes to two channels.
        if (type == 29 && channel_config == 1) {
            config.channels = 2;
        }
    }
    // An explicit 24-bit rate can be zero, which must not replace the container's rate. An absent
    // rate does not compare equal to 0, so it is left as it is.
    if (config.sample_rate == 0u) {
        config.sample_rate.reset();
    }
    return config;
}

// A two-byte AudioSpecificConfig for MPEG-2 AAC entries that carry none.
std::vector<std::uint8_t> make_audio_specific_config(std::uint32_t object_type, std::uint32_t rate,
                                                     std::uint32_t channels) {
    const auto it = std::find(kAacRates.begin(), kAacRates.end(), rate);
    // The short form can only name a rate by its table index, and the channel count must fit the
    // field. Otherwise the result is empty, and the caller goes on without a config.
    if (it == kAacRates.end() || channels == 0 || channels > 7) {
        return {};
    }
    const auto index = static_cast<std::uint32_t>(it - kAacRates.begin());
    // Five bits of type, four of rate index, four of channels and three zero bits. Type 2 at 44100
    // Hz, which is index 4, with two channels gives 0x1000 + 0x200 + 0x10 = 0x1210.
    const std::uint32_t value = (object_type << 11) | (index << 7) | (channels << 3);
    return {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

// Reads the descriptor length of an MPEG-4 descriptor (up to four 7-bit groups).
std::optional<std::size_t> descriptor_length(Reader& r) {
    std::size_t length = 0;
    for (int i = 0; i < 4; ++i) {
        const std::uint8_t byte = r.u8();
        if (!r.ok()) {
            return std::nullopt;
        }
        // Each byte adds seven bits, and its top bit says that another follows. 80 80 80 22 is a
        // padded way to write 34, as is the single byte 22.
        length = (length << 7) | (byte & 0x7F);
        if ((byte & 0x80) == 0) {
            return length;
        }
    }
    // A fourth byte ends the length even when its top bit is set, so the result stays below 2^28.
    return length;
}

// An empty decoder_specific means the descriptor carried none or that its length did not fit; the
// object type is usable all the same.
struct EsdsInfo {
    std::uint8_t object_type = 0;
    std::vector<std::uint8_t> decoder_specific;
};

// The DecoderConfigDescriptor of an esds box (inside its ES_Descriptor, or bare as some
// QuickTime writers store it).
std::optional<EsdsInfo> parse_esds(std::span<const std::uint8_t> body) {
    Reader r(body);
    r.skip(4);  // version and flags
    std::uint8_t tag = r.u8();
    if (!r.ok()) {
        return std::nullopt;
    }
    if (tag == 0x03) {
        // The outer descriptor's length is read only to step over it. What bounds the parsing is
        // the box body, and later the inner descriptor's own length.
        if (!descriptor_length(r)) {
            return std::nullopt;
        }
        r.skip(2);  // ES_ID
        // Three flag bits announce optional fields, stored in this order: a two-byte stream id, a
        // string led by its length byte, and another two-byte id. Each has to be stepped over for
        // the next tag to be read from the right place.
        const std::uint8_t flags = r.u8();
        if (flags & 0x80) {
            r.skip(2);
        }
        if (flags & 0x40) {
            r.skip(r.u8());
        }
        if (flags & 0x20) {
            r.skip(2);
        }
        tag = r.u8();
    }
    // This one check covers the reads above it: if one of them failed, ok() is false and the tag
    // is 0.
    if (!r.ok() || tag != 0x04) {
        return std::nullopt;
    }
    const auto config_length = descriptor_length(r);
    if (!config_length || *config_length > r.remaining()) {
        return std::nullopt;
    }
    // A reader limited to this descriptor keeps its fields from running on into whatever follows
    // it in the box.
    Reader config(r.bytes(*config_length));
    EsdsInfo info;
    info.object_type = config.u8();
    config.skip(12);  // stream type, buffer size, bit rates
    if (!config.ok()) {
        return std::nullopt;
    }
    // The decoder-specific part is optional. When it is missing or too long for the descriptor,
    // the information gathered so far is still returned.
    if (config.u8() == 0x05 && config.ok()) {
        const auto length = descriptor_length(config);
        if (length && *length <= config.remaining()) {
            auto dsi = config.bytes(*length);
            info.decoder_specific.assign(dsi.begin(), dsi.end());
        }
    }
    return info;
}

// The fields of an audio sample entry (ISO, and QuickTime sound descriptions 0, 1 and 2).
struct SampleEntry {
    std::uint32_t format = 0;
    std::uint16_t version = 0;
    std::uint32_t channels = 0;
    std::uint32_t sample_size = 0;
    double sample_rate = 0;
    // QuickTime version 2 LPCM description.
    std::uint32_t lpcm_bits = 0;
    std::uint32_t lpcm_flags = 0;
    std::uint32_t lpcm_bytes_per_packet = 0;
    // Because the boxes of 'wave' come after the direct children, find_box prefers a direct child
    // when both levels hold the same type.
    std::vector<Box> children;  // child boxes, with those of a 'wave' box appended
};

// Tells the two layouts of a version 1 entry apart. Where QuickTime stores its sizes, the first
// number may pass for a box size, but the next one, if small, has zero bytes where a type would
// have printable characters. Sizes 0 and 1, which split_boxes accepts, are refused here.
bool plausible_box_header(std::span<const std::uint8_t> data) {
    if (data.size() < 8) {
        return false;
    }
    Reader r(data);
    const std::uint32_t size = r.u32();
    if (size < 8 || size > data.size()) {
        return false;
    }
    for (std::size_t i = 4; i < 8; ++i) {
        if (data[i] < 0x20 || data[i] >= 0x7F) {
            return false;
        }
    }
    return true;
}

// Reads the fixed fields for the entry's version, then splits what is left into child boxes.
// Values that a version does not carry stay zero, which codec_params takes as not given.
Result<SampleEntry> parse_sample_entry(const Box& box) {
    SampleEntry entry;
    entry.format = box.type;
    Reader r(box.body);
    r.skip(8);  // reserved, data reference index
    entry.version = r.u16();
    r.skip(6);  // revision, vendor
    if (entry.version == 2) {
        r.skip(16);  // always 3, 16, -2, 0, 65536, size of struct
        const std::uint64_t rate_bits = r.u64();
        // The rate is stored as a 64-bit floating-point number. u64() has already put the bytes
        // into a native integer, so copying its bits works on hosts of either byte order.
        std::memcpy(&entry.sample_rate, &rate_bits, sizeof rate_bits);
        entry.channels = r.u32();
        r.skip(4);
        entry.lpcm_bits = r.u32();
        entry.lpcm_flags = r.u32();
        entry.lpcm_bytes_per_packet = r.u32();
        r.skip(4);
        entry.sample_size = entry.lpcm_bits;
        // Keeps the later conversion to a 32-bit integer in range. NaN, infinite, negative and
        // absurdly high rates become 0 and so count as not given.
        if (!std::isfinite(entry.sample_rate) || entry.sample_rate < 0 || entry.sample_rate > 1e7) {
            entry.sample_rate = 0;
        }
    } else {
        entry.channels = r.u16();
        entry.sample_size = r.u16();
        r.skip(4);  // compression id, packet size
        // The rate is 16.16 fixed point, and the shift drops the fraction: 0xAC440000 becomes
        // 44100.
        entry.sample_rate = r.u32() >> 16;
        // QuickTime version 1 adds four sizes; ISO's AudioSampleEntryV1 does not, and goes on
        // with child boxes.
        if (entry.version == 1 && r.ok() &&
            !plausible_box_header(box.body.subspan(std::min(r.pos(), box.body.size())))) {
            r.skip(16);
        }
    }
    // This has to come before rest(), which gives an empty span after a failure and would make a
    // truncated entry look like one without children.
    if (!r.ok()) {
        return malformed("truncated sample entry '" + fourcc_text(box.type) + "'");
    }
    auto children = split_boxes(r.rest());
    KESTU_TRY(children);
    entry.children = std::move(*children);
    if (const Box* wave = find_box(entry.children, fourcc("wave"))) {
        // The wave pointer is used up here, before the insert below, which may move the vector's
        // storage. The inner boxes hold views of the original data, so they can be copied freely.
        auto inner = split_boxes(wave->body);
        KESTU_TRY(inner);
        entry.children.insert(entry.children.end(), inner->begin(), inner->end());
    }
    return entry;
}

void apply_alac_cookie(std::span<const std::uint8_t> cookie, CodecParams& params) {
    // The fields used below end at byte 24: bit depth at 5, channels at 9 and the rate at 20 to
    // 23.
    if (cookie.size() < 24) {
        return;
    }
    params.extra_data.assign(cookie.begin(), cookie.end());
    Reader r(cookie);
    r.skip(5);
    params.bits_per_sample = r.u8();
    r.skip(3);
    params.channels = r.u8();
    r.skip(10);
    // The cookie's bit depth and channel count replace those of the sample entry outright, but a
    // rate of zero leaves the entry's rate standing.
    const std::uint32_t rate = r.u32();
    if (rate != 0) {
        params.sample_rate = rate;
    }
}

// 'mp4a': the elementary stream descriptor names AAC (its decoder config, made up from the entry
// for the MPEG-2 profiles that omit it) or MP3.
void apply_mp4a(const SampleEntry& entry, CodecParams& params) {
    const Box* esds = find_box(entry.children, fourcc("esds"));
    // With no readable descriptor the function changes nothing, and codec_params then reports the
    // entry by its four characters.
    const auto info = esds ? parse_esds(esds->body) : std::nullopt;
    if (!info) {
        return;
    }
    // 0x40 is MPEG-4 audio, and 0x66 to 0x68 are the MPEG-2 AAC profiles Main, LC and SSR. 0x69
    // and 0x6B are MPEG-2 and MPEG-1 audio.
    switch (info->object_type) {
        case 0x40:
        case 0x66:
        case 0x67:
        case 0x68: {
            params.codec = CodecId::Aac;
            params.extra_data = info->decoder_specific;
            if (params.extra_data.empty() && info->object_type != 0x40) {
                // Subtracting 0x65 maps the three profiles to the types 1, 2 and 3. For 0x67 at
                // 44100 Hz in stereo the config becomes 12 10. Code 0x40 is left out because it
                // does not say which profile is meant.
                params.extra_data = make_audio_specific_config(info->object_type - 0x65u,
                                                               params.sample_rate.value_or(0),
                                                               params.channels.value_or(0));
            }
            // What the config announces wins over the sample entry. If the config is empty or
            // unreadable, nothing is announced and the entry's values remain.
            const AacConfig aac = parse_audio_specific_config(params.extra_data);
            if (aac.sample_rate) {
                params.sample_rate = aac.sample_rate;
            }
            if (aac.channels) {
                params.channels = aac.channels;
            }
            break;
        }
        case 0x69:
        case 0x6B:
            // Provisional: refine_mpeg_audio may change the codec to another layer once the first
            // frame header can be read.
            params.codec = CodecId::Mp3;
            break;
        case 0xA5:
            // Only the name is set here. codec_params sees that it is not empty and does not
            // replace it with the entry's four characters.
            params.missing_codec = "AC-3";
            break;
        case 0xA6:
            params.missing_codec = "E-AC-3";
            break;
        case 0xA9:
            params.missing_codec = "DTS";
            break;
        case 0xAD:
            params.missing_codec = "Opus";
            break;
        default:
            params.missing_codec =
                "MPEG-4 audio object type " + std::to_string(unsigned{info->object_type});
            break;
    }
}

// The name of a sample entry's codec that has no built-in decoder.
std::string missing_codec_name(std::uint32_t format) {
    static constexpr std::array<std::pair<std::uint32_t, std::string_view>, 9> kNames = {{
        {fourcc("ac-3"), "AC-3"},
        {fourcc("ec-3"), "E-AC-3"},
        {fourcc("ac-4"), "AC-4"},
        {fourcc("dtsc"), "DTS"},
        {fourcc("dtsh"), "DTS"},
        {fourcc("dtsl"), "DTS"},
        {fourcc("dtse"), "DTS"},
        {fourcc("samr"), "AMR-NB"},
        {fourcc("sawb"), "AMR-WB"},
    }};
    for (const auto& [type, name] : kNames) {
        if (type == format) {
            return std::string(name);
        }
    }
    // An unlisted format is shown by its own four characters in quotes, so the name is never
    // empty.
    return "'" + fourcc_text(format) + "'";
}

// 'alac': the sample entry's child 'alac' box is a full box: version and flags, then the cookie.
void apply_alac(const SampleEntry& entry, CodecParams& params) {
    for (const auto& child : entry.children) {
        // 28 bytes are the four of version and flags plus the 24 that apply_alac_cookie needs. A
        // shorter box is passed over, so the codec is not set to ALAC without its cookie. The
        // children include those of 'wave', so a cookie stored there is found as well.
        if (child.type == fourcc("alac") && child.body.size() >= 28) {
            params.codec = CodecId::Alac;
            apply_alac_cookie(child.body.subspan(4), params);
            return;
        }
    }
}

// 'fLaC': the 'dfLa' box's first metadata block, which must be the stream info.
void apply_flac(const SampleEntry& entry, CodecParams& params) {
    const Box* dfla = find_box(entry.children, fourcc("dfLa"));
    if (!dfla) {
        return;
    }
    Reader r(dfla->body);
    r.skip(4);
    // The top bit only marks the last metadata block, so it is masked off before the type is
    // compared with 0.
    const std::uint8_t block_type = r.u8() & 0x7F;
    const std::uint32_t length = r.u24();
    auto info = r.bytes(length);
    // bytes() fails when the declared length exceeds the box, which ok() reports here. 34 bytes is
    // the size of a stream info block.
    if (r.ok() && block_type == 0 && length >= 34) {
        params.codec = CodecId::Flac;
        apply_streaminfo(info, params);
    }
}

// 'Opus': always 48 kHz; the 'dOps' box is the decoder's header and may name the channels.
void apply_opus(const SampleEntry& entry, CodecParams& params) {
    // Set before 'dOps' is looked for, so an entry without that box still counts as Opus, only
    // without a decoder header.
    params.codec = CodecId::Opus;
    params.sample_rate = 48000;
    if (const Box* dops = find_box(entry.children, fourcc("dOps"))) {
        params.extra_data.assign(dops->body.begin(), dops->body.end());
        // Byte 0 of the box is its version and byte 1 the channel count. A zero count leaves the
        // sample entry's value.
        if (dops->body.size() >= 2 && dops->body[1] != 0) {
            params.channels = dops->body[1];
        }
    }
}

// The QuickTime linear PCM formats ('sowt', 'twos', 'in24', 'in32', 'fl32', 'fl64', 'lpcm');
// any other format stays unknown.
void apply_linear_pcm(const SampleEntry& entry, CodecParams& params) {
    const std::uint32_t format = entry.format;
    bool little_endian = false;
    // The 'enda' box decides the byte order for 'in24', 'in32', 'fl32' and 'fl64', which are
    // big-endian without it. 'sowt', 'twos' and 'lpcm' set their own order below, whatever the box
    // says.
    if (const Box* enda = find_box(entry.children, fourcc("enda"))) {
        little_endian = enda->body.size() >= 2 && (enda->body[0] | enda->body[1]) != 0;
    }
    std::uint32_t bits = 0;
    bool is_float = false;
    bool is_signed = true;
    if (format == fourcc("sowt")) {
        bits = entry.sample_size;
        little_endian = true;
    } else if (format == fourcc("twos")) {
        bits = entry.sample_size;
        little_endian = false;
    } else if (format == fourcc("in24")) {
        bits = 24;
    } else if (format == fourcc("in32")) {
        bits = 32;
    } else if (format == fourcc("fl32")) {
        bits = 32;
        is_float = true;
    } else if (format == fourcc("fl64")) {
        bits = 64;
        is_float = true;
    } else if (format == fourcc("lpcm")) {
        constexpr std::uint32_t kIsFloat = 1, kIsBigEndian = 2, kIsSigned = 4, kNonInterleaved = 32;
        bits = entry.lpcm_bits;
        is_float = entry.lpcm_flags & kIsFloat;
        is_signed = entry.lpcm_flags & kIsSigned;
        little_endian = !(entry.lpcm_flags & kIsBigEndian);
        // Only packed, interleaved samples of whole bytes.
        if ((entry.lpcm_flags & kNonInterleaved) || bits % 8 != 0 ||
            std::uint64_t{entry.lpcm_bytes_per_packet} !=
                std::uint64_t{entry.channels} * (bits / 8)) {
            // Zero bits marks a layout that is not supported and leads to an unknown codec below.
            // Two channels of 24 bits must take 6 bytes a packet; a declared 8 means padded
            // samples and ends up here.
            bits = 0;
        }
    }
    const CodecId codec =
        bits == 0 ? CodecId::Unknown : linear_pcm_codec(bits, is_float, is_signed);
    // Without a channel count there is no frame size to compute, so the format stays unknown even
    // when the sample type is recognised.
    if (codec != CodecId::Unknown && params.channels) {
        params.codec = codec;
        params.bits_per_sample = bits;
        // Byte order means nothing for samples of one byte, so they are not marked big-endian.
        params.big_endian = !little_endian && bits > 8;
        // The bytes of one frame: two channels of 16 bits give 4. read_packet and samples_held use
        // it as the real size when the table says 1.
        params.block_align = *params.channels * (bits / 8);
    }
}

// The sample entry's channels and rate go in first as fallbacks, and the codec's own set-up data
// then overrides them where it can be read. On return either the codec is known or missing_codec
// holds a name.
CodecParams codec_params(const SampleEntry& entry) {
    CodecParams params;
    if (entry.channels != 0) {
        params.channels = entry.channels;
    }
    // A rate below 1 would be cut to 0, so it is left unset, and parse_trak then falls back to the
    // time scale.
    if (entry.sample_rate >= 1) {
        params.sample_rate = static_cast<std::uint32_t>(entry.sample_rate);
    }
    const std::uint32_t format = entry.format;
    if (format == fourcc("mp4a")) {
        apply_mp4a(entry, params);
    } else if (format == fourcc(".mp3")) {
        params.codec = CodecId::Mp3;
    } else if (format == fourcc("alac")) {
        apply_alac(entry, params);
    } else if (format == fourcc("fLaC")) {
        apply_flac(entry, params);
    } else if (format == fourcc("Opus")) {
        apply_opus(entry, params);
    } else {
        apply_linear_pcm(entry, params);
    }
    if (params.codec == CodecId::Unknown && params.missing_codec.empty()) {
        params.missing_codec = missing_codec_name(format);
    }
    return params;
}

// ---- sample tables -----------------------------------------------------------------------

// The "no {box} of track N" and "bad {box} of track N" failures of one track's tables.
class TableErrors {
  public:
    explicit TableErrors(std::uint32_t track_id)
        : where_(" of track " + std::to_string(track_id)) {}
    std::unexpected<Error> missing(const char* name) const {
        return malformed(std::string("no ") + name + where_);
    }
    std::unexpected<Error> bad(const char* name) const {
        return malformed(std::string("bad ") + name + where_);
    }

  private:
    std::string where_;
};

// A sample table's entry count (after its version and flags), when that many entries of
// `entry_size` bytes fit in the rest of the box.
std::optional<std::uint32_t> table_entry_count(Reader& r, std::size_t entry_size) {
    r.skip(4);
    const std::uint32_t count = r.u32();
    // Dividing the bytes left, instead of multiplying the count, cannot overflow. It also ties the
    // reserve and resize calls of the callers to the bytes really present, so a small box cannot
    // ask for a large table.
    if (!r.ok() || count > r.remaining() / entry_size) {
        return std::nullopt;
    }
    return count;
}

// 'stts': runs of samples with one duration each; empty runs are dropped.
Result<void> read_sample_times(const Box& stts, SampleTables& tables, const TableErrors& errors) {
    Reader r(stts.body);
    const std::optional<std::uint32_t> count = table_entry_count(r, 8);
    if (!count) {
        return errors.bad("stts");
    }
    tables.times.reserve(*count);
    for (std::uint32_t i = 0; i < *count; ++i) {
        const std::uint32_t n = r.u32();
        const std::uint32_t delta = r.u32();
        // A run of zero samples would stall the walk: read_packet moves on when its counter,
        // already raised to 1 or more, equals the run's count.
        if (n != 0) {
            tables.times.push_back({n, delta});
        }
    }
    return {};
}

// 'stsz' (one size for all, or one per sample) or the compact 'stz2'; the number of samples
// the table declares.
Result<std::uint64_t> read_sample_sizes(const std::vector<Box>& stbl, SampleTables& tables,
                                        const TableErrors& errors) {
    std::uint64_t size_count = 0;
    if (const Box* stsz = find_box(stbl, fourcc("stsz"))) {
        Reader r(stsz->body);
        r.skip(4);
        tables.constant_size = r.u32();
        size_count = r.u32();
        if (!r.ok()) {
            return errors.bad("stsz");
        }
        // A fixed size of zero means that one 32-bit size per sample follows. With any other value
        // the count is backed by no bytes in the box, so nothing is allocated for it;
        // parse_sample_tables limits it by the other tables.
        if (tables.constant_size == 0) {
            if (size_count > r.remaining() / 4) {
                return errors.bad("stsz");
            }
            tables.sizes.resize(size_count);
            for (auto& size : tables.sizes) {
                size = r.u32();
            }
        }
        return size_count;
    }
    const Box* stz2 = find_box(stbl, fourcc("stz2"));
    if (!stz2) {
        return errors.missing("stsz");
    }
    Reader r(stz2->body);
    // Four bytes of version and flags and three reserved ones; the next byte is the width of an
    // entry in bits.
    r.skip(7);
    const std::uint8_t field = r.u8();
    size_count = r.u32();
    // The width is tested before it is used as a divisor, so a zero never gets there. The capacity
    // is counted in bits: 10 bytes hold 20 entries of 4 bits but only 5 of 16.
    if (!r.ok() || (field != 4 && field != 8 && field != 16) ||
        size_count > r.remaining() * 8 / field) {
        return errors.bad("stz2");
    }
    tables.sizes.resize(size_count);
    for (std::uint64_t i = 0; i < size_count; ++i) {
        if (field == 4) {
            // The reader deals in whole bytes, so half-byte sizes are taken from the body
            // directly, after the 12 bytes of header. The high half comes first: sample 3 is the
            // low half of byte 13.
            const std::uint8_t byte = stz2->body[12 + i / 2];
            tables.sizes[i] = (i % 2 == 0) ? (byte >> 4) : (byte & 0x0F);
        } else {
            tables.sizes[i] = static_cast<std::uint32_t>(r.uint(field / 8));
        }
    }
    return size_count;
}

// 'stco' (32-bit) or 'co64' (64-bit) chunk offsets.
Result<void> read_chunk_offsets(const std::vector<Box>& stbl, SampleTables& tables,
                                const TableErrors& errors) {
    const Box* stco = find_box(stbl, fourcc("stco"));
    // 'co64' is looked at only when there is no 'stco', so a track with both uses the 32-bit
    // table.
    const Box* co64 = stco ? nullptr : find_box(stbl, fourcc("co64"));
    if (!stco && !co64) {
        return errors.missing("stco");
    }
    const std::size_t width = stco ? 4 : 8;
    Reader r(stco ? stco->body : co64->body);
    const std::optional<std::uint32_t> count = table_entry_count(r, width);
    if (!count) {
        return errors.bad(stco ? "stco" : "co64");
    }
    tables.chunk_offsets.resize(*count);
    for (auto& offset : tables.chunk_offsets) {
        offset = stco ? r.u32() : r.u64();
    }
    return {};
}

// 'stsc': runs of chunks with one sample count each, turned into each chunk's first sample
// (and, at the end, the number of samples the chunks hold).
Result<void> read_chunk_runs(const Box& stsc, SampleTables& tables, const TableErrors& errors) {
    Reader r(stsc.body);
    const std::optional<std::uint32_t> count = table_entry_count(r, 12);
    if (!count) {
        return errors.bad("stsc");
    }
    struct ChunkRun {
        std::uint32_t first_chunk;
        std::uint32_t samples;
    };
    std::vector<ChunkRun> runs(*count);
    for (std::uint32_t i = 0; i < *count; ++i) {
        runs[i].first_chunk = r.u32();
        runs[i].samples = r.u32();
        r.skip(4);  // sample description index: only the first description is used
        // Chunk numbers start at 1 and must rise strictly, because the loop below moves through
        // the runs only forwards. A zero, a repeat or a step back is refused.
        if (runs[i].first_chunk == 0 || (i > 0 && runs[i].first_chunk <= runs[i - 1].first_chunk)) {
            return errors.bad("stsc");
        }
    }
    // The number of chunks comes from the offset table, so read_chunk_offsets has to run first.
    const std::size_t chunks = tables.chunk_offsets.size();
    tables.chunk_first.resize(chunks + 1);
    std::uint64_t first = 0;
    std::size_t run = 0;
    for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
        // chunk + 1 is the chunk's number as the file counts. With runs of 3 samples from chunk 1
        // and 2 samples from chunk 3, four chunks get the first samples 0, 3, 6 and 8, and the
        // closing entry is 10.
        while (run + 1 < runs.size() && runs[run + 1].first_chunk <= chunk + 1) {
            ++run;
        }
        tables.chunk_first[chunk] = first;
        // With no runs at all the chunks hold nothing: the entries stay 0, and the track ends up
        // with no samples.
        if (!runs.empty()) {
            first += runs[run].samples;
        }
    }
    tables.chunk_first[chunks] = first;
    return {};
}

// Reads the tables in an order that matters, with the chunk offsets before the chunk runs that are
// spread over them. A missing or malformed table fails the track and, through parse_trak, the
// whole file.
Result<SampleTables> parse_sample_tables(const std::vector<Box>& stbl, std::uint32_t track_id) {
    const TableErrors errors(track_id);
    SampleTables tables;

    const Box* stts = find_box(stbl, fourcc("stts"));
    if (!stts) {
        return errors.missing("stts");
    }
    KESTU_TRY(read_sample_times(*stts, tables, errors));
    auto size_count = read_sample_sizes(stbl, tables, errors);
    KESTU_TRY(size_count);
    KESTU_TRY(read_chunk_offsets(stbl, tables, errors));
    const Box* stsc = find_box(stbl, fourcc("stsc"));
    if (!stsc) {
        return errors.missing("stsc");
    }
    KESTU_TRY(read_chunk_runs(*stsc, tables, errors));

    std::uint64_t timed = 0;
    for (const auto& run : tables.times) {
        timed += run.count;
    }
    // The three tables may disagree. If the chunks hold 10 samples, the sizes cover 9 and the
    // times 12, the track has 9, and the surplus entries are not used.
    tables.sample_count = std::min({tables.chunk_first.back(), *size_count, timed});
    return tables;
}

// The sample holding `target` (in the track's time scale), or the end of the track.
Position position_at(const SampleTables& tables, std::uint64_t target) {
    Position pos;
    std::uint64_t first_sample = 0;
    std::uint64_t ts = 0;
    std::size_t run = 0;
    std::uint64_t sample = tables.sample_count;
    std::uint32_t used = 0;
    // Walks whole runs until one contains the target. With 3 samples of 1024 followed by 5 of 512,
    // target 4000 lies past the first run's 3072; (4000 - 3072) / 512 is 1, so the result is
    // sample 4 at time 3584.
    for (; run < tables.times.size() && first_sample < tables.sample_count; ++run) {
        const auto& time = tables.times[run];
        const std::uint64_t count =
            std::min<std::uint64_t>(time.count, tables.sample_count - first_sample);
        // In 128 bits the sum ts + span cannot wrap, which in 64 bits could make a long run seem
        // to end before the target.
        const u128 span = static_cast<u128>(count) * time.delta;
        // A run of zero duration covers no time, so it cannot contain the target; testing for it
        // first also keeps the division below from dividing by zero.
        if (time.delta != 0 && target < ts + span) {
            used = static_cast<std::uint32_t>((target - ts) / time.delta);
            sample = first_sample + used;
            ts += std::uint64_t{used} * time.delta;
            break;
        }
        first_sample += count;
        ts += static_cast<std::uint64_t>(span);
    }
    pos.sample = sample;
    pos.time_run = run;
    pos.run_used = used;
    pos.ts = ts;
    // Past the end there is no chunk to look up. Chunk and offset stay 0, which does no harm
    // because next_packet checks the sample number before it looks at the offset.
    if (sample >= tables.sample_count) {
        return pos;
    }

    // Finds the first chunk that starts after the sample and steps back one. Where empty chunks
    // share a first sample this picks the last of them, the one that really holds it: starts 0, 3,
    // 3 and sample 3 give chunk 2. The closing total is left out of the search, so the index stays
    // within chunk_offsets.
    const auto it =
        std::upper_bound(tables.chunk_first.begin(), tables.chunk_first.end() - 1, sample);
    pos.chunk = static_cast<std::size_t>(it - tables.chunk_first.begin()) - 1;
    pos.offset = tables.chunk_offsets[pos.chunk];
    const std::uint64_t chunk_first = tables.chunk_first[pos.chunk];
    if (tables.sizes.empty()) {
        pos.offset += (sample - chunk_first) * tables.constant_size;
    } else {
        for (std::uint64_t s = chunk_first; s < sample; ++s) {
            pos.offset += tables.sizes[s];
        }
    }
    return pos;
}

// Skips chunks that hold no samples so that `pos.chunk` is the chunk of `pos.sample`.
void settle_chunk(const SampleTables& tables, Position& pos) {
    const std::size_t chunks = tables.chunk_offsets.size();
    bool moved = false;
    // Also leaves a chunk whose last sample has just been taken, which is how read_packet passes
    // from one chunk to the next.
    while (pos.chunk < chunks && tables.chunk_first[pos.chunk + 1] <= pos.sample) {
        ++pos.chunk;
        moved = true;
    }
    // The offset is reset only after a move. Inside a chunk it already points at the next sample,
    // and resetting it would replay the chunk. After the last chunk there is no offset to load.
    if (moved && pos.chunk < chunks) {
        pos.offset = tables.chunk_offsets[pos.chunk];
    }
}

// The first sample of the track (position_at would step over leading samples of no duration).
Position start_position(const SampleTables& tables) {
    Position pos;
    if (!tables.chunk_offsets.empty()) {
        pos.offset = tables.chunk_offsets[0];
    }
    // The first chunks may be empty, in which case the first sample lies in a later one.
    settle_chunk(tables, pos);
    return pos;
}

// Serves packets from tables completed at opening. next_packet picks a track, read_packet fetches
// its data and advances that track's position, and seek replaces the positions of the tracks. Each
// state must arrive with its next position already set by set_length.
class Mp4Reader final : public FormatReader {
  public:
    Mp4Reader(std::unique_ptr<ByteSource> source, std::vector<TrackState> states)
        : source_(std::move(source)), states_(std::move(states)) {
        // tracks() must return a plain list of Track, so the descriptions are copied out once
        // here. A later change to a state's track would not show in that list.
        for (auto& state : states_) {
            tracks_.push_back(state.track);
        }
    }

    const std::vector<Track>& tracks() const override { return tracks_; }

    Result<void> next_packet(Packet& packet) override {
        TrackState* chosen = nullptr;
        for (auto& state : states_) {
            if (state.next.sample >= state.tables.sample_count) {
                continue;
            }
            // The lowest file offset goes first, so interleaved tracks are read moving forwards:
            // with offsets 5000 and 4200 waiting, the second is served. On a tie the earlier track
            // wins.
            if (!chosen || state.next.offset < chosen->next.offset) {
                chosen = &state;
            }
        }
        if (!chosen) {
            return std::unexpected(Error{ErrorKind::EndOfFile, "end of file"});
        }
        return read_packet(*chosen, packet);
    }

    // The id is only checked to exist; every track is moved to the same moment, because
    // next_packet goes on to serve them all.
    Result<void> seek(std::uint32_t track_id, double seconds) override {
        const auto it = std::find_if(states_.begin(), states_.end(),
                                     [&](const TrackState& s) { return s.track.id == track_id; });
        if (it == states_.end()) {
            return std::unexpected(Error{ErrorKind::Seek, "no track " + std::to_string(track_id)});
        }
        // Written as a negated comparison so that NaN, for which each comparison is false, is
        // refused along with negative times.
        if (!(seconds >= 0)) {
            return std::unexpected(Error{ErrorKind::Seek, "invalid seek time"});
        }
        for (auto& state : states_) {
            // Each track counts in its own time scale: 1.5 seconds is 66150 at 44100 units a
            // second and 72000 at 48000.
            const double ts = std::floor(seconds * static_cast<double>(state.track.time_base));
            // Converting a double beyond the 64-bit range is undefined, so anything from just
            // below 2^64, infinity included, becomes the largest value, which leads to the end of
            // the track.
            const std::uint64_t target = ts >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max()
                                                      : static_cast<std::uint64_t>(ts);
            state.next =
                target == 0 ? start_position(state.tables) : position_at(state.tables, target);
        }
        return {};
    }

  private:
    Result<void> read_packet(TrackState& state, Packet& packet) {
        const SampleTables& tables = state.tables;
        // Works on a copy of the position and stores it back only after the data has been read. A
        // failed read therefore leaves the track at the same packet.
        Position pos = state.next;
        packet.track_id = state.track.id;
        packet.ts = pos.ts;
        packet.duration = 0;
        const std::uint64_t offset = pos.offset;
        const std::size_t chunk = pos.chunk;
        const std::uint32_t block_align = state.track.params.block_align;
        std::uint64_t bytes = 0;
        // Runs once for a compressed sample. For PCM it gathers samples until the chunk ends, the
        // track ends, the byte cap is reached or the duration comes to 4096 units. It must not
        // cross into another chunk, because the packet is fetched as one contiguous read.
        do {
            std::uint64_t size = tables.size_of(pos.sample);
            // Old QuickTime PCM tables give every frame the size 1.
            if (state.pcm && size == 1 && block_align > 1) {
                size = block_align;
            }
            // With nothing gathered yet the sample is taken whatever its size, so the loop always
            // makes progress.
            if (state.pcm && bytes != 0 && bytes + size > kMaxPcmPacketBytes) {
                break;
            }
            bytes += size;
            const std::uint32_t delta = tables.times[pos.time_run].delta;
            packet.duration += delta;
            pos.ts += delta;
            pos.offset += size;
            ++pos.sample;
            // The next sample starts a new time run once this one is used up. The comparison is
            // for equality, so it depends on runs having at least one sample.
            if (++pos.run_used == tables.times[pos.time_run].count) {
                ++pos.time_run;
                pos.run_used = 0;
            }
            settle_chunk(tables, pos);
        } while (state.pcm && pos.sample < tables.sample_count && pos.chunk == chunk &&
                 packet.duration < kPcmFramesPerPacket);

        // Comparing the offset first keeps the subtraction from wrapping when the packet starts
        // beyond the end. When the source does not know its size, this test is skipped and the
        // read itself has to report the end.
        const auto file_size = source_->size();
        if (file_size && (offset > *file_size || bytes > *file_size - offset)) {
            // The mdat ends early: a truncated file ends here.
            return std::unexpected(Error{ErrorKind::EndOfFile, "end of file"});
        }
        // The size comes from the file's table, so it is checked before the buffer is grown to it.
        if (bytes > kMaxSampleBytes) {
            return malformed("sample of " + std::to_string(bytes) + " bytes");
        }
        packet.data.resize(bytes);
        KESTU_TRY(source_->seek(offset));
        KESTU_TRY(source_->read_exact(packet.data));
        state.next = pos;
        return {};
    }

    std::unique_ptr<ByteSource> source_;
    std::vector<TrackState> states_;
    std::vector<Track> tracks_;
};

// The frames the track's samples last, in its sample rate, and its first packet.
void set_length(TrackState& state) {
    u128 total = 0;
    std::uint64_t counted = 0;
    for (const auto& run : state.tables.times) {
        // The time runs may describe more samples than the track has, so the last one is cut to
        // fit and any after it count as zero.
        const std::uint64_t n =
            std::min<std::uint64_t>(run.count, state.tables.sample_count - counted);
        total += static_cast<u128>(n) * run.delta;
        counted += n;
    }
    const std::uint64_t timescale = state.track.time_base;
    const std::uint64_t rate = state.track.params.sample_rate.value_or(timescale);
    if (rate != timescale) {
        // Adding half the divisor rounds to the nearest frame. 1001 units at a time scale of 1000
        // and a rate of 44100 give 44144.1, stored as 44144.
        total = (total * rate + timescale / 2) / timescale;
    }
    state.track.params.n_frames = total > std::numeric_limits<std::uint64_t>::max()
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : static_cast<std::uint64_t>(total);
    // Moves the track back to its start. Both the length and this position depend on the tables,
    // which is why open_mp4 calls the function again after adding fragments or cutting samples.
    state.next = start_position(state.tables);
}

// Cuts the tables to their first `count` samples (at most the samples all of them describe).
void keep_samples(SampleTables& tables, std::uint64_t count) {
    count = std::min(count, tables.sample_count);
    std::uint64_t timed = 0;
    std::size_t runs = 0;
    // Counts runs until enough samples are covered and shortens the last one kept. Stopping as
    // soon as the count is reached means that no run is left with zero samples.
    for (; runs < tables.times.size() && timed < count; ++runs) {
        auto& run = tables.times[runs];
        run.count = static_cast<std::uint32_t>(std::min<std::uint64_t>(run.count, count - timed));
        timed += run.count;
    }
    tables.times.resize(runs);
    if (!tables.sizes.empty()) {
        tables.sizes.resize(count);
    }
    std::size_t chunks = 0;
    // Keeps the chunks that start before the cut. With first samples 0, 3, 6, 8 and a count of 5,
    // two chunks remain and the list becomes 0, 3, 5, so the second chunk now holds two samples.
    while (chunks < tables.chunk_offsets.size() && tables.chunk_first[chunks] < count) {
        ++chunks;
    }
    tables.chunk_offsets.resize(chunks);
    tables.chunk_first.resize(chunks + 1);
    tables.chunk_first[chunks] = count;
    // From here on the times, the chunks and any size list cover exactly this many samples.
    // append_run needs that, since it adds at the end of each table.
    tables.sample_count = count;
}

// The samples whose bytes lie wholly inside a file of `file_size` bytes, counted from the first:
// a file cut short holds only those, whatever its tables say.
std::uint64_t samples_held(const TrackState& state, std::uint64_t file_size) {
    const SampleTables& tables = state.tables;
    for (std::size_t chunk = 0; chunk < tables.chunk_offsets.size(); ++chunk) {
        std::uint64_t end = tables.chunk_offsets[chunk];
        const std::uint64_t last = std::min(tables.chunk_first[chunk + 1], tables.sample_count);
        for (std::uint64_t sample = tables.chunk_first[chunk]; sample < last; ++sample) {
            std::uint64_t size = tables.size_of(sample);
            // The same size rule as in read_packet. The two must stay in step, or the count would
            // be based on other byte ranges than those later read.
            if (state.pcm && size == 1 && state.track.params.block_align > 1) {
                size = state.track.params.block_align;
            }
            end += size;
            // The second test catches an offset so large that the sum wrapped around. Counting
            // stops at the first sample that does not fit, even if later chunks lie inside the
            // file, because keep_samples can only keep a leading stretch.
            if (end > file_size || end < size) {
                return sample;
            }
        }
    }
    return tables.sample_count;
}

// ---- movie fragments -----------------------------------------------------------------------

// The largest number of samples one fragment run may add when the tables hold a size per
// sample: far above any real run, low enough that a forged count cannot exhaust memory.
constexpr std::uint64_t kMaxRunSamples = 1ull << 24;
// The cap on one track's total after fragments are added. The limit on a single run alone would
// not stop many runs from adding up.
constexpr std::uint64_t kMaxTableSamples = 1ull << 28;

// A track's defaults for its fragments ('trex').
struct FragmentDefaults {
    std::uint32_t duration = 0;
    std::uint32_t size = 0;
};

// What parse_moov hands on. It holds copies and no views of the moov buffer. fragmented is set by
// the presence of an 'mvex' box and decides whether open_mp4 looks for fragments after the moov
// box.
struct MoovContent {
    std::vector<TrackState> tracks;
    bool fragmented = false;
    std::vector<std::pair<std::uint32_t, FragmentDefaults>> defaults;  // by track id
};

// Adds one fragment run's samples to the tables as one more chunk at `offset`.
Result<void> append_run(SampleTables& tables, std::uint64_t offset,
                        std::span<const std::uint32_t> durations,
                        std::span<const std::uint32_t> sizes) {
    // Both spans must have the same length, and the tables must already agree with each other,
    // which read_fragments ensures with keep_samples. Otherwise the new entries would land behind
    // surplus ones and belong to the wrong samples.
    const std::uint64_t count = durations.size();
    if (tables.sample_count + count > kMaxTableSamples) {
        return malformed("too many samples in the movie fragments");
    }
    for (const std::uint32_t delta : durations) {
        // Extends the last run while the duration stays the same, so 1024, 1024, 512 adds at most
        // two runs. A run that has reached the 32-bit limit is not extended, since its count would
        // wrap to 0.
        if (!tables.times.empty() && tables.times.back().delta == delta &&
            tables.times.back().count < std::numeric_limits<std::uint32_t>::max()) {
            ++tables.times.back().count;
        } else {
            tables.times.push_back({1, delta});
        }
    }
    // The compact form of one size for the whole track survives only while the new samples have
    // that size too.
    const bool constant = tables.sizes.empty() && tables.constant_size != 0 &&
                          std::all_of(sizes.begin(), sizes.end(), [&](std::uint32_t size) {
                              return size == tables.constant_size;
                          });
    if (!constant) {
        if (tables.sizes.empty()) {
            // The first differing size forces a list, so the samples so far are written out first.
            // Three samples of constant size 4 followed by a run of 4 and 6 become 4, 4, 4, 4, 6.
            // Once the list is not empty, size_of no longer looks at constant_size.
            tables.sizes.assign(tables.sample_count, tables.constant_size);
        }
        tables.sizes.insert(tables.sizes.end(), sizes.begin(), sizes.end());
    }
    tables.chunk_offsets.push_back(offset);
    // The closing total becomes the first sample of the new chunk, and the new total is added
    // behind it.
    tables.chunk_first.push_back(tables.chunk_first.back() + count);
    tables.sample_count += count;
    return {};
}

// One 'traf' of a 'moof' that starts at `moof_start`; `data_end` is where the previous track
// fragment's data ended (the base of a fragment that names none).
Result<void> read_traf(std::span<const std::uint8_t> body, std::uint64_t moof_start, bool first,
                       std::uint64_t& data_end, MoovContent& content) {
    auto boxes = split_boxes(body);
    KESTU_TRY(boxes);
    const Box* tfhd = find_box(*boxes, fourcc("tfhd"));
    if (!tfhd) {
        return malformed("a track fragment without tfhd");
    }
    Reader r(tfhd->body);
    const std::uint32_t flags = r.u32() & 0xFFFFFF;
    const std::uint32_t track_id = r.u32();
    // Offsets count from the start of the moof box for the first track fragment or when the flag
    // asks for it, and otherwise from the end of the previous fragment's data. An explicit base,
    // read next, overrides both.
    std::uint64_t base = (flags & 0x20000) != 0 || first ? moof_start : data_end;
    if (flags & 0x1) {
        base = r.u64();
    }
    if (flags & 0x2) {
        r.skip(4);  // sample description index: only the first description is used
    }
    FragmentDefaults defaults;
    // Defaults apply in layers: the track's 'trex' values first, then those in this header, then
    // the fields of each sample in a run. If an id is listed twice, the last entry counts.
    for (const auto& [id, given] : content.defaults) {
        if (id == track_id) {
            defaults = given;
        }
    }
    if (flags & 0x8) {
        defaults.duration = r.u32();
    }
    if (flags & 0x10) {
        defaults.size = r.u32();
    }
    if (!r.ok()) {
        return malformed("bad tfhd");
    }
    // The track may be absent, as for video. Its runs are still walked, because the next
    // fragment's base may depend on where this one's data ends.
    const auto state = std::find_if(content.tracks.begin(), content.tracks.end(),
                                    [&](const TrackState& t) { return t.track.id == track_id; });
    std::uint64_t data = base;
    std::vector<std::uint32_t> durations;
    std::vector<std::uint32_t> sizes;
    for (const Box& trun : *boxes) {
        if (trun.type != fourcc("trun")) {
            continue;
        }
        Reader t(trun.body);
        const std::uint32_t run_flags = t.u32() & 0xFFFFFF;
        const std::uint32_t count = t.u32();
        if (run_flags & 0x1) {
            // The offset is signed and relative to the base, not to the previous run. Widening it
            // through int64 keeps the sign, and the unsigned addition then works as a subtraction
            // for negative values. A run without this field starts where the last one ended.
            data = base + static_cast<std::uint64_t>(
                              static_cast<std::int64_t>(static_cast<std::int32_t>(t.u32())));
        }
        if (run_flags & 0x4) {
            t.skip(4);  // first sample's flags
        }
        // Each of the four flag bits adds one 32-bit field to each sample, so flags 0x300 mean 8
        // bytes a sample.
        const std::size_t per_sample =
            4 * static_cast<std::size_t>(std::popcount(run_flags & 0xF00));
        // With fields for each sample, the count is limited by the bytes in the box. Without them
        // a tiny box could declare any count, so the fixed limit applies instead.
        if (!t.ok() ||
            (per_sample != 0 ? count > t.remaining() / per_sample : count > kMaxRunSamples)) {
            return malformed("bad trun");
        }
        durations.resize(count);
        sizes.resize(count);
        std::uint64_t bytes = 0;
        for (std::uint32_t i = 0; i < count; ++i) {
            durations[i] = (run_flags & 0x100) ? t.u32() : defaults.duration;
            sizes[i] = (run_flags & 0x200) ? t.u32() : defaults.size;
            // The sample flags and the composition offset are not used, but have to be stepped
            // over to reach the next sample's fields.
            t.skip(((run_flags & 0x400) ? 4 : 0) + ((run_flags & 0x800) ? 4 : 0));
            bytes += sizes[i];
        }
        if (state != content.tracks.end() && count != 0) {
            KESTU_TRY(append_run(state->tables, data, durations, sizes));
        }
        data += bytes;
    }
    // Set for unknown tracks too, and after the last run, so that the next fragment can take it as
    // its base.
    data_end = data;
    return {};
}

// The 'trex' boxes of an 'mvex'.
void read_fragment_defaults(std::span<const std::uint8_t> mvex_body, MoovContent& content) {
    auto boxes = split_boxes(mvex_body);
    // An unreadable 'mvex' is not an error: fragments can carry these values themselves, and
    // otherwise the defaults are zero.
    if (!boxes) {
        return;
    }
    for (const Box& trex : *boxes) {
        if (trex.type != fourcc("trex")) {
            continue;
        }
        Reader r(trex.body);
        r.skip(4);
        const std::uint32_t track_id = r.u32();
        r.skip(4);  // sample description index
        FragmentDefaults defaults;
        defaults.duration = r.u32();
        defaults.size = r.u32();
        if (r.ok()) {
            content.defaults.emplace_back(track_id, defaults);
        }
    }
}

// Whether the track's edit list starts it after its first samples: the first edit that is not
// empty begins at a media time above zero (encoders skip their priming so).
bool edit_skips_samples(const std::vector<Box>& trak) {
    const Box* edts = find_box(trak, fourcc("edts"));
    if (!edts) {
        return false;
    }
    auto boxes = split_boxes(edts->body);
    const Box* elst = boxes ? find_box(*boxes, fourcc("elst")) : nullptr;
    if (!elst) {
        return false;
    }
    Reader r(elst->body);
    const std::uint8_t version = r.u8();
    r.skip(3);
    const std::uint32_t count = r.u32();
    for (std::uint32_t i = 0; i < count && r.ok(); ++i) {
        // Version 1 entries hold a 64-bit duration and media time, version 0 entries 32-bit ones.
        // The 32-bit time goes through a signed type so that -1 is still -1 after widening.
        r.skip(version == 1 ? 8 : 4);
        const std::int64_t media_time =
            version == 1 ? static_cast<std::int64_t>(r.u64()) : static_cast<std::int32_t>(r.u32());
        r.skip(4);
        // A media time of -1 marks an empty edit, a delay before the sound, and says nothing about
        // skipped samples. An empty edit followed by one at 1024 gives true; a first real edit at
        // 0 gives false.
        if (r.ok() && media_time != -1) {
            return media_time > 0;
        }
    }
    return false;
}

// An empty optional means the track is not audio or lacks the boxes that would say so, and the
// caller passes over it. Once it is known to be audio, a missing or damaged table is an error.
Result<std::optional<TrackState>> parse_trak(std::span<const std::uint8_t> trak_body,
                                             std::uint32_t ordinal) {
    auto trak = split_boxes(trak_body);
    KESTU_TRY(trak);
    std::uint32_t track_id = ordinal;
    if (const Box* tkhd = find_box(*trak, fourcc("tkhd"))) {
        Reader r(tkhd->body);
        const std::uint8_t version = r.u8();
        // Steps over three bytes of flags and the two creation and modification times, which take
        // 8 bytes each in version 1 and 4 otherwise.
        r.skip(3 + (version == 1 ? 16 : 8));
        const std::uint32_t id = r.u32();
        if (r.ok() && id != 0) {
            track_id = id;
        }
    }
    const Box* mdia_box = find_box(*trak, fourcc("mdia"));
    if (!mdia_box) {
        return std::optional<TrackState>{};
    }
    auto mdia = split_boxes(mdia_box->body);
    KESTU_TRY(mdia);
    const Box* hdlr = find_box(*mdia, fourcc("hdlr"));
    if (!hdlr) {
        return std::optional<TrackState>{};
    }
    {
        Reader r(hdlr->body);
        r.skip(8);
        // The boxes after this point are not looked at for other kinds of track, so an odd table
        // in a video track does not stop the audio from opening.
        if (r.u32() != fourcc("soun") || !r.ok()) {
            return std::optional<TrackState>{};
        }
    }
    const std::string where = " of track " + std::to_string(track_id);
    const Box* mdhd = find_box(*mdia, fourcc("mdhd"));
    if (!mdhd) {
        return malformed("no mdhd" + where);
    }
    std::uint32_t timescale = 0;
    {
        Reader r(mdhd->body);
        const std::uint8_t version = r.u8();
        r.skip(3 + (version == 1 ? 16 : 8));
        timescale = r.u32();
        // A zero time scale is refused here because set_length divides by it.
        if (!r.ok() || timescale == 0) {
            return malformed("bad mdhd" + where);
        }
    }
    const Box* minf_box = find_box(*mdia, fourcc("minf"));
    if (!minf_box) {
        return malformed("no minf" + where);
    }
    auto minf = split_boxes(minf_box->body);
    KESTU_TRY(minf);
    const Box* stbl_box = find_box(*minf, fourcc("stbl"));
    if (!stbl_box) {
        return malformed("no stbl" + where);
    }
    auto stbl = split_boxes(stbl_box->body);
    KESTU_TRY(stbl);

    const Box* stsd = find_box(*stbl, fourcc("stsd"));
    // The eight bytes are version, flags and the entry count. The count is not used, since
    // splitting the rest into boxes finds the entries, and only the first one is read.
    if (!stsd || stsd->body.size() < 8) {
        return malformed("no stsd" + where);
    }
    auto entries = split_boxes(stsd->body.subspan(8));
    KESTU_TRY(entries);
    if (entries->empty()) {
        return malformed("no sample description" + where);
    }
    auto entry = parse_sample_entry(entries->front());
    KESTU_TRY(entry);

    auto tables = parse_sample_tables(*stbl, track_id);
    KESTU_TRY(tables);

    TrackState state;
    state.track.id = track_id;
    state.track.time_base = timescale;
    state.track.params = codec_params(*entry);
    state.track.params.container_skips_priming = edit_skips_samples(*trak);
    // With neither the entry nor the codec data giving a rate, one time unit is taken as one
    // frame.
    if (!state.track.params.sample_rate) {
        state.track.params.sample_rate = timescale;
    }
    state.pcm = is_linear_pcm(state.track.params.codec);
    state.tables = std::move(*tables);
    set_length(state);
    return std::optional<TrackState>{std::move(state)};
}

// Collects the audio tracks and the fragment defaults in whatever order the boxes come. The
// defaults are not matched to tracks until read_fragments, so 'mvex' may stand before or after the
// tracks.
Result<MoovContent> parse_moov(std::span<const std::uint8_t> moov_body) {
    auto moov = split_boxes(moov_body);
    KESTU_TRY(moov);
    MoovContent content;
    std::uint32_t ordinal = 0;
    for (const auto& box : *moov) {
        if (box.type == fourcc("mvex")) {
            content.fragmented = true;
            read_fragment_defaults(box.body, content);
        }
        if (box.type != fourcc("trak")) {
            continue;
        }
        // Counts each 'trak' box, audio or not, so the fallback id is different for each one. A
        // third track that repeats an id becomes 0x80000003.
        ++ordinal;
        auto track = parse_trak(box.body, ordinal);
        KESTU_TRY(track);
        if (!*track) {
            continue;
        }
        // Track ids must tell packets apart; a repeated id falls back to the ordinal.
        for (const auto& other : content.tracks) {
            if (other.track.id == (*track)->track.id) {
                (*track)->track.id = 0x80000000u | ordinal;
            }
        }
        content.tracks.push_back(std::move(**track));
    }
    return content;
}

// Asked only about the first box of the file, to tell an MP4 from other data. Unknown types later
// on are skipped by their size.
bool is_top_level_type(std::uint32_t type) {
    static constexpr std::array<std::uint32_t, 11> kTypes = {
        fourcc("ftyp"), fourcc("styp"), fourcc("moov"), fourcc("mdat"),
        fourcc("free"), fourcc("skip"), fourcc("wide"), fourcc("pdin"),
        fourcc("pnot"), fourcc("uuid"), fourcc("sidx")};
    return std::find(kTypes.begin(), kTypes.end(), type) != kTypes.end();
}

// MPEG audio entries say nothing of the layer, and MP4 writers put 2 in every channel count:
// the first frame header tells both.
void refine_mpeg_audio(ByteSource& source, TrackState& state) {
    CodecParams& params = state.track.params;
    // Needs state.next to point at the first sample, so set_length has to run before this.
    if (params.codec != CodecId::Mp3 || state.tables.sample_count == 0) {
        return;
    }
    std::array<std::uint8_t, 4> header{};
    // Failure leaves the container's values as they are. The source is left at another position,
    // which does not matter because read_packet seeks before each read.
    if (!source.seek(state.next.offset) || !source.read_exact(header)) {
        return;
    }
    const std::uint32_t h =
        (std::uint32_t(header[0]) << 24) | (header[1] << 16) | (header[2] << 8) | header[3];
    const std::uint32_t version = (h >> 19) & 3;  // 0: 2.5, 2: 2, 3: 1
    const std::uint32_t layer = (h >> 17) & 3;    // 1: III, 2: II, 3: I
    const std::uint32_t rate_index = (h >> 10) & 3;
    // A header must start with eleven set bits and avoid the reserved values of the version, layer
    // and rate fields. Anything else is not taken for a frame header, and the parameters stay as
    // they were.
    if ((h >> 21) != 0x7FF || version == 1 || layer == 0 || rate_index == 3) {
        return;
    }
    static constexpr std::array<std::uint32_t, 3> kRates = {44100, 48000, 32000};
    // MPEG-2 halves the base rates and version 2.5 quarters them, so index 0 means 44100, 22050 or
    // 11025. The header FF FB 90 00 reads as version 1, layer III, 44100 Hz and two channels.
    const std::uint32_t divisor = version == 3 ? 1 : version == 2 ? 2 : 4;
    params.codec = layer == 3 ? CodecId::Mp1 : layer == 2 ? CodecId::Mp2 : CodecId::Mp3;
    params.sample_rate = kRates[rate_index] / divisor;
    params.channels = ((h >> 6) & 3) == 3 ? 1 : 2;
}

// The movie fragments after the moov box: each 'moof' adds its runs to its tracks' tables, so
// that the audio the main index leaves out plays too. A fragment cut off by the end of the file
// ends the walk.
Result<void> read_fragments(ByteSource& source, std::optional<std::uint64_t> file_size,
                            std::uint64_t pos, MoovContent& content) {
    for (auto& state : content.tracks) {
        // Cuts the tables to the samples they agree on, so that append_run can add to the end of
        // each one.
        keep_samples(state.tables, state.tables.sample_count);
    }
    std::vector<std::uint8_t> moof;
    while (!file_size || pos < *file_size) {
        KESTU_TRY(source.seek(pos));
        std::array<std::uint8_t, 16> header{};
        auto got = source.read(std::span(header).first(8));
        KESTU_TRY(got);
        // Fewer than eight bytes cannot be a box header, so the file is taken to end here.
        if (*got < 8) {
            break;
        }
        Reader r(header);
        std::uint64_t size = r.u32();
        const std::uint32_t type = r.u32();
        std::uint64_t header_size = 8;
        if (size == 1) {
            if (!source.read_exact(std::span(header).subspan(8, 8))) {
                break;
            }
            Reader large(std::span<const std::uint8_t>(header).subspan(8, 8));
            size = large.u64();
            header_size = 16;
        } else if (size == 0) {
            break;  // the last box, to the end of the file: no fragment follows it
        }
        // The first test ensures that the walk moves forwards and that the body size below does
        // not wrap; the second keeps pos itself from wrapping.
        if (size < header_size || size > std::numeric_limits<std::uint64_t>::max() - pos) {
            break;
        }
        if (type == fourcc("moof")) {
            if (size - header_size > kMaxMoovBytes) {
                return malformed("a moof box is too large");
            }
            moof.resize(size - header_size);
            if (auto rd = source.read_exact(moof); !rd) {
                // A truncated fragment ends the walk with the earlier ones kept, while any other
                // read failure is passed on to the caller.
                if (rd.error().kind == ErrorKind::EndOfFile) {
                    break;
                }
                return std::unexpected(rd.error());
            }
            auto boxes = split_boxes(moof);
            KESTU_TRY(boxes);
            std::uint64_t data_end = pos;
            bool first = true;
            for (const Box& traf : *boxes) {
                if (traf.type == fourcc("traf")) {
                    // pos is still the start of the moof box here, which is the base that the
                    // first fragment's offsets count from. data_end is carried from one 'traf' to
                    // the next.
                    KESTU_TRY(read_traf(traf.body, pos, first, data_end, content));
                    first = false;
                }
            }
        }
        // Other boxes, such as the media data itself, are stepped over by size without being read.
        pos += size;
    }
    return {};
}

}  // namespace

Result<std::unique_ptr<FormatReader>> open_mp4(std::unique_ptr<ByteSource> source) {
    const auto file_size = source->size();
    const auto not_mp4 = std::unexpected(Error{ErrorKind::Unsupported, "not an MP4 file"});
    std::uint64_t pos = 0;
    // While this is true, a problem means the file is not an MP4 at all and gives the Unsupported
    // error. After the first box has been accepted, the same problem is reported as a malformed
    // file or ends the search.
    bool first = true;
    std::vector<std::uint8_t> moov;
    bool found = false;
    std::uint64_t moov_end = 0;
    while (!found && (!file_size || pos < *file_size)) {
        KESTU_TRY(source->seek(pos));
        std::array<std::uint8_t, 16> header{};
        auto got = source->read(std::span(header).first(8));
        KESTU_TRY(got);
        if (*got < 8) {
            if (first) {
                return not_mp4;
            }
            break;
        }
        Reader r(header);
        std::uint64_t size = r.u32();
        const std::uint32_t type = r.u32();
        std::uint64_t header_size = 8;
        if (first && !is_top_level_type(type)) {
            return not_mp4;
        }
        if (size == 1) {
            if (auto ext = source->read_exact(std::span(header).subspan(8, 8)); !ext) {
                if (first) {
                    return not_mp4;
                }
                break;
            }
            Reader large(std::span<const std::uint8_t>(header).subspan(8, 8));
            size = large.u64();
            header_size = 16;
        } else if (size == 0) {
            // The last box runs to the end of the file.
            size = file_size ? *file_size - pos : std::numeric_limits<std::uint64_t>::max() - pos;
        }
        if (size < header_size) {
            if (first) {
                return not_mp4;
            }
            return malformed(box_size_error(type));
        }
        first = false;
        if (type == fourcc("moov")) {
            const std::uint64_t body = size - header_size;
            // Checked before the buffer is allocated. When the source does not know its size, the
            // read below reports the truncation instead.
            if (file_size && body > *file_size - pos - header_size) {
                return malformed("the moov box is truncated");
            }
            if (body > kMaxMoovBytes) {
                return malformed("the moov box is too large");
            }
            moov.resize(body);
            if (auto rd = source->read_exact(moov); !rd) {
                if (rd.error().kind == ErrorKind::EndOfFile) {
                    return malformed("the moov box is truncated");
                }
                return std::unexpected(rd.error());
            }
            found = true;
            // Fragments are looked for from here on, so those ahead of the moov box are not read.
            moov_end = pos + size;
            break;
        }
        if (size > std::numeric_limits<std::uint64_t>::max() - pos) {
            break;
        }
        pos += size;
    }
    if (first) {
        return not_mp4;
    }
    if (!found) {
        return malformed("no moov box");
    }

    // Parsing works on views into the local moov buffer, but the result holds its own copies, so
    // the buffer can go when this function returns.
    auto content = parse_moov(moov);
    KESTU_TRY(content);
    if (content->fragmented) {
        KESTU_TRY(read_fragments(*source, file_size, moov_end, *content));
    }
    for (auto& state : content->tracks) {
        // A file cut short holds fewer samples than its tables list: it lasts what it holds.
        if (file_size) {
            // Runs after the fragments have been added, so their samples are held against the file
            // size as well.
            keep_samples(state.tables, samples_held(state, *file_size));
        }
        // Repeats what parse_trak did, now with the final tables. It also sets the start position
        // that refine_mpeg_audio reads from.
        set_length(state);
        refine_mpeg_audio(*source, state);
    }
    // The source is handed over only now, since the steps above still read through it. A file
    // without audio tracks opens as well, with an empty track list and an end of file at the first
    // packet.
    return std::make_unique<Mp4Reader>(std::move(source), std::move(content->tracks));
}

}  // namespace kestu::decoder::native
