#pragma once

// The page's command and event interface. A script injected at the start of every top document
// defines window.__KESTU__ (invoke, listen, unlisten, convertFileSrc). Its calls reach us through
// a script-message handler that exists only in a script world of our own, so no other frame's
// script (a page of another origin inside an iframe) can post to it; and a call is answered only
// while the window's document is the app's own page.
//
// Own commands run one after another on a command thread of their own (task commands then go to
// the shared runtime), so a command waiting on the database never stalls the window; their
// answers come back on the GTK main context. Those that need the application state are held, in
// order, until the set-up running beside the window has made it (state_ready). Feature commands
// are checked against the permission table and run on the main context.

#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/window/command_queue.hpp"
#include "base/json.hpp"

namespace kestu::base {
class Runtime;
}
namespace kestu::app {
class ManagedState;
}
namespace kestu::app::commands {
class Registry;
}

namespace kestu::app::shell {

// A feature command's answer: a value, or an error value (an error text).
struct FeatureAnswer {
    bool ok = true;
    json::OrderedJson value;
};
// Completes a call exactly once; callable from any thread.
using FeatureReply = std::function<void(FeatureAnswer)>;
// Runs on the GTK main context with the call's argument object.
using FeatureHandler = std::function<void(const json::Json& args, FeatureReply reply)>;

FeatureAnswer feature_error(std::string text);

class Bridge {
public:
    struct Options {
        const commands::Registry* registry = nullptr;
        ManagedState* managed = nullptr;
        base::Runtime* runtime = nullptr;
    };

    // Registers the message handler and the page scripts with `content`.
    Bridge(WebKitUserContentManager* content, Options options);
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // The window whose page this bridge serves.
    void attach(WebKitWebView* view, std::string label);

    // Connects a feature command; granted keys without a handler answer "not supported".
    void add_feature(std::string key, FeatureHandler handler);

    // Sends an event to the page's listeners of `event`; `payload` is JSON text. From any
    // thread; events reach the page in the order they were sent. Until the page first listens,
    // events are kept for it (the set-up's first scan reports while the page still loads), and
    // those it then listens to are delivered.
    void emit(std::string_view event, std::string payload);

    // From any thread: the application state is set up, and the held commands run in order.
    void state_ready();

    // The script defining window.__KESTU__ in the page's own world, and the one of our world.
    static std::string_view page_script();
    static std::string_view bridge_script();

private:
    static gboolean on_message(WebKitUserContentManager*, JSCValue* message,
                               WebKitScriptMessageReply* reply, gpointer self);
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
    void handle(std::string text, std::function<void(std::string envelope)> answer);
    void run_feature(const std::string& key, const json::Json& args, FeatureReply reply);
    void drain_events();
    void deliver_event(const std::string& event, const std::string& payload);
    bool listened(std::string_view event) const;
    static gboolean on_first_listeners(gpointer self);

    WebKitUserContentManager* content_;
    WebKitWebView* view_ = nullptr;
    std::string label_;
    Options options_;
    std::unique_ptr<CommandQueue> commands_;
    std::map<std::string, FeatureHandler, std::less<>> features_;
    // Listener id -> event name; main context only. Cleared when a new document loads.
    std::map<std::uint64_t, std::string> listeners_;
    std::uint64_t next_listener_ = 1;
    // Events sent before the page first listened (main context only); off once it has.
    bool keeping_events_ = true;
    std::deque<std::pair<std::string, std::string>> kept_events_;

    std::mutex events_mutex_;
    std::vector<std::pair<std::string, std::string>> pending_events_;
    bool drain_scheduled_ = false;
};

// True for a URI of the app's own page ("kestu://localhost/...").
bool is_app_uri(std::string_view uri);

// Event names the page may listen to: letters, digits, "-", "/", ":" and "_".
bool valid_event_name(std::string_view name);

}  // namespace kestu::app::shell
