/*
 * Identifies what a byte source holds from its leading bytes and opens the matching reader over
 * it. detect_reader tests container magics on the first 64 KiB, then steps over ID3v2 tags and
 * searches for runs of MPEG or ADTS frames; open_reader rewinds the source and hands its ownership
 * to the reader chosen. In the raw search, find_frame_sync looks for bytes that parse as a header
 * and frame_run_ok walks on from them by frame length, both through parse_sync, which hides the
 * difference between the two formats. Every probe read names an absolute offset, so the helpers
 * share the source without restoring its position.
 */
#include "decoder/native/probe.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/expected.hpp"
#include "base/text.hpp"
#include "decoder/native/adts_reader.hpp"
#include "decoder/native/caf_reader.hpp"
#include "decoder/native/flac_reader.hpp"
#include "decoder/native/mpeg_reader.hpp"
#include "decoder/native/sndfile_reader.hpp"
#include "decoder/native/vorbis_reader.hpp"

namespace kestu::decoder::native {

namespace {

// How far the probe looks for the first frame of a raw MPEG or ADTS stream.
constexpr std::size_t kHeadBytes = 64 * 1024;
// Frames in a row that make junk followed by a sync word count as a raw stream.
constexpr int kRunAfterJunk = 3;
// Frames in a row needed when the stream starts right at the beginning or after an ID3 tag.
constexpr int kRunAtStart = 2;
// More ID3v2 tags than this in a row is not a real file.
constexpr int kMaxTags = 8;

Error unsupported(std::string text) {
    return Error{ErrorKind::Unsupported, std::move(text)};
}

Error no_reader(std::string_view why) {
    return unsupported(std::string("no reader accepts the file (") + std::string(why) + ")");
}

// The size test comes first, so a position past the end answers false; detect_ogg relies on this
// when a page runs beyond the head.
bool starts_with(std::span<const std::uint8_t> bytes, std::string_view magic, std::size_t at = 0) {
    return bytes.size() >= at + magic.size() &&
           std::memcmp(bytes.data() + at, magic.data(), magic.size()) == 0;
}

// Loops because one read may deliver less than asked. A result shorter than `count`, even an empty
// one, means that the source ended and is not an error, so callers check the size.
Result<std::vector<std::uint8_t>> read_at(ByteSource& source, std::uint64_t offset,
                                          std::size_t count) {
    KESTU_TRY(source.seek(offset));
    std::vector<std::uint8_t> bytes(count);
    std::size_t filled = 0;
    while (filled < count) {
        auto got = source.read(std::span(bytes).subspan(filled));
        KESTU_TRY(got);
        if (*got == 0) {
            break;
        }
        filled += *got;
    }
    bytes.resize(filled);
    return bytes;
}

// Wave64 opens with a 16-byte GUID whose first four bytes spell "riff" in lower case. The other
// twelve are compared as well, so that the text alone is not enough.
bool is_wave64(std::span<const std::uint8_t> head) {
    static constexpr std::array<std::uint8_t, 12> kRiffGuidTail = {
        0x2E, 0x91, 0xCF, 0x11, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00};
    return starts_with(head, "riff") && head.size() >= 16 &&
           std::equal(kRiffGuidTail.begin(), kRiffGuidTail.end(), head.begin() + 4);
}

// The first box has a big-endian size in bytes 0 to 3 and its type in bytes 4 to 7. Types other
// than "ftyp" are accepted too, so a file that opens directly with "moov" or "mdat" is still
// recognised.
bool is_iso_bmff(std::span<const std::uint8_t> head) {
    static constexpr std::array<std::string_view, 8> kFirstBoxes = {"ftyp", "moov", "mdat", "free",
                                                                    "skip", "wide", "pnot", "uuid"};
    if (head.size() < 8) {
        return false;
    }
    const std::uint32_t size = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                               (std::uint32_t{head[2]} << 8) | head[3];
    // 0: the box runs to the end of the file; 1: a 64-bit size follows.
    if (size != 0 && size != 1 && size < 8) {
        // A size of 2 to 7 could not even cover the box's own 8-byte header.
        return false;
    }
    return std::any_of(kFirstBoxes.begin(), kFirstBoxes.end(),
                       [&](std::string_view box) { return starts_with(head, box, 4); });
}

// The audio codec of the Ogg stream, from the first packet of each stream's first page.
Result<DetectedFormat> detect_ogg(std::span<const std::uint8_t> head) {
    // Opus is only noted, not reported at once, because a later stream in the same file may be
    // Vorbis or FLAC, which have readers.
    bool saw_opus = false;
    std::size_t at = 0;
    // The fixed part of an Ogg page header is 27 bytes: byte 5 holds the flags and byte 26 the
    // number of entries in the segment table after it.
    while (starts_with(head, "OggS", at) && head.size() >= at + 27) {
        const std::uint8_t header_type = head[at + 5];
        if ((header_type & 0x02) == 0) {
            break;  // past the beginning-of-stream pages
        }
        const std::size_t segments = head[at + 26];
        if (head.size() < at + 27 + segments) {
            break;
        }
        // The body length is the sum of the segment table: entries 255 and 45 make 300 bytes, and
        // the next page begins right after them.
        std::size_t body = 0;
        for (std::size_t i = 0; i < segments; ++i) {
            body += head[at + 27 + i];
        }
        const std::size_t packet = at + 27 + segments;
        if (starts_with(head, "\x01vorbis", packet)) {
            return DetectedFormat{ReaderKind::OggVorbis};
        }
        if (starts_with(head,
                        "\x7F"
                        "FLAC",
                        packet)) {
            return DetectedFormat{ReaderKind::OggFlac};
        }
        if (starts_with(head, "OpusHead", packet)) {
            saw_opus = true;
        }
        at = packet + body;
    }
    if (saw_opus) {
        return std::unexpected(no_built_in_decoder("Opus"));
    }
    return std::unexpected(no_reader("an Ogg stream without Vorbis or FLAC audio"));
}

// Expects lower case without the dot; detect_reader lowers the extension before it asks.
bool is_mpeg_extension(std::string_view ext) {
    return ext == "mp3" || ext == "mp2" || ext == "mp1" || ext == "mpa" || ext == "mpga";
}

bool is_adts_extension(std::string_view ext) {
    return ext == "aac" || ext == "adts";
}

// The common form of both header types: frame_bytes leads to the next header, and signature tells
// whether that header belongs to the same stream.
struct SyncHeader {
    bool valid = false;
    std::uint32_t frame_bytes = 0;
    // What must stay the same from frame to frame.
    std::uint32_t signature = 0;
};

SyncHeader parse_sync(SyncKind kind, std::span<const std::uint8_t> bytes) {
    if (kind == SyncKind::Mpeg) {
        const auto header = parse_mpeg_header(bytes);
        if (!header) {
            return {};
        }
        // Layer III at 44100 Hz gives 0x0300AC44. The MPEG version needs no bits of its own, since
        // no two versions share a sample rate. Bitrate and channel mode are left out, so a stream
        // with a variable bitrate still counts as alike.
        return {true, header->frame_bytes,
                static_cast<std::uint32_t>(header->layer) << 24 | header->sample_rate};
    }
    const auto header = parse_adts_header(bytes);
    if (!header) {
        return {};
    }
    // One byte for each field: object type 2 at rate index 4 with channel configuration 2 gives
    // 0x020402.
    return {true, header->frame_bytes,
            std::uint32_t{header->object_type} << 16 |
                std::uint32_t{header->sample_rate_index} << 8 | header->channel_config};
}

// Whether `run` valid, alike frames follow one another from `offset` (fewer if the source
// ends after the last of them).
Result<bool> frame_run_ok(ByteSource& source, SyncKind kind, std::uint64_t offset, int run) {
    // The size may be unknown; the empty read further down then marks the end instead.
    const auto size = source.size();
    std::optional<std::uint32_t> signature;
    std::uint64_t at = offset;
    for (int count = 0; count < run; ++count) {
        // A run may end with the source, but not with a frame that the source cuts short.
        if (count > 0 && size && at >= *size) {
            return at == *size;
        }
        // Enough for either parser: parse_mpeg_header needs 4 bytes and parse_adts_header 7.
        auto bytes = read_at(source, at, 9);
        KESTU_TRY(bytes);
        if (bytes->empty() && count > 0) {
            return true;
        }
        const SyncHeader header = parse_sync(kind, *bytes);
        // The first header sets the signature and later ones must match it. A chance sync word may
        // parse once, but its frame length seldom leads to another header of the same kind.
        if (!header.valid || (signature && *signature != header.signature)) {
            return false;
        }
        signature = header.signature;
        at += header.frame_bytes;
    }
    return true;
}

}  // namespace

std::optional<std::uint64_t> id3v2_tag_size(std::span<const std::uint8_t> head) {
    // Neither version byte of a real tag is 0xFF, so such a value means that the letters "ID3" are
    // there by chance.
    if (head.size() < 10 || !starts_with(head, "ID3") || head[3] == 0xFF || head[4] == 0xFF) {
        return std::nullopt;
    }
    for (int i = 6; i < 10; ++i) {
        if ((head[i] & 0x80) != 0) {
            return std::nullopt;  // the size is a sync-safe integer
        }
    }
    // Each byte carries 7 bits: 00 00 02 01 make 2 * 128 + 1 = 257. With the 10-byte header the
    // tag takes 267 bytes, or 277 with a footer, which the body size does not include.
    const std::uint64_t body = (std::uint64_t{head[6]} << 21) | (std::uint64_t{head[7]} << 14) |
                               (std::uint64_t{head[8]} << 7) | head[9];
    const bool footer = (head[5] & 0x10) != 0;
    return 10 + body + (footer ? 10 : 0);
}

std::optional<MpegFrameHeader> parse_mpeg_header(std::span<const std::uint8_t> bytes) {
    // The sync word is eleven set bits: the whole first byte and the top three bits of the second.
    if (bytes.size() < 4 || bytes[0] != 0xFF || (bytes[1] & 0xE0) != 0xE0) {
        return std::nullopt;
    }
    const int version_bits = (bytes[1] >> 3) & 0x03;  // 0: 2.5, 1: reserved, 2: 2, 3: 1
    const int layer_bits = (bytes[1] >> 1) & 0x03;    // 0: reserved, 1: III, 2: II, 3: I
    const int bitrate_index = (bytes[2] >> 4) & 0x0F;
    const int rate_index = (bytes[2] >> 2) & 0x03;
    const int padding = (bytes[2] >> 1) & 0x01;
    const int mode = (bytes[3] >> 6) & 0x03;
    // These checks also keep the table lookups below in bounds: layer bits 0 would give layer 4,
    // and bitrate index 15 and rate index 3 lie past the last column.
    if (version_bits == 1 || layer_bits == 0 || bitrate_index == 0 || bitrate_index == 15 ||
        rate_index == 3 || (bytes[3] & 0x03) == 2 /* reserved emphasis */) {
        return std::nullopt;
    }
    static constexpr std::uint16_t kBitrates[2][3][15] = {
        // MPEG-1: layers I, II, III
        {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
         {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
         {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
        // MPEG-2 and 2.5
        {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
    static constexpr std::uint32_t kRates[3][3] = {
        {44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};
    const bool mpeg1 = version_bits == 3;
    // The field counts down, so layer bits 1 mean Layer III and 3 mean Layer I.
    const int layer = 4 - layer_bits;
    const std::uint32_t bitrate = kBitrates[mpeg1 ? 0 : 1][layer - 1][bitrate_index] * 1000U;
    const std::uint32_t rate = kRates[mpeg1 ? 0 : (version_bits == 2 ? 1 : 2)][rate_index];
    std::uint32_t frame_bytes = 0;
    if (layer == 1) {
        frame_bytes = (12 * bitrate / rate + static_cast<std::uint32_t>(padding)) * 4;
    } else if (layer == 3 && !mpeg1) {
        // These Layer III frames hold 576 samples, half as many as in MPEG-1, hence 576 / 8 = 72:
        // 64 kbit/s at 22050 Hz gives 208 bytes.
        frame_bytes = 72 * bitrate / rate + static_cast<std::uint32_t>(padding);
    } else {
        // 1152 samples / 8 bits = 144: 128 kbit/s at 44100 Hz gives 417 bytes, or 418 with
        // padding.
        frame_bytes = 144 * bitrate / rate + static_cast<std::uint32_t>(padding);
    }
    if (frame_bytes < 4) {
        return std::nullopt;
    }
    // Mode 3 is single channel; stereo, joint stereo and dual channel all carry two.
    return MpegFrameHeader{layer, rate, mode == 3 ? 1U : 2U, frame_bytes};
}

std::optional<AdtsFrameHeader> parse_adts_header(std::span<const std::uint8_t> bytes) {
    // The mask wants the rest of the sync word set and both layer bits clear, and leaves the
    // version bit free. parse_mpeg_header refuses clear layer bits, so no header passes both
    // parsers.
    if (bytes.size() < 7 || bytes[0] != 0xFF || (bytes[1] & 0xF6) != 0xF0) {
        return std::nullopt;
    }
    static constexpr std::uint32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                 22050, 16000, 12000, 11025, 8000,  7350};
    const bool protection_absent = (bytes[1] & 0x01) != 0;
    AdtsFrameHeader header;
    header.object_type = static_cast<std::uint8_t>(((bytes[2] >> 6) & 0x03) + 1);
    header.sample_rate_index = (bytes[2] >> 2) & 0x0F;
    // The three bits straddle two bytes: the low bit of byte 2 is the highest, and the top two
    // bits of byte 3 follow.
    header.channel_config = static_cast<std::uint8_t>(((bytes[2] & 0x01) << 2) | (bytes[3] >> 6));
    // The 13-bit length spans three bytes: 0x50, 0x2E, 0x7F give 0 + 368 + 3 = 371.
    header.frame_bytes =
        (std::uint32_t{bytes[3] & 0x03U} << 11) | (std::uint32_t{bytes[4]} << 3) | (bytes[5] >> 5);
    header.raw_blocks = (bytes[6] & 0x03U) + 1;
    header.header_bytes = protection_absent ? 7 : 9;
    // Indexes from 13 on have no entry in kRates, and a frame no longer than its header holds no
    // audio.
    if (header.sample_rate_index >= 13 || header.frame_bytes <= header.header_bytes) {
        return std::nullopt;
    }
    header.sample_rate = kRates[header.sample_rate_index];
    return header;
}

// Tests candidates in two stages: the cheap header parse runs on bytes already in memory, and only
// those that pass cost the extra reads of frame_run_ok. Candidates are tried in rising order, so
// the first success is the lowest offset.
Result<std::optional<std::uint64_t>> find_frame_sync(ByteSource& source, SyncKind kind,
                                                     std::uint64_t from, std::uint64_t limit,
                                                     int run) {
    constexpr std::size_t kChunk = 64 * 1024;
    std::uint64_t scanned = 0;
    while (scanned < limit) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, limit - scanned));
        // A few bytes more, so a header that starts at the chunk's end is still seen whole.
        auto chunk = read_at(source, from + scanned, want + 8);
        KESTU_TRY(chunk);
        if (chunk->size() < 4) {
            return std::nullopt;
        }
        // Only the first `want` bytes count as possible starts; the extra ones come up again at
        // the head of the next chunk.
        const std::size_t last = std::min(want, chunk->size());
        for (std::size_t i = 0; i < last; ++i) {
            if ((*chunk)[i] != 0xFF) {
                continue;
            }
            const auto rest = std::span<const std::uint8_t>(*chunk).subspan(i);
            if (!parse_sync(kind, rest).valid) {
                continue;
            }
            // This moves the source, which does no harm: the chunk is a copy, and the next one is
            // read from an absolute offset.
            auto ok = frame_run_ok(source, kind, from + scanned + i, run);
            KESTU_TRY(ok);
            if (*ok) {
                return from + scanned + i;
            }
        }
        if (chunk->size() <= want) {
            return std::nullopt;  // the source ended inside this chunk
        }
        scanned += want;
    }
    return std::nullopt;
}

// Exact magics are tested before the search for raw frames, because a container's data may itself
// hold runs of MPEG or ADTS frames that the search would find.
Result<DetectedFormat> detect_reader(ByteSource& source,
                                     std::optional<std::string_view> extension) {
    auto head = read_at(source, 0, kHeadBytes);
    KESTU_TRY(head);
    if (head->empty()) {
        return std::unexpected(no_reader("the file is empty"));
    }
    const std::span<const std::uint8_t> bytes = *head;
    if ((starts_with(bytes, "RIFF") || starts_with(bytes, "RIFX") || starts_with(bytes, "RF64") ||
         starts_with(bytes, "BW64")) &&
        starts_with(bytes, "WAVE", 8)) {
        return DetectedFormat{ReaderKind::Sndfile};
    }
    // Must come before the plain "caff" test below, which would send these files to Sndfile.
    if (is_caf_alac(bytes)) {
        return DetectedFormat{ReaderKind::CafAlac};
    }
    if (is_wave64(bytes) ||
        (starts_with(bytes, "FORM") &&
         (starts_with(bytes, "AIFF", 8) || starts_with(bytes, "AIFC", 8))) ||
        starts_with(bytes, "caff")) {
        return DetectedFormat{ReaderKind::Sndfile};
    }
    if (starts_with(bytes, "fLaC")) {
        return DetectedFormat{ReaderKind::Flac};
    }
    if (starts_with(bytes, "OggS")) {
        return detect_ogg(bytes);
    }
    if (starts_with(bytes, "\x1A\x45\xDF\xA3")) {
        return DetectedFormat{ReaderKind::Matroska};
    }
    if (is_iso_bmff(bytes)) {
        return DetectedFormat{ReaderKind::Mp4};
    }
    if (starts_with(bytes, "wvpk")) {
        return std::unexpected(no_built_in_decoder("WavPack"));
    }

    // Raw streams: skip ID3v2 tags, then look for a run of MPEG audio or ADTS frames.
    std::uint64_t start = 0;
    bool tagged = false;
    for (int tags = 0; tags < kMaxTags; ++tags) {
        auto tag_head = read_at(source, start, 10);
        KESTU_TRY(tag_head);
        const auto tag = id3v2_tag_size(*tag_head);
        if (!tag) {
            break;
        }
        tagged = true;
        start += *tag;
    }
    // Without a tag this check is not needed: the head was already tested for "fLaC" at offset 0.
    if (tagged) {
        auto after = read_at(source, start, 4);
        KESTU_TRY(after);
        if (after->empty()) {
            return std::unexpected(no_reader("an ID3 tag with no audio after it"));
        }
        // FLAC files sometimes carry an ID3v2 tag in front; libFLAC skips it.
        if (starts_with(*after, "fLaC")) {
            return DetectedFormat{ReaderKind::Flac};
        }
    }

    // A possible raw stream. The loop below adds at most one for each SyncKind, so `found` never
    // holds more than two.
    struct Found {
        SyncKind kind;
        std::uint64_t offset;
    };
    std::vector<Found> found;
    // Both kinds are tried even when the first is found, because either may match by chance and
    // the choice is made afterwards.
    for (const SyncKind kind : {SyncKind::Mpeg, SyncKind::Adts}) {
        // A stream that starts right away needs fewer frames to be believed.
        auto at_start = frame_run_ok(source, kind, start, kRunAtStart);
        KESTU_TRY(at_start);
        if (*at_start) {
            found.push_back({kind, start});
            continue;
        }
        // The limit counts from the end of the tags, so a large tag with cover art does not use up
        // the search range.
        auto later = find_frame_sync(source, kind, start, kHeadBytes, kRunAfterJunk);
        KESTU_TRY(later);
        if (*later) {
            found.push_back({kind, **later});
        }
    }
    if (found.empty()) {
        return std::unexpected(no_reader("its content is not a known audio format"));
    }
    const auto to_kind = [](SyncKind kind) {
        return kind == SyncKind::Mpeg ? ReaderKind::Mpeg : ReaderKind::Adts;
    };
    // With MPEG found at 100 and ADTS at 900, the extension "aac" picks ADTS at 900. An extension
    // of neither kind, or none, leaves the choice to the lower offset.
    if (found.size() == 2 && extension) {
        const std::string ext = base::to_lower_ascii(*extension);
        for (const Found& candidate : found) {
            if ((candidate.kind == SyncKind::Mpeg && is_mpeg_extension(ext)) ||
                (candidate.kind == SyncKind::Adts && is_adts_extension(ext))) {
                return DetectedFormat{to_kind(candidate.kind), candidate.offset};
            }
        }
    }
    // The two offsets cannot be equal, since no header is valid for both kinds.
    const auto first =
        std::min_element(found.begin(), found.end(),
                         [](const Found& a, const Found& b) { return a.offset < b.offset; });
    return DetectedFormat{to_kind(first->kind), first->offset};
}

Result<std::unique_ptr<FormatReader>> open_reader(std::unique_ptr<ByteSource> source,
                                                  std::optional<std::string_view> extension) {
    auto detected = detect_reader(*source, extension);
    KESTU_TRY(detected);
    // Detection leaves the source at an arbitrary position, and the readers expect it at 0.
    KESTU_TRY(source->seek(0));
    switch (detected->kind) {
        case ReaderKind::Sndfile: {
            // A null `source` means that open_mpeg_in_wave took it, so its answer is final, even a
            // failure. If the source is still here, the file holds no MPEG audio and goes on to
            // libsndfile.
            if (auto mpeg = open_mpeg_in_wave(source); mpeg || !source) {
                return mpeg;
            }
            // The attempt above may have moved the source, so it is rewound again.
            KESTU_TRY(source->seek(0));
            return open_sndfile(std::move(source));
        }
        case ReaderKind::CafAlac:
            return open_caf_alac(std::move(source));
        case ReaderKind::Flac:
            return open_flac(std::move(source), FlacContainer::Native);
        case ReaderKind::OggFlac:
            return open_flac(std::move(source), FlacContainer::Ogg);
        case ReaderKind::OggVorbis:
            return open_vorbis(std::move(source));
        case ReaderKind::Mp4:
            return open_mp4(std::move(source));
        case ReaderKind::Matroska:
            return open_matroska(std::move(source));
        case ReaderKind::Mpeg:
            // The raw kinds need the offset as well, because tags or junk may come before the
            // first frame.
            return open_mpeg(std::move(source), detected->start);
        case ReaderKind::Adts:
            return open_adts(std::move(source), detected->start);
    }
    return std::unexpected(no_reader("its content is not a known audio format"));
}

}  // namespace kestu::decoder::native
