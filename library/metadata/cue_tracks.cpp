/*
 * Turns a CUE sheet into one Track record for each TRACK under its first FILE. The sheet is parsed
 * and its audio file located, then the tracks become entries whose ends can be filled in only once
 * the next start is known. After that the audio file is read a single time, and its record becomes
 * a template that is copied for each entry and overlaid with the entry's own values. Failures of
 * the sheet, the audio file and the system call end the call through one error type that holds
 * whichever occurred.
 */
#include "library/metadata/cue_tracks.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

#include "base/decimal.hpp"
#include "base/expected.hpp"
#include "base/log.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"
#include "library/metadata/cue_audio_file.hpp"
#include "library/metadata/tag_fields.hpp"

namespace kestu::library {

namespace {

constexpr std::string_view kTarget = "kestu_library::scanner";

// One sheet track between parsing and the final record. An empty end means that the track runs to
// the end of the audio.
struct TrackEntry {
    std::optional<std::string> title;
    std::optional<std::string> performer;
    core::Duration start;
    std::optional<core::Duration> end;
    std::uint32_t number = 0;
};

}  // namespace

std::string CueTracksError::text() const {
    if (const auto* cue = std::get_if<CueError>(&error_)) {
        return cue->text();
    }
    if (const auto* metadata = std::get_if<MetadataError>(&error_)) {
        return metadata->text();
    }
    // The two checks above leave only the system error; with a further alternative in the variant,
    // this std::get would throw for it.
    return base::os_error_text(std::get<std::error_code>(error_));
}

std::expected<std::vector<Track>, CueTracksError> cue_to_virtual_tracks(
    const std::filesystem::path& sheet_path, std::int64_t library_id) {
    // A lambda is needed because extract_metadata is overloaded, so its bare name could not be
    // turned into a MetadataProbe.
    return cue_to_virtual_tracks(sheet_path, library_id,
                                 [](const std::filesystem::path& path, std::int64_t id) {
                                     return extract_metadata(path, id);
                                 });
}

std::expected<std::vector<Track>, CueTracksError> cue_to_virtual_tracks(
    const std::filesystem::path& sheet_path, std::int64_t library_id,
    const MetadataProbe& read_audio) {
    // A bare name such as "disc.cue" has an empty parent path, so the current directory stands in
    // for it.
    const std::filesystem::path folder =
        sheet_path.has_parent_path() ? sheet_path.parent_path() : std::filesystem::path(".");

    auto sheet = read_cue_sheet(sheet_path);
    KESTU_TRY(sheet);
    if (sheet->files.empty()) {
        return std::unexpected(CueError::no_audio_file());
    }
    // Later FILE entries are ignored, even when this one has no tracks. The reference points into
    // the sheet, which must stay alive and unchanged while it is used.
    const CueFile& file = sheet->files.front();
    auto audio_path = resolve_cue_audio_file(folder, file.name);
    KESTU_TRY(audio_path);

    std::vector<TrackEntry> entries;
    entries.reserve(file.tracks.size());
    std::set<std::uint32_t> numbers;
    for (std::size_t position = 0; position < file.tracks.size(); ++position) {
        const CueTrack& track = file.tracks[position];
        TrackEntry entry;
        // A number that does not parse falls back to the 1-based position: "AA" as the second
        // track becomes 2, which can collide with a track written "02".
        entry.number = base::parse_decimal<std::uint32_t>(track.number)
                           .value_or(static_cast<std::uint32_t>(position + 1));
        // A track starts at its first INDEX 01; its pregap (INDEX 00) is left to the track
        // before, which ends where this one starts.
        const auto start = std::find_if(track.indexes.begin(), track.indexes.end(),
                                        [](const CueIndex& index) { return index.number == "01"; });
        // The match is on the exact text, so an index written "1" does not count as a start. One
        // track without a start fails the whole sheet.
        if (start == track.indexes.end()) {
            return std::unexpected(CueError::parse(
                track.unreadable_start
                    ? fmt::format("Track {} has no readable INDEX 01: {}", track.number,
                                  *track.unreadable_start)
                    : fmt::format("Track {} has no INDEX 01", track.number)));
        }
        entry.start = start->time;
        entry.title = track.title;
        entry.performer = track.performer;
        if (!numbers.insert(entry.number).second) {
            // Stored under the same number, the later track replaces the earlier one.
            KLOG_WARN(kTarget, "CUE sheet {} lists track number {} more than once",
                      base::utf8_lossy(sheet_path.native()), entry.number);
        }
        entries.push_back(std::move(entry));
    }
    if (entries.empty()) {
        return std::unexpected(CueError::no_tracks());
    }
    // Ends follow sheet order, not track numbers. The last entry keeps no end.
    for (std::size_t i = 0; i + 1 < entries.size(); ++i) {
        entries[i].end = entries[i + 1].start;
    }

    // Read only after the sheet has passed its checks, so a faulty sheet costs no audio read.
    auto audio = read_audio(*audio_path, library_id);
    KESTU_TRY(audio);
    struct stat sheet_info {};
    if (::stat(sheet_path.c_str(), &sheet_info) != 0) {
        return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    const std::int64_t sheet_modified_at =
        sheet_info.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(sheet_info.st_mtim.tv_sec);

    // Each track is the audio file's record, its stream and the tags of the whole disc, with
    // what the sheet gives it in place of the file's own tags.
    Track shared = std::move(*audio);
    // Clearing comes before the assignments below, so that it cannot wipe what they set.
    clear_fields_cue_tracks_do_not_share(shared);
    shared.id = 0;
    shared.path = *audio_path;
    shared.library_id = library_id;
    // The sheet's time replaces the audio file's, so an edit to the sheet alone changes the
    // records' modification time.
    shared.modified_at = sheet_modified_at;
    shared.album = sheet->title;
    shared.album_artist = sheet->performer;
    shared.disc_number = 1;
    shared.cue_sheet_path = sheet_path;
    const core::Duration audio_duration = shared.duration;

    std::vector<Track> tracks;
    tracks.reserve(entries.size());
    for (TrackEntry& entry : entries) {
        Track& track = tracks.emplace_back(shared);
        // The fallback uses the parsed number, so "07" gives "Track 7". The title is moved out,
        // which is fine as each entry is visited once.
        track.title = entry.title ? std::move(*entry.title) : fmt::format("Track {}", entry.number);
        // An empty PERFORMER still counts as present and keeps the disc's performer from being
        // used.
        track.artist = entry.performer ? entry.performer : sheet->performer;
        track.track_number = entry.number;
        // Saturating: a track whose successor starts earlier, or that starts past the end of the
        // audio, lasts zero.
        track.duration = entry.end ? *entry.end - entry.start : audio_duration - entry.start;
        track.cue_track_number = entry.number;
        track.cue_start_ms = entry.start.as_millis();
        if (entry.end) {
            track.cue_end_ms = entry.end->as_millis();
        }
    }
    return tracks;
}

}  // namespace kestu::library
