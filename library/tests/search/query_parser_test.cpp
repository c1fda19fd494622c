/*
 * Runs the tokenizer and the query parser on fixed texts, with no index behind them. The tokenizer
 * tests check which words come out of a text and which bytes of it they cover. The query tests
 * parse a text, turn the result into an FTS5 MATCH string and compare that string letter by
 * letter, so a change in brackets or clause order fails them even if the query still matches the
 * same documents. Malformed texts stop at the parser and are checked by error kind and position.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "library/search/search_query.hpp"
#include "library/search/search_tokenizer.hpp"

namespace kestu::library {
namespace {

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int k = 0; k < times; ++k) {
        out.append(piece);
    }
    return out;
}

// Runs both analyse_words and count_words on each text, because the count has to agree with the
// list, dropped words included.
TEST(SearchTokenizer, SplitsAtNonAlphanumericsAndLowerCases) {
    struct Case {
        std::string text;
        std::vector<std::string> words;
    };
    // The last rows pin the length limit, which counts bytes of a word: 39 are kept and 40 are
    // dropped, without ending the text there. So 38 letters and an "é" (38 + 2 = 40) vanish, while
    // 37 and an "é" (39) stay.
    const Case cases[] = {
        {"", {}},
        {"  \t", {}},
        {"Hello, World!", {"hello", "world"}},
        {"AC/DC", {"ac", "dc"}},
        {"track_01.flac", {"track", "01", "flac"}},
        {"Don't Stop", {"don", "t", "stop"}},
        {"/music/Björk/Début", {"music", "björk", "début"}},
        {"BJÖRK ÉCOLE", {"björk", "école"}},
        {"ΣΊΣΥΦΟΣ", {"σίσυφοσ"}},  // per-character lower-casing: no final-sigma rule
        {"東京事変 2020", {"東京事変", "2020"}},
        {"a\u00A0b\u2013c", {"a", "b", "c"}},        // no-break space and en dash separate
        {"bad\xFFutf8\xC3", {"bad", "utf8"}},        // ill-formed bytes separate
        {"e\u0301", {"e"}},                          // a combining mark is no letter
        {"ABCé éABC aÉb", {"abcé", "éabc", "aéb"}},  // ASCII runs and other letters in one word
        {"\u212Aelvin", {"kelvin"}},                 // the Kelvin sign lower-cases to ASCII
        {std::string(39, 'x') + " " + std::string(40, 'y') + " z", {std::string(39, 'x'), "z"}},
        // 20 two-byte letters make 40 bytes: dropped although only 20 characters.
        {repeat("\u00E9", 20) + " " + repeat("\u00E9", 19) + " ok", {repeat("\u00E9", 19), "ok"}},
        {std::string(38, 'A') + "\u00E9 " + std::string(37, 'B') + "\u00E9",
         {std::string(37, 'b') + "\u00E9"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(analyse_words(c.text), c.words) << c.text;
        EXPECT_EQ(count_words(c.text), c.words.size()) << c.text;
    }
}

// The token's text is lower-cased but its range points into the text as given, with the end
// exclusive. "Ab" covers bytes 0 to 2, the two blanks are bytes 2 and 3, and "Ünder" starts at 4
// and ends at 10 because "Ü" takes two bytes.
TEST(SearchTokenizer, ReportsByteRangesOfTheOriginalText) {
    std::vector<SearchToken> tokens;
    analyse_text("Ab  Ünder", [&](const SearchToken& t) { tokens.push_back(t); });
    // Stops here on a wrong count, since the lines below index into the vector.
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(tokens[0].start, 0u);
    EXPECT_EQ(tokens[0].end, 2u);
    EXPECT_EQ(tokens[1].text, "ünder");
    EXPECT_EQ(tokens[1].start, 4u);
    EXPECT_EQ(tokens[1].end, 10u);
}

// The fields searched for a word that names none. Their order shows in the MATCH text, so the
// expected "{track_title track_artist}" in the tests below depends on it.
constexpr SearchField track_defaults[] = {SearchField::track_title, SearchField::track_artist};

// The FTS5 text of a parsed query, or "<nothing>" / "<refused: kind>".
std::string translate(std::string_view text) {
    // Folds the three outcomes into one string, so that a text refused by mistake fails its
    // comparison and shows the reason, where reading the missing query would be undefined.
    auto parsed = parse_search_query(text);
    if (!parsed) {
        return "<refused: " + parsed.error().text() + ">";
    }
    // An empty result here is no error: the text was well formed but holds no clause that could
    // match a document, such as "-a" with nothing to exclude from.
    auto match = to_fts5_match(*parsed, track_defaults);
    return match ? *match : "<nothing>";
}

TEST(SearchQuery, TranslatesAcceptedTexts) {
    struct Case {
        std::string text;
        std::string match;
    };
    const std::string d = "{track_title track_artist}";
    // In "+a b" the required clause appears twice: a AND (a OR b) matches the same documents as a
    // alone, yet keeps b in the query as an optional phrase. An id is given in full with its kind,
    // as in 281474976710663 = 2^48 + 7, and its plus sign is dropped. A negative id is a valid
    // number that no document has, so it yields nothing and is not refused.
    const Case cases[] = {
        {"", "<nothing>"},
        {" \t\r\n ", "<nothing>"},
        {"!!! --- ()", "<nothing>"},
        {"Beatles", "(" + d + " : \"beatles\")"},
        {"let it", "((" + d + " : \"let\") OR (" + d + " : \"it\"))"},
        {"AC/DC", "(" + d + " : \"ac\" + \"dc\")"},
        {"\"let it be\"", "(" + d + " : \"let\" + \"it\" + \"be\")"},
        {"beat*", "(" + d + " : \"beat\" *)"},
        {"\"let it b\"*", "(" + d + " : \"let\" + \"it\" + \"b\" *)"},
        {"track_album:Help", "(track_album : \"help\")"},
        {"track_album:\"Abbey Road\"", "(track_album : \"abbey\" + \"road\")"},
        {"track_album:(help abbey)", "((track_album : \"help\") OR (track_album : \"abbey\"))"},
        {"track_album:(help track_title:yesterday)",
         "((track_album : \"help\") OR (track_title : \"yesterday\"))"},
        {"doc_type:1", "(doc_type : \"1\")"},
        {"id:+281474976710663", "(id : \"281474976710663\")"},
        {"id:-5", "<nothing>"},
        // Unknown field names are plain words.
        {"Live: 1999", "((" + d + " : \"live\") OR (" + d + " : \"1999\"))"},
        {"Live:1999", "(" + d + " : \"live\" + \"1999\")"},
        {"title:x", "(" + d + " : \"title\" + \"x\")"},
        // Requirement and exclusion.
        {"+help", "(" + d + " : \"help\")"},
        {"+a b", "((" + d + " : \"a\") AND ((" + d + " : \"a\") OR (" + d + " : \"b\")))"},
        {"a -b", "((" + d + " : \"a\") NOT (" + d + " : \"b\"))"},
        {"a NOT b", "((" + d + " : \"a\") NOT (" + d + " : \"b\"))"},
        {"-a", "<nothing>"},
        {"NOT a", "<nothing>"},
        {"a AND b", "((" + d + " : \"a\") AND (" + d + " : \"b\"))"},
        {"a OR b", "((" + d + " : \"a\") OR (" + d + " : \"b\"))"},
        {"a AND NOT b", "((" + d + " : \"a\") NOT (" + d + " : \"b\"))"},
        {"(a b) -c", "(((" + d + " : \"a\") OR (" + d + " : \"b\")) NOT (" + d + " : \"c\"))"},
        {"+a +id:-1", "<nothing>"},  // a required clause that can match nothing
        // Lower-case words and lone signs are no operators.
        {"now or never",
         "((" + d + " : \"now\") OR (" + d + " : \"or\") OR (" + d + " : \"never\"))"},
        {"rock - live", "((" + d + " : \"rock\") OR (" + d + " : \"live\"))"},
        // Escapes take characters literally.
        {"12\\\" mix", "((" + d + " : \"12\") OR (" + d + " : \"mix\"))"},
        {"track_album\\:help", "(" + d + " : \"track\" + \"album\" + \"help\")"},
        {"a\\*", "(" + d + " : \"a\")"},
        {"\"say \\\"hi\\\"\"", "(" + d + " : \"say\" + \"hi\")"},
        // Quotes of the user never reach the MATCH text unescaped.
        {"x\"\"", "(" + d + " : \"x\")"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(translate(c.text), c.match) << c.text;
    }
}

// As typed: the last word, when the text ends in it, matches whole or by its start (a marked
// phrase); a single letter, a word with its own "*", a phrase, a word before a blank or a
// parenthesis, and an exclusion are left as they are.
TEST(SearchQuery, TheWordBeingTypedAlsoMatchesAsAPrefix) {
    // Bit n of prefix_phrases stands for phrase n of the match text, counted from 0 at the left.
    // In "x au" the phrases are x (0), au (1) and au* (2), which gives 0b100.
    struct Case {
        std::string text;
        std::string match;
        std::uint64_t prefix_phrases;
    };
    const std::string d = "{track_title track_artist}";
    // The open word as it appears in the match: the whole word first, then the same word as a
    // prefix, so the marked phrase directly follows its exact twin.
    const std::string open_au = "((" + d + " : \"au\") OR (" + d + " : \"au\" *))";
    // For "x +au" the required clause is written twice, so its prefix phrase is marked twice: au,
    // au*, au, au*, x gives bits 1 and 3. A "*" typed by the user sets no bit, since only the
    // added prefix phrases are marked.
    const Case cases[] = {
        {"au", open_au, 0b10},
        {"x au", "((" + d + " : \"x\") OR " + open_au + ")", 0b100},
        {"+au x", "((" + d + " : \"au\") AND ((" + d + " : \"au\") OR (" + d + " : \"x\")))", 0},
        {"x +au", "(" + open_au + " AND (" + open_au + " OR (" + d + " : \"x\")))", 0b1010},
        {"track_album:au", "((track_album : \"au\") OR (track_album : \"au\" *))", 0b10},
        {"AC/DC", "((" + d + " : \"ac\" + \"dc\") OR (" + d + " : \"ac\" + \"dc\" *))", 0b10},
        {"a", "(" + d + " : \"a\")", 0},
        {"au*", "(" + d + " : \"au\" *)", 0},
        {"\"au\"", "(" + d + " : \"au\")", 0},
        {"au ", "(" + d + " : \"au\")", 0},
        {"(x au)", "((" + d + " : \"x\") OR (" + d + " : \"au\"))", 0},
        {"x -au", "((" + d + " : \"x\") NOT (" + d + " : \"au\"))", 0},
        {"x NOT au", "((" + d + " : \"x\") NOT (" + d + " : \"au\"))", 0},
        {"doc_type:1", "(doc_type : \"1\")", 0},
    };
    for (const Case& c : cases) {
        // Only this option opens the last word; the tests above parse with the default, where
        // "Beatles" stays a plain word.
        auto parsed = parse_search_query(c.text, {.open_last_word = true});
        ASSERT_TRUE(parsed) << c.text;
        // Gives the mask together with the text, because the bit numbers mean something only for
        // this exact order of phrases.
        auto query = to_fts5_query(*parsed, track_defaults);
        ASSERT_TRUE(query) << c.text;
        EXPECT_EQ(query->match, c.match) << c.text;
        EXPECT_EQ(query->open_prefix_phrases, c.prefix_phrases) << c.text;
    }
}

TEST(SearchQuery, RefusesMalformedTexts) {
    struct Case {
        std::string text;
        QueryErrorKind kind;
        std::size_t position;
    };
    // Positions are byte offsets from 0. An unclosed phrase or parenthesis is reported where it
    // opens, a bad field value at the start of the field name, and an operator at the operator
    // itself: in "a AND OR b" that is the OR at 6. The 33rd nested parenthesis is the first one
    // too many, hence position 32.
    const Case cases[] = {
        {"\"let it", QueryErrorKind::unterminated_phrase, 0},
        {"a track_title:\"x", QueryErrorKind::unterminated_phrase, 14},
        {"(a b", QueryErrorKind::unbalanced_parenthesis, 0},
        {"a b)", QueryErrorKind::unbalanced_parenthesis, 3},
        {"((a)", QueryErrorKind::unbalanced_parenthesis, 0},
        {"track_title:", QueryErrorKind::empty_field_value, 0},
        {"x track_title: help", QueryErrorKind::empty_field_value, 2},
        {"(track_title:)", QueryErrorKind::empty_field_value, 1},
        {"id:abc", QueryErrorKind::not_an_integer, 0},
        {"doc_type:1.5", QueryErrorKind::not_an_integer, 0},
        {"id:12*", QueryErrorKind::not_an_integer, 0},
        {"id:99999999999999999999", QueryErrorKind::not_an_integer, 0},
        {"folder_path:music", QueryErrorKind::field_not_indexed, 0},
        {"AND a", QueryErrorKind::dangling_operator, 0},
        {"a OR", QueryErrorKind::dangling_operator, 2},
        {"a AND OR b", QueryErrorKind::dangling_operator, 6},
        {"a NOT", QueryErrorKind::dangling_operator, 2},
        {"NOT NOT a", QueryErrorKind::dangling_operator, 4},
        {"(AND)", QueryErrorKind::dangling_operator, 1},
        {std::string(33, '(') + "a" + std::string(33, ')'), QueryErrorKind::too_deep, 32},
    };
    for (const Case& c : cases) {
        auto parsed = parse_search_query(c.text);
        // Asserts the refusal first, as reading the error of a successful result would not be
        // valid.
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error().kind, c.kind) << c.text;
        EXPECT_EQ(parsed.error().position, c.position) << c.text;
    }
    // 32 levels are still fine.
    EXPECT_TRUE(parse_search_query(std::string(32, '(') + "a" + std::string(32, ')')));
}

// A parser that recursed once for each of these 200000 parentheses could overflow the stack and
// end the whole test program. The expected kind is too_deep although no parenthesis is closed
// either, so the depth check has to act before the end of the text is reached.
TEST(SearchQuery, DeepInputDoesNotExhaustTheStack) {
    const std::string deep(200000, '(');
    auto parsed = parse_search_query(deep);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().kind, QueryErrorKind::too_deep);
}

}  // namespace
}  // namespace kestu::library
