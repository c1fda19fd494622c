// The album-artwork pass and the removal of orphaned artwork.

#include <fmt/format.h>
#include <sys/stat.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <charconv>
#include <exception>
#include <unordered_set>

#include "base/decimal.hpp"
#include "base/expected.hpp"
#include "base/hand_off.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "library/artwork/cache_folder.hpp"
#include "library/database/database_detail.hpp"
#include "library/database/row_reader.hpp"
#include "library/metadata/local_artwork.hpp"
#include "library/scanner/scan_internal.hpp"

namespace kestu::library {

namespace fs = std::filesystem;
namespace sqlite = base::sqlite;
using namespace scan_detail;
using base::HandOff;

namespace {

// One album of the artwork pass: its first track and that track's folder.
struct ArtworkItem {
    std::int64_t album_id;
    std::string title;
    fs::path folder;
    fs::path track_path;
};

// A cover file in the folder, used where it lies, else the first track's embedded picture
// written into the cache; on a pool thread.
std::optional<fs::path> local_artwork(const ArtworkItem& item, const fs::path& cache_dir) {
    try {
        if (auto cover = find_folder_cover(item.folder)) {
            KLOG_DEBUG(kScannerLogTarget, "Found folder artwork for '{}': {}", item.title,
                       path_text(*cover));
            return cover;
        }
        auto picture = extract_embedded_cover(item.track_path);
        if (!picture) {
            return std::nullopt;
        }
        fs::path cached =
            cache_dir / fmt::format("album_{}.{}", item.album_id, cover_extension(*picture));
        if (!write_cached_picture(cached, *picture)) {
            return std::nullopt;
        }
        KLOG_DEBUG(kScannerLogTarget, "Extracted embedded artwork for '{}': {}", item.title,
                   path_text(cached));
        return cached;
    } catch (const std::exception&) {
        // A tag reader that throws leaves this album without a local image, nothing more.
        return std::nullopt;
    }
}

DbResult<std::unordered_set<std::int64_t>> read_ids(Database& db, std::string_view sql) {
    auto ids = detail::collect<std::int64_t>(detail::connection_of(db), sql, id_from_row);
    KESTU_TRY(ids);
    return std::unordered_set<std::int64_t>(ids->begin(), ids->end());
}

// An album without artwork and the path of its first track (none when it has no track).
struct AlbumToLookAt {
    std::int64_t id = 0;
    std::string title;
    std::optional<std::string> first_track;
};

// The first track is the one query_first_track_of_album finds (the same ordered look-up, as a
// sub-query).
constexpr std::tuple kAlbumToLookAtColumns{
    columns::Selected<&AlbumToLookAt::id>{"a.id"},
    columns::Selected<&AlbumToLookAt::title>{"a.title"},
    columns::Selected<&AlbumToLookAt::first_track>{
        "(SELECT t.path FROM tracks t WHERE t.album_id = a.id ORDER BY t.disc_number, "
        "t.track_number LIMIT 1)"},
};

DbResult<AlbumToLookAt> album_to_look_at(const sqlite::Row& row) {
    return columns::read_by_position<AlbumToLookAt>(row, kAlbumToLookAtColumns);
}

// The rows of `select` (whose last condition is on albums), with `below` only those of the albums
// `album_id` names that have a track below that folder, then `order`.
template <class T, class Step>
DbResult<std::vector<T>> collect_albums_below(Database& db, std::string_view select,
                                              std::string_view album_id, std::string_view order,
                                              const std::optional<fs::path>& below,
                                              const Step& step) {
    if (!below) {
        return detail::collect<T>(detail::connection_of(db), fmt::format("{} {}", select, order),
                                  step);
    }
    const auto [lower, upper] = below_range(trim_trailing_separators(*below));
    return detail::collect<T>(
        detail::connection_of(db),
        fmt::format("{} AND {} IN (SELECT album_id FROM tracks INDEXED BY idx_tracks_path WHERE "
                    "path >= ? AND path < ?) {}",
                    select, album_id, order),
        step, lower, upper);
}

// The albums query_albums_without_artwork lists, in album order, each with the track
// query_first_track_of_album finds (the same ordered look-up, as a sub-query): one statement
// instead of a total over every track and a query per album. With `below`, only the albums with
// a track below that folder.
DbResult<std::vector<AlbumToLookAt>> query_albums_to_look_at(Database& db,
                                                             const std::optional<fs::path>& below) {
    const std::string select = "SELECT " + columns::select_list(kAlbumToLookAtColumns) +
                               " FROM albums a WHERE a.artwork_path IS NULL";
    return collect_albums_below<AlbumToLookAt>(
        db, select, "a.id", "ORDER BY a.id", below,
        detail::mapped_step<AlbumToLookAt>(album_to_look_at));
}

struct StoredArtwork {
    std::int64_t id = 0;
    std::string path;
};

constexpr std::tuple kStoredArtworkColumns{
    columns::Selected<&StoredArtwork::id>{"id"},
    columns::Selected<&StoredArtwork::path>{"artwork_path"},
};

DbResult<StoredArtwork> stored_artwork(const sqlite::Row& row) {
    return columns::read_by_position<StoredArtwork>(row, kStoredArtworkColumns);
}

// An artwork path that names something other than a file (a folder called cover.jpg, stored by
// earlier versions) can never be shown, and while it is set the album is never looked at again:
// it is cleared, so that the pass below looks for a real image. A path that cannot be looked at
// now (a drive not mounted) is left as it is.
void clear_artwork_that_is_no_file(Database& db, const std::optional<fs::path>& below) {
    auto stored = collect_albums_below<StoredArtwork>(
        db,
        "SELECT " + columns::select_list(kStoredArtworkColumns) +
            " FROM albums WHERE artwork_path IS NOT NULL",
        "id", "", below,
        detail::mapped_step<StoredArtwork>(stored_artwork));
    if (!stored) {
        KLOG_WARN(kScannerLogTarget, "Failed to read stored album artwork: {}",
                  stored.error().text());
        return;
    }
    for (const StoredArtwork& album : *stored) {
        struct stat info {};
        if (::stat(album.path.c_str(), &info) != 0 || S_ISREG(info.st_mode)) {
            continue;
        }
        if (auto cleared =
                db.execute("UPDATE albums SET artwork_path = NULL WHERE id = ?", album.id);
            !cleared) {
            KLOG_WARN(kScannerLogTarget, "Failed to clear album artwork {}: {}", album.path,
                      cleared.error().text());
            continue;
        }
        KLOG_INFO(kScannerLogTarget, "Cleared album artwork that is not a file: {}", album.path);
    }
}

}  // namespace

void scan_album_artwork(const Scanner& scanner, const fs::path& cache_dir,
                        const std::optional<fs::path>& below) {
    Database& db = *scanner.db;
    std::error_code created;
    fs::create_directories(cache_dir, created);
    if (created) {
        KLOG_WARN(kScannerLogTarget, "Failed to create artwork cache directory: {}",
                  io_error_text(created));
        return;
    }
    clear_artwork_that_is_no_file(db, below);
    auto albums = query_albums_to_look_at(db, below);
    if (!albums) {
        KLOG_WARN(kScannerLogTarget, "Failed to get albums without artwork: {}",
                  albums.error().text());
        return;
    }
    KLOG_INFO(kScannerLogTarget, "Scanning artwork for {} albums (parallel)", albums->size());

    // Read here, before the pool starts: the connection never reaches it.
    std::vector<ArtworkItem> items;
    for (AlbumToLookAt& album : *albums) {
        if (scanner.cancelled() || !album.first_track) {
            continue;
        }
        fs::path track_path(std::move(*album.first_track));
        fs::path folder = track_path.parent_path();
        if (folder.empty()) {
            continue;
        }
        items.push_back(
            ArtworkItem{album.id, std::move(album.title), std::move(folder), std::move(track_path)});
    }

    std::vector<std::optional<fs::path>> found(items.size());
    HandOff hand_off;
    tbb::parallel_for(std::size_t{0}, items.size(), [&](std::size_t i) {
        if (!scanner.cancelled()) {
            found[i] = local_artwork(items[i], cache_dir);
        }
        hand_off.done();
    });
    hand_off.take();

    std::vector<std::pair<std::int64_t, fs::path>> artwork;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (found[i]) {
            artwork.emplace_back(items[i].album_id, std::move(*found[i]));
        }
    }
    if (artwork.empty()) {
        return;
    }
    if (auto updated = update_album_artwork_batch(db, artwork); !updated) {
        KLOG_WARN(kScannerLogTarget, "Failed to batch update album artwork: {}",
                  updated.error().text());
    }
    KLOG_INFO(kScannerLogTarget, "Found artwork for {} albums", artwork.size());
}

