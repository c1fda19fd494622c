#pragma once

// A virtual X display with a private session bus, and a program run on it whose output the test
// reads as it comes. Waits are bounded polls for what the program prints, never sleeps.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/testing/eventually.hpp"
#include "base/testing/spawn.hpp"
#include "base/testing/temp_folder.hpp"

extern char** environ;

namespace kestu::gui_testing {

// Starts `args` with `env` (added to this process's environment, in place of what it sets there:
// a program reads the first of two entries of one name); its standard output and error go to
// `out_fd` when it is not -1. The child's pid, or -1.
inline pid_t start(const std::vector<std::string>& args, const std::vector<std::string>& env,
                   int out_fd, int extra_fd = -1) {
    const auto set_in_env = [&env](std::string_view entry) {
        const std::string_view name = entry.substr(0, entry.find('=') + 1);
        return std::any_of(env.begin(), env.end(),
                           [name](const std::string& own) { return own.starts_with(name); });
    };
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        if (!set_in_env(*e))
            env_text.emplace_back(*e);
    }
    env_text.insert(env_text.end(), env.begin(), env.end());
    std::vector<char*> envp = base::testing::c_string_list(env_text);
    std::vector<std::string> arg_text = args;
    std::vector<char*> argv = base::testing::c_string_list(arg_text);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out_fd, STDERR_FILENO);
    }
    if (extra_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, extra_fd, 3);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

// A program's output, collected by a reader thread.
class Output {
public:
    explicit Output(int fd) : fd_(fd), reader_([this] { read_all(); }) {}
    ~Output() {
        reader_.join();
        ::close(fd_);
    }
    std::string text() const {
        std::lock_guard lock(mutex_);
        return text_;
    }
    // True once the program (and every child that shares its output) has closed it.
    bool ended() const {
        std::lock_guard lock(mutex_);
        return ended_;
    }
    // True once `needle` has been printed (false at the end of the output or after `limit`).
    bool wait_for(const std::string& needle, std::chrono::seconds limit = std::chrono::seconds(90)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            return text_.find(needle) != std::string::npos || ended_;
        }) && text_.find(needle) != std::string::npos;
    }

private:
    void read_all() {
        char chunk[4096];
        for (;;) {
            const ssize_t got = ::read(fd_, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR)
                continue;
            std::lock_guard lock(mutex_);
            if (got <= 0) {
                ended_ = true;
                changed_.notify_all();
                return;
            }
            text_.append(chunk, static_cast<std::size_t>(got));
            changed_.notify_all();
        }
    }
    int fd_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_;
    bool ended_ = false;
    std::thread reader_;
};

// Runs a command to its end and answers its standard output (nullopt when it failed).
inline std::optional<std::string> capture(const std::vector<std::string>& args,
                                          const std::vector<std::string>& env) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::nullopt;
    const pid_t pid = start(args, env, fds[1]);
    ::close(fds[1]);
    std::string out;
    char chunk[4096];
    for (ssize_t got; (got = ::read(fds[0], chunk, sizeof chunk)) > 0;)
        out.append(chunk, static_cast<std::size_t>(got));
    ::close(fds[0]);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return std::nullopt;
    return out;
}

// Xvfb on a free display (1920x1080) and a session bus, for the life of the object.
class VirtualDisplay {
public:
    VirtualDisplay() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        xvfb_ = start({"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten",
                       "tcp", "-noreset"},
                      {}, -1, fds[1]);
        ::close(fds[1]);
        display_ = ":" + read_line(fds[0]);
        ::close(fds[0]);
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        // The bus writes to /dev/null, not to the test's output: the services it starts (the
        // accessibility bus and registry that WebKit asks for) inherit that, and would hold
        // CTest's pipe open after the test ended until they noticed the bus was gone.
        const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        bus_ = start({"dbus-daemon", "--session", "--nofork", "--print-address=3"}, {}, quiet,
                     fds[1]);
        if (quiet >= 0)
            ::close(quiet);
        ::close(fds[1]);
        bus_address_ = read_line(fds[0]);
        ::close(fds[0]);
    }
    ~VirtualDisplay() {
        for (pid_t pid : {bus_, xvfb_}) {
            if (pid > 0) {
                ::kill(pid, SIGTERM);
                ::waitpid(pid, nullptr, 0);
            }
        }
    }
    bool ok() const { return display_.size() > 1 && !bus_address_.empty(); }
    // The environment of a program on this display; its remote server stays on loopback.
    std::vector<std::string> env() const {
        return {"DISPLAY=" + display_, "DBUS_SESSION_BUS_ADDRESS=" + bus_address_,
                "WAYLAND_DISPLAY=", "GDK_BACKEND=x11", "NO_AT_BRIDGE=1",
                "WEBKIT_DISABLE_COMPOSITING_MODE=1", "WEBKIT_DISABLE_DMABUF_RENDERER=1",
                "KESTU_REMOTE_BIND_ADDRESS=127.0.0.1"};
    }

private:
    static std::string read_line(int fd) {
        std::string line;
        char c;
        while (::read(fd, &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }
    pid_t xvfb_ = -1;
    pid_t bus_ = -1;
    std::string display_;
    std::string bus_address_;
};

// A program on the display, with its output; ended with SIGTERM when dropped.
class Program {
public:
    Program(const std::vector<std::string>& args, const std::vector<std::string>& env) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        pid_ = start(args, env, fds[1]);
        ::close(fds[1]);
        output_.emplace(fds[0]);
    }
    ~Program() { stop(); }
    Output& output() { return *output_; }
    pid_t pid() const { return pid_; }
    // Waits up to `limit` for the program to end by itself; its exit code, none if it still runs.
    std::optional<int> wait_exit(std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                pid_ = -1;
            } else if (std::chrono::steady_clock::now() >= end) {
                return std::nullopt;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        return code_;
    }
    // Ends the program with SIGTERM and answers its exit code.
    int stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            pid_ = -1;
        }
        return code_;
    }

private:
    pid_t pid_ = -1;
    int code_ = -1;
    std::optional<Output> output_;
};

// Many looks are a WebDriver round trip: one every 100 ms, for up to 30 s.
inline constexpr base::testing::Poll eventually{.limit = std::chrono::seconds(30),
                                                .step = std::chrono::milliseconds(100)};

using base::testing::TempFolder;

inline std::string binary(const std::string& relative) {
    return std::string(std::getenv("KESTU_BINARY_DIR")) + "/" + relative;
}

}  // namespace kestu::gui_testing
