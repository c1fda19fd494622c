/*
 * Exports a tray icon and its menu as two D-Bus objects on one connection and turns the calls a
 * tray host makes on them into TrayAction values for one callback. Tray::create builds the object
 * and start() exports both objects, settles the bus name and only then watches for the
 * StatusNotifierWatcher, so the item can answer before a watcher hears of it. Each time a watcher
 * appears the item registers again, and the outcome drives registered_. Menu calls go through a
 * table of free functions that hold no Tray state: they reply first and return the clicks for the
 * tray to dispatch.
 */
#include "app/shell/tray/tray.hpp"

#include <unistd.h>

#include <atomic>
#include <utility>
#include <vector>

#include "app/shell/bus_name.hpp"
#include "app/shell/gobject.hpp"
#include "base/log.hpp"

namespace kestu::app::shell {

namespace {

// Serves as both the bus name and the interface name in the registration call.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
// The menu never changes, so its layout has one revision.
constexpr guint32 kLayoutRevision = 1;

// GDBus checks incoming calls against these signatures before the callbacks run, so the handlers
// unpack their arguments without checking types. A changed argument here needs the matching format
// string in its handler changed too.
constexpr const char* kIntrospection = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
   <arg type="i" name="parentId" direction="in"/>
   <arg type="i" name="recursionDepth" direction="in"/>
   <arg type="as" name="propertyNames" direction="in"/>
   <arg type="u" name="revision" direction="out"/>
   <arg type="(ia{sv}av)" name="layout" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg type="ai" name="ids" direction="in"/>
   <arg type="as" name="propertyNames" direction="in"/>
   <arg type="a(ia{sv})" name="properties" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg type="i" name="id" direction="in"/>
   <arg type="s" name="name" direction="in"/>
   <arg type="v" name="value" direction="out"/>
  </method>
  <method name="Event">
   <arg type="i" name="id" direction="in"/>
   <arg type="s" name="eventId" direction="in"/>
   <arg type="v" name="data" direction="in"/>
   <arg type="u" name="timestamp" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg type="a(isvu)" name="events" direction="in"/>
   <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <method name="AboutToShow">
   <arg type="i" name="id" direction="in"/>
   <arg type="b" name="needUpdate" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
   <arg type="ai" name="ids" direction="in"/>
   <arg type="ai" name="updatesNeeded" direction="out"/>
   <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated">
   <arg type="a(ia{sv})" name="updatedProps"/>
   <arg type="a(ias)" name="removedProps"/>
  </signal>
  <signal name="LayoutUpdated">
   <arg type="u" name="revision"/>
   <arg type="i" name="parent"/>
  </signal>
  <signal name="ItemActivationRequested">
   <arg type="i" name="id"/>
   <arg type="u" name="timestamp"/>
  </signal>
 </interface>
</node>)xml";

GDBusNodeInfo* introspection() {
    // Parsed once and kept for the life of the process.
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    // A failed parse is remembered as null as well; start() turns that into an error.
    return info;
}

// Menu item ids on the bus: 0 is the root, 1..7 the entries of kTrayMenu in order.
const TrayMenuEntry* entry_of(gint32 id) {
    // The range check comes before the cast to an unsigned index. Id 3 gives kTrayMenu[2],
    // play_pause; ids 0 and 8 give null.
    if (id < 1 || id > static_cast<gint32>(kTrayMenu.size()))
        return nullptr;
    return &kTrayMenu[static_cast<std::size_t>(id - 1)];
}

bool wanted(GVariant* names, const char* name) {
    // No filter and an empty filter both mean every property, so get_property can pass null to get
    // the full set.
    if (names == nullptr || g_variant_n_children(names) == 0)
        return true;
    GVariantIter iter;
    g_variant_iter_init(&iter, names);
    const gchar* candidate = nullptr;
    // The `&s` format borrows the string from the variant, so returning from the middle of the
    // loop leaves nothing to free.
    while (g_variant_iter_next(&iter, "&s", &candidate)) {
        if (g_strcmp0(candidate, name) == 0)
            return true;
    }
    return false;
}

// The a{sv} of one menu node, limited to `names` (all when empty).
GVariant* node_properties(gint32 id, GVariant* names) {
    // The id must be known, 0 to 7: the entry is dereferenced below without a null check. Callers
    // either test known_item first or count through the valid range.
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    // The value arrives as a floating reference. The builder takes it over when the property is
    // wanted; otherwise it is sunk into an owned reference and released, since nothing else would
    // free it.
    auto add = [&](const char* name, GVariant* value) {
        if (wanted(names, name))
            g_variant_builder_add(&props, "{sv}", name, value);
        else
            GVariantPtr discarded(g_variant_ref_sink(value));
    };
    if (id == 0) {
        add("children-display", g_variant_new_string("submenu"));
    } else if (const TrayMenuEntry* entry = entry_of(id); entry->separator()) {
        add("type", g_variant_new_string("separator"));
        add("visible", g_variant_new_boolean(TRUE));
    } else {
        // A string_view does not promise a terminating null, which g_variant_new_string needs,
        // hence the copy.
        const std::string label(entry->label);
        add("label", g_variant_new_string(label.c_str()));
        add("enabled", g_variant_new_boolean(TRUE));
        add("visible", g_variant_new_boolean(TRUE));
    }
    return g_variant_builder_end(&props);
}

// (ia{sv}av) of a node and, down to `depth` levels (-1: all), its children.
GVariant* layout_of(gint32 id, gint32 depth, GVariant* names) {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    // Only the root has children, so the recursion is one level deep. Depth 1 gives the children
    // depth 0; depth -1 gives them -2, which is harmless because they are leaves. Depth 0 returns
    // the root with an empty child list.
    if (id == 0 && depth != 0) {
        for (gint32 child = 1; child <= static_cast<gint32>(kTrayMenu.size()); ++child)
            g_variant_builder_add(&children, "v", layout_of(child, depth - 1, names));
    }
    // The `@a{sv}` part takes a finished variant, while the plain `av` part takes the builder
    // itself and ends it. The result is floating, and the caller's builder or reply takes it over.
    return g_variant_new("(i@a{sv}av)", id, node_properties(id, names), &children);
}

// With no image, or one without a positive size, the result is an empty array rather than null,
// because the property must still have its declared type.
GVariant* pixmaps(const std::optional<TrayImage>& image) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    if (image && image->width > 0 && image->height > 0) {
        // The bytes are copied into the variant, so the image need not outlive the reply.
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, image->argb.data(),
                                                    image->argb.size(), 1);
        g_variant_builder_add(&builder, "(ii@ay)", image->width, image->height, bytes);
    }
    return g_variant_builder_end(&builder);
}

