// Matroska/WebM demuxer. The small master elements before the first cluster (SeekHead, Info,
// Tracks) and the Cues are read whole; clusters are streamed element by element, so live files
// with unknown sizes play too. Packets of all audio tracks come out in file order; laced
// blocks are split into one packet per frame.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/expected.hpp"
#include "decoder/native/backend.hpp"
#include "decoder/native/ebml.hpp"
#include "decoder/native/reader_support.hpp"

namespace kestu::decoder::native {
namespace {

namespace id {
// IDs keep their EBML length-marker bits, so 0x1A45DFA3 is the four bytes 1A 45 DF A3 as they
// stand in the file. Comparisons with header IDs and with the SeekID payloads of a SeekHead depend
// on that form; a constant with its marker removed would match nothing.
constexpr std::uint32_t kEbml = 0x1A45DFA3;
constexpr std::uint32_t kDocType = 0x4282;
constexpr std::uint32_t kSegment = 0x18538067;
constexpr std::uint32_t kSeekHead = 0x114D9B74;
constexpr std::uint32_t kSeek = 0x4DBB;
constexpr std::uint32_t kSeekId = 0x53AB;
constexpr std::uint32_t kSeekPosition = 0x53AC;
constexpr std::uint32_t kInfo = 0x1549A966;
constexpr std::uint32_t kTimestampScale = 0x2AD7B1;
constexpr std::uint32_t kDuration = 0x4489;
constexpr std::uint32_t kTracks = 0x1654AE6B;
constexpr std::uint32_t kTrackEntry = 0xAE;
constexpr std::uint32_t kTrackNumber = 0xD7;
constexpr std::uint32_t kTrackType = 0x83;
constexpr std::uint32_t kCodecId = 0x86;
constexpr std::uint32_t kCodecPrivate = 0x63A2;
constexpr std::uint32_t kDefaultDuration = 0x23E383;
constexpr std::uint32_t kAudio = 0xE1;
constexpr std::uint32_t kSamplingFrequency = 0xB5;
constexpr std::uint32_t kOutputSamplingFrequency = 0x78B5;
constexpr std::uint32_t kChannels = 0x9F;
constexpr std::uint32_t kBitDepth = 0x6264;
constexpr std::uint32_t kContentEncodings = 0x6D80;
constexpr std::uint32_t kContentEncoding = 0x6240;
constexpr std::uint32_t kContentEncodingScope = 0x5032;
constexpr std::uint32_t kContentEncodingType = 0x5033;
constexpr std::uint32_t kContentCompression = 0x5034;
constexpr std::uint32_t kContentCompAlgo = 0x4254;
constexpr std::uint32_t kContentCompSettings = 0x4255;
constexpr std::uint32_t kCues = 0x1C53BB6B;
constexpr std::uint32_t kCuePoint = 0xBB;
constexpr std::uint32_t kCueTime = 0xB3;
constexpr std::uint32_t kCueTrackPositions = 0xB7;
constexpr std::uint32_t kCueTrack = 0xF7;
constexpr std::uint32_t kCueClusterPosition = 0xF1;
constexpr std::uint32_t kCluster = 0x1F43B675;
constexpr std::uint32_t kTimestamp = 0xE7;
constexpr std::uint32_t kSimpleBlock = 0xA3;
constexpr std::uint32_t kBlockGroup = 0xA0;
constexpr std::uint32_t kBlock = 0xA1;
constexpr std::uint32_t kBlockDuration = 0x9B;
constexpr std::uint32_t kTags = 0x1254C367;
constexpr std::uint32_t kChapters = 0x1043A770;
constexpr std::uint32_t kAttachments = 0x1941A469;
}  // namespace id

// Caps on what is read into memory at once; each is far above what real files hold.
constexpr std::uint64_t kMaxHeaderBytes = 1u << 20;
// Tracks carries the codecs' private data, so its cap is 16 MiB against 1 MiB for the EBML header,
// SeekHead and Info.
constexpr std::uint64_t kMaxTracksBytes = 16u << 20;
constexpr std::uint64_t kMaxCuesBytes = 64u << 20;
// Applies to a SimpleBlock and to a whole BlockGroup. The size is tested against it before the
// buffer is resized, so a wrong size field cannot ask for gigabytes.
constexpr std::uint64_t kMaxBlockBytes = 64u << 20;
// Enough of a block to hold its track number, timestamp, flags and lace count.
constexpr std::size_t kBlockHeaderPeek = 12;

// parse_track_entry drops entries of other types, so video and subtitle tracks have no entry in
// tracks_ and their blocks are passed over by extra_of.
constexpr std::uint32_t kAudioTrackType = 2;

// The result converts to a Result of whatever value type the caller returns, so one helper serves
// functions that return blocks, sizes or nothing.
std::unexpected<Error> malformed(const std::string& what) {
    return std::unexpected(Error{ErrorKind::Malformed, "Matroska: " + what});
}

// Kept apart from malformed() because callers branch on the kind: scan_for takes EndOfFile as the
// normal end of its scan and passes other errors on.
std::unexpected<Error> end_of_file() {
    return std::unexpected(Error{ErrorKind::EndOfFile, "end of file"});
}

// Elements that cannot be children of a Cluster. A cluster of unknown size has no end offset, so
// next_block takes the appearance of one of these as its end.
bool is_top_level(std::uint32_t element) {
    switch (element) {
        case id::kSeekHead:
        case id::kInfo:
        case id::kTracks:
        case id::kCues:
        case id::kCluster:
        case id::kTags:
        case id::kChapters:
        case id::kAttachments:
        case id::kEbml:
        case id::kSegment:
            return true;
        default:
            return false;
    }
}

// The __extension__ keyword keeps pedantic builds from warning about a type that ISO C++ does not
// have. The signed 128-bit type lets a timestamp go below zero or past 64 bits before clamp_u64
// brings it back.
__extension__ typedef __int128 i128;

// Brings a wide intermediate into the unsigned range instead of letting it wrap. A block 5 units
// before a cluster at 0, with a scale of 1000000, gives -5000000 and comes out as 0, not as a huge
// time.
std::uint64_t clamp_u64(i128 v) {
    if (v < 0) {
        return 0;
    }
    if (v > static_cast<i128>(std::numeric_limits<std::uint64_t>::max())) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(v);
}

// Calls `visit` with each child element of a master element's `body`, in order. Stops at the
// first error: a malformed child, or an error that `visit` returns (when it returns a Result).
template <class Visit>
Result<void> for_each_child(std::span<const std::uint8_t> body, Visit&& visit) {
    ebml::Cursor cursor(body);
    ebml::Element e;
    // next() gives three outcomes: an error, which KESTU_TRY returns; false at the end of the
    // body, which is success; and true with `e` filled in.
    while (true) {
        auto more = cursor.next(e);
        KESTU_TRY(more);
        if (!*more) {
            return {};
        }
        // Chosen at compile time, so visitors that cannot fail may return void and need no dummy
        // result.
        if constexpr (std::is_void_v<std::invoke_result_t<Visit&, const ebml::Element&>>) {
            visit(e);
        } else {
            KESTU_TRY(visit(e));
        }
    }
}

// What playback needs of a track beyond the public Track. Entries sit in extras_ at the same index
// as their track in tracks_.
struct TrackExtra {
    std::uint64_t default_duration = 0;      // ns, 0 unknown
    std::vector<std::uint8_t> strip_header;  // header-stripping compression
};

// ---- codec set-up ----------------------------------------------------------------------

constexpr std::uint32_t kAacRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                       22050, 16000, 12000, 11025, 8000,  7350};

// Matches exact rates only: 44100 gives 4 and 48000 gives 3, while 44099 gives nothing. The
// position in the table is itself the index written in the configuration, so the order of
// kAacRates must not change.
std::optional<std::uint32_t> aac_rate_index(std::uint32_t rate) {
    for (std::uint32_t i = 0; i < std::size(kAacRates); ++i) {
        if (kAacRates[i] == rate) {
            return i;
        }
    }
    return std::nullopt;
}

// An AudioSpecificConfig for the old A_AAC/MPEGn/PROFILE ids, which carry none.
std::vector<std::uint8_t> synthesize_aac_config(const std::string& codec, std::uint32_t rate,
                                                std::uint32_t channels,
                                                std::optional<std::uint32_t> output_rate) {
    // Object type 2 is AAC LC, which also covers ids that name no profile. Main is 1, SSR is 3 and
    // LTP is 4.
    std::uint32_t object_type = 2;
    if (codec.find("/MAIN") != std::string::npos) {
        object_type = 1;
    }
    if (codec.find("/SSR") != std::string::npos) {
        object_type = 3;
    }
    if (codec.find("/LTP") != std::string::npos) {
        object_type = 4;
    }
    const bool sbr = codec.find("/SBR") != std::string::npos;
    // A rate outside the table, such as the 0 the caller passes for an unknown rate, has no index
    // and leads to an empty configuration.
    const auto index = aac_rate_index(rate);
    if (!index || channels == 0 || channels > 7) {
        return {};
    }
    std::uint64_t bits = 0;
    unsigned count = 0;
    // Appends the low `n` bits at the bottom, pushing earlier fields up, so the first field
    // written ends up in the highest bits. `value` must fit in `n` bits or it would spill into the
    // field before it.
    auto put = [&](std::uint32_t value, unsigned n) {
        bits = (bits << n) | value;
        count += n;
    };
    // With SBR signalled explicitly, type 5 comes first and the real object type follows after the
    // extension rate.
    put(sbr ? 5 : object_type, 5);
    put(*index, 4);
    put(channels, 4);
    if (sbr) {
        // SBR doubles the core rate, so without a stated output rate 24000 is taken to play at
        // 48000, which is index 3.
        const auto ext = aac_rate_index(output_rate.value_or(rate * 2));
        if (!ext) {
            return {};
        }
        put(*ext, 4);
        put(object_type, 5);
    }
    // Fills up to a whole byte with zeros. Plain LC at 44100 Hz in stereo is 00010 0100 0010, 13
    // bits; three zeros make 16, giving the bytes 0x12 0x10.
    while (count % 8 != 0) {
        put(0, 1);
    }
    std::vector<std::uint8_t> out(count / 8);
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Takes bytes from the top down: with count at 16, byte 0 is shifted by 8 and byte 1 by 0.
        out[i] = static_cast<std::uint8_t>(bits >> (count - 8 * (i + 1)));
    }
    return out;
}

