#pragma once

// The shared state of one remote server run, its configuration, and the remote event broadcast.
//
// One RemoteState per run: the router, every handler, the request guard, every WebSocket
// connection, the status watcher and the shutdown task hold it, and the desktop keeps one more
// handle to push its caches, the volume-in-exclusive flag and a new PIN, and to raise the
// shutdown signal. The blocking locks are held only to copy, test or replace a value, never two
// at once and never across a wait; `db` is asynchronous and may be held across one request's
// database work.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/runtime.hpp"
#include "base/sync.hpp"
#include "engine/handle.hpp"
#include "library/database/database.hpp"
#include "library/database/records.hpp"
#include "library/search/search_index.hpp"
#include "remote/auth.hpp"

namespace kestu::remote {

inline constexpr std::string_view kServerTarget = "kestu_remote::server";
inline constexpr std::string_view kTlsTarget = "kestu_remote::tls";

// The one default port of the launch, the configuration commands and the front end.
inline constexpr std::uint16_t kDefaultPort = 8080;
inline constexpr std::size_t kEventSlots = 256;
// Sign-ins beyond this many live tokens push out the oldest, so the map cannot grow without end.
inline constexpr std::size_t kMaxSessions = 10000;
inline constexpr std::size_t kFileSends = 32;

struct ServerConfig {
    std::uint16_t port = kDefaultPort;
    std::string bind_address = "0.0.0.0";
    std::optional<std::string> pin;  // the bcrypt hash; none: no PIN
    bool mdns_enabled = true;
    std::string instance_name = "Kestu Player";

    bool operator==(const ServerConfig&) const = default;
};

// ---- Events ----

namespace event {
struct PlaybackStateChanged {
    engine::PlaybackState state;
};
struct PositionUpdate {
    std::uint64_t position_ms;
    std::optional<std::uint64_t> duration_ms;
};
struct TrackChanged {
    std::optional<std::int64_t> track_id;
    std::optional<std::string> path;
};
struct VolumeChanged {
    double volume;
    bool muted;
};
struct QueueUpdated {};
struct DspChanged {};
struct ScanProgress {
    std::uint64_t current;
    std::uint64_t total;
    std::optional<std::string> current_file;
};
struct ScanCompleted {
    std::uint64_t tracks_added;
    std::uint64_t tracks_updated;
};
struct ServerShutdown {};
}  // namespace event

using RemoteEvent =
    std::variant<event::PlaybackStateChanged, event::PositionUpdate, event::TrackChanged,
                 event::VolumeChanged, event::QueueUpdated, event::DspChanged,
                 event::ScanProgress, event::ScanCompleted, event::ServerShutdown>;

// The compact text of {"data":{"data":{...},"type":"<variant>"},"type":"Event"}, every object's
// members in ascending byte order of their names.
std::string event_text(const RemoteEvent& event);

// ---- Player status cache ----

// The library details of the track that was current at the last player-status read.
struct TrackCache {
    std::optional<std::string> path;
    std::optional<std::uint64_t> cue_start_ms;
    std::optional<std::int64_t> track_id;
    std::optional<std::string> title;
    std::optional<std::string> artist;
    std::optional<std::string> album;
    std::optional<std::string> artwork_path;
};

// Paths equal component by component ('/' only: a doubled separator makes no difference).
bool same_path(const std::optional<std::string>& a, const std::optional<std::string>& b);

// The library root folders: as they really are (links followed), which a file's real path is
// tested against, and as the libraries name them (lexically normal), which is how clients name
// the files inside them.
struct LibraryRoots {
    std::vector<std::filesystem::path> real;
    std::vector<std::filesystem::path> named;
};

// ---- The state ----

class RemoteState {
  public:
    // A new state: no subscriber, the signal down, no sessions, empty caches.
    static std::shared_ptr<RemoteState> create(engine::EngineHandle engine, library::Database db,
                                               ServerConfig config,
                                               std::shared_ptr<library::SearchIndex> search_index,
                                               base::Runtime* runtime = nullptr);

    RemoteState(const RemoteState&) = delete;
    RemoteState& operator=(const RemoteState&) = delete;

    engine::EngineHandle engine;
    base::BroadcastSender events{kEventSlots};
    base::WatchSender shutdown_tx;
    base::WatchReceiver shutdown_rx;
    base::AsyncGuarded<library::Database> db;
    const std::shared_ptr<library::SearchIndex> search_index;
    base::Runtime& runtime;
    // Failed PIN attempts of this run, by client address.
    PinAttemptLimiter pin_attempts;
    // The PIN last verified right, as a keyed digest.
    KnownPin known_pin;
    // Artwork files being sent at once; each holds an open file until its answer is out. A
    // member so that tests can make it small before the first request.
    std::shared_ptr<base::Slots> file_sends = std::make_shared<base::Slots>(kFileSends);

