#include "output/device_output.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/enum_names.hpp"
#include "base/expected.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace kestu::output {

namespace audio = platform::audio;
using core::AudioError;
using core::AudioResult;

namespace {

constexpr std::string_view kTarget = "kestu_output::device_output";

// A write that finds the ring full waits about as long as the device takes to play what the
// write still holds, within these bounds: the ring (half a second) stays well filled, and the
// writer wakes a dozen times a second instead of a thousand (1 ms waits cost it more CPU than the
// whole rest of playback).
constexpr auto kMinFullRingWait = std::chrono::milliseconds(5);
constexpr auto kMaxFullRingWait = std::chrono::milliseconds(50);
// A device that has called back and then stops calling back for this long has stopped draining:
// the rest of the write is dropped (and the audio thread goes on) rather than waited for. A live
// device or sound server calls back every few tens of milliseconds.
constexpr auto kStalledDeviceWait = std::chrono::milliseconds(500);
// Before its first callback a device is given this long to start: sound servers take a while to
// start a stream (PulseAudio a third of a second on a loaded machine), and nothing is dropped
// meanwhile. A device that does not start in this time fails the write.
constexpr auto kDeviceStartWait = std::chrono::seconds(5);
// A running JACK stream calls back at least once per server period (at most 8192 frames, 186 ms
// at 44.1 kHz); one that stays silent longer than this is gone.
constexpr auto kFlushWait = std::chrono::milliseconds(1);
constexpr int kMaxFlushWaits = 500;

// ---- Data callbacks ----------------------------------------------------------------------------

template <class T, class Convert>
bool data_callback(CallbackState& state, std::span<T> out, bool may_hold, std::string_view type,
                   Convert convert) {
    CallbackDiagnostics& stats = *state.stats;
    const std::uint64_t previous = stats.callbacks.fetch_add(1);
    const std::size_t n = out.size();

    // Carries out a discard of the producer's, after which the music starts anew.
    const std::size_t held = state.consumer.available();
    if (state.consumer.discards() != state.discards_seen) {
        state.discards_seen = state.consumer.discards();
        state.started = false;
    }
    if (state.flush_requested->load()) {
        state.consumer.discard_all();
        state.started = false;
        // A producer that pushed after the discard keeps the request for the next call.
        if (state.consumer.available() == 0) {
            state.flush_requested->exchange(false);
        }
        std::fill(out.begin(), out.end(), T{});
        return true;
    }
    if (previous == 0) {
        KLOG_INFO(kTarget, "[AUDIO DIAG] First {} stream callback! buffer_size={} samples", type,
                  n);
    }
    if (!state.playing->load()) {
        stats.not_playing.fetch_add(1);
        std::fill(out.begin(), out.end(), T{});
        return !state.started;
    }

    // With an owner that announces the track's end (`ending`), a call takes the first samples
    // only when they fill it, and so does every call of a device that has not started: a device
    // given silence between the first blocks would play the start of the track in pieces.
    if (state.ending && !state.ending->load() && (!state.started || may_hold) && held < n) {
        stats.underruns.fetch_add(1);
        std::fill(out.begin(), out.end(), T{});
        return true;
    }
    std::size_t available = 0;
    const std::size_t copied = state.consumer.pop(out, convert, available);
    if (copied == 0) {
        stats.underruns.fetch_add(1);
    } else {
        stats.samples_out.fetch_add(copied);
        state.started = true;
    }
    std::fill(out.begin() + std::ptrdiff_t(copied), out.end(), T{});

    const std::uint64_t per_call = std::max<std::uint64_t>(n, 1);
    const std::uint64_t interval = state.output_rate >= per_call ? state.output_rate / per_call : 0;
    if (previous >= stats.last_report_at.load() + interval) {
        stats.last_report_at.store(previous);
        KLOG_DEBUG(kTarget,
                   "[AUDIO DIAG] {} callbacks={}, not_playing={}, underruns={}, samples_out={}, "
                   "ring_avail={}",
                   type, stats.callbacks.load(), stats.not_playing.load(), stats.underruns.load(),
                   stats.samples_out.load(), available);
    }
    return false;
}

// ---- Set-up helpers ----------------------------------------------------------------------------

std::vector<std::string> device_names(audio::Host& host) {
    std::vector<std::string> names;
    if (auto devices = host.output_devices()) {
        for (const auto& device : *devices) {
            if (auto name = device->name()) {
                names.push_back(std::move(*name));
            }
        }
    }
    return names;
}

bool matches(const audio::SupportedConfig& config, std::uint32_t rate, std::uint16_t channels) {
    return config.min_rate <= rate && rate <= config.max_rate && config.channels >= channels;
}

const audio::SupportedConfig* first_match(const std::vector<audio::SupportedConfig>& configs,
                                          std::uint32_t rate, std::uint16_t channels) {
    for (const auto& config : configs) {
        if (matches(config, rate, channels)) {
            return &config;
        }
    }
    return nullptr;
}

struct Choice {
    audio::StreamConfig config;
    audio::SampleFormat format;
};

AudioError init_error(std::string_view inner) {
    return AudioError::output_init(std::string(inner));
}

constexpr std::string_view kNoConfig = "No compatible audio configuration found";

// Shared step 3: the device default, always as F32.
std::optional<Choice> device_default_f32(const audio::Device& device, std::uint32_t rate,
                                         std::uint16_t channels) {
    auto fallback = device.default_output_config();
    if (!fallback) {
        return std::nullopt;
    }
    KLOG_WARN(kTarget,
              "Requested config ({}Hz, {}ch) not supported, using device default: {}Hz, {}ch", rate,
              channels, fallback->sample_rate, fallback->channels);
    return Choice{{fallback->channels, fallback->sample_rate, std::nullopt},
                  audio::SampleFormat::F32};
}

AudioResult<Choice> choose_shared(const audio::Device& device,
                                  const std::vector<audio::SupportedConfig>& configs,
                                  std::uint32_t rate, std::uint16_t channels,
                                  std::uint64_t buffer_frames) {
    if (const audio::SupportedConfig* match = first_match(configs, rate, channels)) {
        KLOG_INFO(kTarget, "Using exact config: {}Hz, {} channels", rate, channels);
        // A buffer of 0 frames (0 ms configured) means the device's default; any other size is
        // held within what the device accepts, so a stored setting out of range still plays.
        std::optional<std::uint32_t> fixed;
        if (buffer_frames != 0) {
            std::uint64_t frames = buffer_frames;
            if (match->buffer_size && match->buffer_size->max >= match->buffer_size->min) {
                frames = std::clamp<std::uint64_t>(frames, match->buffer_size->min,
                                                   match->buffer_size->max);
            }
            fixed = static_cast<std::uint32_t>(std::min<std::uint64_t>(frames, UINT32_MAX));
        }
        return Choice{{channels, rate, fixed}, audio::SampleFormat::F32};
    }
    if (!configs.empty()) {
        static constexpr std::uint32_t k44Family[] = {44100, 88200, 176400, 352800};
        static constexpr std::uint32_t k48Family[] = {48000, 96000, 192000, 384000};
        const auto& family = rate % 44100 == 0 ? k44Family : k48Family;
        for (const std::uint32_t candidate : family) {
            if (first_match(configs, candidate, channels) != nullptr) {
                KLOG_WARN(kTarget, "Requested {}Hz not supported, using {}Hz from same family",
                          rate, candidate);
                return Choice{{channels, candidate, std::nullopt}, audio::SampleFormat::F32};
            }
        }
    }
    if (auto fallback = device_default_f32(device, rate, channels)) {
        return *fallback;
    }
    for (const std::uint32_t candidate : {48000u, 44100u, 96000u}) {
        for (const auto& config : configs) {
            if (config.min_rate <= candidate && candidate <= config.max_rate) {
                KLOG_WARN(kTarget, "Using fallback config: {}Hz, {} channels", candidate,
                          config.channels);
                return Choice{{config.channels, candidate, std::nullopt}, audio::SampleFormat::F32};
            }
        }
    }
    return std::unexpected(init_error(kNoConfig));
}

AudioResult<Choice> choose_asio(const audio::Device& device,
                                const std::vector<audio::SupportedConfig>& configs,
                                std::uint32_t rate, std::uint16_t channels) {
    KLOG_DEBUG(kTarget, "Using ASIO default buffer size (from ASIO control panel)");
    if (const auto* config = first_match(configs, rate, channels)) {
        KLOG_INFO(kTarget, "ASIO: Using requested sample rate {}Hz, {} channels, {} (bit-perfect)",
                  rate, channels, audio::sample_format_name(config->format));
        return Choice{{channels, rate, std::nullopt}, config->format};
    }
    auto fallback = device.default_output_config();
    if (fallback) {
        KLOG_WARN(kTarget,
                  "ASIO: Requested {}Hz not supported, using device default: {}Hz, {} channels, {}",
                  rate, fallback->sample_rate, fallback->channels,
                  audio::sample_format_name(fallback->format));
        return Choice{{fallback->channels, fallback->sample_rate, std::nullopt}, fallback->format};
    }
    const audio::Error& error = fallback.error();
    KLOG_WARN(kTarget,
              "ASIO: Default output config query failed ({}), trying first supported config",
              error.kind == audio::ErrorKind::BackendSpecific
                  ? fmt::format("{}: {}", error.kind_name(), error.description)
                  : std::string(error.kind_name()));
    if (!configs.empty()) {
        const auto& first = configs.front();
        const std::uint32_t first_rate = std::max<std::uint32_t>(first.min_rate, 44100);
        const std::uint16_t first_channels = std::min<std::uint16_t>(first.channels, 2);
        KLOG_INFO(kTarget, "ASIO: Using first supported config: {}Hz, {} channels, {}", first_rate,
                  first_channels, audio::sample_format_name(first.format));
        return Choice{{first_channels, first_rate, std::nullopt}, first.format};
    }
    if (auto shared = device_default_f32(device, rate, channels)) {
        return *shared;
    }
    return std::unexpected(init_error(kNoConfig));
}

}  // namespace

