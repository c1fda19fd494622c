/*
 * Checks how a smart playlist travels from JSON text to SQL. The first half feeds literal texts to
 * the parser and compares the resulting struct, or expects a failure that carries a message. The
 * second half skips JSON, builds playlists directly and compares the condition text with the list
 * of values to bind, given a fixed current time. The ORDER BY and LIMIT texts come from separate
 * functions and are tested last, with the mapping from rule fields to columns. The tests share
 * constants and small builder functions but no mutable state, so they can run in any order.
 */
#include "library/playlists/smart_playlist.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace kestu::library {
namespace {

// The two ends of the signed range serve both halves: as numbers the parser must still accept, and
// as inputs on which the builder's arithmetic has to saturate instead of overflowing.
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

// Splices the text in unchanged between the array brackets, so the caller supplies complete rule
// objects or arrays, with commas between them if there are several. The playlist around them is
// valid, which leaves the rule as the only possible cause when such a text is refused.
std::string with_rules(const std::string& rules) {
    return R"({"id":0,"name":"n","match_all":true,"rules":[)" + rules + "]}";
}
// The three arguments are raw JSON, not plain strings. A name has to bring its own quotes, as in
// R"("Title")", and this is what lets the failure cases pass a number, an empty object or a tagged
// object in the same place.
std::string with_rule(const std::string& field, const std::string& op, const std::string& value) {
    return with_rules(R"({"field":)" + field + R"(,"operator":)" + op + R"(,"value":)" + value +
                      "}");
}

TEST(ParseSmartPlaylist, EditorForm) {
    // The value is an object whose single key names its kind, so {"Number":30} becomes the signed
    // integer 30. The keys stand in a different order from the struct's members, which does not
    // matter in the object form.
    auto parsed = parse_smart_playlist(
        R"({"id":0,"name":"Recently Added","match_all":true,"limit":100,)"
        R"("order_by":{"field":"DateAdded","descending":true},)"
        R"("rules":[{"field":"DateAdded","operator":"InLastDays","value":{"Number":30}}]})");
    // The assertion ends the test on a failed parse, so the dereference below is reached only when
    // there is a playlist to read.
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(*parsed,
              (SmartPlaylist{
                  .id = 0,
                  .name = "Recently Added",
                  .rules = {{RuleField::date_added, RuleOperator::in_last_days, std::int64_t{30}}},
                  .match_all = true,
                  .order_by = OrderBy{RuleField::date_added, true},
                  .limit = 100,
              }));
}

TEST(ParseSmartPlaylist, ArrayFormsAndUnitObjects) {
    // In the array form position replaces the key: id, name, rules, match_all, order_by, limit. A
    // rule array is likewise field, operator, value, and [3,5] is 3 seconds and 5 nanoseconds. A
    // name without a payload may also be written as an object with a null, so {"Equals":null}
    // equals "Equals". The second rule is an object inside an array and gives its value first,
    // which shows that the forms mix and that key order is free.
    auto parsed = parse_smart_playlist(
        R"([-5,"x",[["Title",{"Equals":null},{"String":"a"}],)"
        R"({"value":{"Duration":[3,5]},"operator":"IsSet","field":{"Codec":null}}],)"
        R"(false,["Year",false],18446744073709551615])");
    ASSERT_TRUE(parsed) << parsed.error().text();
    // The limit is the largest unsigned 64-bit number, twice the signed range, so this comparison
    // would fail if the limit passed through a signed integer or a double on the way.
    EXPECT_EQ(*parsed, (SmartPlaylist{
                           .id = -5,
                           .name = "x",
                           .rules = {{RuleField::title, RuleOperator::equals, std::string("a")},
                                     {RuleField::codec, RuleOperator::is_set, RuleDuration{3, 5}}},
                           .match_all = false,
                           .order_by = OrderBy{RuleField::year, false},
                           .limit = std::numeric_limits<std::uint64_t>::max(),
                       }));
}

TEST(ParseSmartPlaylist, OptionalKeysAbsentOrNull) {
    // Three spellings of the same playlist: keys left out, keys set to null, and nulls in the
    // array form. The array cannot simply stop early, because its elements are known by position;
    // the four-element array among the failures is refused for that reason. An empty name and an
    // empty rule list are valid too.
    for (const char* text : {R"({"id":1,"name":"","rules":[],"match_all":false})",
                             R"({"id":1,"name":"","rules":[],"match_all":false,"order_by":null,)"
                             R"("limit":null})",
                             R"([1,"",[],false,null,null])"}) {
        auto parsed = parse_smart_playlist(text);
        // The text is part of the message because the loop would otherwise not tell which spelling
        // failed. A failure here leaves the whole test, so the spellings after it are not tried.
        ASSERT_TRUE(parsed) << text << ": " << parsed.error().text();
        EXPECT_FALSE(parsed->order_by) << text;
        EXPECT_FALSE(parsed->limit) << text;
        EXPECT_FALSE(parsed->match_all) << text;
    }
}

TEST(ParseSmartPlaylist, EveryFieldOperatorAndValueForm) {
    // Pairs the exact, case-sensitive JSON spelling with its enumerator. A renamed enumerator must
    // keep its spelling here, or playlists already written in this format would no longer parse.
    const std::vector<std::pair<std::string, RuleField>> fields = {
        {"Title", RuleField::title},
        {"Artist", RuleField::artist},
        {"Album", RuleField::album},
        {"AlbumArtist", RuleField::album_artist},
        {"Genre", RuleField::genre},
        {"Year", RuleField::year},
        {"Rating", RuleField::rating},
        {"PlayCount", RuleField::play_count},
        {"LastPlayed", RuleField::last_played},
        {"DateAdded", RuleField::date_added},
        {"Duration", RuleField::duration},
        {"SampleRate", RuleField::sample_rate},
        {"BitDepth", RuleField::bit_depth},
        {"Codec", RuleField::codec},
    };
    for (const auto& [name, field] : fields) {
        // "None" is the shortest valid value, and the parser needs some value even for IsSet. The
        // quotes are added here because the table holds bare names.
        auto parsed = parse_smart_playlist(with_rule('"' + name + '"', R"("IsSet")", R"("None")"));
        ASSERT_TRUE(parsed) << name;
        EXPECT_EQ(parsed->rules.at(0).field, field) << name;
    }
    // The spellings for operators follow the same rule as those for fields.
    const std::vector<std::pair<std::string, RuleOperator>> operators = {
        {"Equals", RuleOperator::equals},
        {"NotEquals", RuleOperator::not_equals},
        {"Contains", RuleOperator::contains},
        {"NotContains", RuleOperator::not_contains},
        {"StartsWith", RuleOperator::starts_with},
        {"EndsWith", RuleOperator::ends_with},
        {"GreaterThan", RuleOperator::greater_than},
        {"LessThan", RuleOperator::less_than},
        {"GreaterOrEqual", RuleOperator::greater_or_equal},
        {"LessOrEqual", RuleOperator::less_or_equal},
        {"InRange", RuleOperator::in_range},
        {"InLastDays", RuleOperator::in_last_days},
        {"IsSet", RuleOperator::is_set},
        {"IsNotSet", RuleOperator::is_not_set},
    };
    for (const auto& [name, op] : operators) {
        // Pairs such as InRange with "None" parse without complaint. The parser checks only the
        // form of a rule; whether operator and value suit each other is settled later, when the
        // condition is built.
        auto parsed = parse_smart_playlist(with_rule(R"("Title")", '"' + name + '"', R"("None")"));
        ASSERT_TRUE(parsed) << name;
        EXPECT_EQ(parsed->rules.at(0).op, op) << name;
    }
    // Covers the value kinds and their limits. Nanoseconds of a full second or more are carried
    // into the seconds: with secs 1 and nanos 4294967295, four whole seconds move over, giving 5
    // seconds and 294967295 nanoseconds. The largest seconds count is accepted with 999999999
    // nanoseconds because nothing has to be carried.
    const std::vector<std::pair<std::string, RuleValue>> values = {
        {R"({"String":"rock"})", std::string("rock")},
        {R"({"String":""})", std::string()},
        {R"({"Number":-9223372036854775808})", kI64Min},
        {R"({"Range":[1,9223372036854775807]})", RuleRange{1, kI64Max}},
        {R"({"Duration":{"secs":18446744073709551615,"nanos":999999999}})",
         RuleDuration{std::numeric_limits<std::uint64_t>::max(), 999999999}},
        {R"({"Duration":{"nanos":4294967295,"secs":1}})", RuleDuration{5, 294967295}},
        {R"("None")", RuleNone{}},
        {R"({"None":null})", RuleNone{}},
    };
    for (const auto& [text, value] : values) {
        // Field and operator stay fixed, so a range or a duration is accepted even beside Title
        // and Equals.
        auto parsed = parse_smart_playlist(with_rule(R"("Title")", R"("Equals")", text));
        ASSERT_TRUE(parsed) << text << ": " << parsed.error().text();
        EXPECT_EQ(parsed->rules.at(0).value, value) << text;
    }
}

TEST(ParseSmartPlaylist, UnknownKeysSkippedOutsideValues) {
    // Unknown keys are skipped in the playlist, in order_by and in a rule, whatever they hold.
    // "extra" appears twice and is still accepted, whereas a known key given twice is an error.
    // Inside a value the reader is strict: a duration with an additional key is among the
    // failures.
    auto parsed = parse_smart_playlist(
        R"({"id":1,"name":"n","extra":{"deep":[1,2]},"match_all":true,"extra":0,)"
        R"("order_by":{"field":"Title","descending":false,"x":1},)"
        R"("rules":[{"field":"Genre","operator":"Contains","value":{"String":"rock"},"y":null}]})");
    ASSERT_TRUE(parsed) << parsed.error().text();
    // The rule survives with the unknown "y" after its value, so skipping a key does not drop the
    // object it stands in.
    EXPECT_EQ(parsed->rules.size(), 1u);
    EXPECT_EQ(parsed->order_by, (OrderBy{RuleField::title, false}));
}

TEST(ParseSmartPlaylist, Failures) {
    // Many number cases sit one step outside a range. 9223372036854775808 is one past the signed
    // maximum for the id, 18446744073709551616 one past the unsigned maximum for the limit, and
    // 4294967296 one past 32 bits for the nanoseconds, refused although its carry would fit. A
    // fraction is refused even when it is whole, as in 1.0. In the last duration case the
    // nanoseconds make exactly one second, which no longer fits on top of the largest seconds
    // count.
    const std::vector<std::string> texts = {
        "",
        "not json",
        "[]",
        R"({"id":1,"name":"n","rules":[],"match_all":true} x)",
        // Missing required keys; null for required values.
        R"({"name":"n","rules":[],"match_all":true})",
        R"({"id":1,"rules":[],"match_all":true})",
        R"({"id":1,"name":"n","match_all":true})",
        R"({"id":1,"name":"n","rules":[]})",
        R"({"id":1,"name":"n","rules":null,"match_all":true})",
        R"({"id":1,"name":"n","rules":[],"match_all":null})",
        // A key given twice.
        R"({"id":1,"id":2,"name":"n","rules":[],"match_all":true})",
        R"({"id":1,"name":"n","rules":[],"match_all":true,"limit":1,"limit":2})",
        // Wrong types and ranges.
        R"({"id":"1","name":"n","rules":[],"match_all":true})",
        R"({"id":1.0,"name":"n","rules":[],"match_all":true})",
        R"({"id":9223372036854775808,"name":"n","rules":[],"match_all":true})",
        R"({"id":1,"name":"n","rules":[],"match_all":1})",
        R"({"id":1,"name":"n","rules":[],"match_all":true,"limit":-1})",
        R"({"id":1,"name":"n","rules":[],"match_all":true,"limit":18446744073709551616})",
        R"({"id":1,"name":"n","rules":[],"match_all":true,"limit":1.5})",
        R"({"id":1,"name":"n","rules":[],"match_all":true,"order_by":{"field":"Title"}})",
        R"({"id":1,"name":"n","rules":[],"match_all":true,"order_by":"Title"})",
        // Array forms need every element.
        R"([1,"n",[],true])",
        R"([1,"n",[],true,null,null,null])",
        // Names are exact.
        with_rule(R"("title")", R"("Equals")", R"("None")"),
        with_rule(R"("Title")", R"("equals")", R"("None")"),
        with_rule(R"("Title")", R"("Between")", R"("None")"),
        with_rule(R"({"Title":1})", R"("Equals")", R"("None")"),
        with_rule(R"({"Title":null,"Artist":null})", R"("Equals")", R"("None")"),
        with_rule(R"({})", R"("Equals")", R"("None")"),
        with_rule(R"(5)", R"("Equals")", R"("None")"),
        // Values.
        with_rule(R"("Title")", R"("Equals")", "5"),
        with_rule(R"("Title")", R"("Equals")", R"("rock")"),
        with_rule(R"("Title")", R"("Equals")", R"("String")"),
        with_rule(R"("Title")", R"("Equals")", R"({"string":"a"})"),
        with_rule(R"("Title")", R"("Equals")", R"({"String":"a","Number":1})"),
        with_rule(R"("Title")", R"("Equals")", R"({"Number":1,"Number":2})"),
        with_rule(R"("Title")", R"("Equals")", R"({})"),
        with_rule(R"("Title")", R"("Equals")", R"({"String":1})"),
        with_rule(R"("Title")", R"("Equals")", R"({"Number":"1"})"),
        with_rule(R"("Title")", R"("Equals")", R"({"Number":1.5})"),
        with_rule(R"("Title")", R"("Equals")", R"({"Number":9223372036854775808})"),
        with_rule(R"("Title")", R"("Equals")", R"({"Range":[1]})"),
        with_rule(R"("Title")", R"("Equals")", R"({"Range":[1,2,3]})"),
        with_rule(R"("Title")", R"("Equals")", R"({"Range":{"low":1,"high":2}})"),
        with_rule(R"("Title")", R"("Equals")", R"({"Range":[1,"2"]})"),
        with_rule(R"("Title")", R"("Equals")", R"({"None":0})"),
        with_rule(R"("Title")", R"("Equals")", R"({"Duration":{"secs":1}})"),
        with_rule(R"("Title")", R"("Equals")", R"({"Duration":{"secs":1,"nanos":0,"x":0}})"),
        with_rule(R"("Title")", R"("Equals")", R"({"Duration":{"secs":1,"secs":1,"nanos":0}})"),
        with_rule(R"("Title")", R"("Equals")", R"({"Duration":{"secs":-1,"nanos":0}})"),
        with_rule(R"("Title")", R"("Equals")", R"({"Duration":{"secs":0,"nanos":4294967296}})"),
        with_rule(R"("Title")", R"("Equals")", R"({"Duration":[1]})"),
        // The carry of whole seconds out of the nanoseconds would pass the 64-bit range.
        with_rule(R"("Title")", R"("Equals")",
                  R"({"Duration":{"secs":18446744073709551615,"nanos":1000000000}})"),
        // A rule without a value, or with the value given twice.
        R"({"id":1,"name":"n","match_all":true,"rules":[{"field":"Title","operator":"IsSet"}]})",
        with_rules(R"({"field":"Title","operator":"IsSet","value":"None","value":"None"})"),
        with_rules(R"(["Title","IsSet"])"),
    };
    for (const auto& text : texts) {
        // An expectation rather than an assertion, so one run reports each text that was wrongly
        // accepted. Only the refusal is checked here, not its wording.
        EXPECT_FALSE(parse_smart_playlist(text)) << text;
    }
}

TEST(ParseSmartPlaylist, FailureCarriesTheReadersMessage) {
    // The lower-case field name is the single mistake in an otherwise valid playlist, so the
    // message has to be about it.
    auto parsed = parse_smart_playlist(with_rule(R"("title")", R"("Equals")", R"("None")"));
    ASSERT_FALSE(parsed);
    // A substring match leaves room for other text around the phrase, such as a position in the
    // input.
    EXPECT_THAT(parsed.error().text(), ::testing::HasSubstr("unknown variant `title`"));
}

// ---- Condition builder ----

constexpr std::int64_t kNow = 1'700'000'000;

// Order and limit keep their defaults, since the condition builder is tested apart from them.
SmartPlaylist rule_set(std::vector<SmartPlaylistRule> rules, bool match_all) {
    SmartPlaylist playlist;
    playlist.rules = std::move(rules);
    playlist.match_all = match_all;
    return playlist;
}

// With a single rule there is nothing to join, so the match_all passed here does not show in the
// expected text.
SmartPlaylist one_rule(RuleField field, RuleOperator op, RuleValue value) {
    return rule_set({{field, op, std::move(value)}}, true);
}

// One row of the table below. The name becomes part of the test's name, so it must be unique and
// made of letters, digits or underscores. The values are listed in the order of the question marks
// in the SQL.
struct BuildCase {
    std::string name;
    SmartPlaylist playlist;
    std::string sql;
    std::vector<SqlValue> values;
};

// Holds no state of its own; it only gives the table a suite to attach to.
class SmartRulesToSql : public ::testing::TestWithParam<BuildCase> {};

TEST_P(SmartRulesToSql, Builds) {
    // The time is passed in instead of read from a clock, which makes the relative dates exact.
    // For the last 30 days the bound is 1700000000 - 30 * 86400 = 1697408000; zero days gives the
    // time itself, and -1 day gives 1700086400, a day ahead.
    const SqlCondition condition = smart_rules_to_sql(GetParam().playlist, kNow);
    EXPECT_EQ(condition.sql, GetParam().sql);
    // Comparing the values as well catches a wildcard in the wrong place, since LIKE has the same
    // SQL for contains, starts_with and ends_with and only the bound text differs: %rock%, The %
    // and %(Live).
    EXPECT_EQ(condition.values, GetParam().values);
}

using F = RuleField;
using O = RuleOperator;
using S = std::string;
using I = std::int64_t;

// A rule whose value does not suit its operator becomes 1=1 and binds nothing, so it restricts
// nothing and causes no error. Wildcards in the user's text are kept, and a reversed range is not
// swapped. Extreme day counts saturate twice: the largest count caps the product at the signed
// maximum, which can still be subtracted from the time; the smallest caps it at the minimum, where
// the subtraction itself would overflow and stops at the maximum. Durations are multiplied by
// 1000, so 600 becomes 600000, with the same saturation.
INSTANTIATE_TEST_SUITE_P(
    Operators, SmartRulesToSql,
    ::testing::Values(
        BuildCase{"NoRules", rule_set({}, true), "1=1", {}},
        BuildCase{"NoRulesAny", rule_set({}, false), "1=1", {}},
        BuildCase{
            "EqualsText", one_rule(F::artist, O::equals, S("ABBA")), "(artist = ?)", {S("ABBA")}},
        BuildCase{"EqualsNumber", one_rule(F::year, O::equals, I{1999}), "(year = ?)", {I{1999}}},
        BuildCase{"NotEqualsText",
                  one_rule(F::codec, O::not_equals, S("mp3")),
                  "(codec != ?)",
                  {S("mp3")}},
        BuildCase{
            "NotEqualsNumber", one_rule(F::rating, O::not_equals, I{0}), "(rating != ?)", {I{0}}},
        BuildCase{"EqualsRange", one_rule(F::year, O::equals, RuleRange{1, 2}), "(1=1)", {}},
        BuildCase{"Contains",
                  one_rule(F::genre, O::contains, S("rock")),
                  "(genre LIKE ?)",
                  {S("%rock%")}},
        BuildCase{"ContainsKeepsWildcards",
                  one_rule(F::title, O::contains, S("50%_")),
                  "(title LIKE ?)",
                  {S("%50%_%")}},
        BuildCase{"NotContains",
                  one_rule(F::album, O::not_contains, S("live")),
                  "(album NOT LIKE ?)",
                  {S("%live%")}},
        BuildCase{"StartsWith",
                  one_rule(F::album_artist, O::starts_with, S("The ")),
                  "(album_artist LIKE ?)",
                  {S("The %")}},
        BuildCase{"EndsWith",
                  one_rule(F::title, O::ends_with, S("(Live)")),
                  "(title LIKE ?)",
                  {S("%(Live)")}},
        BuildCase{"ContainsNumber", one_rule(F::title, O::contains, I{5}), "(1=1)", {}},
        BuildCase{"GreaterThan",
                  one_rule(F::play_count, O::greater_than, I{0}),
                  "(play_count > ?)",
                  {I{0}}},
        BuildCase{"LessThan",
                  one_rule(F::sample_rate, O::less_than, I{48000}),
                  "(sample_rate < ?)",
                  {I{48000}}},
        BuildCase{"GreaterOrEqual",
                  one_rule(F::bit_depth, O::greater_or_equal, I{24}),
                  "(bit_depth >= ?)",
                  {I{24}}},
        BuildCase{
            "LessOrEqual", one_rule(F::rating, O::less_or_equal, I{3}), "(rating <= ?)", {I{3}}},
        BuildCase{"GreaterThanText", one_rule(F::year, O::greater_than, S("2000")), "(1=1)", {}},
        BuildCase{"InRange",
                  one_rule(F::year, O::in_range, RuleRange{1990, 1999}),
                  "(year BETWEEN ? AND ?)",
                  {I{1990}, I{1999}}},
        BuildCase{"InRangeNotSwapped",
                  one_rule(F::year, O::in_range, RuleRange{5, 1}),
                  "(year BETWEEN ? AND ?)",
                  {I{5}, I{1}}},
        BuildCase{"InRangeNumber", one_rule(F::year, O::in_range, I{5}), "(1=1)", {}},
        BuildCase{"InLastDays",
                  one_rule(F::date_added, O::in_last_days, I{30}),
                  "(added_at >= ?)",
                  {I{kNow - 30 * 86400}}},
        BuildCase{"InLastDaysZero",
                  one_rule(F::last_played, O::in_last_days, I{0}),
                  "(last_played >= ?)",
                  {I{kNow}}},
        BuildCase{"InLastDaysNegative",
                  one_rule(F::date_added, O::in_last_days, I{-1}),
                  "(added_at >= ?)",
                  {I{kNow + 86400}}},
        BuildCase{"InLastDaysSaturates",
                  one_rule(F::date_added, O::in_last_days, I{kI64Max}),
                  "(added_at >= ?)",
                  {I{kNow - kI64Max}}},
        BuildCase{"InLastDaysSaturatesUp",
                  one_rule(F::date_added, O::in_last_days, I{kI64Min}),
                  "(added_at >= ?)",
                  {I{kI64Max}}},
        BuildCase{"InLastDaysText", one_rule(F::date_added, O::in_last_days, S("3")), "(1=1)", {}},
        BuildCase{"IsSetAnyValue",
                  one_rule(F::artist, O::is_set, S("ignored")),
                  "(artist IS NOT NULL)",
                  {}},
        BuildCase{"IsNotSet",
                  one_rule(F::last_played, O::is_not_set, RuleNone{}),
                  "(last_played IS NULL)",
                  {}},
        BuildCase{"IsSetDuration",
                  one_rule(F::rating, O::is_set, RuleDuration{1, 0}),
                  "(rating IS NOT NULL)",
                  {}},
        BuildCase{"DurationValueTakenByNone",
                  one_rule(F::duration, O::greater_than, RuleDuration{600, 0}),
                  "(1=1)",
                  {}},
        BuildCase{"NoneValue", one_rule(F::title, O::equals, RuleNone{}), "(1=1)", {}},
        // The editor writes durations in seconds; the column holds milliseconds.
        BuildCase{"DurationSeconds",
                  one_rule(F::duration, O::greater_than, I{600}),
                  "(duration_ms > ?)",
                  {I{600000}}},
        BuildCase{"DurationRangeSeconds",
                  one_rule(F::duration, O::in_range, RuleRange{60, 120}),
                  "(duration_ms BETWEEN ? AND ?)",
                  {I{60000}, I{120000}}},
        BuildCase{"DurationSecondsSaturate",
                  one_rule(F::duration, O::less_than, I{kI64Min}),
                  "(duration_ms < ?)",
                  {I{kI64Min}}}),
    [](const auto& info) { return info.param.name; });

TEST(SmartRulesToSqlJoin, AllAndAnyKeepValueOrder) {
    // Each rule contributes a different number of values: the range two, is_set none, contains
    // one, and the unsuited text after greater_than none. A value bound for a rule without a
    // question mark would shift those after it.
    SmartPlaylist playlist = rule_set({{F::year, O::in_range, RuleRange{1, 2}},
                                       {F::artist, O::is_set, RuleNone{}},
                                       {F::title, O::contains, S("x")},
                                       {F::genre, O::greater_than, S("bad")}},
                                      true);
    SqlCondition all = smart_rules_to_sql(playlist, kNow);
    // One pair of brackets surrounds the whole list, so the condition can be combined with others
    // without a change in precedence. Beside AND the 1=1 term has no effect.
    EXPECT_EQ(all.sql, "(year BETWEEN ? AND ? AND artist IS NOT NULL AND title LIKE ? AND 1=1)");
    EXPECT_EQ(all.values, (std::vector<SqlValue>{I{1}, I{2}, S("%x%")}));

    // Only the joining word changes between the two builds; the rules are the same object.
    playlist.match_all = false;
    SqlCondition any = smart_rules_to_sql(playlist, kNow);
    // Beside OR the 1=1 term is true for each row, so here the unsuited rule makes the whole
    // condition true.
    EXPECT_EQ(any.sql, "(year BETWEEN ? AND ? OR artist IS NOT NULL OR title LIKE ? OR 1=1)");
    // The order of the values follows the order of the rules and does not depend on how they are
    // joined.
    EXPECT_EQ(any.values, all.values);
}

TEST(SmartRulesToSqlJoin, TextNeverReachesTheSql) {
    const SqlCondition condition =
        smart_rules_to_sql(one_rule(F::title, O::equals, S("'); DROP TABLE tracks; --")), kNow);
    // The quote in the rule's text would end a string literal if it were written into the
    // statement. The text is bound as a value instead, so the SQL is the same as for an ordinary
    // title.
    EXPECT_EQ(condition.sql, "(title = ?)");
}

TEST(SmartOrderAndLimit, Texts) {
    SmartPlaylist playlist;
    // Without a chosen order the newest additions come first. The id comes last in each order, so
    // rows with equal keys keep a fixed sequence and a limit cuts at a predictable place.
    EXPECT_EQ(smart_order_sql(playlist), "ORDER BY added_at DESC, id ASC");
    EXPECT_EQ(smart_limit_sql(playlist), "");
    playlist.order_by = OrderBy{F::title, false};
    // A limit of zero differs from no limit: it gives LIMIT 0, which returns no rows, while an
    // absent limit gives an empty text and leaves the result uncut.
    playlist.limit = 0;
    EXPECT_EQ(smart_order_sql(playlist), "ORDER BY title ASC, id ASC");
    EXPECT_EQ(smart_limit_sql(playlist), "LIMIT 0");
    playlist.order_by = OrderBy{F::duration, true};
    // The largest signed value passes through unchanged; it is the boundary for the case after it.
    playlist.limit = 9223372036854775807ULL;
    EXPECT_EQ(smart_order_sql(playlist), "ORDER BY duration_ms DESC, id ASC");
    EXPECT_EQ(smart_limit_sql(playlist), "LIMIT 9223372036854775807");
    // SQLite refuses a LIMIT beyond the signed range; the largest it takes means the same.
    playlist.limit = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(smart_limit_sql(playlist), "LIMIT 9223372036854775807");
}

TEST(RuleFieldColumn, EveryField) {
    // The order must be that of the enumerators, because the loop turns each index into a
    // RuleField. Index 9 is date_added and gives added_at, and index 10 is duration and gives
    // duration_ms; the other columns are spelled like their enumerators. A new field needs its
    // column at the same position here.
    const std::vector<std::string_view> columns = {
        "title",       "artist",      "album",      "album_artist", "genre",
        "year",        "rating",      "play_count", "last_played",  "added_at",
        "duration_ms", "sample_rate", "bit_depth",  "codec",
    };
    for (std::size_t i = 0; i < columns.size(); ++i) {
        EXPECT_EQ(rule_field_column(static_cast<RuleField>(i)), columns[i]);
    }
}

}  // namespace
}  // namespace kestu::library
