/*
 * Feeds JSON texts to the readers of the artwork services' answers and checks which they accept
 * and what they keep. Tables of bodies cover accepting and refusing, and separate tests look at
 * the values read. The rules that emerge are strict for the keys a reader knows, where a wrong
 * type, a repeat or a missing required key fails the whole body, and lenient for unknown keys. The
 * tests need no network and share no state.
 */
#include "library/artwork/records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestu::library {
namespace {

// One body and whether the reader must accept it. The values read are not compared here.
struct Case {
    std::string body;
    bool reads;
};

// The readers return different record types, so the check is a template that uses just has_value()
// and the error text, which all of them offer.
template <class Read>
void check_table(Read read, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        auto result = read(c.body);
        // A failed expectation does not stop the loop, so one run shows all wrong cases. The
        // message has the body and, where the reader refused it, its reason.
        EXPECT_EQ(result.has_value(), c.reads)
            << c.body << (result ? std::string() : " -> " + result.error().text());
    }
}

// The search must have its list of releases and each release its id, while score and artist credit
// may be absent. Absent is not the same as null: a null score or credit fails the body.
TEST(ReleaseSearchRecordTest, StrictReadingRules) {
    // The extra members follow the id, so each text begins with a comma. For example,
    // ',"score":-1' gives {"releases":[{"id":"r1","score":-1}]}.
    const auto release = [](const std::string& members) {
        return R"({"releases":[{"id":"r1")" + members + "}]}";
    };
    // A score must be written as a plain integer that fits 32 unsigned bits: 4294967295 is the
    // largest accepted and one more fails. 1e2 is refused although its value is the whole number
    // 100, because the way it is written counts.
    check_table(read_release_search,
                {
                    {R"({"releases":[]})", true},
                    {R"({"created":"x","count":0})", false},  // no releases
                    {R"({"releases":null})", false},
                    {release(""), true},
                    {release(R"(,"score":4294967295)"), true},
                    {release(R"(,"score":4294967296)"), false},
                    {release(R"(,"score":-1)"), false},
                    {release(R"(,"score":87.5)"), false},
                    {release(R"(,"score":1e2)"), false},
                    {release(R"(,"score":"5")"), false},
                    {release(R"(,"score":null)"), false},
                    {release(R"(,"artist-credit":null)"), false},
                    {release(R"(,"artist-credit":[{"name":"x"}])"), false},  // no artist
                    {release(R"(,"artist-credit":[{"artist":{"id":"a"}}])"), false},
                    {release(R"(,"artist-credit":[{"artist":{"name":"n"}}])"), false},
                    {release(R"(,"artist-credit":[{"joinphrase":"","artist":{"id":"a","name":"n","x":[1]}}])"),
                     true},
                    {R"({"releases":[{"score":5}]})", false},  // no id
                    // A known key twice fails, also after null; unknown keys may repeat.
                    {release(R"(,"id":"r2")"), false},
                    {R"({"releases":null,"releases":[]})", false},
                    {release(R"(,"title":"a","title":"b")"), true},
                    // Keys count only at their own level.
                    {R"({"releases":[{"release-group":{"id":"g"}}]})", false},
                    // An escaped key is the key it spells.
                    {R"({"rele\u0061ses":[]})", true},
                    // The body is one object with white space around it, nothing else.
                    {" \t\r\n{\"releases\":[]}\n ", true},
                    {R"({"releases":[]} x)", false},
                    {"null", false},
                    {"[]", false},
                    {"\"releases\"", false},
                });
}

TEST(ReleaseSearchRecordTest, KeepsWhatTheFetchUses) {
    // The first release has every member the record keeps, among others that are skipped. The
    // second has just its id, to show the defaults.
    auto result = read_release_search(
        R"({"count":2,"releases":[{"id":"r1","score":90,"title":"T","artist-credit":[{"name":"Credited",)"
        R"("artist":{"id":"a1","name":"Lake Trio","sort-name":"Trio, Lake"}}]},{"id":"r2"}]})");
    ASSERT_TRUE(result) << result.error().text();
    ASSERT_EQ(result->releases.size(), 2u);
    EXPECT_EQ(result->releases[0].score, 90u);
    ASSERT_EQ(result->releases[0].artist_credit.size(), 1u);
    // The name comes from the inner artist object. The credit's own "name", here "Credited", is
    // passed over.
    EXPECT_EQ(result->releases[0].artist_credit[0].artist.name, "Lake Trio");
    EXPECT_EQ(result->releases[0].artist_credit[0].artist.id, "a1");
    // A left-out score reads as 0 and a left-out credit as an empty list, so the record no longer
    // tells a missing score from a score of zero.
    EXPECT_EQ(result->releases[1].score, 0u);
    EXPECT_TRUE(result->releases[1].artist_credit.empty());
}

