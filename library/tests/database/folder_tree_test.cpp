/*
 * Builds folder trees from stored track paths and checks their nesting, order, cumulative counts
 * and JSON form. In the table cases, library_with puts the roots and tracks into an in-memory
 * database, get_folder_tree builds the nodes, and describe flattens them into indented text. That
 * one text covers shape, names, order and counts together. The later tests count CUE rows,
 * recompute the totals of the shared fixture, make the tree fail on a path of the wrong type, and
 * give the JSON reader good and bad input.
 */
#include "library/database/folder_tree.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fixture_library.hpp"
#include "library/database/database.hpp"
#include "library/tests/matchers.hpp"

namespace kestu::library {
namespace {

using namespace testing;

// A node written as "path (count)" with its children indented below it.
void describe(const FolderNode& node, int depth, std::string& out) {
    out += std::string(static_cast<std::size_t>(depth) * 2, ' ') + node.path + " [" + node.name +
           "] " + std::to_string(node.track_count) + "\n";
    for (const FolderNode& child : node.children) {
        // Children are written in the order the tree holds them. Nothing is sorted here, so a
        // wrong sibling order shows up as a different text.
        describe(child, depth + 1, out);
    }
}
std::string describe(const std::vector<FolderNode>& tree) {
    std::string out;
    for (const FolderNode& node : tree) {
        describe(node, 0, out);
    }
    return out;
}

// A database with libraries of the given roots (one library per root) and one track per path.
Database library_with(const std::vector<std::string>& roots,
                      const std::vector<std::string>& tracks) {
    auto db = must(Database::open_in_memory(), "open");
    for (const std::string& root : roots) {
        must(db.execute("INSERT INTO libraries (name, paths) VALUES (?, ?)", root,
                        must(DbResult<std::string>(*single_path_json(root)), "json")),
             "library");
    }
    for (const std::string& path : tracks) {
        // The path doubles as the title. The tracks go under the default library, not the one
        // inserted for their root, so a tree starting at "/home/me/Music" shows that paths decide
        // the placing, not library_id.
        must(db.upsert_track(make_track(path, path, kDefaultLibraryId)), "track");
    }
    return db;
}

// One table row: roots and track paths go in, and `tree` is the text expected from describe.
// `name` becomes part of the test's name, so it must be unique and hold only letters and digits.
struct TreeCase {
    std::string name;
    std::vector<std::string> roots;
    std::vector<std::string> tracks;
    std::string tree;
};

class FolderTree : public ::testing::TestWithParam<TreeCase> {};

// A tree starts at the outermost root that holds the track: with "/media" and "/media/jazz" both
// given, jazz is a child of media. A track under no root starts at the first folder of its path,
// and a file straight in "/" gets a node for "/" itself. Roots compare with case, so
// "/Music/Albums" does not hold "/music/Albums/A/1.flac". A root without tracks gives no node.
TEST_P(FolderTree, Builds) {
    auto db = library_with(GetParam().roots, GetParam().tracks);
    // Order is part of the comparison. Top-level nodes follow byte order, so "/Zed" comes before
    // "/a". Children follow their lower-case names, so "beta" stands between "Alpha" and "gamma",
    // and accented initials come after the plain ones.
    EXPECT_EQ(describe(must(db.get_folder_tree(), "tree")), GetParam().tree);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FolderTree,
    ::testing::Values(
        TreeCase{"NoTracks", {"/music", "/other"}, {}, ""},
        TreeCase{"OneRootCumulativeCounts",
                 {"/music"},
                 {"/music/Jazz/a.flac", "/music/Jazz/b.flac", "/music/Rock/Live/c.flac"},
                 "/music [music] 3\n"
                 "  /music/Jazz [Jazz] 2\n"
                 "  /music/Rock [Rock] 1\n"
                 "    /music/Rock/Live [Live] 1\n"},
        TreeCase{"RootWithDirectTracks",
                 {"/home/me/Music"},
                 {"/home/me/Music/a.flac", "/home/me/Music/b.flac", "/home/me/Music/A/c.flac"},
                 "/home/me/Music [Music] 3\n"
                 "  /home/me/Music/A [A] 1\n"},
        TreeCase{"RootWithTrailingSeparator",
                 {"/music//"},
                 {"/music/Jazz/a.flac", "/music/b.flac"},
                 "/music [music] 2\n"
                 "  /music/Jazz [Jazz] 1\n"},
        TreeCase{"UnderNoRootClimbsToTheFirstFolderBelowTheTop",
                 {"/music"},
                 {"/home/me/Downloads/single.mp3"},
                 "/home [home] 1\n"
                 "  /home/me [me] 1\n"
                 "    /home/me/Downloads [Downloads] 1\n"},
        TreeCase{"NoLibraryRootsAtAll",
                 {},
                 {"/a/b/x.flac", "/a/y.flac"},
                 "/a [a] 2\n"
                 "  /a/b [b] 1\n"},
        TreeCase{"TrackDirectlyInTheTop",
                 {"/music"},
                 {"/top.flac", "/music/a.flac"},
                 "/ [/] 1\n"
                 "/music [music] 1\n"},
        TreeCase{"ChildrenSortedWithoutCase",
                 {"/m"},
                 {"/m/gamma/1.flac", "/m/beta/1.flac", "/m/Alpha/1.flac"},
                 "/m [m] 3\n"
                 "  /m/Alpha [Alpha] 1\n"
                 "  /m/beta [beta] 1\n"
                 "  /m/gamma [gamma] 1\n"},
        TreeCase{"ChildrenSortedByUnicodeLowerCase",
                 {"/m"},
                 {"/m/\xC3\x89mile/1.flac", "/m/eve/1.flac", "/m/Zo\xC3\xAB/1.flac",
                  "/m/\xC3\xA9tude/1.flac"},
                 "/m [m] 4\n"
                 "  /m/eve [eve] 1\n"
                 "  /m/Zo\xC3\xAB [Zo\xC3\xAB] 1\n"
                 "  /m/\xC3\x89mile [\xC3\x89mile] 1\n"
                 "  /m/\xC3\xA9tude [\xC3\xA9tude] 1\n"},
        // The full mapping: capital I with dot above becomes "i" and a combining dot, and a
        // sigma that ends a word becomes the final sigma.
        TreeCase{"FullLowerCaseMapping",
                 {"/m"},
                 {"/m/ib/1.flac",
                  "/m/\xC4\xB0"
                  "a/1.flac",
                  "/m/\xCE\xBF\xCF\x83/1.flac", "/m/\xCE\x9F\xCE\xA3/1.flac"},
                 "/m [m] 4\n"
                 "  /m/ib [ib] 1\n"
                 "  /m/\xC4\xB0"
                 "a [\xC4\xB0"
                 "a] 1\n"
                 "  /m/\xCE\x9F\xCE\xA3 [\xCE\x9F\xCE\xA3] 1\n"
                 "  /m/\xCE\xBF\xCF\x83 [\xCE\xBF\xCF\x83] 1\n"},
        TreeCase{"TopLevelInByteOrder",
                 {"/music", "/Zed", "/a", "/Z"},
                 {"/music/1.flac", "/Zed/1.flac", "/a/1.flac", "/Z/1.flac"},
                 "/Z [Z] 1\n"
                 "/Zed [Zed] 1\n"
                 "/a [a] 1\n"
                 "/music [music] 1\n"},
        TreeCase{"RootOfAnotherCaseIsNoRoot",
                 {"/Music/Albums"},
                 {"/music/Albums/A/1.flac"},
                 "/music [music] 1\n"
                 "  /music/Albums [Albums] 1\n"
                 "    /music/Albums/A [A] 1\n"},
        TreeCase{"NestedRootsGiveOneTopLevelNode",
                 {"/media", "/media/jazz"},
                 {"/media/jazz/x/1.flac", "/media/rock/1.flac"},
                 "/media [media] 2\n"
                 "  /media/jazz [jazz] 1\n"
                 "    /media/jazz/x [x] 1\n"
                 "  /media/rock [rock] 1\n"},
        // Siblings whose names share a prefix: "a-b" sorts between "a" and "a/...".
        TreeCase{"SiblingsSharingAPrefix",
                 {"/m"},
                 {"/m/a/1.flac", "/m/a-b/1.flac", "/m/a/c/1.flac", "/m/ab/1.flac"},
                 "/m [m] 4\n"
                 "  /m/a [a] 2\n"
                 "    /m/a/c [c] 1\n"
                 "  /m/a-b [a-b] 1\n"
                 "  /m/ab [ab] 1\n"},
        // Children come from the stored paths themselves: no folder that does not exist.
        TreeCase{"RepeatedSeparatorsStayAsStored",
                 {"/m"},
                 {"/m//x/1.flac", "/m/y/1.flac"},
                 "/m [m] 2\n"
                 "  /m//x [x] 1\n"
                 "  /m/y [y] 1\n"}),
    [](const auto& info) { return info.param.name; });

TEST(FolderTreeCounts, EveryRowCounts) {
    auto db = library_with({"/m"}, {"/m/a/other.flac"});
    for (std::uint32_t n = 1; n <= 12; ++n) {
        Track track = make_track("/m/a/live.flac", "part", kDefaultLibraryId);
        track.cue_track_number = n;
        track.cue_start_ms = n * 1000;
        must(db.upsert_track(track), "cue track");
    }
    // Counts are of rows, not files: the twelve CUE rows sharing one path and the plain other.flac
    // make 13. "/m" has no track of its own and repeats its child's total.
    EXPECT_EQ(describe(must(db.get_folder_tree(), "tree")), "/m [m] 13\n  /m/a [a] 13\n");
}

TEST(FolderTreeCounts, TotalsAreCumulativeOnTheFixture) {
    auto db = must(Database::open_in_memory(), "open");
    testing::build_fixture_library(db);
    auto tree = must(db.get_folder_tree(), "tree");
    // The ten tracks under "/music" are 5 + 1 + 1 + 3. "First Light" shows 3 because its two
    // direct tracks are joined by the one in "CD2"; "Alpha Band" has none directly and adds 3 + 2.
    EXPECT_EQ(describe(tree),
              "/home [home] 1\n"
              "  /home/me [me] 1\n"
              "    /home/me/Downloads [Downloads] 1\n"
              "/music [music] 10\n"
              "  /music/Alpha Band [Alpha Band] 5\n"
              "    /music/Alpha Band/First Light [First Light] 3\n"
              "      /music/Alpha Band/First Light/CD2 [CD2] 1\n"
              "    /music/Alpha Band/Greatest Hits [Greatest Hits] 2\n"
              "  /music/beta singer [beta singer] 1\n"
              "    /music/beta singer/Greatest Hits [Greatest Hits] 1\n"
              "  /music/misc [misc] 1\n"
              "  /music/Zeta Trio [Zeta Trio] 3\n"
              "    /music/Zeta Trio/Live Set [Live Set] 3\n"
              "/podcasts [podcasts] 1\n"
              "  /podcasts/show [show] 1\n");

    // Every node's count is its direct tracks plus its children's counts.
    std::function<void(const FolderNode&)> check = [&](const FolderNode& node) {
        const auto direct = must(db.get_tracks_in_folder(node.path), "direct").size();
        std::uint32_t below = 0;
        for (const FolderNode& child : node.children) {
            // Only the next level is added, since a child's count already holds what lies deeper.
            // Adding grandchildren as well would count their tracks twice.
            below += child.track_count;
            check(child);
        }
        EXPECT_EQ(node.track_count, direct + below) << node.path;
    };
    for (const FolderNode& node : tree) {
        check(node);
    }
}

TEST(FolderTreeErrors, APathThatIsNotTextFailsTheTree) {
    auto db = library_with({"/m"}, {"/m/a.flac"});
    must(db.execute_sql("UPDATE tracks SET path = X'2F6D2F62'"), "blob path");
    auto tree = db.get_folder_tree();
    ASSERT_FALSE(tree);
    // SQLite keeps a blob as a blob even in a text column. One such path fails the whole call;
    // leaving its row out would make the counts too small without a sign.
    EXPECT_EQ(tree.error().text(), "Invalid column type Blob at index: 0, name: path");
}

// ---- JSON form ----

TEST(FolderTreeJson, WritesAndReadsBack) {
    auto db = must(Database::open_in_memory(), "open");
    testing::build_fixture_library(db);
    auto tree = must(db.get_folder_tree(), "tree");
    const std::string text = to_json_text(tree);
    auto read = parse_folder_tree(text);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, tree);

