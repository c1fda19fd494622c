/*
 * Feeds a device opened in WASAPI exclusive mode, on the thread that calls write(), with samples
 * converted to the bytes of the negotiated format. Opening runs in a fixed order: choose the
 * endpoint, find a format it accepts, then initialise it with a period worked out from that
 * format. write() appends converted bytes to `pending_` and hands them over a device buffer at a
 * time, each time the device signals; what is left waits there for the next write. resume() starts
 * the device, while pause() and stop() halt it, reset it and empty `pending_`. Nothing here
 * resamples or remaps channels, so an endpoint that refuses the track's rate or channel count
 * makes the opening fail.
 */
#include "output/exclusive_output.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <string>

#include "base/enum_names.hpp"
#include "base/expected.hpp"
#include "base/log.hpp"

namespace kestu::output {

namespace audio = platform::audio;
using core::AudioError;
using core::AudioResult;

// append() copies each value's bytes just as they lie in memory, so the sample layout the device
// sees rests on this.
static_assert(std::endian::native == std::endian::little,
              "device samples are written in host byte order");

namespace {

constexpr std::string_view kTarget = "kestu_output::wasapi";
// Periods are counted in these units, so 10'000 of them make a millisecond; the log lines below
// divide by that.
constexpr std::int64_t kUnitsPerSecond = 10'000'000;  // 100 ns units
constexpr std::int64_t kMaxPeriod = 5'000'000;        // 500 ms
// Bounds each single wait in write(). A device that stops signalling holds the caller for this
// long, then write() returns and keeps the bytes.
constexpr auto kEventTimeout = std::chrono::milliseconds(100);

AudioError init_error(std::string text) {
    return AudioError::output_init(std::move(text));
}

// A call on the running stream that the device refused, e.g. "Stop failed: <its text>".
std::unexpected<AudioError> device_failure(std::string_view call,
                                           const audio::EndpointError& error) {
    return std::unexpected(AudioError::device(fmt::format("{} failed: {}", call, error.text())));
}

// A device buffer that could not be taken or handed back.
std::unexpected<AudioError> write_failure(const audio::EndpointError& error) {
    return std::unexpected(AudioError::output_write(fmt::format("Write failed: {}", error.text())));
}

// How one sample lies in memory: the container is the space it takes, the valid bits are the part
// that carries signal. They differ only for 24-bit audio, which travels in 32-bit containers.
struct SampleShape {
    audio::SubFormat sub_format;
    std::uint16_t container_bits;
    std::uint16_t valid_bits;
};

// The codes must stay in step with convert_for_device(): the container size here sets the frame
// size, and that function must append just as many bytes per sample. Codes without a case, 5 among
// them, fall to 32-bit integers in both places.
SampleShape shape_for(std::uint8_t bit_depth_code) {
    switch (bit_depth_code) {
        case 0:
            return {audio::SubFormat::Pcm, 16, 16};
        case 1:
            return {audio::SubFormat::Pcm, 32, 24};
        case 2:
            return {audio::SubFormat::Pcm, 32, 32};
        case 3:
            return {audio::SubFormat::IeeeFloat, 32, 32};
        case 4:
            return {audio::SubFormat::IeeeFloat, 64, 64};
        default:
            return {audio::SubFormat::Pcm, 32, 32};
    }
}

constexpr base::EnumName<audio::SubFormat> kSubFormatNames[] = {
    {audio::SubFormat::IeeeFloat, "FLOAT"},
    {audio::SubFormat::Pcm, "PCM"},
};

std::string_view sub_format_name(audio::SubFormat sub_format) {
    return base::enum_name(kSubFormatNames, sub_format, "unknown");
}

// s * scale, clamped to [low, high] and truncated toward zero; NaN gives 0.
std::int64_t scaled(double s, double scale, double low, double high) {
    if (std::isnan(s)) {
        return 0;
    }
    // Clamping comes before the cast, so a sample beyond full scale sticks at the limit and does
    // not wrap when the caller narrows it. With the 16-bit scale, 0.5 gives 16383.5 and then
    // 16383, -1.0 gives -32767, and 1.2 stops at 32767.
    return static_cast<std::int64_t>(std::clamp(s * scale, low, high));
}

// The type of `value` decides how many bytes are added, which is why the callers cast to the exact
// device type first.
template <class T>
void append(std::vector<std::byte>& out, T value) {
    const std::size_t at = out.size();
    out.resize(at + sizeof(T));
    std::memcpy(out.data() + at, &value, sizeof(T));
}

// Saturating double to int64; NaN gives 0.
std::int64_t saturate(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    // The bound is 2^63, the first double too large for the type: the largest int64 has no exact
    // double. Casting a value out of range would be undefined, so both ends are answered before
    // the cast.
    if (value >= 9.2233720368547758e18) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (value <= -9.2233720368547758e18) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(value);
}

}  // namespace

// Sets the lowest `channels` bits, one speaker position per channel: 2 gives 0x3, 6 gives 0x3F.
// Above 18 channels it answers 0, which names no positions.
std::uint32_t default_channel_mask(std::size_t channels) {
    return channels <= 18 ? std::uint32_t((std::uint64_t(1) << channels) - 1) : 0;
}

// Order matters, since negotiate_format() keeps the first mask the endpoint accepts. Each list
// ends with 0x0, the format that leaves the speaker positions unnamed, as the last resort.
std::vector<std::uint32_t> channel_masks_to_try(std::size_t channels) {
    switch (channels) {
        case 1:
            return {0x4, 0x1, 0x0};
        case 2:
            return {0x3, 0x0};
        case 3:
            return {0xB, 0x7, 0x0};
        case 4:
            return {0x33, 0x107, 0xF, 0x0};
        case 5:
            return {0x3B, 0x10F, 0x1F, 0x0};
        case 6:
            return {0x60F, 0x3F, 0x3F, 0x0};
        case 7:
            return {0x70F, 0x13F, 0x7F, 0x0};
        case 8:
            return {0x63F, 0xFF, 0xFF, 0x0};
        default:
            if (channels >= 9 && channels <= 18) {
                return {default_channel_mask(channels), 0x0};
            }
            return {0x0};
    }
}

// Builds the extensible form of the request, always with the default channel mask;
// negotiate_format() derives its other candidates from it. For stereo 24-bit at 48000 Hz, a frame
// is 2 * 32 / 8 = 8 bytes and a second is 384000 bytes, since the container counts and not the
// valid bits.
audio::WaveFormat exclusive_format(const OutputRequest& request) {
    const SampleShape shape = shape_for(request.spec.bit_depth);
    const std::uint16_t channels = request.channel_count();
    audio::WaveFormat format;
    format.format_tag = audio::kWaveFormatExtensible;
    format.channels = channels;
    format.samples_per_sec = request.spec.sample_rate;
    format.block_align = std::uint16_t(channels * shape.container_bits / 8);
    format.avg_bytes_per_sec = request.spec.sample_rate * format.block_align;
    format.bits_per_sample = shape.container_bits;
    // The bytes that follow the basic header in the extensible form: 2 for the valid bits, 4 for
    // the channel mask and 16 for the subformat's identifier. The plain form has none of them and
    // sets this to 0.
    format.extension_size = 22;
    format.valid_bits_per_sample = shape.valid_bits;
    format.channel_mask = default_channel_mask(channels);
    format.sub_format = shape.sub_format;
    return format;
}

// Turns a buffer length in frames into a device period whose bytes are a multiple of 128. For 1000
// frames at 48000 Hz with 8-byte frames and both minimums at 30000, the wish is 208333 units; 16
// frames make 128 bytes, so 62 whole segments fit, and their 992 frames give 206667 units.
std::int64_t exclusive_period(std::uint64_t buffer_frames, std::uint32_t rate,
                              std::uint16_t block_align, std::int64_t minimum_period,
                              std::optional<std::int64_t> second_minimum) {
    // Only the low 32 bits of the frame count are used, which keeps the product with the units per
    // second within 64 bits.
    const std::int64_t desired =
        rate == 0
            ? 0
            : std::int64_t((buffer_frames & 0xFFFFFFFFu) * std::uint64_t(kUnitsPerSecond) / rate);
    // The 500 ms cap is applied last, so it wins over `minimum_period`. Without a second minimum
    // this is the answer, with no alignment.
    const std::int64_t p = std::min(std::max(desired, minimum_period), kMaxPeriod);
    if (!second_minimum) {
        return p;
    }
    const std::int64_t p2 = std::max(p, *second_minimum);
    // The smallest number of frames that fills a multiple of 128 bytes: 32 for 4-byte frames, 16
    // for 8-byte frames, and 64 for 6-byte frames, where gcd(6, 128) is 2.
    const std::int64_t align = 128 / std::gcd(std::int64_t(block_align), std::int64_t(128));
    const double minimum_frames = std::ceil(double(*second_minimum) * rate / kUnitsPerSecond);
    const double wanted_frames = std::round(double(p2) * rate / kUnitsPerSecond);
    // The cast cuts off a part segment, so alignment shortens the period. Where that falls below
    // the device's minimum, one more segment is added.
    std::int64_t segments = saturate(wanted_frames / double(align));
    if (double(segments * align) < minimum_frames) {
        ++segments;
    }
    // Goes back from frames to time units; adding 0.5 before the truncation rounds to the nearest
    // unit.
    return saturate(double(segments * align) * (double(kUnitsPerSecond) / rate) + 0.5);
}

// Adds to the end of `out` and leaves what is there alone, because write() passes `pending_`,
// which may still hold bytes from an earlier call. Integer formats clamp; the two float formats
// pass values beyond 1.0 through unchanged.
void convert_for_device(std::span<const double> samples, std::uint8_t bit_depth_code,
                        std::vector<std::byte>& out) {
    switch (bit_depth_code) {
        case 0:
            for (const double s : samples) {
                append(out, std::int16_t(scaled(s, 32767.0, -32768.0, 32767.0)));
            }
            break;
        case 1:
            for (const double s : samples) {
                // Shifted into the top 24 bits; computed on the unsigned form to keep negative
                // values well defined.
                const auto value = std::int32_t(scaled(s, 8388607.0, -8388608.0, 8388607.0));
                // The 24 valid bits belong at the top of the container, with the low byte zero:
                // 1.0 becomes 8388607 and then 2147483392, or 0x7FFFFF00.
                append(out, std::int32_t(std::uint32_t(value) << 8));
            }
            break;
        case 3:
            for (const double s : samples) {
                append(out, static_cast<float>(s));
            }
            break;
        case 4:
            for (const double s : samples) {
                append(out, s);
            }
            break;
        default:  // 2, 5 and unknown codes: 32-bit integers
            for (const double s : samples) {
                append(out, std::int32_t(scaled(s, 2147483647.0, -2147483648.0, 2147483647.0)));
            }
            break;
    }
}

// Failing to open the enumerator or to list the endpoints gives an empty list, not an error. An
// endpoint whose name cannot be read is left out, since its name is what a user would choose it
// by.
std::vector<OutputDeviceInfo> list_exclusive_devices(const AudioSystem& audio) {
    auto enumerator = audio.open_endpoints();
    if (!enumerator) {
        return {};
    }
    std::optional<std::string> default_name;
    // Not finding a default is no failure here: the list is still built, with no entry marked.
    if (auto fallback = (*enumerator)->default_endpoint(); fallback && *fallback) {
        default_name = (*fallback)->friendly_name().value_or(std::string());
    }
    auto endpoints = (*enumerator)->endpoints();
    if (!endpoints) {
        return {};
    }
    std::vector<OutputDeviceInfo> list;
    for (const auto& endpoint : *endpoints) {
        auto name = endpoint->friendly_name();
        if (!name) {
            continue;
        }
        OutputDeviceInfo info;
        info.is_default = default_name && *default_name == *name;
        info.description = endpoint->description();
        // A description that only repeats the name is dropped, so that the same text is not shown
        // twice.
        if (info.description == *name) {
            info.description.clear();
        }
        info.name = std::move(*name);
        if (auto caps = endpoint->capabilities(kStandardRates)) {
            info.sample_rates = std::move(caps->rates);
            // Kept within 2 to 255 so that it fits the 8-bit field; a device that reports one
            // channel is listed with two.
            info.max_channels = std::uint8_t(std::clamp<unsigned>(caps->max_channels, 2, 255));
        } else {
            // The capabilities could not be read, so two common rates stand in and the device
            // stays selectable. Whether it takes a given format is settled when it is opened.
            info.sample_rates = {44100, 48000};
        }
        list.push_back(std::move(info));
    }
    return list;
}

AudioResult<std::unique_ptr<WasapiExclusiveOutput>> WasapiExclusiveOutput::open(
    std::optional<std::string_view> device, const OutputRequest& request) {
    return open(AudioSystem::system(), device, request);
}

namespace {

// "'hw:5' not found (exclusive-mode devices: hw:CARD=PCH,DEV=0, ...)": a device that was
// named but is not there is refused, since playing on another one would be a surprise.
std::string missing_device_text(audio::EndpointEnumerator& enumerator, std::string_view device) {
    std::string names;
    if (auto list = enumerator.endpoints()) {
        for (const auto& endpoint : *list) {
            if (auto name = endpoint->friendly_name()) {
                names += names.empty() ? "" : ", ";
                names += *name;
            }
        }
    }
    return fmt::format("Device '{}' not found (exclusive-mode devices: {})", device,
                       names.empty() ? "none" : names);
}

// The endpoint named `device` (by any of its names), else the default one when none is named.
AudioResult<std::unique_ptr<audio::Endpoint>> choose_endpoint(
    const AudioSystem& audio, std::optional<std::string_view> device) {
    auto enumerator = audio.open_endpoints();
    if (!enumerator) {
        return std::unexpected(init_error(
            fmt::format("Failed to create device enumerator: {}", enumerator.error().text())));
    }
    std::unique_ptr<audio::Endpoint> endpoint;
    if (device) {
        auto found = (*enumerator)->find(*device);
        if (!found) {
            return std::unexpected(init_error(
                fmt::format("Failed to get device collection: {}", found.error().text())));
        }
        endpoint = std::move(*found);
        // A search that ran but matched nothing gives a null endpoint, as distinct from a search
        // that failed. Both end the opening; neither falls through to the default device.
        if (!endpoint) {
            return std::unexpected(init_error(missing_device_text(**enumerator, *device)));
        }
    }
    if (!endpoint) {
        auto fallback = (*enumerator)->default_endpoint();
        if (!fallback) {
            return std::unexpected(
                init_error(fmt::format("No default device: {}", fallback.error().text())));
        }
        endpoint = std::move(*fallback);
    }
    return endpoint;
}

// The first format the endpoint takes of: the requested one, its plain form (up to two
// channels), then the requested one with each channel mask that fits.
AudioResult<audio::WaveFormat> negotiate_format(const audio::Endpoint& endpoint,
                                                const OutputRequest& request) {
    const audio::WaveFormat requested = exclusive_format(request);
    const std::uint32_t rate = requested.samples_per_sec;
    const std::uint16_t channels = requested.channels;
    KLOG_DEBUG(kTarget, "Requesting format: {}Hz, {} bits ({} valid), {} channels", rate,
               requested.bits_per_sample, requested.valid_bits_per_sample, channels);
    // Refused before the endpoint is asked: initialize_stream() divides by the rate, and write()
    // divides by the frame size, which no channels would make zero.
    if (rate == 0 || channels == 0) {
        return std::unexpected(
            init_error(fmt::format("Format {}Hz {}ch not supported in exclusive mode: a stream "
                                   "needs a sample rate and at least one channel",
                                   rate, channels)));
    }

    // The candidates differ only in header form and channel mask. Rate, channel count, container
    // size and sample type stay as requested, so write() can convert by the request's bit depth
    // whichever one is accepted.
    std::vector<audio::WaveFormat> candidates{requested};
    if (channels <= 2) {
        audio::WaveFormat plain = requested;
        plain.format_tag = requested.sub_format == audio::SubFormat::IeeeFloat
                               ? audio::kWaveFormatIeeeFloat
                               : audio::kWaveFormatPcm;
        plain.extension_size = 0;
        plain.valid_bits_per_sample = 0;
        plain.channel_mask = 0;
        plain.sub_format = audio::SubFormat::None;
        candidates.push_back(plain);
    }
    for (const std::uint32_t mask : channel_masks_to_try(channels)) {
        audio::WaveFormat masked = requested;
        masked.channel_mask = mask;
        candidates.push_back(masked);
    }
    std::string refusal;
    for (const auto& candidate : candidates) {
        auto supported = endpoint.is_format_supported(candidate);
        if (supported) {
            KLOG_INFO(kTarget,
                      "WASAPI exclusive format accepted: {}Hz, {} container / {} valid, "
                      "subformat={}, {} channels",
                      candidate.samples_per_sec, candidate.bits_per_sample,
                      candidate.valid_bits_per_sample, sub_format_name(candidate.sub_format),
                      candidate.channels);
            return candidate;
        }
        // Overwritten on each refusal, so the error shown to the caller is that of the last
        // candidate.
        refusal = supported.error().text();
    }
    KLOG_WARN(kTarget, "Requested format not supported: {}", refusal);
    return std::unexpected(init_error(fmt::format(
        "Format {}Hz {}ch not supported in exclusive mode: {}", rate, channels, refusal)));
}

// Initialises the stream with the period that fits the request (the default period when the
// endpoint refuses it); the device buffer's size in frames.
AudioResult<std::uint32_t> initialize_stream(audio::Endpoint& endpoint,
                                             const audio::WaveFormat& format,
                                             const OutputRequest& request) {
    auto period = endpoint.device_period();
    if (!period) {
        return std::unexpected(
            init_error(fmt::format("Failed to get device period: {}", period.error().text())));
    }
    std::optional<std::int64_t> second_minimum;
    // Asked a second time only to get the minimum used for alignment. If this call fails, the
    // opening goes on with an unaligned period.
    if (auto again = endpoint.device_period()) {
        second_minimum = again->minimum_period;
    }
    // Used only in the log line below, to show the wish beside the period chosen;
    // exclusive_period() works out its own.
    const std::int64_t desired =
        std::int64_t((request.buffer_frames & 0xFFFFFFFFu) * std::uint64_t(kUnitsPerSecond) /
                     format.samples_per_sec);
    const std::int64_t use =
        exclusive_period(request.buffer_frames, format.samples_per_sec, format.block_align,
                         period->minimum_period, second_minimum);
    KLOG_INFO(kTarget,
              "WASAPI buffer: requested={} samples ({:.2f}ms), driver period default={:.2f}ms "
              "min={:.2f}ms, using={:.2f}ms",
              request.buffer_frames, double(desired) / 10000.0,
              double(period->default_period) / 10000.0, double(period->minimum_period) / 10000.0,
              double(use) / 10000.0);

    if (auto initialised = endpoint.initialize(format, use, use); !initialised) {
        KLOG_WARN(kTarget, "Failed with aligned period, trying default: {}",
                  initialised.error().text());
        auto retried = endpoint.initialize(format, period->default_period, period->default_period);
        if (!retried) {
            return std::unexpected(
                init_error(fmt::format("WASAPI init failed: {}", retried.error().text())));
        }
    }
    // Read after initialisation, because the size granted may differ from the request. write()
    // measures its portions by it.
    auto frames = endpoint.buffer_size();
    if (!frames) {
        return std::unexpected(
            init_error(fmt::format("Failed to get buffer size: {}", frames.error().text())));
    }
    KLOG_INFO(kTarget, "WASAPI buffer: {} frames ({:.2f}ms latency)", *frames,
              double(*frames) / double(format.samples_per_sec) * 1000.0);
    return *frames;
}

}  // namespace

AudioResult<std::unique_ptr<WasapiExclusiveOutput>> WasapiExclusiveOutput::open(
    const AudioSystem& audio, std::optional<std::string_view> device,
    const OutputRequest& request) {
    auto endpoint = choose_endpoint(audio, device);
    KESTU_TRY(endpoint);
    const std::string name = (*endpoint)->friendly_name().value_or("Unknown");
    KLOG_INFO(kTarget, "Opening WASAPI exclusive mode on: {}", name);
    auto format = negotiate_format(**endpoint, request);
    KESTU_TRY(format);
    auto frames = initialize_stream(**endpoint, *format, request);
    KESTU_TRY(frames);

    // From here no step returns an error. Until this point the endpoint belongs to the local
    // result, so each early return above releases it.
    std::unique_ptr<WasapiExclusiveOutput> output(new WasapiExclusiveOutput());
    output->endpoint_ = std::move(*endpoint);
    output->request_ = request;
    // The output opens halted; resume() is what starts the device.
    output->playing_ = std::make_shared<std::atomic<bool>>(false);
    output->wave_format_ = *format;
    output->bytes_per_frame_ = format->block_align;
    output->device_buffer_frames_ = *frames;
    return output;
}

// Stops the device before the endpoint is released. The result is dropped because a destructor has
// no way to report it, and bytes still in `pending_` are never played.
WasapiExclusiveOutput::~WasapiExclusiveOutput() {
    if (endpoint_) {
        (void)stop();
    }
}

// Describes the format the endpoint accepted. The bit count is the container's, so a 24-bit stream
// shows 32.
OutputInfo WasapiExclusiveOutput::info() const {
    return {"WASAPI", wave_format_.samples_per_sec, false, true,
            std::uint8_t(wave_format_.bits_per_sample)};
}

// Returns success even when bytes remain in `pending_`: up to one device buffer always may, and
// more after a timeout. With an 8192-byte device buffer and 20000 bytes pending, two signals take
// 8192 each and 3616 wait for the next write.
AudioResult<void> WasapiExclusiveOutput::write(const core::AudioBuffer& buffer) {
    const std::size_t device_bytes = std::size_t(device_buffer_frames_) * bytes_per_frame_;
    // What an earlier write could not hand over (the device did not signal) is capped; the
    // oldest whole frames beyond the cap go.
    const std::size_t limit = kPendingLimitBuffers * device_bytes;
    // Checked before the new samples are added, so `pending_` can exceed the limit by one
    // converted buffer until the next call.
    if (pending_.size() > limit && bytes_per_frame_ > 0) {
        // Rounded up to whole frames, so the channels stay in step: 100 bytes too many at 8 bytes
        // a frame drop 13 frames, or 104 bytes.
        const std::size_t excess_frames =
            (pending_.size() - limit + bytes_per_frame_ - 1) / bytes_per_frame_;
        const std::size_t dropped =
            std::min(pending_.size(), std::size_t(excess_frames * bytes_per_frame_));
        pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(dropped));
        KLOG_WARN(kTarget, "WASAPI pending buffer full, dropped {} frames",
                  dropped / bytes_per_frame_);
    }
    convert_for_device(buffer.samples(), request_.spec.bit_depth, pending_);

