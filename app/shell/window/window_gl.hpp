#pragma once

// Without a GPU, GL in the window's own process is Mesa's llvmpipe: the CPU standing in for a
// GPU, with LLVM mapped to compile for it (about 50 MB resident). WebKit sets GL up there only to
// show what the page's process draws, and shows it from shared memory as well without it; GTK
// sets it up to pick the visuals GL would draw with. So on such a machine the window's process
// keeps off GL: its EGL starts with no vendor to find, and GDK with GL turned off. The page's
// process, which WebKit cannot run without GL, finds it as usual.

#include <filesystem>

namespace kestu::app::shell {

// True when `dri` (the DRM device folder) holds a render node, a GPU that GL can draw with.
bool has_render_node(const std::filesystem::path& dri = "/dev/dri");

// Whether the window's process keeps off GL: no render node, and EGL's vendor search left as the
// system sets it (a user who names vendor files or folders has chosen what GL to use).
bool window_keeps_off_gl(bool render_node, const char* vendor_files, const char* vendor_dirs);

// What keep_window_process_off_gl did, for gtk_started.
struct WindowGl {
    bool kept_off = false;  // this process's EGL has no vendor
    bool set_gdk_gl = false;  // GDK_GL=disable is ours, until GTK has read it
};

// Where window_keeps_off_gl says so for this machine and environment: makes this process's EGL
// read its vendor list while the list names none, so that it keeps none, and turns GDK's GL off
// for gtk_init (unless the user set GDK_GL). Called before GTK and WebKit start and before any
// other thread runs, since it sets the environment.
WindowGl keep_window_process_off_gl();

// After gtk_init: the environment as it was, for the processes started later.
void gtk_started(const WindowGl& gl);

}  // namespace kestu::app::shell
