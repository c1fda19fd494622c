/*
 * Measures a raw AAC file by hopping from one ADTS frame header to the next, with each header's
 * frame length as the step, so no audio is decoded. The parser works on the bytes it is given and
 * touches no file. The walk feeds it seven bytes at a time and adds up frames, samples and bytes,
 * from which the duration and the average bit rate are worked out at the end.
 */
#include "library/metadata/adts_header.hpp"

#include <array>
#include <cstdio>
#include <limits>
#include <memory>

namespace kestu::library {

namespace {

constexpr std::array<std::uint32_t, 13> kSampleRates = {
    96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
constexpr std::uint64_t kSamplesPerBlock = 1024;
constexpr std::size_t kHeaderBytes = 7;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

std::optional<AdtsFrameHeader> parse_adts_frame_header(std::span<const std::uint8_t> header) {
    if (header.size() < kHeaderBytes) {
        return std::nullopt;
    }
    // Twelve sync bits, then the MPEG version bit and a layer that is always 00.
    if (header[0] != 0xFF || (header[1] & 0xF6) != 0xF0) {
        return std::nullopt;
    }
    // The bit is inverted: 0 means a CRC follows, which makes the header 9 bytes long instead of
    // 7.
    const bool has_crc = (header[1] & 0x01) == 0;
    AdtsFrameHeader frame;
    frame.sample_rate_index = static_cast<std::uint8_t>((header[2] >> 2) & 0x0F);
    // Four bits can give 13 to 15, which have no entry in the table, so this test must come before
    // the lookup.
    if (frame.sample_rate_index >= kSampleRates.size()) {
        return std::nullopt;
    }
    frame.sample_rate = kSampleRates[frame.sample_rate_index];
    frame.channel_config =
        static_cast<std::uint8_t>(((header[2] & 0x01) << 2) | ((header[3] >> 6) & 0x03));
    // Thirteen bits spread over three bytes as 2 + 8 + 3: low bits 0, then 0x2E, then 0x60 give 46
    // * 8 + 3 = 371 bytes.
    frame.frame_length = (static_cast<std::uint32_t>(header[3] & 0x03) << 11) |
                         (static_cast<std::uint32_t>(header[4]) << 3) |
                         (static_cast<std::uint32_t>(header[5]) >> 5);
    frame.raw_blocks = static_cast<std::uint32_t>(header[6] & 0x03) + 1;
    const std::uint32_t header_length = has_crc ? 9 : 7;
    // A length that covers no more than the header is refused; this also means the walk moves
    // forward with each frame it accepts.
    if (frame.frame_length <= header_length) {
        return std::nullopt;
    }
    return frame;
}

std::optional<AdtsStreamInfo> read_adts_stream_info(const std::filesystem::path& path,
                                                    std::uint64_t offset) {
    const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file || offset > static_cast<std::uint64_t>(std::numeric_limits<long>::max())) {
        return std::nullopt;
    }
    AdtsStreamInfo info;
    std::optional<AdtsFrameHeader> first;
    std::uint64_t position = offset;
    std::array<std::uint8_t, kHeaderBytes> bytes{};
    // The position grows with each frame, so it is held to the range of long again before each
    // cast. A seek past the end can succeed; the short read after it then ends the walk.
    while (position <= static_cast<std::uint64_t>(std::numeric_limits<long>::max()) &&
           std::fseek(file.get(), static_cast<long>(position), SEEK_SET) == 0 &&
           std::fread(bytes.data(), 1, bytes.size(), file.get()) == bytes.size()) {
        const auto frame = parse_adts_frame_header(bytes);
        if (!frame || (first && (frame->sample_rate_index != first->sample_rate_index ||
                                 frame->channel_config != first->channel_config))) {
            break;
        }
        if (!first) {
            first = frame;
        }
        ++info.frames;
        info.samples += kSamplesPerBlock * frame->raw_blocks;
        info.bytes += frame->frame_length;
        position += frame->frame_length;
    }
    if (!first) {
        return std::nullopt;
    }
    info.sample_rate = first->sample_rate;
    // Configurations 1 to 6 are the channel count itself, while 7 stands for eight channels.
    info.channels = first->channel_config == 7 ? 8 : first->channel_config;
    info.duration = core::Duration::from_frames(info.samples, info.sample_rate);
    if (info.samples > 0) {
        // bits / seconds / 1000, kept in integers: bytes * 8 * rate / (samples * 1000).
        __extension__ typedef unsigned __int128 Wide;
        // One block of 371 bytes at 44100 Hz gives 371 * 8 * 44100 / (1024 * 1000) = 127, the
        // fraction dropped.
        const Wide kbps = static_cast<Wide>(info.bytes) * 8 * info.sample_rate /
                          (static_cast<Wide>(info.samples) * 1000);
        info.bitrate = static_cast<std::uint32_t>(kbps > std::numeric_limits<std::uint32_t>::max()
                                                      ? std::numeric_limits<std::uint32_t>::max()
                                                      : static_cast<std::uint64_t>(kbps));
    }
    return info;
}

}  // namespace kestu::library
