#pragma once

// The desktop command dispatcher: a command name and one JSON argument object in, exactly one
// JSON answer out.
//
// Each command file registers its commands in a function of its own, one line per command:
//
//     void register_scan_commands(Registry& registry) {
//         registry.task("library_scan_folder", library_scan_folder);
//         registry.at_once("library_cancel_scan", library_cancel_scan);
//     }
//
// and that function is listed once in app/commands/register.cpp. A body reads its arguments
// through Args (which writes the shell's argument-error texts), answers JSON on success and a
// CommandError (or, for unwritable results, a PlainError) on failure.

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"

namespace kestu::app {
class AppState;
class ManagedState;
}  // namespace kestu::app

namespace kestu::app::commands {

inline constexpr std::string_view kLogTarget = "kestu_app_lib::commands";

// The error answer of a failed command body: {"message": text}.
struct CommandError {
    std::string message;
    bool operator==(const CommandError&) const = default;
};

CommandError to_command_error(std::string text);

// An error answered as a bare JSON string: an argument that cannot be read, state that is not
// registered, a result that cannot be written.
struct PlainError {
    std::string text;
    bool operator==(const PlainError&) const = default;
};

using Failure = std::variant<CommandError, PlainError>;
using Result = std::expected<json::OrderedJson, Failure>;

// A failed command body's answer: {"message": text}.
Result command_failed(std::string text);

// What the caller receives.
struct Answer {
    bool ok = false;
    json::OrderedJson value;  // the result, or the error value (an object or a string)

    // Compact JSON text of `value`.
    std::string text() const;
};

Answer to_answer(Result result);

// "JSON error: {}": the answer for a result that cannot be written.
PlainError json_error(std::string_view writer_text);

// The argument object of one call and what keeps it alive: a plain value, or a value inside a
// parsed text, which remembers the keys written twice so that the strict record readers refuse
// them.
class Payload {
  public:
    Payload();  // an empty object
    explicit Payload(json::Json value);
    // The text's value as the argument object.
    static std::expected<Payload, json::Error> parse(std::string_view text);
    // `value`, a part of `document`, as the argument object.
    Payload(std::shared_ptr<const json::Document> document, json::Value value);

    json::Value value() const { return value_; }
    const json::Json& json() const { return value_.json(); }

  private:
    explicit Payload(std::shared_ptr<const json::Json> value);

    std::shared_ptr<const void> owner_;
    json::Value value_;
};

// The arguments of one call, read by key. Every reader answers the shell's plain-string error
// "invalid args `{key}` for command `{command}`: {detail}" when the argument cannot be read.
class Args {
  public:
    Args(std::string command, Payload payload);
    // A call that carried raw bytes instead of a JSON object.
    static Args bytes_payload(std::string command);

    const std::string& command() const { return command_; }
    const json::Json& payload() const { return payload_.json(); }

    // Missing key (or a payload that is not an object) and null both fail.
    template <class T>
    std::expected<T, PlainError> required(std::string_view key) const {
        auto member = lookup(key);
        KESTU_TRY(member);
        if (!*member)
            return std::unexpected(missing(key));
        auto value = json::read<T>(**member);
        if (!value)
            return std::unexpected(invalid(key, value.error()));
        return std::move(*value);
    }

    // Several required arguments, read in the order given; the first that cannot be read is the
    // error, as with one required() after another.
    template <class First, class... Rest>
    std::expected<std::tuple<First, Rest...>, PlainError> required_all(
        std::string_view key, std::convertible_to<std::string_view> auto... rest_keys) const {
        static_assert(sizeof...(Rest) == sizeof...(rest_keys), "one key for each type");
        auto first = required<First>(key);
        KESTU_TRY(first);
        if constexpr (sizeof...(Rest) == 0) {
            return std::tuple<First>(std::move(*first));
        } else {
            auto rest = required_all<Rest...>(rest_keys...);
            KESTU_TRY(rest);
            return std::tuple_cat(std::tuple<First>(std::move(*first)), std::move(*rest));
        }
    }

