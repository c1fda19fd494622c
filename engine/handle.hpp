#pragma once

// The engine's commands, their one-shot replies, and EngineHandle: the only way the rest of the
// system reaches the engine thread.
//
// Every operation turns into one EngineCommand on the engine's unbounded channel. Operations that
// need an answer carry a one-shot reply and wait for it, either blocking the calling thread
// (play(), ...) or suspending the calling coroutine on its own executor (async_play(), ...), which
// never blocks a runtime thread. The others return at once. Reading the player status needs no
// command: status() copies the snapshot the engine last published.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/channel.hpp"
#include "base/oneshot.hpp"
#include "base/runtime.hpp"
#include "core/duration.hpp"
#include "engine/queue.hpp"
#include "engine/status.hpp"
#include "output/output.hpp"

namespace kestu::engine {

// Success, or an error text (the display text of an AudioError, or one of the two texts below).
using CommandResult = std::expected<void, std::string>;
template <class T>
using ReplyResult = std::expected<T, std::string>;

// The engine thread has ended and released its end of the channel.
inline constexpr std::string_view kEngineThreadClosed = "Engine thread closed";
// The engine dropped the command, or ended, before answering it.
inline constexpr std::string_view kResponseChannelClosed = "Response channel closed";

using CommandReply = base::OneShotSender<CommandResult>;
using BoolReply = base::OneShotSender<bool>;  // true when the queue changed
using StatusReply = base::OneShotSender<EngineStatus>;

// The payloads of the 26 command kinds. A command owns its payload and its reply sender;
// releasing a command that was never carried out releases the sender, which its waiting caller
// sees as "Response channel closed".
namespace command {
struct PlayFile {
    std::string path;
    CommandReply reply;
};
struct Play {
    CommandReply reply;
};
struct Pause {
    CommandReply reply;
};
struct Stop {
    CommandReply reply;
};
struct Next {
    CommandReply reply;
};
struct Previous {
    CommandReply reply;
};
struct Seek {
    core::Duration position;
    CommandReply reply;
};
struct TogglePlayPause {
    CommandReply reply;
};
struct SetVolume {
    double volume;
};
struct SetOutputConfig {
    output::OutputConfig config;
};
struct GetStatus {
    StatusReply reply;
};
struct AddToQueue {
    QueueTrack track;
    bool play_next;
};
struct ClearQueue {};
struct RemoveFromQueue {
    std::uint64_t index;
    BoolReply reply;
};
struct PlayIndex {
    std::uint64_t index;
    CommandReply reply;
};
struct MoveInQueue {
    std::uint64_t from;
    std::uint64_t to;
    BoolReply reply;
};
struct SetEqBandGain {
    std::uint64_t band;
    double gain_db;
};
struct SetEqEnabled {
    bool bypass;  // true switches the equaliser off
};
struct SetCrossfeedEnabled {
    bool bypass;  // true switches the crossfeed off
};
struct SetCrossfeedPreset {
    std::string preset;
};
struct SetCrossfeedCustom {
    double cutoff_hz;
    double feed_db;
};
struct SetRepeatMode {
    RepeatMode mode;
};
struct SetShuffle {
    bool enabled;
};
struct SetTrackMetadata {
    std::optional<std::string> title;
    std::optional<std::string> artist;
    std::optional<std::string> album;
};
struct SetArtwork {
    std::optional<std::string> path;
};
struct Shutdown {};
}  // namespace command

// The variant index is the kind's number (PlayFile 0 ... Shutdown 25).
using EngineCommand =
    std::variant<command::PlayFile, command::Play, command::Pause, command::Stop, command::Next,
                 command::Previous, command::Seek, command::TogglePlayPause, command::SetVolume,
                 command::SetOutputConfig, command::GetStatus, command::AddToQueue,
                 command::ClearQueue, command::RemoveFromQueue, command::PlayIndex,
                 command::MoveInQueue, command::SetEqBandGain, command::SetEqEnabled,
                 command::SetCrossfeedEnabled, command::SetCrossfeedPreset,
                 command::SetCrossfeedCustom, command::SetRepeatMode, command::SetShuffle,
                 command::SetTrackMetadata, command::SetArtwork, command::Shutdown>;

// A handle on the engine thread: the shared sending end of the engine channel and the shared
// status slot. Copies share both; any number may be used from any thread or task at once.
// When the last copy goes, Shutdown is sent, exactly once, and the channel closes.
class EngineHandle {
  public:
    // The first handle, over the one sender of a new engine channel.
    EngineHandle(base::Sender<EngineCommand> sender, std::shared_ptr<StatusSlot> status);

