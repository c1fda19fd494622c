// The folder walk and the name rules: what is collected, in which order, and what a folder that
// cannot be listed, a link cycle or the cancel flag does to it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/log_testing.hpp"
#include "library/scanner/scanner.hpp"
#include "library/tests/matchers.hpp"
#include "scan_support.hpp"

namespace kestu::library {
namespace {

using namespace testing;
namespace fs = std::filesystem;

TEST(ScanNamesTest, AudioAndCueExtensions) {
    struct Case {
        const char* path;
        bool audio;
        bool cue;
    };
    // Case does not matter, and only the last extension of the last component counts: x.tar.flac
    // is audio, song.flac.bak and d.flac/x are not. A leading dot starts no extension, so .flac
    // has none. Bytes that are not valid UTF-8 do not get in the way of the extension after them.
    const Case cases[] = {
        {"/m/Song.FLAC", true, false},
        {"/m/a.Mp3", true, false},
        {"/m/Disc.CUE", false, true},
        {"/m/x.tar.flac", true, false},
        {"/m/t.opus", true, false},
        {"/m/t.aif", true, false},
        {"/m/t.wma", true, false},
        {"/m/t.wv", true, false},
        {"/m/song.flac.bak", false, false},
        {"/m/song.mp4", false, false},
        {"/m/noext", false, false},
        {"/m/.flac", false, false},
        {"/m/.cue", false, false},
        {"/m/name.", false, false},
        {"/m/..", false, false},
        {"/m/d.flac/x", false, false},
        {"/m/\xff\xfe.ogg", true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_audio_file(c.path), c.audio) << c.path;
        EXPECT_EQ(is_cue_file(c.path), c.cue) << c.path;
    }
}

// The key is made from the text alone. Doubled separators, "." parts and a trailing separator go,
// while the root stays "/" and an empty path stays empty. Case, backslashes and ".." are kept,
// since each of them can name a different file.
TEST(ScanNamesTest, PathKeysCompareComponents) {
    EXPECT_EQ(path_key("/a//b"), "/a/b");
    EXPECT_EQ(path_key("/a/./b"), "/a/b");
    EXPECT_EQ(path_key("/a/b/"), "/a/b");
    EXPECT_EQ(path_key("./a/b"), "a/b");
    EXPECT_EQ(path_key("/"), "/");
    EXPECT_EQ(path_key(""), "");
    EXPECT_NE(path_key("/A/b"), path_key("/a/b"));
    EXPECT_NE(path_key("/a\\b"), path_key("/a/b"));
    EXPECT_NE(path_key("/a/../b"), path_key("/b"));  // a link may make ".." lead elsewhere
}

// A table of the walk's size: every key found again under its first index, none twice, and
// keys that differ in one byte or only in length kept apart.
TEST(ScanNamesTest, PathKeySetsFindEveryKeyOnce) {
    PathKeySet keys;
    // A lookup before the first insert has to answer as well.
    EXPECT_FALSE(keys.contains("/a"));
    std::vector<std::string> texts;
    for (int i = 0; i < 5000; ++i) {
        // For i = 1234 this gives "/m/Artist 012/34 - Track 01234.flac". These keys all have the
        // same length and share long stretches of text, so a comparison by length or by beginning
        // would mix them up.
        texts.push_back(fmt::format("/m/Artist {:03}/{:02} - Track {:05}.flac", i / 100, i % 100, i));
    }
    // "/m" and "/m/" count as two keys here: the set compares the bytes it is given and does not
    // normalise them.
    texts.insert(texts.end(), {"", "/", "/m", "/m/", "/M"});
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // A new key gets the number of keys before it as its index, which is its place in `texts`.
        EXPECT_EQ(keys.insert(texts[i]), std::pair(i, true)) << texts[i];
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // Asked again only once every key is in, so the first indexes must have survived the
        // growth of the set.
        EXPECT_EQ(keys.insert(texts[i]), std::pair(i, false)) << texts[i];
        EXPECT_EQ(keys.find(texts[i]), i) << texts[i];
    }
    // The repeated inserts must not have added anything.
    EXPECT_EQ(keys.size(), texts.size());
    // Differs from the very first key in its last byte only; the next one is that key without its
    // last byte.
    EXPECT_FALSE(keys.contains("/m/Artist 000/00 - Track 00000.flaC"));
    EXPECT_FALSE(keys.contains("/m/Artist 000/00 - Track 00000.fla"));
    keys.clear();
    EXPECT_TRUE(keys.empty());
    // "/" was a key before, so clearing must empty the lookup as well as the list of keys.
    EXPECT_FALSE(keys.contains("/"));
}

// The system's lister looks at the files the scan tests (audio and CUE names, links followed)
// so that the change test needs no look of its own, and at nothing else.
TEST(FolderWalkTest, TheSystemListerLooksAtAudioAndCueFilesOnly) {
    testing::TempFolder dir;
    const fs::path root = dir.path() / "music";
    // Each file gets a time of its own, so the time reported for link.wav shows that the link was
    // followed to a.flac.
    testing::write_file(root / "a.flac", "", 1'600'000'000);
    testing::write_file(root / "b.CUE", "", 1'600'000'100);
    testing::write_file(root / "cover.jpg", "", 1'600'000'200);
    testing::write_file(root / "old.mp3", "", -5);  // before 1970 reads as 0
    // A folder with an audio name: being a folder decides, not the extension.
    fs::create_directories(root / "sub.flac");
    fs::create_symlink(root / "a.flac", root / "link.wav");
    // The target does not exist, so the lister looks and comes back without a time.
    fs::create_symlink(dir.path() / "nowhere.flac", root / "broken.flac");
    fs::create_directory_symlink(root / "sub.flac", root / "folder-link.ogg");

    auto listing = system_directory_lister()->list(root);
    ASSERT_TRUE(listing);
    struct Seen {
        bool is_folder;
        // Tells a file that was not looked at from one where the look found nothing: cover.jpg and
        // broken.flac both have no time.
        bool looked;
        std::optional<std::int64_t> modified;
        bool operator==(const Seen&) const = default;
    };
    // Keyed by name, because the system lists a folder in no promised order.
    std::map<std::string, Seen> seen;
    for (const DirectoryEntry& entry : listing->entries) {
        seen[entry.name] = Seen{entry.is_folder, entry.looked, entry.modified};
    }
    const std::map<std::string, Seen> expected = {
        {"a.flac", {false, true, 1'600'000'000}},
        {"b.CUE", {false, true, 1'600'000'100}},
        {"cover.jpg", {false, false, std::nullopt}},
        {"old.mp3", {false, true, 0}},
        {"sub.flac", {true, false, std::nullopt}},
        {"link.wav", {false, true, 1'600'000'000}},
        {"broken.flac", {false, true, std::nullopt}},
        {"folder-link.ogg", {true, false, std::nullopt}},
    };
    // Comparing whole maps also fails on an entry too many, such as "." or "..".
    EXPECT_EQ(seen, expected);
}

// A listing built by the test: exact order, chosen failures, and a count of the folders listed.
class FakeLister final : public DirectoryLister {
  public:
    // Without an inode the folder gets its own number, 100 for the first and 101 for the second,
    // as the size is read before the new entry is made. Device and inode together identify a
    // folder, so two folders sharing both could pass for one.
    void add(const fs::path& folder, std::vector<DirectoryEntry> entries, std::uint64_t inode = 0) {
        listings_[folder.native()] =
            DirectoryListing{.device = 1,
                             .inode = inode != 0 ? inode : listings_.size() + 100,
                             .entries = std::move(entries)};
    }
    // A refusal wins over a listing added for the same folder, since `list` looks here first.
    void refuse(const fs::path& folder, std::errc error) {
        refused_[folder.native()] = std::make_error_code(error);
    }
    int listed() const { return listed_; }

    std::expected<DirectoryListing, std::error_code> list(const fs::path& folder) const override {
        // Counts each request, also one that ends in an error.
        ++listed_;
        if (auto refused = refused_.find(folder.native()); refused != refused_.end()) {
            return std::unexpected(refused->second);
        }
        if (auto found = listings_.find(folder.native()); found != listings_.end()) {
            return found->second;
        }
        // A folder the test did not add behaves like one that does not exist.
        return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    }

  private:
    std::map<std::string, DirectoryListing> listings_;
    std::map<std::string, std::error_code> refused_;
    // Mutable because `list` is const. It is a plain int, so the calls must not come from several
    // threads at once.
    mutable int listed_ = 0;
};

// Gives name and kind only; the other members keep their defaults, as if the lister had not looked
// at the file.
DirectoryEntry file(std::string name) {
    return DirectoryEntry{std::move(name), false};
}
DirectoryEntry folder(std::string name) {
    return DirectoryEntry{std::move(name), true};
}

// A null lister makes the walk read the real file system, as the tests on a temporary folder need.
// Without a flag the scanner gets one that stays false, so there is a flag to read in either case.
Scanner scanner_with(std::shared_ptr<const DirectoryLister> lister,
                     std::shared_ptr<std::atomic<bool>> cancel = nullptr) {
    Scanner scanner;
    scanner.lister = std::move(lister);
    scanner.cancel_flag = cancel ? cancel : std::make_shared<std::atomic<bool>>(false);
    return scanner;
}

TEST(FolderWalkTest, DepthFirstInListingOrderWithSheetsLast) {
    auto lister = std::make_shared<FakeLister>();
    lister->add("/m", {folder("a"), file("z.mp3")});
    lister->add("/m/a", {file("1.flac"), folder("b"), file("3.cue"), file("c.flac")});
    lister->add("/m/a/b", {file("2.flac"), file("cover.jpg")});
    const CollectedFiles collected = collect_scan_files(scanner_with(lister), "/m");
    // Folder a is listed before z.mp3, so everything below it comes first, and b is entered at its
    // own place between 1.flac and c.flac. The sheet 3.cue waits until all audio files are in, and
    // cover.jpg is not collected.
    EXPECT_THAT(collected.paths, ElementsAre("/m/a/1.flac", "/m/a/b/2.flac", "/m/a/c.flac",
                                             "/m/z.mp3", "/m/a/3.cue"));
    EXPECT_THAT(collected.unlisted_folders, IsEmpty());
    EXPECT_FALSE(collected.cancelled);
}

TEST(FolderWalkTest, AFolderThatCannotBeListedIsReportedAndItsSiblingsStillWalked) {
    auto lister = std::make_shared<FakeLister>();
    lister->add("/m", {folder("locked"), folder("open")});
    lister->refuse("/m/locked", std::errc::permission_denied);
    lister->add("/m/open", {file("a.flac")});
    log::testing::Capture capture;
    const CollectedFiles collected = collect_scan_files(scanner_with(lister), "/m");
    EXPECT_THAT(collected.paths, ElementsAre("/m/open/a.flac"));
    EXPECT_THAT(collected.unlisted_folders, ElementsAre("/m/locked"));
    int warnings = 0;
    for (const auto& record : capture.records()) {
        // Only the start is compared, as the system's error text follows it.
        if (record.message.starts_with("Failed to read directory /m/locked: ")) {
            EXPECT_EQ(record.level, log::Level::Warn);
            EXPECT_EQ(record.target, "kestu_library::scanner");
            ++warnings;
        }
    }
    // The checks in the loop run only for a matching record, so without this count a warning that
    // never came would pass.
    EXPECT_EQ(warnings, 1);
}

TEST(FolderWalkTest, AMissingRootGivesNothingButTheWarning) {
    log::testing::Capture capture;
    const CollectedFiles collected =
        collect_scan_files(scanner_with(nullptr), "/nonexistent/kestu/music");
    EXPECT_THAT(collected.paths, IsEmpty());
    // A root that cannot be listed is reported like a folder further down: the walk still returns
    // a result, with the root named in it.
    EXPECT_THAT(collected.unlisted_folders, ElementsAre("/nonexistent/kestu/music"));
    EXPECT_TRUE(
        capture.contains("Failed to read directory /nonexistent/kestu/music: No such file "
                         "or directory (os error 2)"));
}

TEST(FolderWalkTest, CancelledBeforeTheStartListsNothing) {
    auto lister = std::make_shared<FakeLister>();
    lister->add("/m", {file("a.flac")});
    const CollectedFiles collected =
        collect_scan_files(scanner_with(lister, std::make_shared<std::atomic<bool>>(true)), "/m");
    EXPECT_THAT(collected.paths, IsEmpty());
    EXPECT_TRUE(collected.cancelled);
    // The flag is read before the first listing, not after it.
    EXPECT_EQ(lister->listed(), 0);
}

// The flag is read at the start of each folder: what was collected before it is kept.
TEST(FolderWalkTest, CancelledDuringTheWalkKeepsWhatWasCollected) {
    // Shared by the lister, which sets it, and the scanner, which reads it.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    struct CancellingLister final : DirectoryLister {
        std::shared_ptr<FakeLister> inner;
        std::shared_ptr<std::atomic<bool>> cancel;
        std::expected<DirectoryListing, std::error_code> list(const fs::path& f) const override {
            // The listing is taken before the flag is set and is still returned, so the walk has
            // the entries of /m/a in hand when the cancel takes effect.
            auto listing = inner->list(f);
            if (f == "/m/a") {
                cancel->store(true);
            }
            return listing;
        }
    };
    auto inner = std::make_shared<FakeLister>();
    inner->add("/m", {folder("a"), folder("b")});
    inner->add("/m/a", {file("1.flac"), folder("deeper")});
    inner->add("/m/a/deeper", {file("2.flac")});
    inner->add("/m/b", {file("3.flac")});
    auto lister = std::make_shared<CancellingLister>();
    lister->inner = inner;
    lister->cancel = cancel;
    const CollectedFiles collected = collect_scan_files(scanner_with(lister, cancel), "/m");
    // 1.flac comes from the listing already in hand. The folders deeper and b would each have to
    // be started, and there the flag stops the walk, so 2.flac and 3.flac are not collected.
    EXPECT_THAT(collected.paths, ElementsAre("/m/a/1.flac"));
    EXPECT_TRUE(collected.cancelled);
}

TEST(FolderWalkTest, ARealTreeWithHiddenFoldersLinksAndALoop) {
    testing::TempFolder dir;
    const fs::path root = dir.path() / "music";
    const fs::path elsewhere = dir.path() / "elsewhere";
    testing::write_file(root / "Song.FLAC");
    testing::write_file(root / "notes.txt");
    testing::write_file(root / "song.flac.bak");
    testing::write_file(root / ".flac");
    testing::write_file(root / "a" / "1.flac");
    testing::write_file(root / "a" / "b" / "2.flac");
    testing::write_file(root / "a" / "3.cue");
    // The file has an audio name, but it lies in a hidden folder, which the walk does not enter.
    testing::write_file(root / ".hidden" / "x.flac");
    testing::write_file(root / "\xff-latin.flac");
    testing::write_file(elsewhere / "y.mp3");
    // Followed although it leads out of the root; its file is collected under the link's path, not
    // under its real one.
    fs::create_directory_symlink(elsewhere, root / "linked");
    fs::create_directory_symlink(root, root / "a" / "loop");  // back to an ancestor
    // Collected all the same, since the walk goes by the name and does not ask whether the target
    // exists.
    fs::create_symlink(dir.path() / "nowhere.flac", root / "broken.flac");

    const CollectedFiles collected = collect_scan_files(scanner_with(nullptr), root);
    // The only sheet comes last, so everything before it is audio. The order of the audio files
    // depends on the system's listing and is left open.
    const std::vector<fs::path> audio(collected.paths.begin(), collected.paths.end() - 1);
    EXPECT_THAT(audio, UnorderedElementsAre(root / "Song.FLAC", root / "a" / "1.flac",
                                            root / "a" / "b" / "2.flac", root / "\xff-latin.flac",
                                            root / "linked" / "y.mp3", root / "broken.flac"));
    EXPECT_EQ(collected.paths.back(), root / "a" / "3.cue");
    // The loop is passed over quietly and is not reported as a folder that could not be listed.
    EXPECT_THAT(collected.unlisted_folders, IsEmpty());
}

// The system's listing asked from the walk's own thread, one folder at a time.
class SystemListingLister final : public DirectoryLister {
  public:
    std::expected<DirectoryListing, std::error_code> list(const fs::path& folder) const override {
        // The entries come from the same system lister, so a difference between the two walks can
        // only come from how they ask for them.
        return system_directory_lister()->list(folder);
    }
};

// The tree listed ahead on the pool gives what a walk listing one folder after another gives,
// order included, also where one real folder is reached through links at several depths (the
// first reached in walk order is walked, whichever the pool listed first).
TEST(FolderWalkTest, ListingAheadGivesTheWalkInOrder) {
    testing::TempFolder dir;
    const fs::path root = dir.path() / "music";
    const fs::path shared = dir.path() / "shared";
    for (int i = 0; i < 12; ++i) {
        // For i = 7 the folder is f07/g1, holding 7.flac and a sheet.
        const fs::path folder = root / fmt::format("f{:02}", i) / fmt::format("g{}", i % 3);
        testing::write_file(folder / fmt::format("{}.flac", i));
        testing::write_file(folder / "sheet.cue");
        // Twelve links at this depth and one directly under the root lead to the same real folder.
        fs::create_directory_symlink(shared, folder / "link");
        // Leads back to the root from each of the twelve folders, so a walk that did not recognise
        // a folder it has been in would not end.
        fs::create_directory_symlink(root, folder / "loop");
    }
    testing::write_file(shared / "s.mp3");
    testing::write_file(shared / "deeper" / "d.mp3");
    fs::create_directory_symlink(shared, root / "top-link");

    const CollectedFiles ahead = collect_scan_files(scanner_with(nullptr), root);
    const CollectedFiles one_by_one =
        collect_scan_files(scanner_with(std::make_shared<SystemListingLister>()), root);
    // Both walks read the same unchanged tree, so the order can be compared exactly and not only
    // the set of files.
    EXPECT_EQ(ahead.paths, one_by_one.paths);
    EXPECT_EQ(ahead.unlisted_folders, one_by_one.unlisted_folders);
    // Thirteen links lead to d.mp3, yet it is collected once.
    EXPECT_EQ(std::count_if(ahead.paths.begin(), ahead.paths.end(),
                            [](const fs::path& path) { return path.filename() == "d.mp3"; }),
              1);
    // Twelve audio files and twelve sheets, plus s.mp3 and d.mp3 from the shared folder: 26.
    EXPECT_EQ(ahead.paths.size(), 12U * 2 + 2);
}

// The rule for hidden folders applies to what the walk finds, not to the folder it was asked to
// scan.
TEST(FolderWalkTest, ARootWhoseNameStartsWithADotIsWalked) {
    testing::TempFolder dir;
    testing::write_file(dir.path() / ".music" / "a.flac");
    const CollectedFiles collected =
        collect_scan_files(scanner_with(nullptr), dir.path() / ".music");
    EXPECT_THAT(collected.paths, ElementsAre(dir.path() / ".music" / "a.flac"));
}

// Thousands of nested folders: the walk keeps its own stack, so depth costs no thread stack.
TEST(FolderWalkTest, AVeryDeepTreeIsWalked) {
    auto lister = std::make_shared<FakeLister>();
    fs::path path = "/deep";
    for (int depth = 0; depth < 2000; ++depth) {
        // Each folder is added with the next one as its only entry; after the loop `path` is the
        // last of 2000 nested folders and has no listing yet.
        lister->add(path, {folder("d")});
        path /= "d";
    }
    lister->add(path, {file("bottom.flac")});
    const CollectedFiles collected = collect_scan_files(scanner_with(lister), "/deep");
    // Stops here when nothing was collected, as `front` on an empty list is undefined.
    ASSERT_EQ(collected.paths.size(), 1U);
    EXPECT_EQ(collected.paths.front(), path / "bottom.flac");
}

}  // namespace
}  // namespace kestu::library
