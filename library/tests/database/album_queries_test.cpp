/*
 * Checks the album and artist lists of the database: their order, their counts, paging, and
 * lookups by id or artist. Most tests run on a fixture library built afresh in memory, so a test
 * may change rows without touching the others. The number of folder and disc groups comes from a
 * further statement after the albums are read, and several tests log the SQL to see that it is
 * left out when there are no albums. A log is opened after the setup, so that it holds just the
 * calls under test.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixture_library.hpp"
#include "library/database/database.hpp"
#include "library/tests/matchers.hpp"
#include "statement_log.hpp"

namespace kestu::library {
namespace {

using namespace testing;

// The title alone would not do as a label, because two artists in the fixture have a "Greatest
// Hits". An album without an artist shows as "title/-".
std::vector<std::string> titles(const std::vector<Album>& albums) {
    std::vector<std::string> out;
    for (const Album& album : albums) {
        out.push_back(album.title + "/" + album.artist_name.value_or("-"));
    }
    return out;
}

// Keeps the order of the list, so tests can check the sorting through the names.
std::vector<std::string> names(const std::vector<Artist>& artists) {
    std::vector<std::string> out;
    for (const Artist& artist : artists) {
        out.push_back(artist.name);
    }
    return out;
}

// The result refers into the vector passed in, so that vector has to be a named variable that
// outlives its use. A missing album throws, which fails the test at once with the label that was
// sought.
const Album& find(const std::vector<Album>& albums, const std::string& title_and_artist) {
    for (const Album& album : albums) {
        if (album.title + "/" + album.artist_name.value_or("-") == title_and_artist) {
            return album;
        }
    }
    throw std::runtime_error("no album " + title_and_artist);
}

// The fixture is filled through db, so db has to be declared first: members are initialised in the
// order of their declaration.
class AlbumQueries : public ::testing::Test {
  protected:
    Database db = must(Database::open_in_memory(), "open");
    testing::FixtureLibrary f = testing::build_fixture_library(db);
};

TEST_F(AlbumQueries, AllAlbumsWithCountsAndGroups) {
    auto albums = must(db.get_albums(), "albums");
    // Both "Greatest Hits" tie on the title and their order is left open here. The two middle
    // places are therefore wildcards, and their content is checked without order below.
    EXPECT_THAT(titles(albums), ElementsAre("First Light/Alpha Band", ::testing::_, ::testing::_,
                                            "Live Set/Zeta Trio"));
    const auto listed = titles(albums);
    // The end of the range is exclusive, so +1 to +3 picks the entries at index 1 and 2.
    EXPECT_THAT(std::vector(listed.begin() + 1, listed.begin() + 3),
                UnorderedElementsAre("Greatest Hits/Alpha Band", "Greatest Hits/beta singer"));

    const Album& first_light = find(albums, "First Light/Alpha Band");
    EXPECT_EQ(first_light.id, f.album("First Light", "Alpha Band"));
    EXPECT_EQ(first_light.artist_id, f.artist("Alpha Band"));
    EXPECT_EQ(first_light.year, 2001u);
    EXPECT_EQ(first_light.genre, "Rock");
    EXPECT_EQ(first_light.track_count, 3u);
    // The three tracks last 200, 201 and 202 seconds, which makes 603 for the album.
    EXPECT_EQ(first_light.duration, core::Duration::from_secs(200 + 201 + 202));
    EXPECT_EQ(first_light.artwork_path,
              std::filesystem::path("/music/Alpha Band/First Light/cover.jpg"));
    // The album's tracks lie in this folder and in its subfolder CD2. The list reports the outer
    // folder.
    EXPECT_EQ(first_light.folder_path, "/music/Alpha Band/First Light");
    EXPECT_EQ(first_light.group_count, 2u);  // disc 1 and disc 2 in its own folder

    const Album& live = find(albums, "Live Set/Zeta Trio");
    EXPECT_EQ(live.track_count, 3u);  // CUE tracks count one by one ...
    EXPECT_EQ(live.group_count, 1u);  // ... and share one folder and disc
    EXPECT_EQ(live.folder_path, "/music/Zeta Trio/Live Set");
    EXPECT_EQ(find(albums, "Greatest Hits/beta singer").genre, "Pop");
}

// Titles sort by byte value, so capital "Z" comes before small "a", and "apple" ends up behind
// every capitalised title. Both new albums have neither artist nor tracks.
TEST_F(AlbumQueries, AlbumWithoutTracksAndByteOrder) {
    for (const char* title : {"apple", "Zebra"}) {
        must(db.execute("INSERT INTO albums (title) VALUES (?)", title), "album");
    }
    auto albums = must(db.get_albums(), "albums");
    const auto listed = titles(albums);
    EXPECT_THAT(std::vector(listed.end() - 2, listed.end()), ElementsAre("Zebra/-", "apple/-"));
    const Album& lonely = find(albums, "apple/-");
    // Without tracks the counts and the duration are zero and there is no folder, but the album
    // must still appear in the list. Its group count is 1 and not 0.
    EXPECT_EQ(lonely.track_count, 0u);
    EXPECT_EQ(lonely.duration, core::Duration::zero());
    EXPECT_EQ(lonely.folder_path, std::nullopt);
    EXPECT_EQ(lonely.group_count, 1u);
    EXPECT_EQ(lonely.artist_id, std::nullopt);
}

TEST_F(AlbumQueries, EmptyLibrary) {
    auto empty = must(Database::open_in_memory(), "empty");
    EXPECT_THAT(must(empty.get_albums(), "albums"), IsEmpty());
    EXPECT_THAT(must(empty.get_artists(), "artists"), IsEmpty());
    EXPECT_THAT(must(empty.get_albums_paginated(10, 0), "page"), IsEmpty());
    EXPECT_THAT(must(empty.get_artists_paginated(10, 0), "page"), IsEmpty());
    // An unknown id is a successful call with an empty result, not an error, so must() lets it
    // through.
    EXPECT_EQ(must(empty.get_album_by_id(1), "one"), std::nullopt);
}

TEST_F(AlbumQueries, OneAlbum) {
    auto album = must(db.get_album_by_id(f.album("First Light", "Alpha Band")), "one");
    ASSERT_TRUE(album);
    EXPECT_EQ(album->title, "First Light");
    EXPECT_EQ(album->group_count, 2u);
    EXPECT_EQ(album->artist_name, "Alpha Band");

    // Opened after the first lookup, so the log holds the statements of the missing album alone.
    testing::StatementLog log(db);
    EXPECT_EQ(must(db.get_album_by_id(999), "missing"), std::nullopt);
    EXPECT_EQ(log.statements().size(), 1u);  // no folder-group statement for no album
}

// The result is a set of albums rather than an answer for each id: duplicates collapse, unknown
// ids drop out, and no order is promised.
TEST_F(AlbumQueries, ByIds) {
    testing::StatementLog log(db);
    // An empty id list is answered without asking the database at all.
    EXPECT_THAT(must(db.get_albums_by_ids({}), "empty"), IsEmpty());
    EXPECT_THAT(log.statements(), IsEmpty());

    const std::int64_t first_light = f.album("First Light", "Alpha Band");
    // Four ids go in and two albums come out, since one id is repeated and 999 does not exist.
    const std::int64_t ids[] = {first_light, 999, first_light, f.album("Live Set", "Zeta Trio")};
    auto albums = must(db.get_albums_by_ids(ids), "ids");
    EXPECT_THAT(titles(albums),
                UnorderedElementsAre("First Light/Alpha Band", "Live Set/Zeta Trio"));
    EXPECT_EQ(find(albums, "First Light/Alpha Band").group_count, 2u);
}

// An album belongs to an artist's list as soon as one of its tracks names that artist, even when
// the album itself is filed under someone else. The counts then cover just the matching tracks.
TEST_F(AlbumQueries, ByArtistCountsOnlyThatArtistsTracks) {
    EXPECT_THAT(titles(must(db.get_albums_by_artist(f.artist("Alpha Band")), "alpha")),
                ElementsAre("First Light/Alpha Band", "Greatest Hits/Alpha Band"));

    // Dusk, the one track on disc 2 of First Light, is sung by beta singer.
    must(db.execute("UPDATE tracks SET artist_id = ? WHERE id = ?", f.artist("beta singer"),
                    f.track("Dusk")),
         "re-artist");
    auto albums = must(db.get_albums_by_artist(f.artist("beta singer")), "beta");
    // "First Light" now appears for beta singer through one track, yet it still shows the artist
    // it is filed under.
    EXPECT_THAT(titles(albums), ElementsAre("First Light/Alpha Band", "Greatest Hits/beta singer"));
    const Album& first_light = albums.front();
    // Dusk alone is counted: one track, 202 seconds, and the folder of the second disc instead of
    // the album's outer folder.
    EXPECT_EQ(first_light.track_count, 1u);
    EXPECT_EQ(first_light.duration, core::Duration::from_secs(202));
    EXPECT_EQ(first_light.folder_path, "/music/Alpha Band/First Light/CD2");
    EXPECT_EQ(first_light.group_count, 2u);  // still counts every track of the album
    EXPECT_THAT(must(db.get_albums_by_artist(999), "none"), IsEmpty());
}

// The fixture has four albums. Paging follows SQLite's rules for LIMIT and OFFSET, where a
// negative limit means no limit and a negative offset counts as zero.
TEST_F(AlbumQueries, Pages) {
    const auto all = titles(must(db.get_albums(), "all"));
    EXPECT_EQ(titles(must(db.get_albums_paginated(1, 0), "first")).front(), all.front());
    EXPECT_EQ(titles(must(db.get_albums_paginated(1, 3), "last")).front(), all.back());
    // No limit and one album skipped leaves three of the four.
    EXPECT_THAT(titles(must(db.get_albums_paginated(-1, 1), "rest")).size(), 3u);
    EXPECT_THAT(titles(must(db.get_albums_paginated(2, -4), "negative offset")).front(),
                all.front());
    auto page = must(db.get_albums_paginated(10, 0), "page");
    EXPECT_EQ(find(page, "First Light/Alpha Band").group_count, 2u);

    testing::StatementLog log(db);
    EXPECT_THAT(must(db.get_albums_paginated(10, 4), "past the end"), IsEmpty());
    // The one statement is the page itself. With no albums on it, the folder groups are not asked
    // for.
    EXPECT_EQ(log.statements().size(), 1u);
}

// One album per case, its tracks given as (path, disc number).
struct GroupCase {
    // Becomes part of the test's name, so it has to be unique in the table and made of letters and
    // digits.
    std::string name;
    std::vector<std::pair<std::string, std::optional<std::uint32_t>>> tracks;
    std::uint32_t group_count;
};

// Adds nothing to the base class, since each case opens a database of its own instead of using the
// fixture library.
class FolderGroups : public ::testing::TestWithParam<GroupCase> {};

TEST_P(FolderGroups, CountsDistinctFoldersAndDiscs) {
    auto db = must(Database::open_in_memory(), "open");
    // The fixed id lets the tracks below refer to the album without looking it up.
    must(db.execute_sql("INSERT INTO albums (id, title) VALUES (1, 'A')"), "album");
    for (const auto& [path, disc] : GetParam().tracks) {
        // The path also serves as the title, as only the folder and the disc matter here.
        Track track = make_track(path, path, kDefaultLibraryId);
        track.album_id = 1;
        track.disc_number = disc;
        must(db.upsert_track(track), "track");
    }
    auto albums = must(db.get_albums(), "albums");
    ASSERT_EQ(albums.size(), 1u);
    EXPECT_EQ(albums[0].group_count, GetParam().group_count);
}

// A group is a distinct pair of folder and disc number. A track without a disc number forms a
// group apart from disc 1 in the same folder, folders that differ in letter case are different,
// and an album without tracks still has 1.
INSTANTIATE_TEST_SUITE_P(
    Table, FolderGroups,
    ::testing::Values(
        GroupCase{"OneFolderNoDiscs", {{"/m/a/1.flac", {}}, {"/m/a/2.flac", {}}}, 1},
        GroupCase{"OneFolderTwoDiscs", {{"/m/a/1.flac", 1}, {"/m/a/2.flac", 2}}, 2},
        GroupCase{"TwoFoldersNoDiscs", {{"/m/a/1.flac", {}}, {"/m/b/2.flac", {}}}, 2},
        GroupCase{"TwoFoldersOneDiscEach", {{"/m/a/1.flac", 1}, {"/m/b/2.flac", 2}}, 2},
        GroupCase{"DiscAndNoDisc", {{"/m/a/1.flac", 1}, {"/m/a/2.flac", {}}}, 2},
        GroupCase{"CaseDiffersIsAnotherFolder", {{"/m/a/1.flac", {}}, {"/m/A/2.flac", {}}}, 2},
        GroupCase{"NoTracks", {}, 1}),
    [](const auto& info) { return info.param.name; });

TEST_F(AlbumQueries, FolderGroupStepFailsTheList) {
    // -1 fits the column but not the unsigned disc number it is read into.
    must(db.execute("UPDATE tracks SET disc_number = -1 WHERE id = ?", f.track("Noon")), "bad");
    auto albums = db.get_albums();
    // One unreadable disc number fails the whole list. The albums are not returned with a wrong or
    // missing group count.
    ASSERT_FALSE(albums);
    EXPECT_EQ(albums.error().text(), "Integer -1 out of range at index 2");
}

TEST_F(AlbumQueries, Artists) {
    must(db.get_or_create_artist("Nobody"), "artist without tracks");
    auto artists = must(db.get_artists(), "artists");
    // No sort name first (by name, byte order), then by sort name.
    EXPECT_THAT(names(artists), ElementsAre("Nobody", "beta singer", "Alpha Band", "Zeta Trio"));
    struct Expected {
        std::uint32_t albums;
        std::uint32_t tracks;
    };
    // In the order of the names above: Nobody has nothing, beta singer 1 album and 1 track, Alpha
    // Band 2 and 6, Zeta Trio 1 and 4.
    const std::vector<Expected> expected = {{0, 0}, {1, 1}, {2, 6}, {1, 4}};
    for (std::size_t i = 0; i < artists.size(); ++i) {
        EXPECT_EQ(artists[i].album_count, expected[i].albums) << artists[i].name;
        EXPECT_EQ(artists[i].track_count, expected[i].tracks) << artists[i].name;
    }
    // The sort name puts Zeta Trio under "T", behind Alpha Band. The artist without one comes in
    // the first part of the list.
    EXPECT_EQ(artists[3].sort_name, "Trio, Zeta");
    EXPECT_EQ(artists[1].sort_name, std::nullopt);

    // An album filed under an artist whose tracks name someone else counts for the track artist.
    must(db.execute("UPDATE tracks SET artist_id = ? WHERE album_id = ?", f.artist("Zeta Trio"),
                    f.album("Greatest Hits", "beta singer")),
         "re-artist");
    artists = must(db.get_artists(), "again");
    // The one track of beta singer now names Zeta Trio, so that album moves from one count to the
    // other: 1 becomes 0 and 1 becomes 2. The places in the list stay the same, because the order
    // depends on the names alone.
    EXPECT_EQ(artists[1].album_count, 0u);
    EXPECT_EQ(artists[3].album_count, 2u);
}

TEST_F(AlbumQueries, ArtistsByIdsAndPages) {
    testing::StatementLog log(db);
    EXPECT_THAT(must(db.get_artists_by_ids({}), "empty"), IsEmpty());
    EXPECT_THAT(log.statements(), IsEmpty());
    // The repeated id gives one artist and the unknown one gives none.
    const std::int64_t ids[] = {f.artist("Zeta Trio"), f.artist("Zeta Trio"), 999};
    auto artists = must(db.get_artists_by_ids(ids), "ids");
    EXPECT_THAT(names(artists), ElementsAre("Zeta Trio"));
    EXPECT_EQ(artists[0].track_count, 4u);

    // The full order is beta singer, Alpha Band, Zeta Trio, so skipping one and taking two leaves
    // the last two.
    EXPECT_THAT(names(must(db.get_artists_paginated(2, 1), "page")),
                ElementsAre("Alpha Band", "Zeta Trio"));
    EXPECT_THAT(names(must(db.get_artists_paginated(-1, -3), "all")),
                ElementsAre("beta singer", "Alpha Band", "Zeta Trio"));
    // The log has collected the earlier calls of this test and has to be emptied before the
    // statements of the next call are counted.
    log.clear();
    EXPECT_THAT(must(db.get_artists_paginated(5, 3), "past the end"), IsEmpty());
    EXPECT_EQ(log.statements().size(), 1u);
}

// More albums than one IN list binds: the folder groups, id lists and pages go in chunks and
// still answer what one statement would.
TEST(AlbumQueriesLarge, ListsBeyondOneStatement) {
    auto db = must(Database::open_in_memory(), "open");
    // At 500 values to a statement, 1200 albums need three chunks of 500, 500 and 200.
    constexpr int kAlbums = 1200;
    // One transaction around all the inserts spares a commit for each of them.
    must(db.execute_sql("BEGIN TRANSACTION"), "begin");
    for (int i = 0; i < kAlbums; ++i) {
        // The number is padded to four digits, so the order of the titles is the order of the
        // numbers. The checks below rely on this when they take the album at index i to be number
        // i.
        const std::string title = fmt::format("Album {:04}", i);
        const auto artist = must(db.get_or_create_artist("Artist " + title), "artist");
        const auto album = must(db.get_or_create_album(title, artist), "album");
        for (int disc = 1; disc <= 2; ++disc) {
            Track track = make_track(fmt::format("/m/{}/{}.flac", i, disc), "t", kDefaultLibraryId);
            track.album_id = album;
            track.artist_id = artist;
            // Both tracks of an album share a folder, so the disc alone decides: even albums have
            // discs 1 and 2 and thus two groups, odd ones have disc 1 twice and thus one.
            track.disc_number = i % 2 == 0 ? disc : 1;  // even albums span two discs
            must(db.upsert_track(track), "track");
        }
    }
    must(db.execute_sql("COMMIT"), "commit");

    // Opened after the inserts, so the limit below is checked on the reading statements.
    testing::StatementLog log(db);
    auto albums = must(db.get_albums(), "albums");
    ASSERT_EQ(albums.size(), static_cast<std::size_t>(kAlbums));
    for (int i = 0; i < kAlbums; ++i) {
        // A mistake at the border of two chunks would show here as a wrong count for the albums
        // around it.
        EXPECT_EQ(albums[static_cast<std::size_t>(i)].group_count, i % 2 == 0 ? 2u : 1u) << i;
    }
    for (const auto& sql : log.statements()) {
        // Each question mark is one bound value, so counting them gives the size of the list a
        // statement binds.
        EXPECT_LE(std::count(sql.begin(), sql.end(), '?'), 500) << sql.substr(0, 80);
    }

    // A page of every album, bound in three chunks, keeps the page's title order.
    auto page = must(db.get_albums_paginated(-1, 0), "page");
    ASSERT_EQ(page.size(), static_cast<std::size_t>(kAlbums));
    EXPECT_TRUE(std::is_sorted(page.begin(), page.end(),
                               [](const auto& a, const auto& b) { return a.title < b.title; }));
    // Index 1 is "Album 0001", an odd one with a single group, and index 2 is an even one with
    // two.
    EXPECT_EQ(page[1].group_count, 1u);
    EXPECT_EQ(page[2].group_count, 2u);

    // Each id goes in twice, 2400 in all, and the 1200 albums must still come back once each,
    // although the list takes several statements.
    std::vector<std::int64_t> ids;
    for (const Album& album : albums) {
        ids.push_back(album.id);
        ids.push_back(album.id);
    }
    EXPECT_EQ(must(db.get_albums_by_ids(ids), "ids").size(), static_cast<std::size_t>(kAlbums));

    auto artists = must(db.get_artists_paginated(-1, 0), "artists");
    ASSERT_EQ(artists.size(), static_cast<std::size_t>(kAlbums));
    // The artist names contain the padded album number, so a list put together in the wrong order
    // would break the sorting.
    EXPECT_TRUE(std::is_sorted(artists.begin(), artists.end(),
                               [](const auto& a, const auto& b) { return a.name < b.name; }));
    std::vector<std::int64_t> artist_ids;
    for (const Artist& artist : artists) {
        artist_ids.push_back(artist.id);
    }
    EXPECT_EQ(must(db.get_artists_by_ids(artist_ids), "artist ids").size(),
              static_cast<std::size_t>(kAlbums));
}

}  // namespace
}  // namespace kestu::library
