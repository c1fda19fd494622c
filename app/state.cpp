/*
 * Turns stored audio settings from JSON into an AudioConfig and back, asks running scans to stop,
 * and holds the process's one application state. Settings text goes from read_audio_config to
 * parse_audio_config, which has read_helper and field_values pick out the fields; the first JSON
 * error met on the way is returned. The buffer length is settled last, from either the millisecond
 * field or the older sample count. The registry hands out shared pointers copied under its mutex,
 * and state() may be called only after manage() has registered a state.
 */
#include "app/state.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "base/expected.hpp"
#include "base/log.hpp"

namespace kestu::app {

void cancel_every_scan(AppState& state) {
    state.scan_cancel->store(true);
    // Copies the shared pointer out. The guard is a temporary that ends with this statement, so
    // cancel() runs without the slot's mutex held, and the copy keeps the rescanner alive
    // meanwhile.
    std::shared_ptr<library::AutoRescanner> automatic = *state.watcher_queue.lock();
    if (automatic) {
        automatic->cancel();
    }
}

AudioConfig AudioConfig::defaults() {
    AudioConfig config;
    // Only the back end needs a value here, since it would otherwise be the empty text. The member
    // initialisers already give 20 ms, no device and volume_in_exclusive off.
    config.backend = "shared";
    return config;
}

// Passes on the device, buffer length, volume choice and back end; device_name, sample_rate and
// bit_depth stay behind.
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
        // The shifts give 256, 512, 1024, 2048 and 4096, so 1024 samples match at i = 2 and become
        // 20 ms.
        if (buffer_size == (256u << i))
            return kLegacy[i];
    }
    // Widened to 64 bits first, because a 32-bit product would wrap from 4,294,968 samples on. For
    // example, 3000 samples give 68 ms, which is 18 away from 50 and 32 from 100, and so become
    // 50.
    std::uint64_t ms = static_cast<std::uint64_t>(buffer_size) * 1000 / 44100;
    // Zero samples end up as 3 ms, and huge counts as 200.
    ms = std::clamp<std::uint64_t>(ms, 3, 200);
    static constexpr std::array<std::uint32_t, 7> kSnap{3, 5, 10, 20, 50, 100, 200};
    std::uint32_t best = kSnap[0];
    std::uint64_t best_distance = std::numeric_limits<std::uint64_t>::max();
    for (const std::uint32_t entry : kSnap) {
        // Both values are unsigned, so the smaller is taken from the larger to keep the difference
        // from wrapping. At 15 ms, 10 and 20 are both 5 away and 10 is kept.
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

constexpr std::string_view kHelper = "struct Helper";

// The eight fields as read, before the buffer length is settled.
struct Helper {
    std::optional<std::string> device_id;
    std::optional<std::string> device_name;
    std::optional<std::uint32_t> sample_rate;
    std::optional<std::uint8_t> bit_depth;
    // Both lengths stay optional so that parse_audio_config can tell a missing field from a given
    // one.
    std::optional<std::uint32_t> buffer_ms;
    std::optional<std::uint32_t> buffer_size;
    std::string backend;
    bool volume_in_exclusive = false;
};

using Read = std::expected<void, json::Error>;

// A nullable field: absent and null leave it empty.
template <class T>
Read read_nullable(std::optional<json::Value> value, std::optional<T>& field) {
    if (!value)
        return {};
    // Reading as an optional lets null through as an empty value, while a value of the wrong type
    // is still an error.
    auto read = json::read<std::optional<T>>(*value);
    KESTU_TRY(read);
    field = std::move(*read);
    return {};
}

// A field that must not be null when given; absent keeps its default.
template <class T>
Read read_present(std::optional<json::Value> value, T& field) {
    if (!value)
        return {};
    auto read = json::read<T>(*value);
    KESTU_TRY(read);
    field = std::move(*read);
    return {};
}

// The values of the eight fields in reading order, each absent when not given.
std::expected<std::array<std::optional<json::Value>, 8>, json::Error> field_values(
    json::Value value) {
    // Reading order: device_id, device_name, sample_rate, bit_depth, buffer_ms, buffer_size,
    // backend, volume_in_exclusive.
    static constexpr std::array<std::string_view, 8> kOrder{
        "device_id", "device_name", "sample_rate", "bit_depth",
        "buffer_ms", "buffer_size", "backend",     "volume_in_exclusive"};
    std::array<std::optional<json::Value>, 8> values;
    if (value.is_array()) {
        // A shorter array is fine: the places it does not reach stay absent, so an array of one
        // value sets only device_id.
        if (value.size() > kOrder.size())
            return std::unexpected(
                json::invalid_length(value, value.size(), "fewer elements in array"));
        for (std::size_t i = 0; i < value.size(); ++i)
            values[i] = value[i];
        return values;
    }
    if (!value.is_object())
        return std::unexpected(json::invalid_type(value, kHelper));
    for (std::size_t i = 0; i < kOrder.size(); ++i) {
        // Checked before the lookup, which yields a single value and would hide the repeat. Only
        // the eight known keys are looked at, so a repeated unknown key passes.
        if (value.duplicate(kOrder[i]))
            return std::unexpected(json::duplicate_field(value, kOrder[i]));
        values[i] = value.find(kOrder[i]);
    }
    return values;
}

std::expected<Helper, json::Error> read_helper(json::Value value) {
    auto values = field_values(value);
    KESTU_TRY(values);
    const auto& v = *values;
    Helper helper;
    // The indexes follow kOrder in field_values and must change with it. When several fields are
    // bad, the first in this order gives the error.
    KESTU_TRY(read_nullable(v[0], helper.device_id));
    KESTU_TRY(read_nullable(v[1], helper.device_name));
    KESTU_TRY(read_nullable(v[2], helper.sample_rate));
    KESTU_TRY(read_nullable(v[3], helper.bit_depth));
    KESTU_TRY(read_nullable(v[4], helper.buffer_ms));
    KESTU_TRY(read_nullable(v[5], helper.buffer_size));
    KESTU_TRY(read_present(v[6], helper.backend));
    KESTU_TRY(read_present(v[7], helper.volume_in_exclusive));
    return helper;
}

}  // namespace

