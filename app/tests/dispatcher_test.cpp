// The dispatcher: the register lookup, the shell's argument-error texts, the two error forms, and
// task commands answered from the runtime.
#include "app/commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "app/state.hpp"
#include "state_without_engine.hpp"

namespace kestu::app::commands {
namespace {

using json::Json;

// No engine thread: commands sent are dropped with the channel.
std::shared_ptr<AppState> make_state() {
    return app::testing::app_state_without_engine(app::testing::empty_database());
}

// A small register exercising each kind of body and each argument kind.
Registry test_registry() {
    Registry registry;
    // Answers whether the id is above zero, so `{"libraryId":3}` gives the text `true`. An
    // argument that cannot be read arrives as a ready-made error and is passed on unchanged.
    registry.at_once("library_delete", [](AppState&, const Args& args) -> Result {
        auto id = args.required<std::int64_t>("libraryId");
        if (!id)
            return std::unexpected(id.error());
        return Json(*id).get<std::int64_t>() > 0;
    });
    registry.at_once("queue_remove", [](AppState&, const Args& args) -> Result {
        // Reading into an unsigned type is what refuses `-1` as an invalid value. `1e3` is refused
        // too: the JSON parser makes a floating-point number of it, whole or not.
        auto index = args.required<std::uint64_t>("index");
        if (!index)
            return std::unexpected(index.error());
        return *index;
    });
    registry.at_once("library_get_tracks", [](AppState&, const Args& args) -> Result {
        // Two layers come back: the outer one fails on a value of the wrong kind, the inner one is
        // empty when the key is absent or null. Hence the double dereference below, and "default"
        // for the empty case.
        auto limit = args.optional<std::uint64_t>("limit");
        if (!limit)
            return std::unexpected(limit.error());
        return *limit ? json::OrderedJson(**limit) : json::OrderedJson("default");
    });
    registry.at_once("filtered", [](AppState&, const Args& args) -> Result {
        // `yearStart` is read first, so its error wins when both arguments are bad. It has to fit
        // 32 bits: 3000000000 is above 2147483647 and is refused rather than wrapped.
        auto year = args.optional<std::int32_t>("yearStart");
        if (!year)
            return std::unexpected(year.error());
        auto hires = args.required<bool>("hiresOnly");
        if (!hires)
            return std::unexpected(hires.error());
        return *hires;
    });
    registry.at_once("player_set_volume", [](AppState&, const Args& args) -> Result {
        // A whole JSON number is accepted for a double, and the answer is then written as one: 1
        // comes back as `1.0`.
        auto volume = args.required<double>("volume");
        if (!volume)
            return std::unexpected(volume.error());
        return *volume;
    });
    registry.at_once("fails", [](AppState&, const Args&) -> Result {
        // A failure the body reports itself. It goes through `to_command_error`, unlike the
        // argument errors above, and so reaches the caller as an object with a message.
        return std::unexpected(to_command_error("no such table: tracks"));
    });
    registry.at_once("throws",
                     [](AppState&, const Args&) -> Result { throw std::runtime_error("boom"); });
    // The body takes no state, which lets this command answer even before any state is managed.
    registry.stateless("audio_get_backends",
                       [](const Args&) -> Result { return json::OrderedJson::array({"shared"}); });
    registry.task("library_scan_folder",
                  [](std::shared_ptr<AppState>, Args args) -> base::asio::awaitable<Result> {
                      // The coroutine owns its arguments and its share of the state by value,
                      // because it may still run after the call that started it has returned.
                      auto path = args.required<std::string>("path");
                      if (!path)
                          co_return std::unexpected(path.error());
                      // Suspends once, so the answer is produced after a resume on the runtime and
                      // not in one straight run.
                      co_await base::sleep_for(std::chrono::milliseconds(1));
                      co_return json::OrderedJson(*path);
                  });
    registry.task("task_throws",
                  [](std::shared_ptr<AppState>, Args) -> base::asio::awaitable<Result> {
                      // The `co_return` after the throw is what makes this lambda a coroutine.
                      // Without it the exception would leave the plain call, before there was an
                      // awaitable to carry it.
                      throw std::runtime_error("task boom");
                      co_return Result{};
                  });
    return registry;
}

// Each test manages the state itself, since one of them needs a `ManagedState` that is still
// empty.
class DispatcherTest : public ::testing::Test {
  protected:
    Answer call(std::string name, Json args) {
        return invoke_and_wait(registry_, managed_, runtime_, std::move(name), std::move(args));
    }

