#pragma once

// The records that library rows become, how a query row maps to each, and their JSON forms.
//
// JSON forms are compact objects with every key present, in field order; an absent value is
// null, a duration is a number of seconds with fraction (2 s is 2.0), a path is its text. A path
// or text that is not valid UTF-8 is written with U+FFFD in place of each bad sequence: no list
// answer fails because of one odd file name.

#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "core/duration.hpp"
#include "library/database/columns.hpp"

namespace kestu::library {

// The error of every library database operation: a SQLite failure or a row-mapping failure.
// text() gives the fixed texts that callers log or answer.
using DatabaseError = base::sqlite::Error;
template <class T>
using DbResult = std::expected<T, DatabaseError>;

// One bound parameter whose type is known only at run time.
using SqlParam = base::sqlite::Value;

// Stored track path text to that row's modified_at (Unix seconds).
using PathTimeMap = std::unordered_map<std::string, std::int64_t>;

// ---- Path texts ----
//
// Paths are stored and compared as text. "/" is the only separator.

// The path's text, each ill-formed UTF-8 sequence replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The parent folder's text: "/a/b.flac" gives "/a", "/a.flac" gives "/", a bare name "a.flac"
// gives "" (the empty parent), and "/" or "" give none. Trailing separators are ignored.
std::optional<std::string> folder_of_path(std::string_view path);

// The last component: "/a/b.flac" gives "b.flac"; "/" and "" give none.
std::optional<std::string> file_name_of_path(std::string_view path);

// The path text without any trailing "/"; a path of separators only gives "".
std::string trim_trailing_separators(const std::filesystem::path& path);
std::string trim_trailing_separators(std::string_view path);

// The compact JSON array holding the one path as a string, or an error when the path is not
// valid UTF-8.
std::expected<std::string, json::Error> single_path_json(const std::filesystem::path& path);

// "[]".
std::string empty_path_list_json();

// ---- Records ----

// What a query row's value becomes in a record where it is not read as the member's own type (the
// `Convert` of columns::Selected).
namespace row_values {

// The text with each ill-formed UTF-8 sequence replaced by U+FFFD, as path_text gives a path.
std::string valid_utf8_text(std::string text);
// The folder of a sample track path (folder_of_path); none without a path.
std::optional<std::string> folder_of_sample_path(const std::optional<std::string>& path);
// A flag stored as a signed 32-bit integer: non-zero is true.
bool nonzero(std::int32_t value);
// A JSON array of path strings; anything else reads as an empty list and never fails the row.
std::vector<std::filesystem::path> path_list(const std::string& text);
// A count or sum of non-negative columns; a negative sum of odd data is 0.
std::uint64_t non_negative(std::int64_t value);
// A sum of durations in milliseconds, read as non_negative does.
core::Duration millis_sum(std::int64_t value);

}  // namespace row_values

// One row of `tracks`: an audio file, or one track of a CUE sheet (which then shares `path` with
// the other tracks of its audio file and has cue_sheet_path, cue_track_number, cue_start_ms set).
struct Track {
    std::int64_t id = 0;
    std::filesystem::path path;
    std::string title;
    std::optional<std::string> artist;
    std::optional<std::string> album;
    std::optional<std::string> album_artist;
    std::optional<std::int64_t> album_id;
    std::optional<std::int64_t> artist_id;
    std::optional<std::uint32_t> track_number;
    std::optional<std::uint32_t> disc_number;
    std::optional<std::uint32_t> year;
    std::optional<std::string> genre;
    core::Duration duration;  // column duration_ms, JSON key "duration"
    std::uint32_t sample_rate = 0;
    std::uint8_t bit_depth = 0;
    std::uint8_t channels = 0;
    std::optional<std::uint32_t> bitrate;
    std::string codec;
    std::uint64_t file_size = 0;
    std::int64_t library_id = 0;
    std::int64_t added_at = 0;
    std::int64_t modified_at = 0;
    std::uint32_t play_count = 0;
    std::optional<std::int64_t> last_played;
    std::optional<std::uint8_t> rating;
    std::optional<std::filesystem::path> cue_sheet_path;
    std::optional<std::uint32_t> cue_track_number;
    std::optional<std::uint64_t> cue_start_ms;
    std::optional<std::uint64_t> cue_end_ms;  // none for the last track of a sheet

