// The tray's menu and click mapping, and the playback actions against a fake engine: they return
// at once, reach the engine as the right commands, and do nothing without a state or an engine.
#include "app/shell/tray/tray.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "app/shell/tray/tray_actions.hpp"
#include "base/log_testing.hpp"

namespace kestu::app::shell {
namespace {

using namespace std::chrono_literals;

TEST(TrayMenuTest, EntriesAndTheirActions) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& entry : kTrayMenu)
        entries.emplace_back(entry.id, entry.label);
    // The order is part of the check, since it is what the user sees. Separators are the entries
    // with both id and label empty.
    EXPECT_EQ(entries, (std::vector<std::pair<std::string, std::string>>{
                           {"show_hide", "Show/Hide"},
                           {"", ""},
                           {"play_pause", "Play/Pause"},
                           {"next", "Next"},
                           {"previous", "Previous"},
                           {"", ""},
                           {"quit", "Quit"}}));

    // Ids match exactly: other case ("Quit"), a trailing space ("quit ") and a label-like word
    // that is no id ("stop") give no action. Nor does the empty id, so a separator cannot trigger
    // anything.
    const std::vector<std::pair<std::string, std::optional<TrayAction>>> ids{
        {"show_hide", TrayAction::ToggleWindow}, {"play_pause", TrayAction::PlayPause},
        {"next", TrayAction::Next},              {"previous", TrayAction::Previous},
        {"quit", TrayAction::Quit},              {"Quit", std::nullopt},
        {"quit ", std::nullopt},                 {"", std::nullopt},
        {"stop", std::nullopt}};
    for (const auto& [id, action] : ids)
        EXPECT_EQ(tray_menu_action(id), action) << id;

    EXPECT_EQ(tray_icon_action(TrayIconEvent::Activate), TrayAction::ToggleWindow);
    for (auto event :
         {TrayIconEvent::SecondaryActivate, TrayIconEvent::ContextMenu, TrayIconEvent::Scroll})
        EXPECT_EQ(tray_icon_action(event), std::nullopt);
}

TEST(TrayMenuTest, ActionsReachTheirTargets) {
    std::vector<std::string> calls;
    // The targets in order: toggle the window, exit with a code, and one shared playback target
    // that is told which action it was.
    TrayTargets targets{
        [&] { calls.push_back("toggle"); },
        [&](int code) { calls.push_back("exit " + std::to_string(code)); },
        [&](TrayAction action) {
            calls.push_back("playback " + std::to_string(static_cast<int>(action)));
        }};
    for (auto action : {TrayAction::ToggleWindow, TrayAction::PlayPause, TrayAction::Next,
                        TrayAction::Previous, TrayAction::Quit})
        handle_tray_action(action, targets);
    // The playback numbers are the enum's values, so reordering TrayAction changes them. Quit asks
    // for exit code 0.
    EXPECT_EQ(calls, (std::vector<std::string>{"toggle", "playback 1", "playback 2", "playback 3",
                                               "exit 0"}));
    // Targets left out are skipped, not called.
    handle_tray_action(TrayAction::Quit, TrayTargets{});
}

TEST(TrayMenuTest, ImageFromRgbaHonoursTheStride) {
    // Two rows of one pixel, with two bytes of padding after each row.
    const std::uint8_t rgba[] = {1, 2, 3, 4, 0, 0, 5, 6, 7, 8, 0, 0};
    // With a stride of 6 the second row starts at byte 6, not 4, so its pixel 5,6,7,8 becomes
    // 8,5,6,7. Reading the rows as packed would take two padding zeros as its red and green.
    const TrayImage image = tray_image_from_rgba(1, 2, 6, rgba);
    EXPECT_EQ(image.width, 1);
    EXPECT_EQ(image.height, 2);
    EXPECT_EQ(image.argb, (std::vector<std::uint8_t>{4, 1, 2, 3, 8, 5, 6, 7}));
    // A width of zero gives an image without bytes.
    EXPECT_TRUE(tray_image_from_rgba(0, 2, 0, rgba).argb.empty());
}

