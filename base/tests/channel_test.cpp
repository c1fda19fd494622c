/*
 * Exercises the one-shot reply pair and the bounded and unbounded channels, both from plain
 * threads and from coroutines run on a Runtime. A typical test makes a tx/rx pair, hands one end
 * to a jthread or a coroutine and checks what the other end sees. Closing is done by destroying an
 * end, often by moving it into a short-lived local called gone. Latches hold one side back until
 * the other is about to wait. Failures come back as values, and error_of pulls the error out for
 * comparison.
 */
#include "base/channel.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "base/oneshot.hpp"
#include "base/runtime.hpp"

namespace kestu::base {
namespace {

using namespace std::chrono_literals;

// Run through block_on, this gives the thread that executes the runtime's coroutines, to be
// compared with the thread found after a suspension.
asio::awaitable<std::thread::id> current_thread() {
    co_return std::this_thread::get_id();
}

// The error held by `result`; nullopt for a value, so an unexpected success fails cleanly.
template <class T, class E>
std::optional<E> error_of(const std::expected<T, E>& result) {
    if (result)
        return std::nullopt;
    // Calling error() on an expected that holds a value is undefined, hence the early return
    // above.
    return result.error();
}

// ---- one-shot replies ----

TEST(OneShotTest, DeliversAValueToABlockingWaiterOnAnotherThread) {
    auto [tx, rx] = make_oneshot<std::string>();
    std::jthread sender([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("reply")); });
    EXPECT_EQ(rx.wait(), "reply");
    // The value is taken once.
    sender.join();
    // A second wait comes back empty instead of blocking for a reply that was already handed out.
    EXPECT_FALSE(rx.wait().has_value());
}

TEST(OneShotTest, DeliversAValueToASuspendedCoroutineOnItsExecutor) {
    Runtime runtime(1, 1);
    const auto worker = runtime.block_on(current_thread());
    auto [tx, rx] = make_oneshot<int>();
    std::latch waiting(1);

    // The sender holds off until the coroutine counts down right before its async_wait. The count
    // comes before the co_await, so this makes a real suspension likely but does not guarantee it;
    // the result must be the same either way.
    std::jthread sender([&waiting, tx = std::move(tx)]() mutable {
        waiting.wait();
        EXPECT_TRUE(tx.send(7));
    });
    // The receiver is a parameter, so it moves into the coroutine frame. The captured references
    // live in the lambda object, which outlasts the coroutine because block_on waits for it here.
    auto task =
        [&](OneShotReceiver<int> reply) -> asio::awaitable<std::pair<int, std::thread::id>> {
        waiting.count_down();
        auto value = co_await reply.async_wait();
        // A closed reply would turn into -1 and fail the comparison with 7.
        co_return std::pair(value.value_or(-1), std::this_thread::get_id());
    };
    auto [value, resumed_on] = runtime.block_on(task(std::move(rx)));
    EXPECT_EQ(value, 7);
    EXPECT_EQ(resumed_on, worker);
}

TEST(OneShotTest, SenderDroppedWithoutSendingIsClosedOnBothPaths) {
    {
        auto [tx, rx] = make_oneshot<int>();
        // The body never touches tx; the capture is destroyed when the thread's function goes, and
        // that alone must end the wait.
        std::jthread dropper([tx = std::move(tx)] {});
        EXPECT_FALSE(rx.wait().has_value());
    }
    {
        Runtime runtime(1, 1);
        auto [tx, rx] = make_oneshot<int>();
        std::latch waiting(1);
        std::jthread dropper([&waiting, tx = std::move(tx)]() mutable {
            waiting.wait();
            // Moving tx into a local destroys the sender only after the coroutine has signalled,
            // so the close should find it waiting.
            auto gone = std::move(tx);
        });
        auto task = [&](OneShotReceiver<int> reply) -> asio::awaitable<bool> {
            waiting.count_down();
            co_return (co_await reply.async_wait()).has_value();
        };
        EXPECT_FALSE(runtime.block_on(task(std::move(rx))));
    }
}

TEST(OneShotTest, SendFailsWhenTheReceiverIsGoneOrAfterTheFirstSend) {
    {
        auto [tx, rx] = make_oneshot<int>();
        { auto gone = std::move(rx); }
        EXPECT_FALSE(tx.send(1));
    }
    {
        auto [tx, rx] = make_oneshot<int>();
        EXPECT_TRUE(tx.send(1));
        // The refused second send must leave the first value in place: the wait below still yields
        // 1.
        EXPECT_FALSE(tx.send(2));
        EXPECT_EQ(rx.wait(), 1);
    }
}

TEST(OneShotTest, WaitForTimesOutAndCanWaitAgain) {
    auto [tx, rx] = make_oneshot<int>();
    // A timeout does not use up the receiver, so the same rx can take the 3 sent afterwards. The
    // one-hour limits below would show as a hang if a ready value or a closed state were not
    // reported at once.
    EXPECT_EQ(error_of(rx.wait_for(1ms)), WaitTimeoutError::Timeout);
    tx.send(3);
    EXPECT_EQ(rx.wait_for(1h), 3);
    // Closed although tx still lives, because the single value has already been taken.
    EXPECT_EQ(error_of(rx.wait_for(1h)), WaitTimeoutError::Closed);
}

// ---- channels ----

TEST(ChannelTest, DeliversInOrderBoundedAndUnbounded) {
    for (bool bounded : {true, false}) {
        // Capacity 100 equals the number of values sent, so the same loop fills both kinds without
        // meeting Full.
        auto [tx, rx] = bounded ? make_channel<int>(100) : make_unbounded_channel<int>();
        for (int i = 0; i < 100; ++i)
            ASSERT_TRUE(tx.try_send(i));
        for (int i = 0; i < 100; ++i)
            ASSERT_EQ(rx.try_recv(), i);
        EXPECT_EQ(error_of(rx.try_recv()), TryRecvError::Empty);
        EXPECT_EQ(error_of(rx.recv_for(1ms)), RecvTimeoutError::Timeout);
    }
}

TEST(ChannelTest, BoundedTrySendReportsFullUntilThereIsRoom) {
    auto [tx, rx] = make_channel<int>(2);
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_TRUE(tx.try_send(2));
    // The refused 3 is not queued. Receiving 1 frees one of the two slots, the retry succeeds, and
    // the order stays 1, 2, 3.
    EXPECT_EQ(error_of(tx.try_send(3)), SendError::Full);
    EXPECT_EQ(rx.recv(), 1);
    EXPECT_TRUE(tx.try_send(3));
    EXPECT_EQ(rx.recv(), 2);
    EXPECT_EQ(rx.recv(), 3);

    EXPECT_THROW(make_channel<int>(0), std::invalid_argument);
}

TEST(ChannelTest, ClosesWhenTheLastSenderGoesAfterDraining) {
    auto [tx, rx] = make_unbounded_channel<std::string>();
    // A copied sender keeps the channel open by itself, so dropping tx alone must not close it.
    auto second = tx;
    ASSERT_TRUE(tx.try_send("a"));
    ASSERT_TRUE(second.try_send("b"));
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.try_recv(), "a");
    EXPECT_EQ(rx.try_recv(), "b");
    EXPECT_EQ(error_of(rx.try_recv()), TryRecvError::Empty);  // `second` still open
    ASSERT_TRUE(second.try_send("c"));
    { auto gone = std::move(second); }
    EXPECT_EQ(rx.recv(), "c");
    EXPECT_EQ(rx.recv(), std::nullopt);
    EXPECT_EQ(error_of(rx.try_recv()), TryRecvError::Closed);
    EXPECT_EQ(error_of(rx.recv_for(1h)), RecvTimeoutError::Closed);
}

