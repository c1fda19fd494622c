// The audio output settings commands.
#include "app/commands/audio.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/expected.hpp"
#include "base/log.hpp"
#include "engine/handle.hpp"
#include "output/exclusive_output.hpp"
#include "remote/state.hpp"

namespace kestu::app::commands {

namespace {

// The `config` argument.
struct ConfigArg {
    AudioConfig config;
};

// The ConfigArg wrapper gives args.required this overload to find by its tag, while the parsing
// itself is left to parse_audio_config. Its error passes through unchanged, so a bad config stops
// audio_set_config before anything is stored.
std::expected<ConfigArg, json::Error> read_json(json::Value value, json::Tag<ConfigArg>) {
    auto config = parse_audio_config(value);
    KESTU_TRY(config);
    return ConfigArg{std::move(*config)};
}

// No range becomes JSON null rather than an object with empty members, so a caller has to test for
// null before reading min_ms.
json::OrderedJson range_json(const std::optional<output::BufferRange>& range) {
    if (!range)
        return nullptr;
    json::OrderedJson o = json::OrderedJson::object();
    o["min_ms"] = range->min_ms;
    o["default_ms"] = range->default_ms;
    return o;
}

json::OrderedJson devices_json(const std::vector<AudioDeviceInfo>& devices) {
    json::OrderedJson list = json::OrderedJson::array();
    for (const AudioDeviceInfo& device : devices)
        list.push_back(to_json(device));
    return list;
}

// The device name serves as the id and also stands in for an empty description, so the display
// name is blank only when the device name is. The order of the listing is kept.
std::vector<AudioDeviceInfo> device_infos(const std::vector<output::OutputDeviceInfo>& listed) {
    std::vector<AudioDeviceInfo> devices;
    devices.reserve(listed.size());
    for (const output::OutputDeviceInfo& device : listed)
        devices.push_back({device.name,
                           device.description.empty() ? device.name : device.description,
                           device.is_default, device.sample_rates, device.max_channels});
    return devices;
}

// While an ASIO stream plays, its host must not be asked again: the cached list answers. Nullopt
// when the rule does not apply.
std::optional<std::vector<AudioDeviceInfo>> asio_stream_devices(AppState& state) {
    // This lock is held until the function returns, across the engine query and the cache lookup.
    // Code that needs both locks must take audio_config before device_cache, as here, or two
    // threads could block each other.
    auto config = state.audio_config->lock();
    const bool active =
        config->backend == "asio" && state.engine.status().state != engine::PlaybackState::Stopped;
    // Both conditions are needed: another configured backend, or a stopped engine, gives nullopt
    // and lets the caller list the devices afresh. Any state other than Stopped counts as active.
    if (!active)
        return std::nullopt;
    auto cache = state.device_cache.lock();
    auto cached = cache->find("asio");
    // An empty list is not the same as nullopt: the caller sees a filled optional and answers []
    // without touching the host. This happens when no "asio" listing was stored before the stream
    // began.
    if (cached == cache->end()) {
        KLOG_DEBUG(kLogTarget, "ASIO stream active, no cache available");
        return std::vector<AudioDeviceInfo>{};
    }
    KLOG_DEBUG(kLogTarget, "ASIO stream active, returning cached device list");
    // The list is copied out while the cache is locked, so the caller can use it after both locks
    // are gone.
    return cached->second;
}

}  // namespace

json::OrderedJson to_json(const AudioDeviceInfo& device) {
    json::OrderedJson o = json::OrderedJson::object();
    o["id"] = device.id;
    o["name"] = device.name;
    o["is_default"] = device.is_default;
    o["sample_rates"] = device.sample_rates;
    o["max_channels"] = device.max_channels;
    return o;
}

// The handlers outlive this call, so those that need `audio` capture their own copy of it instead
// of a reference to the parameter.
void register_audio_commands(Registry& registry, output::AudioSystem audio) {
    registry.stateless("audio_get_backends", [](const Args&) -> Result {
        json::OrderedJson names = json::OrderedJson::array();
        for (const output::OutputBackend backend : output::available_backends())
            names.push_back(output::stored_text(backend));
        return names;
    });

    registry.at_once("audio_get_devices", [audio](AppState& state, const Args& args) -> Result {
        auto backend = args.optional<std::string>("backend");
        KESTU_TRY(backend);
        // A missing backend is treated as "shared", which also becomes its cache key.
        const std::string key = backend->value_or("shared");
        if (key == "asio") {
            if (auto cached = asio_stream_devices(state))
                return devices_json(*cached);
        }
        // Only the exact text "asio" reaches the low-latency host, and "wasapi_exclusive" the
        // hardware devices exclusive mode can open (none of the shared PCMs); every other text
        // lists the shared-mode devices.
        const output::OutputBackend host =
            key == "asio" ? output::OutputBackend::Asio : output::OutputBackend::Shared;
        std::vector<AudioDeviceInfo> devices =
            device_infos(key == "wasapi_exclusive" ? output::list_exclusive_devices(audio)
                                                   : output::list_output_devices(audio, host));
        // The key is the text as asked, not the host chosen from it: an unknown "foo" stores the
        // shared-mode devices under "foo". The "asio" entry is what asio_stream_devices answers
        // with during a stream, so a fresh listing must be stored before it is returned.
        state.device_cache.lock()->insert_or_assign(key, devices);
        return devices_json(devices);
    });

    registry.stateless("audio_get_buffer_range", [audio](const Args& args) -> Result {
        auto device = args.optional<std::string>("deviceId");
        KESTU_TRY(device);
        auto backend = args.optional<std::string>("backend");
        KESTU_TRY(backend);
        // A missing backend also compares unequal here, so it answers null, and a null answer can
        // mean either another backend or no range found.
        if (*backend != "wasapi_exclusive")
            return nullptr;
        // An empty deviceId is passed on as no name, just like a missing one. The view points into
        // `device`, which must stay alive until the range has been read.
        std::optional<std::string_view> name;
        if (*device && !(*device)->empty())
            name = **device;
        return range_json(
            output::exclusive_buffer_range(audio, output::OutputBackend::WasapiExclusive, name));
    });

    registry.at_once("audio_get_config", [](AppState& state, const Args&) -> Result {
        // The configuration is copied under a lock that ends with this statement, so the JSON is
        // built without holding it.
        const AudioConfig config = *state.audio_config->lock();
        return to_json(config);
    });

    registry.at_once("audio_set_config", [](AppState& state, const Args& args) -> Result {
        auto read = args.required<ConfigArg>("config");
        KESTU_TRY(read);
        AudioConfig& config = read->config;
        // Saved first: a configuration that could not be stored is neither kept nor applied, so
        // what audio_get_config answers is always what the next start reads.
        const std::string text = json::to_text(to_json(config));
        {
            auto db = state.db.lock();
            if (auto saved = db->set_setting("audio_config", text); !saved)
                return std::unexpected(to_command_error(
                    fmt::format("Failed to save audio config: {}", saved.error().text())));
        }
        // The database lock is released by now, so it is never held together with the locks taken
        // below.
        state.audio_config->replace(config);
        // The shared pointer is copied out under the lock and keeps the remote alive during the
        // call, even if the slot is changed meanwhile. It is null when there is no remote, and the
        // step is skipped.
        if (std::shared_ptr<remote::RemoteState> remote = *state.remote_state.lock())
            remote->set_volume_in_exclusive(config.volume_in_exclusive);
        // The engine comes last. If it refuses the configuration the command fails, but the new
        // values are already stored and held in memory, so audio_get_config answers them from here
        // on.
        if (auto sent = state.engine.set_output_config(config.output_config()); !sent)
            return command_failed(std::move(sent.error()));
        return to_json(config);
    });
}

}  // namespace kestu::app::commands
