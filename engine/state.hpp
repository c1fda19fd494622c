#pragma once

// The playback state, and the objects the engine thread shares with the audio thread of the
// current track.
//
// Lock order: no code holds two of the mutexes below at once, except `track_timing` taken while
// `seek_request` is held (the audio thread at a seek, the engine thread at a Seek command).
//
// The audio thread's path for each buffer waits for no lock the engine thread takes: flags and
// the volume are atomics, the levels a sequence-locked cell, the position is published under a
// try-lock (a buffer that finds it held leaves it to the next), and the equaliser and crossfeed
// run on the audio thread's own copies, which take the engine's changes at the next buffer that
// finds their lock free.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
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
    // Runs `update` only when the lock is free at once; false when it was held.
    template <class F>
    bool try_with(F&& update) {
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock) {
            return false;
        }
        std::forward<F>(update)(value_);
        return true;
    }

  private:
    mutable std::mutex mutex_;
    T value_;
};

// A small trivially copyable value that one thread at a time stores and any thread reads,
// without a lock: a reader that overlaps a store reads again. The words are atomics, so the
// store and the reads never race.
template <class T>
class SeqCell {
    static_assert(std::is_trivially_copyable_v<T>);
    static constexpr std::size_t kWords = (sizeof(T) + 7) / 8;
    using Words = std::array<std::uint64_t, kWords>;

  public:
    explicit SeqCell(const T& value = T{}) { set(value); }
    SeqCell(const SeqCell&) = delete;
    SeqCell& operator=(const SeqCell&) = delete;

    void set(const T& value) {
        Words words{};
        std::memcpy(words.data(), &value, sizeof(T));
        const std::uint64_t sequence = sequence_.load(std::memory_order_relaxed);
        sequence_.store(sequence + 1, std::memory_order_relaxed);  // odd: a store is under way
        std::atomic_thread_fence(std::memory_order_release);
        for (std::size_t i = 0; i < kWords; ++i) {
            words_[i].store(words[i], std::memory_order_relaxed);
        }
        sequence_.store(sequence + 2, std::memory_order_release);
    }
    T get() const {
        for (;;) {
            const std::uint64_t before = sequence_.load(std::memory_order_acquire);
            Words words{};
            for (std::size_t i = 0; i < kWords; ++i) {
                words[i] = words_[i].load(std::memory_order_relaxed);
            }
            std::atomic_thread_fence(std::memory_order_acquire);
            if ((before & 1) == 0 && sequence_.load(std::memory_order_relaxed) == before) {
                T value;
                std::memcpy(&value, words.data(), sizeof(T));
                return value;
            }
        }
    }

  private:
    std::atomic<std::uint64_t> sequence_{0};
    std::array<std::atomic<std::uint64_t>, kWords> words_{};
};

// Settings the engine thread changes and the audio thread runs with: the audio thread works on
// a copy of its own and takes what changed at a buffer that finds the lock free, so it never
// waits for the engine. Every update made through with() counts as a change; read() does not.
template <class T>
class SharedSettings {
  public:
    template <class F>
    decltype(auto) with(F&& update) {
        return cell_.with([&](T& value) -> decltype(auto) {
            const Changed changed{version_};
            return std::forward<F>(update)(value);
        });
    }
    template <class F>
    decltype(auto) read(F&& reader) const {
        return cell_.with(std::forward<F>(reader));
    }
    // When the settings changed since `seen` and the lock is free: `take(copy, settings)` and
    // `seen` moved on. Otherwise nothing; the next call looks again.
    template <class Take>
    void refresh(T& copy, std::uint64_t& seen, Take&& take) {
        if (version_.load(std::memory_order_acquire) == seen) {
            return;
        }
        cell_.try_with([&](const T& settings) {
            std::forward<Take>(take)(copy, settings);
            seen = version_.load(std::memory_order_relaxed);  // changes count under the lock
        });
    }

  private:
    // Counts the change when the update is over, under the lock.
    struct Changed {
        std::atomic<std::uint64_t>& version;
        ~Changed() { version.fetch_add(1, std::memory_order_release); }
    };

    MutexCell<T> cell_;
    std::atomic<std::uint64_t> version_{0};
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
    // Raised with the request stored, before the position shows its target, and lowered when
    // the audio thread takes it (both under the request's lock): the audio thread looks at it
    // at each buffer instead of taking the lock.
    std::atomic<bool> seek_pending{false};
    MutexCell<TrackTiming> track_timing;
    // Linear gain, 0.0 to 1.0.
    std::atomic<double> volume{1.0};
    SeqCell<dsp::Levels> levels;
    // What the audio thread's output reports once it has started.
    MutexCell<std::optional<output::OutputInfo>> output_info;
    // The display text of the error that ended the audio thread, until the engine handles it.
    MutexCell<std::optional<std::string>> failure;
    SharedSettings<dsp::ParametricEq> equaliser;
    SharedSettings<dsp::Crossfeed> crossfeed;
};

}  // namespace kestu::engine
