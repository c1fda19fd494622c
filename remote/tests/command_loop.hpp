#pragma once

// The thread of an engine double: it takes each command the fake engine's handle sends and hands
// it to the double, and keeps the log of what the double notes.

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "harness.hpp"

namespace kestu::remote::testing {

// The double's last member, so that the thread has ended before the rest of the double goes.
class CommandLoop {
  public:
    explicit CommandLoop(FakeEngine& engine) : engine_(engine) {}
    ~CommandLoop() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    CommandLoop(const CommandLoop&) = delete;
    CommandLoop& operator=(const CommandLoop&) = delete;

    // Runs `answer` on the loop's thread with each command (the one it holds of the command
    // variant), until the loop is gone.
    template <class Answer>
    void start(Answer answer) {
        thread_ = std::thread([this, answer = std::move(answer)]() mutable {
            while (!stop_) {
                if (auto got = engine_.commands->recv_for(std::chrono::milliseconds(20)))
                    std::visit(answer, *got);
            }
        });
    }

    void note(std::string text) {
        std::lock_guard lock(mutex_);
        log_.push_back(std::move(text));
    }
    std::vector<std::string> log() {
        std::lock_guard lock(mutex_);
        return log_;
    }
    std::vector<std::string> take_log() {
        std::lock_guard lock(mutex_);
        return std::exchange(log_, {});
    }

  private:
    FakeEngine& engine_;
    std::atomic<bool> stop_ = false;
    std::mutex mutex_;
    std::vector<std::string> log_;
    std::thread thread_;
};

}  // namespace kestu::remote::testing
