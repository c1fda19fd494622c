/*
 * Builds coroutine waits on park: each wait passes it a function that stores the Parked object
 * where a later event finds it, and the first complete() decides the result. State is checked and
 * the waiter queued under one lock, so an event cannot fall between the two. Slots and wait_first
 * are built on Notify, while AsyncMutex queues Parked objects itself. Watch and Broadcast share a
 * core between sender and receivers: Watch keeps the latest value and a version, Broadcast a
 * bounded ring of texts with a position per receiver.
 */
#include "base/sync.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace kestu::base {

using detail::park;
using detail::Parked;

// ---- Notify ----

namespace {

// Completes `parked` with `value` at `deadline` unless something completed it before.
template <class V>
void complete_at(const std::shared_ptr<Parked<V>>& parked, const asio::any_io_executor& executor,
                 std::chrono::steady_clock::time_point deadline, V value) {
    // The handler holds the timer as well as parked, so the timer lives until it fires with no
    // other owner. If the wait ended earlier, the handler still runs at the deadline and value
    // goes unused.
    auto timer = std::make_shared<asio::steady_timer>(executor, deadline);
    timer->async_wait([timer, parked, value](const boost::system::error_code&) mutable {
        parked->complete([&] { return std::move(value); });
    });
}

}  // namespace

// Callbacks are swapped out under the lock and run after it is released, so one may itself call
// on_set() or is_set() on this object. A second set() returns early, so no stored callback runs
// twice.
void Notify::set() {
    std::vector<std::function<void()>> callbacks;
    {
        std::lock_guard lock(mutex_);
        if (set_)
            return;
        set_ = true;
        callbacks.swap(callbacks_);
    }
    for (auto& callback : callbacks)
        callback();
}

bool Notify::is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
}

// A callback is either stored before set() takes the list, or finds set_ true and runs here on the
// caller's thread before on_set() returns.
void Notify::on_set(std::function<void()> callback) {
    {
        std::lock_guard lock(mutex_);
        if (!set_) {
            callbacks_.push_back(std::move(callback));
            return;
        }
    }
    callback();
}

asio::awaitable<void> Notify::wait() {
    (void)co_await park<bool>([this](std::shared_ptr<Parked<bool>> parked) {
        on_set([parked] { parked->complete([] { return true; }); });
    });
}

// Answers the index of the notify that completed the wait, or -1 on timeout. Those already set are
// met in list order: with {unset, set, set} and no timeout the answer is 1, as the third completes
// too late.
asio::awaitable<int> wait_first(std::vector<std::shared_ptr<Notify>> notifies,
                                std::optional<std::chrono::steady_clock::duration> timeout) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    const auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout
                                  : std::chrono::steady_clock::time_point::max();
    // Everything on the arm's own stack first: once a wait completes, the coroutine may resume
    // on another thread and end, destroying this lambda while it still runs.
    auto arm = [notifies, executor, timeout, deadline](std::shared_ptr<Parked<int>> parked) {
        const auto list = notifies;
        const auto ex = executor;
        const auto limit = timeout;
        const auto at = deadline;
        if (limit)
            complete_at(parked, ex, at, -1);
        for (std::size_t i = 0; i < list.size(); ++i) {
            const int index = static_cast<int>(i);
            list[i]->on_set([parked, index] { parked->complete([index] { return index; }); });
        }
    };
    co_return co_await park<int>(std::move(arm));
}

// ---- Slots ----

Slots::Held Slots::holder() {
    // The handle's deleter frees no object but gives the slot back, so this must be called once
    // per slot taken. The deleter also keeps this Slots alive, which requires that a shared_ptr
    // owns it.
    return Held(static_cast<void*>(this), [self = shared_from_this()](void*) { self->release(); });
}

// Hands the slot straight to the first waiter not gone, and raises free_ only if there is none.
// With free_ 0 and the queue {gone, live}, the first is dropped, the second granted and free_
// stays 0, so a newcomer cannot take the slot in between.
void Slots::release() {
    std::shared_ptr<Waiter> next;
    {
        std::lock_guard lock(mutex_);
        while (!waiters_.empty() && !next) {
            next = std::move(waiters_.front());
            waiters_.pop_front();
            if (next->gone)
                next.reset();
        }
        if (next)
            next->granted = true;
        else
            ++free_;
    }
    if (next)
        next->ready->set();
}

