#pragma once

// The page's own commands, one after another on a thread of their own, so that a command
// waiting on the database never stalls the window. The window opens while the application
// state is still being set up: commands that need it are held, in the order they came, until
// the state is ready; those that need none run at once.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace kestu::app::shell {

class CommandQueue {
public:
    CommandQueue();
    // Runs what was posted before, held jobs excepted, then ends the thread.
    ~CommandQueue();
    CommandQueue(const CommandQueue&) = delete;
    CommandQueue& operator=(const CommandQueue&) = delete;

    // From any thread. A job that needs the state waits for state_ready(); jobs run in the
    // order they were posted, a job held for the state after those posted before it.
    void post(bool needs_state, std::function<void()> job);

    // The state exists: the held jobs run, in order, and later ones are no longer held.
    void state_ready();

private:
    void loop();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::deque<std::function<void()>> held_;
    bool ready_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace kestu::app::shell