// ---- Callbacks and conversions -----------------------------------------------------------------

std::int32_t sample_to_i32(float s) {
    const float x = s * 2147483648.0f;
    if (std::isnan(x)) {
        return 0;
    }
    if (x > 2147483520.0f) {
        return std::numeric_limits<std::int32_t>::max();
    }
    if (x < -2147483648.0f) {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(x);
}

std::int16_t sample_to_i16(float s) {
    const float x = s * 32767.0f;
    if (std::isnan(x)) {
        return 0;
    }
    return static_cast<std::int16_t>(std::clamp(x, -32768.0f, 32767.0f));
}

bool device_f32_data_callback(CallbackState& state, std::span<float> out, bool may_hold) {
    return data_callback(state, out, may_hold, "F32", [](float s) { return s; });
}

bool device_i32_data_callback(CallbackState& state, std::span<std::int32_t> out,
                              bool may_hold) {
    return data_callback(state, out, may_hold, "I32", sample_to_i32);
}

bool device_i16_data_callback(CallbackState& state, std::span<std::int16_t> out,
                              bool may_hold) {
    return data_callback(state, out, may_hold, "I16", sample_to_i16);
}

void device_f32_error_callback(const audio::Error& error) {
    KLOG_ERROR(kTarget, "[AUDIO DIAG] F32 Stream error callback: {}", error.text());
}

void device_i32_error_callback(const audio::Error& error) {
    KLOG_ERROR(kTarget, "[AUDIO DIAG] I32 Stream error callback: {}", error.text());
}

void device_i16_error_callback(const audio::Error& error) {
    KLOG_ERROR(kTarget, "[AUDIO DIAG] I16 Stream error callback: {}", error.text());
}

void map_channels(std::span<const float> in, std::size_t from, std::size_t to,
                  std::vector<float>& out) {
    const std::size_t frames = in.size() / from;
    const std::size_t common = std::min(from, to);
    const std::size_t start = out.size();
    out.resize(start + frames * to, 0.0f);
    float* dst = out.data() + start;
    for (std::size_t f = 0; f < frames; ++f, dst += to) {
        const float* src = in.data() + f * from;
        if (from == 1 && to >= 2) {
            dst[0] = dst[1] = src[0];
        } else {
            std::copy_n(src, common, dst);
        }
    }
}

// ---- Set-up ------------------------------------------------------------------------------------

AudioResult<std::unique_ptr<DeviceOutput>> DeviceOutput::create(
    OutputBackend backend, std::optional<std::string_view> device, const OutputRequest& request) {
    return create(AudioSystem::system(), backend, device, request);
}

AudioResult<std::unique_ptr<DeviceOutput>> DeviceOutput::create(
    const AudioSystem& audio, OutputBackend backend, std::optional<std::string_view> device,
    const OutputRequest& request) {
    // A host that cannot be opened (no JACK server runs) says why, rather than passing for a
    // host without devices.
    auto opened = audio.open_host(backend);
    if (!opened) {
        const audio::Error& error = opened.error();
        return std::unexpected(
            init_error(error.description.empty() ? error.text() : error.description));
    }
    std::unique_ptr<audio::Host> host = std::move(*opened);
    const std::string_view label = display_text(backend);

    // The named device is asked for by its name: listing every device opens each of them (about
    // 50 ms with ALSA's plug-ins, and JACK's prints to standard error), at every track. The list
    // is logged only when the name is not found, where it helps.
    std::unique_ptr<audio::Device> chosen;
    if (device) {
        if (host) {
            chosen = host->output_device(*device);
        }
        if (chosen) {
            KLOG_INFO(kTarget, "Using {} device: {}", label, *device);
        } else {
            std::string list = "[";
            if (host) {
                for (const auto& name : device_names(*host)) {
                    list += list.size() > 1 ? ", " : "";
                    list += base::quote_for_log(name, base::LogQuote::escape_controls);
                }
            }
            KLOG_DEBUG(kTarget, "{} devices available: {}", label, list + "]");
            KLOG_WARN(kTarget, "Device '{}' not found for {}, using default", *device, label);
        }
    }
    if (!chosen && host) {
        chosen = host->default_output_device();
    }
    if (!chosen) {
        return std::unexpected(AudioError::no_output_device());
    }
    return with_device(std::move(chosen), request, backend, audio);
}

namespace {

// The stream configuration for the request: the device's supported configurations listed, then
// the back end's choice, which must have a rate and a channel count.
AudioResult<Choice> choose_stream_config(const audio::Device& device, const OutputRequest& request,
                                         OutputBackend backend) {
    const std::uint32_t rate = request.spec.sample_rate;
    const std::uint16_t channels = request.channel_count();
    if (rate == 0 || channels == 0) {
        return std::unexpected(init_error(
            fmt::format("Unsupported stream format: {}Hz, {} channels", rate, channels)));
    }

    auto listed = device.supported_output_configs();
    if (!listed) {
        return std::unexpected(
            init_error(fmt::format("Failed to get device configs: {}", listed.error().text())));
    }
    const std::vector<audio::SupportedConfig> configs = std::move(*listed);
    KLOG_DEBUG(kTarget, "Supported configurations for device ({} configs):", configs.size());
    for (const auto& config : configs) {
        KLOG_DEBUG(kTarget, "  {}ch, {}Hz-{}Hz, format={}", config.channels, config.min_rate,
                   config.max_rate, audio::sample_format_name(config.format));
    }

    auto chose = backend == OutputBackend::Asio
                     ? choose_asio(device, configs, rate, channels)
                     : choose_shared(device, configs, rate, channels, request.buffer_frames);
    KESTU_TRY(chose);
    const audio::StreamConfig& config = chose->config;
    // A device that answers a rate or channel count of 0 gives nothing a stream can play.
    if (config.sample_rate == 0 || config.channels == 0) {
        return std::unexpected(init_error(fmt::format(
            "Unsupported stream configuration: {}Hz, {}ch", config.sample_rate, config.channels)));
    }
    KLOG_INFO(kTarget, "Building stream with format: {}, config: {}Hz, {}ch",
              audio::sample_format_name(chose->format), config.sample_rate, config.channels);
    return chose;
}

// The stream's sample format and callbacks for the chosen format (I16 and I32 for ASIO devices,
// F32 otherwise), the callbacks holding `state`.
struct StreamCallbacks {
    audio::SampleFormat format = audio::SampleFormat::F32;
    audio::DataCallback data;
    audio::ErrorCallback error;
    std::string_view failure;  // the log line of a stream that cannot be built
};

StreamCallbacks stream_callbacks_of(audio::SampleFormat chosen,
                                    std::shared_ptr<CallbackState> state);

StreamCallbacks stream_callbacks(audio::SampleFormat chosen, std::shared_ptr<CallbackState> state,
                                 std::shared_ptr<DeviceFailure> failure) {
    StreamCallbacks callbacks = stream_callbacks_of(chosen, std::move(state));
    // Besides the log, the error reaches the output, whose next operation reports it.
    callbacks.error = [failure = std::move(failure),
                       log = std::move(callbacks.error)](const audio::Error& error) {
        log(error);
        failure->set(error.text());
    };
    return callbacks;
}

StreamCallbacks stream_callbacks_of(audio::SampleFormat chosen,
                                    std::shared_ptr<CallbackState> state) {
    StreamCallbacks callbacks;
    if (chosen == audio::SampleFormat::I16) {
        KLOG_DEBUG(kTarget, "Building I16 stream for ASIO device");
        callbacks.format = audio::SampleFormat::I16;
        callbacks.data = [state](const audio::OutputBuffer& buffer) {
            buffer.nothing_yet =
                device_i16_data_callback(*state, buffer.as<std::int16_t>(), buffer.may_hold);
        };
        callbacks.error = device_i16_error_callback;
        callbacks.failure = "[AUDIO DIAG] Failed to build I16 output stream: {}";
    } else if (chosen == audio::SampleFormat::I32) {
        KLOG_DEBUG(kTarget, "Building I32 stream for ASIO device");
        callbacks.format = audio::SampleFormat::I32;
        callbacks.data = [state](const audio::OutputBuffer& buffer) {
            buffer.nothing_yet =
                device_i32_data_callback(*state, buffer.as<std::int32_t>(), buffer.may_hold);
        };
        callbacks.error = device_i32_error_callback;
        callbacks.failure = "[AUDIO DIAG] Failed to build I32 output stream: {}";
    } else {
        KLOG_DEBUG(kTarget, "Building F32 stream");
        callbacks.data = [state](const audio::OutputBuffer& buffer) {
            buffer.nothing_yet =
                device_f32_data_callback(*state, buffer.as<float>(), buffer.may_hold);
        };
        callbacks.error = device_f32_error_callback;
        callbacks.failure = "[AUDIO DIAG] Failed to build F32 output stream: {}";
    }
    return callbacks;
}

}  // namespace

AudioResult<void> DeviceOutput::start_resampler(std::uint32_t from_rate, std::uint32_t to_rate,
                                                std::uint16_t channels) {
    KLOG_INFO(kTarget, "Creating resampler: {}Hz -> {}Hz ({} channels)", from_rate, to_rate,
              channels);
    auto resampler = SincResampler::create(double(to_rate) / double(from_rate), channels);
    if (!resampler) {
        // Playing on without it would play at the wrong speed.
        KLOG_ERROR(kTarget, "Failed to create resampler: {}", resampler.error());
        return std::unexpected(
            init_error(fmt::format("Failed to create resampler: {}", resampler.error())));
    }
    resampler_.emplace(std::move(*resampler));
    resample_input_.assign(channels, {});
    for (auto& pending : resample_input_) {
        pending.reserve(4096);
    }
    step_output_.assign(channels, std::vector<float>(SincResampler::kOutputFrames));
    step_inputs_.assign(channels, {});
    step_outputs_.assign(step_output_.begin(), step_output_.end());
    return {};
}

AudioResult<std::unique_ptr<DeviceOutput>> DeviceOutput::with_device(
    std::unique_ptr<audio::Device> device, const OutputRequest& request, OutputBackend backend,
    const AudioSystem& audio) {
    auto chose = choose_stream_config(*device, request, backend);
    KESTU_TRY(chose);
    const audio::StreamConfig config = chose->config;
    const std::uint32_t rate = request.spec.sample_rate;
    const std::uint16_t channels = request.channel_count();

    std::unique_ptr<DeviceOutput> output(new DeviceOutput());
    DeviceOutput& out = *output;
    if (config.sample_rate != rate) {
        KESTU_TRY(out.start_resampler(rate, config.sample_rate, channels));
    }

    const std::size_t capacity = std::size_t(config.sample_rate / 2) * config.channels;
    auto [producer, consumer] = SampleRing::create(capacity);
    KLOG_INFO(kTarget, "[AUDIO DIAG] Ring buffer created: capacity={} samples (~{}ms at {}Hz)",
              capacity,
              double(capacity) / double(config.channels) / double(config.sample_rate) * 1000.0,
              config.sample_rate);

    out.playing_ = std::make_shared<std::atomic<bool>>(false);
    out.flush_requested_ = std::make_shared<std::atomic<bool>>(false);
    out.stats_ = std::make_shared<CallbackDiagnostics>();
    out.failure_ = std::make_shared<DeviceFailure>();
    out.ending_ = std::make_shared<std::atomic<bool>>(false);
    // The stream's callback holds the only reference to the state.
    StreamCallbacks callbacks = stream_callbacks(
        chose->format,
        std::make_shared<CallbackState>(CallbackState{
            out.stats_, out.flush_requested_, std::move(consumer), out.playing_,
            config.sample_rate, out.ending_}),
        out.failure_);
    auto stream = device->build_output_stream(config, callbacks.format, std::move(callbacks.data),
                                              std::move(callbacks.error));
    if (!stream) {
        const std::string text = stream.error().text();
        KLOG_ERROR(kTarget, fmt::runtime(callbacks.failure), text);
        return std::unexpected(init_error(text));
    }
    KLOG_DEBUG(kTarget, "[AUDIO DIAG] Output stream built successfully");
    KLOG_INFO(kTarget,
              (log::Fields{log::val("backend", variant_name(backend)),
                           log::val("output_rate", config.sample_rate),
                           log::val("resampling", config.sample_rate != rate)}),
              "Device output created");

    out.device_ = std::move(device);
    out.stream_ = std::move(*stream);
    out.request_ = request;
    out.producer_ = std::move(producer);
    out.output_rate_ = config.sample_rate;
    out.source_rate_ = rate;
    out.source_channels_ = channels;
    out.stream_channels_ = config.channels;
    out.backend_ = backend;
    out.bit_depth_ = std::uint8_t(audio::sample_format_bits(callbacks.format));
    out.sleep_ = audio.sleep;
    return output;
}

DeviceOutput::~DeviceOutput() {
    // The stream first: once it is gone no callback can touch the ring or the flags.
    stream_.reset();
}

constexpr base::EnumName<OutputBackend> kOutputBackendNames[] = {
    {OutputBackend::Shared, "alsa (shared)"},
    {OutputBackend::WasapiExclusive, "alsa"},
    {OutputBackend::Asio, "ASIO"},
};

std::string_view DeviceOutput::backend_name() const {
    return base::enum_name(kOutputBackendNames, backend_, "alsa (shared)");
}

OutputInfo DeviceOutput::info() const {
    std::string backend = backend_ == OutputBackend::Shared            ? "Shared"
                          : backend_ == OutputBackend::WasapiExclusive ? "WASAPI"
                                                                       : "ASIO";
    return {std::move(backend), output_rate_, resampler_.has_value(), is_exclusive(), bit_depth_};
}

// ---- Write and control -------------------------------------------------------------------------

std::optional<AudioError> DeviceOutput::device_failure() const {
    if (auto text = failure_->get()) {
        return AudioError::device(std::move(*text));
    }
    return std::nullopt;
}

bool DeviceOutput::wait_for_device(std::uint64_t& seen_out, std::chrono::nanoseconds& stalled,
                                   std::chrono::nanoseconds bound, std::size_t waiting_samples) {
    if (const std::uint64_t now = stats_->samples_out.load(); now != seen_out) {
        seen_out = now;
        stalled = {};
    }
    if (stalled >= bound) {
        return false;
    }
    const std::uint64_t per_second = std::max<std::uint64_t>(
        std::uint64_t(output_rate_) * std::max<std::uint16_t>(stream_channels_, 1), 1);
    const auto wait = std::clamp<std::chrono::nanoseconds>(
        std::chrono::nanoseconds(waiting_samples * 1'000'000'000ull / per_second),
        kMinFullRingWait, kMaxFullRingWait);
    sleep_(wait);
    stalled += wait;
    return true;
}

std::chrono::nanoseconds DeviceOutput::stall_bound() const {
    // Running once it has taken a ring's worth: before that, what it took may only have filled
    // its own buffer while its server was still starting the stream.
    return stats_->samples_out.load() >= producer_.capacity()
               ? std::chrono::nanoseconds(kStalledDeviceWait)
               : std::chrono::nanoseconds(kDeviceStartWait);
}

AudioResult<std::size_t> DeviceOutput::push(std::span<const float> samples) {
    std::size_t written = 0;
    std::uint64_t seen = stats_->samples_out.load();
    std::chrono::nanoseconds stalled{};
    while (written < samples.size()) {
        if (auto failed = device_failure()) {
            return std::unexpected(std::move(*failed));
        }
        if (const std::size_t pushed = producer_.push(samples.subspan(written)); pushed != 0) {
            written += pushed;
            stalled = {};
            continue;
        }
        const std::chrono::nanoseconds bound = stall_bound();
        if (!wait_for_device(seen, stalled, bound, samples.size() - written)) {
            if (bound == kDeviceStartWait) {
                return std::unexpected(AudioError::device(fmt::format(
                    "The device has not started playing within {} s",
                    std::chrono::duration_cast<std::chrono::seconds>(kDeviceStartWait).count())));
            }
            break;  // dropped, with the warning of write()
        }
    }
    return written;
}

AudioResult<void> DeviceOutput::write(const core::AudioBuffer& buffer) {
    const std::span<const double> input = buffer.samples();
    const std::size_t n = input.size();
    const bool first = total_written_ == 0;

    converted_.assign(partial_frame_.begin(), partial_frame_.end());
    const std::size_t carried = converted_.size();
    converted_.resize(carried + n);
    for (std::size_t i = 0; i < n; ++i) {
        converted_[carried + i] = static_cast<float>(input[i]);
    }
    if (first) {
        KLOG_INFO(kTarget, "[AUDIO DIAG] First write() call: {} input samples, {} channels", n,
                  source_channels_);
        std::size_t non_zero = 0;
        float max_abs = 0.0f;
        for (std::size_t i = carried; i < converted_.size(); ++i) {
            const float magnitude = std::fabs(converted_[i]);
            non_zero += magnitude > 1e-10f ? 1 : 0;
            max_abs = magnitude > max_abs ? magnitude : max_abs;  // NaN never wins
        }
        KLOG_INFO(kTarget, "[AUDIO DIAG] Input sample stats: non_zero={}/{}, max_abs={}", non_zero,
                  n, max_abs);
    }
    // Whole frames go on; a trailing partial frame waits for the rest of it.
    const std::size_t whole = converted_.size() - converted_.size() % source_channels_;
    partial_frame_.assign(converted_.begin() + std::ptrdiff_t(whole), converted_.end());
    const std::span<const float> frames(converted_.data(), whole);

    std::span<const float> source = frames;
    if (resampler_) {
        KESTU_TRY(resample(frames, false));
        source = resampled_;
    }
    if (first && resampler_) {
        KLOG_INFO(kTarget,
                  "[AUDIO DIAG] Resampler active: {} input samples -> {} output samples, "
                  "buffer_remaining={}",
                  n, source.size(), resample_input_[0].size());
    }
    if (first && source.empty()) {
        KLOG_WARN(kTarget,
                  "[AUDIO DIAG] First write produced 0 output samples (resampler buffering)");
    }

    source = for_stream(source);
    auto pushed = push(source);
    KESTU_TRY(pushed);
    const std::size_t written = *pushed;
    const std::uint64_t before = total_written_;
    total_written_ += written;
    if (before == 0 && written != 0) {
        KLOG_INFO(kTarget, "[AUDIO DIAG] First successful ring buffer write: {} samples", written);
    }
    if (written < source.size()) {
        KLOG_WARN(kTarget,
                  "[AUDIO DIAG] Audio buffer full, dropped {} samples (written={}, total={})",
                  source.size() - written, written, source.size());
    }
    const std::uint64_t per_second = std::uint64_t(output_rate_) * source_channels_;
    if (before / per_second < total_written_ / per_second) {
        KLOG_DEBUG(kTarget, "[AUDIO DIAG] Write stats: total_written={}, ring_slots_available={}",
                   total_written_, producer_.free_slots());
    }
    return {};
}

std::span<const float> DeviceOutput::for_stream(std::span<const float> frames) {
    if (stream_channels_ == source_channels_) {
        return frames;
    }
    mapped_.clear();
    map_channels(frames, source_channels_, stream_channels_, mapped_);
    return mapped_;
}

AudioResult<void> DeviceOutput::resample(std::span<const float> frames, bool last) {
    const std::size_t channels = source_channels_;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        resample_input_[i % channels].push_back(frames[i]);
    }
    resampled_in_ += frames.size() / channels;
    resampled_.clear();
    // Output frame k stands at input frame k / ratio: the input's frames make this many.
    const std::uint64_t owed = (resampled_in_ * output_rate_ + source_rate_ - 1) / source_rate_;
    std::size_t taken = 0;
    AudioResult<void> result;
    while (!last || resampled_out_ < owed) {
        const std::size_t need = resampler_->input_frames_next();
        if (resample_input_[0].size() - taken < need) {
            if (!last) {
                break;
            }
            for (auto& pending : resample_input_) {
                pending.resize(taken + need, 0.0f);  // silence after the stream's last frame
            }
        }
        for (std::size_t c = 0; c < channels; ++c) {
            step_inputs_[c] = std::span<const float>(resample_input_[c]).subspan(taken, need);
        }
        auto stepped = resampler_->process(step_inputs_, step_outputs_);
        taken += need;
        if (!stepped) {
            KLOG_ERROR(kTarget, "[AUDIO DIAG] Resampling error: {}", stepped.error());
            result = std::unexpected(
                AudioError::device(fmt::format("Resampling failed: {}", stepped.error())));
            break;
        }
        const std::size_t made =
            last ? std::size_t(std::min<std::uint64_t>(SincResampler::kOutputFrames,
                                                       owed - resampled_out_))
                 : SincResampler::kOutputFrames;
        const std::size_t start = resampled_.size();
        resampled_.resize(start + made * channels);
        for (std::size_t f = 0; f < made; ++f) {
            for (std::size_t c = 0; c < channels; ++c) {
                resampled_[start + f * channels + c] = step_output_[c][f];
            }
        }
        resampled_out_ += made;
    }
    for (auto& pending : resample_input_) {
        pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(taken));
    }
    return result;
}

