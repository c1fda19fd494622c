#pragma once

// The release's version ("0.12.0"), set once by the build (project() in CMakeLists.txt): what the
// window's about box, the updater, the remote server's answers and its mDNS record give.

#include <string_view>

namespace kestu::base {

std::string_view version();

}  // namespace kestu::base