// Output rate and channels of an AudioSpecificConfig (explicit SBR and parametric stereo).
void apply_aac_config(std::span<const std::uint8_t> asc, CodecParams& params) {
    // The lambdas below share this bit position and `ok`, so their calls must follow the order of
    // the fields in the configuration.
    std::size_t bit = 0;
    bool ok = true;
    // Reads most significant bit first. Past the end it clears `ok` and returns 0, so the parsing
    // can run on and be judged once, after the last field.
    auto read = [&](unsigned n) {
        std::uint32_t value = 0;
        for (unsigned i = 0; i < n; ++i, ++bit) {
            if (bit >= asc.size() * 8) {
                ok = false;
                return 0u;
            }
            value = (value << 1) | ((asc[bit / 8] >> (7 - bit % 8)) & 1u);
        }
        return value;
    };
    auto object_type = [&] {
        std::uint32_t type = read(5);
        // Five bits of ones are an escape: six more bits follow, so an extra value of 7 means type
        // 39.
        return type == 31 ? 32 + read(6) : type;
    };
    auto rate = [&]() -> std::uint32_t {
        const std::uint32_t index = read(4);
        // Index 15 means that the rate itself follows in 24 bits. Indexes 13 and 14 have no table
        // entry and give 0, which leaves the container's rate in place below.
        if (index == 15) {
            return read(24);
        }
        return index < std::size(kAacRates) ? kAacRates[index] : 0;
    };
    const std::uint32_t type = object_type();
    std::uint32_t sample_rate = rate();
    const std::uint32_t channel_config = read(4);
    // Types 5 and 29 carry a second rate, the one that comes out after SBR. A core of 24000 with
    // an extension of 48000 is therefore reported as 48000.
    if (type == 5 || type == 29) {
        sample_rate = rate();
    }
    // Nothing has been written to `params` yet, so a short or empty configuration leaves the
    // container's values as they were.
    if (!ok) {
        return;
    }
    if (sample_rate != 0) {
        params.sample_rate = sample_rate;
    }
    // Indexed by channel configuration, which is not a plain count: 7 stands for 8 channels and 11
    // for 7. A zero entry keeps the channel count already in `params`.
    static constexpr std::uint32_t kChannels[] = {0, 1, 2, 3, 4, 5, 6, 8, 0, 0, 0, 7, 8, 0, 8};
    if (channel_config < std::size(kChannels) && kChannels[channel_config] != 0) {
        // Type 29 adds parametric stereo, which turns a mono core into two output channels.
        params.channels = (type == 29 && channel_config == 1) ? 2 : kChannels[channel_config];
    }
}

// Rate and channels from the identification header of Xiph-laced Vorbis set-up packets.
void apply_vorbis_headers(std::span<const std::uint8_t> laced, CodecParams& params) {
    if (laced.empty()) {
        return;
    }
    std::size_t pos = 1;
    // The first byte holds the number of packets less one, which is also how many lengths follow;
    // the last packet's length is not stored.
    const std::size_t count = laced[0];
    for (std::size_t i = 0; i < count && pos < laced.size(); ++i) {
        // A length is a run of 255s closed by a smaller byte, so 300 is stored as 255, 45. The
        // values are skipped, since the identification header is the first packet and starts right
        // after the lengths.
        while (pos < laced.size() && laced[pos] == 255) {
            ++pos;
        }
        ++pos;
    }
    // The fields used below end at byte 15 of the packet. The test also covers lengths that ran
    // off the end of the data.
    if (pos + 16 > laced.size()) {
        return;
    }
    const auto id = laced.subspan(pos);
    // Packet type 1 followed by "vorbis" marks the identification header; its four version bytes
    // come next, which puts the channel count at byte 11.
    if (id[0] != 1 || std::string(id.begin() + 1, id.begin() + 7) != "vorbis") {
        return;
    }
    if (id[11] != 0) {
        params.channels = id[11];
    }
    // Little-endian. The top byte is made unsigned before its shift, since a value of 128 or more
    // would otherwise reach the sign bit of an int.
    const std::uint32_t rate =
        id[12] | (id[13] << 8) | (id[14] << 16) | (std::uint32_t(id[15]) << 24);
    if (rate != 0) {
        params.sample_rate = rate;
    }
}

// The 42 bytes asked for are the 4-byte marker, a 4-byte block header and the 34 bytes of
// STREAMINFO. The mask drops the last-block flag from the block type, so a STREAMINFO with no
// blocks after it is accepted too.
void apply_flac_private(std::span<const std::uint8_t> private_data, CodecParams& params) {
    // "fLaC", then metadata blocks; STREAMINFO is the first.
    if (private_data.size() < 42 ||
        std::string(private_data.begin(), private_data.begin() + 4) != "fLaC" ||
        (private_data[4] & 0x7F) != 0) {
        return;
    }
    apply_streaminfo(private_data.subspan(8, 34), params);
}

void apply_alac_cookie(std::span<const std::uint8_t> cookie, CodecParams& params) {
    // The cookie may come bare or wrapped in its MP4 atom. The wrapper is 12 bytes: a size, the
    // name "alac", and version with flags.
    std::span<const std::uint8_t> config = cookie;
    if (config.size() >= 12 && std::string(config.begin() + 4, config.begin() + 8) == "alac") {
        config = config.subspan(12);
    }
    if (config.size() < 24) {
        return;
    }
    // Byte offsets in the 24-byte ALAC configuration: sample width at 5, channels at 9, rate at 20
    // to 23. Unlike in Vorbis, the rate is big-endian.
    params.bits_per_sample = config[5];
    if (config[9] != 0) {
        params.channels = config[9];
    }
    const std::uint32_t rate =
        (std::uint32_t(config[20]) << 24) | (config[21] << 16) | (config[22] << 8) | config[23];
    if (rate != 0) {
        params.sample_rate = rate;
    }
}

