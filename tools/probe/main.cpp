// kestu-probe [--ffmpeg auto|off|FOLDER] [--cue START_MS END_MS|-] FILE: opens FILE through the
// decoder choice (with FFmpeg searched for, loaded from FOLDER, or left out; off by default),
// optionally as a CUE range, decodes it to the end and prints one JSON object on one line:
// decoder, codec, sample_rate, channels, bit_depth, duration_ms (or null), frames_decoded,
// position_ms, and on failure error (the exit status is then 1).

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "core/audio_error.hpp"
#include "core/decoder.hpp"
#include "decoder/cue_decoder.hpp"
#include "decoder/decoder_factory.hpp"
#include "decoder/ffmpeg/decoder.hpp"
#include "decoder/ffmpeg/loader.hpp"

namespace {

using kestu::json::OrderedJson;

// The keys every answer has, in their order; null until known.
OrderedJson empty_report(std::string_view decoder_name) {
    OrderedJson report;
    report["decoder"] = std::string(decoder_name);
    for (const char* key : {"codec", "sample_rate", "channels", "bit_depth", "duration_ms",
                            "frames_decoded", "position_ms"}) {
        report[key] = nullptr;
    }
    return report;
}

void print(const OrderedJson& report) {
    // Paths and library texts need not be UTF-8; replace what is not rather than fail.
    const std::string line = report.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
}

// Decodes an opened decoder to its end and prints the report. Returns the exit status.
int report_decoding(kestu::core::AudioDecoder& decoder, std::string_view decoder_name) {
    OrderedJson report = empty_report(decoder_name);
    const kestu::core::TrackFormat& format = decoder.format();
    report["codec"] = format.codec;
    report["sample_rate"] = format.sample_rate;
    report["channels"] = kestu::core::ChannelLayout::channel_count(format.layout, format.channels);
    report["bit_depth"] = kestu::core::BitDepth::bits(format.bit_depth);
    if (format.duration) {
        report["duration_ms"] = format.duration->as_millis();
    }
    std::uint64_t frames = 0;
    std::optional<kestu::core::AudioError> failure;
    for (;;) {
        auto buffer = decoder.next_buffer();
        if (!buffer) {
            failure = std::move(buffer.error());
            break;
        }
        if (!*buffer) {
            break;
        }
        frames += (*buffer)->frames();
    }
    report["frames_decoded"] = frames;
    report["position_ms"] = decoder.position().as_millis();
    if (failure) {
        report["error"] = failure->text();
    }
    print(report);
    return failure ? 1 : 0;
}

// For a decoder that could not be opened.
int report_open_failure(const kestu::core::AudioError& error, std::string_view decoder_name) {
    OrderedJson report = empty_report(decoder_name);
    report["error"] = error.text();
    print(report);
    return 1;
}

}  // namespace

namespace {

constexpr const char* kUsage =
    "usage: kestu-probe [--ffmpeg auto|off|FOLDER] [--cue START_MS END_MS|-] FILE\n";

std::optional<std::uint64_t> parse_millis(std::string_view text) {
    std::uint64_t value = 0;
    if (text.empty()) {
        return std::nullopt;
    }
    for (const char c : text) {
        if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    using kestu::core::Duration;
    namespace ffmpeg = kestu::decoder::ffmpeg;

    std::string ffmpeg_mode = "off";
    std::optional<std::uint64_t> cue_start;
    std::optional<std::uint64_t> cue_end;
    std::optional<std::string_view> path;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--ffmpeg" && i + 1 < argc) {
            ffmpeg_mode = argv[++i];
        } else if (arg == "--cue" && i + 2 < argc) {
            cue_start = parse_millis(argv[++i]);
            const std::string_view end = argv[++i];
            if (!cue_start || (end != "-" && !(cue_end = parse_millis(end)))) {
                std::fputs(kUsage, stderr);
                return 2;
            }
        } else if (!path && !arg.starts_with("--")) {
            path = arg;
        } else {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    if (!path) {
        std::fputs(kUsage, stderr);
        return 2;
    }

    if (ffmpeg_mode != "off") {
        const ffmpeg::FfmpegStatus status = ffmpeg_mode == "auto"
                                                ? ffmpeg::auto_detect_ffmpeg()
                                                : ffmpeg::FfmpegLibrary::load(ffmpeg_mode);
        if (!status.available && ffmpeg_mode != "auto") {
            OrderedJson report = empty_report("ffmpeg");
            report["error"] = status.error.value_or("FFmpeg could not be loaded");
            print(report);
            return 1;
        }
    }

    auto opened = kestu::decoder::open_decoder(*path);
    if (!opened) {
        return report_open_failure(opened.error(), ffmpeg::ffmpeg_loaded() ? "ffmpeg" : "native");
    }
    const char* name =
        dynamic_cast<const ffmpeg::FfmpegDecoder*>(opened->get()) != nullptr ? "ffmpeg" : "native";
    std::unique_ptr<kestu::core::AudioDecoder> decoder = std::move(*opened);
    if (cue_start) {
        auto cue = kestu::decoder::CueDecoder::create(
            std::move(decoder), Duration::from_millis(*cue_start),
            cue_end ? std::optional(Duration::from_millis(*cue_end)) : std::nullopt);
        if (!cue) {
            return report_open_failure(cue.error(), name);
        }
        decoder = std::move(*cue);
    }
    return report_decoding(*decoder, name);
}