// Replying gives up the invocation, so a caller must return straight after this and not answer
// again.
void return_unknown_item(GDBusMethodInvocation* invocation, gint32 id) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                          "Unknown menu item %d", id);
}

// The menu's methods, one handler each: a handler answers the call and returns the clicks it
// carried, which the tray hands on once the answer is sent.
using MenuClicks = std::vector<TrayAction>;
using MenuHandler = MenuClicks (*)(GVariant* parameters, GDBusMethodInvocation* invocation);

// The root is tested apart because it has no entry in kTrayMenu.
bool known_item(gint32 id) {
    return id == 0 || entry_of(id) != nullptr;
}

// A click on an item; hover, open and close events do nothing.
std::optional<TrayAction> click_action(gint32 id, const gchar* event) {
    // The root yields no entry and so no click. A "clicked" on id 7 gives Quit; the same event on
    // id 2, a separator, gives nothing.
    const TrayMenuEntry* entry = entry_of(id);
    if (entry == nullptr || entry->separator() || g_strcmp0(event, "clicked") != 0)
        return std::nullopt;
    return tray_menu_action(entry->id);
}

// With parent 0 and depth -1 the answer holds the root and its seven children; with parent 3 it
// holds the play_pause node alone, whatever the depth.
MenuClicks get_layout(GVariant* parameters, GDBusMethodInvocation* invocation) {
    gint32 parent = 0;
    gint32 depth = 0;
    GVariant* names = nullptr;
    g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
    // The `@as` format hands out a new reference, which this holder releases on each return path.
    const GVariantPtr owned_names(names);
    if (!known_item(parent)) {
        return_unknown_item(invocation, parent);
        return {};
    }
    g_dbus_method_invocation_return_value(
        invocation,
        g_variant_new("(u@(ia{sv}av))", kLayoutRevision, layout_of(parent, depth, names)));
    return {};
}

