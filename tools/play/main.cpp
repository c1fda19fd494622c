// kestu-play FILE [--device NAME] [--mode shared|exclusive|asio] [--seconds S]
// kestu-play --queue FILE... [--device NAME] [--mode shared|exclusive|asio] [--seconds S]
//            [--seek-at S --seek-to S] [--pause-at S]
//
// Decodes FILE with the built-in decoder and plays it through one output, the way the audio
// thread does (real-time priority, resume, one write per decoded buffer, stop), without the
// engine. With --queue the files go into the play queue of a playback engine, which plays them
// one after the other by itself; --seconds then limits the whole queue. Log records go to
// standard output (filter: KESTU_LOG, default "info"). For the sound benchmarks, --seek-at seeks
// to --seek-to once the position shown reaches it (printing the monotonic clock's time of the
// command), and --pause-at pauses there for 0.6 s (printing the position shown then).
// Exit status: 0 played, 1 a file or the output failed, 2 bad arguments.

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "core/audio_error.hpp"
#include "core/buffer.hpp"
#include "decoder/native_decoder.hpp"
#include "engine/engine.hpp"
#include "output/device_output.hpp"
#include "output/exclusive_output.hpp"
#include "output/output.hpp"
#include "output/realtime_priority.hpp"

namespace {

using kestu::core::AudioBuffer;
using kestu::output::OutputBackend;

constexpr const char* kUsage =
    "usage: kestu-play FILE [--device NAME] [--mode shared|exclusive|asio] [--seconds S]\n"
    "       kestu-play --queue FILE... [--device NAME] [--mode shared|exclusive|asio] "
    "[--seconds S]\n"
    "                  [--seek-at S --seek-to S] [--pause-at S]\n";

struct Options {
    std::string path;
    bool queue_mode = false;
    std::vector<std::string> queue;
    std::optional<std::string> device;
    OutputBackend backend = OutputBackend::Shared;
    std::optional<double> seconds;
    std::optional<double> seek_at;
    std::optional<double> seek_to;
    std::optional<double> pause_at;
};

std::optional<double> parse_seconds(std::string_view text) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value) ||
        value <= 0) {
        return std::nullopt;
    }
    return value;
}

// The options, or an error text for standard error.
std::optional<Options> parse(int argc, char** argv, std::string& error) {
    Options options;
    std::vector<std::string_view> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        const bool has_value = i + 1 < args.size();
        if (arg == "--queue") {
            if (options.queue_mode || !options.path.empty()) {
                error = "--queue takes every file; give it once, without FILE";
                return std::nullopt;
            }
            options.queue_mode = true;
            while (i + 1 < args.size() && !args[i + 1].starts_with("--")) {
                options.queue.emplace_back(args[++i]);
            }
            if (options.queue.empty()) {
                error = "--queue needs at least one file";
                return std::nullopt;
            }
        } else if (arg == "--seek-at" || arg == "--seek-to" || arg == "--pause-at") {
            std::optional<double>& field = arg == "--seek-at"   ? options.seek_at
                                           : arg == "--seek-to" ? options.seek_to
                                                                : options.pause_at;
            if (!has_value || !(field = parse_seconds(args[++i]))) {
                error = std::string(arg) + " needs a positive number of seconds";
                return std::nullopt;
            }
        } else if (arg == "--device" || arg == "--mode" || arg == "--seconds") {
            if (!has_value) {
                error = std::string(arg) + " needs a value";
                return std::nullopt;
            }
            const std::string_view value = args[++i];
            if (arg == "--device") {
                options.device = std::string(value);
            } else if (arg == "--mode") {
                if (value == "shared") {
                    options.backend = OutputBackend::Shared;
                } else if (value == "exclusive") {
                    options.backend = OutputBackend::WasapiExclusive;
                } else if (value == "asio") {
                    options.backend = OutputBackend::Asio;
                } else {
                    error = "unknown mode '" + std::string(value) + "'";
                    return std::nullopt;
                }
            } else if (!(options.seconds = parse_seconds(value))) {
                error = "--seconds needs a positive number, not '" + std::string(value) + "'";
                return std::nullopt;
            }
        } else if (arg.starts_with("--") || !options.path.empty() || options.queue_mode) {
            error = "unexpected argument '" + std::string(arg) + "'";
            return std::nullopt;
        } else {
            options.path = std::string(arg);
        }
    }
    if (options.path.empty() && !options.queue_mode) {
        error = "no file given";
        return std::nullopt;
    }
    if ((options.seek_at || options.seek_to || options.pause_at) && !options.queue_mode) {
        error = "--seek-at, --seek-to and --pause-at go with --queue";
        return std::nullopt;
    }
    if (options.seek_at.has_value() != options.seek_to.has_value()) {
        error = "--seek-at and --seek-to go together";
        return std::nullopt;
    }
    return options;
}

