#pragma once

// Shared by the decoder tests that use Debian's FFmpeg and the generated fixtures.

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/testing/temp_folder.hpp"
#include "decoder/ffmpeg/loader.hpp"

namespace kestu::decoder::testing {

inline const std::filesystem::path kDebianFfmpeg = "/usr/lib/x86_64-linux-gnu";

inline std::filesystem::path fixture_path(const std::string& name) {
    const char* folder = std::getenv("KESTU_FIXTURES");
    return std::filesystem::path(folder != nullptr ? folder : "/tmp/fixtures") / name;
}

using base::testing::TempFolder;

// Loads Debian's FFmpeg into the slot. With `pin`, libavformat (and so everything it needs) is
// never unmapped in this process: the libraries keep allocations made while they load in their
// globals, and once they are really unloaded the leak check at exit reports those from modules
// it can no longer name. Only a test that must see the libraries go leaves them unpinned.
inline void load_debian_ffmpeg(bool pin = true) {
    const ffmpeg::FfmpegStatus status = ffmpeg::FfmpegLibrary::load(kDebianFfmpeg);
    ASSERT_TRUE(status.available) << status.error.value_or("");
    ASSERT_THAT(status.version.value_or(""), ::testing::StartsWith("57."));
    if (pin) {
        ASSERT_NE(dlopen((kDebianFfmpeg / "libavformat.so.59").c_str(),
                         RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE),
                  nullptr);
    }
}

// Bytes this process has read through system calls so far.
inline std::uint64_t bytes_read_by_process() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") {
            return value;
        }
    }
    ADD_FAILURE() << "no rchar in /proc/self/io";
    return 0;
}

}  // namespace kestu::decoder::testing