    // Missing key and null are both nullopt.
    template <class T>
    std::expected<std::optional<T>, PlainError> optional(std::string_view key) const {
        auto member = lookup(key);
        KESTU_TRY(member);
        if (!*member || (*member)->is_null())
            return std::optional<T>{};
        auto value = json::read<T>(**member);
        if (!value)
            return std::unexpected(invalid(key, value.error()));
        return std::optional<T>(std::move(*value));
    }

    // A path argument: a string that must be absolute and free of NUL, answered lexically
    // normal (what is stored and opened); anything else is an argument error.
    std::expected<std::string, PlainError> required_path(std::string_view key) const;
    std::expected<std::vector<std::string>, PlainError> required_paths(std::string_view key) const;

    // A path inside an argument object, checked as required_path() checks one.
    std::expected<void, PlainError> normalize_path(std::string_view key, std::string& path) const;

    // "invalid args `{key}` for command `{command}`: {detail}".
    PlainError invalid(std::string_view key, std::string_view detail) const;
    // The same with a reader's error as the detail, without its position in the text: the texts
    // do not depend on how the caller wrote its arguments.
    PlainError invalid(std::string_view key, const json::Error& error) const;

  private:
    // The member, nullopt when absent; fails only for a bytes payload.
    std::expected<std::optional<json::Value>, PlainError> lookup(std::string_view key) const;
    PlainError missing(std::string_view key) const;

    std::string command_;
    Payload payload_;
    bool bytes_ = false;
};

// Bodies. A body that runs at once gets the state by reference; a task body keeps a share of it
// for as long as it runs. Stateless bodies do not need the state registered.
using AtOnceBody = std::function<Result(AppState&, const Args&)>;
using StatelessBody = std::function<Result(const Args&)>;
using TaskBody = std::function<base::asio::awaitable<Result>(std::shared_ptr<AppState>, Args)>;

class Registry {
  public:
    struct Entry {
        std::variant<AtOnceBody, StatelessBody, TaskBody> body;
    };

    // Registering a name twice is a programming fault: std::logic_error.
    void at_once(std::string name, AtOnceBody body);
    void stateless(std::string name, StatelessBody body);
    void task(std::string name, TaskBody body);

    // Exact, case-sensitive match; nullptr for a name not in the register.
    const Entry* find(std::string_view name) const;
    std::size_t size() const { return entries_.size(); }

  private:
    void add(std::string name, Entry entry);

    std::map<std::string, Entry, std::less<>> entries_;
};

// The program's register: every command whose body is built (app/commands/register.cpp).
const Registry& program_commands();
void register_all_commands(Registry& registry);

// One call from the front end. `respond` is called exactly once, possibly on another thread.
struct Invocation {
    std::string name;
    Payload args;
    bool bytes_payload = false;
    std::function<void(Answer)> respond;
};

// Matches the name against `registry`. Unknown: answers nothing and returns false (the shell then
// answers "Command {} not found"). Known: a body that runs at once runs here, on the calling
// thread, and has answered when this returns; a task body is spawned on `runtime` and answers when
// it ends. Exceptions from a body never leave: they are answered as a CommandError.
bool handle_invoke(const Registry& registry, ManagedState& managed, base::Runtime& runtime,
                   Invocation invocation);

// The shell's answer to a name that no command handles.
Answer command_not_found(std::string_view name);

// Runs one command and waits for its answer, also for a task; an unknown name answers
// "Command {} not found". Not for a worker thread of `runtime` (it would wait for itself).
Answer invoke_and_wait(const Registry& registry, ManagedState& managed, base::Runtime& runtime,
                       std::string name, Payload args);
Answer invoke_and_wait(const Registry& registry, ManagedState& managed, base::Runtime& runtime,
                       std::string name, json::Json args);

}  // namespace kestu::app::commands