MenuClicks get_group_properties(GVariant* parameters, GDBusMethodInvocation* invocation) {
    GVariant* ids = nullptr;
    GVariant* names = nullptr;
    g_variant_get(parameters, "(@ai@as)", &ids, &names);
    const GVariantPtr owned_ids(ids);
    const GVariantPtr owned_names(names);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    const gsize count = g_variant_n_children(ids);
    // An empty id list asks for all nodes: the root and the seven entries, eight in total.
    if (count == 0) {
        for (gint32 id = 0; id <= static_cast<gint32>(kTrayMenu.size()); ++id)
            g_variant_builder_add(&out, "(i@a{sv})", id, node_properties(id, names));
    }
    for (gsize i = 0; i < count; ++i) {
        gint32 id = 0;
        g_variant_get_child(ids, i, "i", &id);
        // Unknown ids are left out instead of failing the call, so [1, 42] returns the properties
        // of item 1 only.
        if (known_item(id))
            g_variant_builder_add(&out, "(i@a{sv})", id, node_properties(id, names));
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
    return {};
}

// Builds the node's full property set and looks the name up in it, so the answers agree with those
// of get_layout. Asking item 4 for "label" gives "Next"; asking it for "type" is an error, since
// only separators carry that.
MenuClicks get_property(GVariant* parameters, GDBusMethodInvocation* invocation) {
    gint32 id = 0;
    const gchar* property = nullptr;
    g_variant_get(parameters, "(i&s)", &id, &property);
    if (!known_item(id)) {
        return_unknown_item(invocation, id);
        return {};
    }
    // The set is used here and not passed to a consuming call, so its floating reference must be
    // sunk to become one that the holder can release.
    const GVariantPtr props(g_variant_ref_sink(node_properties(id, nullptr)));
    const GVariantPtr value(g_variant_lookup_value(props.get(), property, nullptr));
    if (value == nullptr) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                              "Menu item %d has no property %s", id, property);
        return {};
    }
    // The `v` format adds its own reference to a value that is not floating, so the holder still
    // releases the one it has.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value.get()));
    return {};
}

MenuClicks menu_event(GVariant* parameters, GDBusMethodInvocation* invocation) {
    gint32 id = 0;
    const gchar* event = nullptr;
    // The event string is borrowed from the parameters; the two null pointers skip the data and
    // the timestamp.
    g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
    if (!known_item(id)) {
        return_unknown_item(invocation, id);
        return {};
    }
    // Worked out before the reply: replying gives up the invocation, and the borrowed event string
    // belongs to its parameters.
    const auto action = click_action(id, event);
    // A null value is sent as an empty tuple, which fits a method without output arguments.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (action)
        return {*action};
    return {};
}

// Handles a batch with one reply: unknown ids go into the error list and clicks are collected in
// the order received. For (4, clicked), (99, clicked), (1, hovered) the errors are [99] and the
// only action is Next. One bad id does not stop the rest.
MenuClicks menu_event_group(GVariant* parameters, GDBusMethodInvocation* invocation) {
    const GVariantPtr events(g_variant_get_child_value(parameters, 0));
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    MenuClicks actions;
    const gsize count = g_variant_n_children(events.get());
    for (gsize i = 0; i < count; ++i) {
        gint32 id = 0;
        const gchar* event = nullptr;
        g_variant_get_child(events.get(), i, "(i&svu)", &id, &event, nullptr, nullptr);
        if (!known_item(id))
            g_variant_builder_add(&errors, "i", id);
        else if (auto action = click_action(id, event))
            actions.push_back(*action);
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
    return actions;
}

// The menu is fixed, so no update is ever needed and the id is not looked at.
MenuClicks about_to_show(GVariant*, GDBusMethodInvocation* invocation) {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    return {};
}

// Reports the unknown ids but lists no updates, for the same reason as about_to_show.
MenuClicks about_to_show_group(GVariant* parameters, GDBusMethodInvocation* invocation) {
    const GVariantPtr ids(g_variant_get_child_value(parameters, 0));
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    const gsize count = g_variant_n_children(ids.get());
    for (gsize i = 0; i < count; ++i) {
        gint32 id = 0;
        g_variant_get_child(ids.get(), i, "i", &id);
        if (!known_item(id))
            g_variant_builder_add(&errors, "i", id);
    }
    // The element type must be given explicitly, as an array without children has nothing to infer
    // it from.
    GVariant* no_updates = g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0);
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(@aiai)", no_updates, &errors));
    return {};
}

