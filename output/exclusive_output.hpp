#pragma once

// The exclusive-mode output: an endpoint held for this stream alone, at the track's own rate,
// channel count and sample width, with no conversion but the scaling to the device's sample
// type. It has no device thread: write() waits for the device's buffer event on the audio thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/audio_error.hpp"
#include "core/buffer.hpp"
#include "output/output.hpp"
#include "platform/audio/endpoint.hpp"

namespace kestu::output {

// The lowest n bits for n up to 18, else 0.
std::uint32_t default_channel_mask(std::size_t channels);

// The alternative masks the format negotiation tries after the default one, in order.
std::vector<std::uint32_t> channel_masks_to_try(std::size_t channels);

// The exclusive format asked for a track: the extensible form with the default channel mask.
// Bit-depth codes 0 to 5 give PCM 16/16, PCM 32/24, PCM 32/32, float 32, float 64, PCM 32/32;
// any other code is read like 5.
platform::audio::WaveFormat exclusive_format(const OutputRequest& request);

// The period to initialise with, in 100 ns units: the requested buffer (at least the device
// minimum, at most 500 ms), aligned to whole 128-byte blocks of frames and never below the
// minimum period in frames. `second_minimum` is the minimum period read once more; without it
// the unaligned period is used.
std::int64_t exclusive_period(std::uint64_t buffer_frames, std::uint32_t rate,
                              std::uint16_t block_align, std::int64_t minimum_period,
                              std::optional<std::int64_t> second_minimum);

// Appends every sample, converted for the device by the bit-depth code (little-endian):
// 16-bit, 24 valid bits in 32 (low byte 0), 32-bit integers (scale 2^(bits-1) - 1, clamped,
// truncated, NaN 0), 32-bit float (rounded), 64-bit float (as is).
void convert_for_device(std::span<const double> samples, std::uint8_t bit_depth_code,
                        std::vector<std::byte>& out);

// The exclusive-mode devices (the sound cards' hardware devices), in the system's order, each
// with its description and what its hardware plays: the standard rates and its channel count
// (at least 2; 44100 and 48000 Hz and 2 channels when it cannot be asked). Empty when they cannot
// be listed.
std::vector<OutputDeviceInfo> list_exclusive_devices(const AudioSystem& audio);

class WasapiExclusiveOutput final : public AudioOutput {
  public:
    // Bytes still pending after a write that timed out are capped at this many device buffers;
    // the oldest beyond it are dropped, so a device that stops signalling costs bounded memory.
    static constexpr std::size_t kPendingLimitBuffers = 8;

    // Takes the endpoint named `device` (by any of its names; OutputInit naming the devices
    // there are when none answers to it) or the default one when no device is named, negotiates
    // the format and initialises it, stopped. Every failure is OutputInit.
    static core::AudioResult<std::unique_ptr<WasapiExclusiveOutput>> open(
        std::optional<std::string_view> device, const OutputRequest& request);
    static core::AudioResult<std::unique_ptr<WasapiExclusiveOutput>> open(
        const AudioSystem& audio, std::optional<std::string_view> device,
        const OutputRequest& request);

    WasapiExclusiveOutput(const WasapiExclusiveOutput&) = delete;
    WasapiExclusiveOutput& operator=(const WasapiExclusiveOutput&) = delete;
    // Stops (ignoring the result) and releases the endpoint.
    ~WasapiExclusiveOutput() override;

    std::string_view backend_name() const override { return "wasapi-exclusive"; }
    const OutputRequest& format_ref() const override { return request_; }
    core::AudioResult<void> write(const core::AudioBuffer& buffer) override;
    core::AudioResult<void> pause() override;
    core::AudioResult<void> resume() override;
    core::AudioResult<void> stop() override;
    bool is_playing() const override { return playing_->load(); }
    std::uint64_t buffer_len() const override { return device_buffer_frames_; }
    bool is_exclusive() const override { return true; }
    OutputInfo info() const override;

    const platform::audio::WaveFormat& wave_format() const { return wave_format_; }
    std::size_t pending_bytes() const { return pending_.size(); }

  private:
    WasapiExclusiveOutput() = default;

    std::unique_ptr<platform::audio::Endpoint> endpoint_;
    std::vector<std::byte> pending_;
    OutputRequest request_;
    std::shared_ptr<std::atomic<bool>> playing_;
    platform::audio::WaveFormat wave_format_;
    std::uint64_t bytes_per_frame_ = 0;
    std::uint32_t device_buffer_frames_ = 0;
};

}  // namespace kestu::output
