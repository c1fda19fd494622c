/*
 * Checks the play queue's contract: which entry comes next or before, what edits do to the current
 * index, and how the shuffle order keeps up with both. The helpers build a queue whose entries are
 * named after their starting positions, so a path still tells which entry it is after edits have
 * renumbered the positions. The linear rules are checked mostly through case tables that build a
 * new queue for each case. The shuffle tests compare three things that must agree: the order of
 * positions, the place reached in it, and the current index. Seeds are passed in explicitly where
 * a draw matters, so a run can be repeated.
 */
#include "engine/queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kestu::engine {
namespace {

using Index = std::optional<std::size_t>;

// Sets only the path; the other fields keep their defaults, which is enough where a test tells
// entries apart by name.
QueueTrack track(std::string path) {
    return QueueTrack{.path = std::move(path)};
}

// A queue of entries named "0", "1", ...
PlayQueue make_queue(std::size_t entries, Index current = std::nullopt,
                     RepeatMode repeat = RepeatMode::Off, std::uint64_t seed = 1) {
    // The entries go in before the jump, because jump_to() refuses a position the queue does not
    // hold. A `current` at or past `entries` would therefore leave the queue without a current
    // entry, and nothing here would report it.
    PlayQueue queue(seed);
    for (std::size_t i = 0; i < entries; ++i) {
        // Appending keeps name and position equal at the start: entry "2" sits at position 2.
        // path_of() results can be compared with indices only because of this.
        queue.add(track(std::to_string(i)), false);
    }
    if (current) {
        queue.jump_to(*current);
    }
    queue.set_repeat_mode(repeat);
    return queue;
}

std::vector<std::string> paths(const PlayQueue& queue) {
    std::vector<std::string> out;
    for (const QueueTrack& t : queue.tracks()) {
        out.push_back(t.path);
    }
    return out;
}

// The entries the shuffle order names, by path.
std::vector<std::string> order_paths(const PlayQueue& queue) {
    std::vector<std::string> out;
    for (const std::size_t position : queue.shuffle_order()) {
        // The checked at() throws on a position past the end, so a stale order fails the test
        // instead of reading outside the tracks.
        out.push_back(queue.tracks().at(position).path);
    }
    return out;
}

// Sorts a copy and expects 0, 1, 2 and so on. A duplicate such as {0, 2, 2} fails at i = 1, while
// a short order such as {0, 1} for three entries passes the loop and is caught by the size
// comparison.
bool is_permutation_of_positions(const PlayQueue& queue) {
    std::vector<std::size_t> sorted(queue.shuffle_order().begin(), queue.shuffle_order().end());
    std::ranges::sort(sorted);
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (sorted[i] != i) {
            return false;
        }
    }
    return sorted.size() == queue.size();
}

// A missing path yields size(), which remove() refuses, so the caller's assertion fails. With
// duplicate paths the first match counts.
std::size_t index_of(const PlayQueue& queue, const std::string& path) {
    const auto found = std::ranges::find(queue.tracks(), path, &QueueTrack::path);
    return static_cast<std::size_t>(found - queue.tracks().begin());
}

// Turns an entry back into its starting position, with a null entry as nullopt. The name must be a
// number, since std::stoul throws on one like "next", and the result equals the current index only
// while no edit has moved entries.
Index path_of(const QueueTrack* entry) {
    return entry ? Index(std::stoul(entry->path)) : std::nullopt;
}

TEST(PlayQueueTest, StartsEmpty) {
    PlayQueue queue;
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.current_index(), std::nullopt);
    EXPECT_EQ(queue.current(), nullptr);
    EXPECT_FALSE(queue.shuffle());
    EXPECT_TRUE(queue.shuffle_order().empty());
    EXPECT_EQ(queue.shuffle_position(), 0u);
    EXPECT_EQ(queue.repeat_mode(), RepeatMode::Off);
    EXPECT_EQ(queue.next(), nullptr);
    EXPECT_EQ(queue.previous(), nullptr);
}

