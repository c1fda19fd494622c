// The removals of tracks whose files are gone.

#include "library/scanner/scan_internal.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <unordered_map>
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

// The parent folder's text of a stored path, "" when it has none.
std::string parent_text(std::string_view path) {
    auto folder = folder_of_path(path);
    return folder ? *folder : std::string();
}

// The folder part of a path key, "/" for a file at the top, "" for a bare name.
std::string_view parent_of_key(std::string_view key) {
    const auto slash = key.rfind('/');
    if (slash == std::string_view::npos) {
        return {};
    }
    return key.substr(0, slash == 0 ? 1 : slash);
}

// Adds the folders above the path key to `folders`, nearest first, stopping at one already there
// (those above it are there too).
void add_folders_above(std::unordered_set<std::string>& folders, std::string_view key) {
    for (std::string_view folder = parent_of_key(key); !folder.empty();
         folder = parent_of_key(folder)) {
        if (!folders.emplace(folder).second || folder == "/") {
            return;
        }
    }
}

// The mount points of this process's mount namespace (the fifth field of each line of
// /proc/self/mountinfo, where a space, tab, newline or backslash is an octal escape), as path
// keys; none when the table cannot be read.
std::optional<std::unordered_set<std::string>> mounted_now() {
    std::ifstream table("/proc/self/mountinfo");
    if (!table) {
        return std::nullopt;
    }
    std::unordered_set<std::string> points;
    std::string line;
    while (std::getline(table, line)) {
        std::size_t start = 0;
        for (int field = 0; field < 4 && start != std::string::npos; ++field) {
            start = line.find(' ', start);
            if (start != std::string::npos) {
                ++start;
            }
        }
        if (start == std::string::npos) {
            continue;
        }
        const std::size_t end = std::min(line.find(' ', start), line.size());
        std::string point;
        for (std::size_t i = start; i < end; ++i) {
            const auto octal = [&](std::size_t at) { return line[at] >= '0' && line[at] <= '7'; };
            if (line[i] == '\\' && i + 3 < end + 1 && octal(i + 1) && octal(i + 2) &&
                octal(i + 3)) {
                point.push_back(static_cast<char>((line[i + 1] - '0') * 64 +
                                                  (line[i + 2] - '0') * 8 + (line[i + 3] - '0')));
                i += 3;
            } else {
                point.push_back(line[i]);
            }
        }
        points.insert(path_key(point));
    }
    return points;
}

std::string mount_points_key(std::int64_t library_id) {
    return fmt::format("library_{}_mount_points", library_id);
}

