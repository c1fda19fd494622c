// When the window's process keeps off GL, and that the processes it starts get the environment
// as it was.
#include "app/shell/window/window_gl.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "library/tests/test_support.hpp"

namespace kestu::app::shell {
namespace {

// The inputs are passed in, so the result does not depend on the machine. GL is avoided only when
// there is no render node and both variables are unset, for which null stands.
TEST(WindowGl, KeepsOffGlOnlyWithoutAGpuAndWithTheSystemsVendorSearch) {
    struct Case {
        bool render_node;
        const char* files;
        const char* dirs;
        bool keeps_off;
    };
    const Case cases[] = {
        {false, nullptr, nullptr, true},
        {true, nullptr, nullptr, false},
        {false, "/usr/share/glvnd/egl_vendor.d/50_mesa.json", nullptr, false},
        {false, nullptr, "/opt/gl/egl_vendor.d", false},
        {false, "", nullptr, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(window_keeps_off_gl(c.render_node, c.files, c.dirs), c.keeps_off)
            << c.render_node << " " << (c.files ? c.files : "unset") << " "
            << (c.dirs ? c.dirs : "unset");
    }
}

TEST(WindowGl, ARenderNodeIsAGpuACardAloneOrNoFolderIsNot) {
    library::testing::TempFolder dri;
    EXPECT_FALSE(has_render_node(dri.path() / "missing"));
    EXPECT_FALSE(has_render_node(dri.path()));
    // An empty ordinary file is enough here, so the answer rests on the names in the folder and
    // not on a real device.
    std::ofstream(dri.path() / "card0") << "";
    EXPECT_FALSE(has_render_node(dri.path()));
    std::ofstream(dri.path() / "renderD128") << "";
    EXPECT_TRUE(has_render_node(dri.path()));
}

TEST(WindowGl, TheEnvironmentIsAsItWasAfterwards) {
    // The rest needs a machine where the function really acts, so a GPU or a vendor search set
    // from outside skips the test.
    if (has_render_node())
        GTEST_SKIP() << "this machine has a GPU: the window keeps GL";
    if (std::getenv("__EGL_VENDOR_LIBRARY_FILENAMES") != nullptr ||
        std::getenv("__EGL_VENDOR_LIBRARY_DIRS") != nullptr)
        GTEST_SKIP() << "EGL's vendor search is set in this environment";
    ::setenv("__EGL_VENDOR_LIBRARY_DIRS", "/opt/gl/egl_vendor.d", 1);
    EXPECT_FALSE(keep_window_process_off_gl().kept_off);  // the user's choice stands
    EXPECT_STREQ(std::getenv("__EGL_VENDOR_LIBRARY_DIRS"), "/opt/gl/egl_vendor.d");
    ::unsetenv("__EGL_VENDOR_LIBRARY_DIRS");

    // Kept only to tell later whether the variable was set; the text it points to is not read
    // again after the environment changes.
    const char* gdk_gl = std::getenv("GDK_GL");
    const WindowGl gl = keep_window_process_off_gl();
    EXPECT_TRUE(gl.kept_off);
    EXPECT_EQ(std::getenv("__EGL_VENDOR_LIBRARY_FILENAMES"), nullptr);
    EXPECT_EQ(std::getenv("__EGL_VENDOR_LIBRARY_DIRS"), nullptr);
    if (gdk_gl == nullptr)
        EXPECT_STREQ(std::getenv("GDK_GL"), "disable");  // for gtk_init
    // The GDK_GL setting has to last until GTK has started. This call then undoes it, so processes
    // started later do not inherit it.
    gtk_started(gl);
    EXPECT_EQ(std::getenv("GDK_GL") == nullptr, gdk_gl == nullptr);
}

}  // namespace
}  // namespace kestu::app::shell
