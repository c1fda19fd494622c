#pragma once

// The library commands as the front end calls them: a register of just these commands, an
// application state over a fixture library in a temporary database file, and calls by name with
// JSON arguments.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "app/commands/dispatcher.hpp"
#include "app/commands/library.hpp"
#include "app/state.hpp"
#include "library/tests/database/fixture_library.hpp"
#include "command_calls.hpp"
#include "state_without_engine.hpp"

namespace kestu::app::commands::testing {

using json::Json;
using library::testing::must;

class LibraryCommandsTest : public CommandCallsTest {
  public:
    LibraryCommandsTest() : CommandCallsTest(own_runtime_) {
        auto db = library::testing::open_database(dir_.path() / "library.db");
        fixture_ = library::testing::build_fixture_library(db);
        state_ = make_state(std::move(db), nullptr);
        managed_.manage(state_);
        register_library_commands(registry_);
    }

    // No engine thread: nothing here talks to the engine.
    static std::shared_ptr<AppState> make_state(library::Database db,
                                                std::shared_ptr<library::SearchIndex> index) {
        return app::testing::app_state_without_engine(std::move(db), "/nonexistent/diag.tmp",
                                                      std::move(index));
    }

    // The answer's compact text.
    std::string text(std::string name, Json args = Json::object()) {
        return call(std::move(name), std::move(args)).text();
    }

    // Runs `work(Database&)` with the commands' connection locked.
    template <class Work>
    auto with_db(Work&& work) {
        auto db = state_->db.lock();
        return work(*db);
    }

    // A column of every row of a statement, as JSON texts, for compact comparisons.
    std::vector<std::string> titles(const Json& tracks) {
        std::vector<std::string> out;
        for (const Json& track : tracks)
            out.push_back(track.at("title").get<std::string>());
        return out;
    }

    library::testing::TempFolder dir_;
    library::testing::FixtureLibrary fixture_;
    std::shared_ptr<AppState> state_;
    base::Runtime own_runtime_{1, 1};  // last: see CommandCallsTest
};

}  // namespace kestu::app::commands::testing
