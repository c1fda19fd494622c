// open_decoder's routing by extension, with Debian's FFmpeg loaded and with it absent.

#include "decoder/decoder_factory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/log_testing.hpp"
#include "decoder/ffmpeg/decoder.hpp"
#include "decoder/ffmpeg/loader.hpp"
#include "decoder/native_decoder.hpp"
#include "ffmpeg_testing.hpp"

namespace kestu::decoder {
namespace {

namespace fs = std::filesystem;
using core::AudioErrorKind;

using testing::fixture_path;

// Puts test inputs into the temporary folder under names the test picks, so that a file's
// extension and its content can disagree. Both helpers return the full path as a string, the form
// that open_decoder takes and quoted() expects.
class Files : public testing::TempFolder {
  public:
    // A copy of a fixture under another name.
    std::string copy(const std::string& fixture_name, const std::string& name) const {
        // Without an overwrite option copy_file throws when the target exists, so a name can be
        // used once per folder. Each row of the tables below therefore needs a file name of its
        // own.
        fs::copy_file(fixture_path(fixture_name), path() / name);
        return (path() / name).string();
    }
    std::string garbage(const std::string& name) const {
        // The unnamed stream closes at the end of this statement, so the text is in the file
        // before the path is handed out.
        std::ofstream(path() / name) << "not audio at all, just some text\n";
        return (path() / name).string();
    }
};

enum class Chosen { Ffmpeg, Native, Failed };

// Goes by the dynamic type of the returned object, so a test learns which decoder really holds the
// file and not just what the log claims. An object of neither type fails the test at the EXPECT
// and is still reported as Native.
Chosen chosen(const core::AudioResult<std::unique_ptr<core::AudioDecoder>>& opened) {
    if (!opened) {
        return Chosen::Failed;
    }
    if (dynamic_cast<const ffmpeg::FfmpegDecoder*>(opened->get()) != nullptr) {
        return Chosen::Ffmpeg;
    }
    EXPECT_NE(dynamic_cast<const NativeDecoder*>(opened->get()), nullptr);
    return Chosen::Native;
}

// The messages of the decoder choice, in order.
std::vector<std::string> choice_log(const log::testing::Capture& capture) {
    std::vector<std::string> lines;
    for (const auto& record : capture.records()) {
        // Records of other targets, such as the loader's, would shift the positions that the tests
        // compare.
        if (record.target == "kestu_decoder::decoder_factory") {
            lines.push_back(record.message);
        }
    }
    return lines;
}

bool mentions_ffmpeg(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        if (line.find("FFmpeg") != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::string quoted(const std::string& path) {
    return "\"" + path + "\"";
}

// The loaded set is shared by the whole process, so each test loads it and gives it up again. A
// test may unload halfway through: the second unload in TearDown then finds an empty slot, which
// stays empty.
class WithFfmpeg : public ::testing::Test {
  protected:
    void SetUp() override { testing::load_debian_ffmpeg(); }
    void TearDown() override { ffmpeg::unload_ffmpeg(); }
    Files temp_;
};

class WithoutFfmpeg : public ::testing::Test {
  protected:
    // An earlier test in the same process may have left a set loaded.
    void SetUp() override { ffmpeg::unload_ffmpeg(); }
    Files temp_;
};

// The name picks the first decoder while the content decides the codec: FLAC data named
// flac-inside.ape opens with FFmpeg and reports FLAC, and the same data named song.flac opens with
// the built-in decoder.
TEST_F(WithFfmpeg, RoutesByExtension) {
    struct Case {
        std::string fixture;
        std::string name;
        Chosen decoder;
        std::string codec;
    };
    // An empty codec leaves the reported codec unchecked. Track.APE and track.Wma show that letter
    // case does not matter, and .ape is a bare dot file, which counts as having no extension.
    const std::vector<Case> cases = {
        {"formats/wma.wma", "track.Wma", Chosen::Ffmpeg, "WMA"},
        {"formats/ape-silence.ape", "Track.APE", Chosen::Ffmpeg, "APE"},
        {"formats/flac-s16.flac", "flac-inside.ape", Chosen::Ffmpeg, "FLAC"},
        {"formats/m4a-aac.m4a", "song.m4a", Chosen::Ffmpeg, "AAC"},
        {"formats/wavpack.wv", "song.wv", Chosen::Ffmpeg, "WV"},
        {"formats/flac-s16.flac", "song.flac", Chosen::Native, "FLAC"},
        {"formats/m4a-aac.m4a", "song.mp4", Chosen::Native, ""},
        {"formats/wav-s16.wav", "song.wav", Chosen::Native, ""},
        {"formats/wav-s16.wav", "no-extension", Chosen::Native, ""},
        {"formats/flac-s16.flac", ".ape", Chosen::Native, "FLAC"},
        // The built-in decoder refuses Opus: the fallback plays it.
        {"formats/opus.opus", "song.opus", Chosen::Ffmpeg, "OPUS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = temp_.copy(c.fixture, c.name);
        // Made anew for each case and after the copy, so that front() and back() belong to this
        // one open.
        log::testing::Capture capture;
        const auto opened = open_decoder(path);
        // Has to be an ASSERT: the codec check below dereferences the result, which must not hold
        // an error by then.
        ASSERT_EQ(chosen(opened), c.decoder) << (opened ? "" : opened.error().text());
        if (!c.codec.empty()) {
            EXPECT_EQ((*opened)->format().codec, c.codec);
        }
        const std::vector<std::string> lines = choice_log(capture);
        ASSERT_FALSE(lines.empty());
        // These two extensions have a log line of their own, with the format in upper case.
        if (c.name == "song.m4a" || c.name == "song.wv") {
            const std::string shown = c.name == "song.m4a" ? "M4A" : "WV";
            EXPECT_EQ(lines.front(), "[DECODER] Using FFmpeg decoder for " + shown +
                                         " (workaround): " + quoted(path));
        } else if (c.decoder == Chosen::Ffmpeg && c.name != "song.opus") {
            EXPECT_EQ(lines.front(), "[DECODER] Using FFmpeg decoder for " + quoted(path));
        } else {
            // Everything else goes to the built-in decoder first.
            EXPECT_EQ(lines.front(), "[DECODER] Trying built-in decoder for " + quoted(path));
        }
        if (c.name == "song.opus") {
            EXPECT_EQ(lines.back(), "[DECODER] FFmpeg fallback succeeded for " + quoted(path));
        }
    }
}

// Garbage named song.m4a takes the longest route: FFmpeg first, then the built-in decoder, then
// FFmpeg once more as the fallback. The caller gets the error of the middle step.
TEST_F(WithFfmpeg, M4aFailingEverywhereAnswersTheBuiltInError) {
    const std::string path = temp_.garbage("song.m4a");
    log::testing::Capture capture;
    const auto opened = open_decoder(path);
    ASSERT_FALSE(opened);

    // With FFmpeg gone the built-in decoder alone answers, which gives the reference error. The
    // capture lives on, so both opens end up in one log.
    ffmpeg::unload_ffmpeg();
    const auto native_only = open_decoder(path);
    ASSERT_FALSE(native_only);
    EXPECT_EQ(opened.error(), native_only.error());

    const std::vector<std::string> lines = choice_log(capture);
    // Five lines from the first open and at least one from the second; the indexes below rely on
    // it.
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[0], "[DECODER] Using FFmpeg decoder for M4A (workaround): " + quoted(path));
    EXPECT_THAT(lines[1], ::testing::StartsWith(
                              "[DECODER] FFmpeg failed for m4a, trying built-in decoder: "));
    EXPECT_EQ(lines[2], "[DECODER] Trying built-in decoder for " + quoted(path));
    EXPECT_EQ(lines[3], "[DECODER] Built-in decoder failed for " + quoted(path) +
                            ", trying FFmpeg fallback: " + opened.error().text());
    EXPECT_THAT(lines[4], ::testing::StartsWith("[DECODER] FFmpeg fallback also failed: "));
    // Then the same file without FFmpeg: only the built-in decoder.
    EXPECT_EQ(lines[5], "[DECODER] Trying built-in decoder for " + quoted(path));
    EXPECT_FALSE(mentions_ffmpeg({lines.begin() + 5, lines.end()}));
}

// A broken WavPack file: "no built-in decoder" is no news once FFmpeg has tried, so FFmpeg's
// error is the answer; without FFmpeg the built-in text says which codec it is and who plays it.
TEST_F(WithFfmpeg, ACodecWithoutABuiltInDecoderAnswersTheFfmpegError) {
    const std::string path = (temp_.path() / "broken.wv").string();
    // The signature of a WavPack block followed by 60 bytes that form no usable one.
    std::ofstream(path, std::ios::binary) << "wvpk" << std::string(60, '\x01');
    const auto opened = open_decoder(path);
    ASSERT_FALSE(opened);
    // The reference error has to be fetched before the unload below; afterwards a direct open
    // would complain about the absent FFmpeg instead.
    const auto direct = ffmpeg::FfmpegDecoder::open(path);
    ASSERT_FALSE(direct);
    EXPECT_EQ(opened.error(), direct.error());

    ffmpeg::unload_ffmpeg();
    const auto native_only = open_decoder(path);
    ASSERT_FALSE(native_only);
    EXPECT_EQ(native_only.error().text(),
              "Unsupported audio format: WavPack has no built-in decoder; FFmpeg plays it "
              "(Settings → FFmpeg)");
}

// Unlike M4A, where the built-in error wins, a .wma name gets FFmpeg's own error back unchanged.
TEST_F(WithFfmpeg, ApeAndWmaAnswerTheFfmpegError) {
    const std::string path = temp_.garbage("broken.wma");
    const auto opened = open_decoder(path);
    ASSERT_FALSE(opened);
    const auto direct = ffmpeg::FfmpegDecoder::open(path);
    ASSERT_FALSE(direct);
    EXPECT_EQ(opened.error(), direct.error());
}

TEST_F(WithoutFfmpeg, ApeAndWmaNeedFfmpeg) {
    for (const auto& [name, shown] :
         {std::pair{"Track.APE", "APE"}, std::pair{"track.Wma", "WMA"}}) {
        // Both names get the same WMA data, yet Track.APE must be answered with "APE": the refusal
        // goes by the extension, put in upper case, and not by the content.
        const std::string path = temp_.copy("formats/wma.wma", name);
        const auto opened = open_decoder(path);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind(), AudioErrorKind::UnsupportedFormat);
        EXPECT_EQ(
            opened.error().text(),
            std::string("Unsupported audio format: ") + shown +
                " format requires FFmpeg. Install FFmpeg and configure the path in Settings → "
                "FFmpeg.");
    }
}

// Without FFmpeg even song.m4a goes straight to the built-in decoder, which can play it.
TEST_F(WithoutFfmpeg, EverythingElseGoesToTheBuiltInDecoder) {
    struct Case {
        std::string fixture;
        std::string name;
        bool opens;
    };
    const std::vector<Case> cases = {
        {"formats/m4a-aac.m4a", "song.m4a", true},
        {"formats/flac-s16.flac", "song.flac", true},
        {"formats/flac-s16.flac", ".ape", true},
        {"formats/wavpack.wv", "song.wv", false},  // WavPack is FFmpeg's
        {"formats/opus.opus", "song.opus", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = temp_.copy(c.fixture, c.name);
        log::testing::Capture capture;
        const auto opened = open_decoder(path);
        EXPECT_EQ(chosen(opened), c.opens ? Chosen::Native : Chosen::Failed);
        if (!c.opens) {
            // The built-in decoder opened directly gives the reference: its error must come
            // through open_decoder unchanged.
            const auto native = NativeDecoder::open(path);
            ASSERT_FALSE(native);
            EXPECT_EQ(opened.error(), native.error());
        }
        EXPECT_FALSE(mentions_ffmpeg(choice_log(capture)));
    }
}

}  // namespace
}  // namespace kestu::decoder
