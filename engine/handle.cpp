/*
 * Turns calls on a handle into commands on the engine's channel and brings the answers back. A
 * waiting call makes a fresh one-shot, lets a small builder put its sending end into the command,
 * and then blocks in request() or suspends in async_request(); both pass the outcome through
 * answer(). Calls that need no answer go through EngineHandle::send() and return once the command
 * is queued. Copies of a handle share one SharedSender, so their commands enter the same channel
 * and the engine is told to shut down when the last owner goes. status() leaves the channel aside
 * and copies the shared snapshot.
 */
#include "engine/handle.hpp"

#include <type_traits>
#include <utility>

namespace kestu::engine {

namespace asio = base::asio;

// The one sender every copy of a handle shares. Shutdown goes out from its destructor, which runs
// exactly once, when the last handle lets go; only then is the sender itself released, which
// closes the channel.
class EngineHandle::SharedSender {
  public:
    explicit SharedSender(base::Sender<EngineCommand> channel) : channel_(std::move(channel)) {}
    // Not copyable, since each copy would send a Shutdown of its own when destroyed.
    SharedSender(const SharedSender&) = delete;
    SharedSender& operator=(const SharedSender&) = delete;
    // The body runs before channel_ is destroyed, so Shutdown is queued while the channel is still
    // open. A failed send is ignored: the engine has then already let go of its end and there is
    // nothing left to stop.
    ~SharedSender() { (void)channel_.try_send(command::Shutdown{}); }

    // False when the engine has released its end; the command is then destroyed.
    bool send(EngineCommand command) { return channel_.try_send(std::move(command)).has_value(); }

