// The removals of tracks whose files are gone.

#include "library/scanner/scan_internal.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <unordered_set>

#include "base/path.hpp"
#include "base/text.hpp"
#include "base/expected.hpp"
#include "base/log.hpp"
#include "library/database/database_detail.hpp"

namespace kestu::library {

namespace fs = std::filesystem;
namespace sqlite = base::sqlite;
using namespace scan_detail;

namespace {

// The answer a missing file gets from the system: only these say the file is not there. Every
// other failure (no access, a link loop, an I/O error) says nothing about the file.
enum class FileState { present, not_found, unknown };

FileState file_state(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        return FileState::present;
    }
    return errno == ENOENT || errno == ENOTDIR ? FileState::not_found : FileState::unknown;
}

// A folder that can be listed and holds no entry at all: what a mount point with nothing mounted
// on it looks like.
bool is_empty_folder(const std::string& path) {
    DIR* folder = ::opendir(path.c_str());
    if (folder == nullptr) {
        return false;
    }
    bool empty = true;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            empty = false;
            break;
        }
    }
    ::closedir(folder);
    return empty;
}

// The parent folder's text of a stored path, "" when it has none.
std::string parent_text(std::string_view path) {
    auto folder = folder_of_path(path);
    return folder ? *folder : std::string();
}

}  // namespace

std::uint64_t remove_missing_tracks(Database& db, std::int64_t library_id,
                                    const PathKeySet& present_files,
                                    std::span<const fs::path> kept_folders) {
    // Only the paths matter: the CUE tracks of one audio file share its path and are tested,
    // and deleted, once for all. The rows are read in table order (the order the library index
    // gives one library's rows) and made distinct here: SQLite's DISTINCT sorts every path of the
    // library in a temporary tree first.
    std::vector<std::string> stored;
    {
        const OnePassRead one_pass(db);
        auto statement = detail::connection_of(db).prepare(
            "SELECT path FROM tracks NOT INDEXED WHERE library_id = ?");
        if (!statement || !statement->bind_all(library_id)) {
            return 0;
        }
        PathKeySet distinct;
        std::string scratch;
        for (;;) {
            auto step = statement->step();
            if (!step) {
                return 0;
            }
            if (*step == sqlite::Step::done) {
                break;
            }
            const auto path = statement->row().get<std::string_view>(0);
            if (!path) {
                return 0;
            }
            const std::string_view text = *path;
            // The common case, a file this scan found, is settled without a copy of its path.
            if (!present_files.empty() &&
                present_files.contains(in_key_form(text) ? text
                                                         : std::string_view(scratch =
                                                                                path_key(text)))) {
                continue;
            }
            if (distinct.insert(text).second) {
                stored.emplace_back(text);
            }
        }
    }
    auto libraries = db.get_libraries();
    if (!libraries) {
        KLOG_DEBUG(kScannerLogTarget, "No missing tracks removed: {}", libraries.error().text());
        return 0;
    }
    std::vector<std::string> roots;
    for (const Library& library : *libraries) {
        if (library.id == library_id) {
            for (const fs::path& root : library.paths) {
                roots.push_back(trim_trailing_separators(root));
            }
        }
    }

    std::vector<std::string> kept;
    for (const fs::path& folder : kept_folders) {
        kept.push_back(trim_trailing_separators(folder));
    }

    std::unordered_map<std::string, bool> reachable;
    std::uint64_t removed = 0;
    for (const std::string& text : stored) {
        if (file_state(text) != FileState::not_found ||
            std::any_of(kept.begin(), kept.end(), [&](const std::string& folder) {
                return base::is_under(folder.empty() ? "/" : folder, text);
            })) {
            continue;
        }
        const auto root = std::find_if(roots.begin(), roots.end(), [&](const std::string& r) {
            return base::is_under(r.empty() ? "/" : r, text);
        });
        std::string folder =
            root != roots.end() ? (root->empty() ? "/" : *root) : parent_text(text);
        auto [known, inserted] = reachable.try_emplace(folder, false);
        if (inserted) {
            // An empty root is an unplugged drive's mount point as often as a folder emptied on
            // purpose: its tracks stay until the user removes the folder from the library.
            known->second = is_folder(folder) && (root == roots.end() || !is_empty_folder(folder));
        }
        if (!known->second) {
            KLOG_DEBUG(kScannerLogTarget, "Keeping {}: its folder {} cannot be reached", text,
                       folder);
            continue;
        }
        if (auto deleted = db.delete_track_by_path(text); deleted && *deleted) {
            ++removed;
        }
    }
    if (removed > 0) {
        KLOG_INFO(kScannerLogTarget, "Removed {} missing tracks from library", removed);
    }
    return removed;
}

