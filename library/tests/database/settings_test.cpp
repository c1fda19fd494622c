/*
 * Checks that the settings table behaves as a key-value store: set_setting writes or replaces a
 * value, and get_setting returns it, or a successful nullopt for an absent key. Each test opens
 * its own in-memory database, so no key carries over from one to the other.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/log_testing.hpp"
#include "fixture_library.hpp"
#include "library/database/database.hpp"

namespace kestu::library {
namespace {

using namespace testing;

TEST(SettingsTest, StoreAndReadBack) {
    auto db = must(Database::open_in_memory(), "open");
    EXPECT_EQ(must(db.get_setting("volume"), "read"), std::nullopt);

    must(db.set_setting("volume", "0.5"), "write");
    must(db.set_setting("volume", "0.75"), "write again");
    EXPECT_EQ(must(db.get_setting("volume"), "read"), "0.75");
    // The count rules out a second row, which reading back the newer value alone would not.
    EXPECT_EQ(
        must(db.query_row("SELECT COUNT(*) FROM settings",
                          [](const base::sqlite::Row& row) { return row.get<std::int64_t>(0); }),
             "count"),
        1);

    // An empty value is stored, and differs from an absent key.
    must(db.set_setting("ffmpeg_path", ""), "write empty");
    EXPECT_EQ(must(db.get_setting("ffmpeg_path"), "read"), std::string());

    // Keys compare byte for byte.
    EXPECT_EQ(must(db.get_setting("Volume"), "read"), std::nullopt);
    EXPECT_EQ(must(db.get_setting("volume "), "read"), std::nullopt);
}

TEST(SettingsTest, ValueOfTheWrongTypeIsAnErrorAndNothingIsLogged) {
    auto db = must(Database::open_in_memory(), "open");
    log::testing::Capture capture;
    must(db.set_setting("artwork_fetch_lastfm_key", "s3cr3t-api-key"), "write");
    EXPECT_EQ(must(db.get_setting("artwork_fetch_lastfm_key"), "read"), "s3cr3t-api-key");
    // Searching for just the start of the value also catches a log line that holds a shortened
    // key.
    for (const auto& record : capture.records()) {
        EXPECT_EQ(record.message.find("s3cr3t"), std::string::npos) << record.message;
    }

    // The column has TEXT affinity, so only a blob is stored as something other than text.
    must(db.execute_sql("INSERT INTO settings (key, value) VALUES ('blob', x'00')"), "blob");
    // The result itself has to be false here. An absent key would give a successful result holding
    // nullopt, so the two cases stay apart.
    auto odd = db.get_setting("blob");
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().text(), "Invalid column type Blob at index: 0, name: value");
}

}  // namespace
}  // namespace kestu::library
