#pragma once

// A failing system call's error as users read it: the system's own words and the number,
// "No such file or directory (os error 2)".

#include <string>
#include <system_error>

namespace kestu::base {

// For an errno value.
std::string os_error_text(int error);
// For an error code, worded by its category.
std::string os_error_text(const std::error_code& error);

}  // namespace kestu::base
