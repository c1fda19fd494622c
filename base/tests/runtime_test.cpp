#include "base/runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/channel.hpp"
#include "base/oneshot.hpp"

namespace kestu::base {
namespace {

using namespace std::chrono_literals;

asio::awaitable<std::thread::id> current_thread() {
    co_return std::this_thread::get_id();
}

TEST(RuntimeTest, BlockOnReturnsTheTaskResult) {
    Runtime runtime(2, 1);
    auto answer = []() -> asio::awaitable<int> { co_return 42; };
    EXPECT_EQ(runtime.block_on(answer()), 42);

    // Neither default-constructible nor copyable.
    struct Token {
        explicit Token(std::string text) : text(std::move(text)) {}
        Token(Token&&) = default;
        std::string text;
    };
    auto token = []() -> asio::awaitable<Token> { co_return Token("moved through"); };
    EXPECT_EQ(runtime.block_on(token()).text, "moved through");

    auto fails = []() -> asio::awaitable<int> {
        throw std::runtime_error("bad");
        co_return 0;
    };
    EXPECT_THROW(runtime.block_on(fails()), std::runtime_error);

    EXPECT_NE(runtime.block_on(current_thread()), std::this_thread::get_id());
}

TEST(RuntimeTest, BlockOnFromAWorkerFailsInsteadOfDeadlocking) {
    Runtime runtime(1, 1);
    auto [tx, rx] = make_oneshot<bool>();
    runtime.spawn([&runtime, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
        bool refused = false;
        try {
            runtime.block_on(current_thread());
        } catch (const std::system_error& e) {
            refused = e.code() == std::errc::resource_deadlock_would_occur;
        }
        tx.send(refused);
        co_return;
    });
    EXPECT_EQ(rx.wait(), true);
}

TEST(RuntimeTest, RunBlockingLeavesTheOnlyWorkerFreeAndResumesOnIt) {
    Runtime runtime(1, 1);
    const std::thread::id worker = runtime.block_on(current_thread());

    std::latch job_started(1);
    std::latch release_job(1);
    struct Seen {
        int result = 0;
        std::thread::id job_thread;
        std::thread::id resumed_on;
    };
    auto [tx, rx] = make_oneshot<Seen>();
    runtime.spawn([&, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
        Seen seen;
        seen.result = co_await runtime.run_blocking([&] {
            seen.job_thread = std::this_thread::get_id();
            job_started.count_down();
            release_job.wait();
            return 42;
        });
        seen.resumed_on = std::this_thread::get_id();
        tx.send(seen);
    });

    job_started.wait();
    // The job is parked on the blocking pool; the single worker must still run this.
    runtime.block_on([&]() -> asio::awaitable<void> {
        release_job.count_down();
        co_return;
    }());

    auto seen = rx.wait();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->result, 42);
    EXPECT_NE(seen->job_thread, worker);
    EXPECT_EQ(seen->resumed_on, worker);
}

TEST(RuntimeTest, RunBlockingCarriesVoidAndExceptions) {
    Runtime runtime(1, 1);
    auto task = [&]() -> asio::awaitable<std::string> {
        bool ran = false;
        co_await runtime.run_blocking([&] { ran = true; });
        if (!ran)
            co_return "void job did not run";
        try {
            co_await runtime.run_blocking([]() -> int { throw std::runtime_error("job broke"); });
        } catch (const std::runtime_error& e) {
            co_return e.what();
        }
        co_return "no exception";
    };
    EXPECT_EQ(runtime.block_on(task()), "job broke");
}

// The blocking pool starts a few threads with the runtime and the rest as jobs find them busy:
// as many jobs as the pool's size still run side by side (each waits for all the others), and
// one more waits for a free thread instead of starting a thread past the size.
TEST(RuntimeTest, BlockingJobsUpToThePoolSizeRunSideBySide) {
    constexpr std::size_t kSize = 9;
    Runtime runtime(2, kSize);
    std::latch all_running(kSize);
    std::atomic<std::size_t> running{0};
    std::atomic<std::size_t> most{0};
    const auto job = [&](bool waits) {
        const std::size_t now = running.fetch_add(1) + 1;
        for (std::size_t seen = most.load(); seen < now && !most.compare_exchange_weak(seen, now);) {
        }
        if (waits) {
            all_running.arrive_and_wait();
        }
        running.fetch_sub(1);
    };
    std::vector<std::future<void>> done;
    for (std::size_t i = 0; i <= kSize; ++i) {
        const bool waits = i < kSize;
        done.push_back(asio::co_spawn(
            runtime.executor(),
            [&, waits]() -> asio::awaitable<void> {
                co_await runtime.run_blocking([&, waits] { job(waits); });
            },
            asio::use_future));
    }
    for (auto& one : done) {
        ASSERT_EQ(one.wait_for(10s), std::future_status::ready);
        one.get();
    }
    EXPECT_EQ(most.load(), kSize);
}

// Reads standard error through a pipe, so a test can wait for a line written by another thread.
class StderrPipe {
  public:
    StderrPipe() {
        EXPECT_EQ(pipe(fds_), 0);
        saved_ = dup(STDERR_FILENO);
        dup2(fds_[1], STDERR_FILENO);
    }
    ~StderrPipe() {
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        close(fds_[0]);
        close(fds_[1]);
    }
    std::string read_line() {
        std::string line;
        char c = 0;
        while (read(fds_[0], &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }

  private:
    int fds_[2] = {-1, -1};
    int saved_ = -1;
};

TEST(RuntimeTest, AnExceptionEscapingATaskIsReportedAndTheRuntimeCarriesOn) {
    Runtime runtime(1, 1);
    StderrPipe err;

    runtime.spawn([]() -> asio::awaitable<void> {
        throw std::runtime_error("boom");
        co_return;
    });
    EXPECT_EQ(err.read_line(), "task failed: boom");

    runtime.spawn([]() -> asio::awaitable<void> {
        throw 7;
        co_return;
    });
    EXPECT_EQ(err.read_line(), "task failed: unknown exception");

    // A plain handler that throws must not kill its worker either.
    asio::post(runtime.executor(), [] { throw std::logic_error("raw handler"); });
    EXPECT_EQ(err.read_line(), "task failed: raw handler");

    auto alive = []() -> asio::awaitable<int> { co_return 1; };
    EXPECT_EQ(runtime.block_on(alive()), 1);
}

TEST(RuntimeTest, SleepingSuspendsWithoutHoldingTheWorker) {
    Runtime runtime(1, 1);
    std::mutex mutex;
    std::vector<std::string> events;
    auto record = [&](std::string event) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    };

    std::latch long_sleep_started(1);
    // Never wakes during the test; the runtime destroys it at the end.
    runtime.spawn([&]() -> asio::awaitable<void> {
        record("long sleep");
        long_sleep_started.count_down();
        co_await sleep_for(24h);
        record("long sleep woke");
    });
    long_sleep_started.wait();

    runtime.block_on([&]() -> asio::awaitable<void> {
        record("short sleep");
        co_await sleep_for(1ms);
        record("short sleep woke");
    }());

    std::lock_guard lock(mutex);
    EXPECT_THAT(events, testing::ElementsAre("long sleep", "short sleep", "short sleep woke"));
}

// The thread of each step of a task that sleeps, waits for a blocking job and for a value sent
// from another thread.
asio::awaitable<std::vector<std::thread::id>> steps_of_a_task(Runtime& runtime, Receiver<int>& rx,
                                                              std::latch& waiting) {
    std::vector<std::thread::id> seen{std::this_thread::get_id()};
    co_await sleep_for(1ms);
    seen.push_back(std::this_thread::get_id());
    seen.push_back(co_await runtime.run_blocking([] { return std::this_thread::get_id(); }));
    seen.push_back(std::this_thread::get_id());
    waiting.count_down();
    co_await rx.async_recv();
    seen.push_back(std::this_thread::get_id());
    co_return seen;
}

TEST(RuntimeTest, EachLoopIsOneThreadOfItsOwnAndTasksOnItNeverLeaveIt) {
    constexpr std::size_t kLoops = 3;
    Runtime runtime(kLoops, 2);
    ASSERT_EQ(runtime.loop_count(), kLoops);

    struct Run {
        std::optional<Receiver<int>> rx;
        std::latch waiting{1};
        std::future<std::vector<std::thread::id>> steps;
    };
    std::vector<Sender<int>> senders;
    std::vector<std::unique_ptr<Run>> runs;
    for (std::size_t i = 0; i < kLoops; ++i) {
        auto [tx, rx] = make_unbounded_channel<int>();
        senders.push_back(std::move(tx));
        auto run = std::make_unique<Run>();
        run->rx.emplace(std::move(rx));
        run->steps = asio::co_spawn(runtime.next_loop(),
                                    steps_of_a_task(runtime, *run->rx, run->waiting),
                                    asio::use_future);
        runs.push_back(std::move(run));
    }
    for (std::size_t i = 0; i < kLoops; ++i) {
        runs[i]->waiting.wait();
        ASSERT_TRUE(senders[i].send(1));
    }

    std::vector<std::thread::id> loop_threads;
    for (auto& run : runs) {
        const std::vector<std::thread::id> seen = run->steps.get();
        ASSERT_EQ(seen.size(), 5u);
        // Every resumption on the loop's one thread; only the blocking job ran elsewhere.
        EXPECT_THAT(seen, testing::ElementsAre(seen[0], seen[0], testing::Ne(seen[0]), seen[0],
                                               seen[0]));
        loop_threads.push_back(seen[0]);
    }
    EXPECT_THAT(loop_threads, testing::Not(testing::Contains(std::this_thread::get_id())));
    EXPECT_NE(loop_threads[0], loop_threads[1]);
    EXPECT_NE(loop_threads[1], loop_threads[2]);
    EXPECT_NE(loop_threads[0], loop_threads[2]);

    // Round-robin: the next turn is the first loop again.
    EXPECT_EQ(asio::co_spawn(runtime.next_loop(), current_thread(), asio::use_future).get(),
              loop_threads[0]);

    // A loop is a thread of the runtime: waiting on the runtime from it would wait for itself.
    auto from_a_loop = [&runtime]() -> asio::awaitable<bool> {
        try {
            runtime.block_on(current_thread());
        } catch (const std::system_error& e) {
            co_return e.code() == std::errc::resource_deadlock_would_occur;
        }
        co_return false;
    };
    EXPECT_TRUE(asio::co_spawn(runtime.next_loop(), from_a_loop(), asio::use_future).get());
}

TEST(RuntimeTest, ARuntimeOfOneWorkerIsItsOwnLoop) {
    Runtime runtime(1, 1);
    EXPECT_EQ(runtime.loop_count(), 1u);
    EXPECT_EQ(runtime.next_loop(), runtime.executor());
    EXPECT_EQ(asio::co_spawn(runtime.next_loop(), current_thread(), asio::use_future).get(),
              runtime.block_on(current_thread()));
}

TEST(RuntimeTest, AWaitParkedOnALoopIsReleasedWhenTheRuntimeGoes) {
    auto [tx, rx] = make_unbounded_channel<int>();
    {
        Runtime runtime(2, 1);
        std::latch started(1);
        asio::co_spawn(runtime.next_loop(),
                       [&started, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
                           started.count_down();
                           co_await rx.async_recv();
                       },
                       asio::detached);
        started.wait();
    }
    // The frame, and the receiver in it, went with the loop.
    auto sent = tx.try_send(1);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), SendError::Closed);
}

