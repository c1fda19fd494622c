/*
 * Pins down the JSON layer step by step: parse turns text into a document or a syntax error,
 * root() gives a Value that knows its position, and read<T> converts it or reports what was found
 * and what was expected. Error texts are compared word for word, with line and column. Values
 * built in code enter through Value::of and use the same readers, but have no position to report.
 * Sample shows how a record joins in, through a read_json overload of its own.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestu::json {
namespace {

// A record as later callers write them: its reader lives beside it and is found through Tag.
struct Sample {
    std::string type;
    // Empty for an absent field and for null alike; the record does not tell the two apart.
    std::optional<std::uint32_t> count;
    std::vector<std::string> tags;
};

// The Tag parameter carries no data: overloads cannot differ by return type alone, so it selects
// the reader for Sample. Fields are read one by one and the first error is returned unchanged, so
// a text with several faults reports the one met first in this order. Keys that are not asked for
// are ignored.
std::expected<Sample, Error> read_json(Value value, Tag<Sample>) {
    // The name given here becomes the expected part of the message when the value is not an
    // object.
    auto object = ObjectReader::open(value, "struct Sample");
    if (!object) {
        return std::unexpected(object.error());
    }
    Sample sample;
    auto type = object->required<std::string>("type");
    if (!type) {
        return std::unexpected(type.error());
    }
    sample.type = *type;
    // There are two layers: the outer one fails for a mistyped or repeated field, and the inner
    // optional is empty when the field is absent or null.
    auto count = object->optional<std::uint32_t>("count");
    if (!count) {
        return std::unexpected(count.error());
    }
    sample.count = *count;
    auto tags = object->optional<std::vector<std::string>>("tags");
    if (!tags) {
        return std::unexpected(tags.error());
    }
    sample.tags = tags->value_or(std::vector<std::string>{});
    return sample;
}

// The outcome of parsing `text` and reading it as T: the error text, or "ok".
template <class T>
std::string outcome(std::string_view text) {
    auto document = parse(text);
    if (!document) {
        // The prefix keeps a syntax error from passing for a reading error in the tables below.
        return "parse: " + document.error().text();
    }
    auto value = read<T>(document->root());
    return value ? "ok" : value.error().text();
}

std::string syntax_error(std::string_view text) {
    auto document = parse(text);
    return document ? "accepted" : document.error().text();
}

TEST(JsonParse, SyntaxErrorsNameTheFaultAndWhereTheReaderStopped) {
    struct Case {
        // A std::string and not a C string, so that a text can contain a NUL: "1\0" with its
        // length of 2 reaches the parser whole.
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {"{\"a\":1}{", "trailing characters at line 1 column 8"},
        {"1 2", "trailing characters at line 1 column 3"},
        {std::string("1\0", 2), "trailing characters at line 1 column 2"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1 , }", "trailing comma at line 1 column 10"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"[\n1,\n2 \"x]", "expected `,` or `]` at line 3 column 3"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"a\":1,true:2}", "key must be a string at line 1 column 8"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"x", "expected value at line 1 column 1"},
        {"[,1]", "expected value at line 1 column 2"},
        {"{\"a\":}", "expected value at line 1 column 6"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"[nul1]", "expected ident at line 1 column 5"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-a", "invalid number at line 1 column 2"},
        {"[1.x]", "invalid number at line 1 column 4"},
        {"1e+", "EOF while parsing a value at line 1 column 3"},
        {"01", "invalid number at line 1 column 2"},
        {"[-01]", "invalid number at line 1 column 4"},
        {"[1e400]", "number out of range at line 1 column 6"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"{\"ab", "EOF while parsing a string at line 1 column 4"},
        {"\"a\\x\"", "invalid escape at line 1 column 4"},
        {"\"\\u12x4\"", "invalid escape at line 1 column 6"},
        {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
        {"\"\\u12x", "EOF while parsing a string at line 1 column 6"},
        {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"a\x01\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
         "column 3"},
        {"\"a\nb\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 2 "
         "column 0"},
        {"\"a\xFF\"", "invalid unicode code point at line 1 column 3"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(syntax_error(c.text), c.error) << "text: " << c.text;
    }
}

TEST(JsonParse, RefusesTheHundredAndTwentyEighthOpenContainer) {
    const auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    // At most 127 containers may be open at once. The 128th is refused as it opens, so depths 128
    // and 129 both stop at column 128.
    EXPECT_EQ(syntax_error(nested(127)), "accepted");
    EXPECT_EQ(syntax_error(nested(128)), "recursion limit exceeded at line 1 column 128");
    EXPECT_EQ(syntax_error(nested(129)), "recursion limit exceeded at line 1 column 128");
    // Objects count like arrays: 126 brackets and two braces make 128, and the second brace is
    // byte 126 + 6 = 132. The closing brackets do not match, but the parser stops before reaching
    // them.
    EXPECT_EQ(syntax_error(std::string(126, '[') + "{\"a\":{" + std::string(126, ']')),
              "recursion limit exceeded at line 1 column 132");
}

TEST(JsonParse, KeepsTheLastValueOfARepeatedKeyAndRemembersTheRepeat) {
    auto document = parse("{\"a\": 1,\n \"b\": [true, null],\n \"a\": \"x\", \"a\": 3}");
    ASSERT_TRUE(document) << document.error().text();
    const Value root = document->root();
    EXPECT_EQ(root.json(), Json::parse(R"({"a": 3, "b": [true, null]})"));
    EXPECT_EQ(root.duplicate("a"), (Position{3, 4}));  // the second occurrence, not the third
    EXPECT_EQ(root.duplicate("b"), std::nullopt);

    // Each value knows where it ended, the last "a" included.
    EXPECT_EQ(root.find("a")->position(), (Position{3, 17}));
    const Value b = *root.find("b");
    EXPECT_EQ(b.position(), (Position{2, 18}));
    // A list ends at its bracket, so its last element, null, ends one byte earlier, at column 17
    // against 18.
    EXPECT_EQ(b[1].position(), (Position{2, 17}));
    EXPECT_EQ(root.position(), (Position{3, 18}));
}

TEST(JsonParse, NumbersKeepHowTheyWereWritten) {
    // A number stays an integer only when written without point or exponent and when it fits 64
    // bits. 18446744073709551616 is 2^64, one above the unsigned range, and -9223372036854775809
    // is one below the signed range, so both become floating point. So does -0, whose sign an
    // integer could not hold.
    auto document = parse("[5, -5, 5.0, -0, 1e2, 18446744073709551616, -9223372036854775809]");
    ASSERT_TRUE(document);
    const Value v = document->root();
    const std::vector<std::string> found = {
        "integer `5`",
        "integer `-5`",
        "floating point `5.0`",
        "floating point `-0.0`",
        "floating point `100.0`",
        "floating point `1.8446744073709552e+19`",
        "floating point `-9.223372036854776e+18`",
    };
    ASSERT_EQ(v.size(), found.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(v[i].describe(), found[i]);
    }
    EXPECT_EQ(v[1].position(), (Position{1, 6}));  // not counting the byte read past it
}

TEST(JsonRead, IntegerTargetsRefuseWhatDoesNotFit) {
    struct Case {
        std::string_view text;
        // Every outcome<T> has this same signature whatever T is, so one table can mix target
        // types.
        std::string (*read)(std::string_view);
        std::string result;
    };
    // There are two kinds of refusal. An integer outside the target's range is an invalid value,
    // as 256 for u8. A number held as floating point is an invalid type even if it is whole, as
    // 1e2 for u8, although 100 would fit. The limits are tested from both sides:
    // 9223372036854775807 fits i64 and the next number does not. Positions name the offending
    // value's last byte, so `[1, "2"]` blames the element at column 7 and not the list.
    const Case cases[] = {
        {"18446744073709551615", outcome<std::uint64_t>, "ok"},
        {"-1", outcome<std::uint64_t>,
         "invalid value: integer `-1`, expected u64 at line 1 column 2"},
        {"7.5", outcome<std::uint64_t>,
         "invalid type: floating point `7.5`, expected u64 at line 1 column 3"},
        {"18446744073709551616", outcome<std::uint64_t>,
         "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 20"},
        {"-0", outcome<std::int64_t>,
         "invalid type: floating point `-0.0`, expected i64 at line 1 column 2"},
        {"1e2", outcome<std::uint8_t>,
         "invalid type: floating point `100.0`, expected u8 at line 1 column 3"},
        {"9223372036854775807", outcome<std::int64_t>, "ok"},
        {"-9223372036854775808", outcome<std::int64_t>, "ok"},
        {"9223372036854775808", outcome<std::int64_t>,
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
        {"3000000000", outcome<std::int32_t>,
         "invalid value: integer `3000000000`, expected i32 at line 1 column 10"},
        {"-2147483648", outcome<std::int32_t>, "ok"},
        {"256", outcome<std::uint8_t>,
         "invalid value: integer `256`, expected u8 at line 1 column 3"},
        {"-129", outcome<std::int8_t>,
         "invalid value: integer `-129`, expected i8 at line 1 column 4"},
        {"65535", outcome<std::uint16_t>, "ok"},
        {"-32769", outcome<std::int16_t>,
         "invalid value: integer `-32769`, expected i16 at line 1 column 6"},
        {" \"1\" ", outcome<std::uint32_t>,
         "invalid type: string \"1\", expected u32 at line 1 column 4"},
        {"true", outcome<std::uint64_t>,
         "invalid type: boolean `true`, expected u64 at line 1 column 4"},
        {"null", outcome<std::uint64_t>, "invalid type: null, expected u64 at line 1 column 4"},
        {"[]", outcome<std::uint64_t>, "invalid type: sequence, expected u64 at line 1 column 2"},
        {"1", outcome<bool>, "invalid type: integer `1`, expected a boolean at line 1 column 1"},
        {"{}", outcome<double>, "invalid type: map, expected f64 at line 1 column 2"},
        {"-1", outcome<double>, "ok"},
        {"null", outcome<std::optional<std::uint8_t>>, "ok"},
        {"[1, \"2\"]", outcome<std::vector<std::uint8_t>>,
         "invalid type: string \"2\", expected u8 at line 1 column 7"},
        {"5", outcome<std::vector<std::uint8_t>>,
         "invalid type: integer `5`, expected a sequence at line 1 column 1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.read(c.text), c.result) << "text: " << c.text;
    }
}

TEST(JsonRead, NumbersConvertToFloatingPointTargets) {
    auto document = parse("[1, -2, 2.5]");
    ASSERT_TRUE(document);
    // Integers are accepted for floating point targets, unlike the reverse. The values chosen are
    // exact in binary, so they can be compared for equality.
    EXPECT_EQ(read<std::vector<double>>(document->root()), (std::vector<double>{1.0, -2.0, 2.5}));
    EXPECT_EQ(read<float>(document->root()[2]), 2.5f);
}

TEST(JsonRead, StringsResolveEscapesAndKeepUtf8) {
    auto document = parse(R"(["tab\t \"q\" \\ \/ \u00e9 \ud83c\udfb5", "héllo 🎵"])");
    ASSERT_TRUE(document) << document.error().text();
    EXPECT_EQ(read<std::vector<std::string>>(document->root()),
              (std::vector<std::string>{"tab\t \"q\" \\ / \xC3\xA9 \xF0\x9F\x8E\xB5",
                                        "h\xC3\xA9llo \xF0\x9F\x8E\xB5"}));
}

TEST(JsonRead, StringsAreDescribedWithTheirSpecialCharactersEscaped) {
    // The NUL is added as a one-character std::string because a literal converted from a C string
    // would stop there.
    const Json text = "say \"hi\"\\\t\r\n" + std::string(1, '\0') + "\x01\xC2\xA0\xC3\xA9'";
    EXPECT_EQ(Value::of(text).describe(), R"(string "say \"hi\"\\\t\r\n\0\u{1}\u{a0}é'")");
}

TEST(JsonRecord, ReadsFieldsAndSkipsUnknownKeys) {
    // The key x occurs twice, once with a nested object, without any complaint: a repeat is an
    // error only for a field that the reader asks for.
    auto document = parse(
        R"({"x": {"deep": [1, {"y": 2}]}, "type": "a", "count": 7, "x": 0, "tags": ["p", "q"]})");
    ASSERT_TRUE(document);
    auto sample = read<Sample>(document->root());
    ASSERT_TRUE(sample) << sample.error().text();
    EXPECT_EQ(sample->type, "a");
    EXPECT_EQ(sample->count, 7u);
    EXPECT_EQ(sample->tags, (std::vector<std::string>{"p", "q"}));
}

TEST(JsonRecord, OptionalFieldsMayBeAbsentOrNull) {
    // Both texts must give the same record, the second through explicit nulls.
    for (const auto text : {R"({"type": "a"})", R"({"type": "a", "count": null, "tags": null})"}) {
        auto document = parse(text);
        ASSERT_TRUE(document);
        auto sample = read<Sample>(document->root());
        ASSERT_TRUE(sample) << sample.error().text();
        EXPECT_EQ(sample->count, std::nullopt);
        EXPECT_TRUE(sample->tags.empty());
    }
}

TEST(JsonRecord, RefusesMissingRepeatedAndMistypedFields) {
    struct Case {
        std::string_view text;
        std::string error;
    };
    // A missing field is reported where the object ends, so `{}` gives column 2. A repeated one is
    // reported at the end of its second key: in the third case that key fills bytes 13 to 18. A
    // repeat counts even when its value is null, and names match by case, so `Type` does not serve
    // as `type`.
    const Case cases[] = {
        {"{}", "missing field `type` at line 1 column 2"},
        {"{\n  \"Type\": \"a\"\n}", "missing field `type` at line 3 column 1"},
        {R"({"type":"a","type":"b"})", "duplicate field `type` at line 1 column 18"},
        {R"({"type":"a","count":1,"count":null})", "duplicate field `count` at line 1 column 29"},
        {R"({"type":null})", "invalid type: null, expected a string at line 1 column 12"},
        {R"({"type":"a","count":-1})",
         "invalid value: integer `-1`, expected u32 at line 1 column 22"},
        {R"({"type":"a","tags":["p",3]})",
         "invalid type: integer `3`, expected a string at line 1 "
         "column 25"},
        {R"(["a"])", "invalid type: sequence, expected struct Sample at line 1 column 5"},
        {R"("a")", "invalid type: string \"a\", expected struct Sample at line 1 column 3"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome<Sample>(c.text), c.error) << "text: " << c.text;
    }
}

TEST(JsonRecord, PlainValuesGiveErrorsWithoutPosition) {
    // This value never had a place in a text, so the message ends without a line and column.
    const Json missing = {{"count", 1}};
    EXPECT_EQ(read<Sample>(Value::of(missing)).error().text(), "missing field `type`");

    // The 1.0 stays floating point and is refused for an integer field even though it is whole.
    const Json wrong = {{"type", "a"}, {"count", 1.0}};
    EXPECT_EQ(read<Sample>(Value::of(wrong)).error().text(),
              "invalid type: floating point `1.0`, expected u32");

    const Json fine = {{"type", "a"}, {"count", 4}};
    EXPECT_EQ(read<Sample>(Value::of(fine))->count, 4u);
}

TEST(JsonErrors, VariantAndLengthTexts) {
    const Json found = "ping";
    const Value v = Value::of(found);
    const std::string_view one[] = {"Ping"};
    const std::string_view two[] = {"Ping", "Play"};
    const std::string_view three[] = {"Ping", "Play", "Pause"};
    // The wording follows the number of allowed names: one stands alone, two are joined by `or`,
    // and three are listed after `one of`.
    EXPECT_EQ(unknown_variant(v, "ping", one).text(), "unknown variant `ping`, expected `Ping`");
    EXPECT_EQ(unknown_variant(v, "ping", two).text(),
              "unknown variant `ping`, expected `Ping` or `Play`");
    EXPECT_EQ(unknown_variant(v, "ping", three).text(),
              "unknown variant `ping`, expected one of `Ping`, `Play`, `Pause`");
    // The expected part is passed in as finished text; only the length is filled in.
    EXPECT_EQ(invalid_length(v, 1, "struct Pair with 2 elements").text(),
              "invalid length 1, expected struct Pair with 2 elements");
}

TEST(JsonText, WritesUtf8AsItIsAndReplacesInvalidBytes) {
    // The literal is split after \xFF because a hex escape takes in every hex digit that follows,
    // and b is one.
    const Json value = {{"name", "h\xC3\xA9llo"},
                        {"bad",
                         "a\xFF"
                         "b"},
                        {"n", 1.0}};
    // Keys come out sorted: bad, n, name. The lone byte 0xFF becomes U+FFFD, written as EF BF BD,
    // and 1.0 keeps its point, so it would be read back as floating point.
    EXPECT_EQ(to_text(value),
              "{\"bad\":\"a\xEF\xBF\xBD"
              "b\",\"n\":1.0,\"name\":\"h\xC3\xA9llo\"}");

    // The ordered kind writes keys in the order they were added, so z stays ahead of a.
    OrderedJson ordered;
    ordered["z"] = nullptr;
    ordered["a"] = 0.001;
    EXPECT_EQ(to_text(ordered), R"({"z":null,"a":0.001})");
}

}  // namespace
}  // namespace kestu::json
