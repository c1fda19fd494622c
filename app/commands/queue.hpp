#pragma once

// The queue commands' answers and the queue and playlist-play commands.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/dispatcher.hpp"
#include "engine/status.hpp"

namespace kestu::app::commands {

// One queue entry as the front end sees it (the entry's album and artwork are not shown).
struct QueueItem {
    std::string path;
    std::optional<std::uint64_t> cue_start_ms;
    std::optional<std::uint64_t> cue_end_ms;
    std::optional<std::string> title;
    std::optional<std::string> artist;

    bool operator==(const QueueItem&) const = default;
};

// The play queue in stored order (not the shuffle order).
struct QueueSnapshot {
    std::vector<QueueItem> tracks;
    std::optional<std::uint64_t> current_index;
    std::uint64_t length = 0;

    static QueueSnapshot from_engine_status(const engine::EngineStatus& status);

    bool operator==(const QueueSnapshot&) const = default;
};

// Keys tracks, current_index, length; fails ("JSON error: path contains invalid UTF-8
// characters") for an entry path that is not UTF-8.
std::expected<json::OrderedJson, PlainError> to_json(const QueueSnapshot& snapshot);

// The answer of queue_save_as_playlist.
struct QueueSaveResult {
    std::int64_t playlist_id = 0;
    std::uint32_t tracks_added = 0;
    std::uint32_t tracks_not_found = 0;
};

json::OrderedJson to_json(const QueueSaveResult& result);

void register_queue_commands(Registry& registry);

}  // namespace kestu::app::commands
