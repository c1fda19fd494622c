// Children started from a process that ignores SIGPIPE (as a test with a loopback server of its
// own does) get the signal's default action back.
#include "base/testing/spawn.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>

#include "base/testing/loopback_listener.hpp"

namespace kestu::base::testing {
namespace {

TEST(Spawn, AChildOfAProcessIgnoringSigpipeEndsOnIt) {
    const LoopbackListener listener(1);
    ASSERT_EQ(std::signal(SIGPIPE, SIG_IGN), SIG_IGN) << "the listener ignores SIGPIPE";
    // Were the signal still ignored, the shell would go on to exit 0.
    const pid_t pid = spawn({"sh", "-c", "kill -PIPE $$; exit 0"}, Output::Shown);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << "status " << status;
}

}  // namespace
}  // namespace kestu::base::testing