// The names must match the menu methods in kIntrospection. Every handler has to answer the
// invocation exactly once on each path, because menu_method sends no reply of its own after
// finding a match.
constexpr std::pair<std::string_view, MenuHandler> kMenuMethods[] = {
    {"GetLayout", get_layout},
    {"GetGroupProperties", get_group_properties},
    {"GetProperty", get_property},
    {"Event", menu_event},
    {"EventGroup", menu_event_group},
    {"AboutToShow", about_to_show},
    {"AboutToShowGroup", about_to_show_group},
};

}  // namespace

// An entry added to kTrayMenu needs a branch here too; without one its click is answered but leads
// to no action.
std::optional<TrayAction> tray_menu_action(std::string_view id) {
    if (id == "show_hide")
        return TrayAction::ToggleWindow;
    if (id == "play_pause")
        return TrayAction::PlayPause;
    if (id == "next")
        return TrayAction::Next;
    if (id == "previous")
        return TrayAction::Previous;
    if (id == "quit")
        return TrayAction::Quit;
    return std::nullopt;
}

std::optional<TrayAction> tray_icon_action(TrayIconEvent event) {
    if (event == TrayIconEvent::Activate)
        return TrayAction::ToggleWindow;
    return std::nullopt;
}

TrayImage tray_image_from_rgba(std::int32_t width, std::int32_t height, std::size_t stride,
                               const std::uint8_t* rgba) {
    TrayImage image{width, height, {}};
    // Unusable input gives an image of size zero, which pixmaps() later publishes as an empty
    // array.
    if (width <= 0 || height <= 0 || rgba == nullptr)
        return TrayImage{};
    // The factors are widened before multiplying, since a large image would overflow 32-bit
    // arithmetic: 30000 by 30000 pixels takes 3,600,000,000 bytes. The output is packed, so a 22
    // by 22 icon takes 1936 bytes whatever the stride.
    image.argb.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    std::uint8_t* out = image.argb.data();
    for (std::int32_t y = 0; y < height; ++y) {
        // Rows are found by stride and not by width, which skips padding at the end of a row.
        const std::uint8_t* row = rgba + static_cast<std::size_t>(y) * stride;
        for (std::int32_t x = 0; x < width; ++x, out += 4) {
            const std::uint8_t* px = row + static_cast<std::size_t>(x) * 4;
            // Alpha moves to the front: the RGBA bytes 10, 20, 30, 255 become 255, 10, 20, 30.
            // Writing single bytes gives network order on machines of either endianness.
            out[0] = px[3];
            out[1] = px[0];
            out[2] = px[1];
            out[3] = px[2];
        }
    }
    return image;
}

std::expected<std::unique_ptr<Tray>, std::string> Tray::create(TrayOptions options,
                                                               GDBusConnection* connection) {
    // Both branches end with one reference owned here: g_bus_get_sync returns a new one, and a
    // connection passed in gets an extra one. The Tray takes it over and its destructor drops it.
    GDBusConnection* bus = connection;
    if (bus == nullptr) {
        GError* error = nullptr;
        bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (bus == nullptr) {
            std::string text = error != nullptr ? error->message : "no session bus";
            g_clear_error(&error);
            return std::unexpected(std::move(text));
        }
    } else {
        g_object_ref(bus);
    }
    std::unique_ptr<Tray> tray(new Tray(std::move(options), bus));
    // When start() fails, destroying the tray undoes whatever part of the setup had succeeded.
    if (auto started = tray->start(); !started)
        return std::unexpected(started.error());
    return tray;
}

// Takes over the caller's reference to the connection instead of adding one.
Tray::Tray(TrayOptions options, GDBusConnection* connection)
    : options_(std::move(options)), connection_(connection), cancellable_(g_cancellable_new()) {}

Tray::~Tray() {
    // A registration call may still be pending with this object as its user data. Cancelled, it
    // ends with the one error on which on_register_done leaves `self` alone.
    g_cancellable_cancel(cancellable_);
    // Zero means that a step was never reached, so this also cleans up after a start() that
    // stopped halfway.
    if (watch_ != 0)
        g_bus_unwatch_name(watch_);
    if (item_registration_ != 0)
        g_dbus_connection_unregister_object(connection_, item_registration_);
    if (menu_registration_ != 0)
        g_dbus_connection_unregister_object(connection_, menu_registration_);
    // After the fallback, service_name_ holds the connection's unique name, which was not
    // requested and must not be released.
    if (name_owned_)
        release_bus_name(connection_, service_name_);
    g_object_unref(cancellable_);
    // Dropped last, because the calls above still use the connection.
    g_object_unref(connection_);
}