std::uint64_t remove_orphan_artwork(Database& db, const fs::path& cache_dir) {
    // Taking a failed read for an empty library would delete every image the library still uses.
    auto albums = read_ids(db, "SELECT id FROM albums");
    auto artists = albums ? read_ids(db, "SELECT id FROM artists")
                          : DbResult<std::unordered_set<std::int64_t>>();
    if (!albums || !artists) {
        KLOG_WARN(kScannerLogTarget, "Skipping orphan artwork removal: {}",
                  (!albums ? albums.error() : artists.error()).text());
        return 0;
    }
    std::error_code error;
    fs::directory_iterator entries(cache_dir, error);
    if (error) {
        return 0;
    }
    std::uint64_t removed = 0;
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (error) {
            break;
        }
        const std::string name = base::utf8_lossy(entries->path().filename().native());
        const bool album_image = name.starts_with("album_");
        bool orphan = false;
        if (album_image) {
            // The id runs to the next "_": "album_{id}.{ext}", the artwork pass's own name, never
            // yields one and is never removed.
            const std::string_view rest = std::string_view(name).substr(6);
            const auto id = base::parse_decimal<std::int64_t>(rest.substr(0, rest.find('_')));
            orphan = id && !albums->contains(*id);
        } else if (name.starts_with("artist_")) {
            const std::string_view rest = std::string_view(name).substr(7);
            const auto id = base::parse_decimal<std::int64_t>(rest.substr(0, rest.find('.')));
            orphan = id && !artists->contains(*id);
        }
        // unlink, not remove: a folder that happens to carry such a name is left alone.
        if (!orphan || ::unlink(entries->path().c_str()) != 0) {
            continue;
        }
        if (album_image) {
            KLOG_DEBUG(kScannerLogTarget, "Removed orphan album artwork: {}", name);
        } else {
            KLOG_DEBUG(kScannerLogTarget, "Removed orphan artist image: {}", name);
        }
        ++removed;
    }
    if (removed > 0) {
        KLOG_INFO(kScannerLogTarget, "Removed {} orphaned artwork files", removed);
    }
    return removed;
}

}  // namespace kestu::library