    Registry registry_ = test_registry();
    ManagedState managed_;
    // Declared last and therefore destroyed first, while the registry and the state that its tasks
    // use still exist.
    base::Runtime runtime_{2, 2};
};

TEST_F(DispatcherTest, UnknownNamesAreNotHandled) {
    managed_.manage(make_state());
    // The lookup is exact: a capital letter or a trailing space makes another name.
    for (const char* name : {"nope", "Library_delete", "library_delete "}) {
        bool answered = false;
        // For an unknown name `handle_invoke` returns false and leaves the callback alone, so the
        // caller has to answer. `invoke_and_wait` does that below with the "not found" text.
        Invocation invocation{name, Payload(), false, [&](Answer) { answered = true; }};
        EXPECT_FALSE(handle_invoke(registry_, managed_, runtime_, std::move(invocation))) << name;
        EXPECT_FALSE(answered);
        const Answer answer = call(name, Json::object());
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, fmt::format("Command {} not found", name));
    }
}

// One row of the table: a call and what it must answer. `expected` is compared whole when `ok` is
// true and searched for within the text when it is false.
struct ArgCase {
    const char* command;
    const char* args;  // JSON text
    bool ok;
    const char* expected;  // the answer's text, or a substring of the error string
};

class ArgumentTest : public DispatcherTest, public ::testing::WithParamInterface<ArgCase> {};

TEST_P(ArgumentTest, AnswersValuesOrTheShellsTexts) {
    managed_.manage(make_state());
    const ArgCase c = GetParam();
    const Answer answer = call(c.command, Json::parse(c.args));
    EXPECT_EQ(answer.ok, c.ok) << answer.text();
    if (c.ok) {
        EXPECT_EQ(answer.text(), c.expected);
    } else {
        // Argument errors are plain strings, not objects with a message. The check must stop the
        // test here, as `get<std::string>` throws on any other kind of value.
        ASSERT_TRUE(answer.value.is_string()) << answer.text();
        EXPECT_NE(answer.value.get<std::string>().find(c.expected), std::string::npos)
            << answer.text();
    }
}

// A payload that is not an object counts as lacking the key, while an explicit null for a required
// key has its own text. 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds.
// Keys the command does not ask for are ignored. Successful answers are JSON text, so a string
// keeps its quotes.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentTest,
    ::testing::Values(
        ArgCase{"library_delete", "{}", false,
                "invalid args `libraryId` for command `library_delete`: command library_delete "
                "missing required key libraryId"},
        ArgCase{"library_delete", "[1]", false, "command library_delete missing required key"},
        ArgCase{"library_delete", R"({"libraryId":null})", false,
                "invalid args `libraryId` for command `library_delete`: invalid type: null"},
        ArgCase{"library_delete", R"({"libraryId":7.5})", false, "invalid type: floating point"},
        ArgCase{"library_delete", R"({"libraryId":9223372036854775808})", false,
                "invalid value: integer `9223372036854775808`"},
        ArgCase{"library_delete", R"({"libraryId":"1"})", false, "invalid type: string"},
        ArgCase{"library_delete", R"({"libraryId":3,"extra":true})", true, "true"},
        ArgCase{"queue_remove", R"({"index":-1})", false, "invalid value: integer `-1`"},
        ArgCase{"queue_remove", R"({"index":1e3})", false, "invalid type: floating point"},
        ArgCase{"library_get_tracks", R"({"limit":null})", true, "\"default\""},
        ArgCase{"library_get_tracks", "{}", true, "\"default\""},
        ArgCase{"library_get_tracks", R"({"limit":5})", true, "5"},
        ArgCase{"filtered", R"({"yearStart":3000000000,"hiresOnly":true})", false,
                "invalid args `yearStart` for command `filtered`: invalid value"},
        ArgCase{"filtered", R"({"hiresOnly":1})", false, "invalid type: integer `1`"},
        ArgCase{"player_set_volume", R"({"volume":1})", true, "1.0"}));