// The order matters: export the objects, settle service_name_, then watch for the watcher. A
// failed bus name is not an error, but a failed export is.
std::expected<void, std::string> Tray::start() {
    GDBusNodeInfo* info = introspection();
    if (info == nullptr)
        return std::unexpected("tray interface description does not parse");

    // The null slot is the property setter; every property in the XML is read-only.
    static const GDBusInterfaceVTable item_vtable{
        &Tray::item_method, &Tray::item_property, nullptr, {}};
    static const GDBusInterfaceVTable menu_vtable{
        &Tray::menu_method, &Tray::menu_property, nullptr, {}};
    GError* error = nullptr;
    item_registration_ = g_dbus_connection_register_object(
        connection_, kItemPath, g_dbus_node_info_lookup_interface(info, kItemInterface),
        &item_vtable, this, nullptr, &error);
    if (item_registration_ != 0) {
        menu_registration_ = g_dbus_connection_register_object(
            connection_, kMenuPath, g_dbus_node_info_lookup_interface(info, kMenuInterface),
            &menu_vtable, this, nullptr, &error);
    }
    // The menu is tried only after the item was exported, so this one test catches a failure of
    // either. The error text then comes from whichever call failed.
    if (menu_registration_ == 0) {
        std::string text = error != nullptr ? error->message : "cannot export the tray";
        g_clear_error(&error);
        return std::unexpected(std::move(text));
    }

    // The name hosts know the item by: the conventional one, unique per process and item.
    static std::atomic<int> items{0};
    // The counter keeps several trays in one process apart: in process 4242 the first asks for the
    // name ending in "-4242-1" and the second for "-4242-2".
    service_name_ =
        "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++items);
    auto owned = request_bus_name(connection_, service_name_);
    // A request that fails and one that is answered with false both lead to the fallback.
    name_owned_ = owned && *owned;
    if (!name_owned_) {
        // Hosts also accept the connection's unique name.
        service_name_ = g_dbus_connection_get_unique_name(connection_);
    }

    // The watch reports the current state as well as later changes, so a watcher that is already
    // running, one that starts later and one that restarts all take the same path through
    // on_watcher_appeared.
    watch_ = g_bus_watch_name_on_connection(
        connection_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, &Tray::on_watcher_appeared,
        &Tray::on_watcher_vanished, this, nullptr);
    return {};
}

void Tray::flush() {
    // Blocks the calling thread until the queue is written; a failure is ignored.
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
}

void Tray::set_registered(bool registered) {
    // Repeated reports are dropped, so a missing watcher at startup does not trigger the callback:
    // the flag is false already.
    if (registered == registered_)
        return;
    // Stored before the callback runs, so a callback that reads registered() sees the new value.
    registered_ = registered;
    if (options_.on_registered_changed)
        options_.on_registered_changed(registered);
}

void Tray::on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
    static_cast<Tray*>(self)->register_with_watcher();
}

void Tray::on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self) {
    auto* tray = static_cast<Tray*>(self);
    // Logged once per absence; register_with_watcher clears the flag, so a watcher that goes away
    // later is reported again.
    if (!tray->missing_logged_) {
        KLOG_INFO(kTrayLogTarget,
                  "No StatusNotifierWatcher on the session bus: the tray icon is missing until "
                  "one appears");
        tray->missing_logged_ = true;
    }
    tray->set_registered(false);
}

