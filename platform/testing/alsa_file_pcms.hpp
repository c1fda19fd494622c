#pragma once

// ALSA on a machine without a sound card, for tests: a configuration of the test's own whose
// PCMs are the file plug-in in front of the null PCM, so every sample a stream plays lands in a
// raw file the test reads back.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/testing/file_bytes.hpp"

namespace kestu::platform::testing {

// The temporary folder and the configuration, as a gtest environment: ALSA reads its
// configuration once per process, so this is in place before the first ALSA call.
class AlsaFilePcms : public ::testing::Environment {
  public:
    // More configuration for the folder it is given (PCMs beyond the listed ones).
    using ExtraConfig = std::function<std::string(const std::filesystem::path& dir)>;

    // `folder`: the temporary folder's name before its random suffix; `pcms`: the PCMs that
    // each write to raw(name).
    AlsaFilePcms(std::string folder, std::vector<std::string> pcms, ExtraConfig extra = {})
        : folder_(std::move(folder)), pcms_(std::move(pcms)), extra_(std::move(extra)) {}

    static std::filesystem::path dir() { return dir_; }
    static std::filesystem::path raw(const std::string& pcm) { return dir_ / (pcm + ".raw"); }

    // A PCM `name` whose samples go raw into `file`.
    static std::string file_pcm(const std::string& name, const std::filesystem::path& file) {
        return "pcm." + name + " { type file; slave.pcm \"null\"; file \"" + file.string() +
               "\"; format \"raw\" }\n";
    }

    void SetUp() override {
        std::string pattern = "/tmp/" + folder_ + "-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        std::ofstream config(dir_ / "asound.conf");
        config << "pcm.null { type null }\n";
        for (const std::string& pcm : pcms_) {
            config << file_pcm(pcm, raw(pcm));
        }
        if (extra_) {
            config << extra_(dir_);
        }
        config.close();
        ::setenv("ALSA_CONFIG_PATH", (dir_ / "asound.conf").c_str(), 1);
    }

    void TearDown() override { std::filesystem::remove_all(dir_); }

  private:
    std::string folder_;
    std::vector<std::string> pcms_;
    ExtraConfig extra_;
    static inline std::filesystem::path dir_;
};

// The samples of a raw file as `T`s.
template <class T>
std::vector<T> read_raw(const std::filesystem::path& path) {
    return base::testing::file_bytes<T>(path);
}

}  // namespace kestu::platform::testing
