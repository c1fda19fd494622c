/*
 * Runs a search index against a small fixture music library and checks which ids or folder paths
 * come back, and where it matters in what order. Before each test the fixture opens a database in
 * a temporary folder, fills it, reads tracks, albums and artists back as rows and rebuilds the
 * index from them. The tests then query through thin helpers that unwrap the search results into
 * plain vectors. Tests that need more documents add them straight to the index and commit before
 * searching, so the database and the row vectors do not hold those extras.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/fixture_library.hpp"
#include "library/search/search_index.hpp"
#include "library/tests/matchers.hpp"

namespace kestu::library {
namespace {

using namespace testing;

// Steps the statement until it reports done and maps each row with T::from_row, so the result
// keeps the order of the query. A query without rows gives an empty vector.
template <class T>
std::vector<T> read_all(Database& db, std::string_view sql) {
    // Unqualified testing:: means the project's own helper namespace here, which is why
    // GoogleTest's fixture base and AnyOfArray are written with a leading ::testing.
    auto stmt = testing::must(kestu::library::detail::connection_of(db).prepare(sql), "prepare");
    std::vector<T> out;
    for (;;) {
        auto step = testing::must(stmt.step(), "step");
        if (step == base::sqlite::Step::done) {
            return out;
        }
        out.push_back(testing::must(T::from_row(stmt.row()), "map"));
    }
}

// The fixture library in a database, and the index rebuilt from its rows.
class TypedSearch : public ::testing::Test {
  protected:
    // The order matters: the fixture rows must be in the database before they are read, and the
    // three vectors must be filled before the rebuild takes them. A failed ASSERT here ends the
    // set-up, and GoogleTest then skips the test body, so no test runs on a null index_.
    void SetUp() override {
        db_.emplace(testing::open_database(temp_.path() / "library.db"));
        fixture_ = testing::build_fixture_library(*db_);
        tracks_ = read_all<Track>(*db_, "SELECT * FROM tracks ORDER BY id");
        // The LEFT JOIN keeps an album that has no artist, with a NULL name. The last three
        // columns are constants that fill their places in the row; no test here looks at them.
        albums_ = read_all<Album>(
            *db_,
            "SELECT a.id, a.title, a.artist_id, ar.name, a.year, a.genre, a.artwork_path, 0, 0, "
            "NULL FROM albums a LEFT JOIN artists ar ON ar.id = a.artist_id ORDER BY a.id");
        artists_ = read_all<Artist>(
            *db_, "SELECT id, name, sort_name, image_path, 0, 0 FROM artists ORDER BY id");
        auto index = SearchIndex::open_or_create(temp_.path() / "search_index");
        ASSERT_TRUE(index) << index.error().text();
        index_ = *index;
        auto rebuilt = index_->rebuild(tracks_, albums_, artists_);
        ASSERT_TRUE(rebuilt) << rebuilt.error().text();
    }

    // The four helpers share a default limit of 100. It has to stay above the number of fixture
    // documents of a kind, because some tests compare the result with the full set.
    std::vector<std::int64_t> tracks(std::string_view text, std::uint64_t limit = 100) {
        return value(index_->search_tracks(text, limit));
    }
    std::vector<std::int64_t> albums(std::string_view text, std::uint64_t limit = 100) {
        return value(index_->search_albums(text, limit));
    }
    std::vector<std::int64_t> artists(std::string_view text, std::uint64_t limit = 100) {
        return value(index_->search_artists(text, limit));
    }
    std::vector<std::string> folders(std::string_view text, std::uint64_t limit = 100) {
        return value(index_->search_folders(text, limit));
    }

    // On an error it records a failure with the error text and returns an empty list. A test that
    // expects no matches therefore still fails when the search itself failed. EXPECT is needed
    // because ASSERT cannot be used in a function that returns a value.
    template <class T>
    static T value(SearchResult<T> result) {
        EXPECT_TRUE(result) << result.error().text();
        return result ? std::move(*result) : T{};
    }

    std::vector<std::int64_t> track_ids(std::initializer_list<const char*> titles) const {
        std::vector<std::int64_t> ids;
        for (const char* title : titles) {
            ids.push_back(fixture_.track(title));
        }
        return ids;
    }

    // Covers the rows read in set-up; tracks a test adds to the index later are not among them.
    std::vector<std::int64_t> all_track_ids() const {
        std::vector<std::int64_t> ids;
        for (const Track& track : tracks_) {
            ids.push_back(track.id);
        }
        return ids;
    }

    // Members are destroyed in reverse order, so the index handle is released and the database
    // closed before the temporary folder that holds their files goes away. Keep temp_ first.
    testing::TempFolder temp_;
    std::optional<Database> db_;
    testing::FixtureLibrary fixture_;
    std::vector<Track> tracks_;
    std::vector<Album> albums_;
    std::vector<Artist> artists_;
    std::shared_ptr<SearchIndex> index_;
};

TEST_F(TypedSearch, TracksMatchTitleArtistAlbumGenreAndPathWords) {
    struct Case {
        const char* text;
        std::vector<std::int64_t> ids;
    };
    // Plain words are alternatives, while + and AND demand a word and - removes matches:
    // "greatest" finds Hit One, Hit Two and Beta Hit, and "-beta" drops the last. "d*" also finds
    // Single, through the word "downloads" in its path.
    const Case cases[] = {
        {"dawn noon", track_ids({"Dawn", "Noon"})},             // either word
        {"jazz", track_ids({"Opening", "Middle", "Closing"})},  // genre, not stored
        {"podcast", track_ids({"Episode 1"})},                  // genre and path
        {"downloads", track_ids({"Single"})},                   // a folder of the path
        {"cd2", track_ids({"Dusk"})},                           // a folder of the path
        {"wav", track_ids({"Untitled"})},                       // the file's extension
        {"light", track_ids({"Dawn", "Noon", "Dusk"})},         // album
        {"singer", track_ids({"Beta Hit"})},                    // artist and path
        {"\"hit two\"", track_ids({"Hit Two"})},                // a phrase
        {"\"two hit\"", {}},                                    // its words in the wrong order
        {"d*", track_ids({"Dawn", "Dusk", "Single"})},          // prefix
        {"clos*", track_ids({"Closing"})},                      // prefix
        {"track_album:greatest", track_ids({"Hit One", "Hit Two", "Beta Hit"})},
        {"greatest -beta", track_ids({"Hit One", "Hit Two"})},
        {"+zeta +live", track_ids({"Opening", "Middle", "Closing"})},
        {"zeta AND podcasts", track_ids({"Episode 1"})},
        {"track_artist:untitled", {}},  // no artist: found only by its title and path
        {"album_title:greatest", {}},   // a field of another kind
        {"doc_type:2", {}},
        {"nothing-like-this", {}},
    };
    for (const Case& c : cases) {
        // Order is left out of the comparison, since this table is about which tracks match and
        // not how they rank.
        EXPECT_THAT(tracks(c.text), UnorderedElementsAreArray(c.ids)) << c.text;
    }
}

TEST_F(TypedSearch, BestMatchesComeFirstAndTheLimitCuts) {
    // Three titles hold "hit", but Hit Two holds both words and so must lead.
    const auto hits = tracks("hit two");
    // Has to be fatal: front() on an empty vector is undefined.
    ASSERT_THAT(hits, SizeIs(3));
    EXPECT_EQ(hits.front(), fixture_.track("Hit Two"));
    // The limit is applied after ranking, so a limit of 1 keeps the best match and not just the
    // first one met.
    EXPECT_THAT(tracks("hit two", 1), ElementsAre(fixture_.track("Hit Two")));
    EXPECT_THAT(tracks("hit two", 0), IsEmpty());
}

TEST_F(TypedSearch, AlbumsArtistsAndFoldersMatchTheirOwnFields) {
    EXPECT_THAT(albums("greatest"),
                UnorderedElementsAre(fixture_.album("Greatest Hits", "Alpha Band"),
                                     fixture_.album("Greatest Hits", "beta singer")));
    // An album is found by its artist's name too, and the exclusion in the next query works on
    // that same name: both Greatest Hits match "gre*", and "-alpha" leaves the one by beta singer.
    EXPECT_THAT(albums("beta"), ElementsAre(fixture_.album("Greatest Hits", "beta singer")));
    EXPECT_THAT(albums("gre* -alpha"), ElementsAre(fixture_.album("Greatest Hits", "beta singer")));
    EXPECT_THAT(albums("dawn"), IsEmpty());  // a track title is no album's

    EXPECT_THAT(artists("zeta"), ElementsAre(fixture_.artist("Zeta Trio")));
    EXPECT_THAT(artists("artist_sort_name:trio"), ElementsAre(fixture_.artist("Zeta Trio")));
    EXPECT_THAT(artists("be*"), ElementsAre(fixture_.artist("beta singer")));
    EXPECT_THAT(artists("light"), IsEmpty());

    // A folder is found by its own name only, not by the names above it.
    EXPECT_THAT(folders("first"), ElementsAre("/music/Alpha Band/First Light"));
    // Other folders lie below /music and have that word in their paths, yet just the folder itself
    // is returned.
    EXPECT_THAT(folders("music"), ElementsAre("/music"));
    EXPECT_THAT(folders("hits"), UnorderedElementsAre("/music/Alpha Band/Greatest Hits",
                                                      "/music/beta singer/Greatest Hits"));
    EXPECT_THAT(folders("cd2"), ElementsAre("/music/Alpha Band/First Light/CD2"));
    EXPECT_THAT(folders("flac"), IsEmpty());  // file names are not folders
}

TEST_F(TypedSearch, BlankTextsMatchNothingAndRefusedOnesMatchEveryDocumentOfTheKind) {
    // "!!!" counts as blank because it holds no word, though it is not empty.
    for (const char* blank : {"", "   ", " \t\r\n", "!!!"}) {
        EXPECT_THAT(tracks(blank), IsEmpty()) << blank;
        EXPECT_THAT(folders(blank), IsEmpty()) << blank;
    }
    // A text that cannot be parsed falls back to all documents of the kind searched, still subject
    // to the limit: 4 gives some four tracks, with no promise which, and 0 gives none.
    EXPECT_THAT(tracks("\"unterminated"), UnorderedElementsAreArray(all_track_ids()));
    EXPECT_THAT(tracks("(open", 4), SizeIs(4));
    EXPECT_THAT(tracks("(open", 4), Each(::testing::AnyOfArray(all_track_ids())));
    EXPECT_THAT(albums("id:x"), SizeIs(albums_.size()));
    EXPECT_THAT(artists("AND"), SizeIs(artists_.size()));
    EXPECT_THAT(folders("track_title:"), SizeIs(16));
    EXPECT_THAT(tracks("\"unterminated", 0), IsEmpty());
}

TEST_F(TypedSearch, UnknownFieldNamesAreSearchedAsWords) {
    // Neither name before the colon is a field of the index, so the colon does not restrict the
    // search and the parts on both sides are looked up as ordinary words.
    EXPECT_THAT(albums("Live: Set"), ElementsAre(fixture_.album("Live Set", "Zeta Trio")));
    EXPECT_THAT(tracks("Podcasts:show"), ElementsAre(fixture_.track("Episode 1")));
}

// Search as you type: the last word finds the words it starts, a whole-word match ranking first
// even in a longer document; the engine's own syntax keeps its meaning.
TEST_F(TypedSearch, TheWordBeingTypedFindsTheWordsItStarts) {
    // Clears artist, album and genre so that a copied track offers just its new title and path to
    // the search; otherwise words of the fixture track could match as well. The ASSERT inside
    // leaves the lambda, not the test.
    const auto add = [&](std::int64_t id, const char* title) {
        Track track = tracks_.front();
        track.id = id;
        track.title = title;
        track.artist = std::nullopt;
        track.album = std::nullopt;
        track.genre = std::nullopt;
        track.path = fmt::format("/typed/{}.flac", id);
        ASSERT_TRUE(index_->add_track(track));
    };
    add(901, "Zqxora and a title of a good many other words besides");
    add(902, "Zqxoras");
    add(903, "Lane");
    ASSERT_TRUE(index_->commit());

    EXPECT_THAT(tracks("zq"), UnorderedElementsAre(901, 902));
    EXPECT_THAT(tracks("zqxora"), ElementsAre(901, 902));  // the whole word first
    EXPECT_THAT(tracks("zqxoras"), ElementsAre(902));
    // Just the last word is widened: "zqxo" reaches both long titles, and "lane" adds 903 as a
    // whole word.
    EXPECT_THAT(tracks("lane zqxo"), UnorderedElementsAre(901, 902, 903));
    EXPECT_THAT(tracks("z"), IsEmpty());                          // one letter is no start
    EXPECT_THAT(tracks("zq "), IsEmpty());                        // a finished word is whole
    EXPECT_THAT(tracks("\"zq\""), IsEmpty());                     // so is a phrase
    EXPECT_THAT(tracks("zqx*"), UnorderedElementsAre(901, 902));  // an explicit prefix
    EXPECT_THAT(tracks("lane -zqxo"), ElementsAre(903));          // an exclusion is not widened
    // If the exclusion were widened like a typed word, "-zqxo" would remove 902 and leave nothing.
    EXPECT_THAT(tracks("zqxoras -zqxo"), ElementsAre(902));
    EXPECT_THAT(tracks("track_title:lan"), ElementsAre(903));
    // Neither album holds "hi" as a word; both are reached through "hits".
    EXPECT_THAT(albums("hi"), UnorderedElementsAre(fixture_.album("Greatest Hits", "Alpha Band"),
                                                   fixture_.album("Greatest Hits", "beta singer")));
}

// The search box's search of every kind at once answers, kind by kind and in the same order,
// what each kind's own search does: its matches, their weights and the cut of each limit.
TEST_F(TypedSearch, EveryKindAtOnceAnswersWhatEachKindsOwnSearchAnswers) {
    // Many tracks hold "zqa" and none "zqb"; one album each: the albums weigh the two alike.
    for (std::int64_t id = 801; id <= 803; ++id) {
        Track track = tracks_.front();
        track.id = id;
        track.title = "Zqa";
        track.path = fmt::format("/typed/{}.flac", id);
        ASSERT_TRUE(index_->add_track(track));
    }
    // If the weights were counted over all kinds together, "zqa" would be in four documents and
    // "zqb" in one, and 802 would rank first. Counted over albums alone it is one each. Both
    // albums copy the same fixture row, so nothing but the title differs.
    for (const auto& [id, title] : {std::pair{801, "Zqa"}, std::pair{802, "Zqb"}}) {
        Album album = albums_.front();
        album.id = id;
        album.title = title;
        ASSERT_TRUE(index_->add_album(album));
    }
    ASSERT_TRUE(index_->commit());
    // The trailing space finishes the last word, so "zqb" is matched whole and not as a prefix.
    EXPECT_THAT(albums("zqa zqb "), ElementsAre(801, 802));  // equal weights: by position
    const char* const texts[] = {
        "hit two", "greatest", "hits", "light", "music", "d*", "gre* -alpha", "hi", "be",
        "track_album:greatest", "album_title:greatest", "doc_type:4", "doc_type:1", "+zeta +live",
        "zeta AND podcasts", "\"hit two\"", "first light cd2", "(open", "AND", "", "!!!",
        "nothing-like-this", "zqa zqb "};
    // The mixed rows ask for some kinds and give others a limit of 0, so that a kind left out
    // cannot disturb the ones asked for.
    const SearchCounts limits[] = {{}, {1, 1, 1, 1}, {2, 0, 1, 0}, {0, 3, 0, 2}, {0, 0, 0, 0}};
    for (const char* text : texts) {
        for (const SearchCounts& counts : limits) {
            const auto label = fmt::format("{} ({} {} {} {})", text, counts.tracks, counts.albums,
                                           counts.artists, counts.folders);
            auto every = search_all_kinds(*index_, text, counts);
            ASSERT_TRUE(every) << label << ": " << every.error();
            // With a limit of 0 the kind's own result is dropped unread, even an error, and an
            // empty list of the same type is expected instead. The decltype names that type
            // without evaluating the call.
            const auto own = [](auto found, std::uint64_t limit) {
                return limit == 0 ? decltype(value(std::move(found))){}
                                  : value(std::move(found));
            };
            // Comparing whole vectors checks the order as well as the matches.
            EXPECT_EQ(every->tracks, own(index_->search_tracks(text, counts.tracks), counts.tracks))
                << label;
            EXPECT_EQ(every->albums, own(index_->search_albums(text, counts.albums), counts.albums))
                << label;
            EXPECT_EQ(every->artists,
                      own(index_->search_artists(text, counts.artists), counts.artists))
                << label;
            EXPECT_EQ(every->folders,
                      own(index_->search_folders(text, counts.folders), counts.folders))
                << label;
        }
    }

    // The rows that hold a word are counted afresh once the index has changed: two more albums
    // hold "zqa", which now weighs less than "zqb".
    const auto every_kind_albums = [&] {
        auto found = search_all_kinds(*index_, "zqa zqb ", {.tracks = 0, .albums = 10});
        EXPECT_TRUE(found) << found.error();
        return found ? found->albums : std::vector<std::int64_t>{};
    };
    // This call, made before the index changes, matters: counts kept from it would give the old
    // order again below.
    EXPECT_THAT(every_kind_albums(), ElementsAre(801, 802));
    for (const std::int64_t id : {803, 804}) {
        Album album = albums_.front();
        album.id = id;
        album.title = "Zqa";
        ASSERT_TRUE(index_->add_album(album));
    }
    ASSERT_TRUE(index_->commit());
    // Now three albums hold "zqa" and one holds "zqb". The rarer word weighs more, so 802 moves to
    // the front, and the three equal ones follow in the order they were added.
    EXPECT_THAT(every_kind_albums(), ElementsAre(802, 801, 803, 804));
    EXPECT_THAT(albums("zqa zqb "), ElementsAre(802, 801, 803, 804));
}

TEST_F(TypedSearch, CaseIsIgnoredAndDiacriticsAreKept) {
    // The accented words stand in title, artist and path alike, so the unaccented queries below
    // must miss in all of those fields.
    Track track = tracks_.front();
    track.id = 900;
    track.title = "Jóga";
    track.artist = "Björk";
    track.album = "Homogenic";
    track.path = "/music/Björk/Homogenic/01 Jóga.flac";
    ASSERT_TRUE(index_->add_track(track));
    ASSERT_TRUE(index_->commit());
    for (const char* text : {"björk", "BJÖRK", "Björk", "jóga", "JÓGA", "bj*", "BJÖ*"}) {
        EXPECT_THAT(tracks(text), ElementsAre(900)) << text;
    }
    // The analysis lower-cases but does not fold accents.
    EXPECT_THAT(tracks("bjork"), IsEmpty());
    EXPECT_THAT(tracks("joga"), IsEmpty());
    // The added track's path has a folder of this name, but add_track does not make folder
    // documents from it.
    EXPECT_THAT(folders("BJÖRK"), IsEmpty());  // folders come only from a rebuild
}

}  // namespace
}  // namespace kestu::library
