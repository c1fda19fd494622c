#pragma once

// A value reached through a lock that the access holds: the value is reachable for as long as
// the access lives, and the lock is released with it.

#include <utility>

namespace kestu::base {

template <class T, class Lock>
class LockedAccess {
  public:
    LockedAccess(Lock lock, T& value) : lock_(std::move(lock)), value_(&value) {}

    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

  private:
    Lock lock_;
    T* value_;
};

}  // namespace kestu::base
