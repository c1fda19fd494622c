/*
 * Passes remote operations on to the engine's asynchronous calls and turns their answers into
 * success or an error text. The awaited operations suspend until the engine answers, while the
 * volume, add and clear calls return at once. The bridge holds just a reference to the handle, and
 * a suspended operation still uses the bridge, so both must outlive any operation in progress.
 */
#include "remote/engine_bridge.hpp"

#include "base/expected.hpp"

namespace kestu::remote {

namespace {
// Drops whatever a successful answer carries and moves the error out of a failed one.
EngineBridge::Result plain(engine::CommandResult result) {
    if (result)
        return {};
    return std::unexpected(std::move(result.error()));
}
}  // namespace

boost::asio::awaitable<EngineBridge::Result> EngineBridge::play() const {
    co_return plain(co_await engine_.async_play());
}
boost::asio::awaitable<EngineBridge::Result> EngineBridge::pause() const {
    co_return plain(co_await engine_.async_pause());
}
boost::asio::awaitable<EngineBridge::Result> EngineBridge::stop() const {
    co_return plain(co_await engine_.async_stop());
}
boost::asio::awaitable<EngineBridge::Result> EngineBridge::next() const {
    co_return plain(co_await engine_.async_next());
}
boost::asio::awaitable<EngineBridge::Result> EngineBridge::previous() const {
    co_return plain(co_await engine_.async_previous());
}
boost::asio::awaitable<EngineBridge::Result> EngineBridge::seek(core::Duration position) const {
    co_return plain(co_await engine_.async_seek(position));
}
boost::asio::awaitable<EngineBridge::Result> EngineBridge::toggle() const {
    co_return plain(co_await engine_.async_toggle_play_pause());
}
boost::asio::awaitable<EngineBridge::Result> EngineBridge::play_index(std::uint64_t index) const {
    co_return plain(co_await engine_.async_play_index(index));
}
boost::asio::awaitable<std::expected<bool, std::string>> EngineBridge::remove_from_queue(
    std::uint64_t index) const {
    // Returned as it came, because plain() would lose the bool.
    co_return co_await engine_.async_remove_from_queue(index);
}
boost::asio::awaitable<std::expected<bool, std::string>> EngineBridge::move_in_queue(
    std::uint64_t from, std::uint64_t to) const {
    co_return co_await engine_.async_move_in_queue(from, to);
}
boost::asio::awaitable<std::expected<CompactEngineStatus, std::string>> EngineBridge::get_status()
    const {
    auto status = co_await engine_.async_get_status();
    // An error leaves here, so the dereference below has a value to move from.
    KESTU_CO_TRY(status);
    co_return status_for_remote(std::move(*status));
}
// The result is discarded here and in the two calls below, so a caller cannot learn that the
// command was refused.
void EngineBridge::set_volume(double volume) const { (void)engine_.set_volume(volume); }
void EngineBridge::add_to_queue(engine::QueueTrack track, bool play_next) const {
    (void)engine_.add_to_queue(std::move(track), play_next);
}
void EngineBridge::clear_queue() const { (void)engine_.clear_queue(); }

}  // namespace kestu::remote
