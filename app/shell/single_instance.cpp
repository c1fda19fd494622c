/*
 * Keeps one process per data folder by owning a session bus name derived from the folder's path.
 * acquire exports an object and then asks for the name: the start that gets it keeps both, and
 * method_call passes accepted hand-overs to its handler; a start that finds the name taken sends
 * its arguments and folder to the holder instead. registration_ and owned_ record what is held on
 * the bus, and release, which the destructor also runs, undoes just that. The exported object
 * carries a raw pointer to the instance, so the instance must stay alive while it is registered.
 */
#include "app/shell/single_instance.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "app/shell/bus_name.hpp"
#include "app/shell/gobject.hpp"
#include "base/log.hpp"

namespace kestu::app::shell {

namespace {

// Has to equal the interface name in the XML below, which acquire looks up by this string. The
// argument types there also have to match the "(ass)" that hand_over packs and the "(as&s)" that
// method_call unpacks.
constexpr const char* kInterface = "org.kestu.Kestu.Instance";
constexpr const char* kIntrospection = R"xml(<node>
 <interface name="org.kestu.Kestu.Instance">
  <method name="HandOver">
   <arg name="args" type="as" direction="in"/>
   <arg name="cwd" type="s" direction="in"/>
  </method>
 </interface>
</node>)xml";
// A running instance answers once its main loop turns; its start-up may take a few seconds.
constexpr gint kHandOverTimeoutMs = 30'000;

// Parsed once and kept for the life of the process, because the interface lookup returns a pointer
// into it.
GDBusNodeInfo* introspection() {
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    return info;
}

GVariant* bus_call(GDBusConnection* connection, const char* method, GVariant* args,
                   const char* reply_type, GError** error) {
    return g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", method, args,
                                       G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, -1,
                                       nullptr, error);
}

// Copies the text before freeing the error, and leaves the caller's pointer null so that it can be
// used for another call.
std::string take_message(GError*& error) {
    std::string text = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return text;
}

}  // namespace

std::string instance_bus_name(const std::string& data_dir) {
    // FNV-1a: stable across runs and builds, and enough to tell data folders apart.
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    // The bytes are read unsigned: a signed 0xc3 would widen to 0xffffffffffffffc3 and flip the
    // upper bits of the hash too. The path is hashed as spelled, so "/a" and "/a/" give different
    // names.
    for (unsigned char c : data_dir) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    // The "d" is needed because an element of a bus name may not begin with a digit, as a hash
    // often does. Padding keeps the length fixed: a hash of 0x1f ends the name in
    // "d000000000000001f".
    return fmt::format("org.kestu.Kestu.d{:016x}", hash);
}

// Takes over the caller's reference on the connection, which may be null; the destructor drops it.
SingleInstance::SingleInstance(std::string bus_name, GDBusConnection* connection,
                               SecondStartHandler on_second)
    : bus_name_(std::move(bus_name)), connection_(connection), on_second_(std::move(on_second)) {
    // Dots become slashes, so "org.kestu.Kestu.d…" is served at "/org/kestu/Kestu/d…". A later
    // start derives the same path from the same name and needs no lookup.
    object_path_ = "/" + bus_name_;
    std::replace(object_path_.begin(), object_path_.end(), '.', '/');
}

SingleInstance::~SingleInstance() {
    release();
    if (connection_ != nullptr)
        g_object_unref(connection_);
}

