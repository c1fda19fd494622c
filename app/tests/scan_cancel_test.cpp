// One cancel request stops every scan that runs when it is made: the user's, the start-up scan of
// every library folder and the watcher's rescans, each within the chunk it is at. The request is
// made from the scan's own progress report after its first chunk, so where it lands is known.

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "app/commands/dispatcher.hpp"
#include "app/commands/scan.hpp"
#include "app/events.hpp"
#include "app/folder_watching.hpp"
#include "app/state.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "base/log_testing.hpp"
#include "library/tests/watcher/watcher_support.hpp"
#include "library/tests/wav_file.hpp"
#include "state_without_engine.hpp"

namespace kestu::app::commands {
void register_scan_commands(Registry& registry);

namespace {

namespace fs = std::filesystem;
using json::Json;

// Three chunks of the scan's 500 files.
constexpr int kFiles = 1'500;

enum class Kind { user, startup, watcher };

class ScanCancelTest : public ::testing::TestWithParam<Kind> {
  protected:
    void SetUp() override {
        for (int i = 0; i < kFiles; ++i)
            library::testing::write_wav(first_ / fmt::format("{:04}.wav", i), 1);
        library::testing::write_wav(second_ / "after.wav", 1);
        auto db = library::Database::open(dir_.path() / "library.db");
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->execute("UPDATE libraries SET paths = ? WHERE id = 1",
                                fmt::format(R"(["{}","{}"])", first_.string(), second_.string())));
        state_ = app::testing::app_state_without_engine(std::move(*db));
        managed_.manage(state_);
        register_scan_commands(registry_);
        const EventSink sink = [this](std::string_view event, std::string payload) {
            if (event == "scan-progress")
                on_progress(Json::parse(payload));
        };
        set_event_sink(sink);
        rescanner_ = std::make_shared<library::AutoRescanner>(
            runtime_, make_watcher_host(state_, sink));
        state_->watcher_queue.replace(rescanner_);
    }
    void TearDown() override { set_event_sink({}); }

    // Called on the scanning thread: after the first chunk the request is made, as the user's
    // button makes it, through the command.
    void on_progress(const Json& progress) {
        if (!progress.at("is_complete").get<bool>()) {
            if (progress.at("files_scanned").get<int>() > 0 && !asked_) {
                asked_ = true;
                EXPECT_TRUE(invoke_and_wait(registry_, managed_, command_runtime_,
                                            "library_cancel_scan", Json::object())
                                .ok);
            }
            return;
        }
        std::lock_guard lock(mutex_);
        if (!closing_)
            closing_ = progress;
        done_.notify_all();
    }

    Json wait_for_closing_record() {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return closing_.has_value(); });
        return *closing_;
    }

    std::int64_t tracks() {
        auto db = state_->db.lock();
        return db->get_track_count().value_or(-1);
    }

    library::testing::TempFolder dir_;
    const fs::path first_ = dir_.path() / "first";
    const fs::path second_ = dir_.path() / "second";
    base::Runtime runtime_{1, 2};
    base::Runtime command_runtime_{1, 1};
    std::shared_ptr<AppState> state_;
    ManagedState managed_;
    Registry registry_;
    std::shared_ptr<library::AutoRescanner> rescanner_;
    bool asked_ = false;
    std::mutex mutex_;
    std::condition_variable done_;
    std::optional<Json> closing_;
};

TEST_P(ScanCancelTest, TheScanStopsWithinTheChunkAfterTheRequest) {
    log::testing::Capture capture("info");
    switch (GetParam()) {
        case Kind::user:
            ASSERT_TRUE(invoke_and_wait(registry_, managed_, runtime_, "library_scan_folder",
                                        Json{{"path", first_.string()}})
                            .ok);
            break;
        case Kind::startup:
            start_startup_scan(state_, rescanner_, runtime_);
            break;
        case Kind::watcher:
            rescanner_->enqueue({first_}, {});
            break;
    }
    const Json closing = wait_for_closing_record();
    EXPECT_TRUE(asked_);
    // The chunk read beside the first one's report may be written; the third is never read.
    EXPECT_GE(closing.at("files_added").get<int>(), 500);
    EXPECT_LE(closing.at("files_added").get<int>(), 1'000);
    if (GetParam() == Kind::startup) {
        // The request was for the whole start-up scan: the second folder is not scanned either.
        EXPECT_TRUE(library::testing::wait_until(
            [&] { return capture.contains("Startup scan cancelled"); }));
    }
    EXPECT_TRUE(library::testing::wait_until([&] { return rescanner_->idle(); }));
    EXPECT_LE(tracks(), 1'000);
    auto db = state_->db.lock();
    EXPECT_FALSE(db->get_track_by_path(second_ / "after.wav", std::nullopt).value_or(std::nullopt).has_value());
}

INSTANTIATE_TEST_SUITE_P(EveryKindOfScan, ScanCancelTest,
                         ::testing::Values(Kind::user, Kind::startup, Kind::watcher),
                         [](const auto& info) {
                             switch (info.param) {
                                 case Kind::user:
                                     return std::string("User");
                                 case Kind::startup:
                                     return std::string("Startup");
                                 case Kind::watcher:
                                     return std::string("Watcher");
                             }
                             return std::string();
                         });

}  // namespace
}  // namespace kestu::app::commands