AudioResult<void> DeviceOutput::drain(const std::function<bool()>& abandon) {
    if (resampler_) {
        // What the resampler still holds of the track's end, to its last frame.
        KESTU_TRY(resample({}, true));
        auto pushed = push(for_stream(resampled_));
        KESTU_TRY(pushed);
        total_written_ += *pushed;
    }
    // The callback takes what the ring holds; then the device plays what it was given.
    ending_->store(true);
    std::uint64_t seen = stats_->samples_out.load();
    std::chrono::nanoseconds stalled{};
    while (producer_.free_slots() < producer_.capacity()) {
        if (auto failed = device_failure()) {
            return std::unexpected(std::move(*failed));
        }
        if (abandon && abandon()) {
            return {};
        }
        if (!wait_for_device(seen, stalled, stall_bound(),
                             producer_.capacity() - producer_.free_slots())) {
            KLOG_WARN(kTarget, "[AUDIO DIAG] drain(): the device stopped taking samples, {} left",
                      producer_.capacity() - producer_.free_slots());
            break;
        }
    }
    auto drained = stream_->drain();
    playing_->exchange(false);
    if (!drained) {
        KLOG_ERROR(kTarget, "[AUDIO DIAG] stream.drain() failed: {}", drained.error().text());
        return std::unexpected(AudioError::device(drained.error().text()));
    }
    return {};
}

