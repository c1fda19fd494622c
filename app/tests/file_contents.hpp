#pragma once

// A file's bytes: written for the tests that give a command its input, read back for those that
// check what a command or an installer wrote.

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/testing/file_bytes.hpp"

namespace kestu::app::testing {

// The whole file; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
    return base::testing::file_text(path);
}

// Creates or truncates the file with exactly `bytes`.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream file(path, std::ios::binary);
    file << bytes;
}

}  // namespace kestu::app::testing
