/*
 * Checks the way from the bytes of a playlist file to paths on disk, in two steps. parse_m3u
 * decodes the text, pairs each path line with the #EXTINF line before it and keeps the path as
 * written. resolve_m3u_entry_path then joins an entry to a base folder, cleans up the path if the
 * file exists, and otherwise returns the plain join. The first tests take each step alone, and the
 * ForeignM3u tests run both over lists in other encodings and path styles. Files are written to
 * temporary folders, because resolving depends on what exists there.
 */
#include "library/playlists/m3u.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "base/testing/temp_folder.hpp"
#include "library/tests/matchers.hpp"

namespace kestu::library {
namespace {

using namespace testing;
namespace fs = std::filesystem;

using base::testing::TempFolder;

// An entry with no #EXTINF line before it: duration and title stay at their defaults. The tests
// use it to show that information was ignored or did not carry over from an earlier entry.
M3uEntry entry(std::string path) {
    return M3uEntry{fs::path(std::move(path)), {}, {}};
}
// An entry with both values set. An empty title passed here still comes from a line that was read,
// as in "#EXTINF:10,".
M3uEntry entry(std::string path, std::int64_t duration, std::string title) {
    return M3uEntry{fs::path(std::move(path)), duration, std::move(title)};
}

// One list and its expected result. The name becomes part of the test's name, so it must be unique
// and hold only letters, digits and underscores.
struct ParseCase {
    std::string name;
    std::string bytes;
    // Expected to be true when the first line is #EXTM3U, in any letter case and with blanks
    // around it. A header on the second line does not count. #EXTINF lines are used whether or not
    // there is a header.
    bool extended;
    // Paths lose the white space around them, Unicode blanks included, but are not translated
    // here: URLs, drive letters and file URIs come through as text and are left for the resolving
    // step.
    std::vector<M3uEntry> entries;
};

class ParseM3u : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseM3u, ReadsEntries) {
    TempFolder dir;
    // The name ends in ".m3u" for every case, so the strict UTF-8 rule of ".m3u8" is not in force
    // in this table.
    const fs::path file = dir.write("list.m3u", GetParam().bytes);
    auto playlist = parse_m3u(file);
    ASSERT_TRUE(playlist) << playlist.error().text();
    EXPECT_EQ(playlist->path, file);
    EXPECT_EQ(playlist->is_extended, GetParam().extended);
    EXPECT_EQ(playlist->entries, GetParam().entries);
}

// Durations are read as decimal numbers and cut toward zero, so 245.9 gives 245 and -0.9 gives 0.
// Values beyond the 64-bit range, such as 1e400 or infinity, stop at these two limits, and NaN
// gives 0.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// An #EXTINF line waits for the next path line and is used up by it, so in "#EXTINF:1,One",
// "#EXTINF:2,Two", x, y the entry x gets the second pair and y gets nothing. A line with an
// unreadable duration or no comma is skipped whole and leaves an earlier waiting pair in place. A
// pair still waiting at the end of the file is dropped. The first comma ends the duration, and
// later ones belong to the title.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseM3u,
    ::testing::Values(
        ParseCase{"Empty", "", false, {}}, ParseCase{"OnlyBlankLines", "\n  \n\t\r\n", false, {}},
        ParseCase{"Extended",
                  "#EXTM3U\n#EXTINF:245,Artist - Title\nmusic/a.flac\nb.mp3\n",
                  true,
                  {entry("music/a.flac", 245, "Artist - Title"), entry("b.mp3")}},
        ParseCase{"PlainWithoutHeader",
                  "a.flac\n/abs/b.flac",
                  false,
                  {entry("a.flac"), entry("/abs/b.flac")}},
        ParseCase{"NegativeDuration",
                  "#EXTINF:-1,Stream\nx.mp3\n",
                  false,
                  {entry("x.mp3", -1, "Stream")}},
        ParseCase{"FractionTruncated", "#EXTINF:245.9,T\nx\n", false, {entry("x", 245, "T")}},
        ParseCase{"NegativeFractionTowardZero", "#EXTINF:-0.9,T\nx\n", false, {entry("x", 0, "T")}},
        ParseCase{"Exponent", "#EXTINF:1e3,T\nx\n", false, {entry("x", 1000, "T")}},
        ParseCase{"PlusSignAndBlanks", "#EXTINF:  +12 ,  T  \nx\n", false, {entry("x", 12, "T")}},
        ParseCase{"Infinity",
                  "#EXTINF:inf,T\nx\n#EXTINF:-Infinity,U\ny\n",
                  false,
                  {entry("x", kMax, "T"), entry("y", kMin, "U")}},
        ParseCase{"HugeSaturates",
                  "#EXTINF:1e400,T\nx\n#EXTINF:-99999999999999999999,U\ny\n",
                  false,
                  {entry("x", kMax, "T"), entry("y", kMin, "U")}},
        ParseCase{"TinyIsZero", "#EXTINF:1e-400,T\nx\n", false, {entry("x", 0, "T")}},
        ParseCase{"NanIsZero", "#EXTINF:NaN,T\nx\n", false, {entry("x", 0, "T")}},
        ParseCase{
            "CommasStayInTitle", "#EXTINF:10,A, B, C\nx\n", false, {entry("x", 10, "A, B, C")}},
        ParseCase{"EmptyTitle", "#EXTINF:10,\nx\n", false, {entry("x", 10, "")}},
        ParseCase{"BadDurationIgnored", "#EXTINF:abc,T\nx\n", false, {entry("x")}},
        ParseCase{"BadDurationKeepsEarlierPair",
                  "#EXTINF:5,First\n#EXTINF:abc,T\nx\n",
                  false,
                  {entry("x", 5, "First")}},
        ParseCase{"EmptyDurationIgnored", "#EXTINF:,T\nx\n", false, {entry("x")}},
        ParseCase{"HexAndPayloadNanRejected",
                  "#EXTINF:0x10,T\na\n#EXTINF:nan(1),U\nb\n",
                  false,
                  {entry("a"), entry("b")}},
        ParseCase{"NoCommaIgnored", "#EXTINF:10\nx\n", false, {entry("x")}},
        ParseCase{"SecondInfoReplacesFirst",
                  "#EXTINF:1,One\n#EXTINF:2,Two\nx\ny\n",
                  false,
                  {entry("x", 2, "Two"), entry("y")}},
        ParseCase{"InfoWithoutEntryDropped", "x\n#EXTINF:1,One\n", false, {entry("x")}},
        ParseCase{"LowerCaseHeader", "#extm3u\nx\n", true, {entry("x")}},
        ParseCase{"HeaderOnlyOnFirstLine", "\n#EXTM3U\nx\n", false, {entry("x")}},
        ParseCase{"HeaderWithBlanks", "  #EXTM3U \nx\n", true, {entry("x")}},
        ParseCase{"OtherCaseInfoIsComment", "#extinf:10,T\nx\n", false, {entry("x")}},
        ParseCase{"CommentsSkipped", "#EXTM3U\n#PLAYLIST:Mix\n# note\nx\n", true, {entry("x")}},
        ParseCase{"CrLf",
                  "#EXTM3U\r\n#EXTINF:3,T\r\n a.flac \r\nb.flac\r\n",
                  true,
                  {entry("a.flac", 3, "T"), entry("b.flac")}},
        ParseCase{"UnicodeWhiteSpaceTrimmed",
                  "\xC2\xA0\xE3\x80\x80"
                  "a.flac\xE2\x80\xA8\n",
                  false,
                  {entry("a.flac")}},
        // One leading byte-order mark is dropped, so the header is seen.
        ParseCase{"ByteOrderMark", "\xEF\xBB\xBF#EXTM3U\nx\n", true, {entry("x")}},
        ParseCase{"ByteOrderMarkBeforeEntry", "\xEF\xBB\xBFx.flac\n", false, {entry("x.flac")}},
        // Only one is dropped, and only at the start of the file.
        ParseCase{"SecondByteOrderMarkStays",
                  "\xEF\xBB\xBF\xEF\xBB\xBFx\n",
                  false,
                  {entry("\xEF\xBB\xBFx")}},
        ParseCase{"ByteOrderMarkLaterStays",
                  "a\n\xEF\xBB\xBF"
                  "b\n",
                  false,
                  {entry("a"), entry("\xEF\xBB\xBF"
                                     "b")}},
        ParseCase{
            "OddEntriesKeptAsWritten",
            "http://host/stream.mp3\nC:\\Music\\a.mp3\nfile:///x.flac\n",
            false,
            {entry("http://host/stream.mp3"), entry("C:\\Music\\a.mp3"), entry("file:///x.flac")}}),
    [](const auto& info) { return info.param.name; });

