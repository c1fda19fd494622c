/*
 * Picks a decoder for a path by trying candidates in an order set by the extension, and hands the
 * first that opens to the caller behind the common decoder interface. Two extensions go to FFmpeg
 * alone, two more try a loaded FFmpeg early, and whatever is still unopened goes to the built-in
 * decoder with FFmpeg as the last resort. A failure that leaves another candidate to try is
 * logged. The errors of the last two attempts are kept to the end, where one of them is chosen as
 * the answer.
 */
#include "decoder/decoder_factory.hpp"

#include <string>
#include <utility>

#include "base/expected.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "base/text.hpp"
#include "decoder/ffmpeg/decoder.hpp"
#include "decoder/ffmpeg/loader.hpp"
#include "decoder/native/backend.hpp"
#include "decoder/native_decoder.hpp"

namespace kestu::decoder {

namespace {

constexpr std::string_view kTarget = "kestu_decoder::decoder_factory";

using Opened = core::AudioResult<std::unique_ptr<core::AudioDecoder>>;

// Turns the result for a concrete decoder into one for the interface: an error is passed on, and
// on success ownership moves into the base pointer.
template <class Decoder>
Opened as_decoder(core::AudioResult<std::unique_ptr<Decoder>> opened) {
    KESTU_TRY(opened);
    return std::unique_ptr<core::AudioDecoder>(std::move(*opened));
}

}  // namespace

Opened open_decoder(std::string_view path) {
    const std::string shown = base::quote_for_log(base::utf8_lossy(path));
    // Not valid UTF-8 gives no extension; lowercase_extension already gives none
    // for "name",
    // ".hidden", "name." and "..".
    const std::string raw_extension = base::lowercase_extension(path);
    const std::string extension = base::is_valid_utf8(raw_extension) ? raw_extension : "";

    // Both outcomes return from here, so these two extensions never reach the built-in decoder.
    if (extension == "ape" || extension == "wma") {
        if (ffmpeg::ffmpeg_loaded()) {
            KLOG_INFO(kTarget, "[DECODER] Using FFmpeg decoder for {}", shown);
            return as_decoder(ffmpeg::FfmpegDecoder::open(path));
        }
        return std::unexpected(core::AudioError::unsupported_format(
            fmt::format("{} format requires FFmpeg. Install FFmpeg and configure "
                        "the path in Settings → "
                        "FFmpeg.",
                        base::to_upper_ascii(extension))));
    }

    if ((extension == "m4a" || extension == "wv") && ffmpeg::ffmpeg_loaded()) {
        KLOG_INFO(kTarget, "[DECODER] Using FFmpeg decoder for {} (workaround): {}",
                  base::to_upper_ascii(extension), shown);
        auto opened = ffmpeg::FfmpegDecoder::open(path);
        // A failure here is only logged; should the later attempts fail too, the answer comes from
        // them.
        if (opened) {
            return as_decoder(std::move(opened));
        }
        KLOG_WARN(kTarget, "[DECODER] FFmpeg failed for {}, trying built-in decoder: {}", extension,
                  opened.error().text());
    }

    KLOG_DEBUG(kTarget, "[DECODER] Trying built-in decoder for {}", shown);
    auto native = NativeDecoder::open(path);
    if (native) {
        KLOG_DEBUG(kTarget, "[DECODER] Built-in decoder opened successfully");
        return as_decoder(std::move(native));
    }
    // With FFmpeg not loaded nothing is left to try, so the built-in decoder's error goes out
    // whatever it says.
    if (!ffmpeg::ffmpeg_loaded()) {
        return std::unexpected(std::move(native.error()));
    }
    KLOG_INFO(kTarget, "[DECODER] Built-in decoder failed for {}, trying FFmpeg fallback: {}",
              shown, native.error().text());
    auto fallback = ffmpeg::FfmpegDecoder::open(path);
    if (fallback) {
        KLOG_INFO(kTarget, "[DECODER] FFmpeg fallback succeeded for {}", shown);
        return as_decoder(std::move(fallback));
    }
    KLOG_WARN(kTarget, "[DECODER] FFmpeg fallback also failed: {}", fallback.error().text());
    // "No built-in decoder" is no news once FFmpeg has tried: its error says what is wrong with
    // the file itself.
    if (native.error().text().find(native::kNoBuiltInDecoder) != std::string::npos) {
        return std::unexpected(std::move(fallback.error()));
    }
    return std::unexpected(std::move(native.error()));
}

}  // namespace kestu::decoder