// An application state whose commands land in a channel the test holds, with no engine thread to
// answer them.
struct FakeEngineState {
    FakeEngineState() {
        auto db = library::Database::open_in_memory();
        EXPECT_TRUE(db.has_value());
        auto [sender, receiver] = base::make_unbounded_channel<engine::EngineCommand>();
        // Keeping the receiver keeps the channel open, so sends succeed. The optional lets a test
        // drop it and so play an engine that has ended.
        commands.emplace(std::move(receiver));
        engine::EngineHandle handle(std::move(sender), std::make_shared<engine::StatusSlot>());
        registry.manage(std::make_shared<AppState>(std::move(handle), std::move(*db), nullptr,
                                                   AudioConfig::defaults(), "/nonexistent/diag"));
    }
    ManagedState registry;
    std::optional<base::Receiver<engine::EngineCommand>> commands;
    // Declared last and so destroyed first, ahead of the registry and the channel that its tasks
    // use.
    base::Runtime runtime{1, 1};
};

TEST(TrayPlaybackTest, ReturnsAtOnceAndSendsTheCommands) {
    FakeEngineState fake;
    // The fake engine never answers: each action must still return at once.
    for (auto action : {TrayAction::PlayPause, TrayAction::Next, TrayAction::Previous})
        spawn_tray_playback(action, fake.registry, fake.runtime);

    std::vector<std::string> kinds;
    for (int i = 0; i < 3; ++i) {
        // The ten seconds are an upper limit for a slow machine; a command that is already waiting
        // is returned at once.
        auto command = fake.commands->recv_for(10s);
        ASSERT_TRUE(command.has_value());
        if (std::holds_alternative<engine::command::TogglePlayPause>(*command))
            kinds.push_back("toggle");
        else if (std::holds_alternative<engine::command::Next>(*command))
            kinds.push_back("next");
        else if (std::holds_alternative<engine::command::Previous>(*command))
            kinds.push_back("previous");
        else
            kinds.push_back("other");
    }
    // Separate tasks: the engine may see them in any order.
    std::sort(kinds.begin(), kinds.end());
    // Compared in sorted order, which is why "next" comes first though PlayPause was started
    // first.
    EXPECT_EQ(kinds, (std::vector<std::string>{"next", "previous", "toggle"}));
}

TEST(TrayPlaybackTest, DoesNothingWithoutStateAndLogsAnEndedEngineOnce) {
    log::testing::Capture capture;
    base::Runtime runtime{1, 1};
    ManagedState empty;
    // Shared by all four calls below, which is what limits the log to one line across separate
    // actions.
    std::atomic<bool> logged{false};
    spawn_tray_playback(TrayAction::PlayPause, empty, runtime, &logged);

    FakeEngineState fake;
    // Dropping the receiver closes the channel, so the sends below fail at once and do not wait
    // for an answer.
    fake.commands.reset();  // the engine thread has ended
    for (auto action : {TrayAction::PlayPause, TrayAction::Next, TrayAction::Previous})
        spawn_tray_playback(action, fake.registry, fake.runtime, &logged);
    // One worker runs the tasks in order: once this one has run, so have they.
    fake.runtime.block_on([]() -> base::asio::awaitable<int> { co_return 0; }());
    // The action without a state was started on this other runtime, which has to be drained
    // separately before the log is read.
    runtime.block_on([]() -> base::asio::awaitable<int> { co_return 0; }());

    std::vector<std::string> lines;
    for (const auto& record : capture.records())
        lines.push_back(record.message);
    // One line for four actions: the missing state logs nothing and leaves the flag unset, then
    // the first of the three failed sends sets it and the other two stay silent.
    EXPECT_EQ(lines, std::vector<std::string>{"Tray playback actions do nothing: Engine thread "
                                              "closed"});
}

}  // namespace
}  // namespace kestu::app::shell