// A path of 20000 bytes and a title of 9000 must come back whole, so a line may not be cut or
// split where a read buffer ends.
TEST(ParseM3uLong, LinesLongerThanTheBufferAndManyLines) {
    TempFolder dir;
    const std::string long_name(20000, 'n');
    std::string bytes = "#EXTM3U\n#EXTINF:7," + std::string(9000, 't') + "\n" + long_name + "\n";
    for (int i = 0; i < 3000; ++i) {
        bytes += "track" + std::to_string(i) + ".flac\n";
    }
    auto playlist = parse_m3u(dir.write("long.m3u8", bytes));
    ASSERT_TRUE(playlist) << playlist.error().text();
    // The long name and the 3000 short ones make 3001 entries, which puts track2999 at index 3000.
    ASSERT_EQ(playlist->entries.size(), 3001u);
    EXPECT_EQ(playlist->entries[0], entry(long_name, 7, std::string(9000, 't')));
    EXPECT_EQ(playlist->entries[3000], entry("track2999.flac"));
}

// Lists from Windows tools and older players are in the Windows code page; only ".m3u8"
// promises UTF-8, and a line that breaks that promise fails the read.
TEST(ParseM3u, LinesThatAreNotUtf8AreReadAsWindows1252) {
    TempFolder dir;
    // The literal is split after \xE9 because a hex escape takes in every hex digit that follows,
    // and the next letter is an "e". The last line is valid UTF-8, so the choice of encoding is
    // made for each line and not once for the file.
    auto latin1 = parse_m3u(dir.write("latin1.m3u", "#EXTM3U\n#EXTINF:5,Ren\xE9" "e\nCaf\xE9.mp3\n"
                                                    "\x93Quoted\x94 \x80 \x81.mp3\nd\xC3\xA9j\xC3\xA0.mp3\n"));
    ASSERT_TRUE(latin1) << latin1.error().text();
    ASSERT_EQ(latin1->entries.size(), 3u);
    EXPECT_EQ(latin1->entries[0], entry("Caf\u00E9.mp3", 5, "Ren\u00E9e"));
    // In Windows-1252 the bytes 93 and 94 are curly quotes and 80 is the euro sign. 81 has no
    // character there and becomes the control character U+0081, so no byte makes the read fail.
    EXPECT_EQ(latin1->entries[1], entry("\u201CQuoted\u201D \u20AC \u0081.mp3"));
    EXPECT_EQ(latin1->entries[2], entry("d\u00E9j\u00E0.mp3"));  // a UTF-8 line stays as it is

    // The ending is compared without regard to case, and one bad line is enough to fail the whole
    // list even though the header before it is fine.
    for (const char* name : {"strict.m3u8", "STRICT.M3U8"}) {
        auto strict = parse_m3u(dir.write(name, "#EXTM3U\nCaf\xE9.mp3\n"));
        ASSERT_FALSE(strict) << name;
        EXPECT_EQ(strict.error().kind, M3uError::Kind::io);
        EXPECT_EQ(strict.error().text(),
                  "Failed to read M3U file: stream did not contain valid UTF-8");
    }
}

