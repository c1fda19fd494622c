#pragma once

// The shared-mode and ASIO (JACK) output: a device stream whose data callback drains a sample
// ring that write() fills, with a sinc resampler when the device runs at another rate than the
// track, and a channel mapping when it runs with another channel count.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/audio_error.hpp"
#include "core/buffer.hpp"
#include "output/output.hpp"
#include "output/resampler.hpp"
#include "output/sample_ring.hpp"
#include "platform/audio/host.hpp"

namespace kestu::output {

// Counters shared by a DeviceOutput and its data callback.
struct CallbackDiagnostics {
    std::atomic<std::uint64_t> callbacks{0};
    std::atomic<std::uint64_t> not_playing{0};  // answered with silence while not playing
    std::atomic<std::uint64_t> underruns{0};    // found nothing to copy while playing
    std::atomic<std::uint64_t> samples_out{0};  // copied out of the ring (zero fill not counted)
    std::atomic<std::uint64_t> last_report_at{0};
};

// A stream error, set by the stream's error callback (on a thread of the host) and read by the
// output's operations on the audio thread.
class DeviceFailure {
  public:
    void set(std::string text) {
        std::lock_guard lock(mutex_);
        if (!text_) {
            text_ = std::move(text);
        }
        failed_.store(true, std::memory_order_release);
    }
    std::optional<std::string> get() const {
        if (!failed_.load(std::memory_order_acquire)) {
            return std::nullopt;
        }
        std::lock_guard lock(mutex_);
        return text_;
    }

  private:
    std::atomic<bool> failed_{false};
    mutable std::mutex mutex_;
    std::optional<std::string> text_;
};

// What a data callback owns. The flags and counters are shared with the DeviceOutput.
struct CallbackState {
    std::shared_ptr<CallbackDiagnostics> stats;
    std::shared_ptr<std::atomic<bool>> flush_requested;  // discard the ring's content
    RingConsumer consumer;
    std::shared_ptr<std::atomic<bool>> playing;
    std::uint32_t output_rate = 0;  // paces the periodic report
    // Set at the end of a track: what the ring holds plays even when it fills less than a call.
    std::shared_ptr<std::atomic<bool>> ending;
    // The callback's own: whether music has started since the stream's start or the last
    // discard (the ring's count of them as last seen).
    bool started = false;
    std::uint32_t discards_seen = 0;
};

// The data callbacks, one per device sample type. Each fills the whole interleaved buffer: ring
// samples while playing, zeros otherwise. They take no lock and allocate nothing; they log only
// on their first call and in the periodic report. They answer true when they gave zeros for
// music they do not have yet: before the first samples (at the start, after a discard), and,
// where the host `may_hold` the block (its device has not started), a ring that holds less than
// the call; silence a device not yet started need not play.
bool device_f32_data_callback(CallbackState& state, std::span<float> out, bool may_hold = false);
bool device_i32_data_callback(CallbackState& state, std::span<std::int32_t> out,
                              bool may_hold = false);
bool device_i16_data_callback(CallbackState& state, std::span<std::int16_t> out,
                              bool may_hold = false);

// The stream error callbacks: they only log.
void device_f32_error_callback(const platform::audio::Error& error);
void device_i32_error_callback(const platform::audio::Error& error);
void device_i16_error_callback(const platform::audio::Error& error);

// Ring sample to device sample. I32: x = s * 2^31 in single precision, truncated with
// saturation (+1.0 gives 2147483647); I16: x = s * 32767, clamped, truncated. NaN gives 0.
std::int32_t sample_to_i32(float s);
std::int16_t sample_to_i16(float s);

// Interleaved frames of `from` channels to frames of `to` channels, appended to `out`: common
// channels copied, a mono source on both of the first two device channels, extra device channels
// silent, extra source channels dropped. `in` holds whole frames.
void map_channels(std::span<const float> in, std::size_t from, std::size_t to,
                  std::vector<float>& out);

class DeviceOutput final : public AudioOutput {
  public:
    // Opens the host of `backend` (JACK for Asio, ALSA otherwise), takes the device named `device`
    // (exactly; else the default with a warning) and sets the stream up. Fails with
    // NoOutputDevice when there is no device to take, else with OutputInit.
    static core::AudioResult<std::unique_ptr<DeviceOutput>> create(
        OutputBackend backend, std::optional<std::string_view> device,
        const OutputRequest& request);
    static core::AudioResult<std::unique_ptr<DeviceOutput>> create(
        const AudioSystem& audio, OutputBackend backend, std::optional<std::string_view> device,
        const OutputRequest& request);

