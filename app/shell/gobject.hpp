#pragma once

// Ownership of GLib objects in C++: one reference, released with g_object_unref.

#include <glib-object.h>

#include <functional>
#include <memory>

namespace kestu::app::shell {

struct GObjectUnref {
    void operator()(gpointer object) const {
        if (object != nullptr)
            g_object_unref(object);
    }
};

template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Takes over a reference the caller already owns (a "transfer full" result).
template <class T>
GObjectPtr<T> adopt(T* object) {
    return GObjectPtr<T>(object);
}

// Runs `fn` on the GTK main context: at once when called there, else from the main loop. Safe
// from any thread; exceptions never leave `fn`.
void run_on_main(std::function<void()> fn);

}  // namespace kestu::app::shell
