// A scan of the fixture library with the real readers: every container, CUE sheets with their
// audio, nested album folders with cover files, an embedded cover, and a folder of damaged files.
// Nothing may be lost: every audio file the walk finds ends as a track, under a CUE sheet, or in
// the failure list with its error. A second scan of the unchanged tree reads no stored file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/log_testing.hpp"
#include "base/testing/file_bytes.hpp"
#include "decoder/ffmpeg/loader.hpp"
#include "library/scanner/scanner.hpp"
#include "library/tests/matchers.hpp"
#include "scan_support.hpp"

namespace kestu::library {
namespace {

using namespace testing;
namespace fs = std::filesystem;

class FixtureScanTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // WMA is read through FFmpeg; the damaged files fail through it too.
        ASSERT_TRUE(decoder::ffmpeg::auto_detect_ffmpeg().available);
    }

    void SetUp() override {
        const char* fixtures = std::getenv("KESTU_FIXTURES");
        ASSERT_NE(fixtures, nullptr) << "KESTU_FIXTURES is not set";
        fixtures_ = fixtures;
        root_ = dir_.path() / "music";
        fs::create_directories(root_);
        for (const char* folder : {"formats", "tags", "cue", "bad", "library"}) {
            fs::copy(fixtures_ / folder, root_ / folder, fs::copy_options::recursive);
        }
        // A picture embedded in a file whose folder has no cover image, in an album of its own.
        const fs::path embedded = root_ / "embedded" / "only.flac";
        fs::create_directories(embedded.parent_path());
        fs::copy_file(fixtures_ / "tags" / "cover.flac", embedded);
        const std::string retag = "metaflac --remove-tag=ALBUM --set-tag='ALBUM=Embedded Only' '" +
                                  embedded.string() + "'";
        ASSERT_EQ(std::system(retag.c_str()), 0);

        db_ = testing::open_shared(dir_.path() / "library.db");
        scanner_.db = db_;
        scanner_.cancel_flag = std::make_shared<std::atomic<bool>>(false);
        cache_ = dir_.path() / "artwork_cache";
    }

    ScanResult scan(testing::CountingReader& reader) {
        scanner_.read_file = reader.reader();
        ScanResult result = parallel_scan(scanner_, root_, nullptr);
        scan_album_artwork(scanner_, cache_);
        return result;
    }

    std::string relative(const fs::path& path) const {
        return path.lexically_relative(root_).string();
    }

    fs::path fixtures_;
    testing::TempFolder dir_;
    fs::path root_;
    fs::path cache_;
    std::shared_ptr<Database> db_;
    Scanner scanner_;
};

TEST_F(FixtureScanTest, EveryFileEndsAsATrackOrAsAReportedFailure) {
    testing::CountingReader reader;
    log::testing::Capture capture("info");
    const ScanResult result = scan(reader);
    const auto tracks = testing::must(db_->get_tracks(std::nullopt), "tracks");

    std::set<std::string> plain;
    std::map<std::string, int> virtual_tracks;
    for (const Track& track : tracks) {
        if (track.cue_track_number) {
            ++virtual_tracks[relative(track.path)];
        } else {
            EXPECT_TRUE(plain.insert(relative(track.path)).second) << track.path;
        }
    }
    std::map<std::string, std::string> failed;
    for (const ScanFailure& failure : result.progress.failures) {
        failed[relative(failure.path)] = failure.error;
    }

    // The damaged files fail with the reader's error; a truncated file whose headers are intact
    // still gives its track.
    EXPECT_THAT(failed,
                UnorderedElementsAre(
                    ::testing::Pair("bad/empty.flac", StartsWith("Failed to parse audio file: ")),
                    ::testing::Pair("bad/random.mp3", StartsWith("Failed to parse audio file: ")),
                    ::testing::Pair("bad/text.wav", StartsWith("Failed to parse audio file: "))));
    EXPECT_TRUE(plain.contains("bad/truncated.flac"));
    EXPECT_EQ(result.progress.files_failed, 3U);

    // The audio files of the sheets hold virtual tracks only.
    EXPECT_EQ(virtual_tracks,
              (std::map<std::string, int>{{"cue/album.flac", 3},
                                          {"cue/side-a.flac", 2},
                                          {"library/Beta Artist/Live Set/live.flac", 3}}));
    EXPECT_TRUE(capture.contains("Failed to process CUE file " +
                                 (root_ / "cue/missing-file.cue").string() +
                                 ": Audio file not found: "));

    // Every audio file the walk found is accounted for exactly once.
    for (const fs::path& path : result.audio_files) {
        const std::string name = relative(path);
        const int places = static_cast<int>(plain.contains(name)) +
                           static_cast<int>(virtual_tracks.contains(name)) +
                           static_cast<int>(failed.contains(name));
        EXPECT_EQ(places, 1) << name;
    }
    EXPECT_EQ(result.audio_files.size(), 55U);
    EXPECT_EQ(result.progress.files_found, 5U + 55U - 3U);  // sheets, and files left to read
    EXPECT_EQ(result.progress.files_added, plain.size());
    EXPECT_EQ(reader.calls(), 52);

    // Every extension is stored, with the codec of its container.
    const std::map<std::string, std::string> codecs = {
        {"formats/flac-s16.flac", "FLAC"}, {"formats/opus.opus", "Opus"},
        {"formats/aiff-s16.aiff", "AIFF"}, {"formats/aif-s24.aif", "AIFF"},
        {"formats/mp3-cbr.mp3", "MP3"},    {"formats/m4a-alac.m4a", "ALAC/AAC"},
        {"formats/aac-adts.aac", "AAC"},   {"formats/ogg-vorbis.ogg", "Vorbis"},
        {"formats/wav-s16.wav", "WAV"},    {"formats/ape-silence.ape", "APE"},
        {"formats/wavpack.wv", "WavPack"}};
    for (const Track& track : tracks) {
        if (auto codec = codecs.find(relative(track.path)); codec != codecs.end()) {
            EXPECT_EQ(track.codec, codec->second) << track.path;
        }
    }
    EXPECT_TRUE(plain.contains("formats/wma.wma"));
    for (const auto& [name, codec] : codecs) {
        EXPECT_TRUE(plain.contains(name)) << name;
    }
}

