// The real kestu on a display and a session bus of the test's own: its tray icon as a tray host
// sees it (also a host that appears late), the window shown and hidden from the tray, the tray's
// Quit (also while the set-up runs), a window close under each close behaviour, and a second
// start handing over.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/tests/gui/own_settings.hpp"
#include "app/tests/session_bus_rig.hpp"
#include "base/testing/spawn.hpp"
#include "base/testing/temp_folder.hpp"
#include "library/database/database.hpp"

// Last: its macros (None, Status, Bool ...) would break the headers above.
#include <X11/Xlib.h>

extern char** environ;

namespace kestu::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeWatcher;
using testing::spin_until;
using gui_testing::store_free_remote_port;

// Starts a program that ends with this test program (also when it crashes). Its standard
// output and error go to `output_fd`, or nowhere when it is -1; `close_fd` is closed in it.
pid_t spawn_child(std::vector<std::string> args, char** envp, int output_fd, int close_fd,
                  const char* cwd = nullptr) {
    std::vector<char*> argv = base::testing::c_string_list(args);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(127);
    const int out = output_fd >= 0 ? output_fd : open("/dev/null", O_WRONLY);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    if (close_fd >= 0)
        close(close_fd);
    if (cwd != nullptr && chdir(cwd) != 0)
        _exit(127);
    if (envp != nullptr)
        execve(argv[0], argv.data(), envp);
    else
        execvp(argv[0], argv.data());
    _exit(127);
}

// An Xvfb of our own, also when a display is there: tests running beside this one put windows of
// the same name on theirs. Started before the bus, which keeps DISPLAY as it finds it.
class OwnDisplay : public ::testing::Environment {
  public:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const std::string fd = std::to_string(fds[1]);
        pid_ = spawn_child({"Xvfb", "-displayfd", fd, "-screen", "0", "1280x800x24", "-nolisten",
                            "tcp"},
                           nullptr, -1, fds[0]);
        ASSERT_GT(pid_, 0);
        close(fds[1]);
        std::string number;
        char c = 0;
        while (read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(fds[0]);
        ASSERT_FALSE(number.empty()) << "Xvfb did not start";
        setenv("DISPLAY", (":" + number).c_str(), 1);
    }
    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

  private:
    pid_t pid_ = -1;
};

const auto* const display_environment = ::testing::AddGlobalTestEnvironment(new OwnDisplay);
const auto* const bus_environment =
    ::testing::AddGlobalTestEnvironment(new testing::PrivateSessionBus);

using base::testing::TempFolder;

// One kestu process (the program `program` of the build folder, with `extra_env`); its standard
// output and error are collected by a thread.
class Kestu {
  public:
    Kestu(const std::filesystem::path& data, const std::filesystem::path& cwd,
          const std::vector<std::string>& extra_env = {},
          const std::string& program = "app/kestu") {
        const char* build = std::getenv("KESTU_BINARY_DIR");
        exe_ = std::string(build != nullptr ? build : ".") + "/" + program;
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            if (!entry.starts_with("KESTU_LOG=") && !entry.starts_with("NO_COLOR="))
                env.push_back(entry);
        }
        for (const char* extra :
             {"KESTU_LOG=info", "NO_COLOR=1", "WEBKIT_DISABLE_COMPOSITING_MODE=1",
              "WEBKIT_DISABLE_DMABUF_RENDERER=1", "LIBGL_ALWAYS_SOFTWARE=1", "GDK_BACKEND=x11",
              "NO_AT_BRIDGE=1", "KESTU_REMOTE_BIND_ADDRESS=127.0.0.1"})
            env.emplace_back(extra);
        env.push_back("KESTU_DATA_DIR=" + data.string());
        env.push_back("DBUS_SESSION_BUS_ADDRESS=" + testing::PrivateSessionBus::address());
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        std::vector<char*> envp = base::testing::c_string_list(env);

        int fds[2];
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        pid_ = spawn_child({exe_}, envp.data(), fds[1], fds[0], cwd.c_str());
        EXPECT_GT(pid_, 0);
        close(fds[1]);
        reader_ = std::thread([this, fd = fds[0]] {
            char chunk[4096];
            for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) > 0;) {
                std::lock_guard lock(mutex_);
                output_.append(chunk, static_cast<std::size_t>(got));
            }
            close(fd);
        });
    }
    ~Kestu() {
        if (!exit_code_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        reader_.join();
    }

    const std::string& exe() const { return exe_; }
    std::string output() const {
        std::lock_guard lock(mutex_);
        return output_;
    }
    bool logged(const std::string& text) const { return output().find(text) != std::string::npos; }
    bool wait_logged(const std::string& text) {
        return spin_until([&] { return logged(text); }, 60s);
    }
    // Whether it has ended (and how), without waiting.
    std::optional<int> exit_code() {
        if (!exit_code_) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_)
                exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return exit_code_;
    }
    std::optional<int> wait_exit() {
        spin_until([&] { return exit_code().has_value(); }, 60s);
        return exit_code();
    }

  private:
    std::string exe_;
    pid_t pid_ = -1;
    std::optional<int> exit_code_;
    mutable std::mutex mutex_;
    std::string output_;
    std::thread reader_;
};

