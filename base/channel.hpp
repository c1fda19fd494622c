#pragma once

// First-in first-out channels: many senders on any threads, one receiver that waits either by
// blocking its thread or by suspending its coroutine.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "base/runtime.hpp"

namespace kestu::base {

enum class SendError {
    Full,    // a bounded channel has no room (try_send only)
    Closed,  // the receiver is gone
};

enum class TryRecvError {
    Empty,   // nothing queued, senders still alive
    Closed,  // every sender is gone and the queue is drained
};

enum class RecvTimeoutError {
    Timeout,  // nothing arrived in time, senders still alive
    Closed,   // every sender is gone and the queue is drained
};

namespace detail {

template <class T>
struct ChannelState {
    explicit ChannelState(std::size_t capacity) : capacity(capacity) {}

    std::mutex mutex;
    std::condition_variable readable;  // the receiver waits here
    std::condition_variable writable;  // senders blocked on a full channel wait here
    std::deque<T> items;
    const std::size_t capacity;
    std::size_t senders = 1;
    bool receiver_alive = true;
    // The receiver's suspended async_recv; only ever set while `items` is empty.
    std::shared_ptr<Parked<std::optional<T>>> waiting;
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity);
template <class T>
std::pair<Sender<T>, Receiver<T>> make_unbounded_channel();

// A sending end. Copies are further senders of the same channel; the channel closes when the last
// one is destroyed. A moved-from sender reports Closed.
template <class T>
class Sender {
  public:
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { release(); }

    // Queues `value` without waiting. On failure the value is destroyed.
    std::expected<void, SendError> try_send(T value) {
        if (!state_)
            return std::unexpected(SendError::Closed);
        std::unique_lock lock(state_->mutex);
        if (!state_->receiver_alive)
            return std::unexpected(SendError::Closed);
        if (hand_to_waiting(value))
            return {};
        if (state_->items.size() >= state_->capacity)
            return std::unexpected(SendError::Full);
        return enqueue(lock, std::move(value));
    }

    // Queues `value`, waiting for room in a bounded channel. Fails only with Closed (the
    // receiver is gone, also while waiting); the value is then destroyed.
    std::expected<void, SendError> send(T value) {
        if (!state_)
            return std::unexpected(SendError::Closed);
        std::unique_lock lock(state_->mutex);
        state_->writable.wait(lock, [&] {
            return !state_->receiver_alive || state_->items.size() < state_->capacity;
        });
        if (!state_->receiver_alive)
            return std::unexpected(SendError::Closed);
        if (hand_to_waiting(value))
            return {};
        return enqueue(lock, std::move(value));
    }

  private:
    using State = detail::ChannelState<T>;
    friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::size_t);
    friend std::pair<Sender<T>, Receiver<T>> make_unbounded_channel<T>();

    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // With the lock held: gives `value` straight to a suspended async_recv. False, with `value`
    // untouched, when none waits (or its coroutine was destroyed with its runtime).
    bool hand_to_waiting(T& value) {
        auto waiting = std::move(state_->waiting);
        return waiting && waiting->complete([&] { return std::optional<T>(std::move(value)); });
    }

    std::expected<void, SendError> enqueue(std::unique_lock<std::mutex>& lock, T&& value) {
        state_->items.push_back(std::move(value));
        lock.unlock();
        state_->readable.notify_one();
        return {};
    }

    void release() {
        if (!state_)
            return;
        auto state = std::move(state_);
        std::unique_lock lock(state->mutex);
        if (--state->senders > 0)
            return;
        if (auto waiting = std::move(state->waiting)) {
            waiting->complete([] { return std::optional<T>(); });
        }
        lock.unlock();
        state->readable.notify_one();
    }

    std::shared_ptr<State> state_;
};

// The receiving end; exactly one per channel, used by one consumer at a time. Destroying it closes
// the channel: later sends fail with Closed, and the values still queued are destroyed. A
// moved-from receiver behaves as closed.
template <class T>
class Receiver {
  public:
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Receiver() { release(); }

