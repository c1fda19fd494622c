// The feature permission table, the link pattern, URI lists from drops and the window helpers.
#include "app/shell/window/permissions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "app/shell/window/bridge.hpp"
#include "app/shell/window/links.hpp"
#include "app/shell/window/uri_list.hpp"
#include "app/shell/window/window_helpers.hpp"

namespace kestu::app::shell {
namespace {

// Covers the checks between the page and the desktop, then the helpers that act on the main
// window. A feature command must be in the granted table and come from the right caller, for which
// this constant is the accepted example. Links have to match a pattern before a launcher sees
// them, and dropped URI lists are reduced to local paths. The window helpers find their window by
// its label in a registry, and a fake window records what they call on it.
constexpr Caller kMain{"main", true};

TEST(Permissions, GrantsExactlyTheDefaultSets) {
    const auto keys = granted_feature_commands();
    // The total is the sum of the counts per feature below, so a newly granted command changes
    // both.
    EXPECT_EQ(keys.size(), 105u);
    EXPECT_TRUE(std::ranges::is_sorted(keys));
    std::map<std::string, int> per_feature;
    for (const auto key : keys) {
        ASSERT_TRUE(is_feature_command(key));
        // "plugin:" is 7 characters long, so the feature's name lies between there and the bar: in
        // "plugin:window|inner_size" the bar is at 13, and 6 characters from 7 give "window".
        ++per_feature[std::string(key.substr(7, key.find('|') - 7))];
    }
    EXPECT_EQ(per_feature, (std::map<std::string, int>{
                               {"app", 8}, {"autostart", 3}, {"dialog", 5}, {"event", 4},
                               {"image", 5}, {"menu", 22}, {"path", 8}, {"process", 2},
                               {"resources", 1}, {"shell", 1}, {"tray", 11}, {"updater", 5},
                               {"webview", 4}, {"window", 26}}));
}

TEST(Permissions, MainWindowOfTheAppOriginOnly) {
    struct Case {
        const char* key;
        Caller caller;
        bool allowed;
    };
    // Keys are matched exactly, so a trailing space or another case is refused. The last three
    // rows use granted or harmless-looking keys with a caller that differs from kMain in its label
    // or its flag; either difference is enough.
    const Case cases[] = {
        {"plugin:window|inner_size", kMain, true},
        {"plugin:window|is_maximized", kMain, true},
        {"plugin:window|internal_toggle_maximize", kMain, true},
        {"plugin:dialog|open", kMain, true},
        {"plugin:updater|download_and_install", kMain, true},
        {"plugin:process|restart", kMain, true},
        // The page may not move, resize, hide, show, focus or close windows, nor run programs.
        {"plugin:window|hide", kMain, false},
        {"plugin:window|set_size", kMain, false},
        {"plugin:window|close", kMain, false},
        {"plugin:webview|create_webview", kMain, false},
        {"plugin:shell|execute", kMain, false},
        {"plugin:window|inner_size ", kMain, false},
        {"plugin:WINDOW|inner_size", kMain, false},
        {"plugin:window|inner_size", Caller{"settings", true}, false},
        {"plugin:window|inner_size", Caller{"main", false}, false},
        {"plugin:app|version", Caller{"main", false}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + std::string(c.caller.window_label));
        EXPECT_EQ(check_feature_command(c.key, c.caller).has_value(), c.allowed);
    }
    // The refusal repeats the key that was asked for.
    EXPECT_EQ(check_feature_command("plugin:window|hide", kMain).error(),
              "plugin:window|hide not allowed");
    EXPECT_FALSE(is_feature_command("player_play"));
    EXPECT_FALSE(is_feature_command("plugin"));
}

TEST(Permissions, AppOriginAndEventNames) {
    EXPECT_TRUE(is_app_uri("kestu://localhost/index.html"));
    EXPECT_TRUE(is_app_uri("kestu://localhost"));
    // The first entry begins with the full text of the app's origin, so comparing the prefix is
    // not enough: the host has to end there or be followed by a slash.
    for (const char* other : {"kestu://localhost.evil/index.html", "kestu://evil/",
                              "http://localhost/", "about:blank", "data:text/html,x", ""}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(is_app_uri(other));
    }
    EXPECT_TRUE(valid_event_name("kestu://drag-drop"));
    EXPECT_TRUE(valid_event_name("scan-progress"));
    EXPECT_TRUE(valid_event_name("folder_cache:updated/2"));
    // Empty names, spaces, quotes, brackets and bytes outside ASCII are refused, while the names
    // above show that colons, slashes, hyphens and underscores pass.
    for (const char* bad : {"", "a b", "x');alert(1);//", "caf\xC3\xA9"})
        EXPECT_FALSE(valid_event_name(bad)) << bad;
}

TEST(Links, PatternTableAndLauncher) {
    struct Case {
        const char* url;
        bool opens;
    };
    const Case cases[] = {
        {"https://kestu.invalid/help", true},
        {"http://example.com", true},
        {"mailto:someone@example.com", true},
        {"tel:+15551234", false},  // "\w" after "tel:" is not "+"
        {"tel:5551234", true},
        {"https://x", false},      // one word character, then nothing
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"HTTPS://example.com", false},
        {" https://example.com", false},
        {"https:///etc/passwd", false},
        {"ftp://example.com/file", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        std::vector<std::string> launched;
        // Stands in for the desktop's launcher: it notes the URL and reports success, so no
        // browser opens.
        const LinkLauncher record = [&](const std::string& url) -> std::expected<void, std::string> {
            launched.push_back(url);
            return {};
        };
        EXPECT_EQ(link_allowed(c.url), c.opens);
        auto opened = open_link(c.url, record);
        EXPECT_EQ(opened.has_value(), c.opens);
        // An accepted link is launched once and unchanged; a refused one never reaches the
        // launcher.
        EXPECT_EQ(launched, c.opens ? std::vector<std::string>{c.url} : std::vector<std::string>{});
        if (!c.opens)
            EXPECT_EQ(opened.error(), std::string("link not allowed: ") + c.url);
    }
    // A launcher's failure is the answer.
    auto failed = open_link("https://example.com", [](const std::string&) -> std::expected<void, std::string> {
        return std::unexpected("no browser");
    });
    ASSERT_FALSE(failed.has_value());
    // The launcher's own error text comes back as it is, unlike the "link not allowed" of a
    // refusal.
    EXPECT_EQ(failed.error(), "no browser");
}

TEST(UriList, LocalFilePathsInOrder) {
    // Mixes CRLF, a bare LF and a last line with no ending. Comments, blank lines, other schemes
    // and other hosts are skipped, as are broken escapes, zero bytes and "%E9", which is not valid
    // UTF-8 by itself. A skipped line does not spoil the ones after it.
    const std::string list =
        "# dragged from the file manager\r\n"
        "file:///music/Album%20One/01%20-%20Intro.flac\r\n"
        "file://localhost/music/caf%C3%A9.mp3\r\n"
        "FILE:///music/upper.ogg\n"
        "\r\n"
        "https://example.com/track.mp3\r\n"
        "file://otherhost/music/remote.flac\r\n"
        "file:///music/bad%zz.flac\r\n"
        "file:///music/nul%00.flac\r\n"
        "file:///music/latin1-%E9.flac\r\n"
        "file:///music/100%25.wav";
    // Four of the eleven lines remain, in their original order. The scheme is matched in any case
    // here, and "100%25.wav" is decoded to "100%.wav".
    EXPECT_EQ(paths_from_uri_list(list),
              (std::vector<std::string>{"/music/Album One/01 - Intro.flac",
                                        "/music/caf\xC3\xA9.mp3", "/music/upper.ogg",
                                        "/music/100%.wav"}));
    EXPECT_TRUE(paths_from_uri_list("").empty());
}

// Keeps the order of the calls as well as the resulting state. Visibility and minimising are
// separate flags, so a minimised window still reports itself visible, which the toggle test relies
// on.
class FakeWindow : public AppWindow {
public:
    void show() override { calls.push_back("show"), visible = true; }
    void hide() override { calls.push_back("hide"), visible = false; }
    void unminimize() override { calls.push_back("unminimize"), minimized = false; }
    void focus() override { calls.push_back("focus"); }
    bool is_visible() const override { return visible; }
    std::vector<std::string> calls;
    bool visible = true;
    bool minimized = false;
};

TEST(WindowHelpers, ToggleHidesAVisibleWindowAndShowsRestoresFocusesAHiddenOne) {
    using testing::ElementsAre;
    // The registry holds plain pointers to windows it does not own; here they are local objects.
    WindowRegistry windows;
    FakeWindow main;
    windows.add("main", &main);
    EXPECT_EQ(get_main_window(windows), &main);

    toggle_main_window(windows);
    EXPECT_THAT(main.calls, ElementsAre("hide"));
    // The calls are not cleared in between, so the next expectation still begins with the first
    // "hide".
    toggle_main_window(windows);
    EXPECT_THAT(main.calls, ElementsAre("hide", "show", "unminimize", "focus"));

    // Minimised but not hidden is visible: the toggle hides it, the next one brings it back.
    main.calls.clear();
    // Set directly and not through a call, so the list stays empty until the toggle.
    main.minimized = true;
    toggle_main_window(windows);
    toggle_main_window(windows);
    EXPECT_THAT(main.calls, ElementsAre("hide", "show", "unminimize", "focus"));
    EXPECT_FALSE(main.minimized);

    main.calls.clear();
    // Hidden behind the helper's back as well, to test showing by itself without a toggle before
    // it.
    main.visible = false;
    show_main_window(windows);
    EXPECT_THAT(main.calls, ElementsAre("show", "unminimize", "focus"));
}

TEST(WindowHelpers, WithoutAMainWindowNothingHappens) {
    WindowRegistry windows;
    FakeWindow other;
    windows.add("settings", &other);
    EXPECT_EQ(get_main_window(windows), nullptr);
    show_main_window(windows);
    toggle_main_window(windows);
    EXPECT_TRUE(other.calls.empty());
    // Registering the same window under "main" and removing it again must leave no main window,
    // even though the object still exists under its other label.
    windows.add("main", &other);
    windows.remove("main");
    EXPECT_EQ(get_main_window(windows), nullptr);
}

}  // namespace
}  // namespace kestu::app::shell
