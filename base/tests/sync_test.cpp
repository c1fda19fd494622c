// The coroutine waits across threads: coroutines on a pool of several workers and plain threads
// that set, send and release. Run under ThreadSanitizer too.
#include "base/sync.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.hpp"

namespace kestu::base {
namespace {

using namespace std::chrono_literals;

template <class T>
std::future<T> start(Runtime& runtime, asio::awaitable<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> future = promise->get_future();
    runtime.spawn([promise, task = std::move(task)]() mutable -> asio::awaitable<void> {
        promise->set_value(co_await std::move(task));
    });
    return future;
}

// Starts `copies` tasks of `make` at once and expects every one to finish true.
template <class Make>
void expect_all_succeed(Runtime& runtime, int copies, const Make& make) {
    std::vector<std::future<bool>> done;
    for (int i = 0; i < copies; ++i)
        done.push_back(start(runtime, make()));
    for (auto& d : done)
        EXPECT_TRUE(d.get());
}

TEST(AsyncMutexTest, OneHolderAtATimeAlsoAcrossWaits) {
    Runtime runtime(4, 1);
    AsyncMutex mutex;
    int inside = 0;  // plain on purpose: the mutex alone keeps it race-free
    int overlaps = 0;
    int total = 0;
    auto worker = [&]() -> asio::awaitable<bool> {
        for (int i = 0; i < 50; ++i) {
            AsyncMutex::Lock lock = co_await mutex.lock();
            overlaps += inside++;
            co_await sleep_for(50us);  // may resume on another thread, still holding the lock
            ++total;
            --inside;
        }
        co_return true;
    };
    expect_all_succeed(runtime, 8, worker);
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(total, 400);
}

TEST(NotifyTest, WaitsBeforeAndAfterTheSetCompleteAndWaitFirstNamesTheFirstSet) {
    Runtime runtime(2, 1);
    auto first = std::make_shared<Notify>();
    auto second = std::make_shared<Notify>();
    std::atomic<int> callbacks = 0;
    first->on_set([&] { ++callbacks; });

    auto wait = [](std::shared_ptr<Notify> n) -> asio::awaitable<bool> {
        co_await n->wait();
        co_return n->is_set();
    };
    auto before = start(runtime, wait(first));
    auto which = start(runtime, wait_first({first, second}, std::nullopt));
    std::jthread setter([first] { first->set(); });
    EXPECT_TRUE(before.get());
    EXPECT_EQ(which.get(), 0);
    setter.join();
    first->set();  // a second set changes nothing
    first->on_set([&] { ++callbacks; });  // already set: runs at once
    EXPECT_EQ(callbacks.load(), 2);
    EXPECT_TRUE(runtime.block_on(wait(first)));

    EXPECT_EQ(runtime.block_on(wait_first({second}, std::chrono::steady_clock::duration(10ms))), -1);
    EXPECT_FALSE(second->is_set());
}

TEST(SlotsTest, AtMostCountHoldersAndAnAbandonedWaitGetsNone) {
    Runtime runtime(4, 1);
    auto slots = std::make_shared<Slots>(2);
    std::atomic<int> holding = 0;
    std::atomic<int> most = 0;
    auto hold = [&]() -> asio::awaitable<bool> {
        for (int i = 0; i < 20; ++i) {
            Slots::Held held = co_await slots->acquire();
            if (!held)
                co_return false;
            const int now = ++holding;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            co_await sleep_for(100us);
            --holding;
        }
        co_return true;
    };
    expect_all_succeed(runtime, 6, hold);
    EXPECT_EQ(most.load(), 2);

    // Both slots taken: a wait given up answers none, and the slot it would have had goes on.
    Slots::Held a = runtime.block_on(slots->acquire());
    Slots::Held b = runtime.block_on(slots->acquire());
    auto abandon = std::make_shared<Notify>();
    auto given_up = start(runtime, slots->acquire(abandon));
    auto next = start(runtime, slots->acquire());
    abandon->set();
    EXPECT_TRUE(given_up.get() == nullptr);
    a.reset();
    EXPECT_TRUE(next.get() != nullptr);
}

TEST(WatchTest, ValuesVersionsAndTheSendersEnd) {
    Runtime runtime(2, 1);
    auto sender = std::make_unique<WatchSender>();
    WatchReceiver receiver = sender->subscribe();
    EXPECT_FALSE(receiver.borrow());
    sender->send(true);
    WatchReceiver copy = receiver;  // a receiver of its own, at the same version
    EXPECT_TRUE(runtime.block_on(receiver.changed()));  // stored before the wait: seen
    EXPECT_TRUE(receiver.borrow());
    const auto soon = [] { return std::chrono::steady_clock::now() + 10ms; };
    EXPECT_EQ(runtime.block_on(receiver.changed_until(soon())), WatchReceiver::Wait::Timeout);
    EXPECT_EQ(runtime.block_on(copy.changed_until(soon())), WatchReceiver::Wait::Changed);

    auto waiting = start(runtime, receiver.changed());
    std::jthread ender([&sender] { sender.reset(); });
    EXPECT_FALSE(waiting.get());
    EXPECT_EQ(runtime.block_on(copy.changed_until(soon())), WatchReceiver::Wait::Closed);
}

// A value sent between a timeout's firing and its wait's return is not lost: stopping at each
// step of the first wait in turn, the value is reported by that wait or by the next.
TEST(WatchTest, AValueSentAsAWaitTimesOutIsReportedByTheNextWait) {
    for (int steps = 0; steps < 12; ++steps) {
        SCOPED_TRACE(steps);
        asio::io_context io;
        WatchSender sender;
        WatchReceiver receiver = sender.subscribe();
        std::optional<WatchReceiver::Wait> first;
        std::optional<WatchReceiver::Wait> second;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                first = co_await receiver.changed_until(std::chrono::steady_clock::now());
                second = co_await receiver.changed_until(std::chrono::steady_clock::now() + 1h);
            },
            asio::detached);
        for (int i = 0; i < steps && io.run_one_for(100ms); ++i) {
        }
        sender.send(true);
        while (io.run_one_for(100ms)) {
        }
        ASSERT_TRUE(first.has_value());
        if (*first != WatchReceiver::Wait::Changed)
            EXPECT_EQ(second, WatchReceiver::Wait::Changed);
    }
}

