/*
 * Lets a test act as the desktop's tray host towards an item under test. `PrivateSessionBus` has
 * to be up first, since it publishes the address that `connect_private_bus` dials. `FakeWatcher`
 * then exports its object, takes the watcher name and collects registrations while the main
 * context turns. Its calls go to the item that registered last, so `wait_for_items` must succeed
 * before them. A click runs the whole chain: the item's `Menu` property gives the path,
 * `GetLayout` gives the ids, and `Event` carries the id of the matching label.
 */
#pragma once

// A private session bus for a test program and a fake StatusNotifierWatcher on it: the watcher
// records the items that register and, as a tray host would, reads their properties and menu and
// sends them clicks. Every call is made asynchronously while the calling thread's main context
// turns, so an item served on the same thread answers.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestu::app::testing {

// Turns the default main context until `done` holds or `timeout` passes; answers `done()`.
inline bool spin_until(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // The steady clock keeps the wait right when the system time is changed.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the deadline, so one that already holds answers true even
    // with a timeout of zero.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // May block up to the next event; the bus sends one for every reply and signal.
        g_main_context_iteration(nullptr, FALSE);
        // The turn above passes FALSE and returns at once when nothing is ready; the sleep of one
        // millisecond keeps this loop from taking a whole core.
        if (!done())
            g_usleep(1000);
    }
    return true;
}

// One dbus-daemon for the whole test program (GTestDBus); DISPLAY is kept as it was.
class PrivateSessionBus : public ::testing::Environment {
  public:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        // Copied, because the pointer from `getenv` may not survive later changes to the
        // environment. A variable that was not set stays unset.
        const std::optional<std::string> saved =
            display != nullptr ? std::optional<std::string>(display) : std::nullopt;
        bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(bus_);
        if (saved)
            setenv("DISPLAY", saved->c_str(), 1);
        // Kept in a static member so that connections can be made without a handle on the
        // environment object; it is empty until this has run.
        address_ = g_test_dbus_get_bus_address(bus_);
    }
    void TearDown() override {
        // Unlike `g_test_dbus_down`, this does not wait for the shared connection of `g_bus_get`
        // to be released.
        g_test_dbus_stop(bus_);
        g_object_unref(bus_);
    }
    static const std::string& address() { return address_; }

  private:
    GTestDBus* bus_ = nullptr;
    static inline std::string address_;
};

// A new connection of its own to the private bus (the caller unrefs it).
inline GDBusConnection* connect_private_bus() {
    GError* error = nullptr;
    // Not the shared connection of `g_bus_get`: each call gives a separate client with its own
    // unique name. The message bus flag makes GDBus send the Hello call that the bus expects
    // first.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        PrivateSessionBus::address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    // Not fatal: after a failure the caller gets null.
    EXPECT_NE(connection, nullptr) << (error != nullptr ? error->message : "");
    g_clear_error(&error);
    return connection;
}

// The answer of one call: the reply, or the error's D-Bus name and message.
struct CallResult {
    // Owned and released by the destructor; null when the call failed or has not finished.
    GVariant* reply = nullptr;
    std::string error_name;
    std::string error_message;
    // Set last by the callback. If it is still false after `call_async`, the wait ran out and the
    // other fields mean nothing yet.
    bool done = false;
    ~CallResult() {
        if (reply != nullptr)
            g_variant_unref(reply);
    }
};

// Sends without blocking but returns only once the answer is in or the wait is over, turning the
// main context meanwhile. That lets other handlers run inside this call. A floating `args` is
// consumed.
inline std::shared_ptr<CallResult> call_async(GDBusConnection* connection, const std::string& dest,
                                              const std::string& path, const std::string& iface,
                                              const std::string& method, GVariant* args) {
    auto result = std::make_shared<CallResult>();
    // Owned by the callback, so a call that outlives the wait does no harm.
    auto* pending = new std::shared_ptr<CallResult>(result);
    g_dbus_connection_call(
        connection, dest.c_str(), path.c_str(), iface.c_str(), method.c_str(), args, nullptr,
        G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
            auto* owner = static_cast<std::shared_ptr<CallResult>*>(data);
            CallResult& r = **owner;
            GError* error = nullptr;
            r.reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
            if (error != nullptr) {
                // Null for an error that does not stand for a D-Bus one, which leaves the name
                // empty. The message is stored unstripped, so for a remote error it still begins
                // with GDBus's own prefix and the error name.
                gchar* name = g_dbus_error_get_remote_error(error);
                r.error_name = name != nullptr ? name : "";
                g_free(name);
                r.error_message = error->message;
                g_error_free(error);
            }
            r.done = true;
            // Drops the callback's share. If the caller has already let go of its own, this frees
            // the result, so `r` must not be touched afterwards.
            delete owner;
        },
        pending);
    // Fifteen seconds against the ten of the call itself, so a silent peer normally shows up as a
    // timeout error in the result and not as a failed wait.
    EXPECT_TRUE(spin_until([&] { return result->done; }, std::chrono::seconds(15))) << method;
    return result;
}

