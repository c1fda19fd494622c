// The M3U commands: import one M3U file or every M3U file of a folder as new playlists, and
// export a playlist as an extended M3U file.
#include "app/commands/m3u.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <system_error>
#include <unordered_map>

#include "app/commands/library.hpp"
#include "app/state.hpp"
#include "base/expected.hpp"
#include "base/log.hpp"
#include "base/os_error.hpp"
#include "base/regular_file.hpp"
#include "base/text.hpp"
#include "library/playlists/m3u.hpp"

namespace kestu::app::commands {

namespace fs = std::filesystem;

namespace {

using library::Database;
using library::Track;

// Moves playlists between M3U files and the library database. Both import commands end in
// import_file, which parses the file and resolves its paths before it takes the database lock,
// then looks up tracks, creates the playlist and appends to it inside one transaction. The single
// import hands a failure back to the caller, while the folder import logs it and goes on with the
// next file. Export runs the other way: it reads the playlist's tracks, builds the whole text with
// m3u_text, and only then opens the output file.
struct ImportResult {
    std::int64_t playlist_id = 0;
    std::uint32_t tracks_added = 0;
    std::vector<std::string> missing_paths;

    // The missing count is taken from the list itself, so the two cannot disagree; tracks_added
    // plus that count equals the number of entries in the file.
    json::OrderedJson to_json() const {
        json::OrderedJson object = json::OrderedJson::object();
        object["playlist_id"] = playlist_id;
        object["tracks_added"] = tracks_added;
        object["tracks_missing"] = missing_paths.size();
        object["missing_paths"] = missing_paths;
        return object;
    }
};

// A path compared as paths are, component by component ("/a//b" is "/a/b"), as one text.
std::string path_key(const fs::path& path) {
    // The NUL after each component keeps the boundaries in the key: without it "/a/bc" and "/ab/c"
    // would give the same text. Nothing is resolved, so "." and ".." remain components like
    // others.
    std::string key;
    for (const fs::path& part : path) {
        key.append(part.native());
        key.push_back('\0');
    }
    return key;
}

// The name a file gives its playlist: its stem, or "Imported Playlist" when it has none that is
// text.
std::string name_from_file(const fs::path& m3u) {
    // A path that ends in a separator has an empty file name, which leaves no stem to use.
    const fs::path file_name = m3u.filename();
    if (file_name.empty())
        return "Imported Playlist";
    // Only the last extension goes: "Mix.v2.m3u" gives "Mix.v2". A file called just ".m3u" keeps
    // that as its stem, since a leading dot starts no extension.
    std::string stem = file_name.stem().string();
    if (stem.empty() || !base::is_valid_utf8(stem))
        return "Imported Playlist";
    return stem;
}

// How a playlist's name is chosen: as given, or from the file's name.
using NameChoice = std::optional<std::string>;

// Reads one file and makes it a playlist, in one transaction: either the playlist with every
// entry that could be added exists afterwards, or nothing of it.
std::expected<ImportResult, std::string> import_file(AppState& state, const fs::path& m3u,
                                                     const NameChoice& given_name) {
    // File reading and path resolution come before the lock, so a slow disk does not keep other
    // commands from the database.
    auto parsed = library::parse_m3u(m3u);
    if (!parsed)
        return std::unexpected(fmt::format("Failed to parse M3U file: {}", parsed.error().text()));
    // Relative entries are resolved against the file's own folder; a bare "list.m3u" has no parent
    // path, so the current folder serves.
    const std::string base_folder =
        m3u.has_parent_path() ? library::path_text(m3u.parent_path()) : std::string(".");
    std::vector<fs::path> resolved;
    resolved.reserve(parsed->entries.size());
    for (const library::M3uEntry& entry : parsed->entries)
        resolved.push_back(library::resolve_m3u_entry_path(base_folder, entry.path));

    auto db = state.db.lock();
    // The immediate kind takes SQLite's write lock at the start, so no other connection can take
    // the chosen name between unique_playlist_name and create_playlist. An error returned by any
    // KESTU_TRY in the body abandons the new playlist too.
    auto imported = db->transaction(
        [&]() -> library::DbResult<ImportResult> {
            auto found = db->get_tracks_by_paths(resolved);
            KESTU_TRY(found);
            auto name = db->unique_playlist_name(given_name ? *given_name : name_from_file(m3u));
            KESTU_TRY(name);
            auto id = db->create_playlist(*name, std::nullopt);
            KESTU_TRY(id);
            ImportResult result;
            result.playlist_id = *id;
            // Of the CUE tracks sharing one audio file, the first stands for the file.
            std::unordered_map<std::string, std::int64_t> track_of;
            track_of.reserve(found->size());
            for (const Track& track : *found)
                track_of.emplace(path_key(track.path), track.id);
            // Each entry's track, none for an entry that matches no track.
            std::vector<std::int64_t> matched;
            // Runs parallel to `resolved`, while `matched` holds hits only. For entries A, X, B
            // with X unknown, this becomes true, false, true and `matched` holds the ids of A and
            // B.
            std::vector<bool> entry_matched;
            entry_matched.reserve(resolved.size());
            for (const fs::path& path : resolved) {
                const auto track = track_of.find(path_key(path));
                entry_matched.push_back(track != track_of.end());
                if (track != track_of.end())
                    matched.push_back(track->second);
            }
            // The loop below relies on one result per id in `matched`, in the same order.
            auto appends = db->append_tracks_to_playlist(*id, matched);
            KESTU_TRY(appends);
            auto append = appends->begin();
            for (std::size_t i = 0; i < resolved.size(); ++i) {
                // The order of the operands matters: the iterator advances only for a matched
                // entry, which keeps it in step with `matched`. In the A, X, B example it is read
                // for A, left alone for X, and read again for B.
                if (entry_matched[i] && *append++) {
                    ++result.tracks_added;
                    continue;
                }
                // The iterator has already moved past the failed result, hence std::prev. An entry
                // without a track gets no log line, but both kinds are reported as missing.
                if (entry_matched[i])
                    KLOG_WARN(kLogTarget, "Failed to add {} to imported playlist {}: {}",
                              library::path_text(resolved[i]), *name,
                              std::prev(append)->error().text());
                result.missing_paths.push_back(library::path_text(resolved[i]));
            }
            return result;
        },
        base::sqlite::TransactionKind::immediate);
    if (!imported)
        return std::unexpected(imported.error().text());
    return std::move(*imported);
}

Result playlist_import_m3u(AppState& state, const Args& args) {
    auto m3u_path = args.required_path("m3uPath");
    if (!m3u_path)
        return std::unexpected(m3u_path.error());
    auto playlist_name = args.optional<std::string>("playlistName");
    if (!playlist_name)
        return std::unexpected(playlist_name.error());
    auto imported = import_file(state, fs::path(*m3u_path), *playlist_name);
    if (!imported)
        return std::unexpected(to_command_error(std::move(imported.error())));
    return imported->to_json();
}

// Letter case is ignored, so "LIST.M3U8" counts as well.
bool is_m3u_name(const fs::path& file_name) {
    const std::string extension = base::to_lower_ascii(file_name.extension().native());
    return extension == ".m3u" || extension == ".m3u8";
}

// Looks at the folder's direct entries only, in the unspecified order of the directory iterator.
// Each file has its own transaction, so playlists already imported stay even when the listing
// fails later and the command answers with an error.
Result playlist_import_m3u_folder(AppState& state, const Args& args) {
    auto folder = args.required_path("folderPath");
    if (!folder)
        return std::unexpected(folder.error());
    std::error_code error;
    fs::directory_iterator entries(fs::path(*folder), error);
    if (error)
        return std::unexpected(
            to_command_error(fmt::format("Failed to read folder: {}", base::os_error_text(error))));
    json::OrderedJson results = json::OrderedJson::array();
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (error)
            return std::unexpected(to_command_error(base::os_error_text(error)));
        const fs::path& path = entries->path();
        if (!is_m3u_name(path.filename()))
            continue;
        auto imported = import_file(state, path, std::nullopt);
        if (!imported) {
            // One unreadable file does not stop the others.
            KLOG_WARN(kLogTarget, "Skipped {}: {}", library::path_text(path), imported.error());
            continue;
        }
        results.push_back(imported->to_json());
    }
    // A failed increment leaves the end iterator, which also ends the loop; this check tells a
    // listing that broke off from one that finished.
    if (error)
        return std::unexpected(to_command_error(base::os_error_text(error)));
    return results;
}

// The path below `folder`, when `path` lies inside it (compared component by component).
std::optional<std::string> path_below(const fs::path& path, const fs::path& folder) {
    // Both paths are walked side by side. Below "/music", "/music/a/b.mp3" leaves "a/b.mp3", while
    // "/music2/b.mp3" differs at the first named component and gives none.
    auto at = path.begin();
    for (const fs::path& part : folder) {
        if (part.empty())
            continue;  // a trailing separator
        if (at == path.end() || *at != part)
            return std::nullopt;
        ++at;
    }
    std::string rest;
    for (; at != path.end(); ++at) {
        if (!rest.empty())
            rest += '/';
        rest += library::path_text(*at);
    }
    // A path equal to the folder has nothing below it, and an empty line would name no file.
    if (rest.empty())
        return std::nullopt;
    return rest;
}

// Each break character becomes one space, so "\r\n" turns into two and the length stays the same.
std::string single_line(std::string text) {
    for (char& c : text) {
        if (c == '\n' || c == '\r')
            c = ' ';
    }
    return text;
}

Result playlist_export_m3u(AppState& state, const Args& args) {
    auto playlist_id = args.required<std::int64_t>("playlistId");
    if (!playlist_id)
        return std::unexpected(playlist_id.error());
    auto output_path = args.required_path("outputPath");
    if (!output_path)
        return std::unexpected(output_path.error());
    auto relative_paths = args.required<bool>("relativePaths");
    if (!relative_paths)
        return std::unexpected(relative_paths.error());

    auto db = state.db.lock();
    auto tracks = db->get_playlist_tracks(*playlist_id);
    if (!tracks)
        return db_failure(tracks.error());
    const fs::path output(*output_path);
    std::optional<fs::path> relative_to;
    if (*relative_paths)
        relative_to = output.has_parent_path() ? output.parent_path() : fs::path(".");
    // The text is complete before the output is opened, so a failed query leaves an existing file
    // untouched.
    const std::string text = m3u_text(*tracks, relative_to);

    auto failed = [](const base::FileError& error) {
        return std::unexpected<Failure>(to_command_error(fmt::format(
            "Failed to export M3U file: {}", library::M3uError::file(error).text())));
    };
    auto file = base::open_regular_file(output, base::OpenFor::replacing);
    if (!file)
        return failed(file.error());
    if (auto written = base::write_all(file->get(), text); !written)
        return failed(written.error());
    // Some systems report a failed write only at close, so the export counts as done only after
    // this succeeds.
    if (const int closed = file->close(); closed != 0)
        return failed(base::FileError{closed});
    return static_cast<std::uint32_t>(tracks->size());
}

}  // namespace

