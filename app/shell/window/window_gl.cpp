#include "app/shell/window/window_gl.hpp"

#include <cstdlib>
#include <system_error>

#include "base/dynamic_library.hpp"
#include "base/log.hpp"

namespace kestu::app::shell {

namespace {

constexpr std::string_view kTarget = "kestu_app_lib::shell";
constexpr const char* kVendorFiles = "__EGL_VENDOR_LIBRARY_FILENAMES";
constexpr const char* kVendorDirs = "__EGL_VENDOR_LIBRARY_DIRS";
constexpr const char* kGdkGl = "GDK_GL";

// EGL_NO_DISPLAY and EGL_EXTENSIONS: the client extensions, a query that needs no display.
using QueryString = const char* (*)(void*, int);
constexpr int kEglExtensions = 0x3055;

}  // namespace

bool has_render_node(const std::filesystem::path& dri) {
    std::error_code error;
    for (std::filesystem::directory_iterator it(dri, error), end; !error && it != end;
         it.increment(error)) {
        if (it->path().filename().string().starts_with("renderD"))
            return true;
    }
    return false;
}

bool window_keeps_off_gl(bool render_node, const char* vendor_files, const char* vendor_dirs) {
    return !render_node && vendor_files == nullptr && vendor_dirs == nullptr;
}

WindowGl keep_window_process_off_gl() {
    WindowGl gl;
    if (!window_keeps_off_gl(has_render_node(), std::getenv(kVendorFiles),
                             std::getenv(kVendorDirs)))
        return gl;
    // libEGL (glvnd, which WebKit links) reads the vendor list once, at the process's first EGL
    // call, and keeps it: that call is made here, while the list names no readable file.
    auto egl = base::DynamicLibrary::open("libEGL.so.1");
    if (!egl)
        return gl;
    auto query = egl->symbol("eglQueryString");
    if (!query || ::setenv(kVendorFiles, "/dev/null", 1) != 0)
        return gl;
    reinterpret_cast<QueryString>(*query)(nullptr, kEglExtensions);
    ::unsetenv(kVendorFiles);
    gl.kept_off = true;
    // GDK reads GDK_GL in gtk_init, and sets GLX up there unless it says "disable".
    if (std::getenv(kGdkGl) == nullptr)
        gl.set_gdk_gl = ::setenv(kGdkGl, "disable", 1) == 0;
    KLOG_DEBUG(kTarget, "No GPU render node: the window's process draws without GL");
    return gl;
}

void gtk_started(const WindowGl& gl) {
    // Added last, before any thread ran, so taking it out moves no other entry of the
    // environment under a thread that reads it.
    if (gl.set_gdk_gl)
        ::unsetenv(kGdkGl);
}

}  // namespace kestu::app::shell
