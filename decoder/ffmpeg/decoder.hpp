#pragma once

// Decoding through the FFmpeg set of the loader: the fallback decoder, and the first choice for
// the formats the built-in decoder lacks.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/decoder.hpp"
#include "decoder/ffmpeg/bounded_input.hpp"
#include "decoder/ffmpeg/loader.hpp"

namespace kestu::decoder::ffmpeg {

class FfmpegDecoder final : public core::AudioDecoder {
  public:
    // Opens the file at `path` through the set now in the slot, holding the slot's read lock
    // for the whole opening; the decoder then keeps that set loaded for as long as it lives.
    // Only existing regular files are opened, and always as "file:" URLs, so no protocol
    // written in a path is followed.
    static core::AudioResult<std::unique_ptr<FfmpegDecoder>> open(std::string_view path);

    FfmpegDecoder(const FfmpegDecoder&) = delete;
    FfmpegDecoder& operator=(const FfmpegDecoder&) = delete;
    ~FfmpegDecoder() override;

    const core::TrackFormat& format() const override { return position_.format(); }
    // One decoded frame per buffer. At the end of the input every frame still buffered in the
    // codec is delivered before the clean end.
    core::AudioResult<std::optional<core::AudioBuffer>> next_buffer() override;
    core::AudioResult<void> seek(core::Duration position) override;
    core::Duration position() const override { return position_.position(); }
    bool is_finished() const override { return end_of_stream_; }
    core::AudioResult<void> reset() override;
    void recycle(core::AudioBuffer&& spent) override { spare_ = std::move(spent).take_samples(); }

  private:
    explicit FfmpegDecoder(std::shared_ptr<const FfmpegLibrary> library);

    // The steps of open(): the input and its best audio stream (answering the stream's
    // decoder), the codec with its frame and packet, and the track's format from them.
    core::AudioResult<const AVCodec*> open_audio_stream(const std::string& url);
    core::AudioResult<void> open_codec(const AVCodec* codec);
    core::AudioResult<core::TrackFormat> read_format(const std::string& shown_path);

    // Reads packets until one of the chosen stream has gone to the codec, or the input ends
    // (the codec is then told to drain). Bytes after the last frame that are no packet (tags
    // appended to the file) end the input once audio has come out.
    core::AudioResult<void> feed();
    // Counts a packet the codec refused as damaged; the error once too many came in a row.
    core::AudioResult<void> skip_damaged_packet(std::string_view stage, int code);
    core::AudioResult<void> seek_to_timestamp(std::int64_t timestamp, core::Duration position);
    std::optional<core::Duration> estimate_duration_by_seeking(const std::string& shown_path);
    // The header gave the stream a length, so it should hold audio.
    bool promised_audio() const {
        const auto& duration = position_.format().duration;
        return duration && *duration > core::Duration::zero();
    }

    std::shared_ptr<const FfmpegLibrary> library_;
    const FfmpegEntryPoints& api_;
    core::DecoderPosition position_;
    // The format context calls back into it while the context lives. Freed in the order packet,
    // frame, codec context, format context, input, and library_ last.
    BoundedInput input_;
    OwnedFormatContext format_context_;
    OwnedCodecContext codec_context_;
    OwnedFrame frame_;
    OwnedPacket packet_;
    // The storage of the last buffer handed back, for the next one.
    std::vector<double> spare_;
    int stream_index_ = -1;
    std::uint64_t buffers_decoded_ = 0;  // since opening; a seek keeps the count
    std::uint32_t damaged_in_row_ = 0;   // packets refused as damaged since the last frame
    std::uint64_t damaged_total_ = 0;
    bool sought_ = false;  // a seek away from the start: its end may come before any audio
    bool draining_ = false;
    bool end_of_stream_ = false;
};

// Damaged packets skipped in a row before the stream counts as undecodable: a few bad packets in
// a good file are skipped as ffmpeg skips them, a file of nothing but bad data still fails.
inline constexpr std::uint32_t kMaxDamagedPacketsInRow = 64;

// The samples of a decoded frame, interleaved as 64-bit floats (full scale -1.0 to 1.0, not
// clamped): packed and planar u8, s16, s32, float, double and s64. Empty for a frame without
// samples or channels, for another sample format, and for packed data without a buffer; a
// planar channel without a buffer gives zeros.
std::vector<double> convert_ffmpeg_frame(const AVFrame& frame);
// The same into `out`, whose storage is reused.
void convert_ffmpeg_frame(const AVFrame& frame, std::vector<double>& out);

// The short codec name of the track format: "PCM16", "MP3", "WMA", "OPUS", "AAC", "AC-3", ...
// and for a codec outside the table "FFmpeg (0x{id in lower-case hexadecimal})".
std::string ffmpeg_codec_name(AVCodecID codec_id);

}  // namespace kestu::decoder::ffmpeg
