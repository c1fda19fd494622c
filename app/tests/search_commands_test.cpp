// The search commands through the dispatcher: the substring search over the tracks table and
// the ranked search of every kind through the real full-text index.
#include "library/search/search_index.hpp"
#include "library_commands_harness.hpp"

namespace kestu::app::commands::testing {
namespace {

// Works with two states over one database file: the base fixture's, which has no search index, and
// one with the index, which `search_all` reaches through `managed_with_index_`.
class SearchCommandsTest : public LibraryCommandsTest {
  public:
    SearchCommandsTest() {
        with_db([](library::Database& db) {
            // Sixty is above the default limit of fifty, so a test can tell a limited answer from
            // a complete one.
            for (int i = 0; i < 60; ++i) {
                must(db.upsert_track(library::testing::make_track(
                         fmt::format("/bulk/{:02}.flac", i), fmt::format("Bulk {:02}", i), 1)),
                     "bulk");
            }
        });
        // The order matters: the bulk rows are stored first, then the index is built from what the
        // database answers, and only then is the state made that holds both.
        index_ = must_index(library::SearchIndex::open_or_create(dir_.path() / "search_index"));
        with_db([&](library::Database& db) {
            const auto tracks = must(db.get_tracks(std::nullopt), "tracks");
            const auto albums = must(db.get_albums(), "albums");
            const auto artists = must(db.get_artists(), "artists");
            EXPECT_TRUE(index_->rebuild(tracks, albums, artists).has_value());
        });
        // The same database file, now with the index.
        auto db = library::testing::open_database(dir_.path() / "library.db");
        state_ = make_state(std::move(db), index_);
        managed_with_index_.manage(state_);
    }

    // Throws instead of asserting, because the constructor calls it and gtest's fatal assertions
    // work only in functions that return void.
    static std::shared_ptr<library::SearchIndex> must_index(
        library::SearchResult<std::shared_ptr<library::SearchIndex>> index) {
        if (!index)
            throw std::runtime_error(index.error().text());
        return *index;
    }

    // Always asks the state that has the index. A failed answer is reported but does not end the
    // test, and its error object is returned like a result.
    Json search_all(Json args) {
        const Answer answer =
            invoke_and_wait(registry_, managed_with_index_, runtime_, "library_search_all", args);
        EXPECT_TRUE(answer.ok) << answer.text();
        return Json::parse(answer.text());
    }