asio::awaitable<Slots::Held> Slots::acquire(std::shared_ptr<Notify> abandon) {
    auto waiter = std::make_shared<Waiter>();
    {
        std::lock_guard lock(mutex_);
        if (free_ > 0) {
            --free_;
            co_return holder();
        }
        waiters_.push_back(waiter);
    }
    std::vector<std::shared_ptr<Notify>> ends{waiter->ready};
    if (abandon)
        ends.push_back(abandon);
    (void)co_await wait_first(std::move(ends), std::nullopt);
    // Which notify ended the wait is ignored, since release() may grant the slot after abandon
    // fired and before this runs. The flags settle it under the lock: either granted is seen here,
    // or gone is set for release() to skip.
    bool granted = false;
    {
        std::lock_guard lock(mutex_);
        granted = waiter->granted;
        waiter->gone = !granted;
    }
    if (!granted)
        co_return nullptr;
    // Built before the test, so that returning null destroys the handle and its deleter passes the
    // slot on.
    Held held = holder();
    if (abandon && abandon->is_set())
        co_return nullptr;  // given up meanwhile: the slot goes on to the next
    co_return held;
}

// ---- AsyncMutex ----

asio::awaitable<AsyncMutex::Lock> AsyncMutex::lock() {
    (void)co_await park<bool>([this](std::shared_ptr<Parked<bool>> parked) {
        std::unique_lock lock(mutex_);
        if (!locked_) {
            locked_ = true;
            lock.unlock();
            parked->complete([] { return true; });
            return;
        }
        waiters_.push_back(std::move(parked));
    });
    // locked_ is already true on this caller's behalf, set above or left set by unlock().
    co_return Lock(this);
}

// Waiters are served in order of arrival. locked_ stays true on a handover, which keeps a new
// lock() from getting in before the chosen waiter resumes.
void AsyncMutex::unlock() {
    std::lock_guard lock(mutex_);
    while (!waiters_.empty()) {
        auto next = std::move(waiters_.front());
        waiters_.pop_front();
        // Handed over while still locked; a waiter whose coroutine is gone is skipped.
        if (next->complete([] { return true; }))
            return;
    }
    locked_ = false;
}

// ---- Watch ----

namespace detail {

struct WatchCore {
    std::mutex mutex;
    bool value = false;
    std::uint64_t version = 0;
    std::size_t receivers = 0;
    bool sender_alive = true;
    std::vector<std::shared_ptr<Parked<WatchReceiver::Wait>>> waiters;

    // The caller holds mutex. Woken waiters leave the list, so a receiver registers again for its
    // next wait.
    void wake_all(bool changed) {
        std::vector<std::shared_ptr<Parked<WatchReceiver::Wait>>> woken;
        woken.swap(waiters);
        const auto result = changed ? WatchReceiver::Wait::Changed : WatchReceiver::Wait::Closed;
        for (auto& waiter : woken)
            waiter->complete([result] { return result; });
    }
};

}  // namespace detail

WatchSender::WatchSender() : core_(std::make_shared<detail::WatchCore>()) {}

WatchSender::~WatchSender() {
    if (!core_)
        return;
    std::lock_guard lock(core_->mutex);
    core_->sender_alive = false;
    core_->wake_all(false);
}

void WatchSender::send(bool value) {
    std::lock_guard lock(core_->mutex);
    // With no receivers the value is dropped, not stored: a later subscriber's borrow() still
    // gives what was there before.
    if (core_->receivers == 0)
        return;
    core_->value = value;
    ++core_->version;
    core_->wake_all(true);
}

// Starting at the current version makes changed() wait for the next send, while borrow() gives the
// present value at once.
WatchReceiver WatchSender::subscribe() const {
    std::lock_guard lock(core_->mutex);
    return WatchReceiver(core_, core_->version);
}

WatchReceiver::WatchReceiver(std::shared_ptr<detail::WatchCore> core, std::uint64_t seen)
    : core_(std::move(core)), seen_(seen) {
    ++core_->receivers;  // the caller holds the core's lock
}

// The copy keeps seen_, so it also reports a change the original has not yet seen. It takes the
// lock itself, unlike the constructor above.
WatchReceiver::WatchReceiver(const WatchReceiver& other) : core_(other.core_), seen_(other.seen_) {
    if (core_) {
        std::lock_guard lock(core_->mutex);
        ++core_->receivers;
    }
}