TEST(ChannelTest, ReceiverGoneFailsSendsAndReleasesQueuedValues) {
    // The queued value is itself a reply sender, so its destruction can be observed from outside
    // through reply_rx.
    auto [tx, rx] = make_unbounded_channel<OneShotSender<int>>();
    auto [reply_tx, reply_rx] = make_oneshot<int>();
    ASSERT_TRUE(tx.try_send(std::move(reply_tx)));
    { auto gone = std::move(rx); }

    // The queued value was destroyed, so whoever waits on its reply learns it will never come.
    EXPECT_FALSE(reply_rx.wait().has_value());
    auto [other_tx, other_rx] = make_oneshot<int>();
    // A failed send still uses up its argument: other_tx is destroyed, so the wait on other_rx
    // ends without a value.
    EXPECT_EQ(error_of(tx.try_send(std::move(other_tx))), SendError::Closed);
    EXPECT_FALSE(other_rx.wait().has_value());
    EXPECT_EQ(error_of(tx.send(make_oneshot<int>().first)), SendError::Closed);
}

TEST(ChannelTest, SenderBlockedOnAFullChannelFailsWhenTheReceiverGoes) {
    auto [tx, rx] = make_channel<int>(1);
    ASSERT_TRUE(tx.try_send(1));
    std::latch about_to_block(1);
    // The slot is already taken by 1, so send(2) cannot complete. The latch only shows that the
    // call is near; whether the receiver goes before or during it, the answer must be Closed.
    std::jthread sender([&about_to_block, tx = tx]() mutable {
        about_to_block.count_down();
        EXPECT_EQ(error_of(tx.send(2)), SendError::Closed);
    });
    about_to_block.wait();
    { auto gone = std::move(rx); }
}

