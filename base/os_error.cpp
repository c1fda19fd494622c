/*
 * Both overloads end in one format string; an errno first becomes a generic-category code, whose
 * messages describe errno values.
 */
#include "base/os_error.hpp"

#include <fmt/format.h>

namespace kestu::base {

std::string os_error_text(int error) {
    return os_error_text(std::error_code(error, std::generic_category()));
}

std::string os_error_text(const std::error_code& error) {
    return fmt::format("{} (os error {})", error.message(), error.value());
}

}  // namespace kestu::base
