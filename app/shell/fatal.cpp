/*
 * A direct fatal_error() call and an exception reaching the installed terminate handler share one
 * path: log the raw message, clean it for display, show it, then end the process. The text goes to
 * the error box when one is set, else to standard error. The box is shared by all threads and
 * guarded by a mutex.
 */
#include "app/shell/fatal.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "base/log.hpp"

#ifndef KESTU_SUPPORT_ADDRESS
#define KESTU_SUPPORT_ADDRESS ""
#endif

namespace kestu::app::shell {

namespace {

constexpr std::string_view kTarget = "kestu_app_lib";

struct BoxSlot {
    std::mutex mutex;
    ErrorBox box;
};

// Never deleted, so an error raised while statics are being destroyed still finds a valid mutex
// and box.
BoxSlot& box_slot() {
    static BoxSlot* slot = new BoxSlot;
    return *slot;
}

void remove_all(std::string& text, std::string_view what) {
    // The search resumes at the cut, because the text behind it has moved down to that index.
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at))
        text.erase(at, what.size());
}

std::string support_sentence(std::string_view address) {
    if (address.empty())
        return {};
    return fmt::format("\n\nPlease try reinstalling, or contact {} if the problem persists.",
                       address);
}

[[noreturn]] void end_process() {
    // _exit does not flush stdio buffers, so this must come first.
    std::fflush(nullptr);
    // Other threads still use what static destructors would tear down.
    ::_exit(101);
}

void on_terminate() {
    std::optional<std::string> message;
    // Null when std::terminate was called without an active exception; the message then stays
    // empty, as for an exception of a foreign type.
    if (const auto current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            message = e.what();
        } catch (...) {
        }
    }
    startup_panic_hook(message, FatalLocation{"<unknown>", 0, 0});
    end_process();
}

}  // namespace

std::string build_failure_text(std::string_view error) {
    return fmt::format("Kestu failed to start:\n\n{}", error);
}

std::string clean_fatal_message(std::string_view message) {
    std::string text(message);
    // The longer prefix starts with the shorter one, so it must go first: the other order would
    // leave "error encountered during setup hook: " in the text.
    remove_all(text, kSetupHookPrefix);
    remove_all(text, kSetupPrefix);
    return text;
}

std::string_view support_address() {
    return KESTU_SUPPORT_ADDRESS;
}

std::string fatal_box_text(std::optional<std::string_view> message, std::string_view support) {
    const std::string cleaned = clean_fatal_message(message.value_or(""));
    // A message made up only of prefixes also ends here, with the general sentence.
    if (cleaned.empty())
        return "Kestu failed to start due to an unexpected error." + support_sentence(support);
    return build_failure_text(cleaned) + support_sentence(support);
}

void startup_panic_hook(std::optional<std::string_view> message, const FatalLocation& where) {
    KLOG_ERROR(kTarget, "Fatal error at {}:{}:{}: {}", where.file, where.line, where.column,
               message.value_or(""));
    show_startup_error(fatal_box_text(message));
}

void show_startup_error(std::string_view text) {
    ErrorBox box;
    {
        // The box is copied out and called without the lock, so it may stay open, or call
        // set_error_box itself, without blocking on this mutex.
        std::lock_guard lock(box_slot().mutex);
        box = box_slot().box;
    }
    if (box) {
        box(text);
        return;
    }
    std::fprintf(stderr, "%.*s\n%.*s\n", static_cast<int>(kStartupErrorCaption.size()),
                 kStartupErrorCaption.data(), static_cast<int>(text.size()), text.data());
    std::fflush(stderr);
}

void set_error_box(ErrorBox box) {
    std::lock_guard lock(box_slot().mutex);
    box_slot().box = std::move(box);
}

void install_fatal_hook() {
    std::set_terminate(on_terminate);
}

void fatal_error(std::string_view message, std::source_location where) {
    startup_panic_hook(message, FatalLocation{where.file_name(), where.line(), where.column()});
    end_process();
}

}  // namespace kestu::app::shell