    // ---- waiting operations: success or the engine's error text, kEngineThreadClosed when the
    // command cannot be sent, kResponseChannelClosed when it is dropped unanswered ----

    CommandResult play() const;
    CommandResult pause() const;
    CommandResult stop() const;
    CommandResult next() const;
    CommandResult previous() const;
    CommandResult seek(core::Duration position) const;
    CommandResult toggle_play_pause() const;
    ReplyResult<EngineStatus> get_status() const;  // also advances a finished track
    ReplyResult<bool> remove_from_queue(std::uint64_t index) const;
    CommandResult play_index(std::uint64_t index) const;
    ReplyResult<bool> move_in_queue(std::uint64_t from, std::uint64_t to) const;

    // The same, for coroutines on any Asio executor (the shared runtime's tasks).
    base::asio::awaitable<CommandResult> async_play() const;
    base::asio::awaitable<CommandResult> async_pause() const;
    base::asio::awaitable<CommandResult> async_stop() const;
    base::asio::awaitable<CommandResult> async_next() const;
    base::asio::awaitable<CommandResult> async_previous() const;
    base::asio::awaitable<CommandResult> async_seek(core::Duration position) const;
    base::asio::awaitable<CommandResult> async_toggle_play_pause() const;
    base::asio::awaitable<ReplyResult<EngineStatus>> async_get_status() const;
    base::asio::awaitable<ReplyResult<bool>> async_remove_from_queue(std::uint64_t index) const;
    base::asio::awaitable<CommandResult> async_play_index(std::uint64_t index) const;
    base::asio::awaitable<ReplyResult<bool>> async_move_in_queue(std::uint64_t from,
                                                                 std::uint64_t to) const;

    // ---- fire and forget: never wait for the engine; "Engine thread closed" when it can no
    // longer take the command ----

    CommandResult set_volume(double volume) const;
    CommandResult set_output_config(output::OutputConfig config) const;
    CommandResult add_to_queue(QueueTrack track, bool play_next) const;
    CommandResult clear_queue() const;
    CommandResult set_eq_band_gain(std::uint64_t band, double gain_db) const;
    CommandResult set_eq_enabled(bool bypass) const;
    CommandResult set_crossfeed_enabled(bool bypass) const;
    CommandResult set_crossfeed_preset(std::string preset) const;
    CommandResult set_crossfeed_custom(double cutoff_hz, double feed_db) const;
    CommandResult set_repeat_mode(RepeatMode mode) const;
    CommandResult set_shuffle(bool enabled) const;
    CommandResult set_track_metadata(std::optional<std::string> title,
                                     std::optional<std::string> artist,
                                     std::optional<std::string> album) const;
    CommandResult set_artwork(std::optional<std::string> path) const;

    // A copy of the last published snapshot; involves no command (it may predate commands still
    // queued). After the engine thread has ended it is the last one it published.
    EngineStatus status() const;

    class SharedSender;

  private:
    CommandResult send(EngineCommand command) const;

    std::shared_ptr<SharedSender> sender_;
    std::shared_ptr<StatusSlot> status_;
};

// The level the engine plays at for a requested volume: 0..1 (a NaN changes nothing, so it is
// answered as it came).
inline double applied_volume(double volume) {
    return volume != volume ? volume : std::clamp(volume, 0.0, 1.0);
}

// Plays one entry alone: Stop (awaited), ClearQueue, AddToQueue, SetTrackMetadata with the
// entry's title, artist and album, SetArtwork with its artwork when `with_artwork`, then Play
// (awaited). A failed Stop sends nothing more; a failed Play leaves the entry queued.
base::asio::awaitable<CommandResult> async_play_alone(const EngineHandle& engine, QueueTrack entry,
                                                      bool with_artwork);

}  // namespace kestu::engine
