/*
 * Each request is one blocking call to the bus daemon, whose numeric answer becomes owned or not
 * owned when taking a name and is dropped when giving it up.
 */
#include "app/shell/bus_name.hpp"

#include "app/shell/gobject.hpp"

namespace kestu::app::shell {

namespace {

// `args` arrives floating and the call takes it over, so callers build it inline and never unref
// it. A reply of another type than (u) comes back as null with an error, so a non-null reply can
// be unpacked unchecked.
GVariant* call_bus(GDBusConnection* connection, const char* method, GVariant* args,
                   GError** error) {
    return g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", method, args, G_VARIANT_TYPE("(u)"),
                                       G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
}

}  // namespace

std::expected<bool, std::string> request_bus_name(GDBusConnection* connection,
                                                  const std::string& name) {
    constexpr guint32 kDoNotQueue = 4;
    constexpr guint32 kPrimaryOwner = 1;
    constexpr guint32 kAlreadyOwner = 4;
    GError* error = nullptr;
    const GVariantPtr reply(
        call_bus(connection, "RequestName", g_variant_new("(su)", name.c_str(), kDoNotQueue), &error));
    if (reply == nullptr) {
        std::string text = error != nullptr ? error->message : "unknown error";
        g_clear_error(&error);
        return std::unexpected(std::move(text));
    }
    guint32 answer = 0;
    g_variant_get(reply.get(), "(u)", &answer);
    // A name held by another connection is answered with 3, which gives false rather than an
    // error.
    return answer == kPrimaryOwner || answer == kAlreadyOwner;
}

void release_bus_name(GDBusConnection* connection, const std::string& name) {
    // The answer says only whether we held the name; there is nothing to do either way.
    const GVariantPtr answer(
        call_bus(connection, "ReleaseName", g_variant_new("(s)", name.c_str()), nullptr));
}

}  // namespace kestu::app::shell
