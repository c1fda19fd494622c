/*
 * Polls the engine at a fixed period and turns the differences between samples into remote events.
 * StatusWatcher::sample compares a status with what it remembers and returns a Step: the events in
 * order and, at a track change, perhaps a play to store. watch_engine_status_task carries the Step
 * out, awaiting record_play at the marked place between broadcasts, until the shutdown signal is
 * raised or closed.
 */
#include "remote/status_watcher.hpp"

#include <cmath>

#include "base/log.hpp"

namespace kestu::remote {

namespace {
constexpr std::string_view kTarget = kServerTarget;
}

StatusWatcher::Step StatusWatcher::sample(const CompactEngineStatus& status) {
    Step step;
    // The track is judged first: the position of a sample that shows another track is that
    // track's, never the one being left (a next track sought far within one tick would give it
    // a play it was not heard for).
    const bool same_track =
        same_path(last_path_, status.path) && last_cue_start_ms_ == status.cue_start_ms;
    std::optional<Play> left;
    if (!same_track) {
        // The furthest position reached decides, not the last one, so seeking back before the
        // change does not cost the track its play.
        if (last_path_ && max_position_ms_ >= kPlayedAfterMs)
            left = Play{*last_path_, last_cue_start_ms_};
        max_position_ms_ = 0;
    }
    if (status.state != last_state_) {
        last_state_ = status.state;
        step.events.emplace_back(event::PlaybackStateChanged{status.state});
    }
    // While playing, a position goes out with each sample; otherwise only when it has moved, as
    // after a seek in pause.
    if (status.state == engine::PlaybackState::Playing || status.position_ms != last_position_ms_) {
        last_position_ms_ = status.position_ms;
        max_position_ms_ = std::max(max_position_ms_, status.position_ms);
        step.events.emplace_back(event::PositionUpdate{status.position_ms, status.duration_ms});
    }
    // Measured from the last volume sent, so small steps add up: from 0.5, a sample of 0.5006
    // sends nothing, then 0.5012 does.
    if (std::abs(status.volume - last_volume_) > 0.001) {
        last_volume_ = status.volume;
        step.events.emplace_back(event::VolumeChanged{status.volume, false});
    }
    if (!same_track) {
        if (left) {
            step.play = std::move(left);
            // The index TrackChanged is about to get: 2 when a state and a position event come
            // ahead of it.
            step.play_before = step.events.size();
        }
        last_path_ = status.path;
        last_cue_start_ms_ = status.cue_start_ms;
        step.events.emplace_back(event::TrackChanged{std::nullopt, status.path});
    }
    return step;
}

boost::asio::awaitable<void> record_play(std::shared_ptr<RemoteState> state,
                                         StatusWatcher::Play play) {
    auto db = co_await state->db.lock();
    const std::optional<std::int64_t> cue =
        play.cue_start_ms ? std::optional<std::int64_t>(static_cast<std::int64_t>(*play.cue_start_ms))
                          : std::nullopt;
    auto track = db->get_track_by_path(play.path, cue);
    if (!track || !*track)
        co_return;
    const library::Track& row = **track;
    auto updated = db->record_play(row.id);
    if (updated)
        KLOG_DEBUG(kTarget, "Recorded play for track: {} ({})", row.title, row.id);
    else
        KLOG_WARN(kTarget, "Failed to record play for track {}: {}", row.id, updated.error().text());
}

boost::asio::awaitable<void> watch_engine_status_task(std::shared_ptr<RemoteState> state,
                                                      base::WatchReceiver shutdown,
                                                      std::chrono::steady_clock::duration period) {
    StatusWatcher watcher;
    auto due = std::chrono::steady_clock::now();
    while (true) {
        const auto woke = co_await shutdown.changed_until(due);
        if (woke == base::WatchReceiver::Wait::Closed)
            co_return;
        if (woke == base::WatchReceiver::Wait::Changed) {
            if (shutdown.borrow())
                co_return;
            continue;
        }
        // Counted from the last due time, not from now, so the time spent on a tick does not add
        // up to drift.
        due += period;
        StatusWatcher::Step step = watcher.sample(status_for_remote(state->engine.status()));
        for (std::size_t i = 0; i < step.events.size(); ++i) {
            // The write is awaited before TrackChanged goes out, so a client that reads the
            // library on that event finds a successfully recorded play already there.
            if (step.play && i == step.play_before)
                co_await record_play(state, *step.play);
            state->broadcast_event(std::move(step.events[i]));
        }
    }
}

}  // namespace kestu::remote