TEST_F(DispatcherTest, BytesPayloadIsRefusedWithTheShellsText) {
    managed_.manage(make_state());
    std::optional<Answer> answer;
    // The `true` marks the payload as bytes, which have no keys to look up. The text therefore
    // differs from the one for a missing key.
    Invocation invocation{"library_delete", Payload(Json()), true, [&](Answer a) { answer = a; }};
    ASSERT_TRUE(handle_invoke(registry_, managed_, runtime_, std::move(invocation)));
    // Checked without waiting: an `at_once` command has called back by the time `handle_invoke`
    // returns.
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->value,
              "invalid args `libraryId` for command `library_delete`: command library_delete "
              "expected a value for key libraryId but the IPC call used a bytes payload");
}

TEST_F(DispatcherTest, BodyFailuresAnswerAnObjectWithTheMessage) {
    managed_.manage(make_state());
    // A returned error, an exception in a plain body and an exception in a task all end in the
    // same object form.
    EXPECT_EQ(call("fails", Json::object()).text(), R"({"message":"no such table: tracks"})");
    EXPECT_EQ(call("throws", Json::object()).text(), R"({"message":"boom"})");
    EXPECT_EQ(call("task_throws", Json::object()).text(), R"({"message":"task boom"})");
}

TEST_F(DispatcherTest, TaskCommandsAnswerFromTheRuntime) {
    managed_.manage(make_state());
    const Answer ok = call("library_scan_folder", Json{{"path", "/music"}});
    EXPECT_TRUE(ok.ok);
    EXPECT_EQ(ok.text(), "\"/music\"");
    // An argument refused inside a task gives the same plain string as in an `at_once` command.
    const Answer refused = call("library_scan_folder", Json::object());
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value,
              "invalid args `path` for command `library_scan_folder`: command "
              "library_scan_folder missing required key path");
}

TEST_F(DispatcherTest, StateNotManagedAnswersAPlainString) {
    const std::string text =
        "state not managed for field `state` on command `{}`. You must call `.manage()` before "
        "using this command";
    // The arguments here are valid, so the absent state is the one thing left to refuse.
    // `fmt::runtime` is needed because the pattern is a variable, which fmt cannot check at
    // compile time.
    EXPECT_EQ(call("library_delete", Json{{"libraryId", 1}}).value,
              fmt::format(fmt::runtime(text), "library_delete"));
    EXPECT_EQ(call("library_scan_folder", Json{{"path", "/m"}}).value,
              fmt::format(fmt::runtime(text), "library_scan_folder"));
    // A command without state still runs.
    EXPECT_EQ(call("audio_get_backends", Json::object()).text(), R"(["shared"])");
}

TEST(ManagedStateTest, KeepsTheFirstStateRegistered) {
    ManagedState managed;
    EXPECT_EQ(managed.try_state(), nullptr);
    auto first = make_state();
    EXPECT_TRUE(managed.manage(first));
    // A second `manage` returns false and drops its argument; references to the first state stay
    // good.
    EXPECT_FALSE(managed.manage(make_state()));
    EXPECT_EQ(managed.try_state(), first);
}

TEST(ManagedStateDeathTest, StateBeforeManageIsFatal) {
    ManagedState managed;
    // The statement runs in a child process, which must exit with code 101, and the pattern is
    // matched against its standard error. The parentheses are escaped because the pattern is a
    // regular expression. `try_state` is the call that answers null instead.
    EXPECT_EXIT(managed.state(), ::testing::ExitedWithCode(101),
                "state\\(\\) called before manage\\(\\) for kestu_app_lib::state::AppState");
}

}  // namespace
}  // namespace kestu::app::commands
