// Start with the system through the XDG autostart entry, in a temporary configuration folder,
// and the close-behaviour commands.
#include "platform/autostart.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "app/commands/dispatcher.hpp"
#include "app/state.hpp"
#include "base/testing/temp_folder.hpp"
#include "command_calls.hpp"
#include "state_without_engine.hpp"
#include "file_contents.hpp"

namespace kestu::app::commands {
// Defined beside the commands.
void register_system_commands(Registry& registry);

namespace {

namespace fs = std::filesystem;
using app::testing::read_file;
using ::testing::HasSubstr;

// Drives the autostart and close-behaviour commands by name and checks what they leave on disk and
// in the settings table. Each test gets an empty database and a temporary folder that
// XDG_CONFIG_HOME points to, so the entry is written there and not into the configuration of
// whoever runs the tests. The member order matters: the paths are built from the folder, and the
// runtime comes last so that it stops before the state its tasks use is destroyed.
class SystemCommandsTest : public testing::CommandCallsTest {
  protected:
    // The runtime member is not yet constructed at this point; that is allowed because the base
    // only binds a reference to it and leaves it unused until the body of a test.
    SystemCommandsTest() : CommandCallsTest(own_runtime_) {}
    void SetUp() override {
        ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
        state_ = app::testing::app_state_without_engine(app::testing::empty_database(),
                                                        home_ / "diag.tmp");
        managed_.manage(state_);
        register_system_commands(registry_);
    }
    void TearDown() override {
        ::unsetenv("XDG_CONFIG_HOME");
    }

    // Spelled out here and not asked of the program, so a wrong location chosen by the command
    // shows up as a missing file.
    fs::path entry() const { return home_ / "config" / "autostart" / "kestu.desktop"; }