    // A tree small enough to spell out. It fixes the key order, the escaped quote inside a path
    // and the empty array that a leaf writes for its children.
    const std::vector<FolderNode> small = {{"/m", "m", 2, {{"/m/a\"b", "a\"b", 2, {}}}}};
    EXPECT_EQ(to_json_text(small),
              R"([{"path":"/m","name":"m","track_count":2,"children":)"
              R"([{"path":"/m/a\"b","name":"a\"b","track_count":2,"children":[]}]}])");
}

TEST(FolderTreeJson, ReaderAcceptsAnyKeyOrder) {
    auto read = parse_folder_tree(
        R"([{"children":[],"track_count":1,"name":"m","path":"/m","extra":true}] )");
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, (std::vector<FolderNode>{{"/m", "m", 1, {}}}));
    EXPECT_THAT(*parse_folder_tree("[]"), IsEmpty());
}

// A lone node outside an array is refused, as are a missing key, a repeated one and a child with
// gaps of its own. track_count must fit 32 unsigned bits, so -1, 1.5 and 4294967296, one above the
// largest value, fail. Null replaces neither a text nor a list, and nothing but space may follow
// the array.
TEST(FolderTreeJson, ReaderRefusesIncompleteOrRepeatedKeys) {
    for (const char* text : {
             R"({"path":"/m","name":"m","track_count":1,"children":[]})",
             R"([{"name":"m","track_count":1,"children":[]}])",
             R"([{"path":"/m","track_count":1,"children":[]}])",
             R"([{"path":"/m","name":"m","children":[]}])",
             R"([{"path":"/m","name":"m","track_count":1}])",
             R"([{"path":"/m","path":"/n","name":"m","track_count":1,"children":[]}])",
             R"([{"path":"/m","name":"m","track_count":1,"children":[],"children":[]}])",
             R"([{"path":"/m","name":"m","track_count":1,"children":[{"path":"/m/a"}]}])",
             R"([{"path":"/m","name":"m","track_count":-1,"children":[]}])",
             R"([{"path":"/m","name":"m","track_count":4294967296,"children":[]}])",
             R"([{"path":"/m","name":"m","track_count":1.5,"children":[]}])",
             R"([{"path":null,"name":"m","track_count":1,"children":[]}])",
             R"([{"path":"/m","name":"m","track_count":1,"children":null}])",
             R"([] [])",
         }) {
        EXPECT_FALSE(parse_folder_tree(text)) << text;
    }
}

}  // namespace
}  // namespace kestu::library