void Tray::register_with_watcher() {
    missing_logged_ = false;
    // Returns at once; registered_ changes only when on_register_done gets the answer. The timeout
    // of -1 selects the GDBus default, and the null reply type accepts a reply of any type.
    g_dbus_connection_call(connection_, kWatcherName, kWatcherPath, kWatcherName,
                           "RegisterStatusNotifierItem",
                           g_variant_new("(s)", service_name_.c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, cancellable_, &Tray::on_register_done, this);
}

void Tray::on_register_done(GObject* source, GAsyncResult* result, gpointer self) {
    GError* error = nullptr;
    // Finishing yields either a reply or an error, so below this point `error` is set whenever
    // `reply` is null.
    const GVariantPtr reply(
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
    if (reply != nullptr) {
        KLOG_INFO(kTrayLogTarget, "Tray icon registered with the StatusNotifierWatcher");
        static_cast<Tray*>(self)->set_registered(true);
        return;
    }
    // Cancelled: the tray is being destroyed and `self` may be gone.
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        KLOG_WARN(kTrayLogTarget, "The StatusNotifierWatcher refused the tray icon: {}",
                  error->message);
        // A timeout ends up here as well as a refusal. Nothing retries on a timer: the next
        // attempt comes when a watcher appears again.
        static_cast<Tray*>(self)->set_registered(false);
    }
    g_error_free(error);
}

void Tray::dispatch(std::optional<TrayAction> action) const {
    // A click without an action and a tray without a callback are both quietly ignored.
    if (action && options_.on_action)
        options_.on_action(*action);
}

void Tray::item_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                       gpointer self) {
    // The method name is turned into an enum value before the reply, because the string belongs to
    // the invocation that the reply gives up. All four events are answered, though
    // tray_icon_action maps only Activate to an action.
    std::optional<TrayIconEvent> event;
    const std::string_view name(method);
    if (name == "Activate")
        event = TrayIconEvent::Activate;
    else if (name == "SecondaryActivate")
        event = TrayIconEvent::SecondaryActivate;
    else if (name == "ContextMenu")
        event = TrayIconEvent::ContextMenu;
    else if (name == "Scroll")
        event = TrayIconEvent::Scroll;
    // Answer first: the action may end the process.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (event)
        static_cast<Tray*>(self)->dispatch(tray_icon_action(*event));
}

GVariant* Tray::item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                              const gchar* property, GError**, gpointer self) {
    // Each branch must return the type that the XML declares for its property. The values are
    // built anew on each read, and GDBus takes over the floating result.
    const auto& options = static_cast<Tray*>(self)->options_;
    const std::string_view name(property);
    if (name == "Category")
        return g_variant_new_string("ApplicationStatus");
    if (name == "Id")
        return g_variant_new_string(options.id.c_str());
    if (name == "Status")
        return g_variant_new_string("Active");
    if (name == "WindowId")
        return g_variant_new_int32(0);
    if (name == "IconName")
        return g_variant_new_string(options.icon_name.c_str());
    if (name == "IconPixmap")
        return pixmaps(options.image);
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap")
        return pixmaps(std::nullopt);
    // The fields are icon name, icon pixmaps, title and text; the configured tooltip goes in as
    // the title.
    if (name == "ToolTip") {
        return g_variant_new("(s@a(iiay)ss)", "", pixmaps(std::nullopt), options.tooltip.c_str(),
                             "");
    }
    // The host sends Activate for a left click only when the item is not a menu.
    if (name == "ItemIsMenu")
        return g_variant_new_boolean(FALSE);
    if (name == "Menu")
        return g_variant_new_object_path(kMenuPath);
    // Title, the overlay and attention icon names and the theme path stay empty.
    return g_variant_new_string("");
}

void Tray::menu_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                       gpointer self) {
    const std::string_view name(method);
    // The range expression is evaluated in full before the loop body starts, so the handler has
    // replied to the whole call, batch included, before the first dispatch.
    for (const auto& [known_name, handler] : kMenuMethods) {
        if (known_name == name) {
            // Clicks are handed on only after the answer: an action may end the process.
            for (TrayAction action : handler(parameters, invocation))
                static_cast<Tray*>(self)->dispatch(action);
            return;
        }
    }
    // GDBus itself rejects methods absent from the XML, so this answers for one that is declared
    // there but has no row in kMenuMethods.
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "Unknown method %s", method);
}

GVariant* Tray::menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                              const gchar* property, GError**, gpointer) {
    const std::string_view name(property);
    if (name == "Version")
        return g_variant_new_uint32(3);
    if (name == "TextDirection")
        return g_variant_new_string("ltr");
    if (name == "Status")
        return g_variant_new_string("normal");
    // IconThemePath is the one declared property left, and it is a string array, so the fallback
    // is an empty array and not an empty string. A new property of another type needs its own
    // branch.
    return g_variant_new_strv(nullptr, 0);
}

}  // namespace kestu::app::shell
