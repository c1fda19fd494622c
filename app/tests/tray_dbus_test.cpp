// The tray icon over a private session bus, as a tray host sees it: registration with the
// watcher (also one that appears later), the item's properties, the menu layout and the clicks.
#include "app/shell/tray/tray.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "app/tests/session_bus_rig.hpp"
#include "base/log_testing.hpp"

namespace kestu::app::shell {
namespace {

using testing::FakeWatcher;
using testing::spin_until;

// GoogleTest takes ownership of the environment, so nothing here deletes it. Initialising a
// namespace-scope variable registers it before main() runs, in time for its set-up to come ahead
// of the first test.
const auto* const bus_environment =
    ::testing::AddGlobalTestEnvironment(new testing::PrivateSessionBus);

// A tray on its own bus connection, with whatever it reports recorded in order. The callbacks hold
// `this`, so the rig has to stay where it was built for as long as the tray lives.
struct TrayRig {
    TrayRig() : connection(testing::connect_private_bus()) {}
    ~TrayRig() {
        // The tray goes before the connection it was given. Left to the member's own destruction
        // it would go after this body, when the rig's reference to the connection is already
        // dropped.
        tray.reset();
        g_object_unref(connection);
    }
    // Returns void because ASSERT_TRUE leaves its function with a plain return. Without an image
    // the tray gets std::nullopt and makes its own choice.
    void create(std::optional<TrayImage> image = std::nullopt) {
        TrayOptions options;
        options.image = std::move(image);
        options.on_action = [this](TrayAction action) { actions.push_back(action); };
        options.on_registered_changed = [this](bool on) { changes.push_back(on); };
        auto made = Tray::create(std::move(options), connection);
        ASSERT_TRUE(made) << made.error();
        tray = std::move(*made);
    }
    GDBusConnection* connection;
    std::unique_ptr<Tray> tray;
    std::vector<TrayAction> actions;
    std::vector<bool> changes;
};

std::string string_of(GVariant* value) {
    std::string text = value != nullptr ? g_variant_get_string(value, nullptr) : "<none>";
    if (value != nullptr)
        g_variant_unref(value);
    return text;
}

TEST(TrayDbusTest, RegistersAndShowsItsPropertiesAndMenu) {
    FakeWatcher watcher;
    watcher.start();
    TrayRig rig;
    // Two RGBA pixels in one row, opaque red and then fully transparent, so the stride passed
    // below is 2 * 4 = 8 bytes.
    const std::uint8_t red_then_clear[] = {255, 0, 0, 255, 0, 0, 0, 0};
    rig.create(tray_image_from_rgba(2, 1, 8, red_then_clear));

    ASSERT_TRUE(watcher.wait_for_items(1));
    EXPECT_EQ(watcher.items()[0], rig.tray->service_name());
    // The watcher's list and the tray's own flag are the two ends of one exchange, so each is
    // waited for separately.
    ASSERT_TRUE(spin_until([&] { return rig.tray->registered(); }));
    // One entry only: starting out unregistered is not reported as a change.
    EXPECT_EQ(rig.changes, std::vector<bool>{true});

    EXPECT_EQ(string_of(watcher.item_property("Id")), "kestu");
    EXPECT_EQ(string_of(watcher.item_property("Status")), "Active");
    EXPECT_EQ(string_of(watcher.item_property("Category")), "ApplicationStatus");
    EXPECT_EQ(watcher.menu_path(), "/MenuBar");
    GVariant* is_menu = watcher.item_property("ItemIsMenu");
    ASSERT_NE(is_menu, nullptr);
    EXPECT_FALSE(g_variant_get_boolean(is_menu));  // so a left click reaches us as Activate
    g_variant_unref(is_menu);

    GVariant* tooltip = watcher.item_property("ToolTip");
    ASSERT_NE(tooltip, nullptr);
    const gchar* title = nullptr;
    // The null arguments skip values that are not needed. `&s` lends the string without copying
    // it, so `title` is valid only until `tooltip` is released.
    g_variant_get(tooltip, "(&sa(iiay)&ss)", nullptr, nullptr, &title, nullptr);
    EXPECT_STREQ(title, "Kestu");
    g_variant_unref(tooltip);

    GVariant* pixmap = watcher.item_property("IconPixmap");
    ASSERT_NE(pixmap, nullptr);
    ASSERT_EQ(g_variant_n_children(pixmap), 1u);
    gint32 width = 0;
    gint32 height = 0;
    GVariant* bytes = nullptr;
    // `@ay` hands out a new reference to the byte array, which is why `bytes` is released apart
    // from `pixmap`.
    g_variant_get_child(pixmap, 0, "(ii@ay)", &width, &height, &bytes);
    gsize size = 0;
    // The pointer is borrowed from `bytes`, and with an element size of 1 `size` is the number of
    // bytes.
    const auto* argb = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
    EXPECT_EQ(width, 2);
    EXPECT_EQ(height, 1);
    // Alpha moves to the front: red 255,0,0,255 arrives as 255,255,0,0. The clear pixel is all
    // zeros in either order.
    EXPECT_EQ(std::vector<std::uint8_t>(argb, argb + size),
              (std::vector<std::uint8_t>{255, 255, 0, 0, 0, 0, 0, 0}));
    g_variant_unref(bytes);
    g_variant_unref(pixmap);

    const auto nodes = watcher.menu_layout();
    // Separators are nodes too: five entries and two separators make seven.
    ASSERT_EQ(nodes.size(), 7u);
    const std::vector<std::pair<std::string, std::string>> expected{
        {"", "Show/Hide"}, {"separator", ""}, {"", "Play/Pause"}, {"", "Next"},
        {"", "Previous"},  {"separator", ""}, {"", "Quit"}};
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        EXPECT_EQ(nodes[i].type, expected[i].first) << i;
        EXPECT_EQ(nodes[i].label, expected[i].second) << i;
        EXPECT_TRUE(nodes[i].enabled && nodes[i].visible) << i;
    }
}

TEST(TrayDbusTest, ClicksBecomeActions) {
    FakeWatcher watcher;
    watcher.start();
    TrayRig rig;
    rig.create();
    ASSERT_TRUE(watcher.wait_for_items(1));

    // Only the primary click toggles; the host opens the menu itself on the context click.
    EXPECT_NE(watcher.call_item("Activate", g_variant_new("(ii)", 10, 10))->reply, nullptr);
    watcher.call_item("SecondaryActivate", g_variant_new("(ii)", 10, 10));
    watcher.call_item("ContextMenu", g_variant_new("(ii)", 10, 10));
    watcher.call_item("Scroll", g_variant_new("(is)", 120, "vertical"));
    // Compared without waiting, so an action has to be recorded by the time its call is answered.
    // Four calls were made and only Activate left an entry.
    EXPECT_EQ(rig.actions, std::vector<TrayAction>{TrayAction::ToggleWindow});
    rig.actions.clear();

    for (const char* label : {"Show/Hide", "Play/Pause", "Next", "Previous", "Quit"})
        EXPECT_NE(watcher.click(label)->reply, nullptr) << label;
    // The item is a real one but the event is not a click, so six calls leave five actions.
    watcher.click("Play/Pause", "hovered");
    EXPECT_EQ(rig.actions,
              (std::vector<TrayAction>{TrayAction::ToggleWindow, TrayAction::PlayPause,
                                       TrayAction::Next, TrayAction::Previous, TrayAction::Quit}));
    rig.actions.clear();

    // A separator and an id that is not in the menu do nothing; the latter is reported.
    watcher.call_menu("Event", g_variant_new("(isvu)", 2, "clicked", g_variant_new_int32(0), 0u));
    // Ids follow the menu's order from 1: 1 is Show/Hide, 2 the first separator, 3 Play/Pause, 4
    // Next and 5 Previous. Nothing has the id 42.
    auto unknown =
        watcher.call_menu("Event", g_variant_new("(isvu)", 42, "clicked", g_variant_new_int32(0), 0u));
    EXPECT_EQ(unknown->error_name, "org.freedesktop.DBus.Error.InvalidArgs");
    // Asks for the layout below a parent that does not exist, to full depth (-1) and with no
    // filter on property names (an empty array).
    auto layout = watcher.call_menu(
        "GetLayout", g_variant_new("(ii@as)", 99, -1, g_variant_new_strv(nullptr, 0)));
    EXPECT_EQ(layout->error_name, "org.freedesktop.DBus.Error.InvalidArgs");
    EXPECT_TRUE(rig.actions.empty());

    // A batch with the unknown id between two good ones, to show that it neither fails the whole
    // call nor stops the events after it.
    GVariantBuilder events;
    g_variant_builder_init(&events, G_VARIANT_TYPE("a(isvu)"));
    g_variant_builder_add(&events, "(isvu)", 4, "clicked", g_variant_new_int32(0), 0u);
    g_variant_builder_add(&events, "(isvu)", 42, "clicked", g_variant_new_int32(0), 0u);
    g_variant_builder_add(&events, "(isvu)", 5, "clicked", g_variant_new_int32(0), 0u);
    // g_variant_new() ends the builder and takes its contents, so `events` needs no clearing.
    auto group = watcher.call_menu("EventGroup", g_variant_new("(a(isvu))", &events));
    ASSERT_NE(group->reply, nullptr) << group->error_message;
    GVariant* errors = g_variant_get_child_value(group->reply, 0);
    ASSERT_EQ(g_variant_n_children(errors), 1u);
    gint32 bad = 0;
    g_variant_get_child(errors, 0, "i", &bad);
    EXPECT_EQ(bad, 42);
    g_variant_unref(errors);
    // Id 4 and then id 5, in the order sent.
    EXPECT_EQ(rig.actions, (std::vector<TrayAction>{TrayAction::Next, TrayAction::Previous}));
}

// The menu's queries each reach their own answer: an item's one property, a group's properties
// with unknown ids left out, and the show notices with unknown ids reported.
TEST(TrayDbusTest, TheMenuAnswersItsQueries) {
    FakeWatcher watcher;
    watcher.start();
    TrayRig rig;
    rig.create();
    ASSERT_TRUE(watcher.wait_for_items(1));
    // Reads an array of int32 without taking it over: the caller still has to release it.
    const auto ints = [](GVariant* array) {
        std::vector<gint32> out;
        for (gsize i = 0; i < g_variant_n_children(array); ++i) {
            gint32 id = 0;
            g_variant_get_child(array, i, "i", &id);
            out.push_back(id);
        }
        return out;
    };

    auto label = watcher.call_menu("GetProperty", g_variant_new("(is)", 1, "label"));
    ASSERT_NE(label->reply, nullptr) << label->error_message;
    GVariant* value = nullptr;
    // Unpacking `v` gives a new reference to the inner value, which string_of() releases.
    g_variant_get(label->reply, "(v)", &value);
    EXPECT_EQ(string_of(value), "Show/Hide");
    // Each pair has one wrong half: a known item with an unknown property, then an unknown item
    // with a known property.
    for (auto [id, property] : {std::pair{1, "no-such-property"}, std::pair{42, "label"}}) {
        auto refused = watcher.call_menu("GetProperty", g_variant_new("(is)", id, property));
        EXPECT_EQ(refused->error_name, "org.freedesktop.DBus.Error.InvalidArgs") << id;
    }

    // One id that exists and one that does not. Both group calls below use this array, and each
    // treats 42 in its own way.
    const gint32 asked[] = {3, 42};
    // `^as` reads a C array up to its null entry, so the terminator is required.
    const gchar* only_label[] = {"label", nullptr};
    auto group = watcher.call_menu(
        "GetGroupProperties",
        g_variant_new("(@ai^as)", g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, asked, 2,
                                                             sizeof(gint32)),
                      only_label));
    ASSERT_NE(group->reply, nullptr) << group->error_message;
    GVariant* items = g_variant_get_child_value(group->reply, 0);
    ASSERT_EQ(g_variant_n_children(items), 1u);
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get_child(items, 0, "(i@a{sv})", &id, &props);
    EXPECT_EQ(id, 3);
    EXPECT_EQ(g_variant_n_children(props), 1u);  // only the property asked for
    // g_variant_lookup_value() returns a new reference, or null when the key is absent;
    // string_of() copes with both.
    EXPECT_EQ(string_of(g_variant_lookup_value(props, "label", nullptr)), "Play/Pause");
    g_variant_unref(props);
    g_variant_unref(items);