TEST(PlayQueueTest, NextAndPreviousInQueueOrder) {
    struct Case {
        bool forward;  // next(), else previous()
        std::size_t entries;
        Index current;
        RepeatMode repeat;
        Index returned;
        Index current_after;
    };
    using enum RepeatMode;
    // Repeat One holds next() on the current entry, but previous() treats it like Off: from 3 it
    // goes to 2, and at 0 it returns nothing. With no current entry next() starts at 0 whatever
    // the mode, while previous() finds nothing even under All.
    for (const Case& c : {
             Case{true, 3, 2, Off, std::nullopt, 2},  // at the end: nothing, current stays
             Case{true, 3, 2, All, 0, 0},
             Case{true, 3, 2, One, 2, 2},
             Case{true, 3, std::nullopt, One, 0, 0},
             Case{true, 3, std::nullopt, Off, 0, 0},
             Case{true, 3, 0, Off, 1, 1},
             Case{true, 1, 0, All, 0, 0},
             Case{true, 0, std::nullopt, All, std::nullopt, std::nullopt},
             Case{true, 0, std::nullopt, One, std::nullopt, std::nullopt},
             Case{false, 4, 0, All, 3, 3},  // wraps to the last of four
             Case{false, 4, 0, Off, std::nullopt, 0},
             Case{false, 4, 0, One, std::nullopt, 0},
             Case{false, 4, 2, Off, 1, 1},
             Case{false, 4, 3, One, 2, 2},
             Case{false, 4, std::nullopt, All, std::nullopt, std::nullopt},
         }) {
        // The 99 stands for "no current entry" in the failure message only; no case has that many
        // entries.
        SCOPED_TRACE(testing::Message() << (c.forward ? "next" : "previous") << ", " << c.entries
                                        << " entries, current " << c.current.value_or(99)
                                        << ", repeat " << int(c.repeat));
        PlayQueue queue = make_queue(c.entries, c.current, c.repeat);
        EXPECT_EQ(path_of(c.forward ? queue.next() : queue.previous()), c.returned);
        // Checked apart from the returned entry, because a call that returns nothing must also
        // leave the current index where it was.
        EXPECT_EQ(queue.current_index(), c.current_after);
    }
}

TEST(PlayQueueTest, AddAppendsOrInsertsAfterTheCurrentEntry) {
    PlayQueue queue = make_queue(4, 2);
    queue.add(track("next"), true);
    EXPECT_EQ(paths(queue), (std::vector<std::string>{"0", "1", "2", "next", "3"}));
    EXPECT_EQ(queue.current_index(), 2u);
    queue.add(track("last"), false);
    EXPECT_EQ(queue.tracks().back().path, "last");
    EXPECT_EQ(queue.current_index(), 2u);

    // With no current entry, "after the current" means the front, and the inserted entry does not
    // become current.
    PlayQueue idle = make_queue(2);
    idle.add(track("front"), true);
    EXPECT_EQ(paths(idle), (std::vector<std::string>{"front", "0", "1"}));
    EXPECT_EQ(idle.current_index(), std::nullopt);

    // The entry is stored as given.
    const QueueTrack full{.path = "/music/a.flac",
                          .cue_start_ms = 1000,
                          .cue_end_ms = 2000,
                          .title = "T",
                          .artist = "Ar",
                          .album = "Al",
                          .artwork_path = "/art.jpg"};
    idle.add(full, false);
    EXPECT_EQ(idle.tracks().back(), full);
}

TEST(PlayQueueTest, RemoveKeepsTheCurrentIndexOnARealEntry) {
    struct Case {
        std::size_t entries;
        Index current;
        std::size_t removed;
        bool result;
        Index current_after;
        std::vector<std::string> left;
    };
    // The index follows the entry, not the number: with 2 current, removing 0 slides entry "2"
    // down to index 1. Only when the current entry itself goes does another take its place, and an
    // index past the end changes nothing.
    for (const Case& c : {
             Case{3, 1, 1, true, 1, {"0", "2"}},  // the follower becomes current
             Case{3, 2, 2, true, 1, {"0", "1"}},  // the last removed: the new last
             Case{3, 2, 0, true, 1, {"1", "2"}},
             Case{3, 0, 2, true, 0, {"0", "1"}},
             Case{1, 0, 0, true, std::nullopt, {}},
             Case{3, std::nullopt, 1, true, std::nullopt, {"0", "2"}},
             Case{3, 1, 3, false, 1, {"0", "1", "2"}},
         }) {
        SCOPED_TRACE(testing::Message() << "remove " << c.removed << " of " << c.entries
                                        << ", current " << c.current.value_or(99));
        PlayQueue queue = make_queue(c.entries, c.current);
        EXPECT_EQ(queue.remove(c.removed), c.result);
        EXPECT_EQ(queue.current_index(), c.current_after);
        EXPECT_EQ(paths(queue), c.left);
    }
}

