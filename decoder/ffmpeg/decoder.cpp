/*
 * Decodes one audio stream of a file through a table of FFmpeg entry points and delivers it as
 * interleaved doubles. Opening checks the path, finds the stream, opens its codec and reads the
 * format, in that order, since the later steps use the contexts and stream index stored by the
 * earlier ones. Playing is a loop: next_buffer asks the codec for a frame, and feed gives it a
 * packet when it has run dry. draining_ and end_of_stream_ record how far the end has been
 * reached, and a successful seek clears both.
 */
#include "decoder/ffmpeg/decoder.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

#include "base/expected.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "decoder/ffmpeg/probe.hpp"

namespace kestu::decoder::ffmpeg {

namespace {

constexpr std::string_view kTarget = "kestu_decoder::ffmpeg::decoder";

// Only two depths are reported: 32 for the 32-bit, 64-bit and floating-point formats, and 16 for
// the rest, 8-bit samples included.
std::uint8_t bit_depth_code(int sample_format) {
    switch (sample_format) {
        case AV_SAMPLE_FMT_S32:
        case AV_SAMPLE_FMT_FLT:
        case AV_SAMPLE_FMT_DBL:
        case AV_SAMPLE_FMT_S32P:
        case AV_SAMPLE_FMT_FLTP:
        case AV_SAMPLE_FMT_DBLP:
        case AV_SAMPLE_FMT_S64:
        case AV_SAMPLE_FMT_S64P:
            return core::BitDepth::kBits32;
        default:
            return core::BitDepth::kBits16;
    }
}

std::optional<core::Duration> positive_seconds(double seconds) {
    // Written as a negated comparison so that NaN, which compares false with everything, is
    // refused along with zero and negative values.
    if (!(seconds > 0) || !std::isfinite(seconds)) {
        return std::nullopt;
    }
    // Saturates at the largest duration instead of overflowing.
    return core::Duration::from_chrono(std::chrono::duration<double>(seconds));
}

// Truncation toward zero, saturating at the int64 range; NaN gives 0.
std::int64_t saturating_timestamp(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    // The largest int64, 2^63 - 1, has no exact double, so the bound is 2^63 itself. Casting a
    // double at or above it would be undefined behaviour, which is why the range is tested before
    // the cast.
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    if (value >= kLimit) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (value <= -kLimit) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(value);
}

// Interleaves a planar frame, one plane per channel: with two channels, sample 3 of channel 1
// lands at out[3 * 2 + 1], that is out[7]. The caller must have sized `out` to samples times
// channels. A null plane turns into silence on its channel, so the other channels are still heard.
template <class Sample, class Scale>
void convert_planes(const AVFrame& frame, int channels, Scale scale, std::vector<double>& out) {
    const auto samples = static_cast<std::size_t>(frame.nb_samples);
    const auto count = static_cast<std::size_t>(channels);
    // extended_data reaches every plane; data[] holds only the first eight.
    uint8_t* const* planes = frame.extended_data != nullptr ? frame.extended_data : frame.data;
    for (std::size_t c = 0; c < count; ++c) {
        const auto* plane = reinterpret_cast<const Sample*>(planes[c]);
        for (std::size_t i = 0; i < samples; ++i) {
            out[i * count + c] = plane != nullptr ? scale(plane[i]) : 0.0;
        }
    }
}

// A packed frame is interleaved already and lies whole in data[0], so one pass over all its
// samples is enough. Without that pointer there is nothing to convert, and false lets the caller
// drop the frame. As with planes, `out` must have its full size beforehand.
template <class Sample, class Scale>
bool convert_packed(const AVFrame& frame, int channels, Scale scale, std::vector<double>& out) {
    const auto* data = reinterpret_cast<const Sample*>(frame.data[0]);
    if (data == nullptr) {
        return false;
    }
    const std::size_t total = static_cast<std::size_t>(frame.nb_samples) * channels;
    for (std::size_t i = 0; i < total; ++i) {
        out[i] = scale(data[i]);
    }
    return true;
}

// Unsigned bytes have their silence at 128, so that is taken off first: 0 gives -1.0, 128 gives
// 0.0 and 255 gives 0.9921875.
double from_u8(std::uint8_t x) {
    return (static_cast<double>(x) - 128.0) / 128.0;
}
double from_s16(std::int16_t x) {
    return static_cast<double>(x) / 32768.0;
}
double from_s32(std::int32_t x) {
    return static_cast<double>(x) / 2147483648.0;
}
// Floating-point samples are passed on unscaled and unclamped, so a value beyond 1.0 in the stream
// stays beyond 1.0.
double from_flt(float x) {
    return static_cast<double>(x);
}
double from_dbl(double x) {
    return x;
}
// A double has 53 bits of precision, so the lowest bits of a large 64-bit sample are rounded away;
// the largest one comes out as exactly 1.0.
double from_s64(std::int64_t x) {
    return static_cast<double>(x) / 9223372036854775808.0;
}

core::AudioError decode_error(const FfmpegEntryPoints& api, std::string_view what, int code) {
    return core::AudioError::decode(fmt::format("{}: {}", what, ffmpeg_error_text(api, code)));
}

}  // namespace

// Replaces the contents of `out` with the frame's samples, interleaved. An empty `out` is the one
// sign that the frame gave nothing, be it for lack of samples or channels, an unlisted format or
// missing packed data; next_buffer relies on it to pass over such frames.
void convert_ffmpeg_frame(const AVFrame& frame, std::vector<double>& out) {
    const int channels = frame.ch_layout.nb_channels;
    out.clear();
    // Tested before the sizes are multiplied: a negative count converted to size_t would ask for
    // an enormous buffer.
    if (frame.nb_samples <= 0 || channels <= 0) {
        return;
    }
    // Within the storage `out` already has, once it is large enough.
    out.resize(static_cast<std::size_t>(frame.nb_samples) * static_cast<std::size_t>(channels));
    bool converted = true;
    // The formats ending in P are planar and cannot fail here; the packed ones report whether
    // their data was there.
    switch (frame.format) {
        case AV_SAMPLE_FMT_U8P:
            convert_planes<std::uint8_t>(frame, channels, from_u8, out);
            break;
        case AV_SAMPLE_FMT_S16P:
            convert_planes<std::int16_t>(frame, channels, from_s16, out);
            break;
        case AV_SAMPLE_FMT_S32P:
            convert_planes<std::int32_t>(frame, channels, from_s32, out);
            break;
        case AV_SAMPLE_FMT_FLTP:
            convert_planes<float>(frame, channels, from_flt, out);
            break;
        case AV_SAMPLE_FMT_DBLP:
            convert_planes<double>(frame, channels, from_dbl, out);
            break;
        case AV_SAMPLE_FMT_S64P:
            convert_planes<std::int64_t>(frame, channels, from_s64, out);
            break;
        case AV_SAMPLE_FMT_U8:
            converted = convert_packed<std::uint8_t>(frame, channels, from_u8, out);
            break;
        case AV_SAMPLE_FMT_S16:
            converted = convert_packed<std::int16_t>(frame, channels, from_s16, out);
            break;
        case AV_SAMPLE_FMT_S32:
            converted = convert_packed<std::int32_t>(frame, channels, from_s32, out);
            break;
        case AV_SAMPLE_FMT_FLT:
            converted = convert_packed<float>(frame, channels, from_flt, out);
            break;
        case AV_SAMPLE_FMT_DBL:
            converted = convert_packed<double>(frame, channels, from_dbl, out);
            break;
        case AV_SAMPLE_FMT_S64:
            converted = convert_packed<std::int64_t>(frame, channels, from_s64, out);
            break;
        default:
            converted = false;
            break;
    }
    if (!converted) {
        // The resize above has already filled `out` with values, which would otherwise pass for
        // decoded audio.
        out.clear();
    }
}

// Converts into fresh storage at each call; the overload above suits a loop that reuses its
// vector.
std::vector<double> convert_ffmpeg_frame(const AVFrame& frame) {
    std::vector<double> out;
    convert_ffmpeg_frame(frame, out);
    return out;
}

// Variants a listener need not tell apart share one name: byte order is dropped throughout, and so
// is signedness for 8-bit and 16-bit PCM.
std::string ffmpeg_codec_name(AVCodecID codec_id) {
    switch (codec_id) {
        case AV_CODEC_ID_PCM_S16LE:
        case AV_CODEC_ID_PCM_S16BE:
        case AV_CODEC_ID_PCM_U16LE:
        case AV_CODEC_ID_PCM_U16BE:
            return "PCM16";
        case AV_CODEC_ID_PCM_S8:
        case AV_CODEC_ID_PCM_U8:
            return "PCM8";
        case AV_CODEC_ID_PCM_S32LE:
        case AV_CODEC_ID_PCM_S32BE:
            return "PCM32";
        case AV_CODEC_ID_PCM_S24LE:
        case AV_CODEC_ID_PCM_S24BE:
            return "PCM24";
        case AV_CODEC_ID_PCM_F32BE:
        case AV_CODEC_ID_PCM_F32LE:
            return "PCM32F";
        case AV_CODEC_ID_PCM_F64BE:
        case AV_CODEC_ID_PCM_F64LE:
            return "PCM64F";
        case AV_CODEC_ID_MP3:
            return "MP3";
        case AV_CODEC_ID_WMAV1:
        case AV_CODEC_ID_WMAV2:
            return "WMA";
        case AV_CODEC_ID_FLAC:
            return "FLAC";
        case AV_CODEC_ID_ALAC:
            return "ALAC";
        case AV_CODEC_ID_WAVPACK:
            return "WV";
        case AV_CODEC_ID_APE:
            return "APE";
        case AV_CODEC_ID_WMAPRO:
            return "WMA Pro";
        case AV_CODEC_ID_WMALOSSLESS:
            return "WMA Lossless";
        case AV_CODEC_ID_OPUS:
            return "OPUS";
        // Named as the built-in decoder names them, so that a track keeps its codec's name
        // whichever decoder plays it; others by their usual names rather than a number.
        case AV_CODEC_ID_AAC:
        case AV_CODEC_ID_AAC_LATM:
            return "AAC";
        case AV_CODEC_ID_VORBIS:
            return "OGG";
        case AV_CODEC_ID_PCM_ALAW:
            return "ALAW";
        case AV_CODEC_ID_PCM_MULAW:
            return "ULAW";
        case AV_CODEC_ID_MP1:
            return "MP1";
        case AV_CODEC_ID_MP2:
            return "MP2";
        case AV_CODEC_ID_AC3:
            return "AC-3";
        case AV_CODEC_ID_EAC3:
            return "E-AC-3";
        case AV_CODEC_ID_DTS:
            return "DTS";
        case AV_CODEC_ID_TRUEHD:
            return "TrueHD";
        case AV_CODEC_ID_MLP:
            return "MLP";
        case AV_CODEC_ID_MUSEPACK7:
        case AV_CODEC_ID_MUSEPACK8:
            return "Musepack";
        case AV_CODEC_ID_TTA:
            return "TTA";
        case AV_CODEC_ID_TAK:
            return "TAK";
        case AV_CODEC_ID_SPEEX:
            return "Speex";
        case AV_CODEC_ID_AMR_NB:
            return "AMR-NB";
        case AV_CODEC_ID_AMR_WB:
            return "AMR-WB";
        case AV_CODEC_ID_ATRAC3:
        case AV_CODEC_ID_ATRAC3P:
            return "ATRAC";
        case AV_CODEC_ID_COOK:
            return "RealAudio Cook";
        case AV_CODEC_ID_WMAVOICE:
            return "WMA Voice";
        case AV_CODEC_ID_DSD_LSBF:
        case AV_CODEC_ID_DSD_MSBF:
        case AV_CODEC_ID_DSD_LSBF_PLANAR:
        case AV_CODEC_ID_DSD_MSBF_PLANAR:
            return "DSD";
        case AV_CODEC_ID_ADPCM_IMA_WAV:
        case AV_CODEC_ID_ADPCM_IMA_QT:
        case AV_CODEC_ID_ADPCM_MS:
            return "ADPCM";
        default:
            // An unlisted codec still gets a distinct name from its id in hexadecimal; an id of
            // 255 would read "FFmpeg (0xff)".
            return fmt::format("FFmpeg (0x{:x})", static_cast<std::uint32_t>(codec_id));
    }
}

// The decoder shares ownership of the library, so the functions it calls through api_ stay loaded
// as long as it lives. api_ is taken from library_, which must therefore be the earlier of the two
// members. The blank format in position_ stands until the last step of open.
FfmpegDecoder::FfmpegDecoder(std::shared_ptr<const FfmpegLibrary> library)
    : library_(std::move(library)),
      api_(library_->entry_points()),
      position_(core::TrackFormat{}) {}

FfmpegDecoder::~FfmpegDecoder() = default;

namespace {

// FFmpeg is handed only a regular file, named without an embedded NUL.
core::AudioResult<void> check_openable(std::string_view path) {
    // The path later travels as a C string, which a NUL would cut short, so that a file other than
    // the one named could be opened.
    if (path.find('\0') != std::string_view::npos) {
        return std::unexpected(core::AudioError::file_open("Invalid path"));
    }
    std::error_code error;
    // Symbolic links are followed, so a link to a regular file is accepted; directories, pipes and
    // devices are turned away below.
    const auto status = std::filesystem::status(std::filesystem::path(path), error);
    if (error) {
        return std::unexpected(
            core::AudioError::file_open(fmt::format("Failed to open file: {}", error.message())));
    }
    if (!std::filesystem::is_regular_file(status)) {
        return std::unexpected(
            core::AudioError::file_open("Failed to open file: not a regular file"));
    }
    return {};
}

}  // namespace

// Builds a decoder in stages and returns it only when all have succeeded. A library must be loaded
// before the path is even looked at, so without FFmpeg the caller hears of that and not of a bad
// path.
core::AudioResult<std::unique_ptr<FfmpegDecoder>> FfmpegDecoder::open(std::string_view path) {
    // Held to the end of the opening, so that no load swaps the set meanwhile.
    const FfmpegSlotReader reader;
    if (!reader.library()) {
        return std::unexpected(core::AudioError::unsupported_format(
            "FFmpeg not available. Configure FFmpeg path in Settings."));
    }
    KESTU_TRY(check_openable(path));
    // FFmpeg's file protocol takes the rest of the URL as the path, byte for byte (no
    // percent-decoding), so the path needs no escaping; and with the protocol named, nothing
    // in the path ("http:", "concat:", "pipe:", ...) can choose another one.
    const std::string url = "file:" + std::string(path);
    const std::string shown_path = base::quote_for_log(base::utf8_lossy(path));

    // From here the decoder owns every FFmpeg object as it is made; returning an error frees
    // them in the order packet, frame, codec context, format context.
    std::unique_ptr<FfmpegDecoder> decoder(new FfmpegDecoder(reader.library()));
    auto codec = decoder->open_audio_stream(url);
    KESTU_TRY(codec);
    KESTU_TRY(decoder->open_codec(*codec));
    auto format = decoder->read_format(shown_path);
    KESTU_TRY(format);
    // The format carries the path as valid UTF-8; the messages about skipped packets and trailing
    // data take it from there while playing.
    format->path = base::utf8_lossy(path);

    KLOG_INFO(kTarget, "[FFMPEG] Opened: {} ({}, {}Hz, {} channels)", shown_path, format->codec,
              format->sample_rate, decoder->codec_context_->ch_layout.nb_channels);
    // Playing may read the whole file; only a stretch without audio is bounded from here on.
    decoder->input_.renew();
    // Installed last, once the format is complete; frame counts and seeks are applied to this
    // object from now on.
    decoder->position_ = core::DecoderPosition(std::move(*format));
    return decoder;
}

// Opens the container, lets FFmpeg analyse its streams and settles on one audio stream, whose
// index goes into stream_index_ for all later calls. The codec is returned for open_codec, which
// has to run next.
core::AudioResult<const AVCodec*> FfmpegDecoder::open_audio_stream(const std::string& url) {
    int result = input_.open(api_, format_context_, url.c_str());
    if (result < 0) {
        return std::unexpected(core::AudioError::file_open(
            fmt::format("Failed to open file: error {}", input_.error_text(api_, result))));
    }
    result = api_.avformat_find_stream_info(format_context_.get(), nullptr);
    // An analysis cut short by the read bound can still report success, so the bound is asked as
    // well as the result.
    if (result < 0 || input_.exhausted()) {
        return std::unexpected(core::AudioError::decode(
            fmt::format("Failed to find stream info: error {}", input_.error_text(api_, result))));
    }
    const AVCodec* codec = nullptr;
    // The two -1 arguments leave the choice of stream to FFmpeg, with no wanted index and no
    // related stream. A result of zero or more is the stream's index.
    result = api_.av_find_best_stream(format_context_.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (result < 0) {
        return std::unexpected(core::AudioError::decode("No audio stream found"));
    }
    stream_index_ = result;
    // When the search names a stream but no codec, the decoder is looked up by the stream's own
    // codec id.
    if (codec == nullptr) {
        const AVCodecID codec_id = format_context_->streams[result]->codecpar->codec_id;
        codec = api_.avcodec_find_decoder(codec_id);
        if (codec == nullptr) {
            return std::unexpected(core::AudioError::decode(fmt::format(
                "No decoder found for codec 0x{:x}", static_cast<std::uint32_t>(codec_id))));
        }
    }
    return codec;
}

// Makes the codec context, then the frame and packet that are reused for the whole life of the
// decoder. On failure the pieces already made stay in their owning members and are freed with the
// decoder.
core::AudioResult<void> FfmpegDecoder::open_codec(const AVCodec* codec) {
    codec_context_ = own<OwnedCodecContext>(api_, api_.avcodec_alloc_context3(codec));
    if (codec_context_ == nullptr) {
        return std::unexpected(core::AudioError::decode("Failed to allocate codec context"));
    }
    const AVCodecParameters* parameters = format_context_->streams[stream_index_]->codecpar;
    // The parameters have to be in the context before avcodec_open2, since codecs read their setup
    // data, sample rate and channels from it as they open.
    if (api_.avcodec_parameters_to_context(codec_context_.get(), parameters) < 0) {
        return std::unexpected(core::AudioError::decode("Failed to copy codec parameters"));
    }
    const int result = api_.avcodec_open2(codec_context_.get(), codec, nullptr);
    if (result < 0) {
        return std::unexpected(core::AudioError::decode(
            fmt::format("Failed to open codec: error {}", ffmpeg_error_text(api_, result))));
    }
    frame_ = own<OwnedFrame>(api_, api_.av_frame_alloc());
    packet_ = own<OwnedPacket>(api_, api_.av_packet_alloc());
    if (frame_ == nullptr || packet_ == nullptr) {
        return std::unexpected(core::AudioError::decode("Failed to allocate frame/packet"));
    }
    return {};
}

// Describes the stream from the opened codec and the container. It needs open_codec to have run:
// rate, channels and sample format come from the codec context, and estimating the duration
// borrows packet_.
core::AudioResult<core::TrackFormat> FfmpegDecoder::read_format(const std::string& shown_path) {
    const AVCodecContext& context = *codec_context_;
    // A rate outside the common ones is kept as it is: timed at any other rate the stream would
    // play at the wrong speed (24 kHz and 12 kHz MP3 and AAC are common). Without a rate no
    // buffer could be timed at all, and a rate no stream has is a broken header.
    if (!core::is_playable_sample_rate(context.sample_rate)) {
        return std::unexpected(
            core::AudioError::decode(fmt::format("Invalid sample rate {}Hz", context.sample_rate)));
    }
    const int channel_count = context.ch_layout.nb_channels;
    // A stream without channels, or with more than the format's count can hold, would make
    // every later reader divide by zero or miscount the samples.
    const auto layout = core::ChannelLayout::layout_for_channels(
        channel_count > 0 ? static_cast<std::uint32_t>(channel_count) : 0);
    // A negative count was passed as 0 above, so both cases arrive here without a layout; the
    // message is chosen by the original number.
    if (!layout) {
        return std::unexpected(core::AudioError::decode(
            channel_count <= 0 ? std::string("No audio channels")
                               : fmt::format("Unsupported channel count {}", channel_count)));
    }

    core::TrackFormat format;
    format.sample_rate = static_cast<std::uint32_t>(context.sample_rate);
    format.layout = layout->layout;
    format.channels = layout->channels;
    format.bit_depth = bit_depth_code(context.sample_fmt);
    const AVStream* stream = format_context_->streams[stream_index_];
    const AVRational time_base = stream->time_base;
    // Three sources are tried in turn: the stream's own duration in its time base (185000 at
    // 1/1000 is 185 s), the container's in microseconds, and an estimate by seeking. FFmpeg marks
    // an unknown duration with a negative value, so testing for more than zero also rules that
    // out.
    if (stream->duration > 0) {
        format.duration = positive_seconds(static_cast<double>(time_base.num) *
                                           static_cast<double>(stream->duration) /
                                           static_cast<double>(time_base.den));
    } else if (format_context_->duration > 0) {
        format.duration =
            positive_seconds(static_cast<double>(format_context_->duration) / 1'000'000.0);
    } else if (time_base.den > 0) {
        format.duration = estimate_duration_by_seeking(shown_path);
    }
    format.codec = ffmpeg_codec_name(stream->codecpar->codec_id);
    return format;
}

// Takes the highest timestamp found near the end of the file as the length: 441000 in a time base
// of 1/44100 gives 10 s. The caller has checked that the denominator is positive. No timestamp, or
// one of zero or below, leaves the duration unknown.
std::optional<core::Duration> FfmpegDecoder::estimate_duration_by_seeking(
    const std::string& shown_path) {
    const AVStream* stream = format_context_->streams[stream_index_];
    const std::optional<std::int64_t> last_pts =
        highest_pts_near_end(api_, format_context_.get(), stream_index_, packet_.get());
    if (!last_pts || *last_pts == 0) {
        return std::nullopt;
    }
    const double seconds = static_cast<double>(stream->time_base.num) *
                           static_cast<double>(*last_pts) /
                           static_cast<double>(stream->time_base.den);
    const std::optional<core::Duration> duration = positive_seconds(seconds);
    if (duration) {
        KLOG_DEBUG(kTarget, "[FFMPEG] Estimated duration via seek: {:.2f}s for {}", seconds,
                   shown_path);
    }
    return duration;
}

// Returns the next decoded frame as a buffer, an empty optional at the end, or an error. Each turn
// asks the codec first and feeds it only when it wants input, because one packet may yield several
// frames or none. Every path round the loop either takes something from the codec or the file, or
// counts towards the bound on damaged packets.
core::AudioResult<std::optional<core::AudioBuffer>> FfmpegDecoder::next_buffer() {
    if (end_of_stream_) {
        return std::nullopt;
    }
    while (true) {
        const int received = api_.avcodec_receive_frame(codec_context_.get(), frame_.get());
        if (received == 0) {
            // The spare storage is moved out for the conversion to fill, and moves on with the
            // buffer if the frame has samples.
            std::vector<double> samples = std::move(spare_);
            convert_ffmpeg_frame(*frame_, samples);
            // A frame without usable samples is passed over: it does not advance the position,
            // renew the read bound or count as a decoded buffer.
            if (samples.empty()) {
                spare_ = std::move(samples);
                continue;
            }
            const auto channels = static_cast<std::size_t>(frame_->ch_layout.nb_channels);
            // Stereo with 2048 values makes 1024 frames. The division is sound because samples
            // would be empty had the channel count been zero.
            const std::size_t frames = samples.size() / channels;
            position_.advance(frames);
            input_.renew();
            ++buffers_decoded_;
            // One good buffer ends a run of damage, so only uninterrupted damage can reach the
            // limit.
            damaged_in_row_ = 0;
            return core::AudioBuffer(std::move(samples), channels);
        }
        if (received == AVERROR(EAGAIN) && !draining_) {
            KESTU_TRY(feed());
            continue;
        }
        if (received == AVERROR_EOF || received == AVERROR(EAGAIN)) {
            // A draining codec that asks for input has nothing more to give either.
            end_of_stream_ = true;
            // After a seek away from the start, finding no frames may just mean the target lay at
            // the end, so only a decoder that never sought that way reports an error.
            // end_of_stream_ is already set, so the error is given once and later calls answer
            // with the plain end.
            if (buffers_decoded_ == 0 && !sought_ && promised_audio()) {
                // A cut-off or damaged file whose header promised audio is not silence that
                // played: it is a file that cannot be played.
                return std::unexpected(
                    core::AudioError::decode("No audio frames could be decoded from file"));
            }
            return std::nullopt;
        }
        // Any error but lack of memory is put down to the data, and decoding goes on; the count in
        // skip_damaged_packet keeps this from looping forever.
        if (received != AVERROR(ENOMEM)) {
            KESTU_TRY(skip_damaged_packet("Receive frame", received));
            continue;
        }
        return std::unexpected(decode_error(api_, "Receive frame error", received));
    }
}

// Counts a damaged packet and tells the caller whether to go on: success means skip it, an error
// means give up. Both the sending and the receiving side come here, so they share one run and one
// total.
core::AudioResult<void> FfmpegDecoder::skip_damaged_packet(std::string_view stage, int code) {
    ++damaged_total_;
    // The count is raised before the test, so exactly kMaxDamagedPacketsInRow are let through and
    // the next one fails.
    if (++damaged_in_row_ > kMaxDamagedPacketsInRow) {
        return std::unexpected(
            decode_error(api_,
                         fmt::format("{} error after {} damaged packets in a row", stage,
                                     kMaxDamagedPacketsInRow),
                         code));
    }
    // Logs the first and then every hundredth, so a file with 250 damaged packets writes three
    // lines and not 250.
    if (damaged_total_ == 1 || damaged_total_ % 100 == 0) {
        KLOG_WARN(kTarget, "[FFMPEG] Skipped damaged packet #{} for {}: {}", damaged_total_,
                  base::quote_for_log(position_.format().path), ffmpeg_error_text(api_, code));
    }
    return {};
}

// Reads until one packet of the chosen stream has been offered to the codec, or until the input
// ends and the codec is told to drain. After success next_buffer tries to receive again. Damaged
// packets and those of other streams are passed over within the loop.
core::AudioResult<void> FfmpegDecoder::feed() {
    while (true) {
        const int read = api_.av_read_frame(format_context_.get(), packet_.get());
        // Stopped reads look like the end of the file to FFmpeg; they are not.
        if (input_.exhausted()) {
            // The read that crossed the bound may still have delivered a packet, whose data must
            // be released before packet_ is used again.
            if (read >= 0) {
                api_.av_packet_unref(packet_.get());
            }
            return std::unexpected(core::AudioError::decode(
                fmt::format("Read error: {}", input_.error_text(api_, read))));
        }
        if (read == AVERROR_EOF) {
            // Drain: the frames still inside the codec come out of the following receives.
            api_.avcodec_send_packet(codec_context_.get(), nullptr);
            // Tells next_buffer not to feed again: from here a codec asking for input counts as
            // finished.
            draining_ = true;
            return {};
        }
        if (read == AVERROR_INVALIDDATA && buffers_decoded_ > 0) {
            // What follows the last frame is no frame: an APE or ID3v1 tag at the end of a
            // WavPack or MPEG file. The audio has all been read; the input ends here.
            KLOG_INFO(kTarget, "[FFMPEG] Input of {} ends in data that is no audio: {}",
                      base::quote_for_log(position_.format().path), ffmpeg_error_text(api_, read));
            api_.avcodec_send_packet(codec_context_.get(), nullptr);
            draining_ = true;
            return {};
        }
        // Invalid data before the first decoded buffer ends up here too, since without any audio
        // it cannot be taken for a trailing tag.
        if (read < 0) {
            return std::unexpected(decode_error(api_, "Read error", read));
        }
        // Other streams, such as a cover picture, are released unread; reading on without the
        // unref would leak their data.
        if (packet_->stream_index != stream_index_) {
            api_.av_packet_unref(packet_.get());
            continue;
        }
        const int sent = api_.avcodec_send_packet(codec_context_.get(), packet_.get());
        // The codec keeps its own reference to what it accepted, so ours is dropped whatever the
        // result, before the next read fills the packet.
        api_.av_packet_unref(packet_.get());
        // A packet refused with EAGAIN is dropped.
        if (sent >= 0 || sent == AVERROR(EAGAIN)) {
            return {};
        }
        if (sent != AVERROR(ENOMEM)) {
            KESTU_TRY(skip_damaged_packet("Send packet", sent));
            continue;
        }
        return std::unexpected(decode_error(api_, "Send packet error", sent));
    }
}

// Converts the time into units of the stream's time base, which is what the seek expects: 1.5 s at
// 1/44100 becomes 66150. The conversion saturates, so a huge position cannot overflow the
// timestamp.
core::AudioResult<void> FfmpegDecoder::seek(core::Duration position) {
    const double seconds = static_cast<double>(position.seconds()) +
                           static_cast<double>(position.nanos()) / 1'000'000'000.0;
    const AVRational time_base = format_context_->streams[stream_index_]->time_base;
    const double timestamp =
        time_base.den > 0 ? seconds * time_base.den / time_base.num : seconds * 1'000'000.0;
    return seek_to_timestamp(saturating_timestamp(timestamp), position);
}

core::AudioResult<void> FfmpegDecoder::reset() {
    return seek_to_timestamp(0, core::Duration::zero());
}

// Moves the container first and touches the decoder's own state only if that worked; after a
// failure, position and end flags are as they were. The backward flag asks for a point at or
// before the timestamp, from which decoding can start.
core::AudioResult<void> FfmpegDecoder::seek_to_timestamp(std::int64_t timestamp,
                                                         core::Duration position) {
    const int result =
        api_.av_seek_frame(format_context_.get(), stream_index_, timestamp, AVSEEK_FLAG_BACKWARD);
    if (result < 0) {
        return std::unexpected(core::AudioError::decode(
            fmt::format("Seek failed: error {}", ffmpeg_error_text(api_, result))));
    }
    // Also ends a drain, so decoding goes on from the new place.
    api_.avcodec_flush_buffers(codec_context_.get());
    position_.set(position);
    input_.restart();
    // Stays set once a seek has left the start. A seek or reset to zero does not set it, so a file
    // that yields nothing is still reported after a mere rewind.
    sought_ = sought_ || position != core::Duration::zero();
    damaged_in_row_ = 0;
    draining_ = false;
    // Without this, next_buffer would keep answering with the end after a rewind of a finished
    // track.
    end_of_stream_ = false;
    return {};
}

}  // namespace kestu::decoder::ffmpeg
