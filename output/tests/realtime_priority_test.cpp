/*
 * Checks that registration raises a thread to SCHED_FIFO and returns a guard whose end restores
 * the earlier policy, with failures logged as warnings. A fake scheduler records the attempts, and
 * the last test uses the system's own. The log capture has to exist before registration, since the
 * checks read what was logged meanwhile.
 */
#include "output/realtime_priority.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <cerrno>
#include <vector>

#include "base/log_testing.hpp"

namespace kestu::output {
namespace {

// Grants or refuses scheduling changes and records each one.
class FakeScheduler final : public platform::ThreadScheduler {
  public:
    int refuse_raise = 0;
    int refuse_revert = 0;
    platform::SchedulingPolicy current{SCHED_OTHER, 0};
    std::vector<platform::SchedulingPolicy> sets;

    int get(platform::SchedulingPolicy& out) override {
        out = current;
        return 0;
    }
    int set(const platform::SchedulingPolicy& wanted) override {
        // Recorded before the refusal check, so refused attempts count as well.
        sets.push_back(wanted);
        // The wanted policy alone tells a raise from a revert, so a test must not start from
        // SCHED_FIFO.
        const bool raising = wanted.policy == SCHED_FIFO;
        if (const int error = raising ? refuse_raise : refuse_revert; error != 0) {
            return error;
        }
        current = wanted;
        return 0;
    }
};

TEST(MmcssTest, RegistrationLogsItsPriorityAndRevertsExactlyOnce) {
    log::testing::Capture capture;
    FakeScheduler scheduler;
    // A starting policy other than SCHED_OTHER shows that the revert restores what was found, not
    // a fixed default.
    scheduler.current = {SCHED_BATCH, 0};
    {
        auto guard = register_mmcss(scheduler);
        ASSERT_TRUE(guard);
        EXPECT_EQ(scheduler.current.policy, SCHED_FIFO);
        EXPECT_TRUE(capture.contains("[AUDIO DIAG] MMCSS registered: Pro Audio (sched_priority="));
        // Both the moved-from guard and this one are destroyed at the end of the scope, yet just
        // one further set may follow.
        auto moved = std::move(*guard);  // moving does not revert
        EXPECT_EQ(scheduler.sets.size(), 1u);
    }
    ASSERT_EQ(scheduler.sets.size(), 2u);
    EXPECT_EQ(scheduler.sets[1], (platform::SchedulingPolicy{SCHED_BATCH, 0}));
    EXPECT_EQ(scheduler.current.policy, SCHED_BATCH);
}

TEST(MmcssTest, RefusedRegistrationWarnsOnceAndRevertsNothing) {
    log::testing::Capture capture;
    FakeScheduler scheduler;
    scheduler.refuse_raise = EPERM;
    EXPECT_FALSE(register_mmcss(scheduler));
    // One attempt in total: no second try at another priority, and no revert of a raise that never
    // happened.
    EXPECT_EQ(scheduler.sets.size(), 1u);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Warn);
    EXPECT_EQ(records[0].target, "kestu_output::mmcss");
    EXPECT_EQ(records[0].message,
              "MMCSS: pthread_setschedparam failed: Operation not permitted (errno 1)");
}

TEST(MmcssTest, FailedRevertOnlyWarns) {
    log::testing::Capture capture;
    FakeScheduler scheduler;
    scheduler.refuse_revert = ESRCH;
    { auto guard = register_mmcss(scheduler); }
    // The raise and the refused revert. The guard's destructor can't return an error, so the log
    // is where it shows.
    EXPECT_EQ(scheduler.sets.size(), 2u);
    EXPECT_TRUE(capture.contains("MMCSS: pthread_setschedparam revert failed: No such process"));
}

TEST(MmcssTest, RealSchedulerEitherRaisesAndRevertsOrRefuses) {
    platform::SchedulingPolicy before;
    ASSERT_EQ(platform::system_thread_scheduler().get(before), 0);
    { auto guard = register_mmcss(); }
    platform::SchedulingPolicy after;
    ASSERT_EQ(platform::system_thread_scheduler().get(after), 0);
    EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace kestu::output