// The mount points the library's last scan saw, one path key a line.
std::vector<std::string> remembered_mount_points(Database& db, std::int64_t library_id) {
    std::vector<std::string> points;
    auto stored = db.get_setting(mount_points_key(library_id));
    if (!stored || !*stored) {
        return points;
    }
    for (std::string_view rest = **stored; !rest.empty();) {
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        if (end > 0) {
            points.emplace_back(rest.substr(0, end));
        }
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return points;
}

// The mount points of the last scan that are not mounted now; every one of them when the mount
// table cannot be read.
std::vector<std::string> unmounted_points(Database& db, std::int64_t library_id) {
    std::vector<std::string> points = remembered_mount_points(db, library_id);
    if (points.empty()) {
        return points;
    }
    if (const auto now = mounted_now()) {
        std::erase_if(points, [&](const std::string& point) { return now->contains(point); });
    }
    return points;
}

// Whether the library holds a track at or below the folder's path key.
bool holds_tracks_under(Database& db, std::int64_t library_id, const std::string& folder) {
    const auto [lower, upper] = below_range(folder == "/" ? std::string() : folder);
    auto found = db.query_texts(
        "SELECT path FROM tracks INDEXED BY idx_tracks_path WHERE library_id = ? AND (path = ? OR "
        "(path >= ? AND path < ?)) LIMIT 1",
        std::array<SqlParam, 4>{SqlParam(library_id), SqlParam(folder), SqlParam(lower),
                                SqlParam(upper)});
    return !found || !found->empty();  // a failed read keeps the point remembered
}

// Decides, by the rule scanner.hpp gives, which folder keeps a missing file. The decision is made
// once for each parent folder.
class RemovalGuard {
  public:
    RemovalGuard(Database& db, std::int64_t library_id, const ScanResult* scan)
        : unmounted_(unmounted_points(db, library_id)) {
        if (scan != nullptr) {
            showing_ = scan->audio_folders;
            for (const fs::path& folder : scan->unlisted_folders) {
                unlisted_.push_back(path_key(path_text(folder)));
            }
        }
    }

    // A file the system still shows: its folders show an audio file.
    void add_present(std::string_view key) { add_folders_above(showing_, key); }

    // The folder that keeps the missing file (a path key) below `top` (the path key of its root
    // or of the scanned folder), none when the file may go.
    std::optional<KeptFolder> keeper(std::string_view key, std::string_view top) {
        const std::string_view parent = parent_of_key(key);
        auto [known, inserted] = decided_.try_emplace(std::string(parent));
        if (inserted) {
            known->second = decide(parent, top);
        }
        return known->second;
    }

  private:
    std::optional<KeptFolder> decide(std::string_view parent, std::string_view top) {
        for (const std::string& folder : unlisted_) {
            if (base::is_under(folder, parent)) {
                return KeptFolder{folder, KeptFolder::Reason::unreadable};
            }
        }
        for (const std::string& point : unmounted_) {
            if (base::is_under(point, parent) || base::is_under(point, top)) {
                return KeptFolder{point, KeptFolder::Reason::empty_or_unmounted};
            }
        }
        if (!base::is_under(top, parent)) {
            return std::nullopt;
        }
        // From the top down: the first folder that shows no audio file decides.
        for (std::size_t end = top.size();;) {
            const std::string_view folder = parent.substr(0, end);
            if (!showing_.contains(std::string(folder))) {
                return judge_unshown(folder, folder.size() == top.size());
            }
            if (end >= parent.size()) {
                return std::nullopt;
            }
            end = std::min(parent.find('/', end + 1), parent.size());
        }
    }

    // A folder on a missing file's way that shows no audio file: kept unless it is gone below
    // the top.
    static std::optional<KeptFolder> judge_unshown(std::string_view folder, bool is_top) {
        const std::string text(folder);
        struct stat info {};
        if (::stat(text.c_str(), &info) == 0) {
            if (S_ISDIR(info.st_mode)) {
                return KeptFolder{text, KeptFolder::Reason::empty_or_unmounted};
            }
            return std::nullopt;  // a file now stands where the folder was
        }
        if (errno != ENOENT && errno != ENOTDIR) {
            return KeptFolder{text, KeptFolder::Reason::unreadable};
        }
        // A link that leads nowhere is a drive's way in as much as its mount point is.
        if (is_top || ::lstat(text.c_str(), &info) == 0) {
            return KeptFolder{text, KeptFolder::Reason::empty_or_unmounted};
        }
        return std::nullopt;
    }

    std::vector<std::string> unmounted_;
    std::vector<std::string> unlisted_;
    std::unordered_set<std::string> showing_;
    std::unordered_map<std::string, std::optional<KeptFolder>> decided_;
};

void note_kept(std::vector<KeptFolder>* kept, KeptFolder folder) {
    if (kept != nullptr &&
        std::none_of(kept->begin(), kept->end(),
                     [&](const KeptFolder& known) { return known.folder == folder.folder; })) {
        kept->push_back(std::move(folder));
    }
}

}  // namespace

namespace scan_detail {

std::unordered_set<std::string> folders_holding(const WalkedFiles& walked) {
    std::unordered_set<std::string> folders;
    std::string scratch;
    std::string last_parent;
    for (const auto* files : {&walked.audio, &walked.cue_sheets}) {
        for (const WalkedFile& file : *files) {
            const std::string_view key = key_of_text(file.text, scratch);
            const std::string_view parent = parent_of_key(key);
            if (parent == last_parent) {
                continue;  // the walk lists a folder's files together
            }
            last_parent = parent;
            add_folders_above(folders, key);
        }
    }
    return folders;
}

}  // namespace scan_detail

