#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/commands/dispatcher.hpp"
#include "app/commands/scan.hpp"
#include "app/state.hpp"
#include "base/runtime.hpp"
#include "file_contents.hpp"

namespace kestu::app::commands {
namespace {

namespace fs = std::filesystem;
using app::testing::read_file;

class ScanFailuresTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Read before TMPDIR is redirected, so this is the system's own temporary folder; the
        // process id keeps test programs that run side by side apart.
        dir_ = fs::temp_directory_path() / ("kestu-failures-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        ::setenv("TMPDIR", dir_.c_str(), 1);
        register_open_scan_failures(
            registry_, [this](const fs::path& file) -> std::expected<void, std::string> {
                // Recorded before the failure branch, so a refused open still leaves its path
                // here.
                opened_.push_back(file);
                if (fail_open_) {
                    return std::unexpected(std::string("xdg-open exited with status 4"));
                }
                return {};
            });
    }
    void TearDown() override {
        ::unsetenv("TMPDIR");
        // TMPDIR is unset as well as the folder removed: the next `SetUp` asks for the temporary
        // folder, and that throws when the variable names one that is gone.
        fs::remove_all(dir_);
    }
    Answer call(std::string_view args) {
        return invoke_and_wait(registry_, managed_, runtime_, "open_scan_failures",
                               json::Json::parse(args));
    }

    fs::path dir_;
    Registry registry_;
    ManagedState managed_;
    base::Runtime runtime_{1, 1};
    std::vector<fs::path> opened_;
    bool fail_open_ = false;
};

TEST_F(ScanFailuresTest, AnEmptyListWritesAndOpensNothing) {
    const Answer answer = call(R"({"failures":[]})");
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(answer.value, false);
    EXPECT_TRUE(opened_.empty());
    EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(ScanFailuresTest, WritesOneBlockPerFailureToAPrivateFileAndOpensIt) {
    const Answer answer = call(
        R"({"failures":[["/m/a.flac","Unsupported format"],["/m/b.mp3","line one\nline two"]]})");
    ASSERT_TRUE(answer.ok) << answer.text();
    EXPECT_EQ(answer.value, true);
    ASSERT_EQ(opened_.size(), 1u);
    EXPECT_EQ(opened_[0].parent_path(), dir_);
    EXPECT_TRUE(opened_[0].filename().string().starts_with("kestu_scan_failures"));
    // One blank line separates blocks and none follows the last; a line break inside a reason is
    // kept, without indenting the second line.
    EXPECT_EQ(read_file(opened_[0]),
              "/m/a.flac\n  Error: Unsupported format\n\n/m/b.mp3\n  Error: line one\nline two\n");
    // The mask keeps the nine read, write and execute bits, so the file must be exactly 0600.
    EXPECT_EQ(fs::status(opened_[0]).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // A second report is a new file; nothing written before is followed or reused.
    ASSERT_TRUE(call(R"({"failures":[["/m/c.wav","Bad"]]})").ok);
    ASSERT_EQ(opened_.size(), 2u);
    EXPECT_NE(opened_[0], opened_[1]);
    EXPECT_EQ(read_file(opened_[1]), "/m/c.wav\n  Error: Bad\n");
}

TEST_F(ScanFailuresTest, FailuresAnswerTheirTexts) {
    fail_open_ = true;
    Answer answer = call(R"({"failures":[["/a","b"]]})");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text(),
              R"({"message":"Failed to open failures file: xdg-open exited with status 4"})");

    fail_open_ = false;
    // The refused open above left a path here, which would spoil the emptiness checks below.
    opened_.clear();
    ::setenv("TMPDIR", (dir_ / "missing").c_str(), 1);
    answer = call(R"({"failures":[["/a","b"]]})");
    EXPECT_FALSE(answer.ok);
    EXPECT_TRUE(answer.text().starts_with(R"({"message":"Failed to write failures file: )"))
        << answer.text();
    EXPECT_TRUE(opened_.empty());

    // In turn: a pair without its reason, a reason that is no string, a list that is no array, and
    // no list at all.
    for (const char* bad : {R"({"failures":[["/a"]]})", R"({"failures":[["/a",1]]})",
                            R"({"failures":"x"})", R"({})"}) {
        answer = call(bad);
        EXPECT_FALSE(answer.ok) << bad;
        EXPECT_TRUE(answer.text().find("open_scan_failures") != std::string::npos ||
                    answer.text().find("failures") != std::string::npos)
            << answer.text();
    }
    EXPECT_TRUE(opened_.empty());
}

}  // namespace
}  // namespace kestu::app::commands
