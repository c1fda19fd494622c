// Runs the real executable headless: it logs its start-up, stays up, and ends cleanly on
// SIGINT/SIGTERM.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "app/setup.hpp"
#include "app/startup.hpp"
#include "base/testing/spawn.hpp"
#include "base/testing/temp_folder.hpp"
#include "library/database/database.hpp"
#include "loopback_port.hpp"

extern char** environ;

namespace {

using kestu::app::testing::free_port;

struct ChildRun {
    std::string output;
    int exit_code = -1;
};

struct Step {
    std::string ready;             // wait for this text on standard output (counted from 1)
    std::size_t occurrences = 1;   // ... this many times
    std::function<void()> action;  // then do this; the last step's action is the signal
};

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

ChildRun run_steps(std::vector<std::string> extra_env, std::vector<Step> steps, int sig);

// Starts kestu with extra environment entries, waits for `ready` on its standard output, sends
// `sig` and collects the rest of the output and the exit code.
ChildRun run_until(std::vector<std::string> extra_env, const std::string& ready, int sig) {
    return run_steps(std::move(extra_env), {Step{ready, 1, nullptr}}, sig);
}

using kestu::base::testing::TempFolder;

ChildRun run_steps(std::vector<std::string> extra_env, std::vector<Step> steps, int sig) {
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
    for (auto& entry : extra_env) {
        env_text.push_back(entry);
        // The remote server stays on loopback, its certificate inside the test's folder.
        if (entry.starts_with("KESTU_DATA_DIR="))
            env_text.push_back("XDG_CONFIG_HOME=" + entry.substr(15) + "/config");
    }
    env_text.push_back("KESTU_REMOTE_BIND_ADDRESS=127.0.0.1");
    std::vector<char*> envp = kestu::base::testing::c_string_list(env_text);

    int pipe_fds[2];
    EXPECT_EQ(pipe(pipe_fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    char headless[] = "--headless";
    char* argv[] = {const_cast<char*>(exe.c_str()), headless, nullptr};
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
    std::size_t step = 0;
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
        while (!signalled && count_of(run.output, steps[step].ready) >= steps[step].occurrences) {
            if (steps[step].action)
                steps[step].action();
            if (++step == steps.size()) {
                kill(pid, sig);
                signalled = true;
            }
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
    TempFolder data;
    std::vector<std::string> env{"KESTU_LOG=info", "KESTU_DATA_DIR=" + data.path().string()};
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

// The command line as Linux programs answer it: --help and --version print and exit 0, an
// unknown argument is refused with the usage on standard error and exit 2.
TEST(CommandLineTest, HelpAndVersionAnswerAndExitZero) {
    const char* build = std::getenv("KESTU_BINARY_DIR");
    ASSERT_NE(build, nullptr);
    const std::string exe = std::string(build) + "/app/kestu";
    struct Case {
        const char* argument;
        int exit_code;
        std::string out;  // what standard output begins with
        std::string err;  // what standard error begins with
    };
    const Case cases[] = {
        {"--help", 0, "usage: kestu [--headless] [--help] [--version]\n", ""},
        {"-h", 0, "usage: kestu [--headless] [--help] [--version]\n", ""},
        {"--version", 0, "Kestu 0.12.0\n", ""},
        {"--bogus", 2, "",
         "kestu: unknown argument --bogus\nusage: kestu [--headless] [--help] [--version]\n"
         "Try 'kestu --help' for more information.\n"},
    };
    TempFolder data;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        const std::string err_file = (data.path() / "stderr").string();
        // No display and a data folder of its own: an answer that started the program would fail
        // or touch nothing of the user's.
        const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY KESTU_DATA_DIR='" +
                                    data.path().string() + "' '" + exe + "' " + c.argument +
                                    " 2>'" + err_file + "'";
        FILE* pipe = ::popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string out;
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
            out.append(buffer, n);
        const int status = ::pclose(pipe);
        std::string err;
        if (FILE* file = std::fopen(err_file.c_str(), "r")) {
            while (std::size_t n = std::fread(buffer, 1, sizeof buffer, file))
                err.append(buffer, n);
            std::fclose(file);
        }
        ASSERT_TRUE(WIFEXITED(status)) << out << err;
        EXPECT_EQ(WEXITSTATUS(status), c.exit_code) << out << err;
        EXPECT_TRUE(out.starts_with(c.out)) << out;
        EXPECT_TRUE(err.starts_with(c.err)) << err;
        if (c.exit_code == 0)
            EXPECT_EQ(err, "");
    }
}

std::string curl_output(const std::string& arguments) {
    std::string out;
    FILE* pipe = ::popen(("curl -sk --max-time 5 " + arguments).c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// With the remote server on (the default) kestu serves HTTPS on the stored port, and a loopback
// client reaches the player status without a PIN.
TEST(StartupRemoteTest, ServesHttpsOnTheConfiguredPort) {
    TempFolder data;
    const std::uint16_t port = free_port();
    {
        auto db = kestu::library::Database::open(data.path() / "library.db");
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->set_setting("remote_port", std::to_string(port)));
    }
    std::string status;
    std::string page_code;
    const ChildRun run = run_steps(
        {"KESTU_LOG=info", "NO_COLOR=1", "KESTU_DATA_DIR=" + data.path().string()},
        {Step{"Remote server started successfully on port " + std::to_string(port), 1,
              [&] {
                  const std::string base = "https://127.0.0.1:" + std::to_string(port);
                  status = curl_output(base + "/api/player");
                  page_code = curl_output("-o /dev/null -w '%{http_code}' " + base +
                                          "/api/player/status");
              }}},
        SIGTERM);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_TRUE(status.starts_with("{\"data\":{\"state\":\"Stopped\"")) << status << run.output;
    EXPECT_EQ(page_code, "200");
    EXPECT_TRUE(std::filesystem::exists(data.path() / "config" / "kestu" / "key.pem"));
}

void make_wav(const std::filesystem::path& path) {
    const std::string command =
        "sox -n -r 44100 -c 2 -b 16 '" + path.string() + "' synth 0.2 sine 440 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
}

// The whole sequence against a data folder whose library lists one folder: the start-up scan
// fills the library and the caches, the watcher picks up a file added while running, and SIGTERM
// ends it cleanly.
// Both ways of running (the window and --headless) start with these hooks: an exception that
// escapes a thread is logged as a fatal error and ends the process with 101.
void throw_on_a_thread_after_the_hooks() {
    ::setenv("NO_COLOR", "1", 1);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);  // the log's console, where the matcher looks
    auto channel = kestu::base::make_channel<std::string>(8);
    if (!kestu::app::install_process_hooks(channel.first))
        std::_Exit(3);
    std::thread([] { throw std::runtime_error("engine thread failed"); }).join();
}

TEST(ProcessHooksDeathTest, AnEscapedExceptionIsLoggedAsAFatalError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(throw_on_a_thread_after_the_hooks(), testing::ExitedWithCode(101),
                "Fatal error at <unknown>:0:0: engine thread failed");
}

// The stored volume goes to the engine as it is (the engine clamps it); only what is no finite
// number falls back to 1.0.
TEST(StartupSettingsTest, VolumeIsTakenAsStored) {
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"0.5", 0.5}, {"1.5", 1.5},          {"-0.25", -0.25},       {"1", 1.0},
        {"abc", {}},  {"", {}},              {"0.5x", {}},           {"nan", {}},
        {"inf", {}},  {"1e999", {}},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(kestu::app::parse_volume(text), expected) << text;
}

TEST(StartupSequenceTest, ScansTheLibraryWatchesItAndStopsOnSigterm) {
    TempFolder data;
    const auto music = data.path() / "music";
    std::filesystem::create_directories(music / "album");
    make_wav(music / "album" / "one.wav");
    make_wav(music / "two.wav");
    {
        auto db = kestu::library::Database::open(data.path() / "library.db");
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->execute("UPDATE libraries SET paths = ? WHERE id = 1",
                                std::string("[\"") + music.string() + "\"]"));
        ASSERT_TRUE(db->set_setting("volume", "0.5"));
    }

    const ChildRun run = run_steps(
        {"KESTU_LOG=info", "NO_COLOR=1", "KESTU_DATA_DIR=" + data.path().string()},
        {Step{"Auto-scan complete for", 1, [&] { make_wav(music / "album" / "three.wav"); }},
         Step{"Auto-scan complete for", 2, nullptr}},
        SIGTERM);

    EXPECT_EQ(run.exit_code, 0) << run.output;
    for (const std::string& line : std::vector<std::string>{
             "Kestu desktop app initialized", "Loaded volume: 50%",
             "Building folder tree cache (first time or upgrade)...", "Loaded album/artist caches",
             "File system watcher started for 1 library folder(s)",
             "Startup scan: " + music.string(),
             "Auto-scan complete for " + music.string() + ": 2 added", "Shutting down signal=15"}) {
        EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;
    }

    auto db = kestu::library::Database::open(data.path() / "library.db");
    ASSERT_TRUE(db);
    auto count = db->get_track_count();
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 3);
    auto tree = db->get_setting("folder_tree_cache");
    ASSERT_TRUE(tree && *tree);
    // Stored by the start-up scan's refresh (the watcher's may still be running at SIGTERM).
    EXPECT_NE((*tree)->find("\"path\":\"" + music.string() + "\""), std::string::npos) << **tree;
    auto albums = db->get_setting("album_cache");
    ASSERT_TRUE(albums && *albums);
}

}  // namespace
