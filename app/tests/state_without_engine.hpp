#pragma once

// The application state of the remote-server tests: the library at `db_path` and an engine
// handle with no engine thread behind it (nothing in those tests talks to the engine).

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "app/state.hpp"

namespace kestu::app::testing {

inline std::shared_ptr<AppState> app_state_without_engine(const std::filesystem::path& db_path) {
    auto db = library::Database::open(db_path);
    EXPECT_TRUE(db.has_value());
    auto [sender, receiver] = base::make_unbounded_channel<engine::EngineCommand>();
    engine::EngineHandle handle(std::move(sender), std::make_shared<engine::StatusSlot>());
    return std::make_shared<AppState>(std::move(handle), std::move(*db), nullptr,
                                      AudioConfig::defaults(), "/nonexistent/diag.tmp");
}

}  // namespace kestu::app::testing