TEST_F(FixtureScanTest, AlbumsArtistsAndCovers) {
    testing::CountingReader reader;
    scan(reader);

    std::map<std::string, std::optional<std::string>> artwork;
    std::map<std::string, std::int64_t> album_ids;
    const auto albums = testing::must(db_->get_albums(), "albums");
    for (const Album& album : albums) {
        const std::string key = album.title + " / " + album.artist_name.value_or("-");
        album_ids[key] = album.id;
        artwork[key] =
            album.artwork_path ? std::optional(album.artwork_path->string()) : std::nullopt;
    }
    const std::string embedded =
        (cache_ / fmt::format("album_{}.png", album_ids["Embedded Only / Tag Album Artist"]))
            .string();
    EXPECT_EQ(artwork,
              (std::map<std::string, std::optional<std::string>>{
                  {"Café Sessions / Tag Album Artist", (root_ / "tags/cover.jpg").string()},
                  {"Compilation / Various Artists", std::nullopt},
                  {"Cue Album / Cue Artist", std::nullopt},
                  {"Embedded Only / Tag Album Artist", embedded},
                  {"First Album / Alpha Artist",
                   (root_ / "library/Alpha Artist/First Album/cover.jpg").string()},
                  {"Live Set / Beta Artist", std::nullopt},
                  {"Second Album / Alpha Artist",
                   (root_ / "library/Alpha Artist/Second Album/folder.png").string()},
                  {"Two Sides / Cue Artist", std::nullopt}}));
    EXPECT_EQ(base::testing::file_text(embedded),
              base::testing::file_text(fixtures_ / "tags/cover.png"));

    std::vector<std::string> artists;
    for (const Artist& artist : testing::must(db_->get_artists(), "artists")) {
        artists.push_back(artist.name);
    }
    EXPECT_THAT(artists,
                UnorderedElementsAre("Alpha Artist", "Beta Artist", "Cue Artist", "Delta", "Gamma",
                                     "Guest Artist", "Tag Album Artist", "Tag Artist",
                                     "Various Artists"));

    const auto live =
        testing::must(db_->get_tracks_by_album(album_ids["Live Set / Beta Artist"]), "live set");
    std::vector<std::string> ranges;
    for (const Track& track : live) {
        ranges.push_back(fmt::format("{} {}-{}", track.title, track.cue_start_ms.value_or(0),
                                     track.cue_end_ms ? std::to_string(*track.cue_end_ms) : "end"));
    }
    EXPECT_THAT(ranges, ElementsAre("Intro 0-1000", "Jam 1000-2000", "Outro 2000-end"));
}

TEST_F(FixtureScanTest, ASecondScanOfTheUnchangedTreeReadsNoStoredFileAndChangesNothing) {
    testing::CountingReader first;
    const ScanResult before_result = scan(first);
    const auto tracks = testing::must(db_->get_tracks(std::nullopt), "tracks");
    const auto albums = testing::must(db_->get_albums(), "albums");

    testing::CountingReader second;
    const ScanResult again = scan(second);
    // Only the damaged files, which have no row, are tried again (and fail again).
    EXPECT_EQ(second.calls(), 3);
    EXPECT_EQ(again.progress.files_failed, 3U);
    EXPECT_EQ(again.progress.files_added, 0U);
    EXPECT_EQ(again.progress.files_updated, before_result.progress.files_added);
    EXPECT_EQ(testing::must(db_->get_tracks(std::nullopt), "tracks"), tracks);
    EXPECT_EQ(testing::must(db_->get_albums(), "albums"), albums);
}

}  // namespace
}  // namespace kestu::library
