#include "library/database/records.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/expected.hpp"
#include "base/text.hpp"
#include "library/database/database.hpp"

namespace kestu::library {
namespace {

namespace sqlite = base::sqlite;

// Assigns row.get<T>(column) to `field`, or leaves the function with the error.
#define KESTU_READ(field, column)                                            \
    do {                                                                     \
        auto value_ = row.get<std::remove_cvref_t<decltype(field)>>(column); \
        if (!value_) {                                                       \
            return std::unexpected(std::move(value_.error()));               \
        }                                                                    \
        field = std::move(*value_);                                          \
    } while (0)

#define KESTU_READ_PATH(field, column)                             \
    do {                                                           \
        auto value_ = row.get<std::optional<std::string>>(column); \
        if (!value_) {                                             \
            return std::unexpected(std::move(value_.error()));     \
        }                                                          \
        if (*value_) {                                             \
            field = std::filesystem::path(std::move(**value_));    \
        }                                                          \
    } while (0)

DbResult<core::Duration> read_millis(const sqlite::Row& row, int column) {
    auto millis = row.get<std::uint64_t>(column);
    KESTU_TRY(millis);
    return core::Duration::from_millis(*millis);
}

using json::optional_json;

json::OrderedJson optional_path_json(const std::optional<std::filesystem::path>& path) {
    return path ? json::OrderedJson(path_text(*path)) : json::OrderedJson(nullptr);
}

std::string_view strip_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

// ---- Path texts ----

std::string path_text(const std::filesystem::path& path) {
    const std::string& native = path.native();
    // Nearly every path is ASCII, which needs no look at its sequences.
    if (std::ranges::all_of(native, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return native;
    }
    return base::utf8_lossy(native);
}

std::optional<std::string> folder_of_path(std::string_view path) {
    const bool absolute = path.starts_with('/');
    const std::string_view trimmed = strip_trailing_slashes(path);
    if (trimmed.empty()) {
        return std::nullopt;  // "" or only separators: a root has no parent
    }
    const std::size_t slash = trimmed.rfind('/');
    if (slash == std::string_view::npos) {
        return std::string();  // a bare name lies in the empty (relative) folder
    }
    const std::string_view parent = strip_trailing_slashes(trimmed.substr(0, slash));
    if (parent.empty()) {
        return absolute ? std::string("/") : std::string();
    }
    return std::string(parent);
}

std::optional<std::string> file_name_of_path(std::string_view path) {
    const std::string_view trimmed = strip_trailing_slashes(path);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    const std::size_t slash = trimmed.rfind('/');
    const std::string_view name =
        slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
    if (name == "..") {
        return std::nullopt;
    }
    return std::string(name);
}

std::string trim_trailing_separators(std::string_view path) {
    return std::string(strip_trailing_slashes(path));
}

std::string trim_trailing_separators(const std::filesystem::path& path) {
    return trim_trailing_separators(std::string_view(path_text(path)));
}

std::expected<std::string, json::Error> single_path_json(const std::filesystem::path& path) {
    if (!base::is_valid_utf8(path.native())) {
        return std::unexpected(json::Error{.description = "path is not valid UTF-8"});
    }
    json::OrderedJson array = json::OrderedJson::array();
    array.push_back(path.native());
    return json::to_text(array);
}

std::string empty_path_list_json() {
    return "[]";
}

// ---- Row mapping ----

namespace {

// A column by name as the field's type holds it: paths are stored as text, durations as
// milliseconds.
template <class Field>
DbResult<Field> read_field(const sqlite::Row& row, std::string_view name) {
    if constexpr (std::is_same_v<Field, core::Duration>) {
        auto millis = row.get<std::uint64_t>(name);
        KESTU_TRY(millis);
        return core::Duration::from_millis(*millis);
    } else if constexpr (std::is_same_v<Field, std::filesystem::path>) {
        auto text = row.get<std::string>(name);
        KESTU_TRY(text);
        return std::filesystem::path(std::move(*text));
    } else if constexpr (std::is_same_v<Field, std::optional<std::filesystem::path>>) {
        auto text = row.get<std::optional<std::string>>(name);
        KESTU_TRY(text);
        return *text ? Field(std::filesystem::path(std::move(**text))) : Field();
    } else {
        return row.get<Field>(name);
    }
}

}  // namespace

DbResult<Track> Track::from_row(const sqlite::Row& row) {
    Track track;
    std::optional<DatabaseError> failure;
    columns::all_of(kTrackColumns, [&](const auto& column) {
        using Field = typename std::remove_cvref_t<decltype(column)>::Field;
        auto value = read_field<Field>(row, column.name);
        if (!value) {
            failure = std::move(value.error());
            return false;
        }
        column.of(track) = std::move(*value);
        return true;
    });
    if (failure) {
        return std::unexpected(std::move(*failure));
    }
    return track;
}

TrackSearchText TrackSearchText::of(const Track& track) {
    return TrackSearchText{.id = track.id,
                           .path = path_text(track.path),
                           .title = track.title,
                           .artist = track.artist,
                           .album = track.album,
                           .genre = track.genre};
}

DbResult<TrackSearchText> TrackSearchText::from_row(const sqlite::Row& row) {
    TrackSearchText track;
    KESTU_READ(track.id, 0);
    KESTU_READ(track.path, 1);
    // As path_text gives the path of a Track read from the same row.
    if (!base::is_valid_utf8(track.path)) {
        track.path = base::utf8_lossy(track.path);
    }
    KESTU_READ(track.title, 2);
    KESTU_READ(track.artist, 3);
    KESTU_READ(track.album, 4);
    KESTU_READ(track.genre, 5);
    return track;
}

AlbumSearchText AlbumSearchText::of(const Album& album) {
    return AlbumSearchText{.id = album.id, .title = album.title, .artist = album.artist_name};
}

DbResult<AlbumSearchText> AlbumSearchText::from_row(const sqlite::Row& row) {
    AlbumSearchText album;
    KESTU_READ(album.id, 0);
    KESTU_READ(album.title, 1);
    KESTU_READ(album.artist, 2);
    return album;
}

ArtistSearchText ArtistSearchText::of(const Artist& artist) {
    return ArtistSearchText{.id = artist.id, .name = artist.name, .sort_name = artist.sort_name};
}

DbResult<ArtistSearchText> ArtistSearchText::from_row(const sqlite::Row& row) {
    ArtistSearchText artist;
    KESTU_READ(artist.id, 0);
    KESTU_READ(artist.name, 1);
    KESTU_READ(artist.sort_name, 2);
    return artist;
}

DbResult<Album> Album::from_row(const sqlite::Row& row) {
    Album album;
    KESTU_READ(album.id, 0);
    KESTU_READ(album.title, 1);
    KESTU_READ(album.artist_id, 2);
    KESTU_READ(album.artist_name, 3);
    KESTU_READ(album.year, 4);
    KESTU_READ(album.genre, 5);
    KESTU_READ_PATH(album.artwork_path, 6);
    KESTU_READ(album.track_count, 7);
    auto duration = read_millis(row, 8);
    KESTU_TRY(duration);
    album.duration = *duration;
    std::optional<std::string> sample_path;
    KESTU_READ(sample_path, 9);
    if (sample_path) {
        album.folder_path = folder_of_path(*sample_path);
    }
    album.group_count = 1;
    return album;
}

DbResult<Artist> Artist::from_row(const sqlite::Row& row) {
    Artist artist;
    KESTU_READ(artist.id, 0);
    KESTU_READ(artist.name, 1);
    KESTU_READ(artist.sort_name, 2);
    KESTU_READ_PATH(artist.image_path, 3);
    KESTU_READ(artist.album_count, 4);
    KESTU_READ(artist.track_count, 5);
    return artist;
}

namespace {

// A JSON array of strings; anything else is an empty list.
std::vector<std::filesystem::path> parse_path_list(std::string_view text) {
    auto document = json::parse(text);
    if (!document || !document->json().is_array()) {
        return {};
    }
    std::vector<std::filesystem::path> paths;
    for (const auto& element : document->json()) {
        if (!element.is_string()) {
            return {};
        }
        paths.emplace_back(element.get<std::string>());
    }
    return paths;
}

}  // namespace

DbResult<Library> Library::from_row(const sqlite::Row& row) {
    Library library;
    KESTU_READ(library.id, 0);
    KESTU_READ(library.name, 1);
    std::string paths;
    KESTU_READ(paths, 2);
    library.paths = parse_path_list(paths);
    KESTU_READ(library.created_at, 3);
    KESTU_READ(library.updated_at, 4);
    return library;
}

DbResult<Playlist> Playlist::from_row(const sqlite::Row& row) {
    Playlist playlist;
    KESTU_READ(playlist.id, 0);
    KESTU_READ(playlist.name, 1);
    KESTU_READ(playlist.description, 2);
    std::int32_t is_smart = 0;
    KESTU_READ(is_smart, 3);
    playlist.is_smart = is_smart != 0;
    KESTU_READ(playlist.smart_rules, 4);
    KESTU_READ(playlist.track_count, 5);
    auto duration = read_millis(row, 6);
    KESTU_TRY(duration);
    playlist.duration = *duration;
    KESTU_READ(playlist.created_at, 7);
    KESTU_READ(playlist.updated_at, 8);
    return playlist;
}

#undef KESTU_READ
#undef KESTU_READ_PATH

DbResult<LibraryStats> Database::get_stats() {
    return connection_.query_row(
        "SELECT COUNT(*) as track_count, COUNT(DISTINCT album_id) as album_count, COUNT(DISTINCT "
        "artist_id) as artist_count, COALESCE(SUM(duration_ms), 0) as total_duration, "
        "COALESCE(SUM(file_size), 0) as total_size, COALESCE(SUM(CASE WHEN bit_depth > 16 OR "
        "sample_rate > 48000 THEN 1 ELSE 0 END), 0) as hires_count FROM tracks",
        [](const sqlite::Row& row) -> DbResult<LibraryStats> {
            std::array<std::uint64_t, 6> values{};
            for (int i = 0; i < 6; ++i) {
                auto value = row.get<std::int64_t>(i);
                KESTU_TRY(value);
                // Counts and sums of non-negative columns; a negative sum of odd data is 0.
                values[static_cast<std::size_t>(i)] =
                    static_cast<std::uint64_t>(std::max<std::int64_t>(*value, 0));
            }
            return LibraryStats{
                .track_count = values[0],
                .album_count = values[1],
                .artist_count = values[2],
                .total_duration = core::Duration::from_millis(values[3]),
                .total_size = values[4],
                .hires_track_count = values[5],
            };
        });
}

// ---- JSON forms ----

json::OrderedJson duration_json(core::Duration duration) {
    return json::OrderedJson(static_cast<double>(duration.as_millis()) / 1000.0);
}

namespace {

// write_fields into a document: paths as lossless-or-replaced text, durations as
// milliseconds / 1000, an absent value as null.
class DocumentFields {
  public:
    explicit DocumentFields(json::OrderedJson& object) : object_(object) {}

    template <class V>
    void integer(const char* name, const V& value) {
        set(name, value);
    }
    template <class V>
    void text(const char* name, const V& value) {
        set(name, value);
    }
    void path(const char* name, const std::filesystem::path& value) {
        object_[name] = path_text(value);
    }
    void path(const char* name, const std::optional<std::filesystem::path>& value) {
        object_[name] = optional_path_json(value);
    }
    void duration(const char* name, core::Duration value) { object_[name] = duration_json(value); }

  private:
    template <class V>
    void set(const char* name, const V& value) {
        object_[name] = value;
    }
    template <class V>
    void set(const char* name, const std::optional<V>& value) {
        object_[name] = optional_json(value);
    }

    json::OrderedJson& object_;
};

template <class Record>
json::OrderedJson document_of(const Record& record) {
    json::OrderedJson j = json::OrderedJson::object();
    DocumentFields fields(j);
    write_fields(fields, record);
    return j;
}

}  // namespace

json::OrderedJson to_json(const Track& t) {
    return document_of(t);
}

json::OrderedJson to_json(const Album& a) {
    return document_of(a);
}

json::OrderedJson to_json(const Artist& a) {
    return document_of(a);
}

json::OrderedJson to_json(const Library& l) {
    json::OrderedJson j = json::OrderedJson::object();
    j["id"] = l.id;
    j["name"] = l.name;
    json::OrderedJson paths = json::OrderedJson::array();
    for (const auto& path : l.paths) {
        paths.push_back(path_text(path));
    }
    j["paths"] = std::move(paths);
    j["created_at"] = l.created_at;
    j["updated_at"] = l.updated_at;
    return j;
}

json::OrderedJson to_json(const Playlist& p) {
    return document_of(p);
}

json::OrderedJson to_json(const LibraryStats& s) {
    json::OrderedJson j = json::OrderedJson::object();
    j["track_count"] = s.track_count;
    j["album_count"] = s.album_count;
    j["artist_count"] = s.artist_count;
    j["total_duration"] = duration_json(s.total_duration);
    j["total_size"] = s.total_size;
    j["hires_track_count"] = s.hires_track_count;
    return j;
}

json::OrderedJson to_json(const FolderNode& node) {
    json::OrderedJson j = json::OrderedJson::object();
    j["path"] = node.path;
    j["name"] = node.name;
    j["track_count"] = node.track_count;
    json::OrderedJson children = json::OrderedJson::array();
    for (const FolderNode& child : node.children) {
        children.push_back(to_json(child));
    }
    j["children"] = std::move(children);
    return j;
}

// ---- Row steps ----

namespace {

template <class T, class Map>
DbResult<std::optional<T>> next_row(sqlite::Statement& statement, Map&& map) {
    auto step = statement.step();
    KESTU_TRY(step);
    if (*step == sqlite::Step::done) {
        return std::optional<T>{};
    }
    auto value = map(statement.row());
    KESTU_TRY(value);
    return std::optional<T>(std::move(*value));
}

}  // namespace

DbResult<std::optional<Track>> next_mapped_track(sqlite::Statement& statement) {
    return next_row<Track>(statement, [](const sqlite::Row& row) { return Track::from_row(row); });
}

DbResult<std::optional<TrackSearchText>> next_track_search_text(sqlite::Statement& statement) {
    return next_row<TrackSearchText>(
        statement, [](const sqlite::Row& row) { return TrackSearchText::from_row(row); });
}

DbResult<std::optional<std::int64_t>> id_from_row(sqlite::Statement& statement) {
    return next_row<std::int64_t>(statement,
                                  [](const sqlite::Row& row) { return row.get<std::int64_t>(0); });
}

DbResult<std::optional<std::string>> next_text_row(sqlite::Statement& statement) {
    return next_row<std::string>(statement,
                                 [](const sqlite::Row& row) { return row.get<std::string>(0); });
}

DbResult<std::optional<std::int32_t>> year_from_row(sqlite::Statement& statement) {
    return next_row<std::int32_t>(statement,
                                  [](const sqlite::Row& row) { return row.get<std::int32_t>(0); });
}

}  // namespace kestu::library
