// Decoding speed of the built-in decoder against the ffmpeg command-line program.
//
// In one run: makes 60-second files of each format in a temporary folder (ffmpeg), then times
// decoding each to the end with every decoder of the table, best of several runs, and prints
// each decoder's time and its ratio to ffmpeg's (below 1: faster than ffmpeg). ffmpeg decodes
// to 64-bit float samples into /dev/null, the same output the built-in decoder produces; its
// time includes starting the process.
//
//     bench_decode [RUNS]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/spawn.hpp"
#include "decoder/ffmpeg/decoder.hpp"
#include "decoder/ffmpeg/loader.hpp"
#include "decoder/native_decoder.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kSeconds = 60;

// Runs a program without a shell; true when it exits with status 0.
bool run(std::vector<std::string> args, bool quiet) {
    using kestu::base::testing::Output;
    return kestu::base::testing::run(std::move(args), quiet ? Output::NoStdout : Output::Shown);
}

// One format to test: its file name, the ffmpeg output options that make it, and whether the
// built-in decoder reads it (Opus and WMA are FFmpeg's only).
struct Format {
    std::string name;
    std::string file;
    std::vector<std::string> encode;
    bool built_in = true;
};

const std::vector<Format>& formats() {
    static const std::vector<Format> table = {
        {"FLAC", "bench.flac", {"-c:a", "flac"}},
        {"MP3", "bench.mp3", {"-c:a", "libmp3lame", "-b:a", "192k"}},
        {"AAC (m4a)", "bench-aac.m4a", {"-c:a", "aac", "-b:a", "192k"}},
        {"ALAC (m4a)", "bench-alac.m4a", {"-c:a", "alac"}},
        {"Vorbis", "bench.ogg", {"-c:a", "libvorbis", "-q:a", "5"}},
        {"FLAC (mka)", "bench-flac.mka", {"-c:a", "flac"}},
        {"Vorbis (webm)", "bench-vorbis.webm", {"-c:a", "libvorbis", "-q:a", "5"}},
        {"Opus", "bench.opus", {"-c:a", "libopus", "-b:a", "128k"}, false},
        {"WMA", "bench.wma", {"-c:a", "wmav2", "-b:a", "192k"}, false},
    };
    return table;
}

// One decoder to time: decodes the file to the end, false on failure.
struct Decoder {
    std::string name;
    std::function<bool(const std::string& path)> decode;
    bool built_in_formats_only = false;
};

template <class Opened>
bool decode_to_end(const std::string& path, Opened decoder) {
    if (!decoder) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), decoder.error().text().c_str());
        return false;
    }
    std::uint64_t frames = 0;
    for (;;) {
        auto buffer = (*decoder)->next_buffer();
        if (!buffer) {
            std::fprintf(stderr, "%s: %s\n", path.c_str(), buffer.error().text().c_str());
            return false;
        }
        if (!*buffer) {
            break;
        }
        frames += (*buffer)->frames();
        (*decoder)->recycle(std::move(**buffer));  // as the audio thread hands each one back
    }
    // A decoder that stopped early would look fast.
    return frames + 4096 >= static_cast<std::uint64_t>(kSeconds) * 44100;
}

bool decode_native(const std::string& path) {
    return decode_to_end(path, kestu::decoder::NativeDecoder::open(path));
}

// Through the FFmpeg libraries that main() loads.
bool decode_ffmpeg_library(const std::string& path) {
    return decode_to_end(path, kestu::decoder::ffmpeg::FfmpegDecoder::open(path));
}

bool decode_ffmpeg(const std::string& path) {
    return run({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "f64le", "-y", "/dev/null"},
               false);
}

const std::vector<Decoder>& decoders() {
    // The first is the reference the others are compared with.
    static const std::vector<Decoder> table = {
        {"ffmpeg", decode_ffmpeg},
        {"native", decode_native, true},
        {"FfmpegDec", decode_ffmpeg_library},  // FfmpegDecoder
    };
    return table;
}

// The best of `runs` timings, in milliseconds; nullopt when a run fails.
std::optional<double> best_time(const Decoder& decoder, const std::string& path, int runs) {
    double best = 0;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        if (!decoder.decode(path)) {
            return std::nullopt;
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        best = i == 0 ? ms : std::min(best, ms);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::string pattern = (fs::temp_directory_path() / "kestu-bench-decode-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = pattern;
    int status = 0;
    if (const auto ffmpeg = kestu::decoder::ffmpeg::auto_detect_ffmpeg(); !ffmpeg.available) {
        std::fprintf(stderr, "FFmpeg libraries: %s\n", ffmpeg.error.value_or("").c_str());
    }

    // Music-like input: two tones over pink noise, different in each channel.
    const std::string source = (dir / "source.wav").string();
    const std::string signal =
        "aevalsrc=exprs=0.3*sin(2*PI*440*t)+0.1*sin(2*PI*3520*t)|0.3*sin(2*PI*660*t)+"
        "0.1*sin(2*PI*5280*t):s=44100:d=" +
        std::to_string(kSeconds) +
        "[t];anoisesrc=color=pink:amplitude=0.2:r=44100:d=" + std::to_string(kSeconds) +
        ",aformat=channel_layouts=stereo[n];[t][n]amix=inputs=2";
    if (!run({"ffmpeg", "-nostdin", "-v", "error", "-filter_complex", signal, "-c:a", "pcm_s16le",
              "-y", source},
             true)) {
        std::fputs("ffmpeg could not make the source signal\n", stderr);
        fs::remove_all(dir);
        return 1;
    }

    std::printf("%-14s", "format");
    for (const Decoder& decoder : decoders()) {
        std::printf(" %12s", (decoder.name + " ms").c_str());
    }
    for (std::size_t d = 1; d < decoders().size(); ++d) {
        std::printf(" %16s", (decoders()[d].name + "/" + decoders()[0].name).c_str());
    }
    std::printf("\n");

    for (const Format& format : formats()) {
        const std::string path = (dir / format.file).string();
        std::vector<std::string> encode = {"ffmpeg", "-nostdin", "-v", "error", "-i", source};
        encode.insert(encode.end(), format.encode.begin(), format.encode.end());
        encode.insert(encode.end(), {"-y", path});
        if (!run(encode, true)) {
            std::printf("%-14s could not be made\n", format.name.c_str());
            status = 1;
            continue;
        }
        std::vector<std::optional<double>> times;
        std::vector<bool> skipped;
        for (const Decoder& decoder : decoders()) {
            skipped.push_back(decoder.built_in_formats_only && !format.built_in);
            if (skipped.back()) {
                times.push_back(std::nullopt);
                continue;
            }
            decoder.decode(path);  // warm the page cache and the libraries
            times.push_back(best_time(decoder, path, runs));
        }
        std::printf("%-14s", format.name.c_str());
        for (std::size_t d = 0; d < times.size(); ++d) {
            const auto& time = times[d];
            if (time) {
                std::printf(" %12.1f", *time);
            } else if (skipped[d]) {
                std::printf(" %12s", "-");
            } else {
                std::printf(" %12s", "failed");
                status = 1;
            }
        }
        for (std::size_t d = 1; d < times.size(); ++d) {
            if (times[d] && times[0]) {
                std::printf(" %16.2f", *times[d] / *times[0]);
            } else {
                std::printf(" %16s", "-");
            }
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    fs::remove_all(dir);
    return status;
}
