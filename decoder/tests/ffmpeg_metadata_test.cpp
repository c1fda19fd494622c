// The FFmpeg tag readers: the dictionary lookup through a stand-in av_dict_get, and the number
// and year readers.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "decoder/ffmpeg/metadata.hpp"

namespace kestu::decoder::ffmpeg {
namespace {

// What the stand-in av_dict_get answers, by key, and how it was called.
std::map<std::string, AVDictionaryEntry> entries;
// Shared by the tests through the fake, which counts up on each lookup; a test that checks the
// count sets it back to zero first.
int calls = 0;
std::string last_key;
int last_flags = -1;

// Returns a pointer into the global map, so the entry stays valid until `entries` is assigned
// again. An unknown key gives null, as av_dict_get does. The call must come with a null `prev`,
// meaning a fresh search.
AVDictionaryEntry* fake_dict_get(const AVDictionary*, const char* key,
                                 const AVDictionaryEntry* prev, int flags) {
    ++calls;
    last_key = key;
    last_flags = flags;
    EXPECT_EQ(prev, nullptr);
    const auto found = entries.find(key);
    return found == entries.end() ? nullptr : &found->second;
}

TEST(FfmpegDictGetString, Lookups) {
    char title[] = "Caf\xC3\xA9 Sessions";
    char empty[] = "";
    char latin1[] = "Caf\xE9";
    char spaced[] = "  as is  ";
    // The values point at arrays local to this test, so they may be looked up only while it runs.
    // The entries' own keys stay null because the fake searches by the map's key.
    entries = {{"title", {nullptr, title}},
               {"empty", {nullptr, empty}},
               {"latin1", {nullptr, latin1}},
               {"spaced", {nullptr, spaced}},
               {"novalue", {nullptr, nullptr}}};
    // The fake ignores the dictionary, so any non-null address will do for it.
    int storage = 0;
    const auto* dict = reinterpret_cast<const AVDictionary*>(&storage);

    EXPECT_EQ(ffmpeg_dict_get_string(fake_dict_get, dict, "title"), "Caf\xC3\xA9 Sessions");
    EXPECT_EQ(last_key, "title");
    EXPECT_EQ(last_flags, 0);
    // A tag that is present but empty gives an empty string, which differs from the nullopt of a
    // missing tag.
    EXPECT_EQ(ffmpeg_dict_get_string(fake_dict_get, dict, "empty"), "");
    EXPECT_EQ(ffmpeg_dict_get_string(fake_dict_get, dict, "spaced"), "  as is  ");
    // A lone 0xE9 byte is Latin-1 and not valid UTF-8, so the value is refused and not passed on
    // broken.
    EXPECT_EQ(ffmpeg_dict_get_string(fake_dict_get, dict, "latin1"), std::nullopt);
    EXPECT_EQ(ffmpeg_dict_get_string(fake_dict_get, dict, "novalue"), std::nullopt);
    EXPECT_EQ(ffmpeg_dict_get_string(fake_dict_get, dict, "missing"), std::nullopt);

    // Zeroed so that the check below proves both refusals happen before the lookup function is
    // called. The explicit length 6 keeps the NUL inside the key; read as a C string it would look
    // up "ti".
    calls = 0;
    EXPECT_EQ(ffmpeg_dict_get_string(fake_dict_get, nullptr, "title"), std::nullopt);
    EXPECT_EQ(ffmpeg_dict_get_string(fake_dict_get, dict, std::string("ti\0tle", 6)), std::nullopt);
    EXPECT_EQ(calls, 0);
}

TEST(ParseTagNumber, Table) {
    // What follows the slash is not checked, so "3/x" still gives 3. 4294967295 is the largest
    // 32-bit value, and one more gives nullopt instead of wrapping to 0.
    const std::pair<std::string, std::optional<std::uint32_t>> cases[] = {
        {" 3/12 ", 3},
        {"3 / 12", 3},
        {"07", 7},
        {"+5", 5},
        {"3/x", 3},
        {"\t4\n", 4},
        {"\xC2\xA0"
         "8\xE3\x80\x80",
         8},  // no-break space before, ideographic space after
        {"4294967295", 4294967295u},
        {"/12", std::nullopt},
        {"-1", std::nullopt},
        {"3a", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"++5", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"4294967296", std::nullopt},
        {"\xEF\xBC\x93", std::nullopt},  // a full-width digit three
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(parse_tag_number(text), expected) << '"' << text << '"';
        EXPECT_EQ(parse_tag_number_owned(text), expected) << '"' << text << '"';
    }
}

TEST(ParseU32Tag, Table) {
    // "20211" gives 2021 from its first four bytes, yet "+2001" gives 2001, so the whole text
    // counts as well. Years from 1900 to 2100 pass, both ends included.
    const std::pair<std::string, std::optional<std::uint32_t>> cases[] = {
        {"1999", 1999},
        {"  2021  ", 2021},
        {"2021-05-03", 2021},
        {"20211", 2021},
        {"+2001", 2001},
        {"1900", 1900},
        {"2100", 2100},
        {"1899", std::nullopt},
        {"2101", std::nullopt},
        {"99", std::nullopt},
        {"", std::nullopt},
        {"+200", std::nullopt},  // the first four bytes hold a '+' and three digits only
        {"199\xC3\xA9", std::nullopt},
        {"abcd2001", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(parse_u32_tag(text), expected) << '"' << text << '"';
    }
}

}  // namespace
}  // namespace kestu::decoder::ffmpeg