TEST(ChannelTest, BlockingEndsWakeEachOtherAcrossThreads) {
    auto [tx, rx] = make_channel<int>(1);
    // The sender outruns the receiver and blocks on the full channel; the receiver blocks on the
    // empty one; each is woken by the other, and finally by the close.
    std::jthread producer([tx = std::move(tx)]() mutable {
        for (int i = 0; i < 1000; ++i)
            ASSERT_TRUE(tx.send(i));
    });
    std::vector<int> received;
    // The loop ends once the producer's tx is destroyed with its thread function and the queue is
    // drained.
    while (auto value = rx.recv())
        received.push_back(*value);
    std::vector<int> expected(1000);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(received, expected);
}

TEST(ChannelTest, AsyncRecvSuspendsAndResumesOnTheCoroutinesExecutor) {
    Runtime runtime(1, 1);
    const auto worker = runtime.block_on(current_thread());
    auto [tx, rx] = make_channel<int>(4);

    // A resumption on the wrong thread returns a list holding just -1, which can never equal the
    // expected 0 to 499.
    auto consume = [worker](Receiver<int> rx) -> asio::awaitable<std::vector<int>> {
        std::vector<int> received;
        while (auto value = co_await rx.async_recv()) {
            if (std::this_thread::get_id() != worker)
                co_return std::vector<int>{-1};
            received.push_back(*value);
        }
        co_return received;
    };
    // With 500 values and 4 slots the producer cannot finish ahead of the consumer, so both sides
    // keep having to make progress in turn.
    std::jthread producer([tx = std::move(tx)]() mutable {
        for (int i = 0; i < 500; ++i)
            ASSERT_TRUE(tx.send(i));
    });
    auto received = runtime.block_on(consume(std::move(rx)));
    std::vector<int> expected(500);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(received, expected);
}

TEST(ChannelTest, ManyProducersKeepTheirOwnOrder) {
    constexpr int kProducers = 8;
    constexpr int kEach = 2000;
    Runtime runtime(2, 1);
    auto [tx, rx] = make_channel<std::pair<int, int>>(16);

    auto consume = [](Receiver<std::pair<int, int>> rx) -> asio::awaitable<bool> {
        std::map<int, int> next;
        int total = 0;
        while (auto item = co_await rx.async_recv()) {
            auto [producer, seq] = *item;
            // A new map entry starts at 0, so each producer must count 0, 1, 2 and so on, while
            // different producers may interleave freely. Getting 2 right after 0 from the same
            // producer returns false.
            if (next[producer]++ != seq)
                co_return false;
            ++total;
        }
        // The total of 8 * 2000 = 16000 catches values lost at the end of a producer's run, which
        // the sequence check cannot see.
        co_return total == kProducers* kEach;
    };
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([p, tx = tx]() mutable {
            for (int i = 0; i < kEach; ++i) {
                // Mix both ways of sending.
                if (i % 2 == 0) {
                    ASSERT_TRUE(tx.send({p, i}));
                } else {
                    std::expected<void, SendError> sent;
                    // Only Full is worth retrying; Closed leaves the loop and fails the assertion
                    // below.
                    while (!(sent = tx.try_send({p, i})) && sent.error() == SendError::Full) {
                        std::this_thread::yield();
                    }
                    ASSERT_TRUE(sent);
                }
            }
        });
    }
    { auto gone = std::move(tx); }
    // The original tx had to go first: consume stops only when the last sender is gone, so keeping
    // it would make this wait forever.
    EXPECT_TRUE(runtime.block_on(consume(std::move(rx))));
}

TEST(ChannelTest, AWaitParkedWhenItsRuntimeIsDestroyedIsReleased) {
    auto [tx, rx] = make_unbounded_channel<int>();
    auto [reply_tx, reply_rx] = make_oneshot<int>();
    {
        Runtime runtime(1, 1);
        std::latch started(2);
        // Here rx is a capture and not a parameter, so it belongs to the lambda object, which must
        // stay alive as long as the coroutine does.
        runtime.spawn([&started, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
            started.count_down();
            co_await rx.async_recv();
        });
        runtime.spawn(
            [&started, reply_rx = std::move(reply_rx)]() mutable -> asio::awaitable<void> {
                started.count_down();
                co_await reply_rx.async_wait();
            });
        // Both coroutines must have started before the block ends and destroys the runtime under
        // them.
        started.wait();
    }
    // The destroyed coroutines took their receivers with them: nothing is completed on the dead
    // runtime, and nothing is left behind (the leak checker would see a frame kept alive).
    EXPECT_EQ(error_of(tx.try_send(1)), SendError::Closed);
    EXPECT_FALSE(reply_tx.send(1));
}

}  // namespace
}  // namespace kestu::base
