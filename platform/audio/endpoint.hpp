#pragma once

// The exclusive endpoint layer: an output device held by one client, played in exactly one PCM
// format with no conversion of rate, channels or sample type, and paced by a buffer event that the
// client waits on from its own thread (there is no device thread).
//
// The shape follows what an exclusive-mode stream needs: find an endpoint by name or take the
// default, test whether an exact format is supported, read the device period, initialise with a
// format and a buffer duration, then per event get the device buffer, fill it and release it.
// Durations are in units of 100 nanoseconds (10,000 units = 1 ms), the unit the period
// arithmetic of the callers is written in.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestu::platform::audio {

// ---- Formats -----------------------------------------------------------------------------------

// Format tags of WaveFormat::format_tag.
inline constexpr std::uint16_t kWaveFormatPcm = 0x0001;
inline constexpr std::uint16_t kWaveFormatIeeeFloat = 0x0003;
inline constexpr std::uint16_t kWaveFormatExtensible = 0xFFFE;

// The sub-format of an extensible format.
enum class SubFormat : std::uint8_t {
    None,       // the plain form (format tag PCM or float), or an unrecognised sub-format
    Pcm,        // integer samples
    IeeeFloat,  // floating-point samples
};

// One exact PCM format, in the plain form (format_tag kWaveFormatPcm or kWaveFormatIeeeFloat,
// extension_size 0, the last three fields zero) or the extensible form (format_tag
// kWaveFormatExtensible, extension_size 22, valid bits, channel mask and sub-format set).
// Samples are little-endian and interleaved; a container wider than the valid bits holds them in
// its most significant bits (24 valid bits in 32: the low byte is zero).
struct WaveFormat {
    std::uint16_t format_tag = kWaveFormatPcm;
    std::uint16_t channels = 0;
    std::uint32_t samples_per_sec = 0;
    std::uint32_t avg_bytes_per_sec = 0;
    std::uint16_t block_align = 0;      // bytes per frame: channels x container bytes
    std::uint16_t bits_per_sample = 0;  // container bits
    std::uint16_t extension_size = 0;   // 22 for the extensible form, 0 for the plain form
    std::uint16_t valid_bits_per_sample = 0;
    std::uint32_t channel_mask = 0;  // speaker-position bits; 0: no assignment
    SubFormat sub_format = SubFormat::None;

    friend bool operator==(const WaveFormat&, const WaveFormat&) = default;
};

// ---- Errors ------------------------------------------------------------------------------------

// An error of the endpoint layer: the failed step's message and the system's code (a negative
// errno value for ALSA, or a code a virtual endpoint was told to give).
struct EndpointError {
    std::string message;
    int code = 0;

    // "{message} (code {code})", for example "Device or resource busy (code -16)".
    std::string text() const;

    friend bool operator==(const EndpointError&, const EndpointError&) = default;
};

template <class T>
using EndpointResult = std::expected<T, EndpointError>;

// ---- Endpoints ---------------------------------------------------------------------------------

// The device's scheduling periods, in 100-nanosecond units.
struct DevicePeriod {
    std::int64_t default_period = 0;
    std::int64_t minimum_period = 0;

    friend bool operator==(const DevicePeriod&, const DevicePeriod&) = default;
};

// What a device can play, as its hardware says.
struct EndpointCapabilities {
    std::vector<std::uint32_t> rates;  // those of the rates asked about that it plays
    std::uint16_t max_channels = 0;    // the most channels it plays

    friend bool operator==(const EndpointCapabilities&, const EndpointCapabilities&) = default;
};

// What one wait for the buffer event ended with.
enum class WaitResult : std::uint8_t {
    Signalled,  // the device wants the next buffer
    Timeout,    // the time ran out (a stopped device never signals)
    Failed,     // the wait itself failed
};

// One exclusive output endpoint. It is used from one thread; nothing in it is shared.
// Lifecycle: found -> initialize() -> start() / stop() / reset() in any order. Destroying the
// endpoint stops it and releases the device to other clients.
class Endpoint {
  public:
    virtual ~Endpoint() = default;
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    // The endpoint's name; the device lookup compares it exactly.
    virtual EndpointResult<std::string> friendly_name() const = 0;

    // What a person is shown for the device ("HDA Intel PCH, ALC892 Analog"); by default the
    // friendly name.
    virtual std::string description() const;

    // Whether `name` is another spelling of this endpoint's name that the audio system accepts
    // (an ALSA hw: device by its card's index or id); by default there is none.
    virtual bool answers_to(std::string_view name) const;

    // Which of `rates` the device plays (at any sample format and channel count) and how many
    // channels it plays at most. Never changes the endpoint.
    virtual EndpointResult<EndpointCapabilities> capabilities(
        std::span<const std::uint32_t> rates) const = 0;

