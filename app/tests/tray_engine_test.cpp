// Clicks on the tray menu, sent by a tray host over the bus, drive the real engine on virtual
// devices: Play/Pause pauses and resumes, Next and Previous move through the queue.
#include <gtest/gtest.h>

#include "app/shell/tray/tray.hpp"
#include "app/shell/tray/tray_actions.hpp"
#include "app/tests/command_rig.hpp"
#include "app/tests/session_bus_rig.hpp"

namespace kestu::app::commands::testing {
namespace {

using app::testing::FakeWatcher;
using app::testing::spin_until;
using engine::PlaybackState;

const auto* const bus_environment =
    ::testing::AddGlobalTestEnvironment(new app::testing::PrivateSessionBus);

// Gives these tests a suite name of their own while keeping the whole CommandTest fixture.
class TrayEngineTest : public CommandTest {};

TEST_F(TrayEngineTest, MenuClicksReachTheEngine) {
    // Two tracks, starting at index 0, so that Next has a track to go to and Previous one to
    // return to.
    ASSERT_TRUE(engine().add_to_queue({tracks.a}, false));
    ASSERT_TRUE(engine().add_to_queue({tracks.b}, false));
    ASSERT_TRUE(engine().play_index(0));

    FakeWatcher watcher;
    watcher.start();
    GDBusConnection* connection = app::testing::connect_private_bus();
    shell::TrayOptions options;
    // The null targets are the window toggle and the exit, which this test never clicks;
    // handle_tray_action() skips empty targets.
    options.on_action = [&](shell::TrayAction action) {
        shell::handle_tray_action(action, {nullptr, nullptr, [&](shell::TrayAction playback) {
                                               shell::spawn_tray_playback(playback, *managed,
                                                                          runtime);
                                           }});
    };
    auto tray = shell::Tray::create(std::move(options), connection);
    ASSERT_TRUE(tray) << tray.error();
    ASSERT_TRUE(watcher.wait_for_items(1));

    // Polls, because a click only starts a task and the engine acts later. State and path come
    // from one status, so they belong to the same moment; a failed status counts as not yet.
    const auto state_is = [&](PlaybackState wanted, const std::string& path) {
        return spin_until([&] {
            auto status = engine().get_status();
            return status && status->state == wanted && status->current_path == path;
        });
    };
    ASSERT_TRUE(state_is(PlaybackState::Playing, tracks.a));

    // Each click's effect is awaited before the next click, since separate playback tasks may
    // reach the engine in any order.
    watcher.click("Play/Pause");
    EXPECT_TRUE(state_is(PlaybackState::Paused, tracks.a));
    watcher.click("Play/Pause");
    EXPECT_TRUE(state_is(PlaybackState::Playing, tracks.a));
    watcher.click("Next");
    EXPECT_TRUE(state_is(PlaybackState::Playing, tracks.b));
    watcher.click("Previous");
    EXPECT_TRUE(state_is(PlaybackState::Playing, tracks.a));

    // The tray is released before the connection it works on, and while the locals its callback
    // refers to still exist.
    tray->reset();
    g_object_unref(connection);
}

}  // namespace
}  // namespace kestu::app::commands::testing
