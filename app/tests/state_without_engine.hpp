#pragma once

// An application state whose engine handle has no engine thread behind it: for the tests in
// which nothing talks to the engine, and for those that want an engine that has ended (what is
// sent to it is dropped with the channel).

#include <filesystem>
#include <memory>
#include <utility>

#include "app/state.hpp"

namespace kestu::app::testing {

// An empty library in memory; one that cannot be opened fails the test (value() throws).
inline library::Database empty_database() {
    return library::Database::open_in_memory().value();
}

inline std::shared_ptr<AppState> app_state_without_engine(
    library::Database db, std::filesystem::path diag_path = "/nonexistent/diag.tmp",
    std::shared_ptr<library::SearchIndex> index = nullptr) {
    auto [sender, receiver] = base::make_unbounded_channel<engine::EngineCommand>();
    engine::EngineHandle handle(std::move(sender), std::make_shared<engine::StatusSlot>());
    return std::make_shared<AppState>(std::move(handle), std::move(db), std::move(index),
                                      AudioConfig::defaults(), std::move(diag_path));
}

// The library at `db_path`; one that cannot be opened fails the test.
inline std::shared_ptr<AppState> app_state_without_engine(const std::filesystem::path& db_path) {
    return app_state_without_engine(library::Database::open(db_path).value());
}

}  // namespace kestu::app::testing
