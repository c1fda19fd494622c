#pragma once

// The remote server's operations on the engine, each sending one engine command.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <string>

#include "core/duration.hpp"
#include "engine/handle.hpp"
#include "remote/engine_status.hpp"

namespace kestu::remote {

// Each answers success or the error text ("Engine thread closed", "Response channel closed", or
// the engine's own).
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
