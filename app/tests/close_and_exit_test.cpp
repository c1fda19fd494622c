// What a window close and an exit request do under each stored close behaviour, with and without
// a tray, and the clean-up of a diagnostic launch on exit.
#include "app/shell/close_and_exit.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/log_testing.hpp"
#include "base/testing/temp_folder.hpp"
#include "state_without_engine.hpp"

namespace kestu::app::shell {
namespace {

// Checks the decisions taken when a window closes or the program is asked to exit, and the
// clean-up on the way out. The functions under test find the state through the managed register
// and read the close behaviour from its database, so a test sets up a case by storing a setting
// and then calling them. The diagnostic clean-up is steered by an atomic flag that on_exit
// receives and clears. By default the diagnostic path points at a file that does not exist, which
// suits the tests that leave diagnostics alone.
struct Rig {
    explicit Rig(std::filesystem::path diag = "/nonexistent/diag.tmp") {
        state =
            app::testing::app_state_without_engine(app::testing::empty_database(), std::move(diag));
        registry.manage(state);
    }
    // Passing nullopt deletes the row, which tests the default and not an empty value. A failed
    // assertion leaves only this function, so the calling test goes on. The database lock is
    // released on return, before the shell functions need it.
    void store(const std::optional<std::string>& behavior) {
        auto db = state->db.lock();
        if (behavior)
            ASSERT_TRUE(db->set_setting("close_behavior", *behavior));
        else
            ASSERT_TRUE(db->execute("DELETE FROM settings WHERE key = 'close_behavior'"));
    }
    // A failed read and an absent row both come back as nullopt.
    std::optional<std::string> setting(std::string_view key) {
        auto value = state->db.lock()->get_setting(key);
        return value ? *value : std::nullopt;
    }
    std::shared_ptr<AppState> state;
    ManagedState registry;
};

TEST(CloseAndExitTest, CloseAndExitRequestsFollowTheStoredBehaviour) {
    struct Case {
        std::optional<std::string> stored;
        bool tray;
        CloseOutcome close;
        bool exit_refused;
    };
    // Only the exact text together with a tray hides the window. A different case, a trailing
    // space or a shortened word counts as quit.
    const Case cases[] = {
        {std::nullopt, true, CloseOutcome::Close, false},
        {"quit", true, CloseOutcome::Close, false},
        {"minimize_to_tray", true, CloseOutcome::Hide, true},
        {"Minimize_To_Tray", true, CloseOutcome::Close, false},
        {"minimize_to_tray ", true, CloseOutcome::Close, false},
        {"minimize", true, CloseOutcome::Close, false},
        // No tray to bring the window back: it closes and the program ends.
        {"minimize_to_tray", false, CloseOutcome::Close, false},
    };
    Rig rig;  // one state: a change of the setting takes effect at the next close
    for (const auto& c : cases) {
        rig.store(c.stored);
        const std::string name = c.stored.value_or("<absent>") + (c.tray ? " +tray" : " -tray");
        EXPECT_EQ(on_close_requested(rig.registry, c.tray), c.close) << name;
        // A request without an exit code is refused just where closing hides the window; otherwise
        // the program would end although the user chose to keep it in the tray.
        EXPECT_EQ(refuse_exit_request(std::nullopt, rig.registry, c.tray), c.exit_refused) << name;
        // The program's own exit (the tray's Quit) is never refused.
        EXPECT_FALSE(refuse_exit_request(0, rig.registry, c.tray)) << name;
    }
}

TEST(CloseAndExitTest, NoStateOrAFailedReadMeansQuit) {
    ManagedState empty;
    EXPECT_EQ(on_close_requested(empty, true), CloseOutcome::Close);
    EXPECT_FALSE(refuse_exit_request(std::nullopt, empty, true));

    Rig rig;
    rig.store("minimize_to_tray");
    // The stored value would hide the window, so an answer of Close can only come from the failed
    // read falling back to quit.
    ASSERT_TRUE(rig.state->db.lock()->execute("DROP TABLE settings"));
    EXPECT_EQ(on_close_requested(rig.registry, true), CloseOutcome::Close);
}

TEST(CloseAndExitTest, HidingWithoutATrayIsLogged) {
    log::testing::Capture capture;
    Rig rig;
    rig.store("minimize_to_tray");
    // The call with a tray comes first because the capture keeps its records: after the other call
    // the message would be there either way.
    on_close_requested(rig.registry, true);
    EXPECT_FALSE(capture.contains("no tray icon"));
    on_close_requested(rig.registry, false);
    EXPECT_TRUE(capture.contains("no tray icon is registered: quitting"));
}

using base::testing::TempFolder;

// A launch whose diagnostic log is a file of its own, with diagnostic mode stored as on.
class DiagnosticExitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running with the setting missing.
        ASSERT_TRUE(rig.state->db.lock()->set_setting("diagnostic_mode", "true"));
    }

    log::testing::Capture capture;
    TempFolder folder;
    // The file has to exist before the exit, or its absence afterwards would prove nothing. The
    // declaration order counts: the folder is needed for this path, and the path for the state
    // below.
    const std::filesystem::path diag = folder.write("diag.log", "");
    Rig rig{diag};
};

TEST_F(DiagnosticExitTest, ExitOfACapturingLaunchCleansUp) {
    std::atomic<bool> flag{true};

    on_exit(rig.registry, flag);
    EXPECT_FALSE(flag.load());
    EXPECT_EQ(rig.setting("diagnostic_mode"), "false");
    EXPECT_FALSE(std::filesystem::exists(diag));
    EXPECT_TRUE(capture.contains("Diagnostic mode cleaned up on exit"));
}

TEST_F(DiagnosticExitTest, ExitWithoutCaptureTouchesNothing) {
    // The stored setting still says true, so this shows that the flag alone decides whether the
    // clean-up runs.
    std::atomic<bool> flag{false};

    on_exit(rig.registry, flag);
    EXPECT_EQ(rig.setting("diagnostic_mode"), "true");
    EXPECT_TRUE(std::filesystem::exists(diag));
    EXPECT_TRUE(capture.records().empty());
}

TEST(CloseAndExitTest, ExitBeforeTheStateOrWithAFailedWriteStillCleansWhatItCan) {
    log::testing::Capture capture;
    ManagedState empty;
    std::atomic<bool> flag{true};
    // With no state there is neither a setting to reset nor a path to delete, but the flag is
    // still cleared and the clean-up logged.
    on_exit(empty, flag);
    EXPECT_FALSE(flag.load());
    EXPECT_TRUE(capture.contains("Diagnostic mode cleaned up on exit"));

    TempFolder folder;
    const std::filesystem::path diag = folder.write("diag.log", "");
    Rig rig(diag);
    // The trigger makes saving the setting fail; deleting the file must not depend on that write.
    ASSERT_TRUE(rig.state->db.lock()->execute(
        "CREATE TRIGGER refuse BEFORE INSERT ON settings BEGIN SELECT RAISE(ABORT, 'refused'); "
        "END"));
    // Raised again because the first exit cleared it, and with a false flag the second would do
    // nothing.
    flag = true;
    on_exit(rig.registry, flag);
    EXPECT_FALSE(std::filesystem::exists(diag));
}

}  // namespace
}  // namespace kestu::app::shell
