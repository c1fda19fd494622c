/*
 * Exercises the refresh of smart playlists: rules stored as JSON on a playlist row are turned into
 * a track selection, and the result is written to playlist_tracks as ordinary rows. The tests
 * build the JSON with rules() and rule(), store it with smart(), call a refresh, and then read
 * back the members, their positions and updated_at. Membership is stored, so changed rules or
 * tracks show up only after another refresh. The return value counts rows for a single playlist,
 * but playlists for the refresh of all.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fixture_library.hpp"
#include "library/database/database.hpp"
#include "library/playlists/smart_playlist.hpp"
#include "library/tests/matchers.hpp"

namespace kestu::library {
namespace {

using namespace testing;

// The extra text is pasted between the closing bracket of the rule list and the final brace, so it
// has to begin with its own comma: passing ,"limit":0 makes the object end in
// "rules":[...],"limit":0}. Several rules are joined by the caller with commas.
std::string rules(const std::string& rule_list, bool match_all = true,
                  const std::string& extra = "") {
    return R"({"id":0,"name":"t","match_all":)" + std::string(match_all ? "true" : "false") +
           R"(,"rules":[)" + rule_list + "]" + extra + "}";
}
// The value is pasted in as raw JSON, not quoted, so the caller picks its kind: {"String":"rock"},
// {"Number":4}, {"Range":[2000,2001]} or something malformed on purpose. Field and operator are
// quoted but not escaped.
std::string rule(const std::string& field, const std::string& op, const std::string& value) {
    return R"({"field":")" + field + R"(","operator":")" + op + R"(","value":)" + value + "}";
}

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// GoogleTest builds a new fixture object for each test, so every test starts from a newly filled
// in-memory database and may change or delete rows freely.
class SmartRefresh : public ::testing::Test {
  protected:
    // db has to stay declared before f: members are initialised in declaration order, and filling
    // f needs an open database.
    Database db = must(Database::open_in_memory(), "open");
    testing::FixtureLibrary f = testing::build_fixture_library(db);

    // Stores the text without checking it, so broken rules can be inserted too. updated_at starts
    // at 0, which lets a test tell a playlist that was refreshed from one that was skipped. The
    // row id is read straight after the insert, before another insert can replace it.
    std::int64_t smart(const std::string& rules_text) {
        must(db.execute("INSERT INTO playlists (name, is_smart, smart_rules, updated_at) VALUES "
                        "('s', 1, ?, 0)",
                        rules_text),
             "smart playlist");
        return db.last_insert_rowid();
    }
    std::vector<std::string> members(std::int64_t playlist) {
        std::vector<std::string> titles;
        for (const Track& track : must(db.get_playlist_tracks(playlist), "members")) {
            titles.push_back(track.title);
        }
        return titles;
    }
    // Reads the stored positions through the connection itself, because members() shows the order
    // of the tracks but not a gap or a wrong starting number.
    std::vector<std::int64_t> positions(std::int64_t playlist) {
        std::vector<std::int64_t> out;
        auto statement = must(kestu::library::detail::connection_of(db).prepare(
                                  "SELECT position FROM playlist_tracks "
                                  "WHERE playlist_id = ? ORDER BY position"),
                              "prepare");
        must(statement.bind_all(playlist), "bind");
        while (must(statement.step(), "step") == base::sqlite::Step::row) {
            out.push_back(must(statement.row().get<std::int64_t>(0), "position"));
        }
        return out;
    }
    std::int64_t updated_at(std::int64_t playlist) {
        return must(
            db.query_row(
                "SELECT updated_at FROM playlists WHERE id = ?",
                [](const base::sqlite::Row& row) { return row.get<std::int64_t>(0); }, playlist),
            "updated_at");
    }
};

TEST_F(SmartRefresh, FillsNewestFirstAndTouches) {
    const std::int64_t id = f.playlist("Smart Rock");
    // Zeroing the time first means the later check can pass only if the refresh wrote the current
    // time. That check allows 60 seconds between the write and the comparison.
    must(db.execute("UPDATE playlists SET updated_at = 0 WHERE id = ?", id), "reset");
    EXPECT_EQ(must(db.refresh_smart_playlist(id), "refresh"), 5u);
    EXPECT_THAT(members(id), ElementsAre("Hit Two", "Hit One", "Dusk", "Noon", "Dawn"));
    EXPECT_THAT(positions(id), ElementsAre(0, 1, 2, 3, 4));
    EXPECT_GE(updated_at(id), now_seconds() - 60);

    // A second refresh replaces the rows rather than adding to them.
    EXPECT_EQ(must(db.refresh_smart_playlist(id), "again"), 5u);
    EXPECT_EQ(members(id).size(), 5u);
    // The playlist list counts the stored rows.
    for (const Playlist& playlist : must(db.get_playlists(), "playlists")) {
        if (playlist.id == id) {
            EXPECT_EQ(playlist.track_count, 5u);
        }
    }
}

TEST_F(SmartRefresh, EmptyRulesSelectEveryTrack) {
    const std::int64_t id = smart(rules(""));
    EXPECT_EQ(must(db.refresh_smart_playlist(id), "refresh"), 12u);
    // The titles are listed in the order the tracks were stored, so reading them backwards gives
    // newest first, the order used when the rules name none.
    std::vector<std::string> newest_first(f.titles.rbegin(), f.titles.rend());
    EXPECT_THAT(members(id), ElementsAreArray(newest_first));
}

TEST_F(SmartRefresh, OrderAndLimit) {
    const std::string rock = rule("Genre", "Contains", R"({"String":"rock"})");
    // Sorting has to come before the limit. The five rock tracks by title are Dawn, Dusk, Hit One,
    // Hit Two, Noon, and the first three are kept. Cutting the default newest-first order to three
    // would have left Hit Two, Hit One and Dusk instead.
    const std::int64_t by_title =
        smart(rules(rock, true, R"(,"order_by":{"field":"Title","descending":false},"limit":3)"));
    EXPECT_EQ(must(db.refresh_smart_playlist(by_title), "title"), 3u);
    EXPECT_THAT(members(by_title), ElementsAre("Dawn", "Dusk", "Hit One"));

    const std::int64_t longest =
        smart(rules(rock, true, R"(,"order_by":{"field":"Duration","descending":true})"));
    EXPECT_EQ(must(db.refresh_smart_playlist(longest), "duration"), 5u);
    EXPECT_THAT(members(longest), ElementsAre("Hit Two", "Hit One", "Dusk", "Noon", "Dawn"));

    // A limit of 0 empties the playlist and still counts as a refresh.
    const std::int64_t none = smart(rules(rock, true, R"(,"limit":0)"));
    EXPECT_EQ(must(db.refresh_smart_playlist(none), "limit 0"), 0u);
    EXPECT_THAT(members(none), IsEmpty());
    EXPECT_GE(updated_at(none), now_seconds() - 60);

    // A limit beyond SQLite's signed range means no limit, not an emptied playlist.
    const std::int64_t huge = smart(rules(rock, true, R"(,"limit":18446744073709551615)"));
    EXPECT_EQ(must(db.refresh_smart_playlist(huge), "huge limit"), 5u);
}

// The tracks of one scan share their added_at: a sort by it, either way and with a limit or
// without, keeps the order they were stored in.
TEST_F(SmartRefresh, TiesFollowTheTrackId) {
    must(db.execute("UPDATE tracks SET added_at = 1700000000"), "one scan");
    for (const char* limit : {"", R"(,"limit":11)"}) {
        for (const bool descending : {false, true}) {
            // With equal times the sort key decides nothing, so the direction must have no effect:
            // descending has to give the same list as ascending, not its reverse.
            const std::int64_t id = smart(rules(
                "", true, std::string(R"(,"order_by":{"field":"DateAdded","descending":)") +
                              (descending ? "true" : "false") + "}" + limit));
            must(db.refresh_smart_playlist(id), "refresh");
            std::vector<std::string> stored = f.titles;
            // A limit of 11 out of 12 cuts inside the tie, so the track left out has to be the one
            // stored last, in both directions.
            stored.resize(*limit ? 11 : stored.size());
            EXPECT_THAT(members(id), ElementsAreArray(stored)) << descending << limit;
        }
    }
}

// One selection case. The name becomes part of the test's name, so it has to be unique within the
// suite and made of letters and digits. The titles are the expected members in any order.
struct RuleCase {
    std::string name;
    std::string rules;
    std::vector<std::string> titles;
};

// Adds the parameter to the same fixture. WithParamInterface is not itself a Test, so there is
// still a single Test base.
class SmartRules : public SmartRefresh, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(SmartRules, SelectFromTheFixture) {
    const std::int64_t id = smart(GetParam().rules);
    // The returned count is compared as well as the members, so a refresh that stores the right
    // rows but reports another number fails.
    EXPECT_EQ(must(db.refresh_smart_playlist(id), "refresh"), GetParam().titles.size());
    EXPECT_THAT(members(id), UnorderedElementsAreArray(GetParam().titles));
}

// Written out because the case list below is built before any fixture object exists, so it cannot
// read f.titles. A track added to the fixture library has to be added here too.
const std::vector<std::string> kAll = {"Dawn",    "Noon",     "Dusk",      "Hit One",
                                       "Hit Two", "Beta Hit", "Opening",   "Middle",
                                       "Closing", "Untitled", "Episode 1", "Single"};

// Gives the expected titles for negative rules, in the order of kAll. Names must be spelled as in
// kAll, since one that is not found there removes nothing.
std::vector<std::string> all_but(const std::vector<std::string>& left_out) {
    std::vector<std::string> out;
    for (const auto& title : kAll) {
        if (std::find(left_out.begin(), left_out.end(), title) == left_out.end()) {
            out.push_back(title);
        }
    }
    return out;
}

// Unset values match neither comparisons nor negations: the rating rule "at most 3" finds Noon but
// no unrated track. A rule whose value is of the wrong kind parses, but then counts as true.
// Joined by "all" it changes nothing, so Jazz still gives three tracks; joined by "any", or
// standing alone, it lets all twelve through. The far-back case passes 2^63 - 1 days, too many to
// convert to seconds in 64 bits, and still has to select everything instead of wrapping round.
INSTANTIATE_TEST_SUITE_P(
    EveryFieldAndOperator, SmartRules,
    ::testing::Values(
        RuleCase{"TitleEquals", rules(rule("Title", "Equals", R"({"String":"Dawn"})")), {"Dawn"}},
        RuleCase{"TitleEqualsIsExact", rules(rule("Title", "Equals", R"({"String":"dawn"})")), {}},
        RuleCase{"TitleNotEquals", rules(rule("Title", "NotEquals", R"({"String":"Dawn"})")),
                 all_but({"Dawn"})},
        RuleCase{"ArtistContains",
                 rules(rule("Artist", "Contains", R"({"String":"BAND"})")),
                 {"Dawn", "Noon", "Dusk", "Hit One", "Hit Two", "Single"}},
        RuleCase{"ArtistNotContainsLeavesOutNoArtist",
                 rules(rule("Artist", "NotContains", R"({"String":"Trio"})")),
                 {"Dawn", "Noon", "Dusk", "Hit One", "Hit Two", "Beta Hit", "Single"}},
        RuleCase{"AlbumStartsWith",
                 rules(rule("Album", "StartsWith", R"({"String":"great"})")),
                 {"Hit One", "Hit Two", "Beta Hit"}},
        RuleCase{"AlbumArtistEndsWith",
                 rules(rule("AlbumArtist", "EndsWith", R"({"String":"singer"})")),
                 {"Beta Hit"}},
        RuleCase{"GenreEquals",
                 rules(rule("Genre", "Equals", R"({"String":"Jazz"})")),
                 {"Opening", "Middle", "Closing"}},
        RuleCase{"YearInRange",
                 rules(rule("Year", "InRange", R"({"Range":[2000,2001]})")),
                 {"Dawn", "Noon", "Dusk"}},
        RuleCase{
            "YearInRangeReversed", rules(rule("Year", "InRange", R"({"Range":[2001,2000]})")), {}},
        RuleCase{"YearIsNotSet", rules(rule("Year", "IsNotSet", R"("None")")),
                 all_but({"Dawn", "Noon", "Dusk"})},
        RuleCase{"RatingGreaterOrEqual",
                 rules(rule("Rating", "GreaterOrEqual", R"({"Number":4})")),
                 {"Dawn"}},
        RuleCase{
            "RatingIsSet", rules(rule("Rating", "IsSet", R"({"None":null})")), {"Dawn", "Noon"}},
        RuleCase{
            "RatingLessOrEqual", rules(rule("Rating", "LessOrEqual", R"({"Number":3})")), {"Noon"}},
        RuleCase{"PlayCountGreaterThan",
                 rules(rule("PlayCount", "GreaterThan", R"({"Number":0})")),
                 {"Dawn"}},
        RuleCase{"PlayCountEquals", rules(rule("PlayCount", "Equals", R"({"Number":0})")),
                 all_but({"Dawn"})},
        RuleCase{"LastPlayedInLastDays",
                 rules(rule("LastPlayed", "InLastDays", R"({"Number":36500})")),
                 {"Dawn"}},
        RuleCase{"LastPlayedInLastDaysZero",
                 rules(rule("LastPlayed", "InLastDays", R"({"Number":0})")),
                 {}},
        RuleCase{"DateAddedLessThan",
                 rules(rule("DateAdded", "LessThan", R"({"Number":1700000300})")),
                 {"Dawn", "Noon", "Dusk"}},
        RuleCase{"DateAddedInLastDaysFarBack",
                 rules(rule("DateAdded", "InLastDays", R"({"Number":9223372036854775807})")), kAll},
        // Durations are seconds, as the editor writes them ("Duration (sec)").
        RuleCase{"DurationSeconds",
                 rules(rule("Duration", "LessOrEqual", R"({"Number":201})")),
                 {"Dawn", "Noon"}},
        RuleCase{"DurationSecondsGreaterThan",
                 rules(rule("Duration", "GreaterThan", R"({"Number":208})")),
                 {"Untitled", "Episode 1", "Single"}},
        RuleCase{"DurationValueMatchesEverything",
                 rules(rule("Duration", "GreaterThan", R"({"Duration":{"secs":600,"nanos":0}})")),
                 kAll},
        RuleCase{"SampleRateGreaterThan",
                 rules(rule("SampleRate", "GreaterThan", R"({"Number":48000})")),
                 {"Dusk"}},
        RuleCase{"BitDepthEquals",
                 rules(rule("BitDepth", "Equals", R"({"Number":24})")),
                 {"Dusk", "Beta Hit"}},
        RuleCase{"CodecNotEquals",
                 rules(rule("Codec", "NotEquals", R"({"String":"FLAC"})")),
                 {"Hit One", "Hit Two", "Untitled", "Episode 1", "Single"}},
        RuleCase{"WrongValueKindInAllDropsOut",
                 rules(rule("Genre", "Equals", R"({"String":"Jazz"})") + "," +
                       rule("Year", "GreaterThan", R"({"String":"x"})")),
                 {"Opening", "Middle", "Closing"}},
        RuleCase{"WrongValueKindInAnyMatchesAll",
                 rules(rule("Genre", "Equals", R"({"String":"Jazz"})") + "," +
                           rule("Title", "Contains", R"({"Number":1})"),
                       false),
                 kAll},
        RuleCase{"MatchAny",
                 rules(rule("Genre", "Equals", R"({"String":"Jazz"})") + "," +
                           rule("BitDepth", "Equals", R"({"Number":24})"),
                       false),
                 {"Opening", "Middle", "Closing", "Dusk", "Beta Hit"}},
        RuleCase{"MatchAll",
                 rules(rule("Genre", "Equals", R"({"String":"Rock"})") + "," +
                       rule("BitDepth", "Equals", R"({"Number":24})")),
                 {"Dusk"}}),
    [](const auto& info) { return info.param.name; });

// InLastDays sets only a lower bound, the current time minus the given days. With 0 days that
// bound is now, so tracks added in the past drop out, while Noon, dated an hour ahead, stays in.
// The hour also leaves room for the clock to move on before the refresh reads it.
TEST_F(SmartRefresh, InLastDaysCountsFromNow) {
    must(db.execute("UPDATE tracks SET added_at = ? WHERE id = ?", now_seconds() + 3600,
                    f.track("Noon")),
         "future");
    const std::int64_t id = smart(rules(rule("DateAdded", "InLastDays", R"({"Number":0})")));
    EXPECT_EQ(must(db.refresh_smart_playlist(id), "refresh"), 1u);
    EXPECT_THAT(members(id), ElementsAre("Noon"));
}

TEST_F(SmartRefresh, NothingChangesWithoutUsableRules) {
    const std::int64_t road_trip = f.playlist("Road Trip");
    // The 7 is a marker: a refresh that touched a playlist would overwrite it with the current
    // time. A regular playlist, an unknown id and a smart playlist without rules all give a
    // successful 0, not an error.
    must(db.execute("UPDATE playlists SET updated_at = 7"), "reset");
    EXPECT_EQ(must(db.refresh_smart_playlist(road_trip), "regular"), 0u);
    EXPECT_THAT(members(road_trip), ElementsAre("Dusk", "Episode 1", "Dawn"));
    EXPECT_EQ(updated_at(road_trip), 7);
    EXPECT_EQ(must(db.refresh_smart_playlist(9999), "missing"), 0u);

    must(db.execute_sql("INSERT INTO playlists (name, is_smart, updated_at) VALUES ('n', 1, 7)"),
         "null rules");
    const std::int64_t null_rules = db.last_insert_rowid();
    EXPECT_EQ(must(db.refresh_smart_playlist(null_rules), "null"), 0u);
    EXPECT_EQ(updated_at(null_rules), 7);

    // Rules that stop parsing keep the rows of the last successful refresh.
    const std::int64_t rock = f.playlist("Smart Rock");
    ASSERT_EQ(must(db.refresh_smart_playlist(rock), "rock"), 5u);
    must(db.execute("UPDATE playlists SET updated_at = 7 WHERE id = ?", rock), "reset");
    // Parsing is strict, unlike the handling of a wrong value kind. In turn these have a
    // lower-case field name, an unknown operator, no match_all, a bare number as value, an extra
    // key beside the value, and cut-off JSON. The 0 returned here means that nothing was
    // refreshed, not that the playlist is empty: its five rows stay.
    for (const std::string& broken :
         {rules(rule("title", "Equals", R"({"String":"x"})")),
          rules(rule("Title", "Between", R"({"String":"x"})")),
          std::string(R"({"id":0,"name":"t","rules":[]})"), rules(rule("Title", "Equals", "5")),
          rules(rule("Title", "Equals", R"({"String":"x","extra":1})")), std::string("{")}) {
        must(db.execute("UPDATE playlists SET smart_rules = ? WHERE id = ?", broken, rock), "");
        EXPECT_EQ(must(db.refresh_smart_playlist(rock), broken), 0u) << broken;
        EXPECT_EQ(members(rock).size(), 5u) << broken;
        EXPECT_EQ(updated_at(rock), 7) << broken;
    }
}

TEST_F(SmartRefresh, RefreshAllCountsPlaylistsThatGotRows) {
    // The fixture's own smart playlist would also get rows and raise the count to 2, so it is
    // removed first.
    must(db.execute("DELETE FROM playlists WHERE id = ?", f.playlist("Smart Rock")), "drop");
    const std::int64_t three = smart(rules(rule("Genre", "Equals", R"({"String":"Jazz"})")));
    const std::int64_t broken = smart("not json");
    const std::int64_t nothing = smart(rules(rule("Genre", "Equals", R"({"String":"Polka"})")));
    // The result is 1 because only the Jazz playlist received rows; its three tracks are not what
    // is counted. The playlist that matches nothing is refreshed but not counted, and the one that
    // fails to parse is passed over without ending the run.
    EXPECT_EQ(must(db.refresh_all_smart_playlists(), "all"), 1u);
    EXPECT_EQ(members(three).size(), 3u);
    EXPECT_THAT(members(broken), IsEmpty());
    EXPECT_THAT(members(nothing), IsEmpty());
    // Both playlists are empty, so updated_at is what separates them: still 0 where the rules were
    // unusable, set where a valid refresh found no tracks.
    EXPECT_EQ(updated_at(broken), 0);
    EXPECT_GT(updated_at(nothing), 0);
    // Regular playlists are left alone.
    EXPECT_EQ(members(f.playlist("Road Trip")).size(), 3u);
}

TEST_F(SmartRefresh, RefreshAllStopsAtTheFirstError) {
    // A trigger stands in for what makes a write fail in use (a full disk, a lock held too long).
    must(db.refresh_smart_playlist(f.playlist("Smart Rock")), "fill");
    // The trigger blocks inserts but not deletes, so the failure comes after the old rows have
    // been removed. RAISE(ABORT) undoes just the statement that failed, so getting the five rows
    // back depends on a transaction around both steps.
    must(db.execute_sql("CREATE TRIGGER refuse BEFORE INSERT ON playlist_tracks "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END"),
         "trigger");
    // A failing statement is returned as an error with SQLite's own message, where unusable rules
    // would merely have lowered the count.
    auto all = db.refresh_all_smart_playlists();
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().text(), "refused");
    // The refresh is one step: the delete before the failing insert is undone with it.
    EXPECT_EQ(members(f.playlist("Smart Rock")).size(), 5u);
    // The same connection has to work again once the cause is gone, so the failed refresh must not
    // leave it stuck.
    must(db.execute_sql("DROP TRIGGER refuse"), "drop trigger");
    EXPECT_EQ(must(db.refresh_all_smart_playlists(), "again"), 1u);
    EXPECT_EQ(members(f.playlist("Smart Rock")).size(), 5u);
}

}  // namespace
}  // namespace kestu::library
