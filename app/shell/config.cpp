/*
 * The start context is filled in on a short-lived thread and handed back by value. The job on the
 * caller's stack carries the page in and the context out.
 */
#include "app/shell/config.hpp"

#include <pthread.h>

#include <cstring>

#include <fmt/format.h>

#include "app/shell/fatal.hpp"
#include "app/shell/window/window_icon.hpp"
#include "base/embedded.hpp"

namespace kestu::app::shell {

// Packed into the program by the build (the front end's dist folder, or the placeholder page).
extern const base::EmbeddedTable ui_dist;

namespace {

struct BuildJob {
    const base::EmbeddedTable* page;
    AppContext context;
};

void* build(void* arg) {
    auto* job = static_cast<BuildJob*>(arg);
    job->context.page = job->page != nullptr ? job->page : &ui_dist;
    job->context.window_icon = default_window_icon();
    return nullptr;
}

}  // namespace

const base::EmbeddedTable& product_page() {
    return ui_dist;
}

AppContext build_app_context(const base::EmbeddedTable* page) {
    BuildJob job{page, AppContext{}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // 8u << 20 is 8,388,608 bytes.
    pthread_attr_setstacksize(&attr, 8u << 20);
    pthread_t thread;
    const int created = pthread_create(&thread, &attr, build, &job);
    pthread_attr_destroy(&attr);
    // pthread_create returns its error number instead of setting errno, so that value goes to
    // strerror.
    if (created != 0)
        fatal_error(fmt::format("unable to create thread with 8MiB stack: {}",
                                std::strerror(created)));
    // The thread writes into `job` on this stack frame, so the join must come before the copy and
    // the return.
    pthread_join(thread, nullptr);
    return job.context;
}

}  // namespace kestu::app::shell
