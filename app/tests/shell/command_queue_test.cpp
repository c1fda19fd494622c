// The page's own commands while the state is set up: those that need it wait and then run in the
// order they came, those that need none run at once, and nothing posted later overtakes them.
#include "app/shell/window/command_queue.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace kestu::app::shell {
namespace {

struct Ran {
    std::mutex mutex;
    std::vector<std::string> names;

    std::function<void()> job(std::string name) {
        return [this, name = std::move(name)] {
            std::lock_guard lock(mutex);
            names.push_back(name);
        };
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return names;
    }
};

// Waits until the queue has run everything posted before this.
void drain(CommandQueue& queue) {
    std::promise<void> done;
    queue.post(false, [&done] { done.set_value(); });
    done.get_future().wait();
}

TEST(CommandQueue, HoldsStateCommandsUntilReadyThenRunsThemInOrder) {
    Ran ran;
    CommandQueue queue;
    queue.post(true, ran.job("status"));
    queue.post(false, ran.job("backends"));
    queue.post(true, ran.job("tracks"));
    queue.post(true, ran.job("libraries"));
    drain(queue);
    // The stateless one is answered while the set-up runs; the others wait for it.
    EXPECT_EQ(ran.seen(), (std::vector<std::string>{"backends"}));

    queue.state_ready();
    queue.post(true, ran.job("after"));
    queue.post(false, ran.job("stateless after"));
    drain(queue);
    EXPECT_EQ(ran.seen(), (std::vector<std::string>{"backends", "status", "tracks", "libraries",
                                                    "after", "stateless after"}));
}

TEST(CommandQueue, ReadyFromAnotherThreadWhilePostingKeepsTheOrder) {
    Ran ran;
    CommandQueue queue;
    for (int n = 0; n < 50; ++n)
        queue.post(true, ran.job(std::to_string(n)));
    std::thread setup([&queue] { queue.state_ready(); });
    for (int n = 50; n < 100; ++n)
        queue.post(true, ran.job(std::to_string(n)));
    setup.join();
    queue.state_ready();  // a second call changes nothing
    drain(queue);
    std::vector<std::string> expected;
    for (int n = 0; n < 100; ++n)
        expected.push_back(std::to_string(n));
    EXPECT_EQ(ran.seen(), expected);
}

}  // namespace
}  // namespace kestu::app::shell
