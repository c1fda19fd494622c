#include "app/shell/gobject.hpp"

#include <exception>

#include "base/log.hpp"

namespace kestu::app::shell {

namespace {

gboolean run_main_job(gpointer data) {
    auto* fn = static_cast<std::function<void()>*>(data);
    try {
        (*fn)();
    } catch (const std::exception& e) {
        KLOG_ERROR("kestu_app_lib::shell", "main-context job failed: {}", e.what());
    } catch (...) {
        KLOG_ERROR("kestu_app_lib::shell", "main-context job failed");
    }
    return G_SOURCE_REMOVE;
}

void delete_main_job(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

}  // namespace

void run_on_main(std::function<void()> fn) {
    auto* job = new std::function<void()>(std::move(fn));
    if (g_main_context_is_owner(g_main_context_default())) {
        run_main_job(job);
        delete_main_job(job);
        return;
    }
    // Queued even while no loop owns the context (GLib's invoke would then run it on the calling
    // thread): the set-up thread sends events before the main loop starts.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_main_job, job, delete_main_job);
}

}  // namespace kestu::app::shell