std::expected<std::unique_ptr<SingleInstance>, std::string> SingleInstance::acquire(
    std::string bus_name, const SecondStart& this_start, SecondStartHandler on_second,
    GDBusConnection* connection) {
    GDBusConnection* bus = connection;
    if (bus != nullptr) {
        // A connection passed in gets a reference of its own, to match the one g_bus_get_sync
        // returns.
        g_object_ref(bus);
    } else {
        GError* error = nullptr;
        bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (bus == nullptr) {
            KLOG_WARN(kInstanceLogTarget,
                      "No session bus ({}): this start runs without the single-instance guard",
                      take_message(error));
        }
    }
    std::unique_ptr<SingleInstance> instance(
        new SingleInstance(std::move(bus_name), bus, std::move(on_second)));
    // The role stays Alone, and release finds nothing to undo.
    if (bus == nullptr)
        return instance;

    static const GDBusInterfaceVTable vtable{&SingleInstance::method_call, nullptr, nullptr, {}};
    GError* error = nullptr;
    // Exported before the name is taken, so that no hand-over finds the name without the object.
    instance->registration_ = g_dbus_connection_register_object(
        bus, instance->object_path_.c_str(), g_dbus_node_info_lookup_interface(introspection(),
                                                                               kInterface),
        &vtable, instance.get(), nullptr, &error);
    if (instance->registration_ == 0)
        return std::unexpected("cannot export the instance object: " + take_message(error));

    // Twice: the running instance may end between our request and our hand-over.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto owned = instance->try_own();
        if (!owned)
            return std::unexpected(owned.error());
        if (*owned) {
            instance->role_ = Role::First;
            return instance;
        }
        // False means the holder vanished before taking the call, so the next round asks for the
        // name again.
        auto handed = instance->hand_over(this_start);
        if (!handed)
            return std::unexpected(handed.error());
        if (*handed) {
            instance->role_ = Role::HandedOver;
            // Only the exported object goes here: owned_ is false, since the name belongs to the
            // other instance.
            instance->release();
            return instance;
        }
    }
    return std::unexpected(fmt::format("the running instance ({}) keeps going away",
                                       instance->bus_name_));
}

std::expected<bool, std::string> SingleInstance::try_own() {
    auto owned = request_bus_name(connection_, bus_name_);
    if (!owned)
        return std::unexpected("single-instance name: " + owned.error());
    owned_ = *owned;
    return owned_;
}

std::expected<bool, std::string> SingleInstance::hand_over(const SecondStart& start) {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("as"));
    for (const auto& arg : start.args)
        g_variant_builder_add(&args, "s", arg.c_str());
    GError* error = nullptr;
    const GVariantPtr reply(g_dbus_connection_call_sync(
        connection_, bus_name_.c_str(), object_path_.c_str(), kInterface, "HandOver",
        g_variant_new("(ass)", &args, start.cwd.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
        kHandOverTimeoutMs, nullptr, &error));
    if (reply != nullptr)
        return true;
    // These two errors mean that nobody holds the name any more, so the caller may retry. Any
    // other error, a timeout included, is reported as a failure.
    if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
        g_clear_error(&error);
        return false;
    }
    return std::unexpected("Kestu is already running but does not answer: " +
                           take_message(error));
}

// May run more than once, as before a restart and again in the destructor: each part is marked as
// gone, so a second call does nothing.
void SingleInstance::release() {
    if (registration_ != 0) {
        g_dbus_connection_unregister_object(connection_, registration_);
        registration_ = 0;
    }
    if (owned_) {
        owned_ = false;
        release_bus_name(connection_, bus_name_);
    }
}

void SingleInstance::method_call(GDBusConnection* connection, const gchar* sender, const gchar*,
                                 const gchar*, const gchar*, GVariant* parameters,
                                 GDBusMethodInvocation* invocation, gpointer self) {
    // Only the same user's starts may hand over (the session bus is normally the user's alone).
    const GVariantPtr uid_reply(bus_call(connection, "GetConnectionUnixUser",
                                         g_variant_new("(s)", sender), "(u)", nullptr));
    guint32 uid = 0;
    const bool known = uid_reply != nullptr;
    if (known)
        g_variant_get(uid_reply.get(), "(u)", &uid);
    // A failed lookup counts as a refusal, and the arguments are not read before this check has
    // passed.
    if (!known || uid != static_cast<guint32>(getuid())) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED,
                                              "not the same user");
        return;
    }
    SecondStart start;
    GVariantIter* args = nullptr;
    const gchar* cwd = nullptr;
    // The "&s" strings point into `parameters`, so they are copied into `start` before the reply
    // below gives up the invocation. The iterator is ours to free.
    g_variant_get(parameters, "(as&s)", &args, &cwd);
    const gchar* arg = nullptr;
    while (g_variant_iter_next(args, "&s", &arg))
        start.args.emplace_back(arg);
    g_variant_iter_free(args);
    start.cwd = cwd;
    // Answered before the handler runs, so the later start can end without waiting for the window
    // work.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    auto* instance = static_cast<SingleInstance*>(self);
    if (instance->on_second_)
        instance->on_second_(std::move(start));
}

}  // namespace kestu::app::shell
