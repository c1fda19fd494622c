#pragma once

// The device layer for shared mode and the low-latency mode: hosts, their output devices, the
// configurations a device supports, and callback-driven output streams.
//
// A host is one audio system (ALSA, JACK, or the virtual host of the tests). A device is one
// output of a host, named by a text that is also its identifier in the saved settings. A stream
// is built on a device for one configuration and calls its data callback on a thread of the
// host's own whenever the device wants the next block of samples.
//
// Everything here is a plain interface so that another platform's hosts can sit beside these
// without touching their callers. No exception leaves this layer: every fallible call returns
// std::expected with an Error.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestu::platform::audio {

// ---- Sample formats ----------------------------------------------------------------------------

// The sample formats of a device or a stream, in this fixed order.
enum class SampleFormat : std::uint8_t { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// Every format, in the order above.
inline constexpr SampleFormat kAllSampleFormats[] = {
    SampleFormat::I8,  SampleFormat::I16, SampleFormat::I32, SampleFormat::I64, SampleFormat::U8,
    SampleFormat::U16, SampleFormat::U32, SampleFormat::U64, SampleFormat::F32, SampleFormat::F64,
};

// "I8", "I16", "I32", "I64", "U8", "U16", "U32", "U64", "F32", "F64".
std::string_view sample_format_name(SampleFormat format);
// Bits of one sample: 8, 16, 32 or 64.
unsigned sample_format_bits(SampleFormat format);
// Bytes of one sample: 1, 2, 4 or 8.
std::size_t sample_format_bytes(SampleFormat format);
// Whether samples of the format are floating point (F32, F64).
bool sample_format_is_float(SampleFormat format);

// ---- Errors ------------------------------------------------------------------------------------

enum class ErrorKind : std::uint8_t {
    // The device is gone (unplugged, its server stopped) or cannot be reached.
    DeviceNotAvailable,
    // The caller asked for something the device or host does not offer (a rate, a format, a
    // channel count, a buffer size).
    ConfigNotSupported,
    // Anything else the audio system reported; `description` says what.
    BackendSpecific,
};

// An error of the device layer.
struct Error {
    ErrorKind kind = ErrorKind::BackendSpecific;
    std::string description;

    // "DeviceNotAvailable", "ConfigNotSupported" or "BackendSpecific".
    std::string_view kind_name() const;
    // The text shown to a person: for DeviceNotAvailable "The requested device is no longer
    // available. For example, it has been unplugged." followed by ": " and the description when
    // there is one; for ConfigNotSupported "The requested stream configuration is not supported
    // by the device" likewise; for BackendSpecific the description alone.
    std::string text() const;

    friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

// ---- Configurations ----------------------------------------------------------------------------

// A closed range of buffer sizes in frames.
struct BufferSizeRange {
    std::uint32_t min = 0;
    std::uint32_t max = 0;

    friend bool operator==(const BufferSizeRange&, const BufferSizeRange&) = default;
};

// One entry of a device's list of output capabilities: the device can play `format` with exactly
// `channels` channels at every rate from `min_rate` to `max_rate` inclusive.
struct SupportedConfig {
    std::uint16_t channels = 0;
    std::uint32_t min_rate = 0;
    std::uint32_t max_rate = 0;
    std::optional<BufferSizeRange> buffer_size;  // absent: the host does not say
    SampleFormat format = SampleFormat::F32;

    friend bool operator==(const SupportedConfig&, const SupportedConfig&) = default;
};

// A device's preferred configuration.
struct DefaultConfig {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    SampleFormat format = SampleFormat::F32;
    std::optional<BufferSizeRange> buffer_size;  // absent: the host does not say

    friend bool operator==(const DefaultConfig&, const DefaultConfig&) = default;
};

// What a stream is built with. The sample format is passed beside it to build_output_stream.
struct StreamConfig {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    // A fixed number of frames per data callback, or absent for the device's default.
    std::optional<std::uint32_t> buffer_frames;

    friend bool operator==(const StreamConfig&, const StreamConfig&) = default;
};

// ---- Streams -----------------------------------------------------------------------------------

// The block of samples one data callback fills: `frames` frames of `channels` interleaved
// samples of `format`, `samples()` elements in all. The memory belongs to the stream and is valid
// only during the call.
struct OutputBuffer {
    void* data = nullptr;
    std::size_t frames = 0;
    std::uint16_t channels = 0;
    SampleFormat format = SampleFormat::F32;
    // Set by the host while its device has not started: it can hold a block back and ask again
    // shortly, so a callback without a whole block of music may leave this one silent.
    bool may_hold = false;
    // Set by a data callback that gave silence instead of music it does not have yet (before
    // its first samples, after a flush, or a short ring while `may_hold`): a host whose device
    // has not started holds the block back instead of playing silence ahead of the music.
    mutable bool nothing_yet = false;