AudioResult<void> DeviceOutput::flush() {
    KLOG_DEBUG(kTarget, "[AUDIO DIAG] flush() called, backend={}", variant_name(backend_));
    producer_.discard();
    partial_frame_.clear();
    if (resampler_) {
        resampler_->reset();
        for (auto& pending : resample_input_) {
            pending.clear();
        }
        resampled_in_ = 0;
        resampled_out_ = 0;
    }
    if (auto flushed = stream_->flush(); !flushed) {
        KLOG_ERROR(kTarget, "[AUDIO DIAG] stream.flush() failed: {}", flushed.error().text());
        return std::unexpected(AudioError::device(flushed.error().text()));
    }
    // A playing stream's next callback carries the discard out; until then the ring counts what
    // it dropped as held, and the next write would wait for room.
    if (playing_->load()) {
        for (int waits = 0; producer_.free_slots() < producer_.capacity() && waits < kMaxFlushWaits;
             ++waits) {
            sleep_(kFlushWait);
        }
    }
    return {};
}

core::Duration DeviceOutput::unheard() {
    const std::uint64_t ring = producer_.capacity() - producer_.free_slots();
    core::Duration held = core::Duration::from_frames(
        ring / std::max<std::uint16_t>(stream_channels_, 1) + stream_->delay_frames(),
        output_rate_);
    if (resampler_) {
        held += core::Duration::from_frames(resample_input_[0].size(), source_rate_);
    }
    return held;
}

