#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/expected.hpp"
#include "library/database/database.hpp"
#include "library/database/database_detail.hpp"

namespace kestu::library {

namespace sqlite = base::sqlite;

// No transaction: each statement commits by itself, and the ones done before a failure stay.

DbResult<bool> Database::delete_library(std::int64_t library_id) {
    // Tracks first: the library row cannot go while tracks name it. Their playlist entries go
    // with them through the cascade.
    KESTU_TRY(connection_.execute("DELETE FROM tracks WHERE library_id = ?", library_id));
    auto removed = connection_.execute("DELETE FROM libraries WHERE id = ?", library_id);
    KESTU_TRY(removed);
    // Scans fall back to library 1 whenever they cannot resolve one, so it must never be missing:
    // removing it only empties it.
    KESTU_TRY(connection_.execute(
        "INSERT OR IGNORE INTO libraries (id, name, paths) VALUES (1, 'Default', '[]')"));
    KESTU_TRY(delete_orphans());
    // Folds the log back into the file after a large removal.
    KESTU_TRY(checkpoint());
    return *removed > 0;
}

DbResult<bool> Database::delete_libraries_with_root(std::string_view root) {
    auto libraries = get_libraries();
    KESTU_TRY(libraries);
    const std::string target = trim_trailing_separators(root);
    bool deleted = false;
    for (const Library& library : *libraries) {
        const bool matches =
            std::ranges::any_of(library.paths, [&](const std::filesystem::path& path) {
                return trim_trailing_separators(path) == target;
            });
        if (!matches) {
            continue;
        }
        auto removed = delete_library(library.id);
        KESTU_TRY(removed);
        deleted = deleted || *removed;
    }
    if (!deleted) {
        // Nothing matched: the orphans and the log are tidied as after a removal all the same.
        KESTU_TRY(delete_orphans());
        KESTU_TRY(checkpoint());
    }
    return deleted;
}

DbResult<void> Database::clear_library() {
    for (const char* statement :
         {"DELETE FROM tracks", "DELETE FROM albums", "DELETE FROM artists",
          "DELETE FROM playlist_tracks", "DELETE FROM libraries WHERE id != 1",
          "UPDATE libraries SET paths = '[]', updated_at = strftime('%s', 'now') WHERE id = 1"}) {
        KESTU_TRY(connection_.execute(statement));
    }
    return checkpoint();
}

DbResult<void> Database::checkpoint() {
    return connection_.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)");
}

DbResult<void> Database::delete_orphans() {
    // Albums first, so an artist whose only album had no tracks goes in the same run.
    KESTU_TRY(connection_.execute(
        "DELETE FROM albums WHERE NOT EXISTS (SELECT 1 FROM tracks WHERE tracks.album_id = "
        "albums.id)"));
    KESTU_TRY(connection_.execute(
        "DELETE FROM artists WHERE NOT EXISTS (SELECT 1 FROM tracks WHERE tracks.artist_id = "
        "artists.id) AND NOT EXISTS (SELECT 1 FROM albums WHERE albums.artist_id = "
        "artists.id)"));
    return {};
}

namespace {

struct Candidate {
    std::int64_t album_id = 0;
    bool has_artwork = false;
};

// Albums of one title whose smallest track paths share a folder, in row order.
struct FolderGroup {
    std::string folder;
    std::vector<Candidate> albums;
};

struct TitleGroups {
    std::vector<FolderGroup> groups;
    std::unordered_map<std::string, std::size_t> by_folder;
};

}  // namespace

DbResult<void> Database::delete_orphans_among(std::string_view album_ids,
                                              std::string_view artist_ids) {
    KESTU_TRY(connection_.execute(fmt::format(
        "DELETE FROM albums WHERE id IN ({}) AND NOT EXISTS (SELECT 1 FROM tracks WHERE "
        "tracks.album_id = albums.id)",
        album_ids)));
    KESTU_TRY(connection_.execute(fmt::format(
        "DELETE FROM artists WHERE id IN ({}) AND NOT EXISTS (SELECT 1 FROM tracks WHERE "
        "tracks.artist_id = artists.id) AND NOT EXISTS (SELECT 1 FROM albums WHERE "
        "albums.artist_id = artists.id)",
        artist_ids)));
    return {};
}

DbResult<std::uint64_t> Database::consolidate_albums() {
    auto merged = merge_albums(std::nullopt);
    KESTU_TRY(merged);
    KESTU_TRY(delete_orphans());
    return merged;
}

DbResult<std::uint64_t> Database::merge_albums_titled_as(std::string_view album_ids) {
    return merge_albums(album_ids);
}