DbResult<std::vector<std::string>> query_track_paths_under(Database& db, std::int64_t library_id,
                                                           const fs::path& folder) {
    const auto [lower, upper] = below_range(trim_trailing_separators(folder));
    const std::array<SqlParam, 3> params = {SqlParam(library_id), SqlParam(lower), SqlParam(upper)};
    // By the path index: the library's own index would read every track of the library.
    return db.query_texts(
        "SELECT path FROM tracks INDEXED BY idx_tracks_path WHERE library_id = ? AND path >= ? AND "
        "path < ?",
        params);
}

std::uint64_t remove_tracks_under_path(Database& db, const fs::path& path) {
    const std::string text = trim_trailing_separators(path);
    const auto [lower, upper] = below_range(text);
    auto deleted = db.execute("DELETE FROM tracks WHERE path = ? OR (path >= ? AND path < ?)", text,
                              lower, upper);
    if (!deleted) {
        KLOG_WARN(kScannerLogTarget, "Failed to delete tracks under {}: {}", path_text(path),
                  deleted.error().text());
        return 0;
    }
    if (*deleted > 0) {
        KLOG_INFO(kScannerLogTarget, "Removed {} tracks under stale path: {}", *deleted,
                  path_text(path));
    }
    return static_cast<std::uint64_t>(*deleted);
}

std::optional<std::string> unreachable_folder_notice(Database& db, std::int64_t library_id,
                                                     const fs::path& folder,
                                                     const ScanResult& scan) {
    if (!scan.walk_found_nothing) {
        return std::nullopt;
    }
    auto stored = query_track_paths_under(db, library_id, folder);
    if (!stored || stored->empty()) {
        return std::nullopt;
    }
    KLOG_WARN(kScannerLogTarget,
              "Kept {} tracks under {}: the folder holds no files, so it is taken to be empty "
              "or not mounted",
              stored->size(), path_text(folder));
    return fmt::format("The folder {} is empty or not mounted: its {} tracks were kept",
                       path_text(folder), stored->size());
}

std::uint64_t remove_missing_tracks_under(Database& db, std::int64_t library_id,
                                          const fs::path& folder, const ScanResult& scan) {
    if (scan.walk_cancelled) {
        KLOG_DEBUG(kScannerLogTarget, "The walk of {} was cancelled: no missing tracks removed",
                   path_text(folder));
        return 0;
    }
    if (scan.walk_found_nothing) {
        KLOG_DEBUG(kScannerLogTarget, "The walk of {} found no files: no missing tracks removed",
                   path_text(folder));
        return 0;
    }
    auto stored = query_track_paths_under(db, library_id, folder);
    if (!stored) {
        KLOG_WARN(kScannerLogTarget, "Failed to get track paths under {}: {}", path_text(folder),
                  stored.error().text());
        return 0;
    }
    std::unordered_set<std::string> found;
    found.reserve(scan.audio_files.size());
    for (const fs::path& path : scan.audio_files) {
        found.insert(path_key(path_text(path)));
    }
    std::vector<std::string> unseen;
    for (const fs::path& unlisted : scan.unlisted_folders) {
        unseen.push_back(path_key(path_text(unlisted)));
    }

    std::vector<std::string> missing;
    for (const std::string& path : *stored) {
        const std::string key = path_key(path);
        if (found.contains(key) ||
            std::any_of(
                unseen.begin(), unseen.end(),
                [&](const std::string& folder_key) { return base::is_under(folder_key, key); }) ||
            file_state(path) != FileState::not_found) {
            continue;
        }
        missing.push_back(path);
    }
    if (missing.empty()) {
        return 0;
    }

    const bool begun = begin_batch(db, "the removal of missing tracks");
    std::uint64_t removed = 0;
    for (const std::string& path : missing) {
        if (auto deleted = db.delete_track_by_path(path); deleted && *deleted) {
            ++removed;
        }
    }
    if (begun && commit_batch(db, "the removal of missing tracks")) {
        return 0;
    }
    if (removed > 0) {
        KLOG_INFO(kScannerLogTarget,
                  "Removed {} missing tracks under {} (set diff, {} on disk, {} in DB)", removed,
                  path_text(folder), scan.audio_files.size(), stored->size());
    }
    return removed;
}

}  // namespace kestu::library
