#pragma once

#include <atomic>
#include <cstddef>

namespace kestu::base {

// The data-parallel pool's own wait orders what its workers wrote before what the waiting thread
// reads next; this hand-off states that order in atomics, which thread checkers can see (the pool
// library is not instrumented for them). Each worker calls done() after its writes; the waiter
// take()s once the wait is over.
class HandOff {
  public:
    void done() { count_.fetch_add(1, std::memory_order_release); }
    void take() const { (void)count_.load(std::memory_order_acquire); }

  private:
    std::atomic<std::size_t> count_{0};
};

}  // namespace kestu::base
