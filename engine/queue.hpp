#pragma once

// The play queue: the ordered entries, the current position, the repeat mode and the shuffle
// order. It decides only which entry comes next; starting and stopping playback is the
// engine's. Engine thread only: no locks.
//
// Invariants kept by every operation: the shuffle order is empty or holds every position of the
// entries exactly once; it is empty while shuffle is off; while it is non-empty every edit of
// the entries renumbers it so that each of its values keeps naming the same entry. When shuffle
// is on but the order is empty (it was switched on while the queue was empty, or the queue was
// cleared), added entries stay out of it and playback is linear until the next set_shuffle.
// The current index is absent or names an entry inside the queue.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kestu::engine {

enum class RepeatMode : std::uint8_t { Off = 0, All = 1, One = 2 };

struct QueueTrack {
    std::string path;
    std::optional<std::uint64_t> cue_start_ms;  // absent for a plain file
    std::optional<std::uint64_t> cue_end_ms;    // absent when the range runs to the file's end
    std::optional<std::string> title;
    std::optional<std::string> artist;
    std::optional<std::string> album;
    std::optional<std::string> artwork_path;

    friend bool operator==(const QueueTrack&, const QueueTrack&) = default;

    // One file, or one CUE track of it: an end without a start is no range, the whole file plays.
    static QueueTrack for_file(std::string path, std::optional<std::uint64_t> cue_start_ms,
                               std::optional<std::uint64_t> cue_end_ms) {
        QueueTrack track;
        track.path = std::move(path);
        track.cue_start_ms = cue_start_ms;
        track.cue_end_ms = cue_start_ms ? cue_end_ms : std::nullopt;
        return track;
    }
};

class PlayQueue {
  public:
    // Shuffle draws come from a generator seeded from the system's entropy source.
    PlayQueue();
    // A fixed seed gives the same shuffle orders for the same operations (tests).
    explicit PlayQueue(std::uint64_t seed);

    // play_next false appends; true inserts right after the current entry (at the front when
    // none is current). With a non-empty shuffle order the new entry is placed at a random point
    // after the shuffle position. The current index keeps naming the same entry.
    void add(QueueTrack track, bool play_next);

    // Drops every entry, the current index and the shuffle order; shuffle and repeat stay.
    void clear();

    // False, changing nothing, when the index is outside the queue. An entry before the current
    // one lowers the current index; removing the current entry leaves the index on the entry
    // that followed (on the new last one when it was last; absent when the queue is empty).
    bool remove(std::size_t index);

    // Takes the entry out at `from` and inserts it so that it ends at `to`; the current index
    // and the shuffle order follow their entries. False, changing nothing, when from equals to
    // or either is outside the queue.
    bool move_entry(std::size_t from, std::size_t to);

    // Makes the entry current and answers it; none (nothing changed) outside the queue. The
    // shuffle position stays.
    const QueueTrack* jump_to(std::size_t index);

    // The current entry, or none.
    const QueueTrack* current() const;

    // Moves to the entry to play next by the repeat and shuffle rules and answers it; none,
    // with nothing changed, at the end (repeat Off) or in an empty queue. In shuffle with
    // nothing current, the first entry of the order is the one that plays.
    const QueueTrack* next();

    // Moves one entry back in queue order (shuffle and repeat One play no part); from the first
    // entry only repeat All wraps to the last. None, with nothing changed, otherwise.
    const QueueTrack* previous();

    void set_repeat_mode(RepeatMode mode) { repeat_mode_ = mode; }

    // On: draws a new shuffle order starting with the current entry (or entry 0), also when
    // shuffle was on already. Off: drops the order.
    void set_shuffle(bool enabled);

    const std::deque<QueueTrack>& tracks() const { return tracks_; }
    std::size_t size() const { return tracks_.size(); }
    bool empty() const { return tracks_.empty(); }
    std::optional<std::size_t> current_index() const { return current_index_; }
    RepeatMode repeat_mode() const { return repeat_mode_; }
    bool shuffle() const { return shuffle_; }
    std::span<const std::size_t> shuffle_order() const { return shuffle_order_; }
    std::size_t shuffle_position() const { return shuffle_position_; }

  private:
    bool shuffling() const { return shuffle_ && !shuffle_order_.empty(); }
    void reshuffle();
    void shuffle_after_current(std::size_t position);
    // Uniform in lo..hi, both included.
    std::size_t draw(std::size_t lo, std::size_t hi);

    std::deque<QueueTrack> tracks_;
    std::optional<std::size_t> current_index_;
    bool shuffle_ = false;
    std::vector<std::size_t> shuffle_order_;
    std::size_t shuffle_position_ = 0;
    RepeatMode repeat_mode_ = RepeatMode::Off;
    std::mt19937_64 random_;
};

}  // namespace kestu::engine