    while (pending_.size() > device_bytes) {
        // A missed signal is not treated as an error: the bytes stay queued, and a later write
        // tries again.
        if (endpoint_->wait_for_buffer(kEventTimeout) != audio::WaitResult::Signalled) {
            KLOG_WARN(kTarget, "WASAPI event timeout");
            return {};
        }
        auto available = endpoint_->buffer_size();
        if (!available) {
            return device_failure("Buffer query", available.error());
        }
        if (*available == 0) {
            continue;
        }
        const std::size_t bytes =
            std::min(std::size_t(*available) * bytes_per_frame_, pending_.size());
        // Cut to whole frames, since the device is asked for frames and a split one would shift
        // the channels of all that follows.
        const auto frames = std::uint32_t(bytes / bytes_per_frame_);
        const std::size_t take = std::size_t(frames) * bytes_per_frame_;
        // The bytes leave `pending_` whether or not the device takes them.
        auto target = endpoint_->get_buffer(frames);
        if (target) {
            std::memcpy(target->data(), pending_.data(), take);
        }
        pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(take));
        // Checked only after the erase, and before the release below, as there is no device buffer
        // to hand back when none was obtained.
        if (!target) {
            return write_failure(target.error());
        }
        if (auto released = endpoint_->release_buffer(frames); !released) {
            return write_failure(released.error());
        }
    }
    return {};
}