WatchReceiver& WatchReceiver::operator=(const WatchReceiver& other) {
    if (this != &other) {
        WatchReceiver copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// The receiver count stays as it is: other is left without a core, so its destructor skips the
// decrement.
WatchReceiver::WatchReceiver(WatchReceiver&& other) noexcept
    : core_(std::move(other.core_)), seen_(other.seen_) {}

WatchReceiver& WatchReceiver::operator=(WatchReceiver&& other) noexcept {
    if (this != &other) {
        // old takes over the present core, and its destructor counts this receiver out of it at
        // the end of the block.
        WatchReceiver old(std::move(*this));
        core_ = std::move(other.core_);
        seen_ = other.seen_;
    }
    return *this;
}

WatchReceiver::~WatchReceiver() {
    if (!core_)
        return;
    // The lock ends with this body, before the core_ member goes and perhaps frees the mutex with
    // it.
    std::lock_guard lock(core_->mutex);
    --core_->receivers;
}

bool WatchReceiver::borrow() const {
    std::lock_guard lock(core_->mutex);
    return core_->value;
}

asio::awaitable<bool> WatchReceiver::changed() {
    co_return co_await changed_until(std::chrono::steady_clock::time_point::max()) == Wait::Changed;
}

// Sends between two waits merge into one report: with seen_ 3 and version 5 the answer is Changed
// at once and seen_ becomes 5. The receiver must outlive the wait, since seen_ is written after
// it.
asio::awaitable<WatchReceiver::Wait> WatchReceiver::changed_until(
    std::chrono::steady_clock::time_point deadline) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto core = core_;
    const std::uint64_t seen = seen_;
    std::shared_ptr<Parked<Wait>> mine;
    auto arm = [core, seen, deadline, executor, &mine](std::shared_ptr<Parked<Wait>> parked) {
        mine = parked;
        // Copied before anything can complete the wait (see wait_first).
        const auto watched = core;
        const auto version = seen;
        const auto at = deadline;
        const auto ex = executor;
        std::unique_lock lock(watched->mutex);
        // A new version outranks a dead sender, so a last value is reported as Changed and Closed
        // comes with the next wait.
        if (watched->version != version || !watched->sender_alive) {
            const Wait result = watched->version != version ? Wait::Changed : Wait::Closed;
            lock.unlock();
            parked->complete([result] { return result; });
            return;
        }
        // max() means no deadline and starts no timer. The lock is still held, so even if the
        // timer fires at once, the entry is pushed before the cleanup below looks for it.
        if (at != std::chrono::steady_clock::time_point::max())
            complete_at(parked, ex, at, Wait::Timeout);
        watched->waiters.push_back(std::move(parked));
    };
    const Wait result = co_await park<Wait>(std::move(arm));
    std::lock_guard lock(core->mutex);
    std::erase(core->waiters, mine);  // still there after a timeout
    // Only a change counts as seen: a value sent after a timeout fired but before this ran is
    // the next wait's to report.
    if (result == Wait::Changed)
        seen_ = core->version;
    co_return result;
}

// ---- Broadcast ----

namespace detail {

struct BroadcastCore {
    explicit BroadcastCore(std::size_t capacity) : capacity(capacity) {}

    struct Waiter {
        BroadcastReceiver* receiver;
        std::shared_ptr<Parked<Received>> parked;
    };

    std::mutex mutex;
    const std::size_t capacity;
    // Holds the texts numbered first to next - 1, so text n is at ring[n - first].
    std::deque<SharedText> ring;
    std::uint64_t first = 0;  // sequence number of ring.front()
    std::uint64_t next = 0;   // sequence number of the next text sent
    std::size_t receivers = 0;
    bool closed = false;
    std::vector<Waiter> waiters;

    // With the lock held: what `receiver` gets now, or nullopt when it must wait.
    std::optional<Received> take(BroadcastReceiver& receiver) {
        // Lag is reported first, then texts, then the end, so a receiver gets what the ring still
        // holds before closed. With capacity 2 and three texts sent, first is 1: a receiver at 0
        // gets missed = 1, then texts 1 and 2.
        if (receiver.next_ < first) {
            Received lagged;
            lagged.missed = first - receiver.next_;
            receiver.next_ = first;
            return lagged;
        }
        if (receiver.next_ < next) {
            Received got;
            got.text = ring[receiver.next_ - first];
            ++receiver.next_;
            return got;
        }
        if (closed) {
            Received end;
            end.closed = true;
            return end;
        }
        return std::nullopt;
    }

    // The caller holds mutex. The list is swapped out first because a waiter for whom take() has
    // nothing is pushed back into it during the loop.
    void wake() {
        std::vector<Waiter> woken;
        woken.swap(waiters);
        for (Waiter& waiter : woken) {
            std::optional<Received> got = take(*waiter.receiver);
            if (got)
                waiter.parked->complete([&] { return std::move(*got); });
            else
                waiters.push_back(std::move(waiter));
        }
    }
};

}  // namespace detail

BroadcastSender::BroadcastSender(std::size_t capacity)
    : core_(std::make_shared<detail::BroadcastCore>(capacity)) {}

BroadcastSender::~BroadcastSender() {
    if (!core_)
        return;
    std::lock_guard lock(core_->mutex);
    core_->closed = true;
    core_->wake();
}

void BroadcastSender::send(SharedText text) {
    std::lock_guard lock(core_->mutex);
    if (core_->receivers == 0)
        return;
    // The ring, next and first must agree before wake(), because take() finds texts by them.
    core_->ring.push_back(std::move(text));
    ++core_->next;
    if (core_->ring.size() > core_->capacity) {
        core_->ring.pop_front();
        ++core_->first;
    }
    core_->wake();
}

BroadcastReceiver BroadcastSender::subscribe() const {
    std::lock_guard lock(core_->mutex);
    ++core_->receivers;
    return BroadcastReceiver(core_, core_->next);
}

std::size_t BroadcastSender::receiver_count() const {
    std::lock_guard lock(core_->mutex);
    return core_->receivers;
}

BroadcastReceiver::BroadcastReceiver(std::shared_ptr<detail::BroadcastCore> core,
                                     std::uint64_t next)
    : core_(std::move(core)), next_(next) {}

// Waiters record the receiver's address, so a receiver must stay in place while its recv() waits.
BroadcastReceiver::BroadcastReceiver(BroadcastReceiver&& other) noexcept
    : core_(std::move(other.core_)), next_(other.next_) {}

BroadcastReceiver& BroadcastReceiver::operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
        BroadcastReceiver old(std::move(*this));
        core_ = std::move(other.core_);
        next_ = other.next_;
    }
    return *this;
}