// Failures of the file system carry the system's own message and error number, so the expected
// texts hold the Linux numbers 2 and 21.
TEST(ParseM3uErrors, MissingFileAndFolder) {
    TempFolder dir;
    auto missing = parse_m3u(dir.path() / "none.m3u");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(),
              "Failed to read M3U file: No such file or directory (os error 2)");

    auto folder = parse_m3u(dir.path());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().text(), "Failed to read M3U file: Is a directory (os error 21)");
}

// These errors are built by hand, since parse_m3u does not report a list without tracks as an
// error: the "Empty" case above yields a playlist with no entries.
TEST(M3uErrorText, AllKinds) {
    EXPECT_EQ((M3uError{M3uError::Kind::invalid_format, "bad"}).text(), "Invalid M3U format: bad");
    EXPECT_EQ((M3uError{M3uError::Kind::no_tracks, ""}).text(), "No tracks found in M3U file");
}

TEST(ResolveM3uEntryPath, AbsoluteEntryUnchanged) {
    EXPECT_EQ(resolve_m3u_entry_path("/base", "/no/such/../file.flac"),
              fs::path("/no/such/../file.flac"));
    TempFolder dir;
    const fs::path file = dir.write("a.flac", "x");
    // This file exists, so a relative entry would be cleaned up here. Paths are compared part by
    // part, and a dropped "." would make the check fail.
    const fs::path written = dir.path() / "." / "a.flac";
    EXPECT_EQ(resolve_m3u_entry_path("/base", written), written);
}

