#pragma once

// The developer tools' log: on standard error, so that what a tool answers stands alone on
// standard output; filtered by KESTU_LOG, in colour unless NO_COLOR is set.

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/log.hpp"

namespace kestu::tools {

// Installs it; false, the reason printed, when the process has a log already.
inline bool install_stderr_log() {
    auto subscriber = std::make_shared<log::Subscriber>(
        log::Filter::from_env(std::getenv("KESTU_LOG")),
        log::ConsoleOptions{log::color_from_env(std::getenv("NO_COLOR")), stderr});
    if (auto installed = log::install(subscriber); !installed) {
        std::fprintf(stderr, "%s\n", installed.error().c_str());
        return false;
    }
    return true;
}

}  // namespace kestu::tools
