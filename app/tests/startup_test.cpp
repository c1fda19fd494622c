// Runs the real executable: it logs its start-up, stays up, and ends cleanly on SIGINT/SIGTERM.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct ChildRun {
    std::string output;
    int exit_code = -1;
};

// Starts kestu with extra environment entries, waits for `ready` on its standard output, sends
// `sig` and collects the rest of the output and the exit code.
ChildRun run_until(std::vector<std::string> extra_env, const std::string& ready, int sig) {
    const char* build = std::getenv("KESTU_BINARY_DIR");
    EXPECT_NE(build, nullptr);
    const std::string exe = std::string(build ? build : ".") + "/app/kestu";

    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        if (entry.starts_with("NO_COLOR=") || entry.starts_with("KESTU_LOG="))
            continue;
        env_text.push_back(entry);
    }
    for (auto& entry : extra_env)
        env_text.push_back(entry);
    std::vector<char*> envp;
    for (auto& entry : env_text)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    int pipe_fds[2];
    EXPECT_EQ(pipe(pipe_fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);

    ChildRun run;
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << exe;
        close(pipe_fds[0]);
        return run;
    }
    bool signalled = false;
    char chunk[4096];
    for (;;) {
        // A safety net against a hung child, not a timing check.
        pollfd pfd{pipe_fds[0], POLLIN, 0};
        if (poll(&pfd, 1, 30'000) <= 0) {
            ADD_FAILURE() << "no output from kestu; so far: " << run.output;
            kill(pid, SIGKILL);
            break;
        }
        const ssize_t got = read(pipe_fds[0], chunk, sizeof chunk);
        if (got <= 0)
            break;
        run.output.append(chunk, static_cast<std::size_t>(got));
        if (!signalled && run.output.find(ready) != std::string::npos) {
            kill(pid, sig);
            signalled = true;
        }
    }
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

struct Case {
    const char* no_color;
    int signal;
    bool coloured;
};

class StartupTest : public testing::TestWithParam<Case> {};

TEST_P(StartupTest, LogsStartsAndStopsOnSignal) {
    const Case c = GetParam();
    std::vector<std::string> env{"KESTU_LOG=info"};
    if (c.no_color != nullptr)
        env.push_back(std::string("NO_COLOR=") + c.no_color);

    const ChildRun run = run_until(env, "Kestu desktop app initialized", c.signal);

    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("kestu_app_lib: Kestu desktop app initialized"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("Shutting down signal=" + std::to_string(c.signal)),
              std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find('\x1b') != std::string::npos, c.coloured) << run.output;
}

INSTANTIATE_TEST_SUITE_P(Environments, StartupTest,
                         testing::Values(Case{"1", SIGTERM, false}, Case{"", SIGINT, true},
                                         Case{nullptr, SIGTERM, true}));

}  // namespace
