#include "engine/audio_thread.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/expected.hpp"
#include "base/log.hpp"
#include "core/buffer.hpp"
#include "core/track_format.hpp"
#include "engine/log_values.hpp"
#include "output/device_output.hpp"
#include "output/exclusive_output.hpp"
#include "output/realtime_priority.hpp"

namespace kestu::engine {

using core::AudioResult;
using core::Duration;
using output::OutputBackend;

namespace {

constexpr std::string_view kTarget = kEngineLogTarget;

enum class AudioExit { Stopped, Finished, Failed };

// ---- The output ------------------------------------------------------------------------------

AudioResult<std::unique_ptr<output::AudioOutput>> open_shared_output(
    const AudioTrack& track, std::optional<std::string_view> device,
    const output::OutputRequest& request) {
    auto opened = output::DeviceOutput::create(track.audio, OutputBackend::Shared, device, request);
    if (!opened) {
        KLOG_ERROR(kTarget, "Failed to create audio output: {}", opened.error().text());
        return std::unexpected(std::move(opened.error()));
    }
    return std::unique_ptr<output::AudioOutput>(std::move(*opened));
}

// The output of the configured back end; exclusive and ASIO fall back to shared mode, with the
// same request.
AudioResult<std::unique_ptr<output::AudioOutput>> open_output(
    const AudioTrack& track, const output::OutputRequest& request) {
    const std::optional<std::string_view> device =
        track.config.device ? std::optional<std::string_view>(*track.config.device) : std::nullopt;
    // The output `name` opened (`chosen` logged), else shared mode after a warning.
    const auto or_shared =
        [&](auto opened, std::string_view name,
            std::string_view chosen) -> AudioResult<std::unique_ptr<output::AudioOutput>> {
        if (opened) {
            KLOG_INFO(kTarget, "{}", chosen);
            return std::unique_ptr<output::AudioOutput>(std::move(*opened));
        }
        KLOG_WARN(kTarget, "{} failed: {}, falling back to shared mode", name,
                  opened.error().text());
        return open_shared_output(track, device, request);
    };
    switch (track.config.backend) {
        case OutputBackend::Asio:
            return or_shared(
                output::DeviceOutput::create(track.audio, OutputBackend::Asio, device, request),
                "ASIO", "Using ASIO for low-latency bit-perfect playback");
        case OutputBackend::WasapiExclusive:
            return or_shared(output::WasapiExclusiveOutput::open(track.audio, device, request),
                             "WASAPI exclusive mode",
                             "Using WASAPI exclusive mode for bit-perfect playback");
        case OutputBackend::Shared:
            break;
    }
    return open_shared_output(track, device, request);
}

// Opens the output and starts it; what it opened as goes to the shared state.
AudioResult<std::unique_ptr<output::AudioOutput>> start_output(
    AudioTrack& track, const output::OutputRequest& request) {
    auto opened = open_output(track, request);
    KESTU_TRY(opened);
    output::AudioOutput& out = **opened;

    KLOG_INFO(kTarget, "[AUDIO DIAG] Calling output.resume() to start playback...");
    if (auto resumed = out.resume(); !resumed) {
        KLOG_ERROR(kTarget, "[AUDIO DIAG] Failed to start audio output: {}",
                   resumed.error().text());
        return std::unexpected(std::move(resumed.error()));
    }
    KLOG_INFO(kTarget, "[AUDIO DIAG] output.resume() succeeded");
    const output::OutputInfo info = out.info();
    KLOG_INFO(kTarget,
              "[AUDIO DIAG] Output info: sample_rate={}, is_exclusive={}, is_resampling={}",
              info.sample_rate, info.is_exclusive, info.is_resampling);
    track.shared->output_info.set(info);
    return opened;
}

void log_first_buffer(const core::AudioBuffer& buffer) {
    double max_abs = 0.0;
    std::size_t non_zero = 0;
    for (const double sample : buffer.samples()) {
        const double magnitude = std::fabs(sample);
        max_abs = std::max(max_abs, magnitude);
        non_zero += magnitude > 1e-10 ? 1 : 0;
    }
    KLOG_INFO(kTarget,
              "[AUDIO DIAG] First frame decoded: {} samples, {} channels, max_abs={:.6f}, "
              "non_zero={}/{}",
              buffer.samples().size(), buffer.channels(), max_abs, non_zero,
              buffer.samples().size());
}

// ---- The decode loop ---------------------------------------------------------------------------

// One track's loop over a started output: the flags the engine raises, the decoder's buffers
// (then a tail of silence), the DSP stages, the level meter, the volume and the output.
class DecodeLoop {
  public:
    DecodeLoop(AudioTrack& track, output::AudioOutput& out, const output::OutputRequest& request,
               std::size_t channels)
        : track_(track),
          shared_(*track.shared),
          decoder_(*track.decoder),
          out_(out),
          channels_(channels),
          // The output actually opened decides: after a fall-back from exclusive or ASIO to
          // shared mode the volume applies as in shared mode.
          apply_volume_(!out.is_exclusive() || track.config.volume_in_exclusive),
          // When the decoder has ended, an output that cannot drain still holds what it has not
          // played: its buffers. Silence written after the last buffer pushes all of it to the
          // device before the output is released.
          tail_frames_(track.spec.sample_rate / 2 + 2 * out.buffer_len()),
          tail_chunk_(request.buffer_frames > 0 ? request.buffer_frames : 1024),
          loop_start_(std::chrono::steady_clock::now()) {}