DbResult<std::uint64_t> Database::derive_album_details(std::optional<std::string_view> album_ids) {
    const std::string among =
        album_ids ? fmt::format("WHERE a.id IN ({})", *album_ids) : std::string();
    auto written = connection_.execute(fmt::format(
        "UPDATE albums SET year = derived.year, genre = derived.genre FROM (SELECT a.id, "
        "(SELECT t.year FROM tracks t WHERE t.album_id = a.id AND t.year IS NOT NULL GROUP BY "
        "t.year ORDER BY COUNT(*) DESC, t.year LIMIT 1) AS year, (SELECT t.genre FROM tracks t "
        "WHERE t.album_id = a.id AND t.genre IS NOT NULL AND t.genre != '' GROUP BY t.genre "
        "ORDER BY COUNT(*) DESC, t.genre LIMIT 1) AS genre FROM albums a {}) AS derived WHERE "
        "albums.id = derived.id AND (albums.year IS NOT derived.year OR albums.genre IS NOT "
        "derived.genre)",
        among));
    KESTU_TRY(written);
    return static_cast<std::uint64_t>(*written);
}

DbResult<std::uint64_t> Database::merge_albums(std::optional<std::string_view> album_ids) {
    // Titles and groups keep the order of their first row, so runs are repeatable.
    std::vector<TitleGroups> titles;
    {
        std::unordered_map<std::string, std::size_t> by_title;
        const std::string shared_titles =
            album_ids ? fmt::format(
                            "SELECT title FROM albums WHERE title IN (SELECT title FROM "
                            "albums WHERE id IN ({})) GROUP BY title HAVING COUNT(*) > 1",
                            *album_ids)
                      : std::string("SELECT title FROM albums GROUP BY title HAVING COUNT(*) > 1");
        // Each album's first path is one look-up in the index by album and path (a join read
        // every track of every album whose title another shares, at every start).
        auto statement = connection_.prepare(fmt::format(
            "SELECT a.title, a.id, a.artwork_path IS NOT NULL as has_artwork, (SELECT MIN(t.path) "
            "FROM tracks t WHERE t.album_id = a.id) as sample_path FROM albums a WHERE a.title IN "
            "({}) ORDER BY a.title, a.id",
            shared_titles));
        KESTU_TRY(statement);
        // Every row is read before the first write.
        KESTU_TRY(detail::for_each_row(*statement, [&](const sqlite::Row& row) -> DbResult<void> {
            auto title = row.get<std::string>(0);
            KESTU_TRY(title);
            auto id = row.get<std::int64_t>(1);
            KESTU_TRY(id);
            auto has_artwork = row.get<bool>(2);
            KESTU_TRY(has_artwork);
            auto sample_path = row.get<std::optional<std::string>>(3);
            KESTU_TRY(sample_path);
            if (!*sample_path) {
                return {};  // no tracks: the orphan clean-up removes it
            }
            auto folder = folder_of_path(**sample_path);
            if (!folder) {
                return {};
            }
            auto [title_at, new_title] = by_title.try_emplace(std::move(*title), titles.size());
            if (new_title) {
                titles.emplace_back();
            }
            TitleGroups& groups = titles[title_at->second];
            auto [group_at, new_group] =
                groups.by_folder.try_emplace(*folder, groups.groups.size());
            if (new_group) {
                groups.groups.push_back(FolderGroup{.folder = std::move(*folder), .albums = {}});
            }
            groups.groups[group_at->second].albums.push_back(
                Candidate{.album_id = *id, .has_artwork = *has_artwork});
            return {};
        }));
    }  // the candidate statement is finished here

    std::uint64_t merged = 0;
    for (const TitleGroups& groups : titles) {
        for (const FolderGroup& group : groups.groups) {
            if (group.albums.size() < 2) {
                continue;
            }
            std::size_t keeper = 0;
            for (std::size_t i = 0; i < group.albums.size(); ++i) {
                if (group.albums[i].has_artwork) {
                    keeper = i;
                    break;
                }
            }
            const std::int64_t keeper_id = group.albums[keeper].album_id;
            for (std::size_t i = 0; i < group.albums.size(); ++i) {
                if (i == keeper) {
                    continue;
                }
                const std::int64_t other_id = group.albums[i].album_id;
                KESTU_TRY(connection_.execute("UPDATE tracks SET album_id = ? WHERE album_id = ?",
                                              keeper_id, other_id));
                KESTU_TRY(connection_.execute("DELETE FROM albums WHERE id = ?", other_id));
                ++merged;
            }
        }
    }
    return merged;
}

}  // namespace kestu::library