TEST(PlayQueueTest, MoveEntryFollowsTheCurrentEntry) {
    struct Case {
        std::size_t from, to;
        bool result;
        Index current_after;
        std::vector<std::string> order;
    };
    // `to` is the entry's final index, counted after it has been taken out: 0 to 2 gives 1, 2, 0,
    // 3. The current entry "1" slides to 0 there, and goes to 3 when it is the one moved. A move
    // onto itself returns false, as an index out of range does.
    for (const Case& c : {
             Case{0, 2, true, 0, {"1", "2", "0", "3"}},
             Case{2, 0, true, 2, {"2", "0", "1", "3"}},
             Case{1, 3, true, 3, {"0", "2", "3", "1"}},
             Case{3, 2, true, 1, {"0", "1", "3", "2"}},
             Case{1, 1, false, 1, {"0", "1", "2", "3"}},
             Case{0, 4, false, 1, {"0", "1", "2", "3"}},
             Case{4, 0, false, 1, {"0", "1", "2", "3"}},
         }) {
        SCOPED_TRACE(testing::Message() << "move " << c.from << " to " << c.to);
        PlayQueue queue = make_queue(4, 1);
        EXPECT_EQ(queue.move_entry(c.from, c.to), c.result);
        EXPECT_EQ(queue.current_index(), c.current_after);
        EXPECT_EQ(paths(queue), c.order);
    }
}

TEST(PlayQueueTest, JumpToAndCurrent) {
    PlayQueue queue = make_queue(3);
    EXPECT_EQ(queue.current(), nullptr);
    EXPECT_EQ(path_of(queue.jump_to(2)), 2u);
    EXPECT_EQ(path_of(queue.current()), 2u);
    // One past the last entry is refused, and the earlier jump stays in force.
    EXPECT_EQ(queue.jump_to(3), nullptr);
    EXPECT_EQ(queue.current_index(), 2u);
}

TEST(PlayQueueTest, ClearKeepsTheModes) {
    PlayQueue queue = make_queue(3, 1, RepeatMode::All);
    queue.set_shuffle(true);
    queue.clear();
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.current_index(), std::nullopt);
    EXPECT_TRUE(queue.shuffle_order().empty());
    EXPECT_EQ(queue.shuffle_position(), 0u);
    // The flag and the order are separate state: shuffle can be on while the order is empty.
    EXPECT_TRUE(queue.shuffle());
    EXPECT_EQ(queue.repeat_mode(), RepeatMode::All);

    // The order stays empty, so playback is linear until shuffle is set again.
    queue.add(track("only"), false);
    EXPECT_TRUE(queue.shuffle_order().empty());
    const QueueTrack* entry = queue.next();
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->path, "only");
}

TEST(PlayQueueTest, ShuffleOnAnEmptyQueuePlaysLinearly) {
    PlayQueue queue(3);
    queue.set_shuffle(true);
    for (int i = 0; i < 4; ++i) {
        // Nothing is current, so the odd entries go to the front and the even ones to the end: 0,
        // then 1 0, then 1 0 2, then 3 1 0 2.
        queue.add(track(std::to_string(i)), i % 2 == 1);
    }
    EXPECT_TRUE(queue.shuffle_order().empty());
    EXPECT_EQ(paths(queue), (std::vector<std::string>{"3", "1", "0", "2"}));
    std::vector<std::string> played;
    // Ends because repeat is Off by default, so next() returns null after the last entry; under
    // All this loop would not end.
    while (const QueueTrack* entry = queue.next()) {
        played.push_back(entry->path);
    }
    EXPECT_EQ(played, paths(queue));
}