    base::testing::TempFolder home_folder_{"kestu-home"};
    const fs::path home_ = home_folder_.path();
    std::shared_ptr<AppState> state_;
    base::Runtime own_runtime_{1, 1};  // last: see CommandCallsTest
};

TEST_F(SystemCommandsTest, AutostartWritesAndRemovesTheEntry) {
    EXPECT_EQ(call("autostart_get_enabled").text(), "false");

    EXPECT_EQ(call("autostart_set_enabled", {{"enabled", true}}).text(), "true");
    const std::string text = read_file(entry());
    EXPECT_THAT(text, HasSubstr("[Desktop Entry]\nType=Application\nName=Kestu\n"));
    // The entry must start the running program, which in this test is the test binary itself,
    // found through its link in /proc.
    EXPECT_THAT(text, HasSubstr(fmt::format("\nExec=\"{}\"\n",
                                            fs::read_symlink("/proc/self/exe").string())));
    EXPECT_EQ(call("autostart_get_enabled").text(), "true");
    // Enabling again writes the entry again and reads the state back.
    EXPECT_EQ(call("autostart_set_enabled", {{"enabled", true}}).text(), "true");
    for (const auto& file : fs::directory_iterator(entry().parent_path()))
        EXPECT_EQ(file.path().filename(), "kestu.desktop");  // no temporary left

    EXPECT_EQ(call("autostart_set_enabled", {{"enabled", false}}).text(), "false");
    EXPECT_FALSE(fs::exists(entry()));
    // Switching off what is already off is a success: a missing entry is not reported as a
    // failure.
    EXPECT_EQ(call("autostart_set_enabled", {{"enabled", false}}).text(), "false");

    // An entry the user switched off in their session settings.
    fs::create_directories(entry().parent_path());
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // command reads it. The file exists, yet Hidden=true makes the answer false.
    std::ofstream(entry()) << "[Desktop Entry]\nType=Application\nHidden=true\n";
    EXPECT_EQ(call("autostart_get_enabled").text(), "false");
}

TEST_F(SystemCommandsTest, AutostartFailuresAndArguments) {
    const Answer missing = call("autostart_set_enabled");
    EXPECT_FALSE(missing.ok);
    // A missing argument is answered as a bare string, while the failures below are objects with a
    // message.
    EXPECT_TRUE(missing.value.is_string());
    EXPECT_FALSE(fs::exists(entry()));

    // A file where the autostart folder should be.
    fs::create_directories(home_ / "config");
    // A plain file under the folder's name makes both directions fail, even for root, whom a
    // read-only folder would not stop. Enabling reports the folder it could not use, disabling the
    // entry it could not remove.
    std::ofstream(home_ / "config" / "autostart") << "x";
    EXPECT_EQ(call("autostart_set_enabled", {{"enabled", true}}).value["message"],
              fmt::format("Failed to enable autostart: {}: Not a directory",
                          (home_ / "config" / "autostart").string()));
    EXPECT_EQ(call("autostart_set_enabled", {{"enabled", false}}).value["message"],
              fmt::format("Failed to disable autostart: {}: Not a directory", entry().string()));

    // Without XDG_CONFIG_HOME the folder is under HOME.
    ::unsetenv("XDG_CONFIG_HOME");
    const char* saved_home = std::getenv("HOME");
    // Copied before HOME is changed, because setenv may invalidate the pointer that getenv
    // returned.
    const std::string previous = saved_home ? saved_home : "";
    ::setenv("HOME", home_.c_str(), 1);
    EXPECT_EQ(call("autostart_set_enabled", {{"enabled", true}}).text(), "true");
    EXPECT_TRUE(fs::exists(home_ / ".config" / "autostart" / "kestu.desktop"));
    ::setenv("HOME", previous.c_str(), 1);
}

TEST(AutostartExecTest, QuotesTheProgramPath) {
    EXPECT_EQ(platform::desktop_exec_value("/opt/my app/kestu"), R"("/opt/my app/kestu")");
    // Two rounds of escaping are expected. Quoting puts a backslash before each quote, dollar
    // sign, backtick and backslash; the string rules of desktop files then double every backslash.
    // A quote thus ends up behind two backslashes, and a single backslash becomes four.
    EXPECT_EQ(platform::desktop_exec_value(R"(/a"b$c`d\e)"), R"("/a\\"b\\$c\\`d\\\\e")");
    // A percent sign starts a field code in an Exec line, so a literal one has to be doubled.
    EXPECT_EQ(platform::desktop_exec_value("/50%/k"), R"("/50%%/k")");
}

TEST_F(SystemCommandsTest, CloseBehaviourAcceptsOnlyTheExactValues) {
    // Nothing is stored yet, so this is the default.
    EXPECT_EQ(call("close_behavior_get").text(), R"("quit")");
    EXPECT_EQ(call("close_behavior_set", {{"behavior", "minimize_to_tray"}}).text(),
              R"("minimize_to_tray")");
    // Near misses in case, surrounding spaces and length: the value is compared as it stands,
    // without trimming or folding, and the message repeats it unchanged.
    for (const char* refused : {"Quit", " quit", "minimize", "minimize_to_tray "}) {
        EXPECT_EQ(call("close_behavior_set", {{"behavior", refused}}).value["message"],
                  fmt::format("Invalid close behavior: {}", refused));
    }
    // The refused values have not replaced the one saved before them.
    EXPECT_EQ(call("close_behavior_get").text(), R"("minimize_to_tray")");
    EXPECT_EQ(call("close_behavior_set", {{"behavior", "quit"}}).text(), R"("quit")");

    // A value stored some other way comes back as it is.
    ASSERT_TRUE(state_->db.lock()->set_setting("close_behavior", "sideways").has_value());
    EXPECT_EQ(call("close_behavior_get").text(), R"("sideways")");

    // The row exists by now, so saving has to update it, and the trigger aborts that. Reads still
    // work, which lets the last check show that the old value remains.
    ASSERT_TRUE(state_->db.lock()
                    ->execute_batch("CREATE TRIGGER refuse BEFORE UPDATE ON settings "
                                    "BEGIN SELECT RAISE(ABORT, 'refused'); END;")
                    .has_value());
    // Only the start is compared, since the rest is the database's own wording.
    EXPECT_THAT(
        call("close_behavior_set", {{"behavior", "quit"}}).value["message"].get<std::string>(),
        ::testing::StartsWith("Failed to save close behavior: "));
    EXPECT_EQ(call("close_behavior_get").text(), R"("sideways")");
}

}  // namespace
}  // namespace kestu::app::commands
