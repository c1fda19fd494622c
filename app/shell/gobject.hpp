#pragma once

// Ownership of GLib values in C++: a GObject reference released with g_object_unref, a GVariant
// reference with g_variant_unref, and a string GLib allocated with g_free.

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

struct GVariantUnref {
    void operator()(GVariant* value) const {
        if (value != nullptr)
            g_variant_unref(value);
    }
};

// Owns one full (not floating) reference: a "transfer full" result, or a floating one after
// g_variant_ref_sink.
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

struct GFree {
    void operator()(gpointer memory) const { g_free(memory); }
};

using GCharPtr = std::unique_ptr<gchar, GFree>;

// Runs `fn` on the GTK main context: at once when called there, else from the main loop. Safe
// from any thread; exceptions never leave `fn`.
void run_on_main(std::function<void()> fn);

}  // namespace kestu::app::shell
