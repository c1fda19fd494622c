#include "library/metadata/adts_header.hpp"

#include <array>
#include <cstdio>
#include <limits>
#include <memory>

#include "decoder/native/probe.hpp"

namespace kestu::library {

namespace {

constexpr std::uint64_t kSamplesPerBlock = 1024;
constexpr std::size_t kHeaderBytes = 7;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

std::optional<AdtsStreamInfo> read_adts_stream_info(const std::filesystem::path& path,
                                                    std::uint64_t offset) {
    const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file || offset > static_cast<std::uint64_t>(std::numeric_limits<long>::max())) {
        return std::nullopt;
    }
    AdtsStreamInfo info;
    std::optional<decoder::native::AdtsFrameHeader> first;
    std::uint64_t position = offset;
    std::array<std::uint8_t, kHeaderBytes> bytes{};
    while (position <= static_cast<std::uint64_t>(std::numeric_limits<long>::max()) &&
           std::fseek(file.get(), static_cast<long>(position), SEEK_SET) == 0 &&
           std::fread(bytes.data(), 1, bytes.size(), file.get()) == bytes.size()) {
        const auto frame = decoder::native::parse_adts_header(bytes);
        if (!frame || (first && (frame->sample_rate_index != first->sample_rate_index ||
                                 frame->channel_config != first->channel_config))) {
            break;
        }
        if (!first) {
            first = frame;
        }
        ++info.frames;
        info.samples += kSamplesPerBlock * frame->raw_blocks;
        info.bytes += frame->frame_bytes;
        position += frame->frame_bytes;
    }
    if (!first) {
        return std::nullopt;
    }
    info.sample_rate = first->sample_rate;
    info.channels = first->channel_config == 7 ? 8 : first->channel_config;
    info.duration = core::Duration::from_frames(info.samples, info.sample_rate);
    if (info.samples > 0) {
        // bits / seconds / 1000, kept in integers: bytes * 8 * rate / (samples * 1000).
        __extension__ typedef unsigned __int128 Wide;
        const Wide kbps = static_cast<Wide>(info.bytes) * 8 * info.sample_rate /
                          (static_cast<Wide>(info.samples) * 1000);
        info.bitrate = static_cast<std::uint32_t>(kbps > std::numeric_limits<std::uint32_t>::max()
                                                      ? std::numeric_limits<std::uint32_t>::max()
                                                      : static_cast<std::uint64_t>(kbps));
    }
    return info;
}

}  // namespace kestu::library