  private:
    base::Sender<EngineCommand> channel_;
};

namespace {

// A CommandResult answer is passed on as it is; the other answers are wrapped.
template <class Value>
using Answer =
    std::conditional_t<std::is_same_v<Value, CommandResult>, CommandResult, ReplyResult<Value>>;

// Returns a bare std::unexpected because it converts to CommandResult and to every ReplyResult, so
// one function serves all answer types.
std::unexpected<std::string> engine_closed() {
    return std::unexpected(std::string(kEngineThreadClosed));
}

std::unexpected<std::string> response_closed() {
    return std::unexpected(std::string(kResponseChannelClosed));
}

// Two layers can fail here. The outer one is the one-shot itself, closed without a value; the
// inner one, present only when Value is CommandResult, is the engine's own error and passes
// through unchanged. A bool reply of false is no error: it becomes a ReplyResult that holds a
// value, and that value is false.
template <class Value>
Answer<Value> answer(std::expected<Value, base::Closed> got) {
    if (!got) {
        return response_closed();
    }
    return std::move(*got);
}

// `build` makes the command around the reply's sending end; it captures only plain values.
template <class Value, class Build>
Answer<Value> request(EngineHandle::SharedSender* sender, Build build) {
    auto [reply, answer_end] = base::make_oneshot<Value>();
    // A null sender (a moved-from handle) is caught before the command is built. When the send
    // fails, the command is destroyed with the reply inside it; returning here instead of waiting
    // is what makes the caller see kEngineThreadClosed and not kResponseChannelClosed.
    if (sender == nullptr || !sender->send(build(std::move(reply)))) {
        return engine_closed();
    }
    // Blocks until the engine replies or drops the reply. Calling this on the engine thread would
    // never return, as that thread could not get to the queued command.
    return answer<Value>(answer_end.wait());
}

// The sender and the builder are taken by value so that they live in the coroutine frame. The
// handle may therefore go away while the request is suspended, and Shutdown cannot be sent before
// the request has finished. Asio awaitables start lazily: nothing is sent until the result is
// awaited or spawned.
template <class Value, class Build>
asio::awaitable<Answer<Value>> async_request(std::shared_ptr<EngineHandle::SharedSender> sender,
                                             Build build) {
    auto [reply, answer_end] = base::make_oneshot<Value>();
    if (!sender || !sender->send(build(std::move(reply)))) {
        co_return engine_closed();
    }
    co_return answer<Value>(co_await answer_end.async_wait());
}

// Builders of the waiting commands.
template <class Command>
struct Bare {
    // Fits only commands whose single member is a CommandReply, because the reply is the whole
    // initialiser.
    EngineCommand operator()(CommandReply reply) const { return Command{std::move(reply)}; }
};
struct SeekTo {
    core::Duration position;
    EngineCommand operator()(CommandReply reply) const {
        return command::Seek{position, std::move(reply)};
    }
};
struct StatusRequest {
    EngineCommand operator()(StatusReply reply) const {
        return command::GetStatus{std::move(reply)};
    }
};
// The reply type a builder takes must match the Value given to request(): bool here, CommandResult
// for PlayAt.
struct RemoveAt {
    std::uint64_t index;
    EngineCommand operator()(BoolReply reply) const {
        return command::RemoveFromQueue{index, std::move(reply)};
    }
};
struct PlayAt {
    std::uint64_t index;
    EngineCommand operator()(CommandReply reply) const {
        return command::PlayIndex{index, std::move(reply)};
    }
};
// Both positions have the same type, so swapping them in the initialiser would still compile; the
// order must follow the fields of MoveInQueue.
struct MoveFromTo {
    std::uint64_t from;
    std::uint64_t to;
    EngineCommand operator()(BoolReply reply) const {
        return command::MoveInQueue{from, to, std::move(reply)};
    }
};

}  // namespace

EngineHandle::EngineHandle(base::Sender<EngineCommand> sender, std::shared_ptr<StatusSlot> status)
    : sender_(std::make_shared<SharedSender>(std::move(sender))), status_(std::move(status)) {}

// ---- Waiting operations ------------------------------------------------------------------------

CommandResult EngineHandle::play() const {
    return request<CommandResult>(sender_.get(), Bare<command::Play>{});
}
CommandResult EngineHandle::pause() const {
    return request<CommandResult>(sender_.get(), Bare<command::Pause>{});
}
CommandResult EngineHandle::stop() const {
    return request<CommandResult>(sender_.get(), Bare<command::Stop>{});
}
CommandResult EngineHandle::next() const {
    return request<CommandResult>(sender_.get(), Bare<command::Next>{});
}
CommandResult EngineHandle::previous() const {
    return request<CommandResult>(sender_.get(), Bare<command::Previous>{});
}
CommandResult EngineHandle::seek(core::Duration position) const {
    return request<CommandResult>(sender_.get(), SeekTo{position});
}
CommandResult EngineHandle::toggle_play_pause() const {
    return request<CommandResult>(sender_.get(), Bare<command::TogglePlayPause>{});
}
// Unlike status(), this queues behind earlier commands, so its snapshot reflects those sent before
// it from the same thread.
ReplyResult<EngineStatus> EngineHandle::get_status() const {
    return request<EngineStatus>(sender_.get(), StatusRequest{});
}
ReplyResult<bool> EngineHandle::remove_from_queue(std::uint64_t index) const {
    return request<bool>(sender_.get(), RemoveAt{index});
}
CommandResult EngineHandle::play_index(std::uint64_t index) const {
    return request<CommandResult>(sender_.get(), PlayAt{index});
}
ReplyResult<bool> EngineHandle::move_in_queue(std::uint64_t from, std::uint64_t to) const {
    return request<bool>(sender_.get(), MoveFromTo{from, to});
}

// The async operations are plain functions that hand a copy of sender_ to the coroutine, so the
// awaitable does not refer back to this handle.
asio::awaitable<CommandResult> EngineHandle::async_play() const {
    return async_request<CommandResult>(sender_, Bare<command::Play>{});
}
asio::awaitable<CommandResult> EngineHandle::async_pause() const {
    return async_request<CommandResult>(sender_, Bare<command::Pause>{});
}
asio::awaitable<CommandResult> EngineHandle::async_stop() const {
    return async_request<CommandResult>(sender_, Bare<command::Stop>{});
}
asio::awaitable<CommandResult> EngineHandle::async_next() const {
    return async_request<CommandResult>(sender_, Bare<command::Next>{});
}
asio::awaitable<CommandResult> EngineHandle::async_previous() const {
    return async_request<CommandResult>(sender_, Bare<command::Previous>{});
}
asio::awaitable<CommandResult> EngineHandle::async_seek(core::Duration position) const {
    return async_request<CommandResult>(sender_, SeekTo{position});
}
asio::awaitable<CommandResult> EngineHandle::async_toggle_play_pause() const {
    return async_request<CommandResult>(sender_, Bare<command::TogglePlayPause>{});
}
asio::awaitable<ReplyResult<EngineStatus>> EngineHandle::async_get_status() const {
    return async_request<EngineStatus>(sender_, StatusRequest{});
}
asio::awaitable<ReplyResult<bool>> EngineHandle::async_remove_from_queue(
    std::uint64_t index) const {
    return async_request<bool>(sender_, RemoveAt{index});
}
asio::awaitable<CommandResult> EngineHandle::async_play_index(std::uint64_t index) const {
    return async_request<CommandResult>(sender_, PlayAt{index});
}
asio::awaitable<ReplyResult<bool>> EngineHandle::async_move_in_queue(std::uint64_t from,
                                                                     std::uint64_t to) const {
    return async_request<bool>(sender_, MoveFromTo{from, to});
}

// ---- Fire and forget ---------------------------------------------------------------------------

CommandResult EngineHandle::send(EngineCommand command) const {
    // Success means only that the command was queued. These commands carry no reply, so whatever
    // the engine makes of them is not reported here.
    if (!sender_ || !sender_->send(std::move(command))) {
        return std::unexpected(std::string("Engine thread closed"));
    }
    return {};
}

CommandResult EngineHandle::set_volume(double volume) const {
    // The value is queued as given: 1.5 travels as 1.5, with no clamping on this side.
    return send(command::SetVolume{volume});
}
CommandResult EngineHandle::set_output_config(output::OutputConfig config) const {
    return send(command::SetOutputConfig{std::move(config)});
}
CommandResult EngineHandle::add_to_queue(QueueTrack track, bool play_next) const {
    return send(command::AddToQueue{std::move(track), play_next});
}
CommandResult EngineHandle::clear_queue() const {
    return send(command::ClearQueue{});
}
CommandResult EngineHandle::set_eq_band_gain(std::uint64_t band, double gain_db) const {
    return send(command::SetEqBandGain{band, gain_db});
}
// The flag is passed on without inversion, so false is the value that leaves the equaliser in use.
CommandResult EngineHandle::set_eq_enabled(bool bypass) const {
    return send(command::SetEqEnabled{bypass});
}
CommandResult EngineHandle::set_crossfeed_enabled(bool bypass) const {
    return send(command::SetCrossfeedEnabled{bypass});
}
CommandResult EngineHandle::set_crossfeed_preset(std::string preset) const {
    return send(command::SetCrossfeedPreset{std::move(preset)});
}
CommandResult EngineHandle::set_crossfeed_custom(double cutoff_hz, double feed_db) const {
    return send(command::SetCrossfeedCustom{cutoff_hz, feed_db});
}
CommandResult EngineHandle::set_repeat_mode(RepeatMode mode) const {
    return send(command::SetRepeatMode{mode});
}
CommandResult EngineHandle::set_shuffle(bool enabled) const {
    return send(command::SetShuffle{enabled});
}
CommandResult EngineHandle::set_track_metadata(std::optional<std::string> title,
                                               std::optional<std::string> artist,
                                               std::optional<std::string> album) const {
    return send(command::SetTrackMetadata{std::move(title), std::move(artist), std::move(album)});
}
CommandResult EngineHandle::set_artwork(std::optional<std::string> path) const {
    return send(command::SetArtwork{std::move(path)});
}

EngineStatus EngineHandle::status() const {
    // Does not touch the sender, so it still answers after the engine has ended; without a slot
    // the result is a default EngineStatus.
    return status_ ? status_->copy() : EngineStatus{};
}

// The handle is held by reference across suspensions, so the caller must keep it alive until the
// awaitable completes; the entry is owned by the coroutine.
asio::awaitable<CommandResult> async_play_alone(const EngineHandle& engine, QueueTrack entry,
                                                bool with_artwork) {
    if (auto stopped = co_await engine.async_stop(); !stopped)
        co_return stopped;
    // Sent without waiting: the channel keeps their order, and the Play reply comes after them.
    (void)engine.clear_queue();
    // Copied before the entry is moved into the queue command, since its strings could not be
    // relied on afterwards.
    std::optional<std::string> title = entry.title;
    std::optional<std::string> artist = entry.artist;
    std::optional<std::string> album = entry.album;
    std::optional<std::string> artwork = entry.artwork_path;
    (void)engine.add_to_queue(std::move(entry), false);
    (void)engine.set_track_metadata(std::move(title), std::move(artist), std::move(album));
    // When false, no SetArtwork goes out at all, which is different from sending one with an empty
    // optional.
    if (with_artwork)
        (void)engine.set_artwork(std::move(artwork));
    // The unchecked sends above lose no closed-channel error: once the engine has released its
    // end, this request fails as well and reports it.
    co_return co_await engine.async_play();
}

}  // namespace kestu::engine
