/*
 * Hands a file to the desktop's opener as a child process, blocks until that child ends, and turns
 * a failed start, a failed wait, a non-zero status or a signal into an error text.
 */
#include "platform/launch.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/spawn.hpp"

extern char** environ;

namespace kestu::platform {

std::expected<void, std::string> open_with_default_application(const std::filesystem::path& file) {
    // The path is one argument of its own: nothing in it is read by a shell.
    std::string program = "xdg-open";
    std::string argument = file.string();
    // argv needs writable char pointers, so both strings are locals that outlive the spawn call.
    char* argv[] = {program.data(), argument.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (const int fd : {0, 1, 2}) {
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                         0);
    }
    base::SpawnAttributes attributes;
    pid_t pid = -1;
    // posix_spawnp returns the error number itself, so the message is built from rc and not from
    // errno.
    const int rc =
        ::posix_spawnp(&pid, program.c_str(), &actions, attributes.get(), argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return std::unexpected(fmt::format("could not start {}: {}", program, std::strerror(rc)));
    }
    int status = 0;
    // A signal handled in this process can interrupt the wait; retrying still reaps the child.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return std::unexpected(
                fmt::format("could not wait for {}: {}", program, std::strerror(errno)));
        }
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::unexpected(
            WIFEXITED(status)
                ? fmt::format("{} exited with status {}", program, WEXITSTATUS(status))
                : fmt::format("{} ended by signal {}", program, WTERMSIG(status)));
    }
    return {};
}

}  // namespace kestu::platform
