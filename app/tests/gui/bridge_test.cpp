// The command bridge in the real program with a page of checks: own commands held until the
// set-up has made the state and then answered in order, own commands at once and as tasks, both
// error forms, feature permissions, 100 events from a worker thread in order, the asset scheme,
// and a frame of another origin that finds nothing.
#include <gtest/gtest.h>

#include <fstream>

#include "app/tests/gui/own_settings.hpp"
#include "gui_session.hpp"

namespace kestu::gui_testing {
namespace {

TEST(Bridge, PageChecksPass) {
    VirtualDisplay display;
    ASSERT_TRUE(display.ok());
    TempFolder data;
    store_free_remote_port(data.path());
    const auto image = data.path() / "cover art.png";
    ASSERT_TRUE(capture({"convert", "-size", "4x4", "xc:red", image.string()}, {}));
    auto env = display.env();
    env.insert(env.end(), {"KESTU_DATA_DIR=" + data.path().string(), "NO_COLOR=1",
                           "KESTU_WEB_CONSOLE=1", "KESTU_GUI_IMAGE=" + image.string()});
    Program kestu({binary("bin/kestu-gui-fixture")}, env);
    ASSERT_TRUE(kestu.output().wait_for("KESTU-CHECK done")) << kestu.output().text();
    const std::string out = kestu.output().text();
    for (const char* name :
         {"held-for-setup", "at-once", "task", "command-error", "argument-error", "unknown-command", "version",
          "inner-size", "window-hide-refused", "not-supported", "events-in-order", "asset-image",
          "asset-not-image", "foreign-frame", "navigation-refused"}) {
        EXPECT_NE(out.find(std::string("KESTU-CHECK ") + name + " ok"), std::string::npos)
            << name << "\n" << out;
    }
    EXPECT_EQ(out.find("KESTU-CHECK") == std::string::npos ? std::string::npos
                                                           : out.find(" FAIL "),
              std::string::npos)
        << out;
    EXPECT_EQ(kestu.stop(), 0);
}

}  // namespace
}  // namespace kestu::gui_testing