    // Any row that carries the columns of `tracks` (kTrackColumns), each looked up by name (ASCII
    // case ignored, first match), so SELECT * and t.* rows map. A missing column, a wrong SQL type
    // or a value outside the field's range fails.
    static DbResult<Track> from_row(const base::sqlite::Row& row);

    bool operator==(const Track&) const = default;
};

// The columns of `tracks`, in table order, which is also the order of a track's JSON fields.
// A stored track field is its member above and its entry here; a field read from the tags names
// its keys in its entry, and both tag readers and the CUE tracks walk those. A column added later
// stands at the end: an open adds the declared columns that a stored table lacks, in this order,
// so it must allow NULL or have a default; the next scan then reads every file again to fill it.
inline constexpr std::tuple kTrackColumns{
    columns::Column<&Track::id, columns::Write::never>{"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
    columns::Column<&Track::path, columns::Write::insert>{"path", "TEXT NOT NULL"},
    columns::Column<&Track::title, columns::Write::update>{
        "title", "TEXT NOT NULL", {}, {.taglib = {"TITLE"}, .ffmpeg = {"title"}, .cue = false}},
    columns::Column<&Track::artist, columns::Write::update>{
        "artist", "TEXT", {}, {.taglib = {"ARTIST"}, .ffmpeg = {"artist", "ARTIST"}, .cue = false}},
    columns::Column<&Track::album, columns::Write::update>{
        "album", "TEXT", {}, {.taglib = {"ALBUM"}, .ffmpeg = {"album", "ALBUM"}, .cue = false}},
    columns::Column<&Track::album_artist, columns::Write::update>{
        "album_artist",
        "TEXT",
        {},
        {.taglib = {"ALBUMARTIST"},
         .ffmpeg = {"album_artist", "ALBUMARTIST", "WM/AlbumArtist"},
         .cue = false}},
    columns::Column<&Track::album_id, columns::Write::update>{"album_id",
                                                              "INTEGER REFERENCES albums(id)"},
    columns::Column<&Track::artist_id, columns::Write::update>{"artist_id",
                                                               "INTEGER REFERENCES artists(id)"},
    columns::Column<&Track::track_number, columns::Write::update>{
        "track_number",
        "INTEGER",
        {},
        {.taglib = {"TRACKNUMBER"},
         .ffmpeg = {"track", "TRACKNUMBER", "WM/TrackNumber"},
         .text = columns::TagText::number,
         .cue = false}},
    columns::Column<&Track::disc_number, columns::Write::update>{
        "disc_number",
        "INTEGER",
        {},
        {.taglib = {"DISCNUMBER"},
         .ffmpeg = {"disc", "DISCNUMBER", "WM/PartOfSet"},
         .text = columns::TagText::number,
         .cue = false}},
    // A YEAR item that reads as no year does not fall back to the recording date.
    columns::Column<&Track::year, columns::Write::update>{
        "year",
        "INTEGER",
        {},
        {.taglib = {"YEAR", "DATE"},
         .ffmpeg = {"date", "DATE", "year", "YEAR", "WM/Year"},
         .text = columns::TagText::year,
         .cue = false}},
    columns::Column<&Track::genre, columns::Write::update>{
        "genre",
        "TEXT",
        {},
        {.taglib = {"GENRE"}, .ffmpeg = {"genre", "GENRE", "WM/Genre"}, .cue = false}},
    columns::Column<&Track::duration, columns::Write::update>{"duration_ms", "INTEGER NOT NULL",
                                                              "duration"},
    columns::Column<&Track::sample_rate, columns::Write::update>{"sample_rate", "INTEGER NOT NULL"},
    columns::Column<&Track::bit_depth, columns::Write::update>{"bit_depth", "INTEGER NOT NULL"},
    columns::Column<&Track::channels, columns::Write::update>{"channels", "INTEGER NOT NULL"},
    columns::Column<&Track::bitrate, columns::Write::update>{"bitrate", "INTEGER"},
    columns::Column<&Track::codec, columns::Write::update>{"codec", "TEXT NOT NULL"},
    columns::Column<&Track::file_size, columns::Write::update>{"file_size", "INTEGER NOT NULL"},
    columns::Column<&Track::library_id, columns::Write::insert>{
        "library_id", "INTEGER NOT NULL REFERENCES libraries(id)"},
    columns::Column<&Track::added_at, columns::Write::never>{
        "added_at", "INTEGER NOT NULL DEFAULT (strftime('%s', 'now'))"},
    columns::Column<&Track::modified_at, columns::Write::update>{"modified_at", "INTEGER NOT NULL"},
    columns::Column<&Track::play_count, columns::Write::never>{"play_count",
                                                               "INTEGER NOT NULL DEFAULT 0"},
    columns::Column<&Track::last_played, columns::Write::never>{"last_played", "INTEGER"},
    columns::Column<&Track::rating, columns::Write::never>{"rating", "INTEGER"},
    columns::Column<&Track::cue_sheet_path, columns::Write::update>{"cue_sheet_path", "TEXT"},
    // Part of the conflict key with the path, so never updated.
    columns::Column<&Track::cue_track_number, columns::Write::insert>{"cue_track_number",
                                                                      "INTEGER"},
    columns::Column<&Track::cue_start_ms, columns::Write::update>{"cue_start_ms", "INTEGER"},
    columns::Column<&Track::cue_end_ms, columns::Write::update>{"cue_end_ms", "INTEGER"},
};

// What the search index reads of a track: its id and the texts it makes words of, the path as
// path_text gives it. Read without the rest of the row, which a large library pays for.
struct TrackSearchText {
    std::int64_t id = 0;
    std::string path;
    std::string title;
    std::optional<std::string> artist;
    std::optional<std::string> album;
    std::optional<std::string> genre;

    static TrackSearchText of(const Track& track);
    // The columns of kTrackSearchTextColumns, by position.
    static DbResult<TrackSearchText> from_row(const base::sqlite::Row& row);

    bool operator==(const TrackSearchText&) const = default;
};

// The columns of `tracks` the search index reads; the path as path_text gives a Track's.
inline constexpr std::tuple kTrackSearchTextColumns{
    columns::Selected<&TrackSearchText::id>{"id"},
    columns::Selected<&TrackSearchText::path, row_values::valid_utf8_text>{"path"},
    columns::Selected<&TrackSearchText::title>{"title"},
    columns::Selected<&TrackSearchText::artist>{"artist"},
    columns::Selected<&TrackSearchText::album>{"album"},
    columns::Selected<&TrackSearchText::genre>{"genre"},
};

struct Album {
    std::int64_t id = 0;
    std::string title;
    std::optional<std::int64_t> artist_id;
    std::optional<std::string> artist_name;
    std::optional<std::uint32_t> year;
    std::optional<std::string> genre;
    std::uint32_t track_count = 0;
    core::Duration duration;  // sum of its tracks
    std::optional<std::filesystem::path> artwork_path;
    std::optional<std::string> folder_path;  // the folder of its smallest track path
    std::uint32_t group_count = 1;           // folder groups; 1 when not computed

    // The columns of kAlbumColumns, by position; group_count stays 1.
    static DbResult<Album> from_row(const base::sqlite::Row& row);

    bool operator==(const Album&) const = default;
};

// An album row: `a` is the album, `ar` its artist and `t` its tracks, grouped by album.
inline constexpr std::tuple kAlbumColumns{
    columns::Selected<&Album::id>{"a.id"},
    columns::Selected<&Album::title>{"a.title"},
    columns::Selected<&Album::artist_id>{"a.artist_id"},
    columns::Selected<&Album::artist_name>{"ar.name as artist_name"},
    columns::Selected<&Album::year>{"a.year"},
    columns::Selected<&Album::genre>{"a.genre"},
    columns::Selected<&Album::artwork_path>{"a.artwork_path"},
    columns::Selected<&Album::track_count>{"COUNT(t.id) as track_count"},
    columns::Selected<&Album::duration>{"COALESCE(SUM(t.duration_ms), 0) as total_duration"},
    columns::Selected<&Album::folder_path, row_values::folder_of_sample_path>{
        "MIN(t.path) as sample_track_path"},
};

struct Artist {
    std::int64_t id = 0;
    std::string name;
    std::optional<std::string> sort_name;
    std::optional<std::filesystem::path> image_path;
    std::uint32_t album_count = 0;
    std::uint32_t track_count = 0;

    // The columns of kArtistColumns, by position.
    static DbResult<Artist> from_row(const base::sqlite::Row& row);

    bool operator==(const Artist&) const = default;
};

// An artist row: `a` is the artist and `t` its tracks, grouped by artist.
inline constexpr std::tuple kArtistColumns{
    columns::Selected<&Artist::id>{"a.id"},
    columns::Selected<&Artist::name>{"a.name"},
    columns::Selected<&Artist::sort_name>{"a.sort_name"},
    columns::Selected<&Artist::image_path>{"a.image_path"},
    columns::Selected<&Artist::album_count>{"COUNT(DISTINCT t.album_id) as album_count"},
    columns::Selected<&Artist::track_count>{"COUNT(t.id) as track_count"},
};

// What the search index reads of an album: its id, title and artist's name, without the track
// totals and folder groups an Album is read with.
struct AlbumSearchText {
    std::int64_t id = 0;
    std::string title;
    std::optional<std::string> artist;

    static AlbumSearchText of(const Album& album);
    // The columns of kAlbumSearchTextColumns, by position.
    static DbResult<AlbumSearchText> from_row(const base::sqlite::Row& row);

    bool operator==(const AlbumSearchText&) const = default;
};

// `a` is the album and `ar` its artist.
inline constexpr std::tuple kAlbumSearchTextColumns{
    columns::Selected<&AlbumSearchText::id>{"a.id"},
    columns::Selected<&AlbumSearchText::title>{"a.title"},
    columns::Selected<&AlbumSearchText::artist>{"ar.name"},
};

// What the search index reads of an artist: its id, name and sort name.
struct ArtistSearchText {
    std::int64_t id = 0;
    std::string name;
    std::optional<std::string> sort_name;

    static ArtistSearchText of(const Artist& artist);
    // The columns of kArtistSearchTextColumns, by position.
    static DbResult<ArtistSearchText> from_row(const base::sqlite::Row& row);

    bool operator==(const ArtistSearchText&) const = default;
};

inline constexpr std::tuple kArtistSearchTextColumns{
    columns::Selected<&ArtistSearchText::id>{"id"},
    columns::Selected<&ArtistSearchText::name>{"name"},
    columns::Selected<&ArtistSearchText::sort_name>{"sort_name"},
};

// Everything a full rebuild of the search index reads.
struct SearchTexts {
    std::vector<TrackSearchText> tracks;
    std::vector<AlbumSearchText> albums;
    std::vector<ArtistSearchText> artists;
};

struct Library {
    std::int64_t id = 0;
    std::string name;
    std::vector<std::filesystem::path> paths;  // root folders, in stored order
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;

    // The columns of kLibraryColumns, by position.
    static DbResult<Library> from_row(const base::sqlite::Row& row);

    bool operator==(const Library&) const = default;
};

inline constexpr std::tuple kLibraryColumns{
    columns::Selected<&Library::id>{"id"},
    columns::Selected<&Library::name>{"name"},
    columns::Selected<&Library::paths, row_values::path_list>{"paths"},
    columns::Selected<&Library::created_at>{"created_at"},
    columns::Selected<&Library::updated_at>{"updated_at"},
};

struct Playlist {
    std::int64_t id = 0;
    std::string name;
    std::optional<std::string> description;
    bool is_smart = false;
    std::optional<std::string> smart_rules;  // the stored rules text, not parsed
    std::uint32_t track_count = 0;
    core::Duration duration;  // sum of its tracks
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;

    // The columns of kPlaylistColumns, by position.
    static DbResult<Playlist> from_row(const base::sqlite::Row& row);

    bool operator==(const Playlist&) const = default;
};

// A playlist row: `p` is the playlist, `pt` its entries and `t` their tracks, grouped by playlist.
inline constexpr std::tuple kPlaylistColumns{
    columns::Selected<&Playlist::id>{"p.id"},
    columns::Selected<&Playlist::name>{"p.name"},
    columns::Selected<&Playlist::description>{"p.description"},
    columns::Selected<&Playlist::is_smart, row_values::nonzero>{"p.is_smart"},
    columns::Selected<&Playlist::smart_rules>{"p.smart_rules"},
    columns::Selected<&Playlist::track_count>{"COUNT(pt.track_id) as track_count"},
    columns::Selected<&Playlist::duration>{"COALESCE(SUM(t.duration_ms), 0) as total_duration"},
    columns::Selected<&Playlist::created_at>{"p.created_at"},
    columns::Selected<&Playlist::updated_at>{"p.updated_at"},
};

// Totals over every library (Database::get_stats).
struct LibraryStats {
    std::uint64_t track_count = 0;
    std::uint64_t album_count = 0;   // distinct non-NULL album ids of tracks
    std::uint64_t artist_count = 0;  // distinct non-NULL artist ids of tracks
    core::Duration total_duration;
    std::uint64_t total_size = 0;
    std::uint64_t hires_track_count = 0;  // bit depth above 16 or sample rate above 48 kHz

    bool operator==(const LibraryStats&) const = default;
};

// The totals' row, over every row of `tracks`, and the totals' JSON keys in the order both JSON
// forms write them.
inline constexpr std::tuple kLibraryStatsColumns{
    columns::Selected<&LibraryStats::track_count, row_values::non_negative>{
        "COUNT(*) as track_count", "track_count"},
    columns::Selected<&LibraryStats::album_count, row_values::non_negative>{
        "COUNT(DISTINCT album_id) as album_count", "album_count"},
    columns::Selected<&LibraryStats::artist_count, row_values::non_negative>{
        "COUNT(DISTINCT artist_id) as artist_count", "artist_count"},
    columns::Selected<&LibraryStats::total_duration, row_values::millis_sum>{
        "COALESCE(SUM(duration_ms), 0) as total_duration", "total_duration"},
    columns::Selected<&LibraryStats::total_size, row_values::non_negative>{
        "COALESCE(SUM(file_size), 0) as total_size", "total_size"},
    columns::Selected<&LibraryStats::hires_track_count, row_values::non_negative>{
        "COALESCE(SUM(CASE WHEN bit_depth > 16 OR sample_rate > 48000 THEN 1 ELSE 0 END), 0) as "
        "hires_count",
        "hires_track_count"},
};

// One folder of the folder tree built from the stored track paths.
struct FolderNode {
    std::string path;
    std::string name;
    std::uint32_t track_count = 0;  // tracks in this folder and every folder below it
    std::vector<FolderNode> children;

    bool operator==(const FolderNode&) const = default;
};

// ---- JSON forms ----

// The fields of a track, album, artist, playlist and the totals in the order every JSON form of
// them writes them: to_json below for the desktop, and the remote answers' writer, which writes
// text without a document. A field is added or renamed here once. `out` takes integer(name, I or
// optional<I>) (bool too), text(name, std::string or optional<std::string>), path(name, path or
// optional<path>) and duration(name, core::Duration); each form writes the values its own way.
namespace detail {

// One field through the `out` of write_fields, by its type.
template <class Out, class Field>
void write_field(Out& out, std::string_view key, const Field& value) {
    const char* name = key.data();  // the table's keys are literals
    if constexpr (std::is_same_v<Field, core::Duration>) {
        out.duration(name, value);
    } else if constexpr (std::is_same_v<Field, std::filesystem::path> ||
                         std::is_same_v<Field, std::optional<std::filesystem::path>>) {
        out.path(name, value);
    } else if constexpr (std::is_same_v<Field, std::string> ||
                         std::is_same_v<Field, std::optional<std::string>>) {
        out.text(name, value);
    } else {
        out.integer(name, value);
    }
}

}  // namespace detail

template <class Out>
void write_fields(Out& out, const Track& t) {
    columns::for_each(kTrackColumns, [&](const auto& column) {
        detail::write_field(out, column.key(), column.of(t));
    });
}

// The album's and the artist's fields through the same calls for a record to fill: the stored
// album and artist caches are read back by them (app/library_caches), so that what is written
// and what is read are one list.
template <class Out, class A>
requires std::same_as<std::remove_const_t<A>, Album>
void visit_fields(Out& out, A& a) {
    out.integer("id", a.id);
    out.text("title", a.title);
    out.integer("artist_id", a.artist_id);
    out.text("artist_name", a.artist_name);
    out.integer("year", a.year);
    out.text("genre", a.genre);
    out.integer("track_count", a.track_count);
    out.duration("duration", a.duration);
    out.path("artwork_path", a.artwork_path);
    out.text("folder_path", a.folder_path);
    out.integer("group_count", a.group_count);
}

template <class Out, class A>
requires std::same_as<std::remove_const_t<A>, Artist>
void visit_fields(Out& out, A& a) {
    out.integer("id", a.id);
    out.text("name", a.name);
    out.text("sort_name", a.sort_name);
    out.path("image_path", a.image_path);
    out.integer("album_count", a.album_count);
    out.integer("track_count", a.track_count);
}

template <class Out>
void write_fields(Out& out, const Album& a) {
    visit_fields(out, a);
}

template <class Out>
void write_fields(Out& out, const Artist& a) {
    visit_fields(out, a);
}

template <class Out>
void write_fields(Out& out, const LibraryStats& s) {
    columns::for_each(kLibraryStatsColumns, [&](const auto& column) {
        detail::write_field(out, column.json, column.of(s));
    });
}

template <class Out>
void write_fields(Out& out, const Playlist& p) {
    out.integer("id", p.id);
    out.text("name", p.name);
    out.text("description", p.description);
    out.integer("is_smart", p.is_smart);
    out.text("smart_rules", p.smart_rules);
    out.integer("track_count", p.track_count);
    out.duration("duration", p.duration);
    out.integer("created_at", p.created_at);
    out.integer("updated_at", p.updated_at);
}

// A duration as seconds with fraction: milliseconds / 1000.
json::OrderedJson duration_json(core::Duration duration);

json::OrderedJson to_json(const Track& track);
json::OrderedJson to_json(const Album& album);
json::OrderedJson to_json(const Artist& artist);
json::OrderedJson to_json(const Library& library);
json::OrderedJson to_json(const Playlist& playlist);
json::OrderedJson to_json(const LibraryStats& stats);
json::OrderedJson to_json(const FolderNode& node);

// The compact text of one record, or of a list as a JSON array (the album, artist and folder-tree
// caches are such arrays).
template <class T>
std::string to_json_text(const T& record) {
    return json::to_text(to_json(record));
}
template <class T>
std::string to_json_text(std::span<const T> records) {
    json::OrderedJson array = json::OrderedJson::array();
    for (const T& record : records) {
        array.push_back(to_json(record));
    }
    return json::to_text(array);
}
template <class T>
std::string to_json_text(const std::vector<T>& records) {
    return to_json_text(std::span<const T>(records));
}

// ---- Row steps ----
//
// Each fetches the next row of a running statement; nullopt is the end of the rows, an error ends
// the list.

// Maps the row with Track::from_row.
DbResult<std::optional<Track>> next_mapped_track(base::sqlite::Statement& statement);
// Maps the row with TrackSearchText::from_row.
DbResult<std::optional<TrackSearchText>> next_track_search_text(base::sqlite::Statement& statement);
// Column 0 as a signed 64-bit integer.
DbResult<std::optional<std::int64_t>> id_from_row(base::sqlite::Statement& statement);
// Column 0 as text.
DbResult<std::optional<std::string>> next_text_row(base::sqlite::Statement& statement);
// Column 0 as a signed 32-bit integer (a value outside that range is an error).
DbResult<std::optional<std::int32_t>> year_from_row(base::sqlite::Statement& statement);

}  // namespace kestu::library