// One TrackEntry as parsed, before codec_params interprets it. The 8000 Hz and single channel are
// the format's defaults and stand when the file leaves those elements out.
struct TrackEntry {
    std::uint64_t number = 0;
    std::uint64_t type = 0;
    std::string codec;
    std::vector<std::uint8_t> private_data;
    std::uint64_t default_duration = 0;
    double sampling_frequency = 8000.0;
    std::optional<double> output_sampling_frequency;
    std::uint64_t channels = 1;
    std::optional<std::uint64_t> bit_depth;
    // Set when the frames are stored in a way that cannot be undone here. The track stays listed,
    // but codec_params leaves its codec unset.
    bool unreadable_encoding = false;
    // Bytes the writer cut from the front of the frames; next_packet puts them back.
    std::vector<std::uint8_t> strip_header;
};

Result<void> parse_audio(std::span<const std::uint8_t> body, TrackEntry& entry) {
    return for_each_child(body, [&](const ebml::Element& e) {
        if (e.id == id::kSamplingFrequency) {
            // An element that is present but unreadable becomes 0, not the default. codec_params
            // then finds 0 out of range and leaves the rate unset.
            entry.sampling_frequency = ebml::read_float(e.body).value_or(0);
        } else if (e.id == id::kOutputSamplingFrequency) {
            entry.output_sampling_frequency = ebml::read_float(e.body);
        } else if (e.id == id::kChannels) {
            entry.channels = ebml::read_uint(e.body).value_or(0);
        } else if (e.id == id::kBitDepth) {
            entry.bit_depth = ebml::read_uint(e.body);
        }
    });
}

Result<void> parse_encodings(std::span<const std::uint8_t> body, TrackEntry& entry) {
    return for_each_child(body, [&](const ebml::Element& encoding) -> Result<void> {
        if (encoding.id != id::kContentEncoding) {
            return {};
        }
        // These start values are the format's defaults for absent elements: scope 1 covers the
        // frames, type 0 is compression.
        std::uint64_t scope = 1;
        std::uint64_t type = 0;
        std::optional<std::uint64_t> algorithm;
        std::vector<std::uint8_t> settings;
        auto fields = for_each_child(encoding.body, [&](const ebml::Element& field) {
            if (field.id == id::kContentEncodingScope) {
                scope = ebml::read_uint(field.body).value_or(0);
            }
            if (field.id == id::kContentEncodingType) {
                // An unreadable type counts as 1, encryption, so that the track is refused rather
                // than played with wrong bytes.
                type = ebml::read_uint(field.body).value_or(1);
            }
            if (field.id != id::kContentCompression) {
                return Result<void>{};
            }
            // Set as soon as the compression element appears, so an empty one means zlib. With no
            // such element at all, `algorithm` stays empty and fails the test for 3 below.
            algorithm = 0;  // zlib unless said otherwise
            return for_each_child(field.body, [&](const ebml::Element& c) {
                if (c.id == id::kContentCompAlgo) {
                    // The fallback matches no algorithm, so an unreadable value ends up as an
                    // unreadable encoding.
                    algorithm = ebml::read_uint(c.body).value_or(~0ull);
                }
                if (c.id == id::kContentCompSettings) {
                    settings.assign(c.body.begin(), c.body.end());
                }
            });
        });
        if (!fields) {
            return fields;
        }
        if ((scope & 1) == 0) {
            return {};  // applies to the codec set-up only
        }
        // Header stripping (algorithm 3) is a plain prefix; zlib, bzlib, LZO and encryption
        // have no reader here, so such a track cannot be decoded.
        if (type == 0 && algorithm == 3u) {
            // Appends, so several stripping encodings on one track build up a single prefix.
            entry.strip_header.insert(entry.strip_header.end(), settings.begin(), settings.end());
        } else {
            entry.unreadable_encoding = true;
        }
        return {};
    });
}

// An empty optional means an entry to pass over, while an error means broken bytes. The type is
// tested after the loop because the elements may come in whatever order the writer chose.
Result<std::optional<TrackEntry>> parse_track_entry(std::span<const std::uint8_t> body) {
    TrackEntry entry;
    auto fields = for_each_child(body, [&](const ebml::Element& e) -> Result<void> {
        switch (e.id) {
            case id::kTrackNumber:
                entry.number = ebml::read_uint(e.body).value_or(0);
                return {};
            case id::kTrackType:
                entry.type = ebml::read_uint(e.body).value_or(0);
                return {};
            case id::kCodecId:
                entry.codec = ebml::read_string(e.body);
                return {};
            case id::kCodecPrivate:
                entry.private_data.assign(e.body.begin(), e.body.end());
                return {};
            case id::kDefaultDuration:
                entry.default_duration = ebml::read_uint(e.body).value_or(0);
                return {};
            case id::kAudio:
                return parse_audio(e.body, entry);
            case id::kContentEncodings:
                return parse_encodings(e.body, entry);
            default:
                return {};
        }
    });
    KESTU_TRY(fields);
    // Number 0 doubles as the mark for a missing TrackNumber. The upper limit lets parse_tracks
    // narrow the number to the 32-bit track id without two tracks falling together.
    if (entry.type != kAudioTrackType || entry.number == 0 ||
        entry.number > std::numeric_limits<std::uint32_t>::max()) {
        return std::optional<TrackEntry>{};
    }
    return std::optional<TrackEntry>{std::move(entry)};
}

// Starts from the container's values and lets the codec's own set-up data override them, since
// that is what the decoder will follow. A codec string not handled below leaves the codec unset
// but keeps the rate and channels.
CodecParams codec_params(const TrackEntry& entry) {
    CodecParams params;
    const std::string& codec = entry.codec;
    const double frequency = entry.sampling_frequency;
    // Rejects NaN, infinity and values the conversion could not hold. A failed test leaves the
    // rate unset for the codec data to supply.
    if (std::isfinite(frequency) && frequency >= 1 && frequency < 1e7) {
        params.sample_rate = static_cast<std::uint32_t>(std::lround(frequency));
    }
    if (entry.channels <= 0xFFFF) {
        params.channels = static_cast<std::uint32_t>(entry.channels);
    }
    if (entry.bit_depth && *entry.bit_depth <= 64) {
        params.bits_per_sample = static_cast<std::uint32_t>(*entry.bit_depth);
    }
    // Returns before a codec is chosen, as the stored frames could not be given to a decoder as
    // they are.
    if (entry.unreadable_encoding) {
        return params;
    }

    if (codec == "A_AAC" || codec.starts_with("A_AAC/")) {
        params.codec = CodecId::Aac;
        params.extra_data = entry.private_data;
        // The old ids come without private data, so a configuration is built from the id and the
        // container's rate. If that fails too, extra_data stays empty and apply_aac_config changes
        // nothing.
        if (params.extra_data.empty()) {
            std::optional<std::uint32_t> output_rate;
            const auto out = entry.output_sampling_frequency;
            if (out && std::isfinite(*out) && *out >= 1 && *out < 1e7) {
                output_rate = static_cast<std::uint32_t>(std::lround(*out));
            }
            params.extra_data = synthesize_aac_config(codec, params.sample_rate.value_or(0),
                                                      params.channels.value_or(0), output_rate);
        }
        // Runs on stored and synthesized configurations alike, so an SBR track reports its output
        // rate, not the core rate of SamplingFrequency.
        apply_aac_config(params.extra_data, params);
    } else if (codec == "A_FLAC") {
        params.codec = CodecId::Flac;
        apply_flac_private(entry.private_data, params);
    } else if (codec == "A_VORBIS") {
        params.codec = CodecId::Vorbis;
        params.extra_data = entry.private_data;
        apply_vorbis_headers(params.extra_data, params);
    } else if (codec == "A_OPUS") {
        params.codec = CodecId::Opus;
        params.extra_data = entry.private_data;
        // Opus decodes at 48000 Hz whatever rate the input had, so the container's rate is
        // overridden.
        params.sample_rate = 48000;
    } else if (codec == "A_ALAC") {
        params.codec = CodecId::Alac;
        params.extra_data = entry.private_data;
        apply_alac_cookie(params.extra_data, params);
    } else if (codec == "A_MPEG/L3") {
        params.codec = CodecId::Mp3;
    } else if (codec == "A_MPEG/L2") {
        params.codec = CodecId::Mp2;
    } else if (codec == "A_MPEG/L1") {
        params.codec = CodecId::Mp1;
    } else if (codec == "A_PCM/INT/LIT" || codec == "A_PCM/INT/BIG" ||
               codec == "A_PCM/FLOAT/IEEE") {
        const std::uint32_t bits = params.bits_per_sample.value_or(0);
        // Matroska's 8-bit integer PCM is unsigned, as in WAV.
        const CodecId pcm = linear_pcm_codec(bits, codec == "A_PCM/FLOAT/IEEE", bits != 8);
        // Without a sample width or channel count the frame size is unknown, so such a PCM track
        // keeps its codec unset.
        if (pcm != CodecId::Unknown && params.channels && *params.channels != 0) {
            params.codec = pcm;
            // Byte order has no meaning for single-byte samples.
            params.big_endian = codec == "A_PCM/INT/BIG" && bits > 8;
            // Bytes per frame over all channels: stereo at 24 bits gives 2 * (24 / 8) = 6.
            params.block_align = *params.channels * (bits / 8);
        }
    } else if (codec == "A_WAVPACK4") {
        params.codec = CodecId::WavPack;
        params.extra_data = entry.private_data;
    }
    // Writers put the encoder's sample format in BitDepth; a lossy stream has no sample width.
    switch (params.codec) {
        case CodecId::Aac:
        case CodecId::Vorbis:
        case CodecId::Opus:
        case CodecId::Mp1:
        case CodecId::Mp2:
        case CodecId::Mp3:
            params.bits_per_sample.reset();
            break;
        default:
            break;
    }
    return params;
}