TEST(PlayQueueTest, ShufflePlaysEveryEntryOncePerCycle) {
    for (const std::uint64_t seed : {1u, 2u, 42u, 1234567u}) {
        for (const Index start : {Index(4), Index()}) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << ", start " << start.value_or(99));
            PlayQueue queue = make_queue(10, start, RepeatMode::Off, seed);
            queue.set_shuffle(true);
            EXPECT_EQ(queue.current_index(), start);  // switching shuffle on plays nothing
            ASSERT_TRUE(is_permutation_of_positions(queue));
            // The current entry is put first, so shuffling does not play it a second time in the
            // cycle.
            EXPECT_EQ(queue.shuffle_order().front(), start.value_or(0));
            EXPECT_EQ(queue.shuffle_position(), 0u);

            // A copy, so that later calls on the queue cannot change what the played entries are
            // compared with.
            const std::vector<std::size_t> order(queue.shuffle_order().begin(),
                                                 queue.shuffle_order().end());
            // The order as played: the current entry, or entry 0 first when none was current.
            std::vector<std::size_t> played;
            // The current entry counts as played already, so next() goes on from place 1 of the
            // order. Without one, the first next() returns place 0.
            if (start) {
                played.push_back(*start);
            }
            while (played.size() < 10) {
                const QueueTrack* entry = queue.next();
                ASSERT_NE(entry, nullptr);
                EXPECT_EQ(queue.current_index(), path_of(entry));
                // Read before the push, so the size is the place of the entry just returned: with
                // a start, the first next() finds one entry played and lands on place 1.
                EXPECT_EQ(queue.shuffle_position(), played.empty() ? 0u : played.size());
                played.push_back(*path_of(entry));
            }
            EXPECT_EQ(played, order);

            // The end of the order: Off stops, All starts a new cycle with the first entry.
            EXPECT_EQ(queue.next(), nullptr);
            EXPECT_EQ(queue.current_index(), order.back());
            queue.set_repeat_mode(RepeatMode::All);
            EXPECT_EQ(path_of(queue.next()), order.front());
            EXPECT_EQ(queue.current_index(), order.front());
            // Only the first entry and the completeness of the new cycle are fixed; the rest may
            // come in another sequence.
            EXPECT_TRUE(is_permutation_of_positions(queue));
            EXPECT_EQ(queue.shuffle_order().front(), order.front());
            EXPECT_EQ(queue.shuffle_position(), 0u);
        }
    }
}

TEST(PlayQueueTest, ShuffleOrdersAreDrawnAfreshAndFollowTheSeed) {
    PlayQueue a = make_queue(12, 0, RepeatMode::Off, 99);
    PlayQueue b = make_queue(12, 0, RepeatMode::Off, 99);
    a.set_shuffle(true);
    b.set_shuffle(true);
    EXPECT_TRUE(std::ranges::equal(a.shuffle_order(), b.shuffle_order()));
    const std::vector<std::size_t> first(a.shuffle_order().begin(), a.shuffle_order().end());
    // Setting shuffle while it is already on draws again. With the first of 12 entries fixed there
    // are 11! (39,916,800) arrangements, so drawing the same one twice is very unlikely, and the
    // fixed seed keeps the outcome repeatable.
    a.set_shuffle(true);
    EXPECT_FALSE(std::ranges::equal(a.shuffle_order(), first));
    EXPECT_TRUE(is_permutation_of_positions(a));
    a.set_shuffle(false);
    EXPECT_FALSE(a.shuffle());
    EXPECT_TRUE(a.shuffle_order().empty());
    EXPECT_EQ(a.shuffle_position(), 0u);

    PlayQueue single = make_queue(1);
    single.set_shuffle(true);
    EXPECT_EQ(
        std::vector<std::size_t>(single.shuffle_order().begin(), single.shuffle_order().end()),
        std::vector<std::size_t>{0});
}

TEST(PlayQueueTest, ShuffleDrawsCoverEveryOutcome) {
    // Every arrangement of the entries after the first, and every insertion point after the
    // shuffle position (the end included), turns up across seeds.
    std::set<std::vector<std::size_t>> orders;
    std::set<std::size_t> insert_points;
    for (std::uint64_t seed = 0; seed < 400; ++seed) {
        PlayQueue queue = make_queue(4, 0, RepeatMode::Off, seed);
        queue.set_shuffle(true);
        orders.emplace(queue.shuffle_order().begin(), queue.shuffle_order().end());
        ASSERT_EQ(queue.shuffle_order().front(), 0u);
        queue.next();  // position 1 of 4
        // Appended as position 4, which is the value looked up in the order below. Places 0 and 1
        // are already reached, so it may land at 2, 3 or 4.
        queue.add(track("new"), false);
        const auto order = queue.shuffle_order();
        insert_points.insert(std::ranges::find(order, 4u) - order.begin());
    }
    // Entry 0 stays first and the other three can be arranged in 3! = 6 ways. The sets drop
    // repeats, so 400 seeds leave next to no chance of missing one under an even draw.
    EXPECT_EQ(orders.size(), 6u);
    EXPECT_EQ(insert_points, (std::set<std::size_t>{2, 3, 4}));
}