TEST(RuntimeTest, WorkLeftOnThePoolHoldingALoopsSocketGoesWithTheRuntime) {
    // A server's accept waits on the pool for a socket opened on a loop: when the runtime goes,
    // that wait is destroyed after the loops have stopped, and must not reach a loop's freed
    // services (ASan watches it).
    auto runtime = std::make_unique<Runtime>(2, 1);
    std::latch started(1);
    auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
        runtime->executor(), asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const asio::any_io_executor loop = runtime->next_loop();
    asio::co_spawn(
        runtime->executor(),
        [&started, acceptor = std::move(acceptor), loop]() -> asio::awaitable<void> {
            started.count_down();
            (void)co_await acceptor->async_accept(loop, asio::use_awaitable);
        },
        asio::detached);
    started.wait();
    std::this_thread::sleep_for(20ms);
    runtime.reset();
}

TEST(RuntimeTest, RejectsEmptyPoolsAndSharesOneRuntime) {
    EXPECT_THROW(Runtime(0, 1), std::invalid_argument);
    EXPECT_THROW(Runtime(1, 0), std::invalid_argument);

    EXPECT_EQ(&Runtime::shared(), &Runtime::shared());
    auto answer = []() -> asio::awaitable<int> { co_return 5; };
    EXPECT_EQ(Runtime::shared().block_on(answer()), 5);
}

}  // namespace
}  // namespace kestu::base