    // Until the track's end, the stop flag or the first failure (its text in `failure`).
    AudioExit run(std::string& failure) {
        KLOG_INFO(kTarget, "[AUDIO DIAG] Starting decode loop...");
        for (;;) {
            if (shared_.stop_flag.load()) {
                return stop();
            }
            if (seek_if_asked() || hold_while_paused()) {
                continue;
            }
            core::AudioBuffer buffer;
            bool decoded = false;
            if (auto ended = next_buffer(buffer, decoded, failure)) {
                return *ended;
            }
            const bool due = decoded && dsp::LevelMeter::due(buffers_decoded_);
            process(buffer, due);
            if (auto written = out_.write(buffer); !written) {
                KLOG_ERROR(kTarget, "[AUDIO DIAG] output.write() failed after {} frames: {}",
                           buffers_decoded_, written.error().text());
                failure = written.error().text();
                return AudioExit::Failed;
            }
            if (decoded) {
                decoder_.recycle(std::move(buffer));  // its storage serves the next buffer
            } else {
                silence_ = std::move(buffer).take_samples();  // and the tail's the next piece
            }
            publish_position();
        }
    }

  private:
    // Every buffer: readers of the status see the position heard move while the track plays,
    // the decoder's less what the output and its device still hold. Not over a seek that is
    // still pending, whose target the position already shows, nor after a pause that came while
    // this buffer was written: the position shown at the pause stands still. The engine raises
    // both flags before it takes the position's lock. A buffer that finds the lock held leaves
    // the position to the next one (the clock carries it on meanwhile) unless `wait`.
    void publish_position(bool wait = false) {
        const Duration decoded = decoder_.position();
        const Duration unheard = out_.unheard();
        const auto now = std::chrono::steady_clock::now();
        const auto publish = [&](TrackTiming& timing) {
            if (!shared_.seek_pending.load() && !shared_.pause_flag.load()) {
                timing.position = decoded - unheard;
                timing.decoded = decoded;
                timing.heard_at = now;
            }
        };
        if (!shared_.track_timing.try_with(publish) && wait) {
            shared_.track_timing.with(publish);
        }
    }

    double elapsed() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - loop_start_)
            .count();
    }

    AudioExit stop() {
        KLOG_INFO(kTarget,
                  "[AUDIO DIAG] Stop flag detected - frames_decoded={}, exiting audio thread",
                  buffers_decoded_);
        (void)out_.stop();
        shared_.levels.set({});
        return AudioExit::Stopped;
    }

