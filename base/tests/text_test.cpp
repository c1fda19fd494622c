/*
 * Runs the UTF-8, case, quoting, trimming, path, duration, percent and number helpers on fixed
 * inputs and compares the results with literal expected values. Most tests are a table of cases
 * and a loop that calls a helper or two per row, so a new edge case is usually one more row. The
 * loops use EXPECT, so a failing row does not stop the rest. Non-ASCII text is largely written as
 * byte escapes, which lets ill-formed sequences stand beside well-formed ones. The tests share no
 * mutable state, so their order does not matter.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/decimal.hpp"
#include "base/duration.hpp"
#include "base/os_error.hpp"
#include "base/path.hpp"

namespace kestu::base {
namespace {

// U+FFFD in UTF-8. As a C string it serves both as a whole expected value and as a piece for
// cat().
constexpr const char* fffd = "\xEF\xBF\xBD";

// Appends the pieces; chained operator+ trips a false -Wrestrict in GCC 12 at -O3.
std::string cat(std::initializer_list<std::string_view> pieces) {
    std::string out;
    for (const auto piece : pieces) {
        out.append(piece);
    }
    return out;
}

TEST(Utf8, ReplacesEachMaximalIllFormedSubpart) {
    struct Case {
        std::string input;
        std::string lossy;
    };
    // In the standard's example F1 80 80 breaks off at E1, E1 80 at C2, and C2 at the letter b:
    // three subparts, three replacements. The stray 80 after b gives one, and 80 BF after c gives
    // two, because a continuation byte cannot begin a sequence.
    const Case cases[] = {
        {"", ""},
        {"plain ascii", "plain ascii"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF, the last code point
        // The Unicode standard's own example (section 3.9, "U+FFFD substitution").
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         cat({"a", fffd, fffd, fffd, "b", fffd, "c", fffd, fffd, "d"})},
        {"\xC0\x80", cat({fffd, fffd})},                      // overlong NUL
        {"\xE0\x9F\xBF", cat({fffd, fffd, fffd})},            // overlong three-byte form
        {"\xED\xA0\x80", cat({fffd, fffd, fffd})},            // a surrogate
        {"\xF4\x90\x80\x80", cat({fffd, fffd, fffd, fffd})},  // above U+10FFFF
        {"\xF5\x80", cat({fffd, fffd})},
        {"\xFF", fffd},
        {"ab\xE2\x82", cat({"ab", fffd})},  // truncated at the end: one replacement
        {"\xF0\x9F\x8Ex", cat({fffd, "x"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(utf8_lossy(c.input), c.lossy);
        // Text is valid exactly when the lossy form leaves it as it was, so one column serves both
        // functions. A replacement does change the text, because the bytes it writes are well
        // formed and cannot equal the ill-formed ones they stand for.
        EXPECT_EQ(is_valid_utf8(c.input), c.input == c.lossy);
    }
}

TEST(Text, AsciiCaseAndLogQuoting) {
    EXPECT_EQ(to_lower_ascii("MiXeD.FLAC \xC3\x89"), "mixed.flac \xC3\x89");  // É stays
    // The signs @ [ ` { sit directly before A, after Z, before a and after z, so a range one too
    // wide would change them.
    EXPECT_EQ(to_upper_ascii("MiXeD.flac @[`{ \xC3\xA9"), "MIXED.FLAC @[`{ \xC3\xA9");  // é stays
    EXPECT_EQ(quote_for_log(""), R"("")");
    // Each backslash is doubled and each quote gets a backslash in front, so a backslash followed
    // by a quote turns into three backslashes and a quote.
    EXPECT_EQ(quote_for_log(R"(C:\Music\"Best".flac)"), R"("C:\\Music\\\"Best\".flac")");
    EXPECT_EQ(quote_for_log("/music/a b.mp3"), R"("/music/a b.mp3")");
    EXPECT_EQ(quote_for_log("a\nb\x01"), "\"a\nb\x01\"");  // controls kept by default

    // The debug form escapes control characters too; other bytes, UTF-8 included, stay.
    const auto debug = [](std::string_view text) {
        return quote_for_log(text, LogQuote::escape_controls);
    };
    EXPECT_EQ(debug(R"(C:\"x")"), R"("C:\\\"x\"")");
    EXPECT_EQ(debug("a\nb\rc\td"), R"("a\nb\rc\td")");
    // The length is given because a string built from the bare literal would stop at the NUL. The
    // codes come out in lower-case hex without leading zeros.
    EXPECT_EQ(debug(std::string("\x01\x1F\x7F\0", 4)), R"("\u{1}\u{1f}\u{7f}\u{0}")");
    EXPECT_EQ(debug("Caf\xC3\xA9 Stereo"), "\"Caf\xC3\xA9 Stereo\"");
}

TEST(Text, EqualsIgnoringAsciiCase) {
    EXPECT_TRUE(equals_ignoring_ascii_case("", ""));
    EXPECT_TRUE(equals_ignoring_ascii_case("WebSocket", "websocket"));
    EXPECT_TRUE(equals_ignoring_ascii_case("Cover.JPG", "cover.jpg"));
    EXPECT_FALSE(equals_ignoring_ascii_case("flac", "flacs"));  // lengths differ
    EXPECT_FALSE(equals_ignoring_ascii_case("@", "`"));         // 0x40 and 0x60 are no letters
    // 0x5B and 0x7B also lie 0x20 apart, like a letter and its other case, so folding by that bit
    // alone would match them.
    EXPECT_FALSE(equals_ignoring_ascii_case("[", "{"));
    EXPECT_FALSE(equals_ignoring_ascii_case("\xC3\x89", "\xC3\xA9"));  // É and é: only ASCII folds
}

TEST(Text, TrimWhiteSpaceAndBlanks) {
    struct Case {
        std::string input;
        std::string trimmed;
    };
    // Trimming goes by whole characters, not bytes: C2 A0 is a no-break space, yet in C2 x A0
    // neither end is one, so the text stays.
    const Case cases[] = {
        {"", ""},
        {" \t\n\v\f\r", ""},
        {"  a b  ", "a b"},
        {"\xC2\xA0x\xC2\x85", "x"},                      // no-break space, next line
        {"\xE1\x9A\x80x\xE2\x80\x80", "x"},              // ogham space mark, en quad
        {"\xE2\x80\x8Ax\xE2\x80\xA8\xE2\x80\xA9", "x"},  // hair space, line, paragraph separators
        {"\xE2\x80\xAFx\xE2\x81\x9F\xE3\x80\x80", "x"},  // narrow no-break, math, ideographic
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},              // zero width space is no White_Space
        {"\xC2x\xA0", "\xC2x\xA0"},                      // bytes of a space, split: not white space
        {"\xE2\x80 x", "\xE2\x80 x"},                    // a truncated sequence stays
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(trim_white_space(c.input), c.trimmed);
    }
    EXPECT_EQ(trim_blanks(" \t a = b \t "), "a = b");
    EXPECT_EQ(trim_blanks("\n x\xC2\xA0"), "\n x\xC2\xA0");  // only blanks and tabs
    EXPECT_EQ(trim_blanks(" \t "), "");
}

TEST(Path, ToUtf8) {
    EXPECT_EQ(path_to_utf8("/music/\xC3\xA9.flac"), "/music/\xC3\xA9.flac");
    // Unlike utf8_lossy, which puts U+FFFD for the byte FF, this conversion fails. The ASSERT
    // leaves the test if it succeeded, so error() is read only from a failed result.
    const auto invalid = path_to_utf8("/music/\xFF.flac");
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error(), "path is not valid UTF-8");
}

TEST(Path, IsUnderComparesWholeComponents) {
    struct Case {
        const char* folder;
        const char* path;
        bool under;
    };
    // A plain prefix test would accept /ab for /a. A folder counts as under itself, slashes at its
    // end make no difference, and case does.
    const Case cases[] = {
        {"/a", "/a/b", true},  {"/a", "/a", true},         {"/a/", "/a/b/c.mp3", true},
        {"/a", "/ab", false},  {"/a", "/ab/c", false},     {"/a/b", "/a", false},
        {"/A", "/a/b", false}, {"/", "/anything", true},   {"/", "relative", false},
        {"", "/a", false},     {"music", "music/x", true}, {"/a//", "/a/b", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_under(c.folder, c.path), c.under) << c.folder << " / " << c.path;
    }
}

TEST(Path, NormalAbsolutePath) {
    struct Case {
        std::string_view text;
        std::string_view normal;  // "" when refused
    };
    using namespace std::string_view_literals;
    // A .. at the root stays at the root, so /../../.. gives /. The row with a NUL needs the sv
    // suffix, since a view made from a plain literal would end at the NUL and test only /tmp/a.
    const Case cases[] = {
        {"/music/good", "/music/good"},
        {"/music/good/../good/a.flac", "/music/good/a.flac"},
        {"/music//good/./a.flac", "/music/good/a.flac"},
        {"/music/good/", "/music/good"},
        {"/../../..", "/"},
        {"/", "/"},
        {"//", "/"},
        {"lib/good", ""},
        {"../../../..", ""},
        {"./a.flac", ""},
        {"", ""},
        {"/tmp/a\0b"sv, ""},
    };
    for (const auto& c : cases) {
        const auto normal = normal_absolute_path(c.text);
        // Accepted rows expect at least "/", so an empty column can stand for refusal.
        if (c.normal.empty()) {
            EXPECT_FALSE(normal) << c.text;
        } else {
            EXPECT_EQ(normal, std::string(c.normal)) << c.text;
        }
    }
    // The table shows only that such text is refused; the messages tell the two reasons apart.
    EXPECT_EQ(normal_absolute_path("/tmp/a\0b"sv).error(), "path contains a NUL character");
    EXPECT_EQ(normal_absolute_path("lib/good").error(),
              "path is not absolute (it must begin with \"/\")");
}

TEST(Path, JoinExtensionAndLikeEscape) {
    // One separator stands between the parts whether or not the folder ends in one. An empty
    // folder adds none, and an absolute second part replaces the folder.
    EXPECT_EQ(join("/music", "a.mp3"), "/music/a.mp3");
    EXPECT_EQ(join("/music/", "a.mp3"), "/music/a.mp3");
    EXPECT_EQ(join("", "a.mp3"), "a.mp3");
    EXPECT_EQ(join("/music", "/other/a.mp3"), "/other/a.mp3");

    struct Case {
        const char* path;
        const char* extension;
    };
    // Only a dot inside the last component counts: not the one in /m.d/file, nor one that starts
    // the name, as in .hidden. A dot with nothing after it gives an empty extension, and a slash
    // at the end is skipped, so /m/dir.CUE/ gives cue.
    const Case cases[] = {
        {"/m/Song.FLAC", "flac"}, {"/m/a.tar.GZ", "gz"}, {"/m/noext", ""},
        {"/m/.hidden", ""},       {"/m/name.", ""},      {"/m.d/file", ""},
        {"song.Mp3", "mp3"},      {"/m/..", ""},         {"/m/dir.CUE/", "cue"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lowercase_extension(c.path), c.extension) << c.path;
    }

    // ^ is the escape character, so it is doubled itself; otherwise a ^ in a path would be read as
    // escaping what follows.
    EXPECT_EQ(escape_like("/m/100%_pure^x"), "/m/100^%^_pure^^x");
    EXPECT_EQ(escape_like("plain"), "plain");
}

TEST(Duration, LargestUnitWithoutTrailingZeros) {
    struct Case {
        std::uint64_t secs;
        std::uint32_t nanos;
        const char* text;
    };
    // The unit is the largest one that leaves a whole part of at least 1, so 1'234'567 ns is
    // 1.234567ms; zero falls back to ns. Seconds are the top unit, so 61 s does not become a
    // minute. The last row's total would not fit 64 bits as nanoseconds.
    const Case cases[] = {
        {0, 0, "0ns"},
        {0, 999, "999ns"},
        {0, 1'000, "1\u00B5s"},
        {0, 1'500, "1.5\u00B5s"},
        {0, 1'000'000, "1ms"},
        {0, 250'000'000, "250ms"},
        {0, 1'234'567, "1.234567ms"},
        {12, 500'000'000, "12.5s"},
        {61, 234'000'000, "61.234s"},
        {2, 0, "2s"},
        {1, 1, "1.000000001s"},
        {std::numeric_limits<std::uint64_t>::max(), 999'999'999, "18446744073709551615.999999999s"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_duration(c.secs, c.nanos), c.text);
    }
}

TEST(Duration, ChronoOverloadAndOptional) {
    using std::chrono::nanoseconds;
    EXPECT_EQ(format_duration(std::chrono::milliseconds(250)), "250ms");
    EXPECT_EQ(format_duration(nanoseconds(1'500)), "1.5\u00B5s");
    EXPECT_EQ(format_duration(std::chrono::seconds(90)), "90s");
    EXPECT_EQ(format_duration(nanoseconds(-1'500)), "-1.5\u00B5s");
    // The magnitude of min() is one more than max(), so it cannot be negated in its own type; the
    // exact digits are expected all the same.
    EXPECT_EQ(format_duration(nanoseconds::min()), "-9223372036.854775808s");

    EXPECT_EQ(format_optional(std::nullopt), "None");
    EXPECT_EQ(format_optional(format_duration(1, 0)), "Some(1s)");
    // The argument is text already formatted and is wrapped as it is: the quotes come from
    // quote_for_log.
    EXPECT_EQ(format_optional(quote_for_log("/a")), R"(Some("/a"))");
}

TEST(Text, PercentDecode) {
    // Hex digits count in either case, and + stays a plus, unlike in form encoding.
    EXPECT_EQ(percent_decode("%2Fmusic%2fA%20B+C%25"), "/music/A B+C%");
    EXPECT_EQ(percent_decode("caf%C3%A9"), "caf\xC3\xA9");
    EXPECT_EQ(percent_decode("%00"), std::string(1, '\0'));
    EXPECT_EQ(percent_decode(""), "");
    // Escapes cut short, with a digit that is not hex, or with a second % where a digit belongs.
    // One of them refuses the whole text.
    for (const char* bad : {"%", "%2", "%zz", "a%2g", "%%41"})
        EXPECT_EQ(percent_decode(bad), std::nullopt) << bad;
}

TEST(Text, DecimalAcceptsOneSignAndDigitsOnlyWithinRange) {
    // One text, two target types: nullopt marks a refusal, so a row can pass for one type and fail
    // for the other.
    struct Case {
        std::string_view text;
        std::optional<std::uint32_t> u32;
        std::optional<std::int64_t> i64;
    };
    // 4294967296 is one past the unsigned 32-bit maximum yet fits 64 bits. The last row is one
    // past the signed 64-bit maximum, while the same digits with a minus are the minimum.
    const Case cases[] = {
        {"0", 0U, 0},
        {"007", 7U, 7},
        {"+7", 7U, 7},
        {"-7", std::nullopt, -7},
        {"", std::nullopt, std::nullopt},
        {"+", std::nullopt, std::nullopt},
        {"-", std::nullopt, std::nullopt},
        {"+-7", std::nullopt, std::nullopt},
        {"++7", std::nullopt, std::nullopt},
        {" 7", std::nullopt, std::nullopt},
        {"7 ", std::nullopt, std::nullopt},
        {"1e3", std::nullopt, std::nullopt},
        {"\xD9\xA3", std::nullopt, std::nullopt},  // ARABIC-INDIC DIGIT THREE
        {"4294967295", 4294967295U, 4294967295},
        {"4294967296", std::nullopt, 4294967296},
        {"9223372036854775807", std::nullopt, std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::nullopt, std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_decimal<std::uint32_t>(c.text), c.u32) << c.text;
        EXPECT_EQ(parse_decimal<std::int64_t>(c.text), c.i64) << c.text;
    }
}

TEST(Text, OsErrorTextGivesTheSystemsWordsAndTheNumber) {
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    // An error_code works as well as a bare errno. The errc values are errno values, so
    // permission_denied carries EACCES, 13.
    EXPECT_EQ(os_error_text(std::make_error_code(std::errc::permission_denied)),
              "Permission denied (os error 13)");
}

}  // namespace
}  // namespace kestu::base
