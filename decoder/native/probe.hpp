#pragma once

// Chooses the format reader for a file from its first bytes. The content decides; the file
// extension only breaks a tie between raw MPEG audio and raw ADTS AAC found after junk.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "decoder/native/backend.hpp"

namespace kestu::decoder::native {

enum class ReaderKind : std::uint8_t {
    Sndfile,    // RIFF/RIFX/RF64/BW64 WAVE, Wave64, AIFF/AIFC, CAF
    CafAlac,    // ALAC in CAF
    Flac,       // native FLAC
    OggFlac,    // FLAC in Ogg
    OggVorbis,  // Vorbis in Ogg
    Mp4,        // ISO base media file format
    Matroska,   // EBML: Matroska and WebM
    Mpeg,       // MPEG audio layers 1 to 3
    Adts,       // AAC in ADTS frames
};

struct DetectedFormat {
    ReaderKind kind;
    // Where the first frame of a raw MPEG or ADTS stream starts (after tags and junk); 0 for
    // the other kinds.
    std::uint64_t start = 0;
};

// The reader for the source's content; Unsupported with a text that says why none fits (Ogg
// Opus and WavPack, which have no built-in decoder, are named). Leaves the source anywhere.
Result<DetectedFormat> detect_reader(ByteSource& source, std::optional<std::string_view> extension);

// Detects the kind and opens that reader over the source (positioned at 0 for it).
Result<std::unique_ptr<FormatReader>> open_reader(std::unique_ptr<ByteSource> source,
                                                  std::optional<std::string_view> extension);

// The length of the ID3v2 tag (header, body and footer) that `head` starts with, or nullopt
// when it starts with none. `head` needs at least 10 bytes to hold a tag header.
std::optional<std::uint64_t> id3v2_tag_size(std::span<const std::uint8_t> head);

struct MpegFrameHeader {
    int layer = 0;  // 1 to 3
    std::uint32_t sample_rate = 0;
    std::uint32_t channels = 0;
    std::uint32_t frame_bytes = 0;  // header included
};

// A valid MPEG audio frame header in the first 4 bytes (free-format frames are not accepted,
// because their length cannot be told from the header).
std::optional<MpegFrameHeader> parse_mpeg_header(std::span<const std::uint8_t> bytes);

struct AdtsFrameHeader {
    std::uint8_t object_type = 0;  // the profile + 1: 1 Main, 2 LC, 3 SSR, 4 LTP
    std::uint8_t sample_rate_index = 0;
    std::uint8_t channel_config = 0;
    std::uint32_t sample_rate = 0;
    std::uint32_t header_bytes = 0;  // 7, or 9 with the CRC
    std::uint32_t frame_bytes = 0;   // header included
    std::uint32_t raw_blocks = 0;    // raw data blocks in the frame, 1 to 4
};

// A valid ADTS frame header in the first 7 bytes.
std::optional<AdtsFrameHeader> parse_adts_header(std::span<const std::uint8_t> bytes);

enum class SyncKind : std::uint8_t { Mpeg, Adts };

// The offset of the first frame of `kind` at or after `from` that starts a run of valid frames
// (`run` of them, or fewer when the run reaches the end of the source), looking no further than
// `limit` bytes. Leaves the source anywhere.
Result<std::optional<std::uint64_t>> find_frame_sync(ByteSource& source, SyncKind kind,
                                                     std::uint64_t from, std::uint64_t limit,
                                                     int run);

}  // namespace kestu::decoder::native