// Always succeeds: refusals by the device are only logged, the reset is tried even if the stop
// failed, and the queued bytes are discarded in any case. Audio already written but not yet heard
// is therefore not resumed later.
AudioResult<void> WasapiExclusiveOutput::pause() {
    playing_->exchange(false);
    if (auto stopped = endpoint_->stop(); !stopped) {
        KLOG_WARN(kTarget, "Stop stream during pause: {}", stopped.error().text());
    }
    if (auto reset = endpoint_->reset(); !reset) {
        KLOG_WARN(kTarget, "Reset stream during pause: {}", reset.error().text());
    }
    pending_.clear();
    return {};
}

AudioResult<void> WasapiExclusiveOutput::resume() {
    playing_->exchange(true);
    if (auto started = endpoint_->start(); !started) {
        return device_failure("Start", started.error());
    }
    return {};
}

// Unlike pause(), this reports the first refusal and returns there, so a failed stop skips the
// reset, and either failure leaves `pending_` as it was.
AudioResult<void> WasapiExclusiveOutput::stop() {
    playing_->exchange(false);
    if (auto stopped = endpoint_->stop(); !stopped) {
        return device_failure("Stop", stopped.error());
    }
    if (auto reset = endpoint_->reset(); !reset) {
        return device_failure("Reset", reset.error());
    }
    pending_.clear();
    return {};
}

}  // namespace kestu::output
