// The CUE-sheet parser and the virtual tracks of a sheet.

#include "library/metadata/cue_sheet.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "library/metadata/cue_audio_file.hpp"
#include "library/metadata/cue_tracks.hpp"
#include "library/tests/matchers.hpp"
#include "metadata/metadata_testing.hpp"

namespace kestu::library {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// For whole milliseconds. Expected times that fall on a fraction, such as 1/75 second, are written
// as seconds and nanoseconds instead.
core::Duration ms(std::uint64_t millis) {
    return core::Duration::from_millis(millis);
}

TEST(ParseCueText, SheetTrackAndIndexFields) {
    // One sheet covers the parser's rules at once. It starts with a UTF-8 byte order mark and has
    // CRLF line ends, and commands in lower case count too. Quotes may be missing or left open,
    // and spaces at the end of an unquoted title are dropped. Lines with unknown or unreadable
    // content are passed over without failing the sheet.
    const std::string text =
        "\xEF\xBB\xBF"
        "REM GENRE \"Ambient\"\r\n"
        "REM DATE 1999\r\n"
        "REM COMMENT \"ripped\"\r\n"
        "CATALOG 1234567890123\r\n"
        "PERFORMER \"Sheet Artist\"\r\n"
        "TITLE Unquoted Album Title  \r\n"
        "TRACK 00 AUDIO\r\n"  // before any FILE: nowhere to go
        "FILE \"My Album.flac\" WAVE\r\n"
        "  TRACK 01 AUDIO\r\n"
        "    TITLE \"One\"\r\n"
        "    FLAGS DCP\r\n"
        "    ISRC ABCDE1234567\r\n"
        "    INDEX 01 00:00:00\r\n"
        "  TRACK 02 AUDIO\r\n"
        "    TITLE \"Caf\xE9\"\r\n"  // not UTF-8: passed over
        "    PERFORMER \"\"\r\n"     // empty, but present
        "    PREGAP 00:02:00\r\n"
        "    INDEX 00 04:58:60\r\n"
        "    INDEX 01 05:00:00\r\n"
        "    INDEX 02 bad\r\n"  // no time: passed over
        "    REM GENRE \"ignored inside a track\"\r\n"
        "  track 03 audio\r\n"
        "    title \"Open quote\r\n"
        "    index 01 01:02:37\r\n"
        "    INDEX 1 01:03:00\r\n"
        "    SONGWRITER \"Someone\"\r\n"
        "FILE side b.wav WAVE\r\n"
        "  TRACK AA AUDIO\r\n"
        "    INDEX 01 00:00:01\r\n"
        "GARBAGE \xFF\xFE\r\n"
        "FILE\r\n";  // no name: passed over

    // Times are minutes, seconds and frames of 1/75 second: 04:58:60 is 298 s + 60/75 = 298.8 s,
    // and 01:02:37 is 62 s + 37/75 = 62.493333333 s, cut off at the nanosecond. Index numbers stay
    // texts, so "1" and "01" are two different indexes. An empty PERFORMER is kept as "", apart
    // from a missing one.
    CueSheet expected;
    expected.title = "Unquoted Album Title";
    expected.performer = "Sheet Artist";
    expected.genre = "Ambient";
    expected.date = "1999";
    expected.files = {
        CueFile{"My Album.flac",
                {CueTrack{"01", "One", std::nullopt, {CueIndex{"01", ms(0)}}},
                 CueTrack{"02",
                          std::nullopt,
                          "",
                          {CueIndex{"00", core::Duration(298, 800'000'000)},
                           CueIndex{"01", ms(300'000)}}},
                 CueTrack{"03",
                          "Open quote",
                          std::nullopt,
                          {CueIndex{"01", core::Duration(62, 493'333'333)},
                           CueIndex{"1", ms(63'000)}}}}},
        CueFile{"side b.wav",
                {CueTrack{"AA", {}, {}, {CueIndex{"01", core::Duration(0, 13'333'333)}}}}},
    };
    EXPECT_EQ(parse_cue_text(text), expected);
    // The same from a file, read in 8 KiB pieces.
    TempFolder folder;
    const auto read = read_cue_sheet(folder.write("sheet.cue", text));
    // Stops before the dereference below if the file could not be read.
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, expected);
}

TEST(ParseCueText, SheetFieldsFollowTheCurrentFile) {
    // A TITLE before the first TRACK of a later FILE is the sheet's again; the last one wins.
    const CueSheet sheet = parse_cue_text(
        "TITLE \"First\"\nFILE a.wav WAVE\nTRACK 01 AUDIO\nTITLE \"Track\"\n"
        "FILE b.wav WAVE\nTITLE \"Second\"\nTRACK 02 AUDIO\n");
    // A new FILE ends the current track, so this TITLE falls back to the sheet and replaces
    // "First". Had the old track stayed current, "Track" would have been overwritten instead.
    EXPECT_EQ(sheet.title, "Second");
    ASSERT_EQ(sheet.files.size(), 2u);
    EXPECT_EQ(sheet.files[0].tracks[0].title, "Track");
    EXPECT_EQ(sheet.files[0].name, "a.wav");
}

TEST(ReadCueSheet, Failures) {
    TempFolder folder;
    // A file that cannot be opened gives the system's own error text behind a fixed prefix.
    const auto missing = read_cue_sheet(folder.path() / "none.cue");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(),
              "Failed to read CUE file: No such file or directory (os error 2)");

    // A directory exists, so it is reported as a parse error and not as a read error. The kind is
    // checked as well as the text because callers can tell the two apart by it.
    const auto directory = read_cue_sheet(folder.path());
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().kind(), CueError::Kind::Parse);
    EXPECT_EQ(directory.error().text(), "Failed to parse CUE file: not a regular file");
    // A pipe is refused at once instead of waiting for a writer.
    ASSERT_EQ(::mkfifo((folder.path() / "pipe.cue").c_str(), 0600), 0);
    const auto pipe = read_cue_sheet(folder.path() / "pipe.cue");
    ASSERT_FALSE(pipe);
    EXPECT_EQ(pipe.error().text(), "Failed to parse CUE file: not a regular file");

    // A line far too long to be a command is passed over without being kept.
    const std::string sheet = "TITLE \"" + std::string(200'000, 'x') + "\"\nFILE a.wav WAVE\n" +
                              std::string(100'000, '\0') + "\nTRACK 01 AUDIO\n";
    // The sheet has a 200,000-character TITLE and a line of 100,000 zero bytes. The parser must
    // find its place again at the next line end: the title stays unset, while the FILE and TRACK
    // lines after the long ones are still read.
    const auto long_lines = read_cue_sheet(folder.write("long.cue", sheet));
    ASSERT_TRUE(long_lines);
    EXPECT_EQ(long_lines->title, std::nullopt);
    ASSERT_EQ(long_lines->files.size(), 1u);
    EXPECT_EQ(long_lines->files[0].tracks.size(), 1u);
}

TEST(ResolveCueAudioFile, NamedFileThenStemWithEachExtension) {
    TempFolder folder;
    // Empty files are enough, since the lookup is about names and does not need audio in them.
    folder.write("album.flac", "");
    folder.write("x.ape", "");
    folder.write("x.flac", "");
    folder.write("named.wav", "");
    folder.write("sub/album.wav", "");  // never looked at for "sub\album.wav"
    const fs::path& dir = folder.path();
    // An exact match wins. For "album.wav", which is not in the folder, the stem "album" is tried
    // with other extensions and finds album.flac. Both x.ape and x.flac exist, so the result for
    // "x.wav" shows that ape is tried before flac.
    EXPECT_EQ(resolve_cue_audio_file(dir, "named.wav"), dir / "named.wav");
    EXPECT_EQ(resolve_cue_audio_file(dir, "album.wav"), dir / "album.flac");
    EXPECT_EQ(resolve_cue_audio_file(dir, "x.wav"), dir / "x.ape");
    // A backslash separates folders here just like a slash. When the named path does not exist,
    // its folders are dropped and the stem is looked for next to the sheet, which is why
    // sub/album.wav is not the answer.
    EXPECT_EQ(resolve_cue_audio_file(dir, "sub\\album.wav"), dir / "album.flac");
    EXPECT_EQ(resolve_cue_audio_file(dir, "other/album.mp3"), dir / "album.flac");
    EXPECT_EQ(resolve_cue_audio_file("/elsewhere", (dir / "named.wav").string()),
              dir / "named.wav");  // an absolute name stands for itself
    // The error names the full path of the file first asked for, not the last extension tried.
    const auto missing = resolve_cue_audio_file(dir, "gone.wav");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "Audio file not found: " + (dir / "gone.wav").string());
}

// Reads the sheet in `folder` with an audio reader that answers `audio`.
struct SheetRun {
    // The answer handed out on each read, a track or an error, so a test decides what the audio
    // file seems to contain.
    MetadataResult<Track> audio;
    // Lets a test prove that the audio is read once for the whole sheet, or not at all when the
    // sheet fails earlier.
    int reads = 0;

    std::expected<std::vector<Track>, CueTracksError> run(const TempFolder& folder,
                                                          const std::string& text) {
        const fs::path sheet = folder.write("sheet.cue", text);
        // The lambda captures this and is called while run is still going, so the counter and the
        // answer are alive. The 5 is the library id that the tracks must carry.
        return cue_to_virtual_tracks(sheet, 5, [this](const fs::path&, std::int64_t) {
            ++reads;
            return audio;
        });
    }
};

// The text tags and the year differ from anything in the test sheets, so a tag that slipped from
// the audio into a virtual track would show. The stream data, from sample rate to file size, is
// what the tracks do take over.
Track audio_record(core::Duration duration) {
    Track track;
    track.title = "Audio Title";
    track.artist = "Audio Artist";
    track.album = "Audio Album";
    track.year = 2020;
    track.genre = "Rock";
    track.duration = duration;
    track.sample_rate = 44100;
    track.bit_depth = 16;
    track.channels = 2;
    track.bitrate = 900;
    track.codec = "FLAC";
    track.file_size = 12345;
    track.modified_at = 99;
    return track;
}

// The part of a virtual track that depends on its neighbours. end_ms is empty for the last track,
// which runs to the end of the audio, and duration is kept apart because it is finer than the
// milliseconds.
struct Range {
    std::uint32_t number;
    std::string title;
    std::uint64_t start_ms;
    std::optional<std::uint64_t> end_ms;
    core::Duration duration;

    // Needed by EXPECT_EQ on whole vectors. It compares all members, so a wrong title fails the
    // same check as a wrong time.
    bool operator==(const Range&) const = default;
};

std::vector<Range> ranges(const std::vector<Track>& tracks) {
    std::vector<Range> out;
    for (const Track& track : tracks) {
        // A missing number or start turns into 0 here. RecordFields compares whole records and so
        // covers the difference between missing and 0.
        out.push_back(Range{track.cue_track_number.value_or(0), track.title,
                            track.cue_start_ms.value_or(0), track.cue_end_ms, track.duration});
    }
    return out;
}

TEST(CueToVirtualTracks, RangesAndNumbers) {
    struct Case {
        const char* name;
        std::string sheet;
        std::vector<Range> expected;
    };
    // Each track ends where the next one's INDEX 01 starts, and the last ends with the 600 s of
    // audio. Milliseconds are cut off, but durations come from the exact times: frames 1 and 74
    // give 13 and 986 ms, yet a duration of 73/75 s = 0.973333333 s. A successor that starts
    // earlier gives a duration of zero instead of a negative one, while an end beyond the audio is
    // kept, as with the 1,190 s of track 2 in the last case.
    const Case cases[] = {
        {"the pregap belongs to the track before",
         "FILE a.flac WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK 02 AUDIO\n"
         "INDEX 00 04:58:60\nINDEX 01 05:00:00\n",
         {{1, "Track 1", 0, 300'000, ms(300'000)}, {2, "Track 2", 300'000, {}, ms(300'000)}}},
        {"frames at 75 per second, truncated",
         "FILE a.flac WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:01\nTRACK 02 AUDIO\nINDEX 01 "
         "00:00:74\nTRACK 03 AUDIO\nINDEX 01 01:02:37\n",
         {{1, "Track 1", 13, 986, core::Duration(0, 973'333'333)},
          {2, "Track 2", 986, 62'493, core::Duration(61, 506'666'667)},
          {3, "Track 3", 62'493, {}, core::Duration(537, 506'666'667)}}},
        {"a number that is no number is the position",
         "FILE a.flac WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK +2 AUDIO\nINDEX 01 "
         "00:01:00\nTRACK AA AUDIO\nINDEX 01 00:02:00\n",
         {{1, "Track 1", 0, 1000, ms(1000)},
          {2, "Track 2", 1000, 2000, ms(1000)},
          {3, "Track 3", 2000, {}, ms(598'000)}}},
        {"only the first FILE",
         "FILE a.flac WAVE\nTRACK 01 AUDIO\nTITLE \"A\"\nINDEX 01 00:00:00\nFILE b.flac "
         "WAVE\nTRACK 02 AUDIO\nINDEX 01 00:00:00\n",
         {{1, "A", 0, {}, ms(600'000)}}},
        {"an earlier successor and a start past the end last zero",
         "FILE a.flac WAVE\nTRACK 01 AUDIO\nINDEX 01 00:30:00\nTRACK 02 AUDIO\nINDEX 01 "
         "00:10:00\nTRACK 03 AUDIO\nINDEX 01 20:00:00\n",
         {{1, "Track 1", 30'000, 10'000, core::Duration::zero()},
          {2, "Track 2", 10'000, 1'200'000, ms(1'190'000)},
          {3, "Track 3", 1'200'000, {}, core::Duration::zero()}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        // The file must exist for the sheet to resolve, but it may be empty, since the reader
        // passed in answers for it.
        folder.write("a.flac", "");
        SheetRun run{audio_record(ms(600'000))};
        const auto tracks = run.run(folder, c.sheet);
        ASSERT_TRUE(tracks) << tracks.error().text();
        EXPECT_EQ(ranges(*tracks), c.expected);
        // One read serves all tracks of the sheet, however many there are.
        EXPECT_EQ(run.reads, 1);
    }
}

TEST(CueToVirtualTracks, RecordFields) {
    TempFolder folder;
    // The sheet below names disc.wav, and just disc.flac exists. The tracks must carry the path of
    // the file that was found, not the name in the sheet.
    const fs::path audio = folder.write("disc.flac", "");
    const fs::path sheet = folder.write(
        "sheet.cue",
        "PERFORMER \"Band\"\nTITLE \"Record\"\nREM DATE 1999\nREM GENRE Jazz\n"
        "FILE \"disc.wav\" WAVE\nTRACK 01 AUDIO\nTITLE \"Opening\"\nPERFORMER \"Guest\"\n"
        "INDEX 01 00:00:00\nTRACK 02 AUDIO\nINDEX 01 00:01:00\n");
    // Gives the sheet a known time that differs from the 99 in the audio record. SheetRun cannot
    // be used for this part, because it writes the sheet and reads it in one call, leaving no
    // moment to set the time.
    testing::set_mtime(sheet, 1'600'000'000);
    const auto tracks = cue_to_virtual_tracks(sheet, 5, [](const fs::path&, std::int64_t) {
        return MetadataResult<Track>(audio_record(ms(3000)));
    });
    ASSERT_TRUE(tracks) << tracks.error().text();
    ASSERT_EQ(tracks->size(), 2u);

    // The whole record is compared, so a field not set here must still have its default in the
    // result.
    Track first;
    first.path = audio;
    first.title = "Opening";
    first.artist = "Guest";
    first.album = "Record";
    first.album_artist = "Band";
    first.track_number = 1;
    // No line of the sheet gives a disc number, so 1 is what a virtual track gets.
    first.disc_number = 1;
    first.duration = ms(1000);
    first.sample_rate = 44100;
    first.bit_depth = 16;
    first.channels = 2;
    first.bitrate = 900;
    first.codec = "FLAC";
    first.file_size = 12345;
    first.library_id = 5;
    first.modified_at = 1'600'000'000;  // the sheet's, not the audio file's
    first.cue_sheet_path = sheet;
    first.cue_track_number = 1;
    first.cue_start_ms = 0;
    first.cue_end_ms = 1000;
    EXPECT_EQ((*tracks)[0], first);

    // A copy, so the lines below are the full list of differences between the two tracks. The
    // album artist stays "Band" in both, even where the first track has its own performer.
    Track second = first;
    second.title = "Track 2";
    second.artist = "Band";  // the sheet's performer
    second.track_number = 2;
    // The 3000 ms of audio less the start at 1000 ms. Being last, the track has no end of its own.
    second.duration = ms(2000);
    second.cue_track_number = 2;
    second.cue_start_ms = 1000;
    second.cue_end_ms = std::nullopt;
    EXPECT_EQ((*tracks)[1], second);

    // Without any PERFORMER, no artist at all: the audio file's tags are not used.
    SheetRun run{audio_record(ms(3000))};
    // Writes a new sheet.cue over the earlier one in the same folder. It has no PERFORMER and no
    // TITLE or REM lines, so the values checked below could come from the audio record alone.
    const auto bare = run.run(folder, "FILE disc.flac WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n");
    ASSERT_TRUE(bare);
    EXPECT_EQ((*bare)[0].artist, std::nullopt);
    EXPECT_EQ((*bare)[0].album_artist, std::nullopt);
    EXPECT_EQ((*bare)[0].album, std::nullopt);
    EXPECT_EQ((*bare)[0].year, std::nullopt);
    EXPECT_EQ((*bare)[0].genre, std::nullopt);
}

TEST(CueToVirtualTracks, FailuresInTheirOrder) {
    struct Case {
        const char* name;
        std::string sheet;
        std::string error;
    };
    // The cases fix the order of the checks: a FILE line first, then the audio file, then each
    // track's INDEX 01, and the number of tracks last. Thus gone.flac is reported although its
    // track has no index either. Within a time, seconds are checked before frames, so 99:99:99
    // complains about the seconds, and 99 minutes are accepted.
    const Case cases[] = {
        {"no FILE", "TITLE \"x\"\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n",
         "No audio file specified in CUE sheet"},
        {"a FILE line that cannot be read", "FILE \"caf\xE9.flac\" WAVE\nTRACK 01 AUDIO\n",
         "No audio file specified in CUE sheet"},
        {"audio before indexes", "FILE gone.flac WAVE\nTRACK 01 AUDIO\n", "Audio file not found: "},
        {"INDEX 1 is not INDEX 01",
         "FILE a.flac WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK 02 AUDIO\nINDEX 1 00:01:00\n",
         "Failed to parse CUE file: Track 02 has no INDEX 01"},
        {"frames out of range",
         "FILE a.flac WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK 02 AUDIO\nINDEX 01 00:10:99\n",
         "Failed to parse CUE file: Track 02 has no readable INDEX 01: bad time \"00:10:99\" "
         "(frames must be 0 to 74)"},
        {"seconds out of range", "FILE a.flac WAVE\nTRACK 01 AUDIO\nINDEX 01 99:99:99\n",
         "Failed to parse CUE file: Track 01 has no readable INDEX 01: bad time \"99:99:99\" "
         "(seconds must be 0 to 59)"},
        {"not a time", "FILE a.flac WAVE\nTRACK 01 AUDIO\nINDEX 01 1:2\n",
         "Failed to parse CUE file: Track 01 has no readable INDEX 01: bad time \"1:2\" (not "
         "mm:ss:ff)"},
        {"indexes before the track count", "FILE a.flac WAVE\n", "No tracks found in CUE sheet"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        folder.write("a.flac", "");
        SheetRun run{audio_record(ms(1000))};
        const auto tracks = run.run(folder, c.sheet);
        ASSERT_FALSE(tracks);
        // Compares the beginning alone, because the message about a missing audio file goes on
        // with the path of the temporary folder.
        EXPECT_THAT(tracks.error().text(), ::testing::StartsWith(c.error));
        // All failures in the table are found from the sheet and the folder, before the audio is
        // read.
        EXPECT_EQ(run.reads, 0);
    }

    TempFolder folder;
    folder.write("a.flac", "");
    // The sheet below is valid, so this is the failure that comes after all the others: the reader
    // is reached and refuses the file.
    SheetRun run{std::unexpected(MetadataError::unsupported_format())};
    const auto unreadable =
        run.run(folder, "FILE a.flac WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n");
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().text(), "Unsupported format");
    // The reader's error is passed on in its own type inside the variant, so a caller can tell it
    // from a fault in the sheet.
    EXPECT_TRUE(std::holds_alternative<MetadataError>(unreadable.error().error()));

    // Called without a reader. The sheet is missing, so the call fails before one is needed, with
    // the same text that read_cue_sheet gives.
    const auto no_sheet = cue_to_virtual_tracks(folder.path() / "none.cue", 1);
    ASSERT_FALSE(no_sheet);
    EXPECT_EQ(no_sheet.error().text(),
              "Failed to read CUE file: No such file or directory (os error 2)");
}

TEST(CueToVirtualTracks, RepeatedNumbersAreKeptAndWarned) {
    TempFolder folder;
    folder.write("a.flac", "");
    SheetRun run{audio_record(ms(3000))};
    // Has to exist before the run, since it can collect just what is logged while it is alive.
    const Capture capture;
    const auto tracks = run.run(folder,
                                "FILE a.flac WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK 01 "
                                "AUDIO\nINDEX 01 00:01:00\n");
    ASSERT_TRUE(tracks);
    // The second track keeps the number 1 from the sheet. A repeated number is not replaced by the
    // position, unlike one that is no number at all.
    EXPECT_THAT(*tracks, ElementsAre(Field(&Track::cue_track_number, 1u),
                                     Field(&Track::cue_track_number, 1u)));
    EXPECT_TRUE(logged(capture, Level::Warn, "kestu_library::scanner",
                       "lists track number 1 more than once"));
}

TEST(CueToVirtualTracks, FixtureSheets) {
    TempFolder folder;
    // The audio file named by missing-file.cue is left out on purpose for the last check. For
    // multi-file.cue the first side is enough, because just the first FILE of a sheet is used.
    for (const char* name : {"album.cue", "album.flac", "latin1.cue", "multi-file.cue",
                             "side-a.flac", "missing-file.cue"}) {
        copy_fixture(folder, std::string("cue/") + name, name);
    }
    // No reader is passed here, so the length, codec and size come from the real FLAC file through
    // the default one.
    const auto album = cue_to_virtual_tracks(folder.path() / "album.cue", 2);
    ASSERT_TRUE(album) << album.error().text();
    EXPECT_EQ(ranges(*album), (std::vector<Range>{{1, "First Part", 0, 1000, ms(1000)},
                                                  {2, "Second Part", 1000, 2000, ms(1000)},
                                                  {3, "Third Part", 2000, {}, ms(1000)}}));
    // A track's own PERFORMER comes before the sheet's. The third track has none and falls back to
    // the sheet's.
    EXPECT_EQ((*album)[1].artist, "Guest Artist");
    EXPECT_EQ((*album)[2].artist, "Cue Artist");
    EXPECT_EQ((*album)[2].album, "Cue Album");
    EXPECT_EQ((*album)[2].codec, "FLAC");
    // The size is that of the whole audio file, the same for each of its tracks, and not a share
    // by duration.
    EXPECT_EQ((*album)[2].file_size, fs::file_size(folder.path() / "album.flac"));
    EXPECT_EQ((*album)[2].path, folder.path() / "album.flac");

    // Titles in Latin-1 are passed over.
    const auto latin1 = cue_to_virtual_tracks(folder.path() / "latin1.cue", 2);
    ASSERT_TRUE(latin1);
    // With their TITLE lines passed over, the tracks are named by number, and the times are not
    // affected. The sheet's own title is lost in the same way, so the album is empty too.
    EXPECT_EQ(ranges(*latin1), (std::vector<Range>{{1, "Track 1", 0, 1000, ms(1000)},
                                                   {2, "Track 2", 1000, {}, ms(2000)}}));
    EXPECT_EQ((*latin1)[0].album, std::nullopt);

    const auto sides = cue_to_virtual_tracks(folder.path() / "multi-file.cue", 2);
    ASSERT_TRUE(sides);
    // The tracks of the second side do not appear, and the last one listed runs to the end of the
    // first side's audio.
    EXPECT_EQ(ranges(*sides), (std::vector<Range>{{1, "Side A One", 0, 1000, ms(1000)},
                                                  {2, "Side A Two", 1000, {}, ms(1000)}}));

    const auto missing = cue_to_virtual_tracks(folder.path() / "missing-file.cue", 2);
    ASSERT_FALSE(missing);
    // The name is joined to the sheet's folder, so the message shows where the file was expected.
    EXPECT_EQ(missing.error().text(),
              "Audio file not found: " + (folder.path() / "not-here.flac").string());
}

}  // namespace
}  // namespace kestu::library
