#pragma once

// A fresh folder for one test's files, so that tests never share or leave files behind.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace kestu::base::testing {

// A new folder `<prefix>-XXXXXX` in the system's temporary folder, removed with everything in it
// when this goes.
class TempFolder {
  public:
    explicit TempFolder(std::string_view prefix = "kestu-test") {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed for " + pattern);
        }
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Writes `bytes` to the file `name` inside, making the folders on its way; its path.
    std::filesystem::path write(std::string_view name, std::string_view bytes) const {
        const std::filesystem::path file = path_ / name;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << bytes;
        return file;
    }

    // The folder `name` inside, made with the folders on its way.
    std::filesystem::path folder(std::string_view name) const {
        const std::filesystem::path made = path_ / name;
        std::filesystem::create_directories(made);
        return made;
    }

  private:
    std::filesystem::path path_;
};

}  // namespace kestu::base::testing