    std::shared_ptr<library::SearchIndex> index_;
    ManagedState managed_with_index_;
};

TEST_F(SearchCommandsTest, SubstringSearchUsesLikeAndItsDefaults) {
    struct Case {
        Json args;
        std::size_t count;
    };
    // A null limit counts as absent, while zero is a real limit that gives nothing. The largest
    // 64-bit value must give all sixty rows and not fail or wrap. In `B_lk 0%` the underscore
    // stands for the `u` and the percent sign for the last digit, so Bulk 00 to Bulk 09 match, ten
    // rows.
    const Case cases[] = {
        {{{"query", "bulk"}}, 50},  // the default limit; ASCII case ignored
        {{{"query", "bulk"}, {"limit", nullptr}}, 50},
        {{{"query", "bulk"}, {"limit", 0}}, 0},
        {{{"query", "bulk"}, {"limit", std::numeric_limits<std::uint64_t>::max()}}, 60},
        {{{"query", "B_lk 0%"}, {"limit", 100}}, 10},  // % and _ are wildcards
        {{{"query", "Greatest"}}, 3},                  // album titles match too
        {{{"query", "nothing like it"}}, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ok("library_search", c.args).size(), c.count) << c.args.dump();
    EXPECT_EQ(ok("library_search", {{"query", "bulk 0"}})[0]["title"], "Bulk 00");  // by title
}

TEST_F(SearchCommandsTest, SearchAllAnswersEveryKind) {
    const Json found = search_all({{"query", "alpha"}});
    const Answer ordered = invoke_and_wait(registry_, managed_with_index_, runtime_,
                                           "library_search_all", Json{{"query", "alpha"}});
    // Checked on the raw text, because the order of the keys is part of the answer: artists,
    // albums, tracks, folders.
    EXPECT_TRUE(ordered.text().starts_with(R"({"artists":[)"));
    EXPECT_NE(ordered.text().find(R"(],"albums":[)"), std::string::npos);
    EXPECT_NE(ordered.text().find(R"(],"tracks":[)"), std::string::npos);
    EXPECT_NE(ordered.text().find(R"(],"folders":[)"), std::string::npos);
    ASSERT_EQ(found["artists"].size(), 1u);
    EXPECT_EQ(found["artists"][0]["name"], "Alpha Band");
    EXPECT_EQ(found["folders"], Json::array({"/music/Alpha Band"}));

    // Defaults 5/10/50/10: sixty bulk tracks give fifty.
    EXPECT_EQ(search_all({{"query", "bulk"}})["tracks"].size(), 50u);
    EXPECT_EQ(search_all({{"query", "bulk"}, {"trackLimit", 7}})["tracks"].size(), 7u);
    // A limit of zero empties its own kind only; the albums, whose limit is left at the default,
    // still come.
    const Json none = search_all({{"query", "alpha"}, {"artistLimit", 0}, {"folderLimit", 0}});
    EXPECT_EQ(none["artists"], Json::array());
    EXPECT_EQ(none["folders"], Json::array());
    EXPECT_FALSE(none["albums"].empty());

    // A row deleted since it was indexed is left out; its folder is still found.
    with_db([&](library::Database& db) {
        // The index is not rebuilt after this, so it still holds the deleted tracks and the search
        // has to cope with hits that have no row.
        must(db.execute_sql("DELETE FROM tracks WHERE path LIKE '/music/Alpha Band/%'"), "delete");
    });
    const Json after = search_all({{"query", "Dawn"}});
    EXPECT_EQ(after["tracks"], Json::array());
}

// Tracks that rank alike come as their album lists them, whatever order they were stored in.
TEST_F(SearchCommandsTest, EquallyRankedTracksComeInAlbumOrder) {
    with_db([](library::Database& db) {
        // Stored as 3, 1, 2, so an answer in the order of insertion would fail the check.
        for (const int number : {3, 1, 2}) {
            auto track = library::testing::make_track(fmt::format("/tones/{}.flac", number),
                                                      fmt::format("Tone {}", number), 1);
            track.album = "Tones";
            track.track_number = static_cast<std::uint32_t>(number);
            must(db.upsert_track(track), "tone");
        }
    });
    with_db([&](library::Database& db) {
        // The fixture built the index before these three tracks existed; without this rebuild the
        // ranked search could not find them.
        EXPECT_TRUE(index_
                        ->rebuild(must(db.get_tracks(std::nullopt), "tracks"),
                                  must(db.get_albums(), "albums"), must(db.get_artists(), "artists"))
                        .has_value());
    });
    const Json found = search_all({{"query", "Tone"}});
    std::vector<std::string> titles;
    for (const auto& track : found["tracks"])
        titles.push_back(track["title"]);
    // Compared as a whole list, so a missing, repeated or extra track fails as well as a wrong
    // order.
    EXPECT_EQ(titles, (std::vector<std::string>{"Tone 1", "Tone 2", "Tone 3"}));
}

TEST_F(SearchCommandsTest, FailuresNameTheStepThatFailed) {
    with_db([](library::Database& db) {
        // The index stays as it was and still finds matches; what fails is reading their rows from
        // the database.
        must(db.execute_sql("ALTER TABLE tracks RENAME TO gone"), "rename");
    });
    const Answer answer = invoke_and_wait(registry_, managed_with_index_, runtime_,
                                          "library_search_all", Json{{"query", "alpha"}});
    EXPECT_FALSE(answer.ok);
    EXPECT_TRUE(answer.value["message"].get<std::string>().starts_with("Failed to fetch tracks: "))
        << answer.text();
    // With a track limit of zero the track step no longer fails first, which lets the error of the
    // album step show.
    const Answer albums_only =
        invoke_and_wait(registry_, managed_with_index_, runtime_, "library_search_all",
                        Json{{"query", "alpha"}, {"trackLimit", 0}});
    // Album rows are read with their tracks' counts, so they fail on the missing table too.
    EXPECT_TRUE(
        albums_only.value["message"].get<std::string>().starts_with("Failed to fetch albums: "))
        << albums_only.text();
    // A successful `library_search` answers an array, so an object here is the error.
    EXPECT_TRUE(call("library_search", {{"query", "x"}}).value.is_object());
    // `text` goes through the base fixture's state and not `managed_with_index_`, hence the
    // message about an index that is not open.
    EXPECT_EQ(text("library_search_all", {{"query", "x"}}),
              R"({"message":"Track search failed: the search index is not open"})");
}

}  // namespace
}  // namespace kestu::app::commands::testing
