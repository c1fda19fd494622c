/*
 * Carries a named call with JSON arguments to its registered body and turns the outcome into one
 * Answer. handle_invoke finds the entry, wraps the arguments as Args and either runs the body on
 * the calling thread or spawns it on the runtime; both ways end in to_answer and the call's
 * respond function. invoke_and_wait puts a promise behind respond and blocks on it. The registry
 * has no lock, so registration has to be finished before other threads look names up.
 */
#include "app/commands/dispatcher.hpp"

#include <fmt/format.h>

#include <exception>
#include <future>
#include <stdexcept>

#include "app/state.hpp"
#include "base/expected.hpp"
#include "base/log.hpp"
#include "base/path.hpp"

namespace kestu::app::commands {

CommandError to_command_error(std::string text) {
    return CommandError{std::move(text)};
}

Result command_failed(std::string text) {
    return std::unexpected(to_command_error(std::move(text)));
}

PlainError json_error(std::string_view writer_text) {
    return PlainError{fmt::format("JSON error: {}", writer_text)};
}

std::string Answer::text() const {
    return json::to_text(value);
}

Answer to_answer(Result result) {
    if (result)
        return Answer{true, std::move(*result)};
    // The failure's type decides the shape the caller sees: command_failed("disk full") becomes
    // {"message": "disk full"}, while json_error("disk full") becomes the bare string "JSON error:
    // disk full".
    return std::visit(
        [](auto& failure) {
            using F = std::decay_t<decltype(failure)>;
            if constexpr (std::is_same_v<F, CommandError>) {
                json::OrderedJson object = json::OrderedJson::object();
                object["message"] = std::move(failure.message);
                return Answer{false, std::move(object)};
            } else {
                return Answer{false, json::OrderedJson(std::move(failure.text))};
            }
        },
        result.error());
}

Payload::Payload() : Payload(json::Json::object()) {}

// The value moves to the heap first, so value_ can refer to it at an address that stays the same
// when the Payload is copied or moved.
Payload::Payload(json::Json value)
    : Payload(std::make_shared<const json::Json>(std::move(value))) {}

// owner_ takes a copy of the pointer, not a move, because the initializer of value_ still
// dereferences it afterwards.
Payload::Payload(std::shared_ptr<const json::Json> value)
    : owner_(value), value_(json::Value::of(*value)) {}

Payload::Payload(std::shared_ptr<const json::Document> document, json::Value value)
    : owner_(std::move(document)), value_(value) {}

std::expected<Payload, json::Error> Payload::parse(std::string_view text) {
    auto parsed = json::parse(text);
    KESTU_TRY(parsed);
    auto document = std::make_shared<const json::Document>(std::move(*parsed));
    // Taken after the document has reached its final place on the heap, and in a statement of its
    // own: inside the call below, the pointer might be moved from before root() is read.
    const json::Value root = document->root();
    return Payload(std::move(document), root);
}

Args::Args(std::string command, Payload payload)
    : command_(std::move(command)), payload_(std::move(payload)) {}

// The payload is only a placeholder; bytes_ makes lookup() fail before it is looked at, so every
// reader reports the bytes call, optional() included.
Args Args::bytes_payload(std::string command) {
    Args args(std::move(command), Payload(json::Json()));
    args.bytes_ = true;
    return args;
}

std::expected<std::optional<json::Value>, PlainError> Args::lookup(std::string_view key) const {
    if (bytes_) {
        return std::unexpected(invalid(
            key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes "
                             "payload",
                             command_, key)));
    }
    return payload_.value().find(key);
}

PlainError Args::missing(std::string_view key) const {
    // A null required value is a wrong type, not a missing key.
    if (auto member = payload_.value().find(key))
        return invalid(key, json::invalid_type(*member, "a value"));
    // The command's name appears twice in the full text: "invalid args `limit` for command `x`:
    // command x missing required key limit".
    return invalid(key, fmt::format("command {} missing required key {}", command_, key));
}

std::expected<std::string, PlainError> Args::required_path(std::string_view key) const {
    auto text = required<std::string>(key);
    if (!text)
        return text;
    // Rewrites the string in place, so the caller gets the normal form and not the text that was
    // sent.
    KESTU_TRY(normalize_path(key, *text));
    return text;
}

std::expected<void, PlainError> Args::normalize_path(std::string_view key,
                                                     std::string& path) const {
    auto normal = base::normal_absolute_path(path);
    if (!normal)
        return std::unexpected(invalid(key, normal.error()));
    path = std::move(*normal);
    return {};
}

std::expected<std::vector<std::string>, PlainError> Args::required_paths(
    std::string_view key) const {
    auto texts = required<std::vector<std::string>>(key);
    if (!texts)
        return texts;
    // One bad path fails the whole list; the error names the key, not the position of the element.
    for (std::string& text : *texts) {
        KESTU_TRY(normalize_path(key, text));
    }
    return texts;
}

PlainError Args::invalid(std::string_view key, std::string_view detail) const {
    return PlainError{fmt::format("invalid args `{}` for command `{}`: {}", key, command_, detail)};
}

PlainError Args::invalid(std::string_view key, const json::Error& error) const {
    return invalid(key, error.description);
}

// The type of the body picks the variant alternative in Entry, which is how handle_invoke and
// run_at_once later tell the three kinds apart.
void Registry::at_once(std::string name, AtOnceBody body) {
    add(std::move(name), Entry{std::move(body)});
}

void Registry::stateless(std::string name, StatelessBody body) {
    add(std::move(name), Entry{std::move(body)});
}

