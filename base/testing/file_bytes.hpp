#pragma once

// A whole file read into memory for a test to compare. Not for /proc files, whose size reads 0.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace kestu::base::testing {

// The file's bytes as whole `T`s; a missing file gives none. One read of the file's size, not a
// stream iterator: byte by byte, a sanitizer build takes seconds a megabyte.
template <class T>
std::vector<T> file_bytes(const std::filesystem::path& path) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (error) {
        return {};
    }
    std::vector<T> out(static_cast<std::size_t>(size) / sizeof(T));
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(out.data()),
            static_cast<std::streamsize>(out.size() * sizeof(T)));
    out.resize(static_cast<std::size_t>(in.gcount()) / sizeof(T));
    return out;
}

// The file's bytes as text; a missing file gives "".
inline std::string file_text(const std::filesystem::path& path) {
    const std::vector<char> bytes = file_bytes<char>(path);
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace kestu::base::testing