    // A pending seek, carried out; true when there was one. Only a raised flag takes the
    // request's lock, which is then held throughout, so that a Seek command waits for it.
    bool seek_if_asked() {
        if (!shared_.seek_pending.load()) {
            return false;
        }
        return shared_.seek_request.with([&](std::optional<Duration>& pending) {
            shared_.seek_pending.store(false);
            if (!pending) {
                return false;
            }
            const Duration position = *std::exchange(pending, std::nullopt);
            KLOG_INFO(kTarget, "Seeking to {}", duration_text(position));
            if (auto moved = decoder_.seek(position); !moved) {
                KLOG_ERROR(kTarget, "Seek failed: {}", moved.error().text());
                // The target shown since the request did not come about.
                shared_.track_timing.with(
                    [&](TrackTiming& timing) { timing.stand_at(decoder_.position()); });
            } else {
                shared_.track_timing.with([&](TrackTiming& timing) { timing.stand_at(position); });
                draining_ = false;  // there is audio to decode again
                if (was_paused_ || shared_.pause_flag.load()) {
                    // A paused output may still hold what came before the seek (the JACK
                    // output keeps it for the resume); none of it is to be heard now.
                    (void)out_.stop();
                }
                // What the output and its device hold of the old place is dropped too: the
                // new place is heard at once, not after the half second they hold.
                if (auto flushed = out_.flush(); !flushed) {
                    KLOG_WARN(kTarget, "Flush at the seek failed: {}", flushed.error().text());
                }
            }
            return true;
        });
    }

    // While the pause flag stands: the output paused and one wait; true then. The first look
    // after a pause resumes the output.
    bool hold_while_paused() {
        if (shared_.pause_flag.load()) {
            if (!was_paused_) {
                if (auto paused = out_.pause(); !paused) {
                    KLOG_ERROR(kTarget, "Failed to pause output: {}", paused.error().text());
                }
            }
            shared_.levels.set(meter_.decay());
            was_paused_ = true;
            track_.pause_wait();
            return true;
        }
        if (was_paused_) {
            if (auto resumed = out_.resume(); !resumed) {
                KLOG_ERROR(kTarget, "Failed to resume output: {}", resumed.error().text());
            }
            was_paused_ = false;
        }
        return false;
    }

    // The decoder's next buffer (`decoded`), else the next piece of the silent tail; the exit
    // when the tail is written out or the decoder fails.
    std::optional<AudioExit> next_buffer(core::AudioBuffer& buffer, bool& decoded,
                                         std::string& failure) {
        if (!draining_) {
            auto next = decoder_.next_buffer();
            if (!next) {
                KLOG_ERROR(kTarget, "[AUDIO DIAG] Decode error after {} frames: {}",
                           buffers_decoded_, next.error().text());
                failure = next.error().text();
                return AudioExit::Failed;
            }
            if (*next) {
                buffer = std::move(**next);
                decoded = true;
                count(buffer);
                return std::nullopt;
            }
            publish_position(/*wait=*/true);  // the decoder's last position, whatever came before
            draining_ = true;
            tail_left_ = out_.can_drain() ? 0 : tail_frames_;
        }
        if (tail_left_ == 0) {
            // The track ends when its last sample has been heard; a Stop meanwhile cuts it short.
            if (out_.can_drain()) {
                if (auto drained = out_.drain([this] { return shared_.stop_flag.load(); });
                    !drained) {
                    KLOG_ERROR(kTarget, "[AUDIO DIAG] output.drain() failed after {} frames: {}",
                               buffers_decoded_, drained.error().text());
                    failure = drained.error().text();
                    return AudioExit::Failed;
                }
                if (shared_.stop_flag.load()) {
                    return stop();
                }
            }
            KLOG_INFO(kTarget,
                      "[AUDIO DIAG] Playback finished - frames_decoded={}, total_samples={}, "
                      "duration={:.1f}s",
                      buffers_decoded_, total_samples_, elapsed());
            return AudioExit::Finished;
        }
        const std::uint64_t frames = std::min(tail_left_, tail_chunk_);
        tail_left_ -= frames;
        std::vector<double> samples = std::move(silence_);
        samples.assign(frames * channels_, 0.0);
        buffer = core::AudioBuffer(std::move(samples), channels_);
        return std::nullopt;
    }

    void count(const core::AudioBuffer& buffer) {
        ++buffers_decoded_;
        total_samples_ += buffer.samples().size();
        if (buffers_decoded_ == 1) {
            log_first_buffer(buffer);
        } else if (buffers_decoded_ % 100 == 0) {
            const double seconds = elapsed();
            KLOG_DEBUG(kTarget,
                       "[AUDIO DIAG] Decode progress: frames={}, samples={}, elapsed={:.1f}s, "
                       "rate={:.0f} frames/s",
                       buffers_decoded_, total_samples_, seconds,
                       double(buffers_decoded_) / seconds);
        }
    }

