#pragma once

// Starting other programs from tests and benchmarks (ffmpeg, jackd): without a shell, so
// arguments need no quoting, and with their output thrown away when it would only be noise.

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <string>
#include <utility>
#include <vector>

#include "base/spawn.hpp"

extern char** environ;

namespace kestu::base::testing {

enum class Output {
    Shown,      // the caller's standard output and error
    NoStdout,   // standard output to /dev/null
    Discarded,  // standard output and error to /dev/null
};

// The null-ended list of pointers that posix_spawn takes for arguments or the environment;
// valid while `strings` lives unchanged.
inline std::vector<char*> c_string_list(std::vector<std::string>& strings) {
    std::vector<char*> list;
    for (auto& text : strings) {
        list.push_back(text.data());
    }
    list.push_back(nullptr);
    return list;
}

// Starts `args` (args[0] found on PATH unless it holds a '/') with this process's environment;
// the child's pid, or -1 when it could not be started.
inline pid_t spawn(std::vector<std::string> args, Output output) {
    std::vector<char*> argv = c_string_list(args);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output != Output::Shown) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    if (output == Output::Discarded) {
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    SpawnAttributes attributes;
    pid_t pid = 0;
    const int spawned =
        posix_spawnp(&pid, argv[0], &actions, attributes.get(), argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

// Waits for a started child; true when it exited with status 0.
inline bool exited_ok(pid_t pid) {
    int status = 0;
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) {
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs `args` to its end; true when it exited with status 0.
inline bool run(std::vector<std::string> args, Output output) {
    return exited_ok(spawn(std::move(args), output));
}

}  // namespace kestu::base::testing
