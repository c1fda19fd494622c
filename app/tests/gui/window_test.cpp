// The real kestu on a virtual display: its window's size, place and minimum size, its page
// loaded from the app scheme reaching the dispatcher, and a screenshot that is not blank.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "app/tests/gui/own_settings.hpp"
#include "gui_session.hpp"

namespace kestu::gui_testing {
namespace {

struct Geometry {
    int x = -1, y = -1, width = -1, height = -1;
};

std::optional<Geometry> geometry(const VirtualDisplay& display, const std::string& window) {
    auto info = capture({"xwininfo", "-id", window}, display.env());
    if (!info)
        return std::nullopt;
    Geometry g;
    const auto field = [&](const char* name) {
        std::smatch m;
        return std::regex_search(*info, m, std::regex(std::string(name) + R"(:\s+(-?\d+))"))
                   ? std::stoi(m[1])
                   : -1;
    };
    g.x = field("Absolute upper-left X");
    g.y = field("Absolute upper-left Y");
    g.width = field("Width");
    g.height = field("Height");
    return g;
}

TEST(Window, OpensCentredKeepsItsMinimumAndShowsThePage) {
    VirtualDisplay display;
    ASSERT_TRUE(display.ok());
    TempFolder data;
    const std::uint16_t port = store_free_remote_port(data.path());
    auto env = display.env();
    env.insert(env.end(), {"KESTU_DATA_DIR=" + data.path().string(), "NO_COLOR=1",
                           "KESTU_LOG=info,kestu_app_lib::shell=trace"});
    Program kestu({binary("app/kestu")}, env);

    // The page asks for the player's state once its module script runs.
    ASSERT_TRUE(kestu.output().wait_for("Command player_get_status")) << kestu.output().text();

    // No GPU here: the window's own process shows the page without loading GL (Mesa's software
    // GL brings LLVM); the page's process has it.
    if (!std::filesystem::exists("/dev/dri")) {
        std::ifstream maps("/proc/" + std::to_string(kestu.pid()) + "/maps");
        const std::string mapped((std::istreambuf_iterator<char>(maps)),
                                 std::istreambuf_iterator<char>());
        EXPECT_EQ(mapped.find("_mesa"), std::string::npos);
        EXPECT_EQ(mapped.find("libLLVM"), std::string::npos);
    }

    std::string window;
    ASSERT_TRUE(eventually([&] {
        auto found = capture({"xdotool", "search", "--onlyvisible", "--name", "^Kestu$"},
                             display.env());
        if (!found || found->empty())
            return false;
        window = found->substr(0, found->find('\n'));
        return true;
    }));
    auto opened = geometry(display, window);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->width, 1200);
    EXPECT_EQ(opened->height, 800);
    EXPECT_EQ(opened->x, (1920 - 1200) / 2);
    EXPECT_EQ(opened->y, (1080 - 800) / 2);

    ASSERT_TRUE(capture({"xdotool", "windowsize", window, "600", "400"}, display.env()));
    EXPECT_TRUE(eventually([&] {
        auto now = geometry(display, window);
        return now && now->width == 800 && now->height == 600;
    })) << "after a resize to 600x400";

    // The page has painted: the screen holds more than a few colours (text, anti-aliasing).
    const std::string shot = (data.path() / "shot.png").string();
    EXPECT_TRUE(eventually([&] {
        if (!capture({"import", "-window", "root", shot}, display.env()))
            return false;
        auto colours = capture({"identify", "-format", "%k", shot}, {});
        return colours && std::stoi(*colours) > 16;
    })) << "the screenshot stays blank";

    // The remote server on the test's own port, its certificate in the test program's home.
    EXPECT_TRUE(kestu.output().wait_for("Remote server started successfully on port " +
                                        std::to_string(port)))
        << kestu.output().text();
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) /
                                        "kestu" / "cert.pem"));

    EXPECT_EQ(kestu.stop(), 0) << kestu.output().text();
    // It has ended, but its last lines may still be on their way through the pipe.
    EXPECT_TRUE(kestu.output().wait_for("Shutting down signal=15")) << kestu.output().text();
}

TEST(Window, ASetUpFailureWhileThePageLoadsEndsInTheErrorBox) {
    VirtualDisplay display;
    ASSERT_TRUE(display.ok());
    TempFolder data;
    // A folder where the database file should be: it cannot be opened.
    std::filesystem::create_directories(data.path() / "library.db");
    auto env = display.env();
    env.insert(env.end(), {"KESTU_DATA_DIR=" + data.path().string(), "NO_COLOR=1"});
    Program kestu({binary("app/kestu")}, env);

    ASSERT_TRUE(kestu.output().wait_for("Failed to open database at")) << kestu.output().text();
    // The box is a window of its own on the display, not only a line on standard error.
    std::string box;
    ASSERT_TRUE(eventually([&] {
        auto found = capture({"xdotool", "search", "--onlyvisible", "--name",
                              "^Kestu - Startup Error$"},
                             display.env());
        if (!found || found->empty())
            return false;
        box = found->substr(0, found->find('\n'));
        return true;
    })) << kestu.output().text();
    // Dismissed, it ends the program as a fatal error.
    ASSERT_TRUE(capture({"xdotool", "windowfocus", "--sync", box, "key", "Return"}, display.env()));
    EXPECT_EQ(kestu.wait_exit(std::chrono::seconds(20)), 101) << kestu.output().text();
    EXPECT_EQ(kestu.output().text().find("Kestu desktop app initialized"), std::string::npos);
}

TEST(Window, WithoutADisplayEndsAtOnceWithAClearError) {
    TempFolder data;
    Program kestu({binary("app/kestu")},
                  {"DISPLAY=", "WAYLAND_DISPLAY=", "KESTU_DATA_DIR=" + data.path().string(),
                   "NO_COLOR=1"});
    ASSERT_TRUE(kestu.output().wait_for("Kestu - Startup Error"));
    // It ends by itself once the error is out; a stop sent meanwhile would end it instead.
    const std::optional<int> code = kestu.wait_exit(std::chrono::seconds(10));
    const std::string out = kestu.output().text();
    EXPECT_EQ(code, 1) << out;
    EXPECT_NE(out.find("no display: neither DISPLAY nor WAYLAND_DISPLAY is set"), std::string::npos)
        << out;
    // Nothing of the start-up ran: no database was made.
    EXPECT_FALSE(std::filesystem::exists(data.path() / "library.db"));
}

}  // namespace
}  // namespace kestu::gui_testing