TEST(ResolveM3uEntryPath, ExistingRelativeEntryIsNormalised) {
    TempFolder dir;
    const fs::path file = dir.write("music/album/a.flac", "x");
    // The folder must exist because the entries climb out of it: the system walks through "lists"
    // before it follows "..", and without it the file would seem to be missing.
    fs::create_directories(dir.path() / "lists");
    const std::string base = (dir.path() / "lists").string();
    // The joined path is lists/../music/./album//a.flac under the temporary folder; cleaned up it
    // is music/album/a.flac, the path the file was written to.
    EXPECT_EQ(resolve_m3u_entry_path(base, "../music/./album//a.flac"), file);
    EXPECT_EQ(resolve_m3u_entry_path(base + "/", "../music/album/a.flac"), file);
    // A folder entry loses its trailing separator.
    EXPECT_EQ(resolve_m3u_entry_path(base, "../music/album/"), dir.path() / "music/album");
}

TEST(ResolveM3uEntryPath, SymlinksAreNotResolved) {
    // Stored track paths keep the folders as the scanner walked them; resolving a link would
    // name a path the library does not hold.
    TempFolder dir;
    dir.write("real/a.flac", "x");
    // Both link/a.flac and real/a.flac name the same file, so the check can tell a path that was
    // only tidied from one that was resolved.
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
    EXPECT_EQ(resolve_m3u_entry_path(dir.path().string(), "link/a.flac"),
              dir.path() / "link/a.flac");
}

TEST(ResolveM3uEntryPath, RelativeBaseBecomesAbsolute) {
    TempFolder dir;
    const fs::path file = dir.write("a.flac", "x");
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path());
    // The base "." means the working folder, which is why the test has to move there first. The
    // old folder is put back before the check, so that nothing later runs in a folder that is
    // about to go away.
    const fs::path resolved = resolve_m3u_entry_path(".", "a.flac");
    fs::current_path(previous);
    EXPECT_EQ(resolved, file);
}

TEST(ResolveM3uEntryPath, MissingOrOddEntryComesBackJoinedAsWritten) {
    // Nothing exists under /no/base, so the ".." and "." stay in the result. Only an entry that is
    // found gets cleaned up.
    EXPECT_EQ(resolve_m3u_entry_path("/no/base", "../x/./y.flac"),
              fs::path("/no/base/../x/./y.flac"));
    EXPECT_EQ(resolve_m3u_entry_path("/no/base/", "y.flac"), fs::path("/no/base/y.flac"));
    // A URL or a drive path does not begin with "/", so it counts as relative and is joined like a
    // file name.
    EXPECT_EQ(resolve_m3u_entry_path("/no/base", "http://host/s.mp3"),
              fs::path("/no/base/http://host/s.mp3"));
    EXPECT_EQ(resolve_m3u_entry_path("/no/base", "C:\\Music\\a.mp3"),
              fs::path("/no/base/C:\\Music\\a.mp3"));

    // A NUL byte would make the file system test a shorter name; such an entry is left alone.
    TempFolder dir;
    dir.write("a.flac", "x");
    // The NUL is added as a character, because a literal with the NUL inside would end there. The
    // part before it names the file just written, so a plain existence test would wrongly succeed.
    const std::string with_nul = std::string("a.flac") + '\0' + "junk";
    // The native strings are compared, so the bytes behind the NUL count too.
    EXPECT_EQ(resolve_m3u_entry_path(dir.path().string(), fs::path(with_nul)).native(),
              dir.path().string() + "/" + with_nul);
}

