#include "app/state.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/expected.hpp"
#include "base/log.hpp"

namespace kestu::app {

void cancel_every_scan(AppState& state) {
    state.scan_cancel->store(true);
    std::shared_ptr<library::AutoRescanner> automatic = *state.watcher_queue.lock();
    if (automatic) {
        automatic->cancel_flag()->store(true);
    }
}

AudioConfig AudioConfig::defaults() {
    AudioConfig config;
    config.backend = "shared";
    return config;
}

output::OutputConfig AudioConfig::output_config() const {
    output::OutputConfig config;
    config.device = device_id;
    config.buffer_ms = buffer_ms;
    config.volume_in_exclusive = volume_in_exclusive;
    config.backend = output::backend_from_stored(backend);
    return config;
}

std::uint32_t migrate_buffer_ms(std::uint32_t buffer_size) {
    static constexpr std::array<std::uint32_t, 5> kLegacy{5, 10, 20, 50, 100};
    for (std::size_t i = 0; i < kLegacy.size(); ++i) {
        if (buffer_size == (256u << i))
            return kLegacy[i];
    }
    std::uint64_t ms = static_cast<std::uint64_t>(buffer_size) * 1000 / 44100;
    ms = std::clamp<std::uint64_t>(ms, 3, 200);
    static constexpr std::array<std::uint32_t, 7> kSnap{3, 5, 10, 20, 50, 100, 200};
    std::uint32_t best = kSnap[0];
    std::uint64_t best_distance = std::numeric_limits<std::uint64_t>::max();
    for (const std::uint32_t entry : kSnap) {
        const std::uint64_t distance = entry > ms ? entry - ms : ms - entry;
        // Strictly smaller: on a tie the earlier (smaller) entry stays.
        if (distance < best_distance) {
            best = entry;
            best_distance = distance;
        }
    }
    return best;
}

namespace {

// A key that must not be null when present; absent gives `fallback`.
template <class T>
std::expected<T, json::Error> present_or(const json::ObjectReader& reader, std::string_view key,
                                         T fallback) {
    const json::Value object = reader.object();
    if (object.duplicate(key))
        return std::unexpected(json::duplicate_field(object, key));
    auto member = object.find(key);
    if (!member)
        return fallback;
    return json::read<T>(*member);
}

}  // namespace

std::expected<AudioConfig, json::Error> read_audio_config(std::string_view text) {
    auto document = json::parse(text);
    KESTU_TRY(document);
    auto reader = json::ObjectReader::open(document->root(), "struct AudioConfig");
    KESTU_TRY(reader);

    AudioConfig config;
    auto device_id = reader->optional<std::string>("device_id");
    KESTU_TRY(device_id);
    auto device_name = reader->optional<std::string>("device_name");
    KESTU_TRY(device_name);
    auto sample_rate = reader->optional<std::uint32_t>("sample_rate");
    KESTU_TRY(sample_rate);
    auto bit_depth = reader->optional<std::uint8_t>("bit_depth");
    KESTU_TRY(bit_depth);
    auto buffer_ms = reader->optional<std::uint32_t>("buffer_ms");
    KESTU_TRY(buffer_ms);
    auto buffer_size = reader->optional<std::uint32_t>("buffer_size");
    KESTU_TRY(buffer_size);
    auto backend = present_or<std::string>(*reader, "backend", "");
    KESTU_TRY(backend);
    auto volume_in_exclusive = present_or<bool>(*reader, "volume_in_exclusive", false);
    KESTU_TRY(volume_in_exclusive);

    config.device_id = std::move(*device_id);
    config.device_name = std::move(*device_name);
    config.sample_rate = *sample_rate;
    config.bit_depth = *bit_depth;
    config.backend = std::move(*backend);
    config.volume_in_exclusive = *volume_in_exclusive;
    if (*buffer_ms) {
        config.buffer_ms = **buffer_ms;
    } else if (*buffer_size) {
        config.buffer_ms = migrate_buffer_ms(**buffer_size);
        KLOG_INFO(kStateLogTarget, "Migrated audio buffer setting: {} samples -> {} ms",
                  **buffer_size, config.buffer_ms);
    } else {
        config.buffer_ms = 20;
    }
    return config;
}

json::OrderedJson to_json(const AudioConfig& config) {
    json::OrderedJson object = json::OrderedJson::object();
    object["device_id"] = json::optional_json(config.device_id);
    object["device_name"] = json::optional_json(config.device_name);
    object["sample_rate"] = json::optional_json(config.sample_rate);
    object["bit_depth"] = json::optional_json(config.bit_depth);
    object["buffer_ms"] = config.buffer_ms;
    object["backend"] = config.backend;
    object["volume_in_exclusive"] = config.volume_in_exclusive;
    return object;
}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0)
        ::close(fd_);
}

AppState::AppState(engine::EngineHandle engine, library::Database db,
                   std::shared_ptr<library::SearchIndex> search_index, AudioConfig audio_config,
                   std::filesystem::path diag_path)
    : engine(std::move(engine)),
      db(std::move(db)),
      search_index(std::move(search_index)),
      audio_config(std::make_shared<Guarded<AudioConfig>>(std::move(audio_config))),
      diag_path(std::move(diag_path)) {}

bool ManagedState::manage(std::shared_ptr<AppState> state) {
    std::lock_guard lock(mutex_);
    if (state_)
        return false;
    state_ = std::move(state);
    return true;
}

std::shared_ptr<AppState> ManagedState::try_state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::shared_ptr<AppState> ManagedState::state() const {
    auto state = try_state();
    if (!state) {
        // A programming fault: nothing may use the state before set-up registers it.
        const std::string text =
            "state() called before manage() for kestu_app_lib::state::AppState";
        KLOG_ERROR("kestu_app_lib", "Fatal error: {}", text);
        std::fprintf(stderr, "%s\n", text.c_str());
        std::fflush(nullptr);
        _exit(101);
    }
    return state;
}

ManagedState& managed_state() {
    static ManagedState* managed = new ManagedState;
    return *managed;
}

}  // namespace kestu::app