void Registry::task(std::string name, TaskBody body) {
    add(std::move(name), Entry{std::move(body)});
}

void Registry::add(std::string name, Entry entry) {
    // Checked first because emplace() would silently keep the old body and drop the new one.
    if (entries_.contains(name))
        throw std::logic_error(fmt::format("command {} registered twice", name));
    entries_.emplace(std::move(name), std::move(entry));
}

// The pointer stays valid while the registry lives and the entry is not removed; later insertions
// do not move map nodes.
const Registry::Entry* Registry::find(std::string_view name) const {
    auto found = entries_.find(name);
    return found == entries_.end() ? nullptr : &found->second;
}

const Registry& program_commands() {
    // Built on first use and never destroyed: tasks still running at exit may use it.
    static const Registry* registry = [] {
        auto* built = new Registry;
        // If this throws, for instance on a duplicate name, the static stays uninitialised and the
        // next call builds a new registry.
        register_all_commands(*built);
        return built;
    }();
    return *registry;
}

Answer command_not_found(std::string_view name) {
    return Answer{false, json::OrderedJson(fmt::format("Command {} not found", name))};
}

namespace {

PlainError state_not_managed(std::string_view command) {
    return PlainError{fmt::format(
        "state not managed for field `state` on command `{}`. You must call `.manage()` before "
        "using this command",
        command)};
}

// Call it inside the handler: `what` may point into the exception, so its text is copied before
// the exception goes away.
Result body_threw(std::string_view command, std::string_view what) {
    KLOG_ERROR(kLogTarget, "Command {} failed unexpectedly: {}", command, what);
    return std::unexpected(to_command_error(std::string(what)));
}

Result run_at_once(const Registry::Entry& entry, ManagedState& managed, const Args& args) {
    try {
        // Tested before the state is asked for, so these commands also work while no state is
        // registered.
        if (const auto* stateless = std::get_if<StatelessBody>(&entry.body))
            return (*stateless)(args);
        auto state = managed.try_state();
        if (!state)
            return std::unexpected(state_not_managed(args.command()));
        // handle_invoke has already taken the task bodies out, which leaves only this alternative.
        return std::get<AtOnceBody>(entry.body)(*state, args);
    } catch (const std::exception& error) {
        return body_threw(args.command(), error.what());
    } catch (...) {
        return body_threw(args.command(), "unknown error");
    }
}

// The parameters are taken by value so that the coroutine frame owns them across suspensions,
// whatever becomes of the caller's copies.
base::asio::awaitable<void> run_task(TaskBody body, std::shared_ptr<AppState> state, Args args,
                                     std::function<void(Answer)> respond) {
    // Copied now because args is moved into the body, and the handlers below still need the name.
    const std::string name = args.command();
    Result result;
    try {
        result = co_await body(std::move(state), std::move(args));
    } catch (const std::exception& error) {
        result = body_threw(name, error.what());
    } catch (...) {
        result = body_threw(name, "unknown error");
    }
    // Outside the try, so an exception thrown by respond is not mistaken for a failed body and
    // answered a second time.
    respond(to_answer(std::move(result)));
}

}  // namespace

bool handle_invoke(const Registry& registry, ManagedState& managed, base::Runtime& runtime,
                   Invocation invocation) {
    const Registry::Entry* entry = registry.find(invocation.name);
    if (entry == nullptr)
        return false;
    // The name is copied, not moved, as the refusal below uses it again. For a bytes call,
    // invocation.args is ignored.
    Args args = invocation.bytes_payload ? Args::bytes_payload(invocation.name)
                                         : Args(invocation.name, std::move(invocation.args));
    if (const auto* task = std::get_if<TaskBody>(&entry->body)) {
        auto state = managed.try_state();
        if (!state) {
            // Answered from the task like every other failure of a task command.
            auto refuse = [respond = std::move(invocation.respond),
                           name = invocation.name]() -> base::asio::awaitable<void> {
                respond(to_answer(std::unexpected(state_not_managed(name))));
                co_return;
            };
            runtime.spawn(std::move(refuse));
            return true;
        }
        // The job owns a copy of the body and a share of the state, since it may run after this
        // function has returned. It moves its captures out, so it can be called only once.
        auto job = [body = *task, state = std::move(state), args = std::move(args),
                    respond = std::move(invocation.respond)]() mutable {
            return run_task(std::move(body), std::move(state), std::move(args), std::move(respond));
        };
        runtime.spawn(std::move(job));
        return true;
    }
    invocation.respond(to_answer(run_at_once(*entry, managed, args)));
    return true;
}

Answer invoke_and_wait(const Registry& registry, ManagedState& managed, base::Runtime& runtime,
                       std::string name, Payload args) {
    // Shared because std::function needs a copyable callable and a promise can only be moved.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answered = promise->get_future();
    Invocation invocation{name, std::move(args), false,
                          [promise](Answer answer) { promise->set_value(std::move(answer)); }};
    // An unknown name never calls respond, so waiting on the future would block forever. `name`
    // was copied into the invocation and is still intact for the answer.
    if (!handle_invoke(registry, managed, runtime, std::move(invocation)))
        return command_not_found(name);
    // Already set for a body that runs at once; for a task this blocks until run_task, or the
    // refusal for absent state, responds.
    return answered.get();
}

Answer invoke_and_wait(const Registry& registry, ManagedState& managed, base::Runtime& runtime,
                       std::string name, json::Json args) {
    return invoke_and_wait(registry, managed, runtime, std::move(name), Payload(std::move(args)));
}

}  // namespace kestu::app::commands
