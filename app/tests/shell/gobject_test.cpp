// Jobs for the main context: at once on the thread that runs its loop, else queued for it, also
// while no loop runs yet.
#include "app/shell/gobject.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kestu::app::shell {
namespace {

TEST(RunOnMain, AnotherThreadsJobWaitsForTheLoopEvenBeforeItRuns) {
    const std::thread::id main_thread = std::this_thread::get_id();
    std::atomic<int> runs{0};
    std::thread::id ran_on;
    std::thread worker([&] {
        run_on_main([&] {
            ran_on = std::this_thread::get_id();
            ++runs;
        });
    });
    worker.join();
    EXPECT_EQ(runs.load(), 0);  // not run by the worker itself

    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(ran_on, main_thread);

    // On the thread that owns the context, at once.
    ASSERT_TRUE(g_main_context_acquire(nullptr));
    run_on_main([&] { ++runs; });
    EXPECT_EQ(runs.load(), 2);
    g_main_context_release(nullptr);
}

}  // namespace
}  // namespace kestu::app::shell
