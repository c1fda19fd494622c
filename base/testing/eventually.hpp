#pragma once

// Waiting in tests for what another thread or process does, without a fixed sleep.

#include <chrono>
#include <thread>

namespace kestu::base::testing {

// A bounded poll: called with a condition, looks at it every `step` until it holds or `limit`
// (or the limit of the call) has passed, and answers its last value. Each test support header
// names one with its module's pace, e.g. `inline constexpr Poll eventually{.step = 2ms};`.
struct Poll {
    std::chrono::milliseconds limit = std::chrono::seconds(20);
    std::chrono::milliseconds step = std::chrono::milliseconds(1);

    template <class Condition>
    bool operator()(Condition&& done) const {
        return (*this)(done, limit);
    }

    template <class Condition>
    bool operator()(Condition&& done, std::chrono::milliseconds within) const {
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(step);
        }
        return true;
    }
};

}  // namespace kestu::base::testing
