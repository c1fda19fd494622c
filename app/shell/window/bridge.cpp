/*
 * Carries calls from the page to the native commands and brings answers and events back. A call
 * crosses two script worlds as JSON text, reaches on_message, and goes to handle, which checks its
 * form and the page's address before sending it to run_feature or the command queue. The answer
 * returns in an envelope bearing the call's id, by which the page finds its promise. Events take
 * another path: emit queues them under a lock, drain_events takes the batch on the main context,
 * and deliver_event runs a script for those with a listener. Until the first listener registers,
 * events are held back in order.
 */
#include "app/shell/window/bridge.hpp"

#include <utility>
#include <variant>

#include <fmt/format.h>

#include "app/commands/dispatcher.hpp"
#include "app/shell/config.hpp"
#include "app/shell/gobject.hpp"
#include "app/shell/window/permissions.hpp"
#include "base/log.hpp"

namespace kestu::app::shell {

namespace {

constexpr std::string_view kTarget = "kestu_app_lib::shell";
// The same name is spelled out in the bridge script and in the signal detail "::kestu" in the
// constructor, so all three have to change together.
constexpr const char* kHandlerName = "kestu";
// The handler, the bridge script and each event delivery must use this one world, since globals of
// one script world are not visible in another.
constexpr const char* kWorld = "kestu-bridge";
// Events kept for a page that has not listened yet; past this the oldest go (a page that never
// listens must not hold the scan's every report).
constexpr std::size_t kKeptEventLimit = 1000;

// The page's world. Calls and answers cross to our world as JSON text in DOM events on the
// document, which a frame of another origin cannot reach.
constexpr std::string_view kPageScript = R"JS((() => {
  if (window.__KESTU__) return;
  const pending = new Map();
  const listeners = new Map();
  let nextCall = 1;
  document.addEventListener('kestu-bridge-reply', (e) => {
    let msg;
    try { msg = JSON.parse(e.detail); } catch (_) { return; }
    const call = pending.get(msg.id);
    if (!call) return;
    pending.delete(msg.id);
    if (msg.ok) call.resolve(msg.value); else call.reject(msg.error);
  });
  document.addEventListener('kestu-bridge-event', (e) => {
    let msg;
    try { msg = JSON.parse(e.detail); } catch (_) { return; }
    for (const [id, l] of listeners) {
      if (l.event !== msg.event) continue;
      try { l.handler({ event: msg.event, id, payload: msg.payload }); }
      catch (err) { console.error(err); }
    }
  });
  const invoke = (cmd, args) => new Promise((resolve, reject) => {
    const id = nextCall++;
    pending.set(id, { resolve, reject });
    const detail = JSON.stringify({ id, cmd: String(cmd), args: args === undefined ? {} : args });
    document.dispatchEvent(new CustomEvent('kestu-bridge-call', { detail }));
  });
  const listen = (event, handler) =>
    invoke('plugin:event|listen', { event }).then((id) => {
      listeners.set(id, { event, handler });
      return id;
    });
  const unlisten = (event, id) => {
    listeners.delete(id);
    return invoke('plugin:event|unlisten', { event, id }).then(() => undefined);
  };
  const convertFileSrc = (path) => 'asset://localhost/' + encodeURIComponent(path);
  Object.defineProperty(window, '__KESTU__', {
    value: Object.freeze({ invoke, listen, unlisten, convertFileSrc }),
    writable: false, configurable: false, enumerable: false,
  });
  // Links to web, mail and telephone addresses meant for a new window open with the desktop's
  // own handler; the page itself never leaves.
  document.addEventListener('click', (e) => {
    const link = e.target instanceof Element ? e.target.closest('a') : null;
    if (!link || link.target !== '_blank') return;
    const href = link.href;
    if (!href || !/^(https?:\/\/|mailto:|tel:)/.test(href)) return;
    e.preventDefault();
    invoke('plugin:shell|open', { path: href }).catch((err) => console.error(err));
  }, true);
})();)JS";

// Our world: the only place the message handler exists.
constexpr std::string_view kBridgeScript = R"JS((() => {
  const handler = window.webkit.messageHandlers.kestu;
  const answer = (text) =>
    document.dispatchEvent(new CustomEvent('kestu-bridge-reply', { detail: text }));
  document.addEventListener('kestu-bridge-call', (e) => {
    if (typeof e.detail !== 'string') return;
    handler.postMessage(e.detail).then(answer, (err) => {
      let id = null;
      try { id = JSON.parse(e.detail).id; } catch (_) {}
      answer(JSON.stringify({ id, ok: false, error: String(err && err.message || err) }));
    });
  });
  window.__kestuBridge = {
    emit: (text) => document.dispatchEvent(new CustomEvent('kestu-bridge-event', { detail: text })),
  };
})();)JS";

