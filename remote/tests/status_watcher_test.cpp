// The status watcher: which samples become which events, when a play is counted and how it is
// written, the running task on a short period, and the shutdown task.
#include <gtest/gtest.h>

#include <future>

#include "base/log_testing.hpp"
#include "harness.hpp"
#include "library/tests/database/fixture_library.hpp"
#include "remote/transport/server.hpp"
#include "remote/status_watcher.hpp"

namespace kestu::remote {
namespace {

using namespace std::chrono_literals;
using engine::PlaybackState;
using Events = std::vector<std::string>;

constexpr const char* kA = "/m/a.flac";
constexpr const char* kB = "/m/b.flac";

CompactEngineStatus sample_of(PlaybackState state, std::uint64_t position_ms,
                              std::optional<std::string> path = kA, double volume = 1.0,
                              std::optional<std::uint64_t> cue_start_ms = std::nullopt) {
    CompactEngineStatus status;
    status.state = state;
    status.position_ms = position_ms;
    status.duration_ms = path ? std::optional<std::uint64_t>(200'000) : std::nullopt;
    status.volume = volume;
    status.path = std::move(path);
    status.cue_start_ms = cue_start_ms;
    return status;
}

std::string describe(const RemoteEvent& event) {
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, event::PlaybackStateChanged>)
                return fmt::format("state {}", engine::playback_state_name(e.state));
            else if constexpr (std::is_same_v<E, event::PositionUpdate>)
                return fmt::format("position {}", e.position_ms);
            else if constexpr (std::is_same_v<E, event::VolumeChanged>)
                return fmt::format("volume {}", e.volume);
            else if constexpr (std::is_same_v<E, event::TrackChanged>)
                return fmt::format("track {} {}", e.track_id ? "id" : "-", e.path.value_or("-"));
            else
                return event_text(e);
        },
        event);
}

// What one sample gives: its events, and "play <path> <cue>" where a play is to be recorded,
// placed before the event it comes before.
Events step_of(StatusWatcher& watcher, const CompactEngineStatus& status) {
    StatusWatcher::Step step = watcher.sample(status);
    Events out;
    for (std::size_t i = 0; i < step.events.size(); ++i) {
        if (step.play && i == step.play_before)
            out.push_back(fmt::format("play {} {}", step.play->path,
                                      step.play->cue_start_ms ? std::to_string(*step.play->cue_start_ms)
                                                              : "-"));
        out.push_back(describe(step.events[i]));
    }
    return out;
}

