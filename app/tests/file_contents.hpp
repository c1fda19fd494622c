#pragma once

// A file's bytes, for tests that check what a command or an installer wrote.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kestu::app::testing {

// The whole file; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

}  // namespace kestu::app::testing