// The page script reads exactly these keys: `ok` chooses between resolving with `value` and
// rejecting with `error`. Call 7 succeeding with nothing to return gives
// {"id":7,"ok":true,"value":null}.
std::string envelope(const json::OrderedJson& id, bool ok, json::OrderedJson value) {
    json::OrderedJson out = json::OrderedJson::object();
    out["id"] = id;
    out["ok"] = ok;
    out[ok ? "value" : "error"] = std::move(value);
    return json::to_text(out);
}

}  // namespace

FeatureAnswer feature_error(std::string text) {
    return FeatureAnswer{false, json::OrderedJson(std::move(text))};
}

bool is_app_uri(std::string_view uri) {
    const std::string origin = std::string(kAppOrigin) + "/";
    return uri.starts_with(origin) || uri == kAppOrigin;
}

bool valid_event_name(std::string_view name) {
    if (name.empty())
        return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '/' || c == ':' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

Bridge::Bridge(WebKitUserContentManager* content, Options options)
    : content_(content), options_(options), commands_(std::make_unique<CommandQueue>()) {
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, kHandlerName,
                                                                            kWorld);
    g_signal_connect(content_, "script-message-with-reply-received::kestu",
                     G_CALLBACK(&Bridge::on_message), this);
    // The WebKit calls want NUL-terminated text, which a string_view does not promise.
    const std::string page(kPageScript);
    const std::string bridge(kBridgeScript);
    // This script goes into the page's own world, where the application can see window.__KESTU__.
    // Document start puts it ahead of the page's scripts, and frames inside the page do not get
    // it.
    auto page_script = webkit_user_script_new(page.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                              nullptr, nullptr);
    auto bridge_script = webkit_user_script_new_for_world(
        bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld, nullptr, nullptr);
    // The bridge script is added first, so that its listener for calls is in place before the page
    // script offers a way to make one.
    webkit_user_content_manager_add_script(content_, bridge_script);
    webkit_user_content_manager_add_script(content_, page_script);
    // The content manager holds its own references, so ours are dropped here.
    webkit_user_script_unref(bridge_script);
    webkit_user_script_unref(page_script);
}

Bridge::~Bridge() {
    // Both signals carry a raw pointer to this object, and the manager and the view may live
    // longer than it does.
    g_signal_handlers_disconnect_by_data(content_, this);
    if (view_ != nullptr)
        g_signal_handlers_disconnect_by_data(view_, this);
}

// Has to come before any command can succeed: without a view there is no address to check, and
// handle refuses the call. The label is what the permission check later sees as the caller.
void Bridge::attach(WebKitWebView* view, std::string label) {
    view_ = view;
    label_ = std::move(label);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&Bridge::on_load_changed), this);
}

void Bridge::add_feature(std::string key, FeatureHandler handler) {
    // A second registration under the same key replaces the first. Registering is not enough for
    // the page to reach a handler: is_feature_command must know the name and check_feature_command
    // must allow it.
    features_.insert_or_assign(std::move(key), std::move(handler));
}

std::string_view Bridge::page_script() {
    return kPageScript;
}

std::string_view Bridge::bridge_script() {
    return kBridgeScript;
}

// Commit is the moment the new document takes over. Clearing at the end of the load would also
// remove listeners the new page had registered by then. The id counter is not reset, so an id of
// the old page is not given out again.
void Bridge::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    // A new document has its own listeners; the old one's are gone with it.
    if (event == WEBKIT_LOAD_COMMITTED)
        static_cast<Bridge*>(self)->listeners_.clear();
}

gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* message,
                            WebKitScriptMessageReply* reply, gpointer self) {
    auto* bridge = static_cast<Bridge*>(self);
    std::string text;
    // Anything but a string leaves the text empty, which handle then answers as a malformed call.
    if (jsc_value_is_string(message)) {
        const GCharPtr raw(jsc_value_to_string(message));
        text = raw != nullptr ? raw.get() : "";
    }
    // The signal only lends the reply and the context, while a command may answer long after this
    // returns. Each gets a reference here that `answer` gives back, so `answer` must run exactly
    // once per call.
    webkit_script_message_reply_ref(reply);
    JSCContext* context = jsc_value_get_context(message);
    g_object_ref(context);
    // Commands may finish on other threads, so the script objects are touched only inside the
    // function passed to run_on_main.
    auto answer = [reply, context](std::string envelope_text) {
        run_on_main([reply, context, envelope_text = std::move(envelope_text)] {
            JSCValue* value = jsc_value_new_string(context, envelope_text.c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    };
    try {
        bridge->handle(std::move(text), std::move(answer));
    } catch (const std::exception& e) {
        // The reply was handed to `answer`, which is gone with the exception: answer here.
        KLOG_ERROR(kTarget, "bridge call failed: {}", e.what());
    }
    // TRUE tells WebKit that the reply is taken care of here, even when it comes later.
    return TRUE;
}

// Works from the cheapest test to the real work: form of the call, page address, permission, then
// dispatch. Every refusal returns right after answering, so that no call is answered twice.
void Bridge::handle(std::string text, std::function<void(std::string)> answer) {
    auto parsed = json::parse(text);
    if (!parsed || !parsed->json().is_object()) {
        answer(envelope(nullptr, false, "malformed bridge call"));
        return;
    }
    // The command reads its arguments from the page's parsed text, so that a key the page wrote
    // twice inside a record is refused as the record's reader refuses it.
    const auto document = std::make_shared<const json::Document>(std::move(*parsed));
    // A reference into `document`, which the payload shares, so the arguments remain valid after
    // this function has returned.
    const json::Json& call = document->json();
    // The id stays null unless the page sent an unsigned number. It is read before the other
    // checks so that their refusals can name the call.
    json::OrderedJson id = nullptr;
    if (auto found = call.find("id"); found != call.end() && found->is_number_unsigned())
        id = found->get<std::uint64_t>();
    const auto cmd = call.find("cmd");
    if (cmd == call.end() || !cmd->is_string()) {
        answer(envelope(id, false, "malformed bridge call"));
        return;
    }
    const std::string name = cmd->get<std::string>();
    // A call without `args` goes on with a default payload; it is not refused here.
    commands::Payload args;
    if (auto found = document->root().find("args"))
        args = commands::Payload(document, *found);

    // Only the app's own page in this window is answered, own commands included: another
    // page must not reach the library, the files or the loader.
    const char* uri = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
    const bool app_origin = uri != nullptr && is_app_uri(uri);
    if (!app_origin) {
        KLOG_WARN(kTarget, "Refused {} from a page that is not Kestu's own: {}", name,
                  uri != nullptr ? uri : "");
        answer(envelope(id, false, fmt::format("{} not allowed: the page is not Kestu's own", name)));
        return;
    }

    // Shared by all bridges in the process, so the line is logged once per run and not once per
    // window.
    static bool first = true;
    if (first) {
        first = false;
        KLOG_DEBUG(kTarget, "First command from the page: {}", name);
    }
    KLOG_TRACE(kTarget, "Command {}", name);

    // Feature names are settled entirely in this branch and do not fall through to the registry,
    // even when refused or without a handler.
    if (is_feature_command(name)) {
        if (auto allowed = check_feature_command(name, Caller{label_, app_origin}); !allowed) {
            answer(envelope(id, false, allowed.error()));
            return;
        }
        // The arguments are lent for the length of this call only; a handler that goes on working
        // on another thread has to copy what it needs.
        run_feature(name, args.json(), [answer, id](FeatureAnswer result) {
            answer(envelope(id, result.ok, std::move(result.value)));
        });
        return;
    }

    // Unknown names and stateless commands are answered at once, also during the set-up.
    const commands::Registry::Entry* entry = options_.registry->find(name);
    // An unknown name counts as needing no state, so a mistyped command gets its error without
    // waiting for state_ready.
    const bool needs_state =
        entry != nullptr && !std::holds_alternative<commands::StatelessBody>(entry->body);
    // The lambda is mutable because it moves the arguments on into the invocation, which also
    // means it can do its work only once.
    commands_->post(needs_state, [this, name, args = std::move(args), answer, id]() mutable {
        auto respond = [answer, id](commands::Answer result) {
            answer(envelope(id, result.ok, std::move(result.value)));
        };
        // `respond` is copied into the invocation, not moved, because it is needed again below if
        // no command takes the call. A false result is taken to mean that nothing has answered
        // yet.
        commands::Invocation invocation{name, std::move(args), false, respond};
        if (!commands::handle_invoke(*options_.registry, *options_.managed, *options_.runtime,
                                     std::move(invocation)))
            respond(commands::command_not_found(name));
    });
}

void Bridge::run_feature(const std::string& key, const json::Json& args, FeatureReply reply) {
    // These two are handled ahead of the table, so a handler added under either key would not be
    // reached.
    if (key == "plugin:event|listen" || key == "plugin:event|unlisten") {
        const auto event = args.find("event");
        if (event == args.end() || !event->is_string() ||
            !valid_event_name(event->get<std::string>())) {
            reply(feature_error("invalid event name"));
            return;
        }
        if (key == "plugin:event|listen") {
            // The page stores its handler under this id only when the answer arrives, and sends
            // the same id back to unlisten.
            const std::uint64_t id = next_listener_++;
            listeners_[id] = event->get<std::string>();
            reply(FeatureAnswer{true, id});
            // The kept events go out once the page has made the listeners it makes together
            // (idle: after the calls already waiting on the main context).
            if (keeping_events_ && listeners_.size() == 1)
                g_idle_add(&Bridge::on_first_listeners, this);
        } else {
            // Only the id selects what is removed; the event name is checked for its form and not
            // compared. A missing or unknown id still counts as success, so unlistening twice does
            // no harm.
            if (auto found = args.find("id"); found != args.end() && found->is_number_unsigned())
                listeners_.erase(found->get<std::uint64_t>());
            reply(FeatureAnswer{true, nullptr});
        }
        return;
    }
    if (auto handler = features_.find(key); handler != features_.end()) {
        handler->second(args, std::move(reply));
        return;
    }
    reply(feature_error(fmt::format("{} is not supported on this platform", key)));
}

// Queues the event and asks for at most one drain at a time: three emits in a row before the main
// context runs give one drain with three events, in order. Queue and flag change under the same
// lock, so an event either joins the batch about to be taken or schedules the next one.
void Bridge::emit(std::string_view event, std::string payload) {
    {
        std::lock_guard lock(events_mutex_);
        pending_events_.emplace_back(std::string(event), std::move(payload));
        if (drain_scheduled_)
            return;
        drain_scheduled_ = true;
    }
    // Called after the lock is released, because drain_events takes the same mutex.
    run_on_main([this] { drain_events(); });
}

void Bridge::state_ready() {
    commands_->state_ready();
}

// Compares names, since the map is keyed by id. One match is enough: an event is delivered once,
// and the page script hands it to each of its handlers for that name.
bool Bridge::listened(std::string_view event) const {
    for (const auto& [id, name] : listeners_) {
        if (name == event)
            return true;
    }
    return false;
}

void Bridge::drain_events() {
    std::vector<std::pair<std::string, std::string>> events;
    {
        std::lock_guard lock(events_mutex_);
        // Swapping keeps the lock short, so threads that emit do not wait while scripts are built
        // and started.
        events.swap(pending_events_);
        drain_scheduled_ = false;
    }
    // Events drained before attach are dropped, not kept for later.
    if (view_ == nullptr)
        return;
    for (auto& [event, payload] : events) {
        // Until the kept ones are out, later ones queue behind them.
        if (keeping_events_) {
            // Testing for equality is enough because the queue grows by one at a time. With 1000
            // events held, the next one pushes out the oldest.
            if (kept_events_.size() == kKeptEventLimit)
                kept_events_.pop_front();
            kept_events_.emplace_back(std::move(event), std::move(payload));
        } else if (listened(event)) {
            deliver_event(event, payload);
        }
    }
}

// Ends the holding back and sends what was held, oldest first. All of it goes out within this one
// callback, so an event drained later cannot overtake it. Kept events that nobody listens to by
// now are discarded.
gboolean Bridge::on_first_listeners(gpointer self) {
    auto* bridge = static_cast<Bridge*>(self);
    bridge->keeping_events_ = false;
    std::deque<std::pair<std::string, std::string>> kept;
    kept.swap(bridge->kept_events_);
    for (const auto& [event, payload] : kept) {
        if (bridge->listened(event))
            bridge->deliver_event(event, payload);
    }
    // Makes the idle callback run once; otherwise GLib would call it again and again.
    return G_SOURCE_REMOVE;
}

// The message is encoded twice. Event "x" with payload {"a":1} first becomes
// {"event":"x","payload":{"a":1}}, and that text is then quoted as a string literal for the
// script. The page's JSON.parse undoes the inner layer.
void Bridge::deliver_event(const std::string& event, const std::string& payload) {
    // The payload's own text, key order kept; a payload that is not JSON arrives as text.
    const std::string payload_text =
        json::parse(payload) ? payload : json::to_text(json::OrderedJson(payload));
    // The doubled braces are how fmt writes a literal brace; the single pairs are the places to
    // fill.
    const std::string message = fmt::format(
        R"({{"event":{},"payload":{}}})", json::to_text(json::OrderedJson(event)), payload_text);
    // Quoting the message as JSON keeps quotes and backslashes in a payload from ending the
    // literal and running as script.
    const std::string script = fmt::format("window.__kestuBridge.emit({})",
                                           json::to_text(json::OrderedJson(message)));
    // Runs in the bridge's world, where window.__kestuBridge is defined. The length -1 means
    // NUL-terminated text, and without a callback the outcome is not reported.
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, kWorld, nullptr, nullptr,
                                        nullptr, nullptr);
}

}  // namespace kestu::app::shell
