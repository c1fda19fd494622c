#pragma once

// How a failed start reaches the user: the start-up error box, and the process-wide fatal-error
// hook that logs a fatal error and shows it in that box.
//
// A fatal error is raised with fatal_error(): the hook runs on the raising thread, then the
// process ends with exit code 101. An exception that escapes to std::terminate (on any thread)
// goes the same way, its what() as the message; one that is not a std::exception has no text.

#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace kestu::app::shell {

inline constexpr std::string_view kStartupErrorCaption = "Kestu - Startup Error";
inline constexpr std::string_view kSetupHookPrefix =
    "Failed to setup app: error encountered during setup hook: ";
inline constexpr std::string_view kSetupPrefix = "Failed to setup app: ";

// "Kestu failed to start:\n\n{}": the box and log text when building the application fails.
std::string build_failure_text(std::string_view error);

// The message with every occurrence of the set-up hook prefix removed, then every occurrence of
// the shorter set-up prefix.
std::string clean_fatal_message(std::string_view message);

// The maker's support address, set when building (KESTU_SUPPORT_ADDRESS); empty when none was.
std::string_view support_address();

// The hook's box text for a message (none: the message was not text). It ends with a sentence
// that names the support address, left out when there is none.
std::string fatal_box_text(std::optional<std::string_view> message,
                           std::string_view support = support_address());

struct FatalLocation {
    std::string file;
    unsigned line = 0;
    unsigned column = 0;
};

// Logs "Fatal error at {}:{}:{}: {}" at ERROR and shows the box; returns when it is dismissed.
void startup_panic_hook(std::optional<std::string_view> message, const FatalLocation& where);

// Shows the start-up error box (caption kStartupErrorCaption) and returns when it is dismissed.
// Until the shell installs its dialog, and whenever no display is open, the text goes to
// standard error.
void show_startup_error(std::string_view text);
using ErrorBox = std::function<void(std::string_view text)>;
// Replaces the box; an empty function restores standard error. For the shell and for tests.
void set_error_box(ErrorBox box);

// Installs the hook for fatal errors and for exceptions that reach std::terminate.
void install_fatal_hook();

// Raises a fatal error: the hook, then exit code 101.
[[noreturn]] void fatal_error(std::string_view message,
                              std::source_location where = std::source_location::current());

}  // namespace kestu::app::shell