// One menu node as a host reads it.
struct MenuNode {
    // `enabled` and `visible` start as true because a menu may leave out properties that have
    // their default value.
    int id = 0;
    std::string type;
    std::string label;
    bool enabled = true;
    bool visible = true;
};

class FakeWatcher {
  public:
    FakeWatcher() : connection_(connect_private_bus()) {}
    ~FakeWatcher() {
        // Must come before the unref, since giving up the name still needs the connection.
        stop();
        g_object_unref(connection_);
    }
    // The exported object keeps a raw pointer to this watcher, so it must stay at one address.
    FakeWatcher(const FakeWatcher&) = delete;
    FakeWatcher& operator=(const FakeWatcher&) = delete;

    // Exports the watcher and takes its well-known name.
    void start() {
        static const char* xml = R"xml(<node>
 <interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
 </interface>
</node>)xml";
        // Parsed once and kept for the life of the program, so a watcher can be started again or a
        // second one made without parsing anew.
        static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
        static const GDBusInterfaceVTable vtable{
            [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
               const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
               gpointer self) {
                auto* watcher = static_cast<FakeWatcher*>(self);
                if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
                    const gchar* service = nullptr;
                    // `&s` only borrows the text from `params`; the `emplace_back` below makes the
                    // copy that outlives the call.
                    g_variant_get(params, "(&s)", &service);
                    watcher->items_.emplace_back(service);
                    watcher->senders_.emplace_back(sender);
                }
                // Both methods get this empty reply; registering a host is accepted without being
                // recorded.
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
               GError**, gpointer self) -> GVariant* {
                auto* watcher = static_cast<FakeWatcher*>(self);
                if (g_strcmp0(property, "RegisteredStatusNotifierItems") == 0) {
                    GVariantBuilder items;
                    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
                    for (const auto& item : watcher->items_)
                        g_variant_builder_add(&items, "s", item.c_str());
                    return g_variant_builder_end(&items);
                }
                if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0)
                    return g_variant_new_boolean(TRUE);
                // Reached for `ProtocolVersion`, the one remaining property in the XML.
                return g_variant_new_int32(0);
            },
            nullptr,
            {}};
        GError* error = nullptr;
        // The object is exported before the name is requested, so an item that reacts to the
        // name's appearance finds something to register with.
        registration_ = g_dbus_connection_register_object(
            connection_, "/StatusNotifierWatcher",
            g_dbus_node_info_lookup_interface(info, "org.kde.StatusNotifierWatcher"), &vtable,
            this, nullptr, &error);
        // A fatal assertion leaves `start` only; the calling test goes on unless it checks for the
        // failure.
        ASSERT_NE(registration_, 0u) << (error ? error->message : "");
        // Flag 4 means do not queue: if another client holds the name, the request is refused at
        // once. The answer 1 checked below means that this connection is now the owner.
        auto reply = call_async(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus", "RequestName",
                                g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u));
        ASSERT_NE(reply->reply, nullptr) << reply->error_message;
        guint32 answer = 0;
        g_variant_get(reply->reply, "(u)", &answer);
        ASSERT_EQ(answer, 1u);
    }

    // Gives the name up, as a tray host that ends would.
    void stop() {
        // The registration id doubles as the running flag, so a second `stop`, such as the
        // destructor's after a test's own, does nothing.
        if (registration_ == 0)
            return;
        g_dbus_connection_unregister_object(connection_, registration_);
        registration_ = 0;
        call_async(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                   "org.freedesktop.DBus", "ReleaseName",
                   g_variant_new("(s)", "org.kde.StatusNotifierWatcher"));
        // Emptied so that after another `start` the count in `wait_for_items` covers new
        // registrations only.
        items_.clear();
        senders_.clear();
    }

    // Holds for more than `count` items too. The list grows only while the context turns, so a
    // plain look at `items` without waiting may miss a registration.
    bool wait_for_items(std::size_t count) {
        // A program under test may take a while to start on a loaded machine.
        return spin_until([&] { return items_.size() >= count; }, std::chrono::seconds(60));
    }
    const std::vector<std::string>& items() const { return items_; }

    // The string the item registered is used as its bus name. `back()` needs at least one
    // registration.
    std::shared_ptr<CallResult> call_item(const std::string& method, GVariant* args) {
        return call_async(connection_, items_.back(), "/StatusNotifierItem",
                          "org.kde.StatusNotifierItem", method, args);
    }
    std::shared_ptr<CallResult> call_menu(const std::string& method, GVariant* args) {
        // Asks the item for its menu path every time, so each menu call costs one more round trip.
        return call_async(connection_, items_.back(), menu_path(), "com.canonical.dbusmenu",
                          method, args);
    }
    // A property of the item, as a host reads it.
    GVariant* item_property(const std::string& name) {
        auto result = call_async(connection_, items_.back(), "/StatusNotifierItem",
                                 "org.freedesktop.DBus.Properties", "Get",
                                 g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()));
        // A failed read gives null without reporting a test failure; the caller decides what that
        // means.
        if (result->reply == nullptr)
            return nullptr;
        GVariant* value = nullptr;
        // Takes the value out of its variant box with a reference of its own, so it stays valid
        // when `result` releases the reply.
        g_variant_get(result->reply, "(v)", &value);
        return value;  // the caller unrefs it
    }
    std::string menu_path() {
        GVariant* menu = item_property("Menu");
        // `g_variant_get_string` reads object paths as well as strings. The text is copied before
        // the variant is released; without an answer the path is empty.
        std::string path = menu != nullptr ? g_variant_get_string(menu, nullptr) : "";
        if (menu != nullptr)
            g_variant_unref(menu);
        return path;
    }

    // The whole menu below the root, every property.
    std::vector<MenuNode> menu_layout() {
        std::vector<MenuNode> nodes;
        auto result = call_menu("GetLayout", g_variant_new("(ii@as)", 0, -1,
                                                           g_variant_new_strv(nullptr, 0)));
        if (result->reply == nullptr) {
            ADD_FAILURE() << result->error_message;
            return nodes;
        }
        // The reply is a revision number followed by the root node, hence index 1. A node is its
        // id, its properties and its children, hence index 2.
        GVariant* layout = g_variant_get_child_value(result->reply, 1);
        GVariant* children = g_variant_get_child_value(layout, 2);
        // Only the root's direct children are collected; entries of a submenu do not appear in the
        // result.
        for (gsize i = 0; i < g_variant_n_children(children); ++i) {
            GVariant* boxed = g_variant_get_child_value(children, i);
            // Every child arrives boxed in a variant and has to be unboxed before its fields can
            // be read.
            GVariant* child = g_variant_get_variant(boxed);
            MenuNode node;
            GVariant* props = nullptr;
            g_variant_get(child, "(i@a{sv}av)", &node.id, &props, nullptr);
            const gchar* text = nullptr;
            // A property that is missing or has another type makes the lookup false, and the node
            // keeps its default. The borrowed text lives only as long as `props`, so it is copied
            // here.
            if (g_variant_lookup(props, "type", "&s", &text))
                node.type = text;
            if (g_variant_lookup(props, "label", "&s", &text))
                node.label = text;
            // The `b` format writes a `gboolean`, which is as wide as an int; pointing it at the
            // node's `bool` would overwrite its neighbours.
            gboolean flag = TRUE;
            if (g_variant_lookup(props, "enabled", "b", &flag))
                node.enabled = flag;
            if (g_variant_lookup(props, "visible", "b", &flag))
                node.visible = flag;
            nodes.push_back(node);
            g_variant_unref(props);
            g_variant_unref(child);
            g_variant_unref(boxed);
        }
        g_variant_unref(children);
        g_variant_unref(layout);
        return nodes;
    }

    // A host's click on the menu item with the given label.
    std::shared_ptr<CallResult> click(const std::string& label, const char* event = "clicked") {
        // The layout is read anew for each click, so the id is current. When several items share
        // the label, the last one is taken.
        int id = -1;
        for (const auto& node : menu_layout()) {
            if (node.label == label)
                id = node.id;
        }
        // Reports an unknown label but does not stop; the event is then still sent, with id -1.
        EXPECT_GE(id, 0) << label;
        return call_menu("Event", g_variant_new("(isvu)", id, event, g_variant_new_int32(0), 0u));
    }

  private:
    GDBusConnection* connection_;
    // Zero while nothing is exported; `stop` relies on this.
    guint registration_ = 0;
    // In order of registration, so the last entry is the item the calls go to.
    std::vector<std::string> items_;
    std::vector<std::string> senders_;
};

}  // namespace kestu::app::testing
