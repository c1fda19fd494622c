#pragma once

// What keeps the kestu runs of a window test to the test: a home of the test program's own, and
// a remote server on a free port. Neither the user's own settings (the remote server's
// certificate in ~/.config/kestu) nor a kestu running beside it on the default port can change a
// test's result, and two tests never meet on a port.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app/tests/loopback_port.hpp"
#include "base/testing/temp_folder.hpp"
#include "library/database/database.hpp"

namespace kestu::gui_testing {

// HOME and XDG_CONFIG_HOME of the test program, which every program it starts inherits: a
// temporary folder, removed at its end.
class OwnHome : public ::testing::Environment {
  public:
    void SetUp() override {
        folder_.emplace("kestu-home");
        const std::filesystem::path config = folder_->path() / ".config";
        std::filesystem::create_directories(config);
        ::setenv("HOME", folder_->path().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    }
    void TearDown() override { folder_.reset(); }

  private:
    std::optional<base::testing::TempFolder> folder_;
};

inline const auto* const own_home = ::testing::AddGlobalTestEnvironment(new OwnHome);

// Stores a free loopback port as the remote server's in the library of the data folder `data`;
// the port.
inline std::uint16_t store_free_remote_port(const std::filesystem::path& data) {
    const std::uint16_t port = app::testing::free_port();
    auto db = library::Database::open(data / "library.db");
    EXPECT_TRUE(db && db->set_setting("remote_port", std::to_string(port)));
    return port;
}

}  // namespace kestu::gui_testing