    // Waits for the next value; nullopt once every sender is gone and the queue is drained.
    std::optional<T> recv() {
        if (!state_)
            return std::nullopt;
        std::unique_lock lock(state_->mutex);
        state_->readable.wait(lock, [&] { return ready(); });
        auto taken = take(*state_, lock);
        if (!taken)
            return std::nullopt;
        return std::move(*taken);
    }

    std::expected<T, TryRecvError> try_recv() {
        if (!state_)
            return std::unexpected(TryRecvError::Closed);
        std::unique_lock lock(state_->mutex);
        return take(*state_, lock);
    }

    template <class Rep, class Period>
    std::expected<T, RecvTimeoutError> recv_for(std::chrono::duration<Rep, Period> timeout) {
        if (!state_)
            return std::unexpected(RecvTimeoutError::Closed);
        std::unique_lock lock(state_->mutex);
        if (!state_->readable.wait_for(lock, timeout, [&] { return ready(); })) {
            return std::unexpected(RecvTimeoutError::Timeout);
        }
        auto taken = take(*state_, lock);
        if (!taken)
            return std::unexpected(RecvTimeoutError::Closed);
        return std::move(*taken);
    }

    // Like recv(), but suspends the calling coroutine instead of blocking its thread, and resumes
    // it on the coroutine's own executor. One wait at a time.
    asio::awaitable<std::optional<T>> async_recv() {
        auto state = state_;
        if (!state)
            co_return std::nullopt;
        {
            std::unique_lock lock(state->mutex);
            if (ready()) {
                auto taken = take(*state, lock);
                if (!taken)
                    co_return std::nullopt;
                co_return std::move(*taken);
            }
        }
        auto arm = [state](std::shared_ptr<detail::Parked<std::optional<T>>> waiting) {
            std::unique_lock lock(state->mutex);
            if (state->items.empty() && state->senders > 0) {
                state->waiting = std::move(waiting);
                return;
            }
            // A value or the close arrived between the first look and parking.
            auto taken = take(*state, lock);
            waiting->complete(
                [&] { return taken ? std::optional<T>(std::move(*taken)) : std::nullopt; });
        };
        // Named, not a temporary in the co_await (see the note in base/runtime.hpp).
        co_return co_await detail::park<std::optional<T>>(std::move(arm));
    }

  private:
    using State = detail::ChannelState<T>;
    friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::size_t);
    friend std::pair<Sender<T>, Receiver<T>> make_unbounded_channel<T>();

    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // With the lock held.
    bool ready() const { return !state_->items.empty() || state_->senders == 0; }

    // With the lock held: the front value (then unlocked, and a blocked sender woken), or why
    // there is none.
    static std::expected<T, TryRecvError> take(State& state, std::unique_lock<std::mutex>& lock) {
        if (state.items.empty()) {
            return std::unexpected(state.senders == 0 ? TryRecvError::Closed : TryRecvError::Empty);
        }
        T value = std::move(state.items.front());
        state.items.pop_front();
        lock.unlock();
        state.writable.notify_one();
        return value;
    }

    void release() {
        if (!state_)
            return;
        auto state = std::move(state_);
        std::deque<T> dropped;
        {
            std::lock_guard lock(state->mutex);
            state->receiver_alive = false;
            dropped.swap(state->items);
            if (auto waiting = std::move(state->waiting)) {
                waiting->complete([] { return std::optional<T>(); });
            }
        }
        state->writable.notify_all();
        // `dropped` is destroyed after the unlock: queued values may own reply senders whose
        // waiters wake now.
    }

    std::shared_ptr<State> state_;
};

// A channel holding at most `capacity` queued values (at least 1, std::invalid_argument otherwise).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    if (capacity == 0)
        throw std::invalid_argument("channel capacity must be at least 1");
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

// A channel whose sends never wait and never fail for lack of room.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_unbounded_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>(std::numeric_limits<std::size_t>::max());
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace kestu::base