std::expected<AudioConfig, json::Error> parse_audio_config(json::Value value) {
    auto helper = read_helper(value);
    KESTU_TRY(helper);
    AudioConfig config;
    config.device_id = std::move(helper->device_id);
    config.device_name = std::move(helper->device_name);
    config.sample_rate = helper->sample_rate;
    config.bit_depth = helper->bit_depth;
    config.backend = std::move(helper->backend);
    config.volume_in_exclusive = helper->volume_in_exclusive;
    // The millisecond field wins when both are given: buffer_ms 50 with buffer_size 1024 gives 50,
    // and no migration is logged.
    if (helper->buffer_ms) {
        config.buffer_ms = *helper->buffer_ms;
    } else if (helper->buffer_size) {
        config.buffer_ms = migrate_buffer_ms(*helper->buffer_size);
        KLOG_INFO(kStateLogTarget, "Migrated audio buffer setting: {} samples -> {} ms",
                  *helper->buffer_size, config.buffer_ms);
    } else {
        config.buffer_ms = 20;
    }
    return config;
}

std::expected<AudioConfig, json::Error> read_audio_config(std::string_view text) {
    auto document = json::parse(text);
    KESTU_TRY(document);
    // parse_audio_config would also take an array, so that form has to be refused here.
    if (!document->root().is_object()) {
        return std::unexpected(json::invalid_type(document->root(), "struct AudioConfig"));
    }
    return parse_audio_config(document->root());
}

// No buffer_size is written, so a migrated length is stored in milliseconds and needs no migration
// when read back.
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
    // A negative descriptor means no lock is held, as in a default-built or moved-from object.
    if (fd_ >= 0)
        ::close(fd_);
}

// The parameters hide the members of the same name, so each move takes the argument. Members not
// listed start from their initialisers in the class.
AppState::AppState(engine::EngineHandle engine, library::Database db,
                   std::shared_ptr<library::SearchIndex> search_index, AudioConfig audio_config,
                   std::filesystem::path diag_path)
    : engine(std::move(engine)),
      db(std::move(db)),
      search_index(std::move(search_index)),
      audio_config(std::make_shared<Lockable<AudioConfig>>(std::move(audio_config))),
      diag_path(std::move(diag_path)) {}

bool ManagedState::manage(std::shared_ptr<AppState> state) {
    std::lock_guard lock(mutex_);
    if (state_)
        return false;
    state_ = std::move(state);
    return true;
}

// The caller's copy keeps the state alive after the mutex is released.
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
        // _exit does not flush the stdio buffers, so this must come before it.
        std::fflush(nullptr);
        _exit(101);
    }
    return state;
}

ManagedState& managed_state() {
    // Allocated and never deleted, so threads still running while the process exits can go on
    // using it.
    static ManagedState* managed = new ManagedState;
    return *managed;
}

}  // namespace kestu::app
