/*
 * Checks the contract between engine handles and the thread that drains their commands. Some tests
 * hold the receiving end of the channel and read the commands directly; some start
 * run_engine_thread by hand, so that they decide what is queued first; the rest use a full
 * EngineRun. Results come back either as a reply to a waiting call or through the status snapshot,
 * and several tests compare the two. The expected values depend on commands being taken in the
 * order they were sent.
 */
#include "engine/handle.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <variant>
#include <vector>

#include "base/runtime.hpp"
#include "engine/engine.hpp"
#include "engine_rig.hpp"

namespace kestu::engine {
namespace {

namespace asio = base::asio;
using testing::EngineRun;
using testing::InFlight;

// Zero-based position of Shutdown in EngineCommand. With 26 alternatives it is the last one, so an
// alternative added before it changes this number.
constexpr std::size_t kShutdownKind = 25;

// Gives the handle a fresh StatusSlot of its own. Tests that pass another slot to
// run_engine_thread must therefore judge the engine by its replies, not by handle.status().
EngineHandle handle_over(base::Sender<EngineCommand> sender) {
    return EngineHandle(std::move(sender), std::make_shared<StatusSlot>());
}

TEST(EngineCommandTest, KindsAreNumberedInOrder) {
    EXPECT_EQ(std::variant_size_v<EngineCommand>, 26u);
    // GetStatus carries the sending half of a one-shot channel, so a channel is needed just to
    // build the command.
    auto [reply, answer] = base::make_oneshot<EngineStatus>();
    EXPECT_EQ(EngineCommand(command::SetVolume{0.5}).index(), 8u);
    EXPECT_EQ(EngineCommand(command::GetStatus{std::move(reply)}).index(), 10u);
    EXPECT_EQ(EngineCommand(command::ClearQueue{}).index(), 12u);
    EXPECT_EQ(EngineCommand(command::Shutdown{}).index(), kShutdownKind);
}

TEST(EngineHandleTest, OnlyTheLastHandleSendsShutdownAndOnlyOnce) {
    auto [sender, receiver] = base::make_unbounded_channel<EngineCommand>();
    std::optional<EngineHandle> first(handle_over(std::move(sender)));
    std::optional<EngineHandle> clone(*first);
    std::vector<EngineHandle> more(3, *first);

    clone.reset();
    more.clear();
    // Empty, not Closed, shows two things: releasing four of the five handles sent nothing, and
    // the remaining one still keeps the channel open.
    EXPECT_EQ(receiver.try_recv().error(), base::TryRecvError::Empty);

    // A command sent just before the last release has to come out ahead of the Shutdown which that
    // release sends.
    first->set_volume(0.5);
    first.reset();
    auto volume = receiver.try_recv();
    ASSERT_TRUE(volume.has_value());
    EXPECT_EQ(volume->index(), 8u);
    auto shutdown = receiver.try_recv();
    ASSERT_TRUE(shutdown.has_value());
    EXPECT_EQ(shutdown->index(), kShutdownKind);
    // The sender went with the last handle: the channel is closed and empty.
    EXPECT_EQ(receiver.try_recv().error(), base::TryRecvError::Closed);
}

TEST(EngineHandleTest, HandlesReleasedOnOtherThreadsAtOnceSendOneShutdown) {
    auto [sender, receiver] = base::make_unbounded_channel<EngineCommand>();
    std::vector<std::thread> threads;
    {
        EngineHandle handle = handle_over(std::move(sender));
        for (int i = 0; i < 8; ++i) {
            // The mutable lambda lets its captured handle be moved into gone, whose scope ends on
            // the new thread. The original handle is released at the end of the enclosing block,
            // so it competes with the eight copies to be last.
            threads.emplace_back(
                [copy = handle]() mutable { EngineHandle gone = std::move(copy); });
        }
    }
    // Join before draining: try_recv also stops the loop below on an empty channel, so a Shutdown
    // sent late would go uncounted.
    for (auto& thread : threads) {
        thread.join();
    }
    std::size_t shutdowns = 0;
    while (auto command = receiver.try_recv()) {
        shutdowns += command->index() == kShutdownKind ? 1 : 0;
    }
    EXPECT_EQ(shutdowns, 1u);
}

TEST(EngineHandleTest, AfterTheEngineThreadEndedWaitsFailAndStatusKeepsTheLastSnapshot) {
    EngineRun engine(EngineOptions{});
    const EngineHandle handle = engine.handle();  // keeps the handle alive past the engine
    handle.set_volume(0.25);
    // Waiting for this reply proves that the engine has handled SetVolume, so 0.25 is in the
    // snapshot before the shutdown begins.
    ASSERT_TRUE(handle.get_status().has_value());

    // Shutdown through the test's own sender ends the engine while handles remain.
    ASSERT_TRUE(engine.raw().try_send(command::Shutdown{}).has_value());
    engine.shut_down();

    EXPECT_EQ(handle.play(), std::unexpected(std::string("Engine thread closed")));
    EXPECT_EQ(handle.get_status().error(), "Engine thread closed");
    EXPECT_EQ(handle.remove_from_queue(0).error(), "Engine thread closed");
    // These two calls return no result, so a closed engine can show only in the snapshot: volume
    // stays 0.25, not 0.9, and the queue length stays 0, not 1.
    handle.set_volume(0.9);  // returns normally, changes nothing
    handle.add_to_queue(testing::entry("/x.flac"), false);
    EXPECT_EQ(handle.status().volume, 0.25);
    EXPECT_EQ(handle.status().queue_length, 0u);
}

TEST(EngineHandleTest, ACommandQueuedBehindShutdownIsNeverAnswered) {
    auto [sender, receiver] = base::make_unbounded_channel<EngineCommand>();
    // Copied before the original is moved into the handle, so that Shutdown can be queued while
    // the handle is still alive.
    auto raw = sender;
    const EngineHandle handle = handle_over(std::move(sender));
    ASSERT_TRUE(raw.try_send(command::Shutdown{}).has_value());
    // Queued before the engine runs, so it is behind the Shutdown.
    InFlight<CommandResult> play([&] { return handle.async_play(); });

    std::thread engine([receiver = std::move(receiver)]() mutable {
        run_engine_thread(std::move(receiver), std::make_shared<StatusSlot>());
    });
    engine.join();
    // This error differs from "Engine thread closed": here the command did enter the channel, but
    // its reply sender was dropped without an answer.
    EXPECT_EQ(play.finish(), std::unexpected(std::string("Response channel closed")));
}

TEST(EngineHandleTest, InitialSnapshotAndTheStoredVolume) {
    EngineRun engine(EngineOptions{});
    const EngineHandle& handle = engine.handle();
    EXPECT_EQ(handle.status(), EngineStatus{});
    EXPECT_EQ(handle.status().volume, 1.0);
    EXPECT_EQ(handle.status().state, PlaybackState::Stopped);

    handle.set_output_config({std::string("Speakers"), 40, true, output::OutputBackend::Shared});
    handle.set_volume(0.6);
    const auto answered = handle.get_status();
    ASSERT_TRUE(answered.has_value());
    EXPECT_EQ(answered->volume, 0.6);
    // Published before the reply.
    EXPECT_EQ(handle.status(), *answered);
}

TEST(EngineHandleTest, QueueAnswersWithoutAudio) {
    EngineRun engine(EngineOptions{});
    const EngineHandle& handle = engine.handle();
    handle.add_to_queue(testing::entry("/music/a.flac", "A"), false);
    handle.add_to_queue(testing::entry("/music/b.flac", "B"), false);

    // The queue is A at 0 and B at 1, so index 2 is one past the end. Moving an entry onto itself
    // is refused too, although index 1 is valid; only the move from 0 to 1 changes the order, to
    // B, A.
    EXPECT_EQ(handle.remove_from_queue(2), false);
    EXPECT_EQ(handle.move_in_queue(1, 1), false);
    EXPECT_EQ(handle.move_in_queue(0, 5), false);
    EXPECT_EQ(handle.move_in_queue(0, 1), true);
    EXPECT_TRUE(handle.play_index(2).has_value());  // beyond the queue: success, nothing starts
    EXPECT_TRUE(handle.previous().has_value());     // no current entry: nothing
    EXPECT_TRUE(handle.pause().has_value());
    EXPECT_TRUE(handle.seek(core::Duration::from_secs(3)).has_value());

    const EngineStatus status = handle.status();
    EXPECT_EQ(status.state, PlaybackState::Stopped);
    ASSERT_EQ(status.queue.size(), 2u);
    EXPECT_EQ(status.queue[0].path, "/music/b.flac");
    EXPECT_EQ(status.queue[1].title, "A");
    EXPECT_EQ(status.queue_length, 2u);
    // Still empty, so neither play_index(2) nor previous() picked an entry.
    EXPECT_EQ(status.current_index, std::nullopt);

    EXPECT_EQ(handle.remove_from_queue(0), true);
    EXPECT_EQ(handle.status().queue_length, 1u);
}

TEST(EngineHandleTest, ConcurrentStatusRequestsEachGetTheirOwnSnapshot) {
    EngineRun engine(EngineOptions{});
    const EngineHandle& handle = engine.handle();
    std::vector<std::thread> callers;
    // Every slot starts as an error, so a caller that never stored its answer fails the check
    // below. Each thread writes only its own element, and the vector is not resized while they
    // run.
    std::vector<ReplyResult<EngineStatus>> answers(8, std::unexpected(std::string("unset")));
    for (std::size_t i = 0; i < answers.size(); ++i) {
        callers.emplace_back([&, i] {
            // All callers set the same volume, so the expected 0.5 holds however their commands
            // interleave.
            handle.set_volume(0.5);
            answers[i] = handle.get_status();
        });
    }
    for (auto& caller : callers) {
        caller.join();
    }
    for (const auto& answer : answers) {
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->volume, 0.5);  // each caller's SetVolume came before its request
    }
}

TEST(EngineHandleTest, AsyncCallersNeverBlockTheRuntimeThreads) {
    auto [sender, receiver] = base::make_unbounded_channel<EngineCommand>();
    std::optional<EngineHandle> handle(handle_over(std::move(sender)));
    base::Runtime runtime(1, 1);

    // With the engine not yet running, a waiting request suspends; the one worker stays free.
    std::promise<ReplyResult<EngineStatus>> answered;
    runtime.spawn([&]() -> asio::awaitable<void> {
        answered.set_value(co_await handle->async_get_status());
    });
    const int free_worker = runtime.block_on([]() -> asio::awaitable<int> { co_return 42; }());
    EXPECT_EQ(free_worker, 42);

    std::thread engine([receiver = std::move(receiver)]() mutable {
        run_engine_thread(std::move(receiver), std::make_shared<StatusSlot>());
    });
    // Blocks the test thread until the spawned coroutine has its answer, so that coroutine is past
    // its use of handle before the reset below.
    auto status = answered.get_future().get();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->state, PlaybackState::Stopped);
    EXPECT_TRUE(runtime.block_on(handle->async_play()).has_value());
    // The queue is empty, so even index 0 is out of range and the answer is false.
    EXPECT_EQ(runtime.block_on(handle->async_move_in_queue(0, 0)), false);

    // Must come before the join, which would otherwise wait for a Shutdown that nobody has sent.
    handle.reset();  // the last handle: Shutdown ends the engine thread
    engine.join();
}

}  // namespace
}  // namespace kestu::engine
