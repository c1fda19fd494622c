#pragma once

// The attributes every posix_spawn of ours passes: the child starts with SIGPIPE's default
// action. A signal the parent ignores stays ignored across exec, and a parent that ignores
// SIGPIPE (to see a peer that hung up as EPIPE instead of ending) would hand that on to a child
// that expects a closed pipe to end it, so that a `producer | head` in it ran on for ever.

#include <signal.h>
#include <spawn.h>

namespace kestu::base {

class SpawnAttributes {
  public:
    SpawnAttributes() {
        posix_spawnattr_init(&attributes_);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&attributes_, &defaults);
        posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    // Further POSIX_SPAWN_* flags, beside the default signals'.
    void add_flags(short flags) {
        short held = 0;
        posix_spawnattr_getflags(&attributes_, &held);
        posix_spawnattr_setflags(&attributes_, static_cast<short>(held | flags));
    }

    posix_spawnattr_t* get() { return &attributes_; }

  private:
    posix_spawnattr_t attributes_;
};

}  // namespace kestu::base
