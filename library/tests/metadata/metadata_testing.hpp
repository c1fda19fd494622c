#pragma once

// Shared by the metadata, CUE-sheet and local-artwork tests: fixture paths, a temporary folder,
// and small audio files made at test time.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <taglib/tstring.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/log_testing.hpp"
#include "base/testing/file_bytes.hpp"
#include "base/testing/temp_folder.hpp"

namespace kestu::library::testing {

namespace fs = std::filesystem;

inline fs::path fixture(const std::string& name) {
    const char* folder = std::getenv("KESTU_FIXTURES");
    return fs::path(folder != nullptr ? folder : "/tmp/fixtures") / name;
}

using base::testing::TempFolder;

// A copy of a fixture under a new name in `folder`.
inline fs::path copy_fixture(const TempFolder& folder, const std::string& fixture_name,
                             const std::string& name) {
    const fs::path file = folder.path() / name;
    fs::create_directories(file.parent_path());
    fs::copy_file(fixture(fixture_name), file, fs::copy_options::overwrite_existing);
    return file;
}

inline std::vector<std::uint8_t> read_bytes(const fs::path& path) {
    return base::testing::file_bytes<std::uint8_t>(path);
}

inline TagLib::String utf8(std::string_view text) {
    return TagLib::String(std::string(text), TagLib::String::UTF8);
}

// A canonical 16-bit PCM WAV: `frames` stereo frames of silence at `rate` Hz.
inline std::string wav_bytes(std::uint32_t rate, std::uint32_t frames, std::uint16_t channels = 2) {
    const auto le32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v), static_cast<char>(v >> 8),
                           static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
    };
    const auto le16 = [](std::uint16_t v) {
        return std::string{static_cast<char>(v), static_cast<char>(v >> 8)};
    };
    const std::uint32_t data = frames * channels * 2;
    std::string out = "RIFF" + le32(36 + data) + "WAVE";
    out += "fmt " + le32(16) + le16(1) + le16(channels) + le32(rate) + le32(rate * channels * 2) +
           le16(static_cast<std::uint16_t>(channels * 2)) + le16(16);
    out += "data" + le32(data) + std::string(data, '\0');
    return out;
}

// Sets the file's modification time (whole seconds since the epoch; negative before 1970).
inline void set_mtime(const fs::path& path, std::int64_t seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The capture and level that `logged` reads, for the tests to name without their namespace.
using log::Level;
using log::testing::Capture;

// Whether `capture` holds a record of `level` and `target` whose message contains `text`.
inline bool logged(const Capture& capture, Level level, std::string_view target,
                   std::string_view text) {
    for (const auto& record : capture.records()) {
        if (record.level == level && record.target == target &&
            record.message.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace kestu::library::testing
