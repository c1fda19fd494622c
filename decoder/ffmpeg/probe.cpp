/*
 * Gathers the stream properties, duration and tags of one audio file through the entry points of a
 * loaded FFmpeg set. probe_stream_metadata runs the steps in order and returns at the first one
 * that fails. It hands probe_duration the seek estimate as a callback, so packets are read just
 * when neither the stream nor the container gives a length. highest_pts_near_end does that reading
 * and returns a raw timestamp, which probe_duration converts with the stream's time base. Lengths
 * computed in seconds pass usable_duration_from_secs before they become a Duration.
 */
#include "decoder/ffmpeg/probe.hpp"

#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <span>
#include <string_view>
#include <utility>

#include "base/log.hpp"
#include "base/text.hpp"
#include "decoder/ffmpeg/bounded_input.hpp"
#include "decoder/ffmpeg/decoder.hpp"
#include "decoder/ffmpeg/metadata.hpp"

namespace kestu::decoder::ffmpeg {

namespace {

constexpr std::string_view kTarget = "kestu_decoder::ffmpeg::metadata";
constexpr int kEstimatePackets = 10;
// The largest duration whose milliseconds still fit in a signed 64-bit column.
constexpr double kLargestSeconds = 9'223'372'036'854'775.0;

core::AudioError decode_error(std::string text) {
    return core::AudioError::decode(std::move(text));
}

}  // namespace

std::optional<std::int64_t> highest_pts_near_end(const FfmpegEntryPoints& api,
                                                 AVFormatContext* format, int stream_index,
                                                 AVPacket* packet) {
    // With the backward flag FFmpeg picks a seek point at or before the given timestamp, so the
    // largest possible value lands near the end.
    if (api.av_seek_frame(format, stream_index, std::numeric_limits<std::int64_t>::max(),
                          AVSEEK_FLAG_BACKWARD) < 0) {
        return std::nullopt;
    }
    // Starting at 0 also drops packets without a timestamp, because AV_NOPTS_VALUE is the smallest
    // 64-bit number and never compares higher.
    std::int64_t highest = 0;
    // Packets of other streams count towards the ten as well, so a file with much interleaved data
    // may yield few or none of the wanted stream.
    for (int i = 0; packet != nullptr && i < kEstimatePackets; ++i) {
        if (api.av_read_frame(format, packet) < 0) {
            break;
        }
        if (packet->stream_index == stream_index && packet->pts > highest) {
            highest = packet->pts;
        }
        // av_read_frame hands over a reference to the packet's data. It has to be released before
        // the next read, also for packets of other streams.
        api.av_packet_unref(packet);
    }
    api.av_seek_frame(format, stream_index, 0, 0);
    return highest;
}

std::optional<core::Duration> usable_duration_from_secs(double seconds) {
    // NaN would pass both comparisons, so isfinite has to catch it.
    if (!std::isfinite(seconds) || seconds < 0 || seconds > kLargestSeconds) {
        return std::nullopt;
    }
    return core::Duration::from_chrono(std::chrono::duration<double>(seconds));
}

core::Duration probe_duration(
    AVRational time_base, std::int64_t stream_duration, std::int64_t container_duration_us,
    const std::function<std::optional<std::int64_t>()>& estimate_highest_pts,
    std::string_view shown_path) {
    core::Duration duration;
    std::optional<core::Duration> from_stream;
    // An unknown stream duration is AV_NOPTS_VALUE, which is negative, so the test for a positive
    // value turns it away too.
    if (time_base.den > 0 && stream_duration > 0) {
        // The product is formed in doubles because num times a 64-bit duration could overflow as
        // integers. With time base 1/44100 and duration 441000 this gives 10 seconds.
        from_stream = usable_duration_from_secs(static_cast<double>(time_base.num) *
                                                static_cast<double>(stream_duration) /
                                                static_cast<double>(time_base.den));
    }
    if (from_stream) {
        duration = *from_stream;
    } else if (container_duration_us > 0) {
        duration = core::Duration::from_chrono(std::chrono::microseconds(container_duration_us));
    }
    // Returning here for a den of 0 or less also keeps the division further down from dividing by
    // zero.
    if (duration != core::Duration::zero() || time_base.den <= 0) {
        return duration;
    }
    const std::optional<std::int64_t> highest = estimate_highest_pts();
    if (!highest || *highest == 0) {
        return duration;
    }
    const double seconds = static_cast<double>(time_base.num) * static_cast<double>(*highest) /
                           static_cast<double>(time_base.den);
    // usable_duration_from_secs accepts 0, which a time base with num 0 would give, so a positive
    // value is asked for separately.
    if (const auto estimated = usable_duration_from_secs(seconds); estimated && seconds > 0) {
        KLOG_DEBUG(kTarget, "[FFMPEG META] Estimated duration via seek: {:.2f}s for {}", seconds,
                   shown_path);
        duration = *estimated;
    }
    return duration;
}

core::AudioResult<FfmpegStreamMetadata> probe_stream_metadata(
    const std::filesystem::path& path, std::span<const std::string_view> tag_keys) {
    // Held to the end, so that no load or unload swaps the set while the probe runs.
    const FfmpegSlotReader reader;
    // The shared pointer keeps the library object alive as long as api, a reference obtained from
    // it, is in use.
    const std::shared_ptr<const FfmpegLibrary> library = reader.library();
    if (!library) {
        return std::unexpected(decode_error("FFmpeg not available"));
    }
    const std::string& bytes = path.native();
    // stat and FFmpeg take C strings that end at the first NUL, so a longer path would name a
    // different file.
    if (bytes.find('\0') != std::string::npos) {
        return std::unexpected(decode_error("Invalid path"));
    }
    // Opening a pipe or a device would wait for a writer or read without end.
    struct stat info {};
    // stat follows symbolic links, so a link to a regular file is accepted.
    if (::stat(bytes.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::unexpected(decode_error("Failed to open file: not a regular file"));
    }
    // FFmpeg's file protocol takes the rest of the URL byte for byte, so with it named nothing
    // in a file name ("http:", "concat:", ...) can choose another protocol.
    const std::string url = "file:" + bytes;
    const std::string shown_path = base::utf8_lossy(bytes);
    const FfmpegEntryPoints& api = library->entry_points();

    // Declared first, so that it outlives the contexts that read through it.
    BoundedInput input;
    // Freed in the order codec context, format context.
    OwnedFormatContext format;
    OwnedCodecContext codec;
    int result = input.open(api, format, url.c_str());
    if (result < 0) {
        return std::unexpected(decode_error(
            fmt::format("Failed to open file: error code {}", input.error_text(api, result))));
    }
    result = api.avformat_find_stream_info(format.get(), nullptr);
    // A call that succeeds still fails the probe when the input reports itself exhausted.
    if (result < 0 || input.exhausted()) {
        return std::unexpected(decode_error(fmt::format("Failed to find stream info: error code {}",
                                                        input.error_text(api, result))));
    }
    const int stream_index =
        api.av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    // The negative test must come first: cast to unsigned, an error code would be a huge index.
    // The upper bound guards the array access below.
    if (stream_index < 0 || static_cast<unsigned>(stream_index) >= format->nb_streams) {
        return std::unexpected(decode_error("No audio stream found"));
    }
    // The stream belongs to the format context, so this pointer is valid only while format is.
    const AVStream* stream = format->streams[stream_index];
    // No codec is named because no decoder gets opened; the context just receives the stream's
    // parameters.
    codec = own<OwnedCodecContext>(api, api.avcodec_alloc_context3(nullptr));
    if (codec == nullptr) {
        return std::unexpected(decode_error("Failed to allocate codec context"));
    }
    result = api.avcodec_parameters_to_context(codec.get(), stream->codecpar);
    if (result < 0) {
        return std::unexpected(decode_error(fmt::format(
            "Failed to copy codec parameters: error code {}", ffmpeg_error_text(api, result))));
    }

    if (!core::is_playable_sample_rate(codec->sample_rate)) {
        return std::unexpected(
            decode_error(fmt::format("Invalid sample rate {}Hz", codec->sample_rate)));
    }
    FfmpegStreamMetadata metadata;
    const AVCodecParameters& parameters = *stream->codecpar;
    metadata.sample_rate = static_cast<std::uint32_t>(codec->sample_rate);
    metadata.channels = static_cast<std::uint8_t>(codec->ch_layout.nb_channels);
    if (parameters.bits_per_raw_sample > 0) {
        metadata.bit_depth = static_cast<std::uint8_t>(parameters.bits_per_raw_sample);
    } else if (parameters.bits_per_coded_sample > 0) {
        metadata.bit_depth = static_cast<std::uint8_t>(parameters.bits_per_coded_sample);
    }
    KLOG_INFO(kTarget, "[FFMPEG META] {}: sample_rate={}, channels={}, bit_depth={}", shown_path,
              metadata.sample_rate, metadata.channels, metadata.bit_depth);

    if (format->bit_rate > 0) {
        // Above 4.29 Tbit/s a container's figure is nonsense; it saturates rather than wraps.
        const std::int64_t kbps = format->bit_rate / 1000;
        metadata.bitrate = static_cast<std::uint32_t>(
            std::min<std::int64_t>(kbps, std::numeric_limits<std::uint32_t>::max()));
    }
    // The packet is allocated when the estimate is asked for and freed when the lambda returns. If
    // allocation fails, highest_pts_near_end gets null and reads nothing.
    const auto estimate = [&] {
        const OwnedPacket packet = own<OwnedPacket>(api, api.av_packet_alloc());
        return highest_pts_near_end(api, format.get(), stream_index, packet.get());
    };
    // The two durations differ in unit: the stream's counts in its own time base, the container's
    // in AV_TIME_BASE units, which are microseconds.
    metadata.duration =
        probe_duration(stream->time_base, stream->duration, format->duration, estimate, shown_path);
    metadata.codec = ffmpeg_codec_name(parameters.codec_id);
    // A file without container tags has a null dictionary, for which the lookup gives nullopt
    // under each key.
    for (const std::string_view key : tag_keys) {
        metadata.tags.add(key, ffmpeg_dict_get_string(api.av_dict_get, format->metadata, key));
    }
    return metadata;
}

}  // namespace kestu::decoder::ffmpeg
