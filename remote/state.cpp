/*
 * Holds the values shared during one server run and turns events into the text sent to clients. An
 * event passes through event_text once, in broadcast_event, and its receivers share the finished
 * string. Each group of values has its own mutex, and getters hand out copies, so no reference to
 * guarded data outlives its lock. Setters of larger values swap the new one in, which leaves the
 * old one to be freed after the lock is released.
 */
#include "remote/state.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/crypto.hpp"
#include "base/json.hpp"

namespace kestu::remote {

namespace {

using Sorted = json::Json;  // nlohmann's default object keeps its members sorted by name

template <class T>
Sorted optional_value(const std::optional<T>& value) {
    return value ? Sorted(*value) : Sorted(nullptr);
}

// Both the visitor and its result: event_text passes an empty one to std::visit, and the overload
// for the event's type returns a filled one. A type added to RemoteEvent without an overload here
// does not compile.
struct EventTree {
    std::string_view type;
    std::optional<Sorted> data;

    EventTree operator()(const event::PlaybackStateChanged& e) const {
        return {"PlaybackStateChanged", Sorted{{"state", engine::playback_state_name(e.state)}}};
    }
    EventTree operator()(const event::PositionUpdate& e) const {
        return {"PositionUpdate",
                Sorted{{"position_ms", e.position_ms}, {"duration_ms", optional_value(e.duration_ms)}}};
    }
    EventTree operator()(const event::TrackChanged& e) const {
        return {"TrackChanged",
                Sorted{{"track_id", optional_value(e.track_id)}, {"path", optional_value(e.path)}}};
    }
    EventTree operator()(const event::VolumeChanged& e) const {
        // to_text writes a non-finite number as null.
        return {"VolumeChanged", Sorted{{"volume", e.volume}, {"muted", e.muted}}};
    }
    // Without data the member is left out of the text, not written as null:
    // {"data":{"type":"QueueUpdated"},"type":"Event"}.
    EventTree operator()(const event::QueueUpdated&) const { return {"QueueUpdated", {}}; }
    EventTree operator()(const event::DspChanged&) const { return {"DspChanged", {}}; }
    EventTree operator()(const event::ScanProgress& e) const {
        return {"ScanProgress", Sorted{{"current", e.current},
                                       {"total", e.total},
                                       {"current_file", optional_value(e.current_file)}}};
    }
    EventTree operator()(const event::ScanCompleted& e) const {
        return {"ScanCompleted",
                Sorted{{"tracks_added", e.tracks_added}, {"tracks_updated", e.tracks_updated}}};
    }
    EventTree operator()(const event::ServerShutdown&) const { return {"ServerShutdown", {}}; }
};

}  // namespace

std::string event_text(const RemoteEvent& event) {
    EventTree tree = std::visit(EventTree{}, event);
    Sorted inner = Sorted::object();
    inner["type"] = tree.type;
    if (tree.data)
        inner["data"] = std::move(*tree.data);
    Sorted outer = Sorted::object();
    outer["type"] = "Event";
    outer["data"] = std::move(inner);
    return json::to_text(outer);
}

// Two absent paths are equal; an absent and a present one are not. The comparison is lexical and
// does not ask the file system: "a//b" equals "a/b", but "a/./b" does not.
bool same_path(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (!a || !b)
        return !a && !b;
    return std::filesystem::path(*a) == std::filesystem::path(*b);
}

// ---- RemoteState ----

std::shared_ptr<RemoteState> RemoteState::create(engine::EngineHandle engine, library::Database db,
                                                 ServerConfig config,
                                                 std::shared_ptr<library::SearchIndex> search_index,
                                                 base::Runtime* runtime) {
    return std::shared_ptr<RemoteState>(
        new RemoteState(std::move(engine), std::move(db), std::move(config),
                        std::move(search_index), runtime ? *runtime : base::Runtime::shared()));
}

// Members are initialised in the order the class declares them, so shutdown_tx must stay declared
// before shutdown_rx, which subscribes to it here.
RemoteState::RemoteState(engine::EngineHandle engine, library::Database db, ServerConfig config,
                         std::shared_ptr<library::SearchIndex> search_index,
                         base::Runtime& runtime)
    : engine(std::move(engine)),
      shutdown_rx(shutdown_tx.subscribe()),
      db(std::move(db)),
      search_index(std::move(search_index)),
      runtime(runtime),
      config_(std::move(config)) {}

void RemoteState::broadcast_event(RemoteEvent event) {
    // The roots are dropped before the event goes out, so a receiver that asks for them on
    // ScanCompleted does not find the ones held before the scan.
    if (std::holds_alternative<event::ScanCompleted>(event))
        set_library_roots(std::nullopt);
    events.send(std::make_shared<const std::string>(event_text(event)));
}

ServerConfig RemoteState::config() const {
    std::shared_lock lock(config_mutex_);
    return config_;
}

std::optional<std::string> RemoteState::pin_hash() const {
    std::shared_lock lock(config_mutex_);
    return config_.pin;
}

void RemoteState::set_pin_hash(std::optional<std::string> hash) {
    std::unique_lock lock(config_mutex_);
    config_.pin.swap(hash);
}

void RemoteState::set_config(ServerConfig config) {
    std::unique_lock lock(config_mutex_);
    std::swap(config_, config);
}

// The change runs while the write lock is held, so it must not call config, pin_hash or another
// method that takes config_mutex_, which is not recursive. If it throws, whatever it has already
// altered stays.
ServerConfig RemoteState::update_config(const std::function<void(ServerConfig&)>& change) {
    std::unique_lock lock(config_mutex_);
    change(config_);
    return config_;
}

RemoteState::Digest RemoteState::digest_of(std::string_view token) {
    return base::crypto::sha256(token);
}

// Takes the leading bytes of the digest, 8 of 32 where size_t has 64 bits; SHA-256 output is
// already evenly spread, so no further mixing is needed.
std::size_t RemoteState::DigestHash::operator()(const Digest& digest) const noexcept {
    std::size_t hash = 0;
    std::memcpy(&hash, digest.data(), sizeof hash);
    return hash;
}

// Adding a token that is already live only renews its time and pushes nothing out. With 10000
// sessions held, a new token first removes the one with the earliest time, found by a walk over
// the whole map. has_session_token does not renew the time, so age counts from the last add, not
// the last use.
void RemoteState::add_session(std::string_view token) {
    const Digest digest = digest_of(token);
    const auto now = std::chrono::steady_clock::now();
    std::unique_lock lock(sessions_mutex_);
    if (!sessions_.contains(digest) && sessions_.size() >= kMaxSessions) {
        auto oldest = std::ranges::min_element(
            sessions_, [](const auto& a, const auto& b) { return a.second < b.second; });
        sessions_.erase(oldest);
    }
    sessions_[digest] = now;
}

bool RemoteState::has_session_token(std::string_view token) const {
    const Digest digest = digest_of(token);
    std::shared_lock lock(sessions_mutex_);
    auto found = sessions_.find(digest);
    return found != sessions_.end() &&
           base::crypto::equal_in_constant_time(found->first.data(), digest.data(), digest.size());
}

void RemoteState::clear_sessions() {
    std::unique_lock lock(sessions_mutex_);
    sessions_.clear();
}

std::size_t RemoteState::session_count() const {
    std::shared_lock lock(sessions_mutex_);
    return sessions_.size();
}

bool RemoteState::volume_in_exclusive() const {
    std::shared_lock lock(volume_mutex_);
    return volume_in_exclusive_;
}

void RemoteState::set_volume_in_exclusive(bool value) {
    std::unique_lock lock(volume_mutex_);
    volume_in_exclusive_ = value;
}

namespace {
template <class T>
void replace_under(std::mutex& mutex, std::optional<T>& slot, T value) {
    // Declared outside the inner scope so that the replaced value, which may be a long list, is
    // freed after the mutex is released.
    std::optional<T> old(std::move(value));
    {
        std::lock_guard lock(mutex);
        slot.swap(old);
    }
}
template <class T>
std::optional<T> copy_under(std::mutex& mutex, const std::optional<T>& slot) {
    std::lock_guard lock(mutex);
    return slot;
}
}  // namespace

// A cache holds no value until its first set; an empty vector counts as set, so a caller can tell
// an empty list from a cache not filled yet.
void RemoteState::set_folder_cache(std::vector<library::FolderNode> tree) {
    replace_under(folder_mutex_, folder_cache_, std::move(tree));
}
void RemoteState::set_album_cache(std::vector<library::Album> albums) {
    replace_under(album_mutex_, album_cache_, std::move(albums));
}
void RemoteState::set_artist_cache(std::vector<library::Artist> artists) {
    replace_under(artist_mutex_, artist_cache_, std::move(artists));
}
std::optional<std::vector<library::FolderNode>> RemoteState::folder_cache() const {
    return copy_under(folder_mutex_, folder_cache_);
}
std::optional<std::vector<library::Album>> RemoteState::album_cache() const {
    return copy_under(album_mutex_, album_cache_);
}
std::optional<std::vector<library::Artist>> RemoteState::artist_cache() const {
    return copy_under(artist_mutex_, artist_cache_);
}

TrackCache RemoteState::track_cache() const {
    std::lock_guard lock(track_mutex_);
    return track_cache_;
}

void RemoteState::set_track_cache(TrackCache cache) {
    std::lock_guard lock(track_mutex_);
    std::swap(track_cache_, cache);
}

std::optional<LibraryRoots> RemoteState::library_roots() const {
    std::lock_guard lock(roots_mutex_);
    return library_roots_;
}

void RemoteState::set_library_roots(std::optional<LibraryRoots> roots) {
    std::lock_guard lock(roots_mutex_);
    library_roots_.swap(roots);
}

void RemoteState::set_scan_starter(ScanStarter starter) {
    std::lock_guard lock(scan_mutex_);
    scan_starter_.swap(starter);
}

bool RemoteState::start_scan(std::vector<std::string> paths) const {
    ScanStarter starter;
    {
        std::lock_guard lock(scan_mutex_);
        // Called from a copy once the lock is released, so a slow starter holds up no other caller
        // and one that calls set_scan_starter does not deadlock.
        starter = scan_starter_;
    }
    if (!starter)
        return false;
    starter(std::move(paths));
    return true;
}

// A first call with eq on and crossfeed off, then a second with both off, still leaves eq on for
// end_bypass. If the first call had no stages, a second does not supply them: bypass_on_ decides,
// not whether bypassed_ holds a value.
void RemoteState::begin_bypass(std::optional<DspStages> stages) {
    std::lock_guard lock(bypass_mutex_);
    if (!bypass_on_)
        bypassed_ = stages;
    bypass_on_ = true;
}

std::optional<RemoteState::DspStages> RemoteState::end_bypass() {
    std::lock_guard lock(bypass_mutex_);
    bypass_on_ = false;
    // Emptied as it is handed out, so a second end in a row gets none.
    return std::exchange(bypassed_, std::nullopt);
}

bool RemoteState::bypass_on() const {
    std::lock_guard lock(bypass_mutex_);
    return bypass_on_;
}

void RemoteState::websocket_opened() {
    std::lock_guard lock(websockets_mutex_);
    ++websockets_;
}

void RemoteState::websocket_closed() {
    {
        std::lock_guard lock(websockets_mutex_);
        // Changed under the mutex so that a waiter cannot miss it between its test and its sleep.
        // Each call needs a websocket_opened before it: the count is unsigned and would wrap below
        // 0.
        --websockets_;
    }
    websockets_closed_.notify_all();
}

bool RemoteState::wait_for_websockets_closed(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(websockets_mutex_);
    // The count is tested before the first sleep and again after each wake, so with none open this
    // returns at once; at the limit the answer is whether the count is 0 by then.
    return websockets_closed_.wait_for(lock, limit, [this] { return websockets_ == 0; });
}

}  // namespace kestu::remote