// The main window as the X server sees it (no window manager: top-levels are the root's
// children).
class X {
  public:
    X() : display_(XOpenDisplay(nullptr)) {
        EXPECT_NE(display_, nullptr);
        // A window that goes away between two requests is not a failure of the test.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    ~X() {
        if (display_ != nullptr)
            XCloseDisplay(display_);
    }
    // The top-level named "Kestu" at the main window's size (GTK's helper windows are tiny).
    Window find_main() {
        Window root = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        Window found = 0;
        XSync(display_, False);
        if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count)) {
            for (unsigned i = 0; i < count && found == 0; ++i) {
                char* name = nullptr;
                XWindowAttributes attributes{};
                if (XFetchName(display_, children[i], &name) && name != nullptr) {
                    if (std::string(name) == "Kestu" &&
                        XGetWindowAttributes(display_, children[i], &attributes) &&
                        attributes.width >= 800)
                        found = children[i];
                    XFree(name);
                }
            }
            XFree(children);
        }
        return found;
    }
    bool main_viewable() {
        const Window window = find_main();
        XWindowAttributes attributes{};
        return window != 0 && XGetWindowAttributes(display_, window, &attributes) &&
               attributes.map_state == IsViewable;
    }
    // What a window manager sends when the user closes the window.
    void close_main() {
        const Window window = find_main();
        ASSERT_NE(window, 0u);
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display_, window, False, NoEventMask, &event);
        XFlush(display_);
    }

  private:
    Display* display_;
};

bool wait_viewable(X& x, bool viewable) {
    return spin_until([&] { return x.main_viewable() == viewable; }, 30s);
}

