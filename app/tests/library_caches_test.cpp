// The stored folder-tree and album caches read back: what the program writes comes back whole,
// and a text in any other form gets the full reader's answer.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/library_caches.hpp"
#include "base/json.hpp"
#include "library/database/records.hpp"

namespace kestu::app {
namespace {

using library::Album;
using library::Artist;
using library::FolderNode;

// Builds the cache text as a JSON array, each record passed through to_json, for albums, artists
// and folder nodes alike. The round-trip tests read back what this returns, so a field that
// to_json leaves out comes back unset and fails the comparison.
template <class T>
std::string stored_text(const std::vector<T>& records) {
    json::OrderedJson array = json::OrderedJson::array();
    for (const T& record : records) {
        array.push_back(library::to_json(record));
    }
    return json::to_text(array);
}

// Two albums at opposite ends: one with its optional fields set and a title that needs escapes and
// four-byte UTF-8, one with those fields unset and an empty title.
std::vector<Album> some_albums() {
    Album full;
    full.id = 9'007'199'254'740'993;  // above a double's exact integers
    full.title = "Caf\xc3\xa9 \"Live\" \\ \n\t\xf0\x9f\x8e\xb5";
    full.artist_id = 7;
    full.artist_name = "Artist";
    // The largest unsigned 32-bit number, 2^32-1, which a reader that goes through a signed 32-bit
    // integer would lose.
    full.year = 4'294'967'295;
    full.genre = "Jazz";
    full.track_count = 12;
    // 2.175 has no exact binary form, so the stored seconds must carry enough digits to give back
    // an equal Duration.
    full.duration = core::Duration::from_chrono(std::chrono::duration<double>(2.175));
    full.artwork_path = "/m/Artist/Album/cover.jpg";
    full.folder_path = "/m/Artist/Album";
    full.group_count = 2;
    Album bare;
    bare.id = 1;
    bare.title = "";
    bare.track_count = 0;
    bare.duration = core::Duration::from_secs(3600);
    bare.group_count = 1;
    return {full, bare};
}

// The name is what follows the last slash, "a" for "/m/a"; a path without a slash is its own name,
// as npos + 1 wraps to 0. It must be copied out before the path is moved into the node.
FolderNode folder(std::string path, std::uint32_t tracks, std::vector<FolderNode> children = {}) {
    const std::string name = path.substr(path.rfind('/') + 1);
    return FolderNode{std::move(path), name, tracks, std::move(children)};
}

TEST(LibraryCachesTest, WhatIsStoredIsReadBackWhole) {
    const std::vector<Album> albums = some_albums();
    EXPECT_EQ(parse_album_cache(stored_text(albums)), albums);
    EXPECT_EQ(parse_album_cache("[]"), std::vector<Album>{});

    // Covers nesting, siblings and a top folder without tracks or children in one text.
    const std::vector<FolderNode> tree = {
        folder("/m", 3, {folder("/m/a", 2, {folder("/m/a/b", 2)}), folder("/m/c", 1)}),
        folder("/n", 0)};
    EXPECT_EQ(parse_folder_tree_cache(stored_text(tree)), tree);
}

// Texts this program does not write: the answer is the full reader's (unknown keys skipped, a
// missing group count read as 0, a field written twice, a missing or null field or trailing
// text refused).
TEST(LibraryCachesTest, OtherFormsGetTheFullReadersAnswer) {
    // The inside of one album object, without braces and without group_count, so that each case
    // can add its own ending.
    const std::string base =
        R"("id":5,"title":"T","artist_id":null,"artist_name":null,"year":null,"genre":null,)"
        R"("track_count":1,"duration":1.5,"artwork_path":null,"folder_path":null)";
    Album expected;
    expected.id = 5;
    expected.title = "T";
    expected.track_count = 1;
    expected.duration = core::Duration::from_chrono(std::chrono::duration<double>(1.5));
    expected.group_count = 3;
    Album without_groups = expected;
    without_groups.group_count = 0;
    Album negative = expected;
    negative.id = -5;

    // An empty optional stands for a text that must be refused as a whole, not for an empty list.
    struct Case {
        std::string text;
        std::optional<std::vector<Album>> albums;
    };
    // In the fourth case substr(7) cuts the seven characters of "id":5, so that -5 can take their
    // place. A missing group_count is read as 0, while one written as null is refused.
    const Case cases[] = {
        {"[{" + base + R"(,"group_count":3})", std::vector{expected}},
        {"[{" + base + R"(,"group_count":3,"extra":{"x":[1,true]}})", std::vector{expected}},
        {"[{" + base + "}]", std::vector{without_groups}},
        {R"([{"id":-5,)" + base.substr(7) + R"(,"group_count":3}])", std::vector{negative}},
        {"[{" + base + R"(,"group_count":3,"title":"U"}])", std::nullopt},
        {"[{" + base + R"(,"group_count":null}])", std::nullopt},
        {R"([{"id":5,"track_count":1,"duration":1.5}])", std::nullopt},
        {R"([{"id":5,"title":null,"track_count":1,"duration":1.5}])", std::nullopt},
        {"[{" + base + R"(,"group_count":3}] [])", std::nullopt},
        {"{" + base + "}", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        // The first cases are written without the array's closing bracket, which is added here.
        // The empty text, the bare object and the texts that already end in a bracket pass
        // unchanged.
        const std::string text =
            c.text.starts_with("[{") && !c.text.ends_with("]") ? c.text + "]" : c.text;
        EXPECT_EQ(parse_album_cache(text), c.albums) << text;
    }
}

// Artists as albums: what is written comes back whole (texts longer than a string holds in
// place among them), other forms get the full reader's answer.
TEST(LibraryCachesTest, ArtistsAreReadBackWholeAndOtherFormsGetTheFullReadersAnswer) {
    Artist full;
    full.id = 3;
    full.name = std::string(300, 'n') + " \"\xc3\xa9\"";
    full.sort_name = "Sort, The";
    full.image_path = "/m/artists/" + std::string(200, 'i') + ".jpg";
    full.album_count = 2;
    full.track_count = 4'294'967'295;
    Artist bare;
    bare.id = 4;
    bare.name = "";
    // The long artist stands on both sides of the short one, so text left over from one record
    // would show in the next.
    const std::vector<Artist> artists = {full, bare, full};
    EXPECT_EQ(parse_artist_cache(stored_text(artists)), artists);
    EXPECT_EQ(parse_artist_cache("[]"), std::vector<Artist>{});

    Artist unknown_skipped = bare;
    unknown_skipped.album_count = 1;
    Artist negative = bare;
    negative.id = -4;
    // The accepted texts leave out sort_name and image_path, which then stay unset. A missing
    // track_count, a negative one, a null name and a repeated id are each refused, and so is a
    // long run of braces that never close.
    const std::pair<std::string, std::optional<std::vector<Artist>>> cases[] = {
        {R"([{"id":4,"name":"","album_count":1,"track_count":0,"x":[{}]}])",
         std::vector{unknown_skipped}},
        {R"([{"id":-4,"name":"","album_count":0,"track_count":0}])", std::vector{negative}},
        {R"([{"id":4,"name":"","album_count":0}])", std::nullopt},
        {R"([{"id":4,"name":"","album_count":0,"track_count":-1}])", std::nullopt},
        {R"([{"id":4,"name":null,"album_count":0,"track_count":0}])", std::nullopt},
        {R"([{"id":4,"name":"","album_count":0,"track_count":0,"id":5}])", std::nullopt},
        {"[{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{",
         std::nullopt},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(parse_artist_cache(text), expected) << text;
}

// The full reader opens at most 127 containers at once: folders 62 below a top folder, no
// deeper.
TEST(LibraryCachesTest, TheFolderTreeIsReadAsDeepAsTheFullReaderReadsIt) {
    // Wraps a folder `depth` times. Each folder opens two containers, its object and its children
    // array, inside the outer array: depth 62 gives 1 + 2 * 63 = 127, depth 63 gives 129.
    const auto nested = [](int depth) {
        FolderNode node = folder("/d", 1);
        for (int i = 0; i < depth; ++i) {
            node = folder("/d", 1, {node});
        }
        return std::vector{node};
    };
    // Pins the full reader's own limit first, so the two expectations below are known to sit on
    // either side of it.
    ASSERT_TRUE(json::parse(stored_text(nested(62))));
    ASSERT_FALSE(json::parse(stored_text(nested(63))));
    EXPECT_EQ(parse_folder_tree_cache(stored_text(nested(62))), nested(62));
    EXPECT_EQ(parse_folder_tree_cache(stored_text(nested(63))), std::nullopt);
    // Unlike an album's group_count, a folder's children may not be left out.
    EXPECT_EQ(parse_folder_tree_cache(R"([{"path":"/m","name":"m","track_count":1}])"),
              std::nullopt);
    // The second path comes after the nested array, so the reader must still remember which fields
    // it has seen.
    EXPECT_EQ(parse_folder_tree_cache(
                  R"([{"path":"/m","name":"m","track_count":1,"children":[],"path":"/n"}])"),
              std::nullopt);
}

}  // namespace
}  // namespace kestu::app
