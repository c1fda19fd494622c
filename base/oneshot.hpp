#pragma once

// One-shot reply channels: carry at most one value from the sender to the one receiver, who waits
// by blocking its thread or by suspending its coroutine.

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/runtime.hpp"

namespace kestu::base {

// The sender was destroyed without sending (or the value was already taken).
struct Closed {};

enum class WaitTimeoutError {
    Timeout,  // nothing arrived in time, the sender is still alive
    Closed,   // as Closed
};

namespace detail {

template <class T>
struct OneShotState {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;
    bool sender_alive = true;  // false once it has sent or been destroyed
    bool receiver_alive = true;
    std::shared_ptr<Parked<std::expected<T, Closed>>> waiting;  // a suspended async_wait
};

}  // namespace detail

template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot();

template <class T>
class OneShotSender {
  public:
    OneShotSender(OneShotSender&& other) noexcept = default;
    OneShotSender& operator=(OneShotSender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneShotSender() { release(); }

    // Delivers `value`. False when the receiver is gone or this sender has already sent (or was
    // moved from); the value is then destroyed. The sender is spent either way.
    bool send(T value) {
        auto state = std::move(state_);
        if (!state)
            return false;
        std::lock_guard lock(state->mutex);
        state->sender_alive = false;
        if (!state->receiver_alive)
            return false;
        auto waiting = std::move(state->waiting);
        if (waiting &&
            waiting->complete([&] { return std::expected<T, Closed>(std::move(value)); })) {
            return true;
        }
        state->value.emplace(std::move(value));
        state->ready.notify_one();
        return true;
    }

  private:
    using State = detail::OneShotState<T>;
    friend std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot<T>();

    explicit OneShotSender(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void release() {
        if (!state_)
            return;
        auto state = std::move(state_);
        std::lock_guard lock(state->mutex);
        state->sender_alive = false;
        if (auto waiting = std::move(state->waiting)) {
            waiting->complete([] { return std::expected<T, Closed>(std::unexpected(Closed{})); });
        }
        state->ready.notify_one();
    }

    std::shared_ptr<State> state_;
};

// The receiving end. Once the value has been taken, further waits answer Closed.
template <class T>
class OneShotReceiver {
  public:
    OneShotReceiver(OneShotReceiver&& other) noexcept = default;
    OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneShotReceiver() { release(); }

    // Waits for the value; Closed when the sender was destroyed without sending.
    std::expected<T, Closed> wait() {
        if (!state_)
            return std::unexpected(Closed{});
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, [&] { return ready(); });
        return take(*state_);
    }

    // As wait(), giving up after `timeout`; the receiver can wait again afterwards.
    template <class Rep, class Period>
    std::expected<T, WaitTimeoutError> wait_for(std::chrono::duration<Rep, Period> timeout) {
        if (!state_)
            return std::unexpected(WaitTimeoutError::Closed);
        std::unique_lock lock(state_->mutex);
        if (!state_->ready.wait_for(lock, timeout, [&] { return ready(); })) {
            return std::unexpected(WaitTimeoutError::Timeout);
        }
        auto taken = take(*state_);
        if (!taken)
            return std::unexpected(WaitTimeoutError::Closed);
        return std::move(*taken);
    }

    // As wait(), but suspends the calling coroutine instead of blocking its thread, and resumes
    // it on the coroutine's own executor.
    asio::awaitable<std::expected<T, Closed>> async_wait() {
        auto state = state_;
        if (!state)
            co_return std::unexpected(Closed{});
        {
            std::lock_guard lock(state->mutex);
            if (ready())
                co_return take(*state);
        }
        auto arm = [state](std::shared_ptr<detail::Parked<std::expected<T, Closed>>> waiting) {
            std::lock_guard lock(state->mutex);
            if (state->sender_alive && !state->value) {
                state->waiting = std::move(waiting);
                return;
            }
            // The value or the close arrived between the first look and parking.
            waiting->complete([&] { return take(*state); });
        };
        // Named, not a temporary in the co_await (see the note in base/runtime.hpp).
        co_return co_await detail::park<std::expected<T, Closed>>(std::move(arm));
    }

  private:
    using State = detail::OneShotState<T>;
    friend std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot<T>();

    explicit OneShotReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // With the lock held.
    bool ready() const { return state_->value.has_value() || !state_->sender_alive; }

    // With the lock held.
    static std::expected<T, Closed> take(State& state) {
        if (!state.value)
            return std::unexpected(Closed{});
        std::expected<T, Closed> result(std::move(*state.value));
        state.value.reset();
        return result;
    }

    void release() {
        if (!state_)
            return;
        auto state = std::move(state_);
        std::optional<T> dropped;
        std::lock_guard lock(state->mutex);
        state->receiver_alive = false;
        dropped.swap(state->value);
        if (auto waiting = std::move(state->waiting)) {
            waiting->complete([] { return std::expected<T, Closed>(std::unexpected(Closed{})); });
        }
        // The lock is released before `dropped` is destroyed (declared first, destroyed last).
    }

    std::shared_ptr<State> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
    auto state = std::make_shared<detail::OneShotState<T>>();
    return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace kestu::base