std::uint64_t remove_missing_tracks(Database& db, std::int64_t library_id, const ScanResult* scan,
                                    std::vector<KeptFolder>* kept) {
    static const PathKeySet kNone;
    const PathKeySet& present_files = scan != nullptr ? scan->present_files : kNone;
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
                roots.push_back(path_key(trim_trailing_separators(root)));
            }
        }
    }

    RemovalGuard guard(db, library_id, scan);
    std::vector<std::string> missing;
    for (std::string& text : stored) {
        switch (file_state(text)) {
            case FileState::present:
                guard.add_present(path_key(text));
                break;
            case FileState::not_found:
                missing.push_back(std::move(text));
                break;
            case FileState::unknown:
                break;
        }
    }

    std::unordered_map<std::string, bool> reachable;
    std::uint64_t removed = 0;
    for (const std::string& text : missing) {
        const std::string key = path_key(text);
        const auto root = std::find_if(roots.begin(), roots.end(), [&](const std::string& r) {
            return base::is_under(r.empty() ? "/" : r, key);
        });
        if (root != roots.end()) {
            if (auto keeper = guard.keeper(key, root->empty() ? "/" : *root)) {
                KLOG_DEBUG(kScannerLogTarget, "Keeping {}: its folder {} cannot be reached",
                           text, keeper->folder);
                note_kept(kept, std::move(*keeper));
                continue;
            }
        } else {
            // Under no root: its own folder must be there.
            const std::string folder = parent_text(text);
            auto [known, inserted] = reachable.try_emplace(folder, false);
            if (inserted) {
                known->second = is_folder(folder);
            }
            if (!known->second) {
                continue;
            }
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

std::optional<std::string> kept_folders_notice(Database& db, std::int64_t library_id,
                                               const std::vector<KeptFolder>& kept) {
    std::string notice;
    for (const KeptFolder& folder : kept) {
        auto stored = query_track_paths_under(db, library_id, folder.folder);
        const std::size_t tracks = stored ? stored->size() : 0;
        const bool unreadable = folder.reason == KeptFolder::Reason::unreadable;
        KLOG_WARN(kScannerLogTarget,
                  "Kept {} tracks under {}: the folder {}, so it is taken to be unreachable",
                  tracks, folder.folder,
                  unreadable ? "cannot be read" : "shows no audio file or is no longer mounted");
        if (!notice.empty()) {
            notice += "; ";
        }
        notice += fmt::format("The folder {} {}: its {} tracks were kept", folder.folder,
                              unreadable ? "cannot be read" : "is empty or not mounted", tracks);
    }
    if (notice.empty()) {
        return std::nullopt;
    }
    return notice;
}

void remember_mount_points(Database& db, std::int64_t library_id) {
    const auto now = mounted_now();
    auto libraries = db.get_libraries();
    if (!now || !libraries) {
        return;
    }
    std::vector<std::string> roots;
    for (const Library& library : *libraries) {
        if (library.id == library_id) {
            for (const fs::path& root : library.paths) {
                roots.push_back(path_key(trim_trailing_separators(root)));
            }
        }
    }
    std::vector<std::string> points;
    for (const std::string& point : *now) {
        if (point.find('\n') == std::string::npos &&
            std::any_of(roots.begin(), roots.end(),
                        [&](const std::string& root) { return base::is_under(root, point); })) {
            points.push_back(point);
        }
    }
    // One not mounted now stays while its tracks are kept: forgetting it would let the next scan
    // take the mount point that is gone for a folder the user deleted.
    for (std::string& point : remembered_mount_points(db, library_id)) {
        if (!now->contains(point) && holds_tracks_under(db, library_id, point)) {
            points.push_back(std::move(point));
        }
    }
    std::sort(points.begin(), points.end());
    std::string text;
    for (const std::string& point : points) {
        text += point;
        text += '\n';
    }
    const std::string key = mount_points_key(library_id);
    if (auto stored = db.get_setting(key); stored && (*stored ? **stored : "") == text) {
        return;
    }
    if (auto saved = db.set_setting(key, text); !saved) {
        KLOG_WARN(kScannerLogTarget, "Failed to remember the library's mount points: {}",
                  saved.error().text());
    }
}

bool near_unmounted_point(Database& db, const fs::path& path) {
    auto libraries = db.get_libraries();
    if (!libraries) {
        return false;
    }
    const std::string key = path_key(path_text(path));
    return std::any_of(libraries->begin(), libraries->end(), [&](const Library& library) {
        const std::vector<std::string> points = unmounted_points(db, library.id);
        return std::any_of(points.begin(), points.end(), [&](const std::string& point) {
            return base::is_under(point, key) || base::is_under(key, point);
        });
    });
}

std::uint64_t remove_missing_tracks_under(Database& db, std::int64_t library_id,
                                          const fs::path& folder, const ScanResult& scan,
                                          std::vector<KeptFolder>* kept) {
    if (scan.walk_cancelled) {
        KLOG_DEBUG(kScannerLogTarget, "The walk of {} was cancelled: no missing tracks removed",
                   path_text(folder));
        return 0;
    }
    auto stored = query_track_paths_under(db, library_id, folder);
    if (!stored) {
        KLOG_WARN(kScannerLogTarget, "Failed to get track paths under {}: {}", path_text(folder),
                  stored.error().text());
        return 0;
    }
    RemovalGuard guard(db, library_id, &scan);
    std::unordered_set<std::string> found;
    found.reserve(scan.audio_files.size());
    for (const fs::path& path : scan.audio_files) {
        guard.add_present(*found.insert(path_key(path_text(path))).first);
    }

    const std::string top = path_key(trim_trailing_separators(folder));
    std::vector<std::string> missing;
    for (const std::string& path : *stored) {
        const std::string key = path_key(path);
        if (found.contains(key) || file_state(path) != FileState::not_found) {
            continue;
        }
        if (auto keeper = guard.keeper(key, top.empty() ? "/" : top)) {
            note_kept(kept, std::move(*keeper));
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