AudioResult<void> DeviceOutput::pause() {
    KLOG_DEBUG(kTarget, "[AUDIO DIAG] pause() called, backend={}", variant_name(backend_));
    if (backend_ == OutputBackend::Asio) {
        // The stream runs on and its callbacks answer silence, leaving the ring as it is: what
        // it holds has not been heard yet, and resume() plays on from the last sample heard.
        playing_->exchange(false);
        return {};
    }
    flush_requested_->exchange(true);
    playing_->exchange(false);
    if (auto paused = stream_->pause(); !paused) {
        KLOG_ERROR(kTarget, "[AUDIO DIAG] stream.pause() failed: {}", paused.error().text());
        return std::unexpected(AudioError::device(paused.error().text()));
    }
    return {};
}

AudioResult<void> DeviceOutput::resume() {
    KLOG_INFO(kTarget, "[AUDIO DIAG] resume() called - setting playing=true, backend={}",
              variant_name(backend_));
    if (backend_ == OutputBackend::Asio) {
        // A discard asked by stop() (a seek while paused) is carried out by the running stream's
        // next callback before anything new plays, so no sample from before it is heard.
        for (int waits = 0; flush_requested_->load() && waits < kMaxFlushWaits; ++waits) {
            sleep_(kFlushWait);
        }
    }
    flush_requested_->exchange(false);
    playing_->exchange(true);
    if (auto played = stream_->play(); !played) {
        KLOG_ERROR(kTarget, "[AUDIO DIAG] stream.play() failed: {}", played.error().text());
        return std::unexpected(AudioError::device(played.error().text()));
    }
    KLOG_DEBUG(kTarget, "[AUDIO DIAG] resume() succeeded");
    return {};
}

AudioResult<void> DeviceOutput::stop() {
    KLOG_INFO(kTarget, "[AUDIO DIAG] stop() called - callbacks={}, samples_output={}, backend={}",
              stats_->callbacks.load(), stats_->samples_out.load(), variant_name(backend_));
    flush_requested_->exchange(true);
    playing_->exchange(false);
    if (backend_ == OutputBackend::Asio) {
        return {};
    }
    if (auto paused = stream_->pause(); !paused) {
        KLOG_ERROR(kTarget, "[AUDIO DIAG] stream.pause() in stop() failed: {}",
                   paused.error().text());
        return std::unexpected(AudioError::device(paused.error().text()));
    }
    return {};
}

}  // namespace kestu::output