    // frames x channels.
    std::size_t samples() const { return frames * channels; }
    std::size_t bytes() const { return samples() * sample_format_bytes(format); }

    // The samples as elements of T; T must match `format` (float for F32, std::int16_t for I16,
    // std::int32_t for I32, ...). Callers check `format` first.
    template <class T>
    std::span<T> as() const {
        return std::span<T>(static_cast<T*>(data), samples());
    }
};

// Called on the host's stream thread, one call at a time, whenever the device wants samples. It
// must fill the whole buffer, and it must not block, lock or allocate: it runs under the device's
// deadline.
using DataCallback = std::function<void(const OutputBuffer& buffer)>;

// Called with a stream error (the device went away, or the audio system failed in a way the
// stream could not recover from). It may run on the stream thread or another thread of the host;
// after it the stream plays nothing more.
using ErrorCallback = std::function<void(const Error& error)>;

// A built output stream. It does not run until play(); pause() stops the callbacks again.
// Destroying the stream stops it, waits until no callback runs any more, and then destroys both
// callbacks (and with them whatever they own). A stream does not need its Device to stay alive.
class Stream {
  public:
    virtual ~Stream() = default;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Starts (or resumes) the device; data callbacks follow on the host's thread.
    virtual Result<void> play() = 0;
    // Stops the device; when it returns, no data callback runs until the next play().
    virtual Result<void> pause() = 0;
    // Plays out what the device already holds (the samples earlier callbacks gave it), then
    // stops it as pause() does. Hosts whose device keeps nothing beyond the callback's own
    // buffer need not override it.
    virtual Result<void> drain() { return {}; }
    // Drops what the device holds and has not played yet; a playing stream plays on with what
    // the next data callbacks give, a paused one stays paused. Hosts whose device keeps nothing
    // beyond the callback's own buffer need not override it.
    virtual Result<void> flush() { return {}; }
    // Frames given to the device (by earlier data callbacks) that it has not played yet, as
    // near to now as the host can tell.
    virtual std::uint64_t delay_frames() const { return 0; }

  protected:
    Stream() = default;
};

// ---- Devices and hosts -------------------------------------------------------------------------

// One output device of a host.
class Device {
  public:
    virtual ~Device() = default;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // The device's name, which is also its identifier in the saved settings.
    virtual Result<std::string> name() const = 0;
    // Every output configuration the device supports, in the host's order.
    virtual Result<std::vector<SupportedConfig>> supported_output_configs() const = 0;
    // The device's preferred output configuration.
    virtual Result<DefaultConfig> default_output_config() const = 0;
    // Builds a stream that plays `format` samples with `config`; it is silent until play().
    // `data` is called with buffers of exactly `format`; `error` with stream errors.
    virtual Result<std::unique_ptr<Stream>> build_output_stream(const StreamConfig& config,
                                                                SampleFormat format,
                                                                DataCallback data,
                                                                ErrorCallback error) = 0;

  protected:
    Device() = default;
};

// The audio systems this layer knows.
enum class HostId : std::uint8_t {
    Alsa,  // the system's PCMs: "default", plug-in PCMs, hardware PCMs
    Jack,  // a running JACK server: the low-latency host
};

// "ALSA" or "JACK".
std::string_view host_name(HostId id);

// One audio system. A host object may be opened and dropped freely; it holds no device.
class Host {
  public:
    virtual ~Host() = default;
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // "ALSA", "JACK", or the name a virtual host was given.
    virtual std::string_view name() const = 0;
    // The devices that offer at least one output configuration, in the host's order.
    virtual Result<std::vector<std::unique_ptr<Device>>> output_devices() = 0;
    // The host's default output device, or nullptr when it has none.
    virtual std::unique_ptr<Device> default_output_device() = 0;
    // The output device named exactly `name`, or nullptr when there is none. This looks through
    // output_devices(); hosts that can open a device by its name directly override it.
    virtual std::unique_ptr<Device> output_device(std::string_view name);

  protected:
    Host() = default;
};

// Every host built into this layer, in order: ALSA, then JACK.
std::span<const HostId> all_hosts();

// The hosts usable right now: ALSA always, JACK when a JACK server is reachable.
std::vector<HostId> available_hosts();

// Opens a new host object. ALSA never fails; JACK fails with DeviceNotAvailable when no JACK
// server is reachable (a server is never started for us).
Result<std::unique_ptr<Host>> open_host(HostId id);

// The ALSA host, always available.
std::unique_ptr<Host> default_host();

}  // namespace kestu::platform::audio
