#pragma once

// The playback state, and the objects the engine thread shares with the audio thread of the
// current track.
//
// Lock order: no code holds two of the mutexes below at once, except `track_timing` taken while
// `seek_request` is held (the audio thread at a seek and at each buffer, the engine thread at a
// Seek command).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/duration.hpp"
#include "dsp/crossfeed.hpp"
#include "dsp/level_meter.hpp"
#include "dsp/parametric_eq.hpp"
#include "output/output.hpp"

namespace kestu::engine {

// The numbers are fixed: clients receive them. Loading lasts only while one command starts a
// track, so a published status shows one of the other three.
enum class PlaybackState : std::uint8_t { Stopped = 0, Paused = 1, Playing = 2, Loading = 3 };

// "Stopped", "Paused", "Playing", "Loading": how log lines name a state.
std::string_view playback_state_name(PlaybackState state);

struct TrackTiming {
    std::optional<core::Duration> duration;  // absent when the track's length is unknown
    // The position heard at `heard_at`; absent, the position stands still (paused, a seek's
    // target not yet played, nothing started yet).
    core::Duration position;
    std::optional<std::chrono::steady_clock::time_point> heard_at;
    // How far the sound can run on from `position` while it plays: what has been decoded.
    core::Duration decoded;

    // The position heard now: `position`, plus the time since `heard_at` up to `decoded`.
    core::Duration now() const;
    void stand_at(core::Duration at) {
        position = at;
        heard_at.reset();
    }
    void stand_still() { stand_at(now()); }

    friend bool operator==(const TrackTiming&, const TrackTiming&) = default;
};

// What the status shows of the track's format; every field absent when no track is open.
struct TrackFormatSummary {
    std::optional<std::string> codec;
    std::optional<std::uint32_t> sample_rate;
    std::optional<std::uint8_t> bit_depth;
    std::optional<std::uint8_t> channels;

    friend bool operator==(const TrackFormatSummary&, const TrackFormatSummary&) = default;
};

// A value behind its own mutex, held only for one read, one store or one short update.
template <class T>
class MutexCell {
  public:
    template <class... Args>
    explicit MutexCell(Args&&... args) : value_(std::forward<Args>(args)...) {}
    MutexCell(const MutexCell&) = delete;
    MutexCell& operator=(const MutexCell&) = delete;

    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(T value) {
        {
            std::lock_guard lock(mutex_);
            std::swap(value_, value);
        }
        // `value` now holds the old one and goes after the unlock.
    }
    // Runs `update` on the value with the lock held and answers its result.
    template <class F>
    decltype(auto) with(F&& update) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(update)(value_);
    }
    template <class F>
    decltype(auto) with(F&& read) const {
        std::lock_guard lock(mutex_);
        return std::forward<F>(read)(value_);
    }

  private:
    mutable std::mutex mutex_;
    T value_;
};

// Created once with the engine and shared, by reference count, with every audio thread it starts.
struct PlaybackShared {
    // Raised to end the audio thread; lowered again once it has been joined.
    std::atomic<bool> stop_flag{false};
    // The audio thread keeps its output paused while it is set.
    std::atomic<bool> pause_flag{false};
    // The audio thread played its track to a clean end (everything written reached the device).
    std::atomic<bool> finished_flag{false};
    // The stages run only while their flag is set (and their own bypass is clear).
    std::atomic<bool> eq_enabled{false};
    std::atomic<bool> crossfeed_enabled{false};

    // A position the audio thread seeks to before its next buffer; it takes it and leaves none.
    MutexCell<std::optional<core::Duration>> seek_request;
    MutexCell<TrackTiming> track_timing;
    // Linear gain, 0.0 to 1.0.
    MutexCell<double> volume{1.0};
    MutexCell<dsp::Levels> levels;
    // What the audio thread's output reports once it has started.
    MutexCell<std::optional<output::OutputInfo>> output_info;
    // The display text of the error that ended the audio thread, until the engine handles it.
    MutexCell<std::optional<std::string>> failure;
    MutexCell<dsp::ParametricEq> equaliser;
    MutexCell<dsp::Crossfeed> crossfeed;
};

}  // namespace kestu::engine