    // Id 0 is the root, the menu as a whole. The answer false tells the host that it need not
    // fetch the layout again.
    auto show = watcher.call_menu("AboutToShow", g_variant_new("(i)", 0));
    ASSERT_NE(show->reply, nullptr) << show->error_message;
    // Starts as TRUE so that the check below passes only if the reply really wrote false.
    gboolean update = TRUE;
    g_variant_get(show->reply, "(b)", &update);
    EXPECT_FALSE(update);
    auto show_group = watcher.call_menu(
        "AboutToShowGroup",
        g_variant_new("(@ai)", g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, asked, 2,
                                                          sizeof(gint32))));
    ASSERT_NE(show_group->reply, nullptr) << show_group->error_message;
    // The reply holds two arrays: the ids whose layout needs fetching again, then the ids that
    // were not found.
    GVariant* updates = g_variant_get_child_value(show_group->reply, 0);
    GVariant* errors = g_variant_get_child_value(show_group->reply, 1);
    EXPECT_TRUE(ints(updates).empty());
    EXPECT_EQ(ints(errors), std::vector<gint32>{42});
    g_variant_unref(updates);
    g_variant_unref(errors);
    EXPECT_TRUE(rig.actions.empty());
}

TEST(TrayDbusTest, AWatcherThatAppearsLaterGetsTheItem) {
    // In place before the tray is made, so a line logged during creation is caught as well.
    log::testing::Capture capture;
    TrayRig rig;
    rig.create();
    // Waiting for the line proves that the tray has already looked and found no watcher before one
    // is started.
    ASSERT_TRUE(spin_until([&] { return capture.contains("No StatusNotifierWatcher"); }));
    EXPECT_FALSE(rig.tray->registered());

    FakeWatcher watcher;
    watcher.start();
    ASSERT_TRUE(watcher.wait_for_items(1));
    EXPECT_EQ(watcher.items()[0], rig.tray->service_name());
    ASSERT_TRUE(spin_until([&] { return rig.tray->registered(); }));
    EXPECT_EQ(watcher.menu_layout().size(), 7u);

    // The host going away takes the tray with it, until the next one comes.
    watcher.stop();
    ASSERT_TRUE(spin_until([&] { return !rig.tray->registered(); }));
    watcher.start();
    ASSERT_TRUE(watcher.wait_for_items(1));
    ASSERT_TRUE(spin_until([&] { return rig.tray->registered(); }));
    // Came, went and came back. The time before the first watcher adds no entry, as the flag was
    // false from the start.
    EXPECT_EQ(rig.changes, (std::vector<bool>{true, false, true}));

    std::size_t missing_lines = 0;
    for (const auto& record : capture.records())
        missing_lines += record.message.find("No StatusNotifierWatcher") != std::string::npos;
    // One line for the missing watcher at creation and one for the watcher that stopped; coming
    // back adds none. Each comparison above counts as 0 or 1.
    EXPECT_EQ(missing_lines, 2u);
}

}  // namespace
}  // namespace kestu::app::shell