    // Never fails or waits; the text is made once and shared by every receiver.
    void broadcast_event(RemoteEvent event);
    base::BroadcastReceiver subscribe() { return events.subscribe(); }

    ServerConfig config() const;
    std::optional<std::string> pin_hash() const;
    void set_pin_hash(std::optional<std::string> hash);
    void set_config(ServerConfig config);
    // Changes the configuration under one write lock and answers the result.
    ServerConfig update_config(const std::function<void(ServerConfig&)>& change);

    // Sessions: a token is live while it is in the map. Tokens are kept as their SHA-256
    // digests, so the text of a live token is held nowhere and a lookup takes no time that
    // depends on how much of a guess matches.
    void add_session(std::string_view token);
    bool has_session_token(std::string_view token) const;
    void clear_sessions();
    std::size_t session_count() const;

    bool volume_in_exclusive() const;
    void set_volume_in_exclusive(bool value);

    void set_folder_cache(std::vector<library::FolderNode> tree);
    void set_album_cache(std::vector<library::Album> albums);
    void set_artist_cache(std::vector<library::Artist> artists);
    std::optional<std::vector<library::FolderNode>> folder_cache() const;
    std::optional<std::vector<library::Album>> album_cache() const;
    std::optional<std::vector<library::Artist>> artist_cache() const;

    TrackCache track_cache() const;
    void set_track_cache(TrackCache cache);

    std::optional<LibraryRoots> library_roots() const;
    void set_library_roots(std::optional<LibraryRoots> roots);

    // The desktop's scan of the folders a client asks for: it picks the folders it will scan and
    // runs them in the background. None until the desktop sets it.
    using ScanStarter = std::function<void(std::vector<std::string> paths)>;
    void set_scan_starter(ScanStarter starter);
    // Hands the paths to the starter; false when there is none.
    bool start_scan(std::vector<std::string> paths) const;

    // The stages that were on when a DSP bypass asked for over REST began: its end switches
    // them on again, and only them.
    struct DspStages {
        bool eq = false;
        bool crossfeed = false;
    };
    // A bypass begins; the stages are kept only when no bypass is on yet (a second bypass must
    // not remember "all off"); none when they could not be read.
    void begin_bypass(std::optional<DspStages> stages);
    // It ends: the stages to switch on again, none when no bypass of this run kept any.
    std::optional<DspStages> end_bypass();
    // Whether the last bypass asked for is on: what the DSP routes report, whatever the desktop
    // has switched meanwhile.
    bool bypass_on() const;

    // The WebSocket sessions open on this state. An orderly end of the process raises the
    // shutdown signal and waits for them: each closes once it has sent ServerShutdown.
    void websocket_opened();
    void websocket_closed();
    // Whether none is open, after waiting at most `limit`. Not on a thread of the runtime that
    // serves them.
    bool wait_for_websockets_closed(std::chrono::steady_clock::duration limit);

  private:
    RemoteState(engine::EngineHandle engine, library::Database db, ServerConfig config,
                std::shared_ptr<library::SearchIndex> search_index, base::Runtime& runtime);

    using Digest = std::array<unsigned char, 32>;
    struct DigestHash {
        std::size_t operator()(const Digest& digest) const noexcept;
    };
    static Digest digest_of(std::string_view token);

    mutable std::shared_mutex config_mutex_;
    ServerConfig config_;
    mutable std::shared_mutex sessions_mutex_;
    std::unordered_map<Digest, std::chrono::steady_clock::time_point, DigestHash> sessions_;
    mutable std::shared_mutex volume_mutex_;
    bool volume_in_exclusive_ = false;
    mutable std::mutex folder_mutex_;
    std::optional<std::vector<library::FolderNode>> folder_cache_;
    mutable std::mutex album_mutex_;
    std::optional<std::vector<library::Album>> album_cache_;
    mutable std::mutex artist_mutex_;
    std::optional<std::vector<library::Artist>> artist_cache_;
    mutable std::mutex track_mutex_;
    TrackCache track_cache_;
    mutable std::mutex roots_mutex_;
    std::optional<LibraryRoots> library_roots_;
    mutable std::mutex scan_mutex_;
    ScanStarter scan_starter_;
    mutable std::mutex bypass_mutex_;
    std::optional<DspStages> bypassed_;
    bool bypass_on_ = false;
    std::mutex websockets_mutex_;
    std::condition_variable websockets_closed_;
    std::size_t websockets_ = 0;
};

}  // namespace kestu::remote
