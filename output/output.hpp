#pragma once

// What every output shares: the back ends, the engine's output settings, the request an
// output is opened with, what it reports, and the AudioOutput interface itself.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/audio_error.hpp"
#include "core/buffer.hpp"
#include "core/duration.hpp"
#include "core/track_format.hpp"
#include "platform/audio/endpoint.hpp"
#include "platform/audio/host.hpp"

namespace kestu::output {

enum class OutputBackend : std::uint8_t {
    Shared = 0,
    WasapiExclusive = 1,
    Asio = 2,
};

// "Shared Mode", "WASAPI Exclusive", "ASIO": how log records name a back end.
std::string_view display_text(OutputBackend backend);
// "shared", "wasapi_exclusive", "asio": the form in the saved audio settings.
std::string_view stored_text(OutputBackend backend);
// "Shared", "WasapiExclusive", "Asio".
std::string_view variant_name(OutputBackend backend);
// Exactly "asio" gives Asio and exactly "wasapi_exclusive" gives WasapiExclusive; every other
// text (other letter case and the empty text included) gives Shared. Never an error.
OutputBackend backend_from_stored(std::string_view text);

// The back ends this system offers, in order: Shared, WasapiExclusive, then Asio when the
// device layer lists an ASIO host (the JACK host, always present here).
std::vector<OutputBackend> available_backends();

// The engine's copy of the output settings.
struct OutputConfig {
    std::optional<std::string> device;  // absent: the back end's default device
    std::uint32_t buffer_ms = 20;
    bool volume_in_exclusive = false;
    OutputBackend backend = OutputBackend::Shared;

    friend bool operator==(const OutputConfig&, const OutputConfig&) = default;
};

// What the audio thread asks of an output when it opens one.
struct OutputRequest {
    core::AudioSpec spec;
    std::uint64_t buffer_frames = 0;  // spec rate x buffer_ms / 1000, integer arithmetic
    bool exclusive = false;           // the configured back end is not Shared

    // The request for a track of `spec` under `config`.
    static OutputRequest for_track(const core::AudioSpec& spec, const OutputConfig& config);

    // The channel count the spec's layout code gives (custom count for code 5).
    std::uint16_t channel_count() const;

    friend bool operator==(const OutputRequest&, const OutputRequest&) = default;
};

// What an open output reports for the player status.
struct OutputInfo {
    std::string backend;  // "Shared", "WASAPI" or "ASIO"
    std::uint32_t sample_rate = 0;
    bool is_resampling = false;
    bool is_exclusive = false;
    std::uint8_t bit_depth = 0;

    friend bool operator==(const OutputInfo&, const OutputInfo&) = default;
};

// One output object, owned and used by one audio thread. Destroying it ends its stream and
// frees the device. Constructors fail with OutputInit (or NoOutputDevice); write fails with
// OutputWrite or Device; pause, resume and stop fail with Device.
class AudioOutput {
  public:
    virtual ~AudioOutput() = default;

    virtual std::string_view backend_name() const = 0;
    virtual const OutputRequest& format_ref() const = 0;
    core::AudioSpec format() const { return format_ref().spec; }
    virtual core::AudioResult<void> write(const core::AudioBuffer& buffer) = 0;
    virtual core::AudioResult<void> pause() = 0;
    virtual core::AudioResult<void> resume() = 0;
    virtual core::AudioResult<void> stop() = 0;
    virtual bool is_playing() const = 0;
    virtual std::uint64_t buffer_len() const = 0;
    virtual bool is_exclusive() const = 0;
    virtual OutputInfo info() const = 0;

    // Whether drain() plays out what the output holds. Outputs that cannot are given silence
    // after a track's last buffer instead, enough to push their buffers through.
    virtual bool can_drain() const { return false; }
    // At a track's end: returns once every sample written has been played, or earlier when
    // `abandon` answers true (the user stopped playback meanwhile). The output is stopped then.
    virtual core::AudioResult<void> drain(const std::function<bool()>& abandon) {
        (void)abandon;
        return {};
    }

    // At a seek: drops what the output and its device hold and have not played, so that what is
    // written next is heard at once; playing or paused stays as it was. Outputs that hold little
    // need not override it.
    virtual core::AudioResult<void> flush() { return {}; }
    // How long what has been written and not yet heard plays: what the output and its device
    // still hold.
    virtual core::Duration unheard() { return {}; }

  protected:
    AudioOutput() = default;
    AudioOutput(const AudioOutput&) = default;
    AudioOutput& operator=(const AudioOutput&) = default;
};

// Where outputs find their devices and how they wait: the system's hosts and endpoints, or a
// test's virtual ones with a clock of its own.
struct AudioSystem {
    // The device host of a back end: JACK (the low-latency host) for Asio, ALSA for the others.
    std::function<platform::audio::Result<std::unique_ptr<platform::audio::Host>>(OutputBackend)>
        open_host;
    // The exclusive endpoints (ALSA hw: devices).
    std::function<
        platform::audio::EndpointResult<std::unique_ptr<platform::audio::EndpointEnumerator>>()>
        open_endpoints;
    // The pause of a shared-mode write that finds the ring full.
    std::function<void(std::chrono::nanoseconds)> sleep;

    // ALSA, JACK, the ALSA hw: endpoints and std::this_thread::sleep_for.
    static const AudioSystem& system();
};

// One output device as the settings list offers it.
struct OutputDeviceInfo {
    std::string name;  // also the id the settings store and the outputs match
    bool is_default = false;
    std::vector<std::uint32_t> sample_rates;  // the standard rates it supports, ascending
    std::uint8_t max_channels = 2;            // the most of any configuration, at least 2
    std::string description;                  // what a person is shown, when not the name

    friend bool operator==(const OutputDeviceInfo&, const OutputDeviceInfo&) = default;
};

// 44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000.
inline constexpr std::uint32_t kStandardRates[] = {44100,  48000,  88200,  96000,
                                                   176400, 192000, 352800, 384000};

// The output devices of the host that `backend` opens (JACK for Asio, ALSA otherwise), by the
// names DeviceOutput matches. A host that cannot be opened or listed gives an empty list; a
// device whose name cannot be read is left out; one whose configurations cannot be read gets
// 44100 and 48000 Hz and 2 channels.
std::vector<OutputDeviceInfo> list_output_devices(OutputBackend backend);
std::vector<OutputDeviceInfo> list_output_devices(const AudioSystem& audio, OutputBackend backend);

// The device period range of an exclusive-mode device, in milliseconds (100 ns units / 10000).
struct BufferRange {
    double min_ms = 0;
    double default_ms = 0;

    friend bool operator==(const BufferRange&, const BufferRange&) = default;
};

// Only for WasapiExclusive: the endpoint named `device` (exactly), else the default endpoint,
// the same lookup WasapiExclusiveOutput makes. Absent for any other back end and on every
// failure; never logs.
std::optional<BufferRange> exclusive_buffer_range(OutputBackend backend,
                                                  std::optional<std::string_view> device);
std::optional<BufferRange> exclusive_buffer_range(const AudioSystem& audio, OutputBackend backend,
                                                  std::optional<std::string_view> device);

}  // namespace kestu::output