TEST(StatusWatcher, TheFirstSample) {
    struct Case {
        const char* name;
        CompactEngineStatus status;
        Events events;
    } cases[] = {
        {"idle", sample_of(PlaybackState::Stopped, 0, std::nullopt), {}},
        {"already playing",
         sample_of(PlaybackState::Playing, 5000, kA, 0.5),
         {"state Playing", "position 5000", "volume 0.5", "track - /m/a.flac"}},
        {"full volume within the tolerance",
         sample_of(PlaybackState::Playing, 5000, kA, 0.9995),
         {"state Playing", "position 5000", "track - /m/a.flac"}},
        // Played far enough, but nothing was left: no play.
        {"paused past 30 s", sample_of(PlaybackState::Paused, 40'000),
         {"state Paused", "position 40000", "track - /m/a.flac"}},
    };
    for (const Case& c : cases) {
        StatusWatcher watcher;
        EXPECT_EQ(step_of(watcher, c.status), c.events) << c.name;
    }
}

TEST(StatusWatcher, PositionVolumeAndPathRules) {
    StatusWatcher watcher;
    step_of(watcher, sample_of(PlaybackState::Playing, 1000, kA, 0.5));
    struct Tick {
        CompactEngineStatus status;
        Events events;
    } ticks[] = {
        // Playing: a position every tick, moved or not.
        {sample_of(PlaybackState::Playing, 1000, kA, 0.5), {"position 1000"}},
        {sample_of(PlaybackState::Paused, 1250, kA, 0.5), {"state Paused", "position 1250"}},
        // Paused: only a moved position.
        {sample_of(PlaybackState::Paused, 1250, kA, 0.5), {}},
        {sample_of(PlaybackState::Paused, 9000, kA, 0.5), {"position 9000"}},
        {sample_of(PlaybackState::Paused, 9000, kA, 0.5005), {}},
        {sample_of(PlaybackState::Paused, 9000, kA, 0.502), {"volume 0.502"}},
        // Measured from the last announced volume, not from the last sample.
        {sample_of(PlaybackState::Paused, 9000, kA, 0.5015), {}},
        {sample_of(PlaybackState::Paused, 9000, kA, 0.5005), {"volume 0.5005"}},
        // The same file written another way is the same track.
        {sample_of(PlaybackState::Paused, 9000, "/m//a.flac", 0.5005), {}},
    };
    for (std::size_t i = 0; i < std::size(ticks); ++i)
        EXPECT_EQ(step_of(watcher, ticks[i].status), ticks[i].events) << "tick " << i;
}

// A track played on the given positions, then `next` sampled once.
Events leave_after(std::initializer_list<std::uint64_t> positions,
                   const CompactEngineStatus& next) {
    StatusWatcher watcher;
    for (const std::uint64_t position : positions)
        step_of(watcher, sample_of(PlaybackState::Playing, position));
    return step_of(watcher, next);
}

TEST(StatusWatcher, APlayIsCountedWhenATrackReachedThirtySecondsIsLeft) {
    const auto next = sample_of(PlaybackState::Playing, 0, kB);
    EXPECT_EQ(leave_after({0, 10'000, 31'000}, next),
              (Events{"position 0", "play /m/a.flac -", "track - /m/b.flac"}));
    EXPECT_EQ(leave_after({0, 10'000, 29'999}, next), (Events{"position 0", "track - /m/b.flac"}));
    // A seek to 45 s right after the start counts as much as listening.
    EXPECT_EQ(leave_after({0, 45'000}, next),
              (Events{"position 0", "play /m/a.flac -", "track - /m/b.flac"}));
    // The position sampled as the track changes belongs to the new track: the next track
    // started and sought to 31 s within one tick gives the track that was left no play, and
    // the new one its own once it is left.
    StatusWatcher watcher;
    step_of(watcher, sample_of(PlaybackState::Playing, 0));
    step_of(watcher, sample_of(PlaybackState::Playing, 1000));
    EXPECT_EQ(step_of(watcher, sample_of(PlaybackState::Playing, 31'000, kB)),
              (Events{"position 31000", "track - /m/b.flac"}));
    EXPECT_EQ(step_of(watcher, sample_of(PlaybackState::Playing, 0)),
              (Events{"position 0", "play /m/b.flac -", "track - /m/a.flac"}));
    EXPECT_EQ(leave_after({0, 29'000}, sample_of(PlaybackState::Playing, 30'000, kB)),
              (Events{"position 30000", "track - /m/b.flac"}));
    // Stopped with nothing loaded: the track names nothing, and the play is counted.
    EXPECT_EQ(leave_after({0, 31'000}, sample_of(PlaybackState::Stopped, 0, std::nullopt)),
              (Events{"state Stopped", "position 0", "play /m/a.flac -", "track - -"}));
}

TEST(StatusWatcher, OneStayOfATrackCountsOnce) {
    // Repeat one: the identity never changes, so the play is counted only when it is left.
    StatusWatcher watcher;
    Events plays;
    for (const auto& status :
         {sample_of(PlaybackState::Playing, 0), sample_of(PlaybackState::Playing, 35'000),
          sample_of(PlaybackState::Playing, 0), sample_of(PlaybackState::Playing, 35'000),
          sample_of(PlaybackState::Playing, 0, kB), sample_of(PlaybackState::Playing, 1000, kB),
          sample_of(PlaybackState::Playing, 0, kA)}) {
        for (const std::string& text : step_of(watcher, status))
            if (text.starts_with("play"))
                plays.push_back(text);
    }
    EXPECT_EQ(plays, Events{"play /m/a.flac -"});
}

TEST(StatusWatcher, TwoCueTracksOfOneFileAreTwoTracks) {
    StatusWatcher watcher;
    const char* live = "/m/live.flac";
    step_of(watcher, sample_of(PlaybackState::Playing, 0, live, 1.0, 0));
    step_of(watcher, sample_of(PlaybackState::Playing, 40'000, live, 1.0, 0));
    EXPECT_EQ(step_of(watcher, sample_of(PlaybackState::Playing, 0, live, 1.0, 180'000)),
              (Events{"position 0", "play /m/live.flac 0", "track - /m/live.flac"}));
    EXPECT_EQ(step_of(watcher, sample_of(PlaybackState::Playing, 250, live, 1.0, 180'000)),
              Events{"position 250"});
}

// ---- Recording a play, and the tasks ----

class WatcherTasksTest : public ::testing::Test {
  protected:
    WatcherTasksTest() {
        auto db = library::Database::open_in_memory();
        EXPECT_TRUE(db);
        fixture_ = library::testing::build_fixture_library(*db);
        state_ = RemoteState::create(*engine_.handle, std::move(*db), ServerConfig{}, nullptr,
                                     &runtime_);
    }
    library::Track track(const std::string& title) {
        auto db = runtime_.block_on(state_->db.lock());
        return db->get_track_by_id(fixture_.track(title)).value().value();
    }
    void publish(PlaybackState state, std::uint64_t position_ms, std::optional<std::string> path,
                 std::optional<std::uint64_t> cue_start_ms = std::nullopt) {
        engine::EngineStatus status;
        status.state = state;
        status.position = core::Duration::from_millis(position_ms);
        status.current_path = std::move(path);
        status.current_cue_start_ms = cue_start_ms;
        engine_.status->publish(std::move(status));
    }

    testing::FakeEngine engine_;
    base::Runtime runtime_{2, 1};
    library::testing::FixtureLibrary fixture_;
    std::shared_ptr<RemoteState> state_;
};

TEST_F(WatcherTasksTest, RecordingAPlayRaisesTheCountOfThatTrackOnly) {
    const std::string live = "/music/Zeta Trio/Live Set/live.flac";
    const library::Track before = track("Middle");
    log::testing::Capture capture("kestu_remote=debug");
    runtime_.block_on(record_play(state_, {live, 180'000}));
    const library::Track after = track("Middle");
    EXPECT_EQ(after.play_count, before.play_count + 1);
    ASSERT_TRUE(after.last_played);
    EXPECT_GT(*after.last_played, 1'700'000'500);
    EXPECT_EQ(track("Opening").play_count, 0u);
    EXPECT_EQ(track("Closing").play_count, 0u);
    EXPECT_TRUE(capture.contains(fmt::format("Recorded play for track: Middle ({})", after.id)));

    // Not in the library: nothing written, nothing logged.
    const std::size_t logged = capture.records().size();
    runtime_.block_on(record_play(state_, {"/elsewhere/x.flac", std::nullopt}));
    runtime_.block_on(record_play(state_, {live, 90'000}));
    EXPECT_EQ(capture.records().size(), logged);
    EXPECT_EQ(track("Middle").play_count, after.play_count);
}

TEST_F(WatcherTasksTest, TheRunningWatcherAnnouncesChangesCountsPlaysAndEndsOnTheSignal) {
    const std::string dawn = "/music/Alpha Band/First Light/01 Dawn.flac";
    const std::string noon = "/music/Alpha Band/First Light/02 Noon.flac";
    publish(PlaybackState::Playing, 31'000, dawn);
    auto events = state_->subscribe();
    std::promise<void> ended;
    auto task = [&]() -> boost::asio::awaitable<void> {
        co_await watch_engine_status_task(state_, state_->shutdown_rx, 20ms);
        ended.set_value();
    };
    runtime_.spawn(task);

    // Reads events until one holding `text`, within a bound.
    auto wait_for = [&](const std::string& text) {
        const auto limit = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < limit) {
            if (auto received = events.try_recv()) {
                if (received->text && received->text->find(text) != std::string::npos)
                    return true;
            } else {
                std::this_thread::sleep_for(1ms);
            }
        }
        return false;
    };
    ASSERT_TRUE(wait_for(R"("path":")" + dawn));
    // The tick that finds a new track starts its maximum from nothing: one more tick of Dawn.
    ASSERT_TRUE(wait_for(R"("position_ms":31000)"));
    const std::uint32_t plays = track("Dawn").play_count;
    publish(PlaybackState::Playing, 0, noon);
    ASSERT_TRUE(wait_for(R"("path":")" + noon));
    // The play is written before the change is announced.
    EXPECT_EQ(track("Dawn").play_count, plays + 1);

    state_->shutdown_tx.send(true);
    EXPECT_EQ(ended.get_future().wait_for(20s), std::future_status::ready);
}

TEST_F(WatcherTasksTest, TheShutdownTaskAnnouncesOnceAndDrainsTheServer) {
    auto events = state_->subscribe();
    auto handle = std::make_shared<ServerHandle>(runtime_.executor());
    log::testing::Capture capture("kestu_remote=info");
    std::promise<void> ended;
    auto task = [&]() -> boost::asio::awaitable<void> {
        co_await await_server_shutdown(state_->shutdown_rx, state_, handle, 5s);
        ended.set_value();
    };
    runtime_.spawn(task);
    state_->shutdown_tx.send(true);
    ASSERT_EQ(ended.get_future().wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(handle->stop_accepting->is_set());
    EXPECT_TRUE(capture.contains("Remote server shutting down..."));
    auto first = events.try_recv();
    ASSERT_TRUE(first && first->text);
    EXPECT_EQ(*first->text, R"({"data":{"type":"ServerShutdown"},"type":"Event"})");
    EXPECT_FALSE(events.try_recv());
}

}  // namespace
}  // namespace kestu::remote
