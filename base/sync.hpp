#pragma once

// Waiting primitives for coroutines on any Asio executor: a one-time
// notification, a first-come first-served asynchronous mutex, a watched boolean with versions and
// a lagging broadcast of shared texts. Every operation may be called from any thread; a waiting
// coroutine resumes on its own executor.

#include <chrono>
#include <cstddef>
#include <functional>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/locked_access.hpp"
#include "base/runtime.hpp"

namespace kestu::base {

// Set once; every wait before or after the set completes.
class Notify {
  public:
    void set();
    bool is_set() const;
    // Runs `callback` once the notification is set (at once when it already is), on the thread
    // that sets it; the callback must not block.
    void on_set(std::function<void()> callback);
    asio::awaitable<void> wait();

  private:
    mutable std::mutex mutex_;
    bool set_ = false;
    std::vector<std::function<void()>> callbacks_;
};

// The index of the first of `notifies` that is set, or -1 when `timeout` passes first.
asio::awaitable<int> wait_first(std::vector<std::shared_ptr<Notify>> notifies,
                                std::optional<std::chrono::steady_clock::duration> timeout);

// Served in the order the lock() calls asked; the holder may keep it across waits.
class AsyncMutex {
  public:
    class Lock {
      public:
        Lock() = default;
        explicit Lock(AsyncMutex* mutex) : mutex_(mutex) {}
        Lock(Lock&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Lock& operator=(Lock&& other) noexcept {
            if (this != &other) {
                release();
                mutex_ = std::exchange(other.mutex_, nullptr);
            }
            return *this;
        }
        ~Lock() { release(); }
        void release() {
            if (auto* mutex = std::exchange(mutex_, nullptr))
                mutex->unlock();
        }

      private:
        AsyncMutex* mutex_ = nullptr;
    };

    asio::awaitable<Lock> lock();

  private:
    void unlock();

    std::mutex mutex_;
    bool locked_ = false;
    std::deque<std::shared_ptr<detail::Parked<bool>>> waiters_;
};

// A value behind an AsyncMutex.
template <class T>
class AsyncGuarded {
  public:
    using Access = LockedAccess<T, AsyncMutex::Lock>;

    explicit AsyncGuarded(T value) : value_(std::move(value)) {}

    asio::awaitable<Access> lock() {
        AsyncMutex::Lock held = co_await mutex_.lock();
        co_return Access(std::move(held), value_);
    }

  private:
    AsyncMutex mutex_;
    T value_;
};

// At most `count` holders at once; the others wait in the order they asked.
class Slots : public std::enable_shared_from_this<Slots> {
  public:
    explicit Slots(std::size_t count) : free_(count) {}

    // Releasing the answer frees the slot. Empty when `abandon` (if given) is set before a
    // slot came free.
    using Held = std::shared_ptr<void>;
    asio::awaitable<Held> acquire(std::shared_ptr<Notify> abandon = nullptr);

  private:
    struct Waiter {
        std::shared_ptr<Notify> ready = std::make_shared<Notify>();
        bool granted = false;
        bool gone = false;
    };
    Held holder();
    void release();

    std::mutex mutex_;
    std::size_t free_;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

namespace detail {
struct WatchCore;
struct BroadcastCore;
}  // namespace detail

class WatchReceiver;

// The sending side of a watched boolean (false at first).
class WatchSender {
  public:
    WatchSender();
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&&) noexcept = default;
    ~WatchSender();

    // Stores the value and wakes every receiver; nothing is stored while no receiver exists.
    void send(bool value);
    WatchReceiver subscribe() const;

  private:
    std::shared_ptr<detail::WatchCore> core_;
};

// Remembers the version it last saw; copies are receivers of their own.
class WatchReceiver {
  public:
    WatchReceiver(const WatchReceiver& other);
    WatchReceiver& operator=(const WatchReceiver& other);
    WatchReceiver(WatchReceiver&& other) noexcept;
    WatchReceiver& operator=(WatchReceiver&& other) noexcept;
    ~WatchReceiver();

    // The current value; reading it does not count as having seen it.
    bool borrow() const;
    // True as soon as a value newer than the last one seen was stored (also before the wait);
    // false once the sender is gone.
    asio::awaitable<bool> changed();
    enum class Wait { Changed, Closed, Timeout };
    // The same, giving up at `deadline`.
    asio::awaitable<Wait> changed_until(std::chrono::steady_clock::time_point deadline);

  private:
    friend class WatchSender;
    WatchReceiver(std::shared_ptr<detail::WatchCore> core, std::uint64_t seen);

    std::shared_ptr<detail::WatchCore> core_;
    std::uint64_t seen_ = 0;
};

using SharedText = std::shared_ptr<const std::string>;

// What one receive of the broadcast gives.
struct Received {
    SharedText text;           // the next text, when neither of the two below
    std::uint64_t missed = 0;  // the receiver fell behind by this many texts (they are gone)
    bool closed = false;       // the sender is gone and everything sent was read
};

class BroadcastReceiver;

// A ring of `capacity` shared texts offered to every receiver; sending never waits.
class BroadcastSender {
  public:
    explicit BroadcastSender(std::size_t capacity);
    BroadcastSender(BroadcastSender&&) noexcept = default;
    BroadcastSender& operator=(BroadcastSender&&) noexcept = default;
    ~BroadcastSender();

    // Discarded when nobody is subscribed.
    void send(SharedText text);
    // Starts at the next text sent.
    BroadcastReceiver subscribe() const;
    std::size_t receiver_count() const;

  private:
    std::shared_ptr<detail::BroadcastCore> core_;
};

class BroadcastReceiver {
  public:
    BroadcastReceiver(BroadcastReceiver&& other) noexcept;
    BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept;
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
    ~BroadcastReceiver();

    asio::awaitable<Received> recv();
    // Ends a recv() this receiver is waiting in (from the waiter's own executor or any other),
    // as if the sender were gone: it answers `closed`. Nothing when no recv() waits.
    void interrupt();
    // Nothing waiting and the sender alive: nullopt.
    std::optional<Received> try_recv();

  private:
    friend class BroadcastSender;
    friend struct detail::BroadcastCore;
    BroadcastReceiver(std::shared_ptr<detail::BroadcastCore> core, std::uint64_t next);

    std::shared_ptr<detail::BroadcastCore> core_;
    std::uint64_t next_ = 0;
};

}  // namespace kestu::base