void store(const std::filesystem::path& data, std::string_view key, std::string_view value) {
    auto db = library::Database::open(data / "library.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->set_setting(key, value));
}

std::optional<std::string> stored(const std::filesystem::path& data, std::string_view key) {
    auto db = library::Database::open(data / "library.db");
    EXPECT_TRUE(db);
    auto value = db ? db->get_setting(key) : decltype(db->get_setting(key)){};
    return value ? *value : std::nullopt;
}

TEST(TrayGuiTest, TheTrayShowsAndHidesTheWindowAndQuitEndsTheProgram) {
    TempFolder data;
    store_free_remote_port(data.path());
    // A launch that captures logs: its exit switches diagnostic mode off and removes the file.
    store(data.path(), "diagnostic_mode", "true");
    store(data.path(), "close_behavior", "minimize_to_tray");
    FakeWatcher watcher;
    watcher.start();
    Kestu kestu(data.path(), data.path());
    X x;

    ASSERT_TRUE(watcher.wait_for_items(1)) << kestu.output();
    const auto nodes = watcher.menu_layout();
    std::vector<std::string> labels;
    for (const auto& node : nodes)
        labels.push_back(node.type == "separator" ? "---" : node.label);
    EXPECT_EQ(labels, (std::vector<std::string>{"Show/Hide", "---", "Play/Pause", "Next",
                                                "Previous", "---", "Quit"}));
    ASSERT_TRUE(wait_viewable(x, true)) << kestu.output();

    watcher.call_item("Activate", g_variant_new("(ii)", 0, 0));
    EXPECT_TRUE(wait_viewable(x, false));
    watcher.call_item("Activate", g_variant_new("(ii)", 0, 0));
    EXPECT_TRUE(wait_viewable(x, true));
    watcher.click("Show/Hide");
    EXPECT_TRUE(wait_viewable(x, false));
    // The window and the tray come up beside the set-up: the capture file is made once the
    // set-up has started the capture (on a thread of its own), which may come after them. The
    // clean-up on Quit needs the state the set-up ends with.
    ASSERT_TRUE(kestu.wait_logged("Kestu desktop app initialized")) << kestu.output();
    ASSERT_TRUE(spin_until([&] { return std::filesystem::exists(data.path() / "diag.tmp"); }, 60s))
        << kestu.output();

    // Quit ends the program under "minimize_to_tray" too.
    watcher.click("Quit");
    EXPECT_EQ(kestu.wait_exit(), 0) << kestu.output();
    // Its last line may still be on its way through the pipe.
    EXPECT_TRUE(kestu.wait_logged("Diagnostic mode cleaned up on exit")) << kestu.output();
    EXPECT_FALSE(std::filesystem::exists(data.path() / "diag.tmp"));
    EXPECT_EQ(stored(data.path(), "diagnostic_mode"), "false");
}

TEST(TrayGuiTest, QuitWhileTheSetUpRunsEndsTheProgramOnceItHasAndCleansUp) {
    TempFolder data;
    store_free_remote_port(data.path());
    store(data.path(), "diagnostic_mode", "true");
    const std::filesystem::path hold = data.path() / "setup-released";
    FakeWatcher watcher;
    watcher.start();
    // The fixture program holds its set-up until the file is made.
    Kestu kestu(data.path(), data.path(), {"KESTU_GUI_SETUP_HOLD=" + hold.string()},
                "bin/kestu-gui-fixture");
    ASSERT_TRUE(watcher.wait_for_items(1)) << kestu.output();

    watcher.click("Quit");
    std::ofstream(hold).close();
    EXPECT_EQ(kestu.wait_exit(), 0) << kestu.output();
    EXPECT_TRUE(kestu.wait_logged("Diagnostic mode cleaned up on exit")) << kestu.output();
    EXPECT_TRUE(kestu.logged("Kestu desktop app initialized")) << kestu.output();
    EXPECT_FALSE(std::filesystem::exists(data.path() / "diag.tmp"));
    EXPECT_EQ(stored(data.path(), "diagnostic_mode"), "false");
}

TEST(TrayGuiTest, ClosingTheWindowFollowsTheCloseBehaviour) {
    FakeWatcher watcher;
    watcher.start();
    X x;
    {
        TempFolder data;
        store_free_remote_port(data.path());
        store(data.path(), "close_behavior", "minimize_to_tray");
        Kestu kestu(data.path(), data.path());
        ASSERT_TRUE(kestu.wait_logged("Tray icon registered")) << kestu.output();
        ASSERT_TRUE(wait_viewable(x, true)) << kestu.output();
        x.close_main();
        EXPECT_TRUE(wait_viewable(x, false));
        // Still running: the tray brings the window back.
        watcher.click("Show/Hide");
        EXPECT_TRUE(wait_viewable(x, true));
        EXPECT_EQ(kestu.exit_code(), std::nullopt) << kestu.output();
        watcher.click("Quit");
        EXPECT_EQ(kestu.wait_exit(), 0);
    }
    watcher.stop();
    watcher.start();
    {
        TempFolder data;
        store_free_remote_port(data.path());
        store(data.path(), "close_behavior", "quit");
        Kestu kestu(data.path(), data.path());
        ASSERT_TRUE(watcher.wait_for_items(1)) << kestu.output();
        ASSERT_TRUE(wait_viewable(x, true)) << kestu.output();
        x.close_main();
        EXPECT_EQ(kestu.wait_exit(), 0) << kestu.output();
    }
    watcher.stop();
    {
        // No tray host: hiding would strand the window, so the close ends the program.
        TempFolder data;
        store_free_remote_port(data.path());
        store(data.path(), "close_behavior", "minimize_to_tray");
        Kestu kestu(data.path(), data.path());
        ASSERT_TRUE(kestu.wait_logged("No StatusNotifierWatcher")) << kestu.output();
        ASSERT_TRUE(wait_viewable(x, true)) << kestu.output();
        x.close_main();
        EXPECT_EQ(kestu.wait_exit(), 0) << kestu.output();
        EXPECT_TRUE(kestu.wait_logged("no tray icon is registered: quitting")) << kestu.output();
    }
}

TEST(TrayGuiTest, ALateWatcherGetsTheItemAndASecondStartHandsOver) {
    TempFolder data;
    store_free_remote_port(data.path());
    TempFolder elsewhere;
    X x;
    Kestu first(data.path(), data.path());
    ASSERT_TRUE(first.wait_logged("No StatusNotifierWatcher")) << first.output();
    FakeWatcher watcher;
    watcher.start();
    ASSERT_TRUE(watcher.wait_for_items(1)) << first.output();
    EXPECT_EQ(watcher.menu_layout().size(), 7u);
    ASSERT_TRUE(wait_viewable(x, true)) << first.output();
    watcher.click("Show/Hide");
    ASSERT_TRUE(wait_viewable(x, false));

    Kestu second(data.path(), elsewhere.path());
    EXPECT_EQ(second.wait_exit(), 0) << second.output();
    EXPECT_FALSE(second.logged("Kestu desktop app initialized")) << second.output();
    ASSERT_TRUE(first.wait_logged("Second start handed over")) << first.output();
    EXPECT_TRUE(first.logged("args=[\"" + second.exe() + "\"] cwd=" + elsewhere.path().string()))
        << first.output();
    EXPECT_TRUE(wait_viewable(x, true));
    EXPECT_EQ(first.exit_code(), std::nullopt);
}

}  // namespace
}  // namespace kestu::app
