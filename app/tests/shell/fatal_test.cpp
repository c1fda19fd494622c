// The texts of the start-up error box and the fatal-error hook, and how a fatal error ends.
#include "app/shell/fatal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log_testing.hpp"

namespace kestu::app::shell {
namespace {

// Follows a start-up failure from its raw message to the box the user sees and the exit code. The
// message is first cleaned of its set-up prefixes, then put under a heading, or replaced by this
// generic sentence when nothing is left of it. The hook logs the raw message with its location but
// shows the cleaned one. The last test runs whole failures in child processes, since they end the
// process.
const std::string kGeneric = "Kestu failed to start due to an unexpected error.";

TEST(FatalTexts, CleaningRemovesEveryOccurrenceLongerPrefixFirst) {
    struct Case {
        std::string message;
        std::string cleaned;
    };
    // Removal is not limited to the start of the message. Each prefix goes together with its
    // trailing space, so "before Failed to setup app: after" keeps just the space in front and
    // gives "before after".
    const Case cases[] = {
        {"Failed to setup app: error encountered during setup hook: Failed to open database",
         "Failed to open database"},
        {"Failed to setup app: window failed", "window failed"},
        {"before Failed to setup app: after", "before after"},
        {"Failed to setup app: Failed to setup app: x", "x"},
        {"a Failed to setup app: error encountered during setup hook: b Failed to setup app: c",
         "a b c"},
        // Removing the short prefix first would leave "error encountered during setup hook: ".
        {"Failed to setup app: error encountered during setup hook: ", ""},
        {"Failed to setup app: ", ""},
        {"plain", "plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(clean_fatal_message(c.message), c.cleaned);
    }
}

TEST(FatalTexts, BoxTexts) {
    // With the maker's address the box ends by naming it; a build without one leaves it out.
    const std::string support =
        "\n\nPlease try reinstalling, or contact help@example.org if the problem persists.";
    for (const std::string& address : {std::string("help@example.org"), std::string()}) {
        SCOPED_TRACE(address);
        const std::string sentence = address.empty() ? "" : support;
        EXPECT_EQ(fatal_box_text(
                      "Failed to setup app: error encountered during setup hook: disk full",
                      address),
                  "Kestu failed to start:\n\ndisk full" + sentence);
        // A message that is empty after cleaning counts as none: the generic sentence then stands
        // alone, without the "Kestu failed to start:" heading.
        EXPECT_EQ(fatal_box_text("Failed to setup app: ", address), kGeneric + sentence);
        // A message that is not text.
        EXPECT_EQ(fatal_box_text(std::nullopt, address), kGeneric + sentence);
        EXPECT_EQ(fatal_box_text("", address), kGeneric + sentence);
    }
    // Building the application fails: no support sentence.
    EXPECT_EQ(build_failure_text("cannot open the display"),
              "Kestu failed to start:\n\ncannot open the display");
}

TEST(FatalHook, LogsTheFullMessageAndBoxesTheCleanedOne) {
    std::vector<std::string> boxes;
    // The replacement box writes into a local vector by reference, so it has to be taken out again
    // before this test returns. The text is copied because it arrives as a view.
    set_error_box([&](std::string_view text) { boxes.emplace_back(text); });
    log::testing::Capture capture;
    startup_panic_hook("Failed to setup app: error encountered during setup hook: no index",
                       FatalLocation{"app/setup.cpp", 12, 7});
    startup_panic_hook(std::nullopt, FatalLocation{"x.cpp", 1, 2});
    set_error_box(nullptr);

    // The log keeps the prefixes that the box drops, and the location reads as file, line and
    // column.
    EXPECT_TRUE(capture.contains("Fatal error at app/setup.cpp:12:7: Failed to setup app: error "
                                 "encountered during setup hook: no index"));
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    // Without a message the line simply ends after the colon and space.
    EXPECT_EQ(records[1].message, "Fatal error at x.cpp:1:2: ");
    EXPECT_EQ(records[0].level, log::Level::Error);
    EXPECT_EQ(records[0].target, "kestu_app_lib");
    // Both expected texts are built with the default address, so they hold whether or not the
    // build has one.
    EXPECT_EQ(boxes, (std::vector<std::string>{fatal_box_text("no index"),
                                               fatal_box_text(std::nullopt)}));
}

TEST(FatalHookDeathTest, FatalErrorsAndEscapedExceptionsEndWith101AfterTheBox) {
    // This style starts the test program afresh for each child instead of only forking, which
    // matters because the statements below start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Without a display the box goes to standard error.
    EXPECT_EXIT(fatal_error("Failed to setup app: broken"), testing::ExitedWithCode(101),
                "Kestu - Startup Error\nKestu failed to start:\n\nbroken");
    // An exception that leaves a thread's function ends in std::terminate, so join never returns.
    // The hook is installed inside the statement and therefore only in the child.
    EXPECT_EXIT(
        {
            install_fatal_hook();
            std::thread([] { throw std::runtime_error("task blew up"); }).join();
        },
        testing::ExitedWithCode(101), "Kestu failed to start:\n\ntask blew up");
    // An int carries no text, so the box falls back to the generic sentence.
    EXPECT_EXIT(
        {
            install_fatal_hook();
            std::thread([] { throw 42; }).join();
        },
        testing::ExitedWithCode(101), "due to an unexpected error");
}

}  // namespace
}  // namespace kestu::app::shell