TEST(ResolveM3uEntryPath, ParsedEntriesResolveAgainstTheListFolder) {
    TempFolder dir;
    const fs::path track = dir.write("music/a.flac", "x");
    // The base is the folder of the list, not the working folder. The first entry exists and loses
    // its "..", while the second is missing and still comes back joined, in its place, so the
    // result has one path for each entry.
    const fs::path list = dir.write("lists/mix.m3u", "#EXTM3U\n../music/a.flac\nmissing.flac\n");
    auto playlist = parse_m3u(list);
    ASSERT_TRUE(playlist);
    std::vector<fs::path> resolved;
    for (const auto& e : playlist->entries) {
        resolved.push_back(resolve_m3u_entry_path(list.parent_path().string(), e.path));
    }
    EXPECT_THAT(resolved, ElementsAre(track, dir.path() / "lists/missing.flac"));
}

// Lists as other players write them, each resolved against a folder of real files: what the
// import then matches against the library.
class ForeignM3u : public ::testing::Test {
  protected:
    // The names bring a space, an accented letter and a plain percent sign, the characters that
    // encodings and URIs write differently. wanted_ keeps them in the order in which the lists
    // below name them, and the checks compare in that order.
    void SetUp() override {
        for (const char* name :
             {"Album/01 Song.flac", "Album/02 Caf\u00E9.flac", "Album/03 100% Live.flac"}) {
            wanted_.push_back(dir_.write(name, "x"));
        }
    }
    std::vector<fs::path> resolved(const std::string& name, const std::string& bytes) {
        const fs::path list = dir_.write(name, bytes);
        auto playlist = parse_m3u(list);
        // This cannot be an ASSERT, since the function returns a value. The loop below therefore
        // runs over an empty vector when parsing failed, and the caller's comparison fails in
        // turn.
        EXPECT_TRUE(playlist) << playlist.error().text();
        std::vector<fs::path> paths;
        for (const M3uEntry& e : playlist ? playlist->entries : std::vector<M3uEntry>{}) {
            paths.push_back(resolve_m3u_entry_path(list.parent_path().string(), e.path));
        }
        return paths;
    }
    // The list as Windows writes a "Unicode" text: UTF-16 LE behind its mark. The text holds
    // ASCII and two-byte UTF-8 characters only.
    static std::string utf16le(std::string_view utf8) {
        std::string out = "\xFF\xFE";
        // Each character becomes one 16-bit unit, low byte first.
        for (std::size_t i = 0; i < utf8.size(); ++i) {
            unsigned unit = static_cast<unsigned char>(utf8[i]);
            // A byte from C0 up starts a two-byte character: its low five bits and the next byte's
            // low six are joined, and ++i steps over the second byte. For C3 A9 that is 3 << 6 |
            // 29 in hex, or E9, written as E9 00. The bound keeps a lead byte at the very end from
            // reading past the text.
            if (unit >= 0xC0 && i + 1 < utf8.size()) {
                unit = ((unit & 0x1F) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F);
            }
            out.push_back(static_cast<char>(unit & 0xFF));
            out.push_back(static_cast<char>(unit >> 8));
        }
        return out;
    }

    // Each test gets a new fixture object, so the folder and the wanted paths do not carry over
    // from one test to the next.
    TempFolder dir_;
    std::vector<fs::path> wanted_;
};

TEST_F(ForeignM3u, BackslashesInAWindows1252CrlfList) {
    // Three things are undone at once: the CR before each line end, the byte E9 for the accented
    // letter, and the backslashes, also in the form of a leading ".\".
    EXPECT_THAT(resolved("win.m3u",
                         "#EXTM3U\r\n#EXTINF:200,Song\r\nAlbum\\01 Song.flac\r\n"
                         "Album\\02 Caf\xE9.flac\r\n.\\Album\\03 100% Live.flac\r\n"),
                ElementsAreArray(wanted_));
}