    // The equaliser, the crossfeed, the level meter (when `due`) and the volume, in place. The
    // stages run on this thread's copies, which take the engine's changes first.
    void process(core::AudioBuffer& buffer, bool due) {
        const std::span<double> samples = buffer.samples_mut();
        if (shared_.eq_enabled.load()) {
            shared_.equaliser.refresh(eq_, eq_seen_,
                                      [](dsp::ParametricEq& mine, const dsp::ParametricEq& set) {
                                          mine.take_settings(set);
                                      });
            eq_.process(samples, buffer.channels());
        }
        if (shared_.crossfeed_enabled.load()) {
            shared_.crossfeed.refresh(crossfeed_, crossfeed_seen_,
                                      [](dsp::Crossfeed& mine, const dsp::Crossfeed& set) {
                                          mine.take_settings(set);
                                      });
            crossfeed_.process(samples, buffer.channels());
        }
        if (due) {
            if (auto levels = meter_.measure(samples, buffer.channels())) {
                shared_.levels.set(*levels);
            }
        }
        if (apply_volume_) {
            const double volume = shared_.volume.load();
            if (volume < 1.0) {  // also skips a NaN
                for (double& sample : samples) {
                    sample *= volume;
                }
            }
        }
    }

    AudioTrack& track_;
    PlaybackShared& shared_;
    core::AudioDecoder& decoder_;
    output::AudioOutput& out_;
    const std::size_t channels_;
    const bool apply_volume_;
    const std::uint64_t tail_frames_;
    const std::uint64_t tail_chunk_;
    const std::chrono::steady_clock::time_point loop_start_;

    bool draining_ = false;  // the decoder has reached the end; silence follows
    std::uint64_t tail_left_ = 0;
    std::vector<double> silence_;  // the storage of the tail's pieces
    dsp::LevelMeter meter_;
    // The stages' own copies, and the change of the engine's settings each holds: none at
    // first, so the first buffer takes the settings as the engine left them at the track's start
    // (retuned, memories cleared) without waiting for their lock either.
    static constexpr std::uint64_t kNoSettings = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t eq_seen_ = kNoSettings;
    dsp::ParametricEq eq_;
    std::uint64_t crossfeed_seen_ = kNoSettings;
    dsp::Crossfeed crossfeed_;
    std::uint64_t buffers_decoded_ = 0;
    std::uint64_t total_samples_ = 0;
    bool was_paused_ = false;
};

// Plays the track until its end, the stop flag or the first failure (whose text goes into
// `failure`). It never touches the engine's playback state.
AudioExit play_audio(AudioTrack& track, std::string& failure) {
    const core::AudioSpec spec = track.spec;
    const std::size_t channels =
        std::max<std::size_t>(1, core::ChannelLayout::channel_count(spec.layout, spec.channels));
    KLOG_INFO(kTarget,
              "[AUDIO DIAG] Audio thread started - format: {}Hz, {}ch, {}bit, backend={}, "
              "device={}",
              spec.sample_rate, channels, core::BitDepth::bits(spec.bit_depth),
              output::variant_name(track.config.backend), optional_text(track.config.device));

    // Declared before the output, so that the output is released first.
    const std::optional<output::MmcssGuard> priority =
        track.scheduler ? output::register_mmcss(*track.scheduler) : output::register_mmcss();

    const output::OutputRequest request = output::OutputRequest::for_track(spec, track.config);
    auto started = start_output(track, request);
    if (!started) {
        failure = started.error().text();
        return AudioExit::Failed;
    }
    return DecodeLoop(track, **started, request, channels).run(failure);
}

}  // namespace

void audio_thread_entry(AudioTrack track) {
    std::string failure;
    AudioExit exit = AudioExit::Failed;
    try {
        exit = play_audio(track, failure);
    } catch (const std::exception& error) {
        KLOG_ERROR(kTarget, "[AUDIO DIAG] Audio thread failed: {}", error.what());
        failure = error.what();
    } catch (...) {
        KLOG_ERROR(kTarget, "[AUDIO DIAG] Audio thread failed");
        failure = "Audio thread failed";
    }
    track.decoder.reset();
    switch (exit) {
        case AudioExit::Stopped:
            return;  // the engine asked for it and is joining
        case AudioExit::Finished:
            track.shared->finished_flag.exchange(true);
            break;
        case AudioExit::Failed:
            track.shared->failure.set(std::move(failure));
            break;
    }
    track.wake();
}

}  // namespace kestu::engine
