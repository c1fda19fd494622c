/*
 * Compares the linked-in table fixture_dist with the folder base/tests/dist_fixture on disk: the
 * same number of files, sorted keys, and the same bytes after unpacking. A key is the path below
 * that folder with a leading slash. The other tests cover keys that must miss, packed data that
 * disagrees with its recorded size, and a table without files.
 */
#include "base/embedded.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "base/testing/file_bytes.hpp"

namespace kestu::base::testing {
// A const object at namespace scope is private to its source file by default; extern makes this
// name refer to the shared definition.
extern const EmbeddedTable fixture_dist;
}

namespace kestu::base {
namespace {

namespace fs = std::filesystem;
using testing::fixture_dist;

fs::path fixture_folder() {
    // KESTU_SOURCE_DIR must be set when the test runs, since getenv gives null otherwise and a
    // path cannot be made from that.
    return fs::path(std::getenv("KESTU_SOURCE_DIR")) / "base/tests/dist_fixture";
}

// Every file of the fixture folder by its key, read from disk.
std::map<std::string, std::string> files_on_disk() {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(fixture_folder())) {
        if (!entry.is_regular_file())
            continue;
        // generic_string() separates with `/` on every platform, so guide/index.html below the
        // folder gets the key /guide/index.html.
        files["/" + fs::relative(entry.path(), fixture_folder()).generic_string()] =
            base::testing::file_text(entry.path());
    }
    return files;
}

TEST(EmbeddedTable, HoldsEveryFileSortedAndUnpacksThemByteForByte) {
    const auto disk = files_on_disk();
    // The loop below only shows that each disk file is in the table; equal counts rule out extra
    // entries.
    ASSERT_EQ(fixture_dist.files().size(), disk.size());
    EXPECT_TRUE(std::ranges::is_sorted(fixture_dist.files(), {}, &EmbeddedFile::path));
    for (const auto& [key, bytes] : disk) {
        SCOPED_TRACE(key);
        const EmbeddedFile* file = fixture_dist.find(key);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->size, bytes.size());
        const auto unpacked = unpack(*file);
        ASSERT_TRUE(unpacked.has_value()) << unpacked.error();
        EXPECT_EQ(*unpacked, bytes);  // NULs, every byte value and the empty file included
    }
    // The repetitive script is stored compressed.
    const EmbeddedFile* script = fixture_dist.find("/assets/index-Fx7tQ2aB.js");
    ASSERT_NE(script, nullptr);
    EXPECT_LT(script->packed.size() * 4, script->size);
}

TEST(EmbeddedTable, FindsOnlyExactKeys) {
    for (const char* absent :
         {"", "/", "index.html", "/index.htm", "/index.html/", "/INDEX.HTML", "/assets",
          "/assets/", "/guide", "/zzz"}) {
        SCOPED_TRACE(absent);
        EXPECT_EQ(fixture_dist.find(absent), nullptr);
    }
    // The length 12 takes in the NUL after the 11 characters of /about.html, so a lookup that
    // stopped at the NUL would see a different key.
    EXPECT_EQ(fixture_dist.find(std::string_view("/about.html\0", 12)), nullptr);
    ASSERT_NE(fixture_dist.find("/guide/index.html"), nullptr);
    EXPECT_EQ(fixture_dist.find("/guide/index.html")->path, "/guide/index.html");
}

TEST(EmbeddedTable, DamagedStreamIsAnErrorNotShortData) {
    const EmbeddedFile& good = *fixture_dist.find("/assets/index-Fx7tQ2aB.js");
    // The recorded size must match exactly: one byte off either way is damage even when the stream
    // is whole. In the last case 17 is the length of the text itself, so handing it back unpacked
    // would pass a mere size check.
    const EmbeddedFile cases[] = {
        {good.path, good.packed.substr(0, good.packed.size() / 2), good.size},  // cut short
        {good.path, good.packed, good.size + 1},                                 // too long
        {good.path, good.packed, good.size - 1},                                 // too short
        {good.path, "not brotli at all", 17},
    };
    for (const auto& damaged : cases) {
        const auto unpacked = unpack(damaged);
        ASSERT_FALSE(unpacked.has_value());
        EXPECT_EQ(unpacked.error(), "embedded file /assets/index-Fx7tQ2aB.js is damaged");
    }
}

TEST(EmbeddedTable, EmptyTableFindsNothing) {
    const EmbeddedTable empty{std::span<const EmbeddedFile>{}};
    EXPECT_TRUE(empty.files().empty());
    EXPECT_EQ(empty.find("/index.html"), nullptr);
}

}  // namespace
}  // namespace kestu::base
