#pragma once

// The fixture of the command tests that call by name with JSON arguments: a register of the
// commands under test, the state they find, and the runtime their tasks run on.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <utility>

#include "app/commands/dispatcher.hpp"
#include "app/state.hpp"
#include "base/runtime.hpp"

namespace kestu::app::commands::testing {

class CommandCallsTest : public ::testing::Test {
  protected:
    // The runtime is the fixture's own, declared as its last member: it stops first, before
    // anything that the commands' tasks still use is destroyed.
    explicit CommandCallsTest(base::Runtime& runtime) : runtime_(runtime) {}

    Answer call(std::string name, json::Json args = json::Json::object()) {
        return invoke_and_wait(registry_, managed_, runtime_, std::move(name), std::move(args));
    }

    // The successful answer as a JSON value; a failure fails the test.
    json::Json ok(std::string name, json::Json args = json::Json::object()) {
        const Answer answer = call(name, std::move(args));
        EXPECT_TRUE(answer.ok) << name << ": " << answer.text();
        return json::Json::parse(answer.text());
    }

    // The failure's text: a command error's message, or the bare text of an argument error.
    std::string error(std::string name, json::Json args = json::Json::object()) {
        const Answer answer = call(name, std::move(args));
        EXPECT_FALSE(answer.ok) << name;
        return answer.value.is_object() ? answer.value["message"].get<std::string>()
                                        : answer.value.get<std::string>();
    }

    ManagedState managed_;
    Registry registry_;
    base::Runtime& runtime_;
};

}  // namespace kestu::app::commands::testing
