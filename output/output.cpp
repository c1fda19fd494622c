/*
 * Maps back ends to and from their text forms, sizes the buffer of an output request, and reports
 * on output devices. The listing and period queries come in pairs: the short overload passes
 * AudioSystem::system() to the one that takes an AudioSystem, which does the work through the
 * functions stored in that object. The queries open what they need and let it go on return, and a
 * failure gives an empty or partial answer instead of an error.
 */
#include "output/output.hpp"

#include <algorithm>
#include <thread>

namespace kestu::output {

namespace audio = platform::audio;

namespace {

// A backend's names: as the user reads it, as the settings store it, and as its variant.
struct BackendNames {
    std::string_view display;
    std::string_view stored;
    std::string_view variant;
};

// Shared leaves the switch and meets the final return, which also catches a value outside the
// enumerators, so there is always a set of names to hand back.
BackendNames names_of(OutputBackend backend) {
    switch (backend) {
        case OutputBackend::Shared:
            break;
        case OutputBackend::WasapiExclusive:
            return {"WASAPI Exclusive", "wasapi_exclusive", "WasapiExclusive"};
        case OutputBackend::Asio:
            return {"ASIO", "asio", "Asio"};
    }
    return {"Shared Mode", "shared", "Shared"};
}

}  // namespace

std::string_view display_text(OutputBackend backend) {
    return names_of(backend).display;
}

std::string_view stored_text(OutputBackend backend) {
    return names_of(backend).stored;
}

std::string_view variant_name(OutputBackend backend) {
    return names_of(backend).variant;
}

// The texts must stay equal to the `stored` column of names_of(): a back end saved under a text
// that is not matched here comes back as Shared.
OutputBackend backend_from_stored(std::string_view text) {
    if (text == "asio") {
        return OutputBackend::Asio;
    }
    if (text == "wasapi_exclusive") {
        return OutputBackend::WasapiExclusive;
    }
    return OutputBackend::Shared;
}

std::vector<OutputBackend> available_backends() {
    std::vector<OutputBackend> backends{OutputBackend::Shared, OutputBackend::WasapiExclusive};
    const auto hosts = audio::all_hosts();
    if (std::find(hosts.begin(), hosts.end(), audio::HostId::Jack) != hosts.end()) {
        backends.push_back(OutputBackend::Asio);
    }
    return backends;
}

OutputRequest OutputRequest::for_track(const core::AudioSpec& spec, const OutputConfig& config) {
    // Widened to 64 bits before the product, which could overflow 32 bits. The division truncates:
    // 44100 Hz and 20 ms give 882 frames, 11025 Hz and 20 ms give 220.
    return {spec, std::uint64_t(spec.sample_rate) * config.buffer_ms / 1000,
            config.backend != OutputBackend::Shared};
}

std::uint16_t OutputRequest::channel_count() const {
    return core::ChannelLayout::channel_count(spec.layout, spec.channels);
}

const AudioSystem& AudioSystem::system() {
    // Leaked on purpose: audio threads may still open outputs at process exit.
    static const AudioSystem* system = new AudioSystem{
        [](OutputBackend backend) {
            return audio::open_host(backend == OutputBackend::Asio ? audio::HostId::Jack
                                                                   : audio::HostId::Alsa);
        },
        []() -> audio::EndpointResult<std::unique_ptr<audio::EndpointEnumerator>> {
            return audio::alsa_endpoints();
        },
        [](std::chrono::nanoseconds duration) { std::this_thread::sleep_for(duration); },
    };
    return *system;
}

std::vector<OutputDeviceInfo> list_output_devices(OutputBackend backend) {
    return list_output_devices(AudioSystem::system(), backend);
}

std::vector<OutputDeviceInfo> list_output_devices(const AudioSystem& audio, OutputBackend backend) {
    auto host = audio.open_host(backend);
    if (!host) {
        return {};
    }
    std::optional<std::string> default_name;
    // Failing to get the default device or its name does not end the listing; no entry is marked
    // as default then.
    if (auto device = (*host)->default_output_device()) {
        if (auto name = device->name()) {
            default_name = std::move(*name);
        }
    }
    auto devices = (*host)->output_devices();
    if (!devices) {
        return {};
    }
    std::vector<OutputDeviceInfo> list;
    for (const auto& device : *devices) {
        auto name = device->name();
        if (!name) {
            continue;
        }
        OutputDeviceInfo info;
        // Has to come before the move below, which takes the text out of `name`.
        info.is_default = default_name && *default_name == *name;
        info.name = std::move(*name);
        if (auto configs = device->supported_output_configs()) {
            for (const auto& config : *configs) {
                for (const std::uint32_t rate : kStandardRates) {
                    // Both ends of the range count, and overlapping configurations add a rate
                    // once: 44100-48000 followed by 48000-96000 gives 44100, 48000, 88200, 96000.
                    if (config.min_rate <= rate && rate <= config.max_rate &&
                        std::find(info.sample_rates.begin(), info.sample_rates.end(), rate) ==
                            info.sample_rates.end()) {
                        info.sample_rates.push_back(rate);
                    }
                }
                info.max_channels =
                    std::max(info.max_channels, std::uint8_t(config.channels & 0xFF));
            }
            // A later configuration can add a lower rate than an earlier one.
            std::sort(info.sample_rates.begin(), info.sample_rates.end());
        } else {
            info.sample_rates = {44100, 48000};
        }
        list.push_back(std::move(info));
    }
    return list;
}

std::optional<BufferRange> exclusive_buffer_range(OutputBackend backend,
                                                  std::optional<std::string_view> device) {
    return exclusive_buffer_range(AudioSystem::system(), backend, device);
}

std::optional<BufferRange> exclusive_buffer_range(const AudioSystem& audio, OutputBackend backend,
                                                  std::optional<std::string_view> device) {
    if (backend != OutputBackend::WasapiExclusive) {
        return std::nullopt;
    }
    auto enumerator = audio.open_endpoints();
    if (!enumerator) {
        return std::nullopt;
    }
    std::unique_ptr<audio::Endpoint> endpoint;
    // An empty name counts as no name. A name that find() rejects ends the query here, with no
    // fall back to the default endpoint.
    if (device && !device->empty()) {
        auto found = (*enumerator)->find(*device);
        if (!found) {
            return std::nullopt;
        }
        endpoint = std::move(*found);
    }
    // Still empty when no device was named or find() succeeded with a null pointer.
    if (!endpoint) {
        auto fallback = (*enumerator)->default_endpoint();
        if (!fallback || !*fallback) {
            return std::nullopt;
        }
        endpoint = std::move(*fallback);
    }
    const auto period = endpoint->device_period();
    if (!period) {
        return std::nullopt;
    }
    // Divided as doubles to keep fractions of a millisecond: 26667 units give 2.6667 ms.
    return BufferRange{double(period->minimum_period) / 10000.0,
                       double(period->default_period) / 10000.0};
}

}  // namespace kestu::output
