/*
 * Checks that AudioError gives each factory's error a fixed kind number and a fixed display text,
 * and that fmt prints the same text that text() returns. One table covers the kinds; the later
 * tests take up a real system error code, payloads that look like format strings, width specs,
 * equality and the AudioResult wrapper. No test leaves anything behind for another, so they can
 * run in any order.
 */
#include "core/audio_error.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

namespace kestu::core {
namespace {

// The kind is held as a plain int so that the number itself is compared: reordering the
// enumerators fails the test even though the names still match.
struct DisplayCase {
    AudioError error;
    int kind;
    std::string text;
};

TEST(AudioErrorTest, EveryKindHasItsNumberAndDisplayText) {
    const std::vector<DisplayCase> cases = {
        {AudioError::file_open("a.flac"), 0, "Failed to open audio file: a.flac"},
        {AudioError::unsupported_format("xyz"), 1, "Unsupported audio format: xyz"},
        {AudioError::decode("bad packet"), 2, "Decode error: bad packet"},
        {AudioError::end_of_stream(), 3, "End of stream"},
        {AudioError::no_output_device(), 4, "No audio output device found"},
        {AudioError::device("gone"), 5, "Audio device error: gone"},
        {AudioError::output_init("busy"), 6, "Failed to initialize audio output: busy"},
        {AudioError::output_write("xrun"), 7, "Audio output write error: xrun"},
        {AudioError::playback("stuck"), 8, "Playback error: stuck"},
        {AudioError::buffer_underrun(), 9, "Buffer underrun"},
        {AudioError::buffer_overflow(), 10, "Buffer overflow"},
        {AudioError::database("locked"), 11, "Database error: locked"},
        {AudioError::metadata("no tags"), 12, "Metadata extraction error: no tags"},
        {AudioError::file_not_found("/x.mp3"), 13, "File not found: /x.mp3"},
        {AudioError::dsp("nan"), 14, "DSP error: nan"},
        {AudioError::invalid_dsp_config("q=0"), 15, "Invalid DSP configuration: q=0"},
        {AudioError::config("missing"), 16, "Configuration error: missing"},
        {AudioError::io(std::make_error_code(std::errc::no_such_file_or_directory)), 17,
         "I/O error: No such file or directory"},
        {AudioError::other("just this"), 18, "just this"},
    };
    // Kinds run from 0 to 18, hence 19 rows; a row lost from the table stops the test here instead
    // of quietly shrinking the coverage.
    ASSERT_EQ(cases.size(), 19u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(static_cast<int>(c.error.kind()), c.kind);
        EXPECT_EQ(c.error.text(), c.text);
        EXPECT_EQ(fmt::format("{}", c.error), c.text);
    }
}

TEST(AudioErrorTest, IoShowsTheErrorCodesOwnMessage) {
    // Cleared first, so that a value read afterwards can only come from the failed fopen.
    errno = 0;
    std::FILE* file = std::fopen("/nonexistent-kestu-dir/track.flac", "rb");
    ASSERT_EQ(file, nullptr);
    const std::error_code code(errno, std::system_category());
    // A zero code would mean success and make the message check below pointless.
    ASSERT_TRUE(code);

    const auto error = AudioError::io(code);
    EXPECT_EQ(error.kind(), AudioErrorKind::Io);
    EXPECT_EQ(error.text(), "I/O error: " + code.message());
}

TEST(AudioErrorTest, CarriedTextIsShownVerbatim) {
    // Braces and an empty text are payload, not format syntax.
    EXPECT_EQ(AudioError::other("").text(), "");
    EXPECT_EQ(AudioError::other("{} 100%").text(), "{} 100%");
    EXPECT_EQ(AudioError::decode("{0}").text(), "Decode error: {0}");
    // Were the payload used as a format string, its braces would ask for an argument that is not
    // there.
    EXPECT_EQ(fmt::format("[{}]", AudioError::other("{}")), "[{}]");
}

TEST(AudioErrorTest, FormatterHonoursStringSpecs) {
    // The text is 15 characters long, so a width of 17 aligned to the right puts two spaces in
    // front.
    EXPECT_EQ(fmt::format("{:>17}", AudioError::buffer_underrun()), "  Buffer underrun");
}

TEST(AudioErrorTest, EqualityComparesKindAndPayload) {
    EXPECT_EQ(AudioError::decode("x"), AudioError::decode("x"));
    EXPECT_NE(AudioError::decode("x"), AudioError::decode("y"));
    // Same display text, different kind.
    EXPECT_NE(AudioError::other("End of stream"), AudioError::end_of_stream());
}

TEST(AudioErrorTest, ResultCarriesValueOrError) {
    const AudioResult<int> ok = 5;
    // The std::unexpected wrapper selects the error side of the result; a plain value, as in the
    // line above, selects the value side.
    const AudioResult<int> failed = std::unexpected(AudioError::config("bad"));
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, 5);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text(), "Configuration error: bad");
}

}  // namespace
}  // namespace kestu::core