BroadcastReceiver::~BroadcastReceiver() {
    if (!core_)
        return;
    std::lock_guard lock(core_->mutex);
    --core_->receivers;
    // Drops the raw pointers to this receiver, which wake() would otherwise follow after it is
    // gone.
    std::erase_if(core_->waiters, [this](const auto& waiter) { return waiter.receiver == this; });
}

asio::awaitable<Received> BroadcastReceiver::recv() {
    auto core = core_;
    // Named first: g++ 12 destroys a lambda prvalue argument inside co_await twice, which would
    // release `core` once too often.
    auto arm = [core, this](std::shared_ptr<Parked<Received>> parked) {
        std::unique_lock lock(core->mutex);
        if (std::optional<Received> got = core->take(*this)) {
            lock.unlock();
            parked->complete([&] { return std::move(*got); });
            return;
        }
        core->waiters.push_back({this, std::move(parked)});
    };
    co_return co_await park<Received>(std::move(arm));
}

// Ends a waiting recv() with closed set in its result but leaves the core's own flag alone, so a
// later recv() goes on from the same next_. With none waiting it does nothing and is not
// remembered.
void BroadcastReceiver::interrupt() {
    std::shared_ptr<Parked<Received>> parked;
    {
        std::lock_guard lock(core_->mutex);
        const auto it = std::find_if(core_->waiters.begin(), core_->waiters.end(),
                                     [this](const auto& waiter) { return waiter.receiver == this; });
        if (it == core_->waiters.end())
            return;
        parked = std::move(it->parked);
        core_->waiters.erase(it);
    }
    parked->complete([] {
        Received end;
        end.closed = true;
        return end;
    });
}

// Shares its position with recv(), so a text taken here is not delivered there again; nullopt
// means nothing new yet.
std::optional<Received> BroadcastReceiver::try_recv() {
    std::lock_guard lock(core_->mutex);
    return core_->take(*this);
}

}  // namespace kestu::base