std::string m3u_text(std::span<const Track> tracks, const std::optional<fs::path>& relative_to) {
    std::string text = "#EXTM3U\n";
    for (const Track& track : tracks) {
        const std::string title =
            track.artist ? fmt::format("{} - {}", *track.artist, track.title) : track.title;
        // The division drops the fraction: 215900 ms is written as 215.
        text +=
            fmt::format("#EXTINF:{},{}\n", track.duration.as_millis() / 1000, single_line(title));
        std::optional<std::string> below;
        if (relative_to)
            below = path_below(track.path, *relative_to);
        // A track outside the folder falls back to its full path, so one file can mix both forms.
        text += below ? *below : library::path_text(track.path);
        text += '\n';
    }
    return text;
}

std::vector<std::string> export_file_names(std::span<const std::string> playlist_names) {
    std::vector<std::string> names;
    std::set<std::string> taken;
    for (const std::string& playlist_name : playlist_names) {
        std::string base = playlist_name;
        for (char& c : base) {
            // Seen as unsigned, the bytes of non-ASCII UTF-8 characters are 0x80 or more and pass
            // unchanged; as signed values they would fall below 0x20.
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 0x20 || byte == 0x7F ||
                std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos)
                c = '_';
        }
        std::string name = base + ".m3u";
        // Clashes are checked after the replacement, so "a/b" and "a:b" become "a_b.m3u" and "a_b
        // (2).m3u". A suffixed name is reserved as well: for "Mix", "Mix", "Mix (2)" the last one
        // becomes "Mix (2) (2).m3u".
        for (int n = 2; !taken.insert(name).second; ++n)
            name = fmt::format("{} ({}).m3u", base, n);
        names.push_back(std::move(name));
    }
    return names;
}

void register_m3u_commands(Registry& registry) {
    registry.at_once("playlist_import_m3u", playlist_import_m3u);
    registry.at_once("playlist_import_m3u_folder", playlist_import_m3u_folder);
    registry.at_once("playlist_export_m3u", playlist_export_m3u);
}

}  // namespace kestu::app::commands
