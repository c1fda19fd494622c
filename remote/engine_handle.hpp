#pragma once

// How the remote server reads and drives the player: the compact copy of the engine's status,
// the remote player status completed from the library, and the engine bridge whose operations
// each send one engine command.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "core/duration.hpp"
#include "engine/handle.hpp"
#include "engine/player_status_core.hpp"
#include "engine/status.hpp"

namespace kestu::remote {

class RemoteState;

// The player answers' core, and what the queue, DSP and watcher readers take besides.
struct CompactEngineStatus : engine::PlayerStatusCore {
    std::optional<std::uint64_t> current_index;
    std::optional<std::uint64_t> cue_start_ms;
    std::vector<engine::QueueItem> queue;
    std::optional<std::string> path;
    bool eq_enabled = false;
    bool crossfeed_enabled = false;
    dsp::CrossfeedPreset crossfeed_preset = dsp::CrossfeedPreset::Default;
};

// Whole milliseconds, the remainder dropped.
CompactEngineStatus status_for_remote(engine::EngineStatus status);

// The core, plus the library's row of the track that plays and the remote's DSP switches.
struct RemotePlayerStatus : engine::PlayerStatusCore {
    std::optional<std::int64_t> track_id;
    std::optional<std::string> track_path;
    bool volume_in_exclusive = false;
    bool eq_enabled = false;
    bool crossfeed_enabled = false;
    std::optional<std::string> title;
    std::optional<std::string> artist;
    std::optional<std::string> album;
    std::optional<std::string> artwork_path;
};

// "Off", "All", "One".
std::string_view repeat_mode_text(engine::RepeatMode mode);

// The 23 members in order.
json::OrderedJson to_json(const RemotePlayerStatus& status);

// From the published snapshot (no engine request), completed from the library once per track.
boost::asio::awaitable<RemotePlayerStatus> get_player_status(std::shared_ptr<RemoteState> state);

struct DspState {
    bool global_bypass = false;
    bool eq_enabled = false;
    bool crossfeed_enabled = false;
    std::string crossfeed_preset;
    double volume = 1.0;
};
json::OrderedJson to_json(const DspState& dsp);

// The remote server's operations on the engine: success or the error text ("Engine thread
// closed", "Response channel closed", or the engine's own).
class EngineBridge {
  public:
    using Result = std::expected<void, std::string>;

    explicit EngineBridge(const engine::EngineHandle& engine) : engine_(engine) {}

    boost::asio::awaitable<Result> play() const;
    boost::asio::awaitable<Result> pause() const;
    boost::asio::awaitable<Result> stop() const;
    boost::asio::awaitable<Result> next() const;
    boost::asio::awaitable<Result> previous() const;
    boost::asio::awaitable<Result> seek(core::Duration position) const;
    boost::asio::awaitable<Result> toggle() const;
    boost::asio::awaitable<Result> play_index(std::uint64_t index) const;
    boost::asio::awaitable<std::expected<bool, std::string>> remove_from_queue(
        std::uint64_t index) const;
    boost::asio::awaitable<std::expected<bool, std::string>> move_in_queue(std::uint64_t from,
                                                                           std::uint64_t to) const;
    boost::asio::awaitable<std::expected<CompactEngineStatus, std::string>> get_status() const;
    // Queued without waiting.
    void set_volume(double volume) const;
    void add_to_queue(engine::QueueTrack track, bool play_next) const;
    void clear_queue() const;

  private:
    const engine::EngineHandle& engine_;
};

}  // namespace kestu::remote