TEST(PlayQueueTest, EditsKeepTheShuffleOrderNamingTheSameEntries) {
    PlayQueue queue = make_queue(6, 2, RepeatMode::Off, 7);
    queue.set_shuffle(true);
    queue.next();
    queue.next();  // shuffle position 2
    // Kept as paths, because edits renumber the positions but not the names.
    const std::vector<std::string> before = order_paths(queue);

    // Insert after the current entry: renumbered, and the new entry after the position.
    queue.add(track("next"), true);
    ASSERT_TRUE(is_permutation_of_positions(queue));
    std::vector<std::string> now = order_paths(queue);
    const auto at = std::ranges::find(now, "next") - now.begin();
    EXPECT_GT(at, 2);
    // With the new entry taken out again, the others must stand in their former sequence.
    now.erase(now.begin() + at);
    EXPECT_EQ(now, before);
    EXPECT_EQ(queue.shuffle_position(), 2u);

    // Moves only renumber.
    const std::vector<std::string> before_move = order_paths(queue);
    ASSERT_TRUE(queue.move_entry(0, 5));
    // The insertion made seven entries, so 6 is the last valid index.
    ASSERT_TRUE(queue.move_entry(6, 1));
    EXPECT_TRUE(is_permutation_of_positions(queue));
    EXPECT_EQ(order_paths(queue), before_move);
    EXPECT_EQ(queue.shuffle_position(), 2u);

    // Removing an entry played earlier in the order moves the position back by one, so the
    // same entry stays at the position.
    const std::string at_position = order_paths(queue)[2];
    // This is entry "2", current when shuffle was set and therefore first in the order. Its place
    // in the order is not its place in the queue, hence the lookup by path before removing.
    const std::string earlier = order_paths(queue)[0];
    ASSERT_TRUE(queue.remove(index_of(queue, earlier)));
    EXPECT_TRUE(is_permutation_of_positions(queue));
    EXPECT_EQ(queue.shuffle_position(), 1u);
    EXPECT_EQ(order_paths(queue)[1], at_position);

    // A later entry leaves the position alone.
    const std::string later = order_paths(queue).back();
    ASSERT_TRUE(queue.remove(index_of(queue, later)));
    EXPECT_EQ(queue.shuffle_position(), 1u);
    EXPECT_EQ(order_paths(queue)[1], at_position);
    EXPECT_TRUE(is_permutation_of_positions(queue));
}

TEST(PlayQueueTest, RemovingTheEntryAtShufflePositionZeroKeepsPositionZero) {
    PlayQueue queue = make_queue(4, 1, RepeatMode::Off, 5);
    queue.set_shuffle(true);
    ASSERT_EQ(queue.shuffle_order().front(), 1u);
    // The place cannot step back below zero, so it stays at 0 and the next entry in the order
    // moves into it. The three entries left are renumbered to 0, 1 and 2.
    ASSERT_TRUE(queue.remove(1));
    EXPECT_EQ(queue.shuffle_position(), 0u);
    EXPECT_EQ(queue.shuffle_order().size(), 3u);
    EXPECT_TRUE(is_permutation_of_positions(queue));
}

TEST(PlayQueueTest, RepeatOneInShuffleStaysOnTheCurrentEntry) {
    PlayQueue queue = make_queue(3, 1, RepeatMode::One, 11);
    queue.set_shuffle(true);
    for (std::size_t step = 1; step <= 4; ++step) {
        EXPECT_EQ(path_of(queue.next()), 1u);
        EXPECT_EQ(queue.current_index(), 1u);
        // The place in the order still advances while the current entry repeats: 1, 2, 2, 2 over
        // the four steps, capped at the last place of three. Under repeat One the place therefore
        // need not name the current entry.
        EXPECT_EQ(queue.shuffle_position(), std::min<std::size_t>(step, 2));
    }
}

}  // namespace
}  // namespace kestu::engine