// Each image needs its address and a thumbnails object, which may be empty. The front flag may be
// left out, but when present it has to be a real boolean.
TEST(CoverArtRecordTest, StrictReadingRules) {
    const auto image = [](const std::string& members) {
        return R"({"images":[{"image":"http://i/full.jpg","thumbnails":{})" + members + "}]}";
    };
    // Thumbnail sizes are the exception to the rule about null: "500":null is accepted and means
    // there is none. A number in its place still fails, and so does the same size given twice.
    check_table(read_cover_art,
                {
                    {R"({"images":[]})", true},
                    {R"({"images":null})", false},
                    {R"({"release":"x"})", false},
                    {image(""), true},
                    {image(R"(,"front":true)"), true},
                    {image(R"(,"front":null)"), false},
                    {image(R"(,"front":1)"), false},
                    {image(R"(,"front":"true")"), false},
                    {R"({"images":[{"image":"x"}]})", false},  // no thumbnails
                    {R"({"images":[{"image":"x","thumbnails":null}]})", false},
                    {R"({"images":[{"thumbnails":{}}]})", false},  // no image
                    {R"({"images":[{"image":"x","thumbnails":{"500":null,"1200":"y"}}]})", true},
                    {R"({"images":[{"image":"x","thumbnails":{"500":5}}]})", false},
                    {R"({"images":[{"image":"x","thumbnails":{"large":"a","large":"b"}}]})", false},
                });
}

// Shows three ways a size can look: an empty text is kept as a value, while null and a missing key
// both leave the field unset. Code that uses a thumbnail therefore has to deal with a present but
// empty address.
TEST(CoverArtRecordTest, ThumbnailPresence) {
    auto result = read_cover_art(
        R"({"images":[{"image":"full","thumbnails":{"500":"","250":null,"other":{"large":"no"}}}]})");
    ASSERT_TRUE(result) << result.error().text();
    const CoverArtThumbnails& thumbnails = result->images[0].thumbnails;
    EXPECT_EQ(thumbnails.size_500, "");  // the empty text is present
    EXPECT_FALSE(thumbnails.size_250);
    EXPECT_FALSE(thumbnails.large);  // only at its own level
    EXPECT_FALSE(result->images[0].front);
}

// The three services differ in what may be missing. The artist search must have its list, while a
// fanart or Last.fm answer may lack everything.
TEST(ArtistServiceRecordTest, StrictReadingRules) {
    // One bad entry fails the whole list, even after a good one, as with the ids "a" and 5. An id
    // inside "area" does not stand in for the artist's own.
    check_table(read_artist_search, {
                                        {R"({"artists":[]})", true},
                                        {R"({})", false},
                                        {R"({"artists":[{"id":"a","name":"n","tags":[]}]})", true},
                                        {R"({"artists":[{"id":"a"},{"id":5}]})", false},
                                        {R"({"artists":[{"id":null}]})", false},
                                        {R"({"artists":[{"name":"n","area":{"id":"x"}}]})", false},
                                        {R"([{"id":"a"}])", false},
                                    });
    // Both picture lists may be absent but not null. Each entry needs "url" in exactly this
    // spelling, so "URL" counts as an unknown key, while an empty address is still accepted.
    check_table(read_fanart_artist, {
                                        {R"({})", true},
                                        {R"({"name":"n","mbid_id":"m","hdmusiclogo":[{"x":1}]})", true},
                                        {R"({"artistthumb":null})", false},
                                        {R"({"artistbackground":null})", false},
                                        {R"({"artistthumb":[{"id":"1"}]})", false},
                                        {R"({"artistthumb":[{"URL":"u"}]})", false},
                                        {R"({"artistthumb":[{"url":""}]})", true},
                                    });
    // An error answer has no artist and still reads, so the caller has to check whether one is
    // there. A null artist is accepted too, but it counts as the key's one appearance: a second
    // "artist" after it fails.
    check_table(read_lastfm_artist, {
                                        {R"({"error":6,"message":"not found"})", true},
                                        {R"({"artist":null})", true},
                                        {R"({"artist":null,"artist":{}})", false},
                                        {R"({"artist":"x"})", false},
                                        {R"({"artist":{}})", true},
                                        {R"({"artist":{"image":null}})", false},
                                        {R"({"artist":{"image":[{"#text":"u"}]}})", false},
                                        {R"({"artist":{"image":[{"#text":"u","size":3}]}})", false},
                                        {R"({"artist":{"image":[{"#text":"u","#text":"v","size":"s"}]}})",
                                         false},
                                        {R"({"artist":{"image":[{"#text":"","size":"small"}]}})", true},
                                    });
}

// The artists listed under "similar" have images of their own. If the reader matched keys at any
// depth, the outer artist would end up with a picture of somebody else.
TEST(ArtistServiceRecordTest, NestedListsDoNotFillTheField) {
    auto result = read_lastfm_artist(
        R"({"artist":{"name":"n","similar":{"artist":[{"image":[{"#text":"x","size":"mega"}]}]}}})");
    ASSERT_TRUE(result) << result.error().text();
    ASSERT_TRUE(result->artist);
    EXPECT_TRUE(result->artist->image.empty());
}

// The body is well-formed and its artist list is valid, so the 5000 nested arrays are the one
// reason left to refuse it. They sit under an unknown key, which shows that the depth limit also
// holds for values that are skipped.
TEST(ArtistServiceRecordTest, DeepNestingIsRefused) {
    std::string body = R"({"artists":[],"x":)";
    body += std::string(5000, '[') + std::string(5000, ']') + "}";
    EXPECT_FALSE(read_artist_search(body));
}

}  // namespace
}  // namespace kestu::library
