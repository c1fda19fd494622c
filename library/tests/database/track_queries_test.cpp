/*
 * Tests the track reads of Database against an in-memory library of twelve tracks: full lists,
 * search texts, LIKE search, lookups by id, path, playlist, album, artist and folder, and pages.
 * The fixture class opens and fills a new database for each test, so a test may add rows or spoil
 * one through SQL without touching the others. Results are often reduced to titles, compared in
 * order where the query fixes one and as a set where rows can tie. The batched lookups are also
 * watched through a statement log, created after the set-up calls because its whole content is
 * checked. A rating out of range separates queries that fail on such a row from the folder
 * listing, which skips it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "fixture_library.hpp"
#include "library/database/database.hpp"
#include "library/tests/matchers.hpp"
#include "statement_log.hpp"

namespace kestu::library {
namespace {

using namespace testing;

// Keeps order and repeats, so a matcher on the result can still check the order of a query and
// notice a track that comes twice.
std::vector<std::string> titles(const std::vector<Track>& tracks) {
    std::vector<std::string> out;
    for (const Track& track : tracks) {
        out.push_back(track.title);
    }
    return out;
}

// The sort key of "ORDER BY album, disc_number, track_number" (NULL first).
auto album_order_key(const Track& t) {
    // An empty optional compares less than one with a value, so the tuple's own operator< puts
    // rows with NULL first, as SQLite does in ascending order.
    return std::tuple(t.album, t.disc_number, t.track_number);
}

class TrackQueries : public ::testing::Test {
  protected:
    // Declared before f, because members are initialised in declaration order and f is built from
    // an open db.
    Database db = must(Database::open_in_memory(), "open");
    testing::FixtureLibrary f = testing::build_fixture_library(db);

    // Puts a further track into the music library and returns its id. A test that adds tracks this
    // way can no longer rely on the fixture's count of twelve.
    std::int64_t add(const std::string& path, const std::string& title) {
        return must(db.upsert_track(make_track(path, title, f.music_library)), "add track");
    }
};

TEST_F(TrackQueries, AllTracksInAlbumOrder) {
    auto tracks = must(db.get_tracks(std::nullopt), "tracks");
    const auto names = titles(tracks);
    // Two checks share the work: this one proves that no track is missing or repeated, in any
    // order, and the next one proves the order.
    EXPECT_THAT(names, UnorderedElementsAreArray(f.titles));
    // is_sorted accepts neighbours with equal keys either way round, so the test does not depend
    // on how the query orders ties.
    EXPECT_TRUE(std::is_sorted(tracks.begin(), tracks.end(), [](const auto& a, const auto& b) {
        return album_order_key(a) < album_order_key(b);
    }));
    // Tracks without an album come first; the rest follow album, disc and number.
    EXPECT_THAT(std::vector(names.begin(), names.begin() + 3),
                UnorderedElementsAre("Untitled", "Episode 1", "Single"));
    // Title order would give Dawn, Dusk, Noon, so this sequence can only come from the disc and
    // track numbers.
    EXPECT_THAT(std::vector(names.begin() + 3, names.begin() + 6),
                ElementsAre("Dawn", "Noon", "Dusk"));
    EXPECT_THAT(std::vector(names.end() - 3, names.end()),
                ElementsAre("Opening", "Middle", "Closing"));
}

// What the search index reads is the full rows' texts, a path that is not UTF-8 made readable
// as path_text makes it.
TEST_F(TrackQueries, SearchTextsAreTheFullRowsTextsInTheirOrder) {
    // The row is added with a plain path first and changed by SQL afterwards: the cast stores the
    // raw bytes as TEXT, including one that is not valid UTF-8.
    const std::int64_t bad = add("/music/placeholder.flac", "Not UTF-8");
    ASSERT_TRUE(db.execute(
        "UPDATE tracks SET path = CAST(X'2F6D2FFF2E666C6163' AS TEXT) WHERE id = ?", bad));
    // The full rows are the reference. Each is turned into its search text by TrackSearchText::of,
    // so the direct read must agree with the conversion, the bad path included.
    const auto tracks = must(db.get_tracks(std::nullopt), "tracks");
    std::vector<TrackSearchText> expected;
    for (const Track& track : tracks) {
        expected.push_back(TrackSearchText::of(track));
    }
    EXPECT_THAT(must(db.get_track_search_texts(), "texts"), UnorderedElementsAreArray(expected));
    const auto found = std::ranges::find(expected, bad, &TrackSearchText::id);
    // Stops the test here if the row is absent, since the next line dereferences the iterator. The
    // three bytes expected there are U+FFFD in UTF-8, put in place of the unreadable byte.
    ASSERT_NE(found, expected.end());
    EXPECT_EQ(found->path, "/m/\xEF\xBF\xBD.flac");
}

// The rebuild's read answers what the library lists give of each album and artist: an album
// without an artist (its artist row gone) and artists with and without a sort name included.
TEST_F(TrackQueries, SearchTextsOfEveryKindAreTheListsTexts) {
    // get_or_create_album is given an artist, so the album starts with one and loses it by the
    // UPDATE that follows.
    const std::int64_t orphan =
        must(db.get_or_create_album("Orphan", f.artist("Alpha Band")), "album");
    ASSERT_TRUE(db.execute("UPDATE albums SET artist_id = NULL WHERE id = ?", orphan));
    const SearchTexts texts = must(db.get_search_texts(), "texts");
    EXPECT_THAT(texts.tracks,
                UnorderedElementsAreArray(must(db.get_track_search_texts(), "track texts")));
    std::vector<AlbumSearchText> albums;
    for (const Album& album : must(db.get_albums(), "albums")) {
        albums.push_back(AlbumSearchText::of(album));
    }
    EXPECT_THAT(texts.albums, UnorderedElementsAreArray(albums));
    // The comparison above would also hold if both reads left the orphan out. This line proves
    // that the album list itself contains it, with no artist text.
    EXPECT_THAT(albums, ::testing::Contains(AlbumSearchText{orphan, "Orphan", std::nullopt}));
    std::vector<ArtistSearchText> artists;
    for (const Artist& artist : must(db.get_artists(), "artists")) {
        artists.push_back(ArtistSearchText::of(artist));
    }
    EXPECT_THAT(texts.artists, UnorderedElementsAreArray(artists));
    // These two checks guard the comparison above: if the fixture had artists of one kind alone,
    // the other kind would go untested without a failure.
    EXPECT_TRUE(
        std::ranges::any_of(artists, [](const auto& a) { return a.sort_name.has_value(); }));
    EXPECT_TRUE(
        std::ranges::any_of(artists, [](const auto& a) { return !a.sort_name.has_value(); }));
}

TEST_F(TrackQueries, TracksOfOneLibrary) {
    // The three libraries hold 10, 1 and 1 tracks, together the 12 of the whole fixture. An
    // unknown library id gives an empty list, not an error.
    EXPECT_EQ(must(db.get_tracks(f.music_library), "music").size(), 10u);
    EXPECT_THAT(titles(must(db.get_tracks(f.podcast_library), "podcasts")),
                ElementsAre("Episode 1"));
    EXPECT_THAT(titles(must(db.get_tracks(kDefaultLibraryId), "default")), ElementsAre("Single"));
    EXPECT_THAT(must(db.get_tracks(999), "none"), IsEmpty());
}

TEST_F(TrackQueries, SearchLike) {
    struct Case {
        std::string query;
        std::int64_t limit;
        std::vector<std::string> titles;
    };
    // The limit applies after the sort by title: "hit" with limit 2 keeps "Beta Hit" and "Hit One"
    // and drops "Hit Two". A limit of 0 gives nothing, while a negative one gives all matches.
    const std::vector<Case> cases = {
        {"hit", 10, {"Beta Hit", "Hit One", "Hit Two"}},  // title or album, ordered by title
        {"zeta", 10, {"Closing", "Episode 1", "Middle", "Opening"}},  // artist, any ASCII case
        {"LIVE", 10, {"Closing", "Middle", "Opening"}},               // album
        {"hit", 2, {"Beta Hit", "Hit One"}},
        {"hit", 0, {}},
        {"hit", -1, {"Beta Hit", "Hit One", "Hit Two"}},  // negative: no limit
        {"H_t", 10, {"Beta Hit", "Hit One", "Hit Two"}},  // "_" matches any one character
        {"nothing like it", 10, {}},
    };
    for (const Case& c : cases) {
        EXPECT_THAT(titles(must(db.search_tracks_like(c.query, c.limit), c.query)),
                    ElementsAreArray(c.titles))
            << c.query << " limit " << c.limit;
    }
    // An empty query matches every track (title is never NULL).
    EXPECT_EQ(must(db.search_tracks_like("", 100), "all").size(), 12u);
    // The limit holds for the empty query too: 5 of the 12 matches come back.
    EXPECT_EQ(must(db.search_tracks_like("", 5), "five").size(), 5u);
}

// The search looks for a plain text itself, and leaves wildcards and other characters to LIKE:
// either way it answers what LIKE over the title, artist and album answers, in title order.
TEST_F(TrackQueries, SearchLikeAnswersWhatLikeAnswers) {
    // These titles add what the fixture lacks: letters outside ASCII in both cases and a control
    // character. SQLite's built-in LIKE folds case for ASCII letters alone, so "JÓGA" does not
    // match "Jóga" there, although "J" matches "j".
    add("/music/x/jóga.flac", "Jóga");
    add("/music/x/tab.flac", "Tab\there");
    add("/music/x/upper.flac", "ÉCLAT hit");
    // The reference answer, straight from SQL on the same connection. ?1 is bound once and used
    // for all three columns. Tracks with equal titles may come in either order without harm, since
    // just the titles are compared.
    const auto like = [&](const std::string& query) {
        auto statement = must(
            detail::connection_of(db).prepare(
                "SELECT title FROM tracks WHERE title LIKE '%' || ?1 || '%' OR artist LIKE '%' || "
                "?1 || '%' OR album LIKE '%' || ?1 || '%' ORDER BY title"),
            "prepare");
        must(statement.bind_all(query), "bind");
        std::vector<std::string> out;
        while (must(statement.step(), "step") == base::sqlite::Step::row) {
            out.push_back(must(statement.row().get<std::string>(0), "title"));
        }
        return out;
    };
    // The list mixes plain texts with "%" and "_", which LIKE reads as wildcards, and a backslash,
    // which is an ordinary character to LIKE without an ESCAPE clause. The empty text becomes '%%'
    // and matches any title.
    for (const std::string query :
         {"hit", "HIT", "hIt", "h", "t", " ", "e 1", "zeta trio", "ZETA", "greatest hits",
          "hit one ", "[", "\t", "jóga", "JÓGA", "óga", "éclat", "ÉCLAT", "h%t", "%", "_", "hi_",
          "a\\b", "nothing like it", ""}) {
        EXPECT_THAT(titles(must(db.search_tracks_like(query, -1), query)),
                    ElementsAreArray(like(query)))
            << query;
    }
}

TEST_F(TrackQueries, Count) {
    EXPECT_EQ(must(db.get_track_count(), "count"), 12);
    // A second database, separate from the fixture's, shows that a count over no rows is 0 and not
    // an error.
    auto empty = must(Database::open_in_memory(), "empty");
    EXPECT_EQ(must(empty.get_track_count(), "count"), 0);
}

TEST_F(TrackQueries, ByIds) {
    // The log is checked right after the empty request and before any other call on db, so a
    // statement found in it could only come from that request.
    testing::StatementLog log(db);
    EXPECT_THAT(must(db.get_tracks_by_ids({}), "empty"), IsEmpty());
    EXPECT_THAT(log.statements(), IsEmpty());

    const std::int64_t dawn = f.track("Dawn");
    const std::int64_t dusk = f.track("Dusk");
    // A repeated id gives its track once, and ids without a row are left out without an error. The
    // order of the result is not fixed, hence the unordered match for the mixed list below.
    const std::int64_t twice[] = {dawn, dawn};
    EXPECT_THAT(titles(must(db.get_tracks_by_ids(twice), "twice")), ElementsAre("Dawn"));
    const std::int64_t missing[] = {-1, 0, 9999};
    EXPECT_THAT(must(db.get_tracks_by_ids(missing), "missing"), IsEmpty());
    const std::int64_t some[] = {dusk, 9999, dawn};
    EXPECT_THAT(titles(must(db.get_tracks_by_ids(some), "some")),
                UnorderedElementsAre("Dawn", "Dusk"));
}

TEST_F(TrackQueries, ByIdsBeyondOneStatement) {
    // 1,400 ids, the real ones repeated in different chunks: each track still comes once.
    std::vector<std::int64_t> ids;
    // Even i gives 700 distinct ids that no track has. Odd i walks through the 12 titles again and
    // again, for instance i = 1 and i = 25 both give the first. That makes 712 distinct ids out of
    // 1,400.
    for (int i = 0; i < 1400; ++i) {
        ids.push_back(i % 2 == 0 ? 100'000 + i : f.track(f.titles[(i / 2) % f.titles.size()]));
    }
    // Created after the id list, so whatever f.track does is not counted. Splitting before
    // dropping repeats would need three statements for 1,400 ids and could return a track from
    // more than one of them.
    testing::StatementLog log(db);
    auto tracks = must(db.get_tracks_by_ids(ids), "many ids");
    EXPECT_THAT(titles(tracks), UnorderedElementsAreArray(f.titles));
    EXPECT_EQ(log.statements().size(), 2u);  // 712 distinct ids: 500 + 212
}

// The expected order is neither by title (Dawn, Dusk, Episode 1) nor by album (Episode 1, Dawn,
// Dusk), so only the stored positions explain it. An empty playlist and an unknown one both give
// an empty list.
TEST_F(TrackQueries, PlaylistTracksInPositionOrder) {
    EXPECT_THAT(titles(must(db.get_playlist_tracks(f.playlist("Road Trip")), "road trip")),
                ElementsAre("Dusk", "Episode 1", "Dawn"));
    EXPECT_THAT(must(db.get_playlist_tracks(f.playlist("Empty")), "empty"), IsEmpty());
    EXPECT_THAT(must(db.get_playlist_tracks(999), "unknown"), IsEmpty());
}

// Neither album is in title order here, so the lists show the order by disc and track number. An
// unknown album id gives an empty list.
TEST_F(TrackQueries, ByAlbumAndArtist) {
    EXPECT_THAT(titles(must(db.get_tracks_by_album(f.album("First Light", "Alpha Band")), "a")),
                ElementsAre("Dawn", "Noon", "Dusk"));
    EXPECT_THAT(titles(must(db.get_tracks_by_album(f.album("Live Set", "Zeta Trio")), "b")),
                ElementsAre("Opening", "Middle", "Closing"));
    EXPECT_THAT(must(db.get_tracks_by_album(999), "none"), IsEmpty());
    // The track without an album comes first.
    EXPECT_THAT(titles(must(db.get_tracks_by_artist(f.artist("Alpha Band")), "artist")),
                ElementsAre("Single", "Dawn", "Noon", "Dusk", "Hit One", "Hit Two"));
    EXPECT_THAT(titles(must(db.get_tracks_by_artist(f.artist("Zeta Trio")), "zeta")),
                ElementsAre("Episode 1", "Opening", "Middle", "Closing"));
}

TEST_F(TrackQueries, Pages) {
    // The full list is the reference: each page must equal the slice [first, first + count) of it,
    // also among rows with equal keys, as the case with limit 100 compares all twelve in order.
    const auto all = titles(must(db.get_tracks(std::nullopt), "all"));
    struct Case {
        std::int64_t limit;
        std::int64_t offset;
        std::size_t first;  // index into the full list
        std::size_t count;
    };
    // With 12 tracks, limit 4 at offset 9 leaves a short page of 3, and offset 12 is just past the
    // last track and gives an empty page.
    for (const Case& c : {Case{3, 3, 3, 3}, Case{4, 9, 9, 3}, Case{5, 12, 12, 0}, Case{0, 0, 0, 0},
                          Case{-1, 10, 10, 2},  // negative limit: no limit
                          Case{100, 0, 0, 12}}) {
        auto page = titles(must(db.get_tracks_paginated(c.limit, c.offset), "page"));
        EXPECT_THAT(page, ElementsAreArray(all.begin() + static_cast<long>(c.first),
                                           all.begin() + static_cast<long>(c.first + c.count)))
            << c.limit << "/" << c.offset;
    }
    // A negative offset counts as 0 (the first three have equal keys, so compare as a set).
    EXPECT_THAT(titles(must(db.get_tracks_paginated(3, -5), "negative offset")),
                UnorderedElementsAre("Untitled", "Episode 1", "Single"));
}

TEST_F(TrackQueries, InFolder) {
    // The added tracks are near misses for the folder comparison. "First Lightning" begins with
    // the wanted folder's name but has no separator after it, and "First Light-2" sorts directly
    // before "First Light/", since "-" comes before "/" in ASCII.
    add("/music/Alpha Band/First Lightning/x.flac", "Sibling with a longer name");
    add("/music/alpha band/first light/y.flac", "Other case");
    add("/music/Alpha Band/First Light-2/z.flac", "Dash sibling");
    // "_" and "%" in a folder's name must stand for themselves. Read as LIKE wildcards, "/x/a_b"
    // would also find the track in "/x/aXb", and "/x/50%" the one in "/x/50 percent".
    add("/x/a_b/1.flac", "Underscore");
    add("/x/aXb/2.flac", "Underscore look-alike");
    add("/x/50%/3.flac", "Percent");
    add("/x/50 percent/4.flac", "Percent look-alike");
    add("/root.flac", "In the root");
    struct Case {
        std::string folder;
        std::vector<std::string> titles;
    };
    // Just the files directly in the folder count: Dusk lies in CD2 and is missing from its
    // parent's list. Trailing slashes are ignored and case matters. "/" and "//" mean the root,
    // whereas the empty string matches nothing.
    const std::vector<Case> cases = {
        {"/music/Alpha Band/First Light", {"Dawn", "Noon"}},
        {"/music/Alpha Band/First Light/", {"Dawn", "Noon"}},
        {"/music/Alpha Band/First Light///", {"Dawn", "Noon"}},
        {"/music/Alpha Band/First Light/CD2", {"Dusk"}},
        {"/music/alpha band/first light", {"Other case"}},
        {"/MUSIC/Alpha Band/First Light", {}},
        {"/music/Alpha Band", {}},  // nothing lies directly in it
        {"/music/Alpha", {}},
        {"/x/a_b", {"Underscore"}},
        {"/x/50%", {"Percent"}},
        {"/", {"In the root"}},
        {"//", {"In the root"}},
        {"/nowhere", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        EXPECT_THAT(titles(must(db.get_tracks_in_folder(c.folder), c.folder)),
                    ElementsAreArray(c.titles))
            << c.folder;
    }
    // Kept out of the table because these three tracks share one audio file, so their order among
    // themselves is not fixed.
    EXPECT_THAT(titles(must(db.get_tracks_in_folder("/music/Zeta Trio/Live Set"), "cue")),
                UnorderedElementsAre("Opening", "Middle", "Closing"));
}

TEST_F(TrackQueries, InFolderSkipsRowsThatDoNotMap) {
    // 300 does not fit the range of a rating, so the row cannot become a Track. The listing goes
    // on with Noon, where the other track queries give an error for such a row.
    must(db.execute("UPDATE tracks SET rating = 300 WHERE id = ?", f.track("Dawn")), "bad row");
    EXPECT_THAT(titles(must(db.get_tracks_in_folder("/music/Alpha Band/First Light"), "folder")),
                ElementsAre("Noon"));
}

TEST_F(TrackQueries, ByPathsInListOrder) {
    const std::string first_light = "/music/Alpha Band/First Light/";
    // Noon stands before Dawn and is listed again at the end. The result keeps the place of its
    // first mention, and the missing path adds nothing.
    const std::filesystem::path paths[] = {first_light + "02 Noon.flac",
                                           first_light + "01 Dawn.flac", "/missing.flac",
                                           first_light + "02 Noon.flac"};
    EXPECT_THAT(titles(must(db.get_tracks_by_paths(paths), "paths")), ElementsAre("Noon", "Dawn"));

    // A CUE sheet's audio file gives all its tracks at its position.
    const std::filesystem::path with_cue[] = {"/podcasts/show/ep1.mp3",
                                              "/music/Zeta Trio/Live Set/live.flac",
                                              "/home/me/Downloads/single.mp3"};
    auto tracks = titles(must(db.get_tracks_by_paths(with_cue), "cue"));
    // Must stop the test on a wrong size, because the iterator arithmetic below needs at least
    // four elements. The 5 are 1 + 3 + 1 tracks from three paths.
    ASSERT_EQ(tracks.size(), 5u);
    EXPECT_EQ(tracks.front(), "Episode 1");
    EXPECT_THAT(std::vector(tracks.begin() + 1, tracks.begin() + 4),
                UnorderedElementsAre("Opening", "Middle", "Closing"));
    EXPECT_EQ(tracks.back(), "Single");

    testing::StatementLog log(db);
    EXPECT_THAT(must(db.get_tracks_by_paths({}), "none"), IsEmpty());
    EXPECT_THAT(log.statements(), IsEmpty());
}

TEST_F(TrackQueries, ByPathsInChunksOf500) {
    std::vector<std::filesystem::path> paths;
    for (int i = 0; i < 1200; ++i) {
        paths.emplace_back("/missing/" + std::to_string(i) + ".flac");
    }
    // The two real files sit in the first and the third chunk, so the result shows that the list
    // order survives across statements.
    paths[1] = "/music/misc/untitled.wav";
    paths[1100] = "/music/Alpha Band/First Light/01 Dawn.flac";
    paths[700] = paths[1];  // repeated in a later chunk: its tracks still come once
    testing::StatementLog log(db);
    auto tracks = titles(must(db.get_tracks_by_paths(paths), "many"));
    EXPECT_THAT(tracks, ElementsAre("Untitled", "Dawn"));
    // The repeated path is not visible in this count: 1,200 paths would take three statements as
    // well. The list of titles above is what shows that it was dropped.
    EXPECT_EQ(log.statements().size(), 3u);  // 1,199 distinct paths: 500, 500, 199
    // Counts the placeholders in each statement's text, so no statement may bind more than 500
    // paths one by one.
    for (const auto& sql : log.statements()) {
        EXPECT_LE(std::count(sql.begin(), sql.end(), '?'), 500);
    }
}

TEST_F(TrackQueries, ByPathAndCueStart) {
    const std::filesystem::path live = "/music/Zeta Trio/Live Set/live.flac";
    const std::filesystem::path dawn = "/music/Alpha Band/First Light/01 Dawn.flac";
    struct Case {
        std::filesystem::path path;
        std::optional<std::int64_t> start;
        std::optional<std::string> title;
    };
    // A start must match exactly. No start finds just a track without a CUE start, so the file of
    // the live set gives nothing that way although it holds three tracks, and Dawn is not found
    // with start 0.
    for (const Case& c :
         {Case{live, std::nullopt, std::nullopt}, Case{live, 0, "Opening"},
          Case{live, 180000, "Middle"}, Case{live, 1, std::nullopt},
          Case{dawn, std::nullopt, "Dawn"}, Case{dawn, 0, std::nullopt},
          Case{"/missing.flac", std::nullopt, std::nullopt},
          Case{"/MUSIC/Alpha Band/First Light/01 Dawn.flac", std::nullopt, std::nullopt}}) {
        auto track = must(db.get_track_by_path(c.path, c.start), "by path");
        // A track that is not found is a success with an empty optional, not an error, so both
        // sides are compared as optional titles.
        EXPECT_EQ(track ? std::optional(track->title) : std::nullopt, c.title)
            << c.path << " " << c.start.value_or(-1);
    }
}

TEST_F(TrackQueries, ARowThatDoesNotMapFailsTheList) {
    must(db.execute("UPDATE tracks SET rating = 256 WHERE id = ?", f.track("Dawn")), "bad row");
    // One text for all queries below: it names the column's index, so each of them must read the
    // rating from the same place in its row.
    const std::string expected = "Integer 256 out of range at index 24";
    // Generic because the results differ in type, lists in most calls and an optional track in the
    // last. ASSERT_FALSE leaves just the lambda, so the calls after a failing one still run.
    auto expect_error = [&](const auto& result, const char* what) {
        ASSERT_FALSE(result) << what;
        EXPECT_EQ(result.error().text(), expected) << what;
    };
    const std::int64_t ids[] = {f.track("Dawn")};
    const std::filesystem::path paths[] = {"/music/Alpha Band/First Light/01 Dawn.flac"};
    expect_error(db.get_tracks(std::nullopt), "get_tracks");
    expect_error(db.search_tracks_like("Dawn", 5), "search");
    expect_error(db.get_tracks_by_ids(ids), "ids");
    expect_error(db.get_playlist_tracks(f.playlist("Road Trip")), "playlist");
    expect_error(db.get_tracks_by_album(f.album("First Light", "Alpha Band")), "album");
    expect_error(db.get_tracks_by_artist(f.artist("Alpha Band")), "artist");
    // No limit, so that the page is sure to reach the spoiled row. The other arguments here are
    // likewise chosen so that Dawn is among the rows read.
    expect_error(db.get_tracks_paginated(-1, 0), "page");
    expect_error(db.get_tracks_by_paths(paths), "paths");
    expect_error(db.get_track_by_path(paths[0], std::nullopt), "path");
}

}  // namespace
}  // namespace kestu::library