TEST(BroadcastTest, EachReceiverReadsInOrderALaggingOneIsToldWhatItMissed) {
    Runtime runtime(2, 1);
    auto sender = std::make_unique<BroadcastSender>(4);
    const auto send = [&sender](std::string text) {
        sender->send(std::make_shared<const std::string>(std::move(text)));
    };
    send("nobody hears this");
    BroadcastReceiver fast = sender->subscribe();
    BroadcastReceiver slow = sender->subscribe();
    EXPECT_EQ(sender->receiver_count(), 2u);

    auto read = [](BroadcastReceiver& r, int count) -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> got;
        while (static_cast<int>(got.size()) < count) {
            Received one = co_await r.recv();
            if (one.closed)
                break;
            got.push_back(one.text ? *one.text : "missed " + std::to_string(one.missed));
        }
        co_return got;
    };
    // Read while another thread sends; three fit the ring, so nothing is missed.
    auto fast_reads = start(runtime, read(fast, 3));
    std::jthread([&send] {
        for (const char* text : {"0", "1", "2"})
            send(text);
    }).join();
    EXPECT_EQ(fast_reads.get(), (std::vector<std::string>{"0", "1", "2"}));
    for (const char* text : {"3", "4", "5"})
        send(text);
    // Six sent into a ring of four: the two oldest are gone for the receiver that read nothing.
    EXPECT_EQ(runtime.block_on(read(slow, 5)),
              (std::vector<std::string>{"missed 2", "2", "3", "4", "5"}));
    EXPECT_EQ(runtime.block_on(read(fast, 3)), (std::vector<std::string>{"3", "4", "5"}));

    // interrupt() from another thread ends a waiting recv as closed (it does nothing until the
    // recv waits, so it is repeated until it took).
    auto interrupted = start(runtime, fast.recv());
    std::jthread interrupter([&fast, &interrupted] {
        while (interrupted.wait_for(1ms) != std::future_status::ready)
            fast.interrupt();
    });
    interrupter.join();
    EXPECT_TRUE(interrupted.get().closed);

    // The sender's end closes every receiver once it has read what was sent.
    send("last");
    sender.reset();
    EXPECT_EQ(runtime.block_on(read(slow, 5)), std::vector<std::string>{"last"});
    const std::optional<Received> after = slow.try_recv();
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(after->closed);
}

}  // namespace
}  // namespace kestu::base
