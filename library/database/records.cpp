/*
 * Turns database rows into records and records into JSON, and holds the path-text rules that both
 * share with the queries and the folder tree. Rows are mapped through column tables, by name or by
 * position, and the row steps at the end advance a statement and map one row per call until they
 * give an empty optional. For JSON, document_of passes a visitor to write_fields, first to count
 * the fields of a record type and then to append them. Library and FolderNode are built key by key
 * instead.
 */
#include "library/database/records.hpp"

#include <algorithm>
#include <utility>

#include "base/expected.hpp"
#include "base/text.hpp"
#include "library/database/database.hpp"
#include "library/database/row_reader.hpp"

namespace kestu::library {
namespace {

namespace sqlite = base::sqlite;

using json::optional_json;

json::OrderedJson optional_path_json(const std::optional<std::filesystem::path>& path) {
    return path ? json::OrderedJson(path_text(*path)) : json::OrderedJson(nullptr);
}

// The result is a view into the argument, so it must not outlive that text. A text of slashes only
// becomes empty, which the callers below treat as having no parent or name.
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
    // Ill-formed sequences are replaced here, so the text may differ from the name on disk, and
    // two such paths can give the same text.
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
    // The cut can leave separators at the end when they were doubled: "/a//b" is cut to "/a/" and
    // then stripped to "/a".
    const std::string_view parent = strip_trailing_slashes(trimmed.substr(0, slash));
    // For "/a" nothing is left before the slash, so the root is given as "/". Climbing folder by
    // folder therefore goes "/a/b", "/a", "/" and then ends with no value.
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
    // A last component ".." gives no name, while "." is returned as it is. The folder tree
    // substitutes an empty name for a child and the whole path for a top folder.
    if (name == "..") {
        return std::nullopt;
    }
    return std::string(name);
}

// The root "/" becomes the empty text, so a caller that must keep the root apart has to look at
// the original, as normalise_folder does.
std::string trim_trailing_separators(std::string_view path) {
    return std::string(strip_trailing_slashes(path));
}

std::string trim_trailing_separators(const std::filesystem::path& path) {
    return trim_trailing_separators(std::string_view(path_text(path)));
}

// Unlike path_text, this refuses an ill-formed path, because a replaced text would name a
// different one. The result is an array of one element, such as ["/music"], the form that
// path_list reads.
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

namespace row_values {

// Validity is checked before the move, so well-formed text passes through without conversion and
// only ill-formed text is rebuilt.
std::string valid_utf8_text(std::string text) {
    return base::is_valid_utf8(text) ? std::move(text) : base::utf8_lossy(text);
}

std::optional<std::string> folder_of_sample_path(const std::optional<std::string>& path) {
    return path ? folder_of_path(*path) : std::nullopt;
}

bool nonzero(std::int32_t value) {
    return value != 0;
}

// All or nothing: text that does not parse, a value that is not an array, or one element that is
// not a string gives an empty list. For example, ["/a", 1] yields no paths rather than "/a" alone,
// and the caller cannot tell this from a stored [].
std::vector<std::filesystem::path> path_list(const std::string& text) {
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

// Clamped before the cast, which would otherwise turn -1 into 18446744073709551615.
std::uint64_t non_negative(std::int64_t value) {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(value, 0));
}

core::Duration millis_sum(std::int64_t value) {
    return core::Duration::from_millis(non_negative(value));
}

}  // namespace row_values

// Matched by name, since the track queries say SELECT * and so leave the column order to the
// table.
DbResult<Track> Track::from_row(const sqlite::Row& row) {
    return columns::read_by_name<Track>(row, kTrackColumns);
}

// Filled field by field from a track already in memory: a column added to kTrackSearchTextColumns
// reaches from_row but not this function.
TrackSearchText TrackSearchText::of(const Track& track) {
    return TrackSearchText{.id = track.id,
                           .path = path_text(track.path),
                           .title = track.title,
                           .artist = track.artist,
                           .album = track.album,
                           .genre = track.genre};
}

// Matched by position, so the query has to list its columns with select_list over this same column
// table.
DbResult<TrackSearchText> TrackSearchText::from_row(const sqlite::Row& row) {
    return columns::read_by_position<TrackSearchText>(row, kTrackSearchTextColumns);
}

AlbumSearchText AlbumSearchText::of(const Album& album) {
    return AlbumSearchText{.id = album.id, .title = album.title, .artist = album.artist_name};
}

DbResult<AlbumSearchText> AlbumSearchText::from_row(const sqlite::Row& row) {
    return columns::read_by_position<AlbumSearchText>(row, kAlbumSearchTextColumns);
}

ArtistSearchText ArtistSearchText::of(const Artist& artist) {
    return ArtistSearchText{.id = artist.id, .name = artist.name, .sort_name = artist.sort_name};
}

DbResult<ArtistSearchText> ArtistSearchText::from_row(const sqlite::Row& row) {
    return columns::read_by_position<ArtistSearchText>(row, kArtistSearchTextColumns);
}

// This mapping and the three after it also go by position: a query that selects the columns in
// another order would put values into the wrong fields.
DbResult<Album> Album::from_row(const sqlite::Row& row) {
    return columns::read_by_position<Album>(row, kAlbumColumns);
}

DbResult<Artist> Artist::from_row(const sqlite::Row& row) {
    return columns::read_by_position<Artist>(row, kArtistColumns);
}

DbResult<Library> Library::from_row(const sqlite::Row& row) {
    return columns::read_by_position<Library>(row, kLibraryColumns);
}

DbResult<Playlist> Playlist::from_row(const sqlite::Row& row) {
    return columns::read_by_position<Playlist>(row, kPlaylistColumns);
}

DbResult<LibraryStats> Database::get_stats() {
    return connection_.query_row(
        "SELECT " + columns::select_list(kLibraryStatsColumns) + " FROM tracks",
        [](const sqlite::Row& row) {
            // The select list above comes from the same column table, which keeps the positions in
            // step.
            return columns::read_by_position<LibraryStats>(row, kLibraryStatsColumns);
        });
}

// ---- JSON forms ----

json::OrderedJson duration_json(core::Duration duration) {
    // The division is done on doubles to keep the fraction: 1500 ms gives 1.5.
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
    void path(const char* name, const std::filesystem::path& value) { add(name, path_text(value)); }
    void path(const char* name, const std::optional<std::filesystem::path>& value) {
        add(name, optional_path_json(value));
    }
    void duration(const char* name, core::Duration value) { add(name, duration_json(value)); }

  private:
    template <class V>
    void set(const char* name, const V& value) {
        add(name, json::OrderedJson(value));
    }
    // The more specialised overload, chosen for optional fields. An absent value is still written,
    // as null, so the number of fields does not depend on the record's contents.
    template <class V>
    void set(const char* name, const std::optional<V>& value) {
        add(name, optional_json(value));
    }
    // Appended: every field is written once, so the search of the keys before it that an
    // assignment by name makes (for each of a record's thirty fields) would find none.
    void add(const char* name, json::OrderedJson value) {
        // Appending skips the check for an existing key, so a name written twice would stand twice
        // in the document.
        object_.get_ref<json::OrderedJson::object_t&>().emplace_back(name, std::move(value));
    }

    // Borrowed from the caller, and it must already hold a JSON object, since add takes a
    // reference to the object inside it.
    json::OrderedJson& object_;
};

// The number of fields write_fields writes for a record.
struct FieldCounter {
    std::size_t count = 0;
    // These methods mirror the public ones of DocumentFields so that one write_fields can drive
    // both; a new kind of field needs a method in each.
    void integer(const char*, const auto&) { ++count; }
    void text(const char*, const auto&) { ++count; }
    void path(const char*, const auto&) { ++count; }
    void duration(const char*, const auto&) { ++count; }
};

template <class Record>
json::OrderedJson document_of(const Record& record) {
    // Room for every field at once: grown one by one, a track's thirty fields were moved five
    // times over. Every record of a type has the same fields.
    static const std::size_t field_count = [&] {
        // Runs only for the first record of each type; the count is then reused for every later
        // one.
        FieldCounter counter;
        write_fields(counter, record);
        return counter.count;
    }();
    json::OrderedJson j = json::OrderedJson::object();
    // The count only sizes the storage: were it too low, the object would grow as usual and no
    // field would be lost.
    j.get_ref<json::OrderedJson::object_t&>().reserve(field_count);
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
    // A library without paths gives an empty array, not null. Ill-formed paths are replaced by
    // path_text here, where single_path_json would fail.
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
    return document_of(s);
}

json::OrderedJson to_json(const FolderNode& node) {
    json::OrderedJson j = json::OrderedJson::object();
    j["path"] = node.path;
    j["name"] = node.name;
    j["track_count"] = node.track_count;
    json::OrderedJson children = json::OrderedJson::array();
    for (const FolderNode& child : node.children) {
        // Recurses once per folder level, so the depth of the calls follows the depth of the tree.
        children.push_back(to_json(child));
    }
    // Written even when empty, because parse_folder_tree rejects a node without this key.
    j["children"] = std::move(children);
    return j;
}

// ---- Row steps ----

namespace {

// Three outcomes: an error from the step or the mapping, an empty optional once the rows are used
// up, or the mapped value. A row that fails to map is an error here, which is why
// get_tracks_in_folder steps by hand to pass over such rows.
template <class T, class Map>
DbResult<std::optional<T>> next_row(sqlite::Statement& statement, Map&& map) {
    auto step = statement.step();
    KESTU_TRY(step);
    if (*step == sqlite::Step::done) {
        return std::optional<T>{};
    }
    // The row is that of the statement's current step, so its value is taken before the statement
    // moves on.
    auto value = map(statement.row());
    KESTU_TRY(value);
    return std::optional<T>(std::move(*value));
}

}  // namespace

// Serves lists, called until it gives an empty optional, and also a single lookup:
// get_track_by_path calls it once, and empty then means that no track matched.
DbResult<std::optional<Track>> next_mapped_track(sqlite::Statement& statement) {
    return next_row<Track>(statement, [](const sqlite::Row& row) { return Track::from_row(row); });
}

DbResult<std::optional<TrackSearchText>> next_track_search_text(sqlite::Statement& statement) {
    return next_row<TrackSearchText>(
        statement, [](const sqlite::Row& row) { return TrackSearchText::from_row(row); });
}

// The query must select the id as its first column.
DbResult<std::optional<std::int64_t>> id_from_row(sqlite::Statement& statement) {
    return next_row<std::int64_t>(statement,
                                  [](const sqlite::Row& row) { return row.get<std::int64_t>(0); });
}

DbResult<std::optional<std::string>> next_text_row(sqlite::Statement& statement) {
    return next_row<std::string>(statement,
                                 [](const sqlite::Row& row) { return row.get<std::string>(0); });
}

// get_years leaves out NULL years in its query, so none arrives here.
DbResult<std::optional<std::int32_t>> year_from_row(sqlite::Statement& statement) {
    return next_row<std::int32_t>(statement,
                                  [](const sqlite::Row& row) { return row.get<std::int32_t>(0); });
}

}  // namespace kestu::library
