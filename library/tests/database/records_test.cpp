/*
 * Checks how query rows become records, how records become JSON, and the small path and row
 * helpers beneath them. Most rows are made by SELECTs of literal values, so a case can give a
 * column a value or type that the tables might not accept. track_row_sql builds such a row for
 * tracks and map_track runs it through Track::from_row; the other records get short SELECTs of
 * their own. The statistics test alone counts the stored tables of the fixture.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fixture_library.hpp"
#include "library/database/database.hpp"
#include "library/tests/matchers.hpp"

namespace kestu::library {
namespace {

using namespace testing;

// A tracks row with every column, one of them replaced by `override_sql` ("rating", "256").
std::string track_row_sql(const std::string& column = "", const std::string& value = "") {
    // The order matters: the index in an expected error message is the position in this list, such
    // as 13 for sample_rate and 24 for rating. A column added in the middle would shift the
    // numbers after it.
    const std::vector<std::pair<std::string, std::string>> columns = {
        {"id", "1"},
        {"path", "'/m/a.flac'"},
        {"title", "'T'"},
        {"artist", "NULL"},
        {"album", "NULL"},
        {"album_artist", "NULL"},
        {"album_id", "NULL"},
        {"artist_id", "NULL"},
        {"track_number", "NULL"},
        {"disc_number", "NULL"},
        {"year", "NULL"},
        {"genre", "NULL"},
        {"duration_ms", "250"},
        {"sample_rate", "44100"},
        {"bit_depth", "16"},
        {"channels", "2"},
        {"bitrate", "NULL"},
        {"codec", "'FLAC'"},
        {"file_size", "10"},
        {"library_id", "1"},
        {"added_at", "5"},
        {"modified_at", "6"},
        {"play_count", "0"},
        {"last_played", "NULL"},
        {"rating", "NULL"},
        {"cue_sheet_path", "NULL"},
        {"cue_track_number", "NULL"},
        {"cue_start_ms", "NULL"},
        {"cue_end_ms", "NULL"},
    };
    std::string sql = "SELECT ";
    bool first = true;
    for (const auto& [name, default_value] : columns) {
        // Leaving a column out moves the later ones forward. The table does this to cue_end_ms,
        // the last one, so no other index changes.
        if (name == column && value == "<absent>") {
            continue;
        }
        if (!first) {
            sql += ", ";
        }
        first = false;
        // The value is pasted in as SQL, so a text brings its own quotes. The alias gives the
        // column the name that the mapping looks up.
        sql += (name == column ? value : default_value) + " AS " + name;
    }
    return sql;
}

DbResult<Track> map_track(Database& db, const std::string& sql) {
    return db.query_row(sql, Track::from_row);
}

TEST(RecordsTest, TrackMappingTable) {
    auto db = must(Database::open_in_memory(), "open");
    struct Case {
        std::string column;
        std::string value;
        std::optional<std::string> error;  // none: maps
    };
    // The limits follow the width of each field: 255 is the largest 8-bit rating and 4294967295
    // the largest 32-bit track number, and one more fails instead of wrapping round. Negative
    // numbers fail for the unsigned rating but pass for last_played.
    const std::vector<Case> cases = {
        {"rating", "255", std::nullopt},
        {"rating", "256", "Integer 256 out of range at index 24"},
        {"rating", "-1", "Integer -1 out of range at index 24"},
        {"track_number", "4294967295", std::nullopt},
        {"track_number", "4294967296", "Integer 4294967296 out of range at index 8"},
        {"bit_depth", "256", "Integer 256 out of range at index 14"},
        {"title", "NULL", "Invalid column type Null at index: 2, name: title"},
        {"sample_rate", "'x'", "Invalid column type Text at index: 13, name: sample_rate"},
        {"cue_end_ms", "<absent>", "Invalid column name: cue_end_ms"},
        {"last_played", "-5", std::nullopt},  // optional signed 64-bit takes any integer
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.column + "=" + c.value);
        auto track = map_track(db, track_row_sql(c.column, c.value));
        if (c.error) {
            ASSERT_FALSE(track);
            EXPECT_EQ(track.error().text(), *c.error);
        } else {
            EXPECT_TRUE(track) << track.error().text();
        }
    }
}

TEST(RecordsTest, ColumnNamesMatchWithoutCase) {
    auto db = must(Database::open_in_memory(), "open");
    std::string sql = track_row_sql();
    // The 8 is the length of "AS title"; only the alias changes, not the value before it.
    sql.replace(sql.find("AS title"), 8, "AS TiTlE");
    auto track = map_track(db, sql);
    ASSERT_TRUE(track) << track.error().text();
    EXPECT_EQ(track->title, "T");
}

TEST(RecordsTest, TrackJsonHasEveryKeyInOrder) {
    auto db = must(Database::open_in_memory(), "open");
    auto track = must(map_track(db, track_row_sql("rating", "255")), "map");
    EXPECT_EQ(to_json_text(track),
              R"({"id":1,"path":"/m/a.flac","title":"T","artist":null,"album":null,)"
              R"("album_artist":null,"album_id":null,"artist_id":null,"track_number":null,)"
              R"("disc_number":null,"year":null,"genre":null,"duration":0.25,"sample_rate":44100,)"
              R"("bit_depth":16,"channels":2,"bitrate":null,"codec":"FLAC","file_size":10,)"
              R"("library_id":1,"added_at":5,"modified_at":6,"play_count":0,"last_played":null,)"
              R"("rating":255,"cue_sheet_path":null,"cue_track_number":null,"cue_start_ms":null,)"
              R"("cue_end_ms":null})");

    // Milliseconds are written as seconds, and whole numbers keep their ".0", so that the value
    // stays a floating-point number for the reader.
    auto zero = must(map_track(db, track_row_sql("duration_ms", "0")), "map");
    EXPECT_EQ(to_json(zero)["duration"].dump(), "0.0");
    EXPECT_EQ(duration_json(core::Duration::from_millis(2000)).dump(), "2.0");
    EXPECT_EQ(duration_json(core::Duration::from_millis(2500)).dump(), "2.5");

    // An odd file name is written with U+FFFD, never failing the list.
    track.path = std::string("/m/caf\xE9.flac");
    EXPECT_EQ(to_json(track)["path"], "/m/caf\uFFFD.flac");
}

TEST(RecordsTest, LibraryPathsReadLeniently) {
    auto db = must(Database::open_in_memory(), "open");
    struct Case {
        const char* text;
        std::vector<std::filesystem::path> paths;
    };
    // A text that is not an array holding only strings gives an empty list, not an error. One
    // wrong element empties the whole list: ["/a", 3] does not keep "/a". Text after the array has
    // the same effect, while spaces and line breaks do not matter.
    const std::vector<Case> cases = {
        {"[]", {}},
        {"not json", {}},
        {"[1, 2]", {}},
        {"[\"/a\", 3]", {}},
        {"[\"/a\"] x", {}},
        {"{\"a\": 1}", {}},
        {" [ \"/music\" ,\n\"/more\" ] ", {"/music", "/more"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto library =
            must(db.query_row("SELECT 2, 'L', ?, 3, 4", Library::from_row, c.text), "library");
        EXPECT_EQ(library.paths, c.paths);
    }
    // The leniency covers what the text says, not the column's type: a number in place of the text
    // is still an error. Its name is "5" because SQLite names a column without an alias after its
    // expression.
    auto not_text = db.query_row("SELECT 2, 'L', 5, 3, 4", Library::from_row);
    ASSERT_FALSE(not_text);
    EXPECT_EQ(not_text.error().text(), "Invalid column type Integer at index: 2, name: 5");

    auto library = must(db.query_row("SELECT 2, 'L', '[\"/m\"]', 3, 4", Library::from_row), "l");
    EXPECT_EQ(to_json_text(library),
              R"({"id":2,"name":"L","paths":["/m"],"created_at":3,"updated_at":4})");
}

TEST(RecordsTest, AlbumArtistPlaylistRows) {
    auto db = must(Database::open_in_memory(), "open");
    // An album without tracks, as a LEFT JOIN gives it.
    auto lonely = must(
        db.query_row("SELECT 3, 'A', NULL, NULL, NULL, NULL, NULL, 0, 0, NULL", Album::from_row),
        "album");
    // The row's last column is the path of a track, from which the folder is derived:
    // "/m/x/a.flac" gives "/m/x" further down, and NULL gives none. group_count is not in the row
    // and starts at 1.
    EXPECT_FALSE(lonely.folder_path);
    EXPECT_EQ(lonely.group_count, 1U);
    EXPECT_EQ(to_json_text(lonely),
              R"({"id":3,"title":"A","artist_id":null,"artist_name":null,"year":null,)"
              R"("genre":null,"track_count":0,"duration":0.0,"artwork_path":null,)"
              R"("folder_path":null,"group_count":1})");
    auto album = must(db.query_row("SELECT 3, 'A', 1, 'B', 2001, 'Rock', '/c.jpg', 2, 1500, "
                                   "'/m/x/a.flac'",
                                   Album::from_row),
                      "album");
    EXPECT_EQ(album.folder_path, "/m/x");
    EXPECT_EQ(album.duration, core::Duration::from_millis(1500));

    auto artist =
        must(db.query_row("SELECT 4, 'N', NULL, '/i.jpg', 1, 2", Artist::from_row), "artist");
    EXPECT_EQ(to_json_text(artist),
              R"({"id":4,"name":"N","sort_name":null,"image_path":"/i.jpg","album_count":1,)"
              R"("track_count":2})");

    auto smart =
        must(db.query_row("SELECT 5, 'P', NULL, 2, '{}', 0, 2000, 7, 8", Playlist::from_row),
             "playlist");
    // The stored 2 reads as true, so the flag is not limited to 0 and 1.
    EXPECT_TRUE(smart.is_smart);
    EXPECT_EQ(to_json_text(smart),
              R"({"id":5,"name":"P","description":null,"is_smart":true,"smart_rules":"{}",)"
              R"("track_count":0,"duration":2.0,"created_at":7,"updated_at":8})");
    // The flag is still range-checked. The low 32 bits of 4294967296 are zero, so cutting the
    // number down would silently read as false.
    auto wide =
        db.query_row("SELECT 5, 'P', NULL, 4294967296, NULL, 0, 0, 7, 8", Playlist::from_row);
    ASSERT_FALSE(wide);
    EXPECT_EQ(wide.error().text(), "Integer 4294967296 out of range at index 3");
}

TEST(RecordsTest, StatsOfEmptyAndFixtureLibrary) {
    auto db = must(Database::open_in_memory(), "open");
    auto empty = must(db.get_stats(), "stats");
    // Sums over no rows must come out as zero, not as a NULL that fails the mapping.
    EXPECT_EQ(empty, LibraryStats{});
    EXPECT_EQ(to_json_text(empty),
              R"({"track_count":0,"album_count":0,"artist_count":0,"total_duration":0.0,)"
              R"("total_size":0,"hires_track_count":0})");

    auto f = testing::build_fixture_library(db);
    auto stats = must(db.get_stats(), "stats");
    EXPECT_EQ(stats.track_count, 12U);  // the CUE tracks count one by one
    EXPECT_EQ(stats.album_count, 4U);
    EXPECT_EQ(stats.artist_count, 3U);
    // 200 + 201 + ... + 211 seconds.
    EXPECT_EQ(stats.total_duration, core::Duration::from_secs(2466));
    // Dusk (24/96000) and Beta Hit (24/48000); 16/48000 would not count.
    EXPECT_EQ(stats.hires_track_count, 2U);
    // Ten files of 30,000,000 bytes and two of 8,000,000 make 316,000,000.
    EXPECT_EQ(stats.total_size, 10U * 30'000'000U + 2U * 8'000'000U);
    (void)f;
}

TEST(RecordsTest, PathTextHelpers) {
    struct Case {
        const char* path;
        std::optional<std::string> folder;
        std::optional<std::string> name;
        std::string trimmed;
    };
    // An empty folder and no folder differ: "a.flac" lies in "", while "/" and "" have neither
    // folder nor name. Trailing separators are ignored, so the name of "/music/Live/" is "Live",
    // but doubled ones inside a path stay when trimming. A final ".." has a folder but no name.
    const std::vector<Case> cases = {
        {"/music/a.flac", "/music", "a.flac", "/music/a.flac"},
        {"/a.flac", "/", "a.flac", "/a.flac"},
        {"/music/Live/", "/music", "Live", "/music/Live"},
        {"/music//x", "/music", "x", "/music//x"},
        {"a.flac", "", "a.flac", "a.flac"},
        {"/", std::nullopt, std::nullopt, ""},
        {"///", std::nullopt, std::nullopt, ""},
        {"", std::nullopt, std::nullopt, ""},
        {"/a/..", "/a", std::nullopt, "/a/.."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(folder_of_path(c.path), c.folder);
        EXPECT_EQ(file_name_of_path(c.path), c.name);
        EXPECT_EQ(trim_trailing_separators(std::string_view(c.path)), c.trimmed);
    }
    EXPECT_EQ(path_text(std::string("/x/\xE9")), "/x/\uFFFD");
    EXPECT_EQ(single_path_json(std::filesystem::path("/m/\"q\"")).value(), R"(["/m/\"q\""])");
    // Unlike path_text above, which replaces the bad byte for display, this refuses the path: with
    // a replacement character it would name a different folder.
    EXPECT_FALSE(single_path_json(std::filesystem::path(std::string("/\xE9"))));
    EXPECT_EQ(empty_path_list_json(), "[]");
}

TEST(RecordsTest, RowSteps) {
    auto db = must(Database::open_in_memory(), "open");
    // UNION ALL gives two rows in one column, an integer and then a text, since SQLite types each
    // value by itself. Each id_from_row call moves on by one row.
    auto statement =
        must(kestu::library::detail::connection_of(db).prepare("SELECT 1 UNION ALL SELECT 'x'"),
             "prepare");
    auto first = id_from_row(statement);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, 1);
    EXPECT_FALSE(id_from_row(statement));  // 'x' is no integer

    // One above the largest signed 32-bit number, 2147483647, so the year cannot hold it.
    auto years =
        must(kestu::library::detail::connection_of(db).prepare("SELECT 2147483648"), "prepare");
    auto year = year_from_row(years);
    ASSERT_FALSE(year);
    EXPECT_EQ(year.error().text(), "Integer 2147483648 out of range at index 0");

    auto names = must(kestu::library::detail::connection_of(db).prepare("SELECT 'a'"), "prepare");
    EXPECT_EQ(next_text_row(names).value(), "a");
    // The end of the rows is a success without a value, so callers can tell it from a failure.
    EXPECT_EQ(next_text_row(names).value(), std::nullopt);

    auto tracks =
        must(kestu::library::detail::connection_of(db).prepare(track_row_sql()), "prepare");
    auto track = next_mapped_track(tracks);
    // Both layers are checked: the outer one says that the step worked, the inner one that there
    // was a row.
    ASSERT_TRUE(track && *track);
    EXPECT_EQ((*track)->path, "/m/a.flac");
    EXPECT_THAT(must(db.query_texts("SELECT 1 WHERE 0"), "empty"), IsEmpty());
}

}  // namespace
}  // namespace kestu::library