TEST_F(ForeignM3u, BackslashesInAUtf8BomListRelativeAndAbsolute) {
    std::string absolute = (dir_.path() / "Album" / "03 100% Live.flac").string();
    // The absolute path now starts with a backslash, so the system sees it as a relative name. It
    // has to be recognised as absolute once the separators are turned round.
    std::replace(absolute.begin(), absolute.end(), '/', '\\');
    EXPECT_THAT(resolved("win.m3u8",
                         "\xEF\xBB\xBF#EXTM3U\r\nAlbum\\01 Song.flac\r\n"
                         "Album\\02 Caf\xC3\xA9.flac\r\n" +
                             absolute + "\r\n"),
                ElementsAreArray(wanted_));
    // A name that holds "\" on this system is taken as written.
    const fs::path odd = dir_.write("odd\\name.flac", "x");
    EXPECT_THAT(resolved("odd.m3u8", "odd\\name.flac\n"), ElementsAre(odd));
}

TEST_F(ForeignM3u, FileUrisArePercentDecoded) {
    const std::string folder = (dir_.path() / "Album").string();
    // The empty host and "localhost" both mean this machine, and the scheme may be in capitals. In
    // the last name %25 turns into "%" and %20 into a blank, which gives "03 100% Live.flac"; the
    // two escapes %C3%A9 together make one UTF-8 letter.
    EXPECT_THAT(resolved("uris.m3u8", "#EXTM3U\r\nfile://" + folder + "/01%20Song.flac\r\n" +
                                          "file://localhost" + folder + "/02%20Caf%C3%A9.flac\r\n" +
                                          "FILE://" + folder + "/03%20100%25%20Live.flac\r\n"),
                ElementsAreArray(wanted_));
    // Another host's file, and a NUL, stay as they were written.
    EXPECT_THAT(resolved("other.m3u", "file://server/share/a.flac\nfile:///a%00b.flac\n"),
                ElementsAre(dir_.path() / "file://server/share/a.flac",
                            dir_.path() / "file:///a%00b.flac"));
}

TEST_F(ForeignM3u, Utf16WithAByteOrderMark) {
    // The mark at the start has to decide the encoding before the text is split into lines, since
    // the ending ".m3u" would otherwise lead to a reading as single bytes, with a NUL after each
    // ASCII character.
    EXPECT_THAT(resolved("unicode.m3u", utf16le("#EXTM3U\r\n#EXTINF:1,S\r\nAlbum\\01 Song.flac\r\n"
                                                "Album\\02 Caf\xC3\xA9.flac\r\n"
                                                "Album/03 100% Live.flac\r\n")),
                ElementsAreArray(wanted_));
    std::string big_endian = "\xFE\xFF";
    // For ASCII the high byte is zero, and big-endian order puts it first. This list has no header
    // and names one file, so only the first wanted path is expected.
    for (const char c : std::string_view("Album/01 Song.flac\n")) {
        big_endian += '\0';
        big_endian += c;
    }
    EXPECT_THAT(resolved("be.m3u", big_endian), ElementsAre(wanted_[0]));
}

TEST_F(ForeignM3u, CrOnlyLineEnds) {
    // A CR alone ends a line here, where the other lists have LF or CR LF. If it did not, the
    // whole text would be one line and neither the header nor an entry would be found. The test
    // calls parse_m3u directly to look at the header flag, the duration and the title, which the
    // helper `resolved` leaves out.
    auto playlist = parse_m3u(dir_.write("mac.m3u",
                                         "#EXTM3U\r#EXTINF:7,One\rAlbum/01 Song.flac\r"
                                         "Album/02 Caf\xE9.flac\r"));
    ASSERT_TRUE(playlist);
    EXPECT_TRUE(playlist->is_extended);
    EXPECT_THAT(playlist->entries, ElementsAre(entry("Album/01 Song.flac", 7, "One"),
                                               entry("Album/02 Caf\u00E9.flac")));
}

}  // namespace
}  // namespace kestu::library
