/*
 * Seals strings under a key file in a fresh temporary folder and checks which texts open again.
 * Each SecretProtector gets a path whose parent folder does not exist yet, so the first protect
 * has to make both folder and key. Order matters: permissions are read after a protect, and a
 * missing key is checked before one.
 */
#include "platform/secret.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace kestu::platform {
namespace {

namespace fs = std::filesystem;

class SecretTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the real folder name over the X's in place, so the string must be mutable
        // and names the folder only after the call.
        std::string pattern = (fs::temp_directory_path() / "kestu-secret-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    static unsigned mode(const fs::path& path) {
        struct stat info {};
        ::stat(path.c_str(), &info);
        // The mask drops the file type bits and keeps the permissions.
        return info.st_mode & 0777;
    }

    fs::path dir_;
};

TEST_F(SecretTest, SealsAndOpensWithTheUsersOwnKey) {
    const SecretProtector secrets(dir_ / "kestu" / "secret.key");
    auto sealed = secrets.protect("0123456789abcdef-api-key");
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_TRUE(sealed->starts_with("KSP1:"));
    EXPECT_EQ(sealed->find("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(secrets.unprotect(*sealed), "0123456789abcdef-api-key");
    // A fresh nonce each time.
    EXPECT_NE(*secrets.protect("0123456789abcdef-api-key"), *sealed);
    EXPECT_EQ(mode(dir_ / "kestu" / "secret.key"), 0600u);
    EXPECT_EQ(mode(dir_ / "kestu"), 0700u);
    EXPECT_EQ(fs::file_size(dir_ / "kestu" / "secret.key"), 32u);
    EXPECT_EQ(secrets.unprotect(*secrets.protect("")), "");
}

TEST_F(SecretTest, ChangedTextOrAnotherKeyDoesNotOpen) {
    const SecretProtector secrets(dir_ / "a" / "secret.key");
    const std::string sealed = *secrets.protect("key");
    std::string tampered = sealed;
    // Index 10 lies past the five-character "KSP1:" prefix, and the choice of letter guarantees a
    // real change.
    tampered[10] = tampered[10] == 'A' ? 'B' : 'A';
    for (const std::string& text :
         {tampered, sealed.substr(0, sealed.size() - 4), std::string("KSP1:"), std::string("KSP1:!!!!"),
          std::string("plain-key")}) {
        EXPECT_FALSE(secrets.unprotect(text)) << text;
    }
    // Another user's key file, as for a database copied to another machine.
    const SecretProtector other(dir_ / "b" / "secret.key");
    EXPECT_FALSE(other.unprotect(sealed));
    EXPECT_FALSE(fs::exists(dir_ / "b" / "secret.key"));  // opening never makes a key
    ASSERT_TRUE(other.protect("x"));
    // This folder now has its own key, so the refusal comes from a wrong key, not an absent one.
    EXPECT_FALSE(other.unprotect(sealed));
    // A damaged key file opens nothing.
    fs::resize_file(dir_ / "a" / "secret.key", 16);
    EXPECT_FALSE(secrets.unprotect(sealed));
}

}  // namespace
}  // namespace kestu::platform