    // The stream set-up on a chosen device, which it takes over (released on failure).
    static core::AudioResult<std::unique_ptr<DeviceOutput>> with_device(
        std::unique_ptr<platform::audio::Device> device, const OutputRequest& request,
        OutputBackend backend, const AudioSystem& audio = AudioSystem::system());

    DeviceOutput(const DeviceOutput&) = delete;
    DeviceOutput& operator=(const DeviceOutput&) = delete;
    ~DeviceOutput() override;

    std::string_view backend_name() const override;
    const OutputRequest& format_ref() const override { return request_; }
    core::AudioResult<void> write(const core::AudioBuffer& buffer) override;
    core::AudioResult<void> pause() override;
    core::AudioResult<void> resume() override;
    core::AudioResult<void> stop() override;
    bool is_playing() const override { return playing_->load(); }
    std::uint64_t buffer_len() const override { return 2 * request_.buffer_frames; }
    bool is_exclusive() const override { return backend_ != OutputBackend::Shared; }
    OutputInfo info() const override;
    bool can_drain() const override { return true; }
    core::AudioResult<void> drain(const std::function<bool()>& abandon) override;
    core::AudioResult<void> flush() override;
    core::Duration unheard() override;

    // The stream's channel count and the ring's size (both fixed at set-up).
    std::uint16_t stream_channels() const { return stream_channels_; }
    std::size_t ring_capacity() const { return producer_.capacity(); }
    const CallbackDiagnostics& stats() const { return *stats_; }

  private:
    DeviceOutput() = default;

    // `frames` in the stream's channel count (mapped_ when they differ).
    std::span<const float> for_stream(std::span<const float> frames);

    // Resamples the whole frames of `frames` into resampled_ (pending input kept for the next
    // call); at the end of the stream (`last`) the pending input is played out too, padded with
    // silence, to exactly the frames the input makes at the output rate.
    core::AudioResult<void> resample(std::span<const float> frames, bool last);

    // Sets up resampling of `channels` channels from `from_rate` to the stream's `to_rate`.
    core::AudioResult<void> start_resampler(std::uint32_t from_rate, std::uint32_t to_rate,
                                            std::uint16_t channels);

    // Pushes `samples` into the ring, waiting while the device drains it; answers how many went
    // in (fewer when the device stopped taking samples), or the device's failure.
    core::AudioResult<std::size_t> push(std::span<const float> samples);

    // How long the device may take no samples: short once it runs, longer while it starts.
    std::chrono::nanoseconds stall_bound() const;

    // The stream's error as the output's, once the host has reported one.
    std::optional<core::AudioError> device_failure() const;

    // Waits one step for the device to take samples from the ring, about as long as it takes to
    // play `waiting_samples`; false once `stalled` (the time waited since it last took some)
    // reaches `bound`.
    bool wait_for_device(std::uint64_t& seen_out, std::chrono::nanoseconds& stalled,
                         std::chrono::nanoseconds bound, std::size_t waiting_samples);

    // The device outlives the stream built on it (members go in reverse order).
    std::unique_ptr<platform::audio::Device> device_;
    std::unique_ptr<platform::audio::Stream> stream_;
    std::optional<SincResampler> resampler_;
    std::vector<std::vector<float>> resample_input_;
    OutputRequest request_;
    std::shared_ptr<std::atomic<bool>> playing_;
    std::shared_ptr<std::atomic<bool>> flush_requested_;
    RingProducer producer_;
    std::shared_ptr<CallbackDiagnostics> stats_;
    std::shared_ptr<DeviceFailure> failure_;
    std::shared_ptr<std::atomic<bool>> ending_;
    std::uint64_t total_written_ = 0;
    std::uint32_t output_rate_ = 0;
    std::uint32_t source_rate_ = 0;
    std::uint16_t source_channels_ = 0;
    std::uint16_t stream_channels_ = 0;
    OutputBackend backend_ = OutputBackend::Shared;
    std::uint8_t bit_depth_ = 0;
    std::function<void(std::chrono::nanoseconds)> sleep_;
    // Samples of a frame that a buffer ended inside, completed by the next write.
    std::vector<float> partial_frame_;
    // Working lists, kept to spare the audio thread an allocation per write.
    std::vector<float> converted_;
    std::vector<float> resampled_;
    std::vector<float> mapped_;
    std::vector<std::vector<float>> step_output_;
    std::vector<std::span<const float>> step_inputs_;
    std::vector<std::span<float>> step_outputs_;
    // Frames per channel given to the resampler and taken from it since the stream's start or
    // the last flush: what is still owed at the end.
    std::uint64_t resampled_in_ = 0;
    std::uint64_t resampled_out_ = 0;
};

}  // namespace kestu::output