// One cue for one track, already turned into nanoseconds and a file offset. load_cues keeps these
// sorted by time, on which the loop in seek relies.
struct CuePoint {
    std::uint64_t time_ns;
    std::uint64_t track;
    std::uint64_t cluster_position;  // absolute
};

// Where the streaming parse stands: the next element to read and the cluster it is in.
struct StreamState {
    std::uint64_t pos = 0;
    bool in_cluster = false;
    std::uint64_t cluster_end = ebml::kUnknownSize;
    // In timestamp units, not nanoseconds; block_ts_ns applies the scale.
    std::uint64_t cluster_ts = 0;
};

// A parsed header together with what read_block adds. `payload` points into the storage given to
// next_block, so it holds until that storage is filled again.
struct BlockInfo {
    std::uint32_t track = 0;
    std::int16_t relative_ts = 0;
    std::uint8_t flags = 0;
    std::optional<std::uint64_t> duration;  // BlockDuration, in timestamp units
    std::span<const std::uint8_t> payload;  // after the block header, when read
    std::size_t header_bytes = 0;
    std::uint32_t frame_count = 1;
};

// Parses a block's header (track, timestamp, flags, lace count) from its first bytes.
std::optional<BlockInfo> parse_block_header(std::span<const std::uint8_t> data) {
    // The track number is a variable-length integer of up to 8 bytes. With two bytes of timestamp,
    // one of flags and one of lace count, the header is at most 12 bytes, which is what
    // kBlockHeaderPeek provides.
    const auto track = ebml::parse_vint(data);
    if (!track || track->value > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    std::size_t pos = track->length;
    if (data.size() < pos + 3) {
        return std::nullopt;
    }
    BlockInfo info;
    info.track = static_cast<std::uint32_t>(track->value);
    // Signed and big-endian: FF FE is -2, a block two units before its cluster's timestamp.
    info.relative_ts = static_cast<std::int16_t>((data[pos] << 8) | data[pos + 1]);
    info.flags = data[pos + 2];
    pos += 3;
    // The two lacing bits. The count byte exists only when one of them is set; reading it from an
    // unlaced block would swallow the first byte of audio.
    if ((info.flags & 0x06) != 0) {
        if (data.size() < pos + 1) {
            return std::nullopt;
        }
        // Stored as the number of frames less one, so the count runs from 1 to 256 and can be
        // divided by without a zero test.
        info.frame_count = data[pos] + 1u;
        pos += 1;
    }
    info.header_bytes = pos;
    return info;
}

// Splits a block's payload (after the lace count) into `frames`; `sizes` is scratch. Both
// vectors keep their storage from block to block.
Result<void> split_laces(std::span<const std::uint8_t> data, std::uint8_t flags,
                         std::uint32_t count, std::vector<std::uint64_t>& sizes,
                         std::vector<std::span<const std::uint8_t>>& frames) {
    frames.clear();
    sizes.clear();
    const unsigned lacing = (flags >> 1) & 3;
    if (lacing == 0) {
        frames.push_back(data);
        return {};
    }
    std::size_t pos = 0;
    if (lacing == 1) {  // Xiph
        // Sizes are stored for the frames before the last; the last one takes whatever is left.
        // With Xiph lacing 255, 45 means 300, and a frame of exactly 255 bytes is 255, 0.
        for (std::uint32_t i = 0; i + 1 < count; ++i) {
            std::uint64_t size = 0;
            while (true) {
                if (pos >= data.size()) {
                    return malformed("truncated lace sizes");
                }
                const std::uint8_t byte = data[pos++];
                size += byte;
                if (byte != 255) {
                    break;
                }
            }
            sizes.push_back(size);
        }
    } else if (lacing == 3) {  // EBML: a size, then signed differences
        std::int64_t previous = 0;
        for (std::uint32_t i = 0; i + 1 < count; ++i) {
            const auto vint = ebml::parse_vint(data.subspan(pos));
            if (!vint) {
                return malformed("bad lace sizes");
            }
            pos += vint->length;
            std::int64_t size = 0;
            if (i == 0) {
                if (vint->value > std::numeric_limits<std::uint32_t>::max()) {
                    return malformed("bad lace sizes");
                }
                size = static_cast<std::int64_t>(vint->value);
            } else {
                // Differences are stored with an offset that depends on the length of the integer:
                // 63 for one byte, 8191 for two. After a frame of 500 bytes, a one-byte value of
                // 60 means 60 - 63 = -3, so the next frame has 497.
                const std::int64_t bias = (std::int64_t{1} << (7 * vint->length - 1)) - 1;
                size = previous + (static_cast<std::int64_t>(vint->value) - bias);
            }
            // Checked at each step because the next difference builds on this size, and a negative
            // one would turn into a huge unsigned value when stored.
            if (size < 0 || size > static_cast<std::int64_t>(data.size())) {
                return malformed("bad lace sizes");
            }
            sizes.push_back(static_cast<std::uint64_t>(size));
            previous = size;
        }
    } else {  // fixed
        // Equal frames must fill the payload exactly: 300 bytes in 3 frames give 100 each, and 301
        // bytes are refused. `count` is at least 1 here.
        if (data.size() % count != 0) {
            return malformed("uneven fixed lacing");
        }
        sizes.assign(count - 1, data.size() / count);
    }
    // Starts after the size fields, which sit at the front of the same data. `used` stays within
    // the data, so the subtraction in the test below cannot wrap, whereas a sum of sizes could.
    std::uint64_t used = pos;
    for (const auto size : sizes) {
        if (size > data.size() - used) {
            return malformed("laced frames larger than the block");
        }
        frames.push_back(data.subspan(used, size));
        used += size;
    }
    // The last frame is the remainder and may be empty. On success there are exactly `count`
    // frames, which seeking relies on when it skips into a block.
    frames.push_back(data.subspan(used));
    return {};
}

// Call open() once before the other methods. Playback runs from state_, which is an offset rather
// than the position of source_, so seek scans can work on copies of it and leave playback alone
// until they succeed.
class MatroskaReader final : public FormatReader {
  public:
    explicit MatroskaReader(std::unique_ptr<ByteSource> source) : source_(std::move(source)) {
        // Larger than the blocks of most streams, so the size of their blocks varying while
        // they play does not make the storage grow.
        block_bytes_.reserve(kPacketReserve);
    }

    Result<void> open();

    const std::vector<Track>& tracks() const override { return tracks_; }

    // Each frame of the current block in turn; the block's bytes, its frames and the packet
    // keep their storage, so playing allocates nothing per block once they are large enough.
    Result<void> next_packet(Packet& packet) override {
        // Fetches a block once the frames of the current one are used up, and also on the first
        // call and after a seek, when frames_ is empty.
        while (next_frame_ >= frames_.size()) {
            // The old spans point into block_bytes_, which next_block may overwrite or reallocate,
            // so they are dropped first. An error or the end of the file then leaves no stale
            // frames to hand out.
            frames_.clear();
            auto block = next_block(state_, &block_bytes_);
            KESTU_TRY(block);
            KESTU_TRY(split_laces(block->payload, block->flags, block->frame_count, lace_sizes_,
                                  frames_));
            block_ = *block;
            // A seek into the middle of a laced block leaves its frame index here. The exchange
            // applies it to one block and sets it back to 0.
            next_frame_ = std::exchange(skip_frames_, 0);
        }
        // Not null, because next_block returns only blocks whose track extra_of knows.
        const TrackExtra& extra = *extra_of(block_.track);
        // state_ still holds the cluster of this block, as it moves on only when another block is
        // fetched.
        const std::uint64_t ts = block_ts_ns(state_, block_);
        const std::uint64_t duration = frame_duration(block_);
        const auto frame = frames_[next_frame_];
        packet.track_id = block_.track;
        // Frames of a laced block are spaced by their duration: with 20 ms frames in a block at
        // 100 ms, index 2 gets 140 ms. With an unknown duration of 0 they share the block's time.
        packet.ts = clamp_u64(static_cast<i128>(ts) + static_cast<i128>(duration) * next_frame_);
        packet.duration = duration;
        // The stripped prefix goes in front of the frame's own bytes. For a track without header
        // stripping it is empty and the packet is just the frame.
        packet.data.assign(extra.strip_header.begin(), extra.strip_header.end());
        packet.data.insert(packet.data.end(), frame.begin(), frame.end());
        ++next_frame_;
        return {};
    }

    Result<void> seek(std::uint32_t track_id, double seconds) override;

  private:
    // Null means the track is not one of ours, which is how blocks of video tracks are recognised.
    // The index is valid in extras_ because parse_tracks pushes to both vectors together.
    const TrackExtra* extra_of(std::uint32_t track) const {
        for (std::size_t i = 0; i < tracks_.size(); ++i) {
            if (tracks_[i].id == track) {
                return &extras_[i];
            }
        }
        return nullptr;
    }

    std::uint64_t block_ts_ns(const StreamState& st, const BlockInfo& block) const {
        // The addition is signed, since a block may lie before its cluster's timestamp. With a
        // cluster at 1000, a block at -20 and a scale of 1000000, the result is 980000000 ns.
        const i128 ts = static_cast<i128>(st.cluster_ts) + block.relative_ts;
        return clamp_u64(ts * static_cast<i128>(timestamp_scale_));
    }

    // The duration of each frame of a block: its BlockDuration shared among its laced
    // frames, else the track's default duration.
    std::uint64_t frame_duration(const BlockInfo& block) const {
        if (block.duration) {
            // Multiplying before dividing keeps the precision: 50 units of 1000000 ns over 4
            // frames give 12500000 ns each, where dividing the units first would give 12000000.
            return clamp_u64(static_cast<i128>(*block.duration) * timestamp_scale_ /
                             block.frame_count);
        }
        return extra_of(block.track)->default_duration;
    }

    Result<BlockInfo> next_block(StreamState& st, std::vector<std::uint8_t>* storage);
    Result<std::optional<BlockInfo>> read_block(const ebml::Header& header, std::uint64_t body_at,
                                                std::vector<std::uint8_t>* storage);
    Result<std::vector<std::uint8_t>> read_element_body(std::uint64_t offset, std::uint64_t size,
                                                        std::uint64_t cap, const char* what);
    // The same into `body`, whose storage is reused.
    Result<void> read_element_body(std::uint64_t offset, std::uint64_t size, std::uint64_t cap,
                                   const char* what, std::vector<std::uint8_t>& body);
    Result<void> parse_info(std::span<const std::uint8_t> body);
    Result<void> parse_tracks(std::span<const std::uint8_t> body);
    Result<void> parse_seek_head(std::span<const std::uint8_t> body);
    Result<bool> read_master_at(std::uint64_t position, std::uint32_t expected);
    // The steps of open().
    Result<std::uint64_t> read_ebml_header();
    Result<void> find_segment(std::uint64_t pos);
    Result<void> read_segment_head();
    Result<void> read_head_master(std::uint32_t element, std::uint64_t body_at, std::uint64_t size);
    Result<void> read_late_masters();
    void apply_duration();
    void load_cues();
    Result<std::optional<StreamState>> scan_for(StreamState start, std::uint32_t track_id,
                                                std::uint64_t target_ns, std::uint32_t& lace);

    std::unique_ptr<ByteSource> source_;
    // Empty when the source cannot tell its length; truncation then shows as a failed read.
    std::optional<std::uint64_t> file_size_;
    // Offset of the segment's first child. Positions in SeekHead and Cues count from here, not
    // from the start of the file.
    std::uint64_t segment_start_ = 0;
    // Keeps kUnknownSize for a live file. The position tests against it need that constant to lie
    // above real offsets.
    std::uint64_t segment_end_ = ebml::kUnknownSize;
    // Nanoseconds per timestamp unit; this default of one millisecond holds when Info names no
    // scale.
    std::uint64_t timestamp_scale_ = 1000000;
    // In timestamp units, unscaled, because TimestampScale may come after Duration within Info.
    std::optional<double> duration_;
    std::vector<Track> tracks_;
    std::vector<TrackExtra> extras_;
    bool info_seen_ = false;
    bool tracks_seen_ = false;
    std::optional<std::uint64_t> info_position_;
    std::optional<std::uint64_t> tracks_position_;
    // Offset of the Cues element's header, not its body, whether it came from the SeekHead or from
    // meeting the element while reading.
    std::optional<std::uint64_t> cues_position_;
    bool cues_loaded_ = false;
    std::vector<CuePoint> cues_;
    // Where playback and seeks without usable cues begin. It is the offset of the Cluster header,
    // so a fresh StreamState can start there.
    std::uint64_t first_cluster_ = 0;
    StreamState state_;
    // The block being handed out: its bytes, its frames (pointing into them) and the next one.
    std::vector<std::uint8_t> block_bytes_;
    BlockInfo block_;
    std::vector<std::span<const std::uint8_t>> frames_;
    std::vector<std::uint64_t> lace_sizes_;
    std::size_t next_frame_ = 0;
    // Separate from block_bytes_, so reading a timestamp or peeking at a block does not disturb
    // the block being handed out.
    std::vector<std::uint8_t> small_body_;  // block header peeks and cluster timestamps
    std::uint32_t skip_frames_ = 0;  // frames of the next block that a seek stepped over
};

Result<std::vector<std::uint8_t>> MatroskaReader::read_element_body(std::uint64_t offset,
                                                                    std::uint64_t size,
                                                                    std::uint64_t cap,
                                                                    const char* what) {
    std::vector<std::uint8_t> body;
    KESTU_TRY(read_element_body(offset, size, cap, what, body));
    return body;
}

Result<void> MatroskaReader::read_element_body(std::uint64_t offset, std::uint64_t size,
                                               std::uint64_t cap, const char* what,
                                               std::vector<std::uint8_t>& body) {
    // Size and bounds are tested before the resize, so an impossible size is refused without
    // allocating for it.
    if (size == ebml::kUnknownSize) {
        return malformed(std::string(what) + " of unknown size");
    }
    if (size > cap) {
        return malformed(std::string(what) + " is too large");
    }
    // Subtracting from the file size, after making sure `offset` lies within it, avoids the
    // overflow that offset + size could have.
    if (file_size_ && (offset > *file_size_ || size > *file_size_ - offset)) {
        return malformed(std::string(what) + " is truncated");
    }
    body.resize(size);
    KESTU_TRY(source_->seek(offset));
    if (auto r = source_->read_exact(body); !r) {
        // Reached when the file's size is unknown or the file has shrunk. Within an element a
        // missing byte is damage, so it is not passed on as a normal end of file.
        if (r.error().kind == ErrorKind::EndOfFile) {
            return malformed(std::string(what) + " is truncated");
        }
        return std::unexpected(r.error());
    }
    return {};
}

Result<void> MatroskaReader::parse_info(std::span<const std::uint8_t> body) {
    info_seen_ = true;
    return for_each_child(body, [&](const ebml::Element& e) -> Result<void> {
        if (e.id == id::kTimestampScale) {
            const auto scale = ebml::read_uint(e.body).value_or(0);
            // A scale of 0 would put every block at time 0, so the file is refused. An unreadable
            // value is treated the same way.
            if (scale == 0) {
                return malformed("timestamp scale 0");
            }
            timestamp_scale_ = scale;
        } else if (e.id == id::kDuration) {
            const auto duration = ebml::read_float(e.body);
            // A bad duration is ignored instead of failing the file, since playback does not
            // depend on it.
            if (duration && std::isfinite(*duration) && *duration >= 0) {
                duration_ = duration;
            }
        }
        return {};
    });
}

Result<void> MatroskaReader::parse_tracks(std::span<const std::uint8_t> body) {
    tracks_seen_ = true;
    return for_each_child(body, [&](const ebml::Element& e) -> Result<void> {
        if (e.id != id::kTrackEntry) {
            return {};
        }
        auto entry = parse_track_entry(e.body);
        KESTU_TRY(entry);
        if (!*entry) {
            return {};
        }
        const auto number = static_cast<std::uint32_t>((*entry)->number);
        // Blocks name their track by number alone, so two entries with one number could not be
        // told apart.
        if (extra_of(number)) {
            return {};  // a repeated number: the first entry holds
        }
        Track track;
        track.id = number;
        // Packet timestamps are given in nanoseconds, whatever the file's own scale.
        track.time_base = 1000000000;
        track.params = codec_params(**entry);
        tracks_.push_back(std::move(track));
        // Must stay paired with the push to tracks_ above, as extra_of uses one index for both.
        extras_.push_back({(*entry)->default_duration, std::move((*entry)->strip_header)});
        return {};
    });
}

Result<void> MatroskaReader::parse_seek_head(std::span<const std::uint8_t> body) {
    return for_each_child(body, [&](const ebml::Element& seek) -> Result<void> {
        if (seek.id != id::kSeek) {
            return {};
        }
        std::uint32_t target = 0;
        std::optional<std::uint64_t> position;
        auto fields = for_each_child(seek.body, [&](const ebml::Element& field) {
            if (field.id == id::kSeekId) {
                // The payload is the raw ID, and reading it as a big-endian integer gives the same
                // form as the constants in `id`.
                target = static_cast<std::uint32_t>(ebml::read_uint(field.body).value_or(0));
            }
            if (field.id == id::kSeekPosition) {
                position = ebml::read_uint(field.body);
            }
        });
        if (!fields) {
            return fields;
        }
        // An entry without a position, or one that would overflow once made absolute, is passed
        // over; the SeekHead is only a help.
        if (!position || *position > std::numeric_limits<std::uint64_t>::max() - segment_start_) {
            return {};
        }
        const std::uint64_t absolute = segment_start_ + *position;
        // The first entry for an element wins. With the segment's content at 52, a stored position
        // of 200 means offset 252.
        if (target == id::kInfo && !info_position_) {
            info_position_ = absolute;
        }
        if (target == id::kTracks && !tracks_position_) {
            tracks_position_ = absolute;
        }
        if (target == id::kCues && !cues_position_) {
            cues_position_ = absolute;
        }
        return {};
    });
}

// Reads and parses the Info or Tracks element that the SeekHead places at `position`.
Result<bool> MatroskaReader::read_master_at(std::uint64_t position, std::uint32_t expected) {
    KESTU_TRY(source_->seek(position));
    auto header = ebml::read_header(*source_);
    // A stale SeekHead entry may point at something else. That gives false, not an error, and
    // open() then fails only if Tracks is still missing.
    if (!header || header->id != expected) {
        return false;
    }
    auto body = read_element_body(position + header->header_size, header->size,
                                  expected == id::kTracks ? kMaxTracksBytes : kMaxHeaderBytes,
                                  expected == id::kTracks ? "Tracks" : "Info");
    KESTU_TRY(body);
    auto parsed = expected == id::kTracks ? parse_tracks(*body) : parse_info(*body);
    KESTU_TRY(parsed);
    return true;
}

Result<void> MatroskaReader::open() {
    // Comes first because the bounds tests in read_element_body use it.
    file_size_ = source_->size();
    auto segment_search = read_ebml_header();
    KESTU_TRY(segment_search);
    KESTU_TRY(find_segment(*segment_search));
    KESTU_TRY(read_segment_head());
    KESTU_TRY(read_late_masters());
    if (!tracks_seen_) {
        return malformed("no Tracks");
    }
    // Needs the final timestamp scale and track list, so it follows the late masters.
    apply_duration();
    state_.pos = first_cluster_;
    return {};
}

// The EBML header, which must name a Matroska or WebM document; where the element after it
// starts.
Result<std::uint64_t> MatroskaReader::read_ebml_header() {
    const auto not_matroska = std::unexpected(Error{ErrorKind::Unsupported, "not a Matroska file"});
    auto ebml_header = ebml::read_header(*source_);
    // Reported as Unsupported rather than Malformed: the bytes are simply another format.
    if (!ebml_header || ebml_header->id != id::kEbml) {
        return not_matroska;
    }
    // The header size serves as the body's offset, so the source must stand at its start when
    // open() is called.
    auto header_body = read_element_body(ebml_header->header_size, ebml_header->size,
                                         kMaxHeaderBytes, "EBML header");
    KESTU_TRY(header_body);
    // The format's default, used when the header leaves the document type out.
    std::string doc_type = "matroska";
    KESTU_TRY(for_each_child(*header_body, [&](const ebml::Element& e) {
        if (e.id == id::kDocType) {
            doc_type = ebml::read_string(e.body);
        }
    }));
    if (doc_type != "matroska" && doc_type != "webm") {
        return std::unexpected(Error{ErrorKind::Unsupported, "EBML document type " + doc_type});
    }
    return ebml_header->header_size + ebml_header->size;
}

// The segment: the first one in the file from `pos` on.
Result<void> MatroskaReader::find_segment(std::uint64_t pos) {
    while (true) {
        KESTU_TRY(source_->seek(pos));
        auto header = ebml::read_header(*source_);
        if (!header) {
            if (header.error().kind == ErrorKind::EndOfFile) {
                return malformed("no Segment");
            }
            return std::unexpected(header.error());
        }
        if (header->id == id::kSegment) {
            // Set before SeekHead or Cues are parsed, because their positions are relative to it.
            segment_start_ = pos + header->header_size;
            if (header->size != ebml::kUnknownSize) {
                segment_end_ = segment_start_ + header->size;
            }
            return {};
        }
        // Without a size there is no way to step over the element and look further.
        if (header->size == ebml::kUnknownSize) {
            return malformed("no Segment");
        }
        pos += header->header_size + header->size;
    }
}

// Everything before the first cluster: the SeekHead, Info and Tracks read, the Cues' place
// noted; the first cluster's place (or where the reading stopped) kept.
Result<void> MatroskaReader::read_segment_head() {
    std::uint64_t pos = segment_start_;
    // Marks that no cluster has been found yet; the test after the loop replaces it with the place
    // where reading stopped.
    first_cluster_ = ebml::kUnknownSize;
    while (pos < segment_end_ && (!file_size_ || pos < *file_size_)) {
        KESTU_TRY(source_->seek(pos));
        auto header = ebml::read_header(*source_);
        if (!header) {
            if (header.error().kind == ErrorKind::EndOfFile) {
                break;
            }
            return std::unexpected(header.error());
        }
        if (header->id == id::kCluster) {
            first_cluster_ = pos;
            break;
        }
        const std::uint64_t body_at = pos + header->header_size;
        // Clusters were handled above, so what remains here needs a size to be skipped or read
        // whole.
        if (header->size == ebml::kUnknownSize) {
            return malformed("element of unknown size in the Segment");
        }
        if (header->id == id::kSeekHead || header->id == id::kInfo || header->id == id::kTracks) {
            KESTU_TRY(read_head_master(header->id, body_at, header->size));
        } else if (header->id == id::kCues && !cues_position_) {
            cues_position_ = pos;
        }
        if (header->size > std::numeric_limits<std::uint64_t>::max() - body_at) {
            // The next position would overflow, so reading stops here and first_cluster_ takes
            // this element's offset.
            break;
        }
        pos = body_at + header->size;
    }
    if (first_cluster_ == ebml::kUnknownSize) {
        first_cluster_ = pos;
    }
    return {};
}

// One SeekHead, Info or Tracks element of the segment's head; a second Info or Tracks is read
// but passed over.
Result<void> MatroskaReader::read_head_master(std::uint32_t element, std::uint64_t body_at,
                                              std::uint64_t size) {
    const bool is_tracks = element == id::kTracks;
    const char* what = is_tracks ? "Tracks" : element == id::kInfo ? "Info" : "SeekHead";
    auto body =
        read_element_body(body_at, size, is_tracks ? kMaxTracksBytes : kMaxHeaderBytes, what);
    KESTU_TRY(body);
    if (element == id::kSeekHead) {
        return parse_seek_head(*body);
    }
    if (element == id::kInfo && !info_seen_) {
        return parse_info(*body);
    }
    if (element == id::kTracks && !tracks_seen_) {
        return parse_tracks(*body);
    }
    return {};
}

// Some writers put Info or Tracks after the clusters, with a SeekHead entry pointing there.
Result<void> MatroskaReader::read_late_masters() {
    if (!info_seen_ && info_position_) {
        KESTU_TRY(read_master_at(*info_position_, id::kInfo));
    }
    if (!tracks_seen_ && tracks_position_) {
        // Without this, a file whose Tracks follow its clusters would be rejected by open(). The
        // bool result is not needed, as tracks_seen_ shows whether it worked.
        KESTU_TRY(read_master_at(*tracks_position_, id::kTracks));
    }
    return {};
}

// The segment's duration as each track's frame count, where the track has a rate.
void MatroskaReader::apply_duration() {
    if (!duration_) {
        return;
    }
    // 5000 units of 1000000 ns are 5 seconds, which at 48000 Hz makes 240000 frames.
    const double seconds = *duration_ * static_cast<double>(timestamp_scale_) / 1e9;
    for (auto& track : tracks_) {
        if (!track.params.sample_rate) {
            continue;
        }
        const double frames = std::round(seconds * *track.params.sample_rate);
        // Just under 2 to the power of 64, about 1.845e19; converting a larger double to the
        // integer type would be undefined.
        if (frames < 1.8e19) {
            track.params.n_frames = static_cast<std::uint64_t>(frames);
        }
    }
}

// Reads on from `st` to the next block of one of our tracks. With `storage` the block is read
// whole and its payload points into storage; without, only its header is read (seek scans).
Result<BlockInfo> MatroskaReader::next_block(StreamState& st, std::vector<std::uint8_t>* storage) {
    while (true) {
        // A cluster of known size ends by position, before the next header is read, so that its
        // successor is not taken for a child.
        if (st.in_cluster && st.cluster_end != ebml::kUnknownSize && st.pos >= st.cluster_end) {
            st.in_cluster = false;
        }
        if (st.pos >= segment_end_ || (file_size_ && st.pos >= *file_size_)) {
            return end_of_file();
        }
        // Seeking on each round makes `st` the sole record of the place; scans and body reads may
        // leave the source elsewhere.
        KESTU_TRY(source_->seek(st.pos));
        auto header = ebml::read_header(*source_);
        KESTU_TRY(header);
        const std::uint64_t body_at = st.pos + header->header_size;

        // Tested before the unknown-size check, as a cluster may lack a size. A new Cluster header
        // also closes an open cluster of unknown size.
        if (header->id == id::kCluster) {
            st.in_cluster = true;
            st.cluster_ts = 0;
            st.cluster_end =
                header->size == ebml::kUnknownSize ? ebml::kUnknownSize : body_at + header->size;
            // Steps into the cluster rather than over it, so the next rounds read its children one
            // by one.
            st.pos = body_at;
            continue;
        }
        // Another document or segment starts here, with its own tracks and scale, so this stream
        // is over.
        if (header->id == id::kEbml || header->id == id::kSegment) {
            return end_of_file();
        }
        if (st.in_cluster && st.cluster_end == ebml::kUnknownSize && is_top_level(header->id)) {
            st.in_cluster = false;  // the end of a cluster of unknown size
        }
        if (header->size == ebml::kUnknownSize) {
            return malformed("element of unknown size");
        }
        if (header->size > std::numeric_limits<std::uint64_t>::max() - body_at) {
            return malformed("element size out of range");
        }
        const std::uint64_t element_end = body_at + header->size;
        if (!st.in_cluster) {
            if (header->id == id::kCues && !cues_position_) {
                // Cues after the clusters may have no SeekHead entry; noting their place here lets
                // a first seek later on use them.
                cues_position_ = st.pos;
            }
            st.pos = element_end;
            continue;
        }
        if (st.cluster_end != ebml::kUnknownSize && element_end > st.cluster_end) {
            return malformed("element larger than its cluster");
        }
        // A file cut off in its last element is reported as ended, so playback finishes after the
        // last whole block instead of failing.
        const bool truncated = file_size_ && element_end > *file_size_;

        if (header->id == id::kTimestamp) {
            // Integers in EBML take at most 8 bytes, hence the cap.
            auto body = read_element_body(body_at, header->size, 8, "cluster timestamp",
                                          small_body_);
            if (!body) {
                return truncated ? end_of_file() : std::unexpected(body.error());
            }
            st.cluster_ts = ebml::read_uint(small_body_).value_or(0);
            st.pos = element_end;
            continue;
        }
        if (header->id != id::kSimpleBlock && header->id != id::kBlockGroup) {
            st.pos = element_end;
            continue;
        }
        // Comes after the skip of other elements: one of those running past the file just moves
        // `pos`, and the test at the top of the loop then ends the stream.
        if (truncated) {
            return end_of_file();  // the file ends inside this block
        }
        // Tested here as well as in read_element_body because a SimpleBlock may be merely peeked
        // at, which would not show its full size.
        if (header->size > kMaxBlockBytes) {
            return malformed("block is too large");
        }

        auto block = read_block(*header, body_at, storage);
        KESTU_TRY(block);
        // Moves on for skipped blocks too, so a block of another track leads to the next round.
        st.pos = element_end;
        if (*block) {
            return std::move(**block);
        }
    }
}

// The SimpleBlock or BlockGroup whose body starts at `body_at`; none when it holds no block of
// one of our tracks. With `storage` the block is read whole and its payload points into storage.
Result<std::optional<BlockInfo>> MatroskaReader::read_block(const ebml::Header& header,
                                                            std::uint64_t body_at,
                                                            std::vector<std::uint8_t>* storage) {
    std::optional<std::uint64_t> duration;
    std::optional<BlockInfo> info;
    std::vector<std::uint8_t> local;
    // Scans pass no storage. A block group must still be read to find its track, so it goes into
    // `local`, and the result then carries no payload that could point into it.
    std::vector<std::uint8_t>& bytes = storage ? *storage : local;
    std::span<const std::uint8_t> block_bytes;
    if (header.id == id::kSimpleBlock) {
        // Peek at the header first, so blocks of other tracks are never read whole.
        KESTU_TRY(read_element_body(body_at,
                                    std::min<std::uint64_t>(header.size, kBlockHeaderPeek),
                                    kMaxBlockBytes, "block", small_body_));
        // The flags and counts come from the peek; the payload is set at the end from the full
        // bytes, which begin with the same header.
        info = parse_block_header(small_body_);
        if (!info) {
            return malformed("bad block header");
        }
        if (!extra_of(info->track)) {
            return std::optional<BlockInfo>();
        }
        if (storage) {
            KESTU_TRY(read_element_body(body_at, header.size, kMaxBlockBytes, "block", bytes));
            block_bytes = bytes;
        }
    } else {
        // Read whole even for other tracks, because the Block may stand anywhere within the group,
        // before or after its BlockDuration.
        KESTU_TRY(read_element_body(body_at, header.size, kMaxBlockBytes, "block group", bytes));
        auto group = for_each_child(bytes, [&](const ebml::Element& e) {
            if (e.id == id::kBlock) {
                block_bytes = e.body;
            }
            if (e.id == id::kBlockDuration) {
                duration = ebml::read_uint(e.body);
            }
        });
        KESTU_TRY(group);
        // A group without a Block has nothing to play and is passed over, not treated as damage.
        if (block_bytes.empty()) {
            return std::optional<BlockInfo>();
        }
        info = parse_block_header(block_bytes);
        if (!info) {
            return malformed("bad block header");
        }
        if (!extra_of(info->track)) {
            return std::optional<BlockInfo>();
        }
    }
    // Stays empty for a SimpleBlock, which has no such field, so frame_duration falls back to the
    // track's default.
    info->duration = duration;
    if (storage) {
        info->payload = block_bytes.subspan(info->header_bytes);
    }
    return info;
}

// Run from seek, so a file that is just played through never reads its cues. Failures are silent
// and leave cues_ empty, since cues merely shorten the scan.
void MatroskaReader::load_cues() {
    if (cues_loaded_) {
        return;
    }
    // Set before the work, so a file with missing or broken cues is tried once and not again on
    // each seek.
    cues_loaded_ = true;
    if (!cues_position_) {
        return;
    }
    if (!source_->seek(*cues_position_)) {
        return;
    }
    auto header = ebml::read_header(*source_);
    if (!header || header->id != id::kCues) {
        return;
    }
    auto body = read_element_body(*cues_position_ + header->header_size, header->size,
                                  kMaxCuesBytes, "Cues");
    if (!body) {
        return;  // broken cues: seeks scan the clusters instead
    }
    // Filled locally and moved to cues_ at the end, so a list that breaks off halfway is not used.
    std::vector<CuePoint> cues;
    auto points = for_each_child(*body, [&](const ebml::Element& point) -> Result<void> {
        if (point.id != id::kCuePoint) {
            return {};
        }
        std::optional<std::uint64_t> time;
        // Collected until the whole point is read, because its time may come after the positions.
        // A point without a time adds nothing.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> positions;
        auto fields = for_each_child(point.body, [&](const ebml::Element& field) {
            if (field.id == id::kCueTime) {
                time = ebml::read_uint(field.body);
            }
            if (field.id != id::kCueTrackPositions) {
                return Result<void>{};
            }
            std::uint64_t track = 0;
            std::optional<std::uint64_t> cluster;
            auto inner = for_each_child(field.body, [&](const ebml::Element& e) {
                if (e.id == id::kCueTrack) {
                    track = ebml::read_uint(e.body).value_or(0);
                }
                if (e.id == id::kCueClusterPosition) {
                    cluster = ebml::read_uint(e.body);
                }
            });
            if (inner && cluster &&
                *cluster <= std::numeric_limits<std::uint64_t>::max() - segment_start_) {
                positions.emplace_back(track, segment_start_ + *cluster);
            }
            return inner;
        });
        if (!fields) {
            return fields;
        }
        if (time) {
            const std::uint64_t time_ns = clamp_u64(static_cast<i128>(*time) * timestamp_scale_);
            for (const auto& [track, cluster] : positions) {
                cues.push_back({time_ns, track, cluster});
            }
        }
        return {};
    });
    if (!points) {
        return;  // broken cues: seeks scan the clusters instead
    }
    // seek stops at the first cue past its target, which needs rising times. The stable sort keeps
    // file order among equal times.
    std::stable_sort(cues.begin(), cues.end(),
                     [](const CuePoint& a, const CuePoint& b) { return a.time_ns < b.time_ns; });
    cues_ = std::move(cues);
}

// Scans from `start` for the block of `track_id` holding `target_ns`: the state just before
// it, with `lace` the frame within it. Nothing when the track has no block from there on.
Result<std::optional<StreamState>> MatroskaReader::scan_for(StreamState start,
                                                            std::uint32_t track_id,
                                                            std::uint64_t target_ns,
                                                            std::uint32_t& lace) {
    StreamState st = start;
    std::optional<StreamState> found;
    std::uint32_t found_lace = 0;
    while (true) {
        // Taken right before each call, so next_block started from it returns this same block.
        // That is what makes the saved state a place to resume from.
        const StreamState before = st;
        auto block = next_block(st, nullptr);
        if (!block) {
            if (block.error().kind == ErrorKind::EndOfFile) {
                break;
            }
            return std::unexpected(block.error());
        }
        if (block->track != track_id) {
            continue;
        }
        // `before` may sit ahead of the cluster's timestamp; the block's own state is `st`.
        const std::uint64_t ts = block_ts_ns(st, *block);
        const std::uint64_t duration = frame_duration(*block);
        bool past = false;
        // Keeps the last frame that starts at or before the target. For a block at 100 ms with
        // three 20 ms frames and a target of 130 ms, frames 0 and 1 (100 and 120 ms) pass, frame 2
        // at 140 ms stops the loop, and `lace` ends as 1.
        for (std::uint32_t i = 0; i < block->frame_count; ++i) {
            const std::uint64_t frame_ts =
                clamp_u64(static_cast<i128>(ts) + static_cast<i128>(duration) * i);
            if (frame_ts > target_ns) {
                past = true;
                break;
            }
            found = before;
            found_lace = i;
        }
        // Nothing is found when the first frame of the first block is already late, for example a
        // target of 0 in a track that begins at 5 ms.
        if (!found) {
            // The first block already starts after the target: land on it.
            found = before;
            found_lace = 0;
            break;
        }
        if (past) {
            break;
        }
    }
    // When the scan runs to the end of the file, this is the last frame of the track, so a target
    // beyond the end lands there.
    lace = found_lace;
    return found;
}

Result<void> MatroskaReader::seek(std::uint32_t track_id, double seconds) {
    if (!extra_of(track_id)) {
        return std::unexpected(Error{ErrorKind::Seek, "no track " + std::to_string(track_id)});
    }
    // Written as a negated comparison so that NaN is refused along with negative times.
    if (!(seconds >= 0)) {
        return std::unexpected(Error{ErrorKind::Seek, "invalid seek time"});
    }
    const double ns = std::floor(seconds * 1e9);
    // Times too large for the integer, infinity included, become the largest target, which leads
    // to the last frame.
    const std::uint64_t target =
        ns >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(ns);
    load_cues();

    // A cue points at a Cluster header, and so does first_cluster_ when there is a cluster, so the
    // default state outside a cluster fits both; next_block fills in the rest.
    StreamState start;
    start.pos = first_cluster_;
    // The last cue at or before the target, preferring cues of the track itself.
    const bool track_has_cues = std::any_of(cues_.begin(), cues_.end(),
                                            [&](const CuePoint& c) { return c.track == track_id; });
    // With cues at 0, 5 and 10 seconds and a target of 7, the start becomes the cluster of the
    // 5-second cue. With no cue before the target, the first cluster stays.
    for (const auto& cue : cues_) {
        if (cue.time_ns > target) {
            break;
        }
        if (!track_has_cues || cue.track == track_id) {
            start.pos = cue.cluster_position;
        }
    }

    std::uint32_t lace = 0;
    auto found = scan_for(start, track_id, target, lace);
    // Covers a failed scan as well as one that met no block of the track. When the scan already
    // began at the first cluster, a second one would give the same result and is left out.
    if ((!found || !*found) && start.pos != first_cluster_) {
        // Cues that point nowhere useful: scan the clusters from the start.
        start = StreamState{};
        start.pos = first_cluster_;
        found = scan_for(start, track_id, target, lace);
    }
    // The reader's own state is untouched up to here, so after a failed seek playback can go on
    // from where it was.
    if (!found) {
        return std::unexpected(Error{ErrorKind::Seek, found.error().text});
    }
    // Drops the remaining frames of the old block, making next_packet fetch one from the new
    // state.
    frames_.clear();
    next_frame_ = 0;
    if (*found) {
        state_ = **found;
        // next_packet starts the block at this frame. It applies to the right block because the
        // state was saved directly before it.
        skip_frames_ = lace;
    } else {
        // No block of the track from the start on: the track is over.
        state_ = StreamState{};
        // A position at which next_block reports the end of the file at once, whichever of the two
        // limits is known.
        state_.pos = segment_end_ != ebml::kUnknownSize ? segment_end_
                                                        : file_size_.value_or(ebml::kUnknownSize);
        skip_frames_ = 0;
    }
    return {};
}

}  // namespace

Result<std::unique_ptr<FormatReader>> open_matroska(std::unique_ptr<ByteSource> source) {
    auto reader = std::make_unique<MatroskaReader>(std::move(source));
    // On failure the reader is destroyed along with the source it took over, so the caller cannot
    // try another format on the same source object.
    KESTU_TRY(reader->open());
    return std::unique_ptr<FormatReader>(std::move(reader));
}

}  // namespace kestu::decoder::native