    // Success when the device plays exactly `format`, with no conversion of any kind; otherwise
    // an error saying why not. Never changes the endpoint.
    virtual EndpointResult<void> is_format_supported(const WaveFormat& format) const = 0;

    // The device's default and minimum period.
    virtual EndpointResult<DevicePeriod> device_period() const = 0;

    // Opens the device exclusively for `format`, event-driven, with a device buffer of
    // `buffer_duration` and an event every `periodicity` (both 100-nanosecond units; callers pass
    // the same value for both). May be called again after a failure; fails once initialised.
    virtual EndpointResult<void> initialize(const WaveFormat& format, std::int64_t buffer_duration,
                                            std::int64_t periodicity) = 0;

    // Frames the device takes per buffer event; known after initialize().
    virtual EndpointResult<std::uint32_t> buffer_size() const = 0;

    // Frames already handed to the device and not yet played; after initialize().
    virtual EndpointResult<std::uint32_t> padding() const = 0;

    // buffer_size() minus padding(): frames get_buffer() can take now.
    EndpointResult<std::uint32_t> available() const;

    // Waits until the device signals that it wants the next buffer, or `timeout` passes. A
    // device that is not started never signals.
    virtual WaitResult wait_for_buffer(std::chrono::milliseconds timeout) = 0;

    // The device memory for the next `frames` frames (frames x block_align bytes). It stays valid
    // until release_buffer(); frames must not exceed buffer_size().
    virtual EndpointResult<std::span<std::byte>> get_buffer(std::uint32_t frames) = 0;

    // Hands the `frames` frames written into the memory of get_buffer() to the device.
    virtual EndpointResult<void> release_buffer(std::uint32_t frames) = 0;

    // Starts playing; buffer events follow.
    virtual EndpointResult<void> start() = 0;
    // Stops playing; no events until the next start().
    virtual EndpointResult<void> stop() = 0;
    // Discards everything the device holds; only while stopped.
    virtual EndpointResult<void> reset() = 0;

  protected:
    Endpoint() = default;
};

// The exclusive endpoints of one audio system.
class EndpointEnumerator {
  public:
    virtual ~EndpointEnumerator() = default;
    EndpointEnumerator(const EndpointEnumerator&) = delete;
    EndpointEnumerator& operator=(const EndpointEnumerator&) = delete;

    // The active output endpoints, in the system's order.
    virtual EndpointResult<std::vector<std::unique_ptr<Endpoint>>> endpoints() = 0;

    // The default output endpoint; an error when there is none.
    virtual EndpointResult<std::unique_ptr<Endpoint>> default_endpoint() = 0;

    // The first endpoint that answers to `name` (its friendly name byte for byte, or another
    // spelling of it), or nullptr when none does. An error only when the endpoints cannot be
    // listed at all.
    EndpointResult<std::unique_ptr<Endpoint>> find(std::string_view name);

  protected:
    EndpointEnumerator() = default;
};

// One playback device of a sound card, as ALSA's control interface describes it.
struct HardwareDevice {
    int card = 0;             // the card's index
    std::string card_id;      // the card's id ("PCH", "Loopback")
    int device = 0;           // the PCM device number on the card
    std::string description;  // "{card name}, {device name}"

    friend bool operator==(const HardwareDevice&, const HardwareDevice&) = default;
};

// Every playback device of every sound card of the machine, in card and device order.
std::vector<HardwareDevice> alsa_hardware_devices();

// Whether the ALSA hardware name `name` names `device`: "hw:N", "hw:N,M", "hw:ID", "hw:ID,M",
// "hw:CARD=X" and "hw:CARD=X,DEV=M", where the card X is its index N or its id (a missing
// device number is 0). Every other name, plughw: and the plug-in PCMs included, names none.
bool names_hardware_device(std::string_view name, const HardwareDevice& device);

// The exclusive endpoints over ALSA hardware PCMs: one per device of `devices` (the machine's
// unless a test gives its own), named "hw:CARD={card id},DEV={device}", in that order, found by
// every hardware name of names_hardware_device; the default is the first of them.
std::unique_ptr<EndpointEnumerator> alsa_endpoints(
    std::function<std::vector<HardwareDevice>()> devices = alsa_hardware_devices);

// An exclusive endpoint on the ALSA PCM named `pcm_name`, whatever its type; a PCM that converts
// (a plug layer) would break the no-conversion promise, so this is meant for hw: devices and for
// tests that route a sink such as the file plug-in. Opening happens at initialize(); the format
// test and the period query open the PCM briefly.
std::unique_ptr<Endpoint> open_alsa_endpoint(std::string pcm_name);

}  // namespace kestu::platform::audio