kestu::core::AudioResult<std::unique_ptr<kestu::output::AudioOutput>> open_output(
    const Options& options, const kestu::output::OutputRequest& request) {
    if (options.backend == OutputBackend::WasapiExclusive) {
        auto output = kestu::output::WasapiExclusiveOutput::open(options.device, request);
        if (!output) {
            return std::unexpected(output.error());
        }
        return std::unique_ptr<kestu::output::AudioOutput>(std::move(*output));
    }
    auto output = kestu::output::DeviceOutput::create(options.backend, options.device, request);
    if (!output) {
        return std::unexpected(output.error());
    }
    return std::unique_ptr<kestu::output::AudioOutput>(std::move(*output));
}

int fail(const std::string& text) {
    std::fprintf(stderr, "kestu-play: %s\n", text.c_str());
    return 1;
}

// Plays the queue through the engine and follows its published status, which the engine keeps
// moving by itself from one track to the next (no status requests are sent).
int play_queue(const Options& options) {
    using kestu::engine::PlaybackState;
    auto started = kestu::engine::start_engine();
    if (!started) {
        return fail(started.error());
    }
    const kestu::engine::EngineHandle& engine = *started;
    engine.set_output_config({options.device, 20, false, options.backend});
    for (const std::string& path : options.queue) {
        kestu::engine::QueueTrack track;
        track.path = path;
        engine.add_to_queue(std::move(track), false);
    }
    if (auto played = engine.play(); !played) {
        return fail(played.error());
    }

    const auto start = std::chrono::steady_clock::now();
    std::optional<std::uint64_t> shown;
    int status = 0;
    bool sought = false;
    bool paused = false;
    const auto seconds_of = [](kestu::core::Duration d) { return double(d.as_millis()) / 1000.0; };
    for (;;) {
        const kestu::engine::EngineStatus now = engine.status();
        if (now.state == PlaybackState::Playing && options.seek_at && !sought &&
            seconds_of(now.position) >= *options.seek_at) {
            sought = true;
            const std::chrono::duration<double> clock =
                std::chrono::steady_clock::now().time_since_epoch();
            (void)engine.seek(kestu::core::Duration::from_millis(
                static_cast<std::uint64_t>(*options.seek_to * 1000.0)));
            std::printf("kestu-play: seek sent at %.6f\n", clock.count());
            std::fflush(stdout);
        }
        if (now.state == PlaybackState::Playing && options.pause_at && !paused &&
            seconds_of(now.position) >= *options.pause_at) {
            paused = true;
            (void)engine.pause();
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
            std::printf("kestu-play: paused, position %llu ms\n",
                        static_cast<unsigned long long>(engine.status().position.as_millis()));
            std::fflush(stdout);
            (void)engine.play();
        }
        if (now.state == PlaybackState::Stopped) {
            // A queue that ran out clears the current path; a failed track leaves it.
            if (now.current_path) {
                std::fprintf(stderr, "kestu-play: playback stopped at %s\n",
                             now.current_path->c_str());
                status = 1;
            }
            break;
        }
        if (now.current_index != shown && now.current_index && now.current_path) {
            shown = now.current_index;
            std::printf("kestu-play: [%llu/%zu] %s (%s, %u Hz)\n",
                        static_cast<unsigned long long>(*shown + 1), options.queue.size(),
                        now.current_path->c_str(), now.codec.value_or("?").c_str(),
                        now.sample_rate.value_or(0));
            std::fflush(stdout);
        }
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        if (options.seconds && elapsed.count() >= *options.seconds) {
            break;
        }
        const bool timing = (options.seek_at && !sought) || (options.pause_at && !paused);
        std::this_thread::sleep_for(std::chrono::milliseconds(timing ? 5 : 100));
    }
    // Joins the audio thread before the process ends; the engine thread ends with the handle.
    (void)engine.stop();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    std::printf("kestu-play: queue of %zu played for %.2f s\n", options.queue.size(),
                elapsed.count());
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    std::string error;
    const auto options = parse(argc, argv, error);
    if (!options) {
        std::fprintf(stderr, "kestu-play: %s\n%s", error.c_str(), kUsage);
        return 2;
    }
    (void)kestu::log::install(kestu::log::default_subscriber());
    if (options->queue_mode) {
        return play_queue(*options);
    }

    auto decoder = kestu::decoder::NativeDecoder::open(options->path);
    if (!decoder) {
        return fail(decoder.error().text());
    }
    const kestu::core::TrackFormat& format = (*decoder)->format();
    const auto channels = kestu::core::ChannelLayout::channel_count(format.layout, format.channels);

    const auto priority = kestu::output::register_mmcss();
    const kestu::output::OutputConfig config{options->device, 20, false, options->backend};
    const auto request = kestu::output::OutputRequest::for_track(format.spec(), config);
    auto output = open_output(*options, request);
    if (!output) {
        return fail(output.error().text());
    }
    kestu::output::AudioOutput& out = **output;
    const kestu::output::OutputInfo info = out.info();
    std::printf("kestu-play: %s: %s, %u Hz, %u channels -> %s at %u Hz, %u bits%s\n",
                options->path.c_str(), format.codec.c_str(), format.sample_rate, unsigned(channels),
                info.backend.c_str(), info.sample_rate, unsigned(info.bit_depth),
                info.is_resampling ? ", resampling" : "");
    std::fflush(stdout);

    if (auto resumed = out.resume(); !resumed) {
        return fail(resumed.error().text());
    }
    const auto limit = options->seconds
                           ? std::optional<double>(*options->seconds * format.sample_rate)
                           : std::nullopt;
    double frames = 0;
    bool cut_short = false;
    for (;;) {
        if (limit && frames >= *limit) {
            cut_short = true;
            break;
        }
        auto buffer = (*decoder)->next_buffer();
        if (!buffer) {
            (void)out.stop();
            return fail(buffer.error().text());
        }
        if (!*buffer) {
            break;
        }
        frames += double((*buffer)->frames());
        if (auto written = out.write(**buffer); !written) {
            (void)out.stop();
            return fail(written.error().text());
        }
    }
    if (!cut_short && out.can_drain()) {
        // The end of the file is heard to its last sample.
        if (auto drained = out.drain(nullptr); !drained) {
            return fail(drained.error().text());
        }
    } else if (!cut_short) {
        // Half a second of silence pushes what the output still holds (the resampler's pending
        // input, the exclusive pending buffer) out to the device before the stop.
        const AudioBuffer silence(
            std::vector<double>(std::size_t(format.sample_rate / 2) * channels), channels);
        (void)out.write(silence);
    }
    if (auto stopped = out.stop(); !stopped) {
        return fail(stopped.error().text());
    }
    std::printf("kestu-play: played %.2f s\n",
                format.sample_rate > 0 ? frames / format.sample_rate : 0.0);
    return 0;
}
