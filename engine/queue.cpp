/*
 * Keeps the entries, the current index and, in shuffle, a list of entry positions with a cursor
 * into it in step with one another. Edits change the deque first and then renumber the index and
 * the list, since both name entries by position. In shuffle next() normally advances the cursor
 * and copies the position found there into the current index, while stepping back and jumping
 * change the index alone. With shuffle off or the list empty, next() counts through the deque.
 */
#include "engine/queue.hpp"

#include <algorithm>
#include <utility>

namespace kestu::engine {

PlayQueue::PlayQueue() : random_(std::random_device{}()) {}

PlayQueue::PlayQueue(std::uint64_t seed) : random_(seed) {}

// The standard leaves the distribution's algorithm to the library, so a fixed seed is sure to
// repeat its orders only with the same implementation.
std::size_t PlayQueue::draw(std::size_t lo, std::size_t hi) {
    return std::uniform_int_distribution<std::size_t>(lo, hi)(random_);
}

void PlayQueue::add(QueueTrack track, bool play_next) {
    if (!play_next) {
        tracks_.push_back(std::move(track));
        // An appended entry takes the highest position, so nothing in the order needs renumbering
        // first.
        shuffle_after_current(tracks_.size() - 1);
        return;
    }
    const std::size_t at = current_index_ ? *current_index_ + 1 : 0;
    tracks_.insert(tracks_.begin() + static_cast<std::ptrdiff_t>(at), std::move(track));
    // The entry is inserted after the current one, so the current index still names its entry.
    if (shuffling()) {
        // Must run before the new position joins the order, or two values would name the same
        // entry. With entry 1 current the insert is at 2: old values 2 and 3 become 3 and 4, which
        // frees 2 for the new entry.
        for (std::size_t& entry : shuffle_order_) {
            if (entry >= at) {
                ++entry;
            }
        }
    }
    shuffle_after_current(at);
}

void PlayQueue::shuffle_after_current(std::size_t position) {
    if (!shuffling()) {
        return;
    }
    const std::size_t lo = shuffle_position_ + 1;
    if (lo >= shuffle_order_.size()) {
        shuffle_order_.push_back(position);
        return;
    }
    // The upper bound is the size itself, which means insertion at the end. With five places and
    // the cursor at 1, the new entry lands at 2 to 5, so it is still to come.
    const std::size_t at = draw(lo, shuffle_order_.size());
    shuffle_order_.insert(shuffle_order_.begin() + static_cast<std::ptrdiff_t>(at), position);
}

void PlayQueue::clear() {
    tracks_.clear();
    current_index_.reset();
    shuffle_order_.clear();
    shuffle_position_ = 0;
}

bool PlayQueue::remove(std::size_t index) {
    if (index >= tracks_.size()) {
        return false;
    }
    tracks_.erase(tracks_.begin() + static_cast<std::ptrdiff_t>(index));
    const std::size_t remaining = tracks_.size();

    if (current_index_) {
        const std::size_t current = *current_index_;
        if (index < current) {
            current_index_ = current - 1;
        } else if (index == current) {
            if (remaining == 0) {
                current_index_.reset();
            } else if (index >= remaining) {
                current_index_ = remaining - 1;
            }
        }
    }

    if (shuffling()) {
        const auto found = std::ranges::find(shuffle_order_, index);
        if (found != shuffle_order_.end()) {
            const auto k = static_cast<std::size_t>(found - shuffle_order_.begin());
            shuffle_order_.erase(found);
            // Keeps the cursor on the last place already reached. With order {3, 0, 2, 1} and the
            // cursor at 2, removing entry 2 leaves {3, 0, 1}, renumbered to {2, 0, 1}, and the
            // cursor at 1; next() then plays the value 1 behind it.
            if (k <= shuffle_position_ && shuffle_position_ != 0) {
                --shuffle_position_;
            }
        }
        for (std::size_t& entry : shuffle_order_) {
            if (entry > index) {
                --entry;
            }
        }
    }
    return true;
}

bool PlayQueue::move_entry(std::size_t from, std::size_t to) {
    const std::size_t count = tracks_.size();
    if (from == to || from >= count || to >= count) {
        return false;
    }
    QueueTrack moved = std::move(tracks_[from]);
    tracks_.erase(tracks_.begin() + static_cast<std::ptrdiff_t>(from));
    // `to` counts in the queue already shortened by the erase, so the entry ends exactly there in
    // either direction.
    tracks_.insert(tracks_.begin() + static_cast<std::ptrdiff_t>(to), std::move(moved));

    // Where an entry that was at `position` is now.
    const auto follow = [from, to](std::size_t position) {
        // Moving 1 to 3 shifts positions 2 and 3 down to 1 and 2; moving 3 to 1 shifts 1 and 2 up
        // to 2 and 3. Positions outside that range stay.
        if (position == from) {
            return to;
        }
        if (from < position && position <= to) {
            return position - 1;
        }
        if (to <= position && position < from) {
            return position + 1;
        }
        return position;
    };
    if (current_index_) {
        current_index_ = follow(*current_index_);
    }
    if (shuffling()) {
        for (std::size_t& entry : shuffle_order_) {
            entry = follow(entry);
        }
    }
    return true;
}

const QueueTrack* PlayQueue::jump_to(std::size_t index) {
    if (index >= tracks_.size()) {
        return nullptr;
    }
    current_index_ = index;
    return &tracks_[index];
}

// The pointer reaches into the deque, so an insert in the middle, a removal or a clear can leave
// it dangling.
const QueueTrack* PlayQueue::current() const {
    if (!current_index_ || *current_index_ >= tracks_.size()) {
        return nullptr;
    }
    return &tracks_[*current_index_];
}

const QueueTrack* PlayQueue::next() {
    if (tracks_.empty()) {
        return nullptr;
    }
    if (repeat_mode_ == RepeatMode::One) {
        if (!current_index_) {
            current_index_ = 0;
        }
        if (shuffling() && shuffle_position_ + 1 < shuffle_order_.size()) {
            ++shuffle_position_;
        }
        return &tracks_[*current_index_];
    }
    if (shuffling()) {
        // A fresh order drawn with nothing current starts with entry 0, which has not played
        // yet: play it rather than skip past it.
        if (!current_index_) {
            current_index_ = shuffle_order_[shuffle_position_];
            return &tracks_[*current_index_];
        }
        if (shuffle_position_ + 1 < shuffle_order_.size()) {
            ++shuffle_position_;
            current_index_ = shuffle_order_[shuffle_position_];
            return &tracks_[*current_index_];
        }
        if (repeat_mode_ == RepeatMode::All) {
            // Set before the reshuffle, which puts the current entry first: the new round starts
            // with the old order's first entry, and the rest is redrawn.
            current_index_ = shuffle_order_.front();
            reshuffle();
            return &tracks_[*current_index_];
        }
        return nullptr;
    }
    std::size_t chosen = 0;
    if (current_index_) {
        chosen = *current_index_ + 1;
        if (chosen >= tracks_.size()) {
            if (repeat_mode_ != RepeatMode::All) {
                return nullptr;
            }
            chosen = 0;
        }
    }
    current_index_ = chosen;
    return &tracks_[chosen];
}

const QueueTrack* PlayQueue::previous() {
    if (!current_index_) {
        return nullptr;
    }
    if (*current_index_ == 0) {
        // The empty check keeps size() - 1 from wrapping round to a huge index.
        if (repeat_mode_ != RepeatMode::All || tracks_.empty()) {
            return nullptr;
        }
        current_index_ = tracks_.size() - 1;
    } else {
        --*current_index_;
    }
    return &tracks_[*current_index_];
}

void PlayQueue::set_shuffle(bool enabled) {
    shuffle_ = enabled;
    if (enabled) {
        reshuffle();
    } else {
        shuffle_order_.clear();
        shuffle_position_ = 0;
    }
}

void PlayQueue::reshuffle() {
    const std::size_t count = tracks_.size();
    shuffle_position_ = 0;
    if (count == 0) {
        shuffle_order_.clear();
        return;
    }
    const std::size_t first = current_index_.value_or(0);
    std::vector<std::size_t> order;
    order.reserve(count);
    order.push_back(first);
    for (std::size_t position = 0; position < count; ++position) {
        if (position != first) {
            order.push_back(position);
        }
    }
    // Fisher-Yates over everything after the first entry.
    const auto others = std::span(order).subspan(1);
    // Each pass settles the last open place, which may keep its own value. Four others draw from
    // 0..3, 0..2 and 0..1; a single one needs no draw.
    for (std::size_t k = others.size(); k >= 2; --k) {
        std::swap(others[k - 1], others[draw(0, k - 1)]);
    }
    shuffle_order_ = std::move(order);
}

}  // namespace kestu::engine
