// Damage found after the open: the statement that meets it names the file and how to start
// afresh, and the process hears of it once.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "damaged_file.hpp"
#include "library/tests/test_support.hpp"

namespace kestu::library {
namespace {

using namespace ::testing;
namespace fs = std::filesystem;

TEST(DamagedLibrary, EveryStatementThatMeetsTheDamageNamesTheFileAndItsLogFiles) {
    testing::TempFolder dir;
    const fs::path file = dir.path() / "library.db";
    testing::write_library(file, 300);
    testing::overwrite_track_pages(file, 1, 4);

    std::vector<std::string> met;
    base::sqlite::on_damage([&](const std::string& damaged) { met.push_back(damaged); });
    auto db = Database::open(file);
    ASSERT_TRUE(db) << db.error().text();
    auto tracks = db->get_tracks(std::nullopt);
    ASSERT_FALSE(tracks);
    EXPECT_TRUE(base::sqlite::is_damage(tracks.error()));
    const std::string text = tracks.error().text();
    EXPECT_THAT(text, StartsWith("database disk image is malformed\n\n"));
    EXPECT_THAT(text, HasSubstr(damaged_library_text(file)));
    for (const char* name : {"library.db aside", "library.db-wal", "library.db-shm"}) {
        EXPECT_THAT(text, HasSubstr(name));
    }
    EXPECT_FALSE(db->get_tracks(std::nullopt));
    EXPECT_THAT(met, ElementsAre(file.string()));  // once, however many calls meet it
    base::sqlite::on_damage({});
}

}  // namespace
}  // namespace kestu::library
