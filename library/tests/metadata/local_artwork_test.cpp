// Covers beside the music and pictures embedded in its tags.

#include "library/metadata/local_artwork.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <taglib/apetag.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4coverart.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/wavpackfile.h>
#include <taglib/xiphcomment.h>

#include <optional>
#include <string>
#include <vector>

#include "metadata/metadata_testing.hpp"

namespace kestu::library {
namespace {

using namespace testing;
namespace fs = std::filesystem;

using Bytes = std::vector<std::uint8_t>;

// Passing the length keeps NUL bytes inside the image, which a plain C string would be cut at. An
// empty vector gives an empty ByteVector, which the empty-picture case below depends on.
TagLib::ByteVector byte_vector(const Bytes& bytes) {
    return TagLib::ByteVector(reinterpret_cast<const char*>(bytes.data()),
                              static_cast<unsigned>(bytes.size()));
}

// Each name in the table is tried as written and then in upper case before the next name gets its
// turn. So FOLDER.JPG wins over folder.jpeg, the later name, but cover.jpeg wins over COVER.JPEG,
// the same name. Rows that hold two names differing only in case need a case-sensitive file
// system.
TEST(FindFolderCover, NamesInTableOrderAsWrittenThenUpperCase) {
    struct Case {
        const char* name;
        std::vector<std::string> files;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"the table decides, not the extension", {"folder.jpg", "cover.png"}, "cover.png"},
        {"upper case", {"COVER.JPG"}, "COVER.JPG"},
        {"as written before upper case", {"COVER.JPEG", "cover.jpeg"}, "cover.jpeg"},
        {"a name before the next name's forms", {"FOLDER.JPG", "folder.jpeg"}, "FOLDER.JPG"},
        {"mixed case is neither try", {"Cover.jpg", "Folder.PNG"}, std::nullopt},
        {"last name", {"ARTWORK.PNG", "notes.txt"}, "ARTWORK.PNG"},
        {"nothing", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own folder, since a cover left from an earlier row could win over the
        // expected one.
        TempFolder folder;
        for (const std::string& file : c.files) {
            folder.write(file, "x");
        }
        const auto found = find_folder_cover(folder.path());
        if (c.expected) {
            EXPECT_EQ(found, folder.path() / *c.expected);
        } else {
            EXPECT_EQ(found, std::nullopt);
        }
    }
}

TEST(FindFolderCover, OnlyFilesThroughLinks) {
    TempFolder folder;
    fs::create_directory(folder.path() / "cover.jpg");  // a folder is no image
    EXPECT_EQ(find_folder_cover(folder.path()), std::nullopt);
    // The folder named cover.jpg is still there, so this shows that a match which is no file is
    // passed over and the search goes on.
    folder.write("folder.png", "x");
    EXPECT_EQ(find_folder_cover(folder.path()), folder.path() / "folder.png");

    TempFolder links;
    fs::create_symlink(links.path() / "missing.png", links.path() / "cover.jpg");  // broken
    // The target is a real image, so the link counts as a file; the result names the link itself
    // and not what it points to.
    fs::create_symlink(fixture("tags/cover.png"), links.path() / "cover.png");
    EXPECT_EQ(find_folder_cover(links.path()), links.path() / "cover.png");

    // A folder that cannot be listed gives an empty result, not an exception.
    EXPECT_EQ(find_folder_cover(folder.path() / "no-such-folder"), std::nullopt);
}

// The pictures are compared byte for byte with the image files, so extraction must not convert or
// trim them.
TEST(ExtractEmbeddedCover, FixturePictures) {
    EXPECT_EQ(extract_embedded_cover(fixture("tags/cover.flac")),
              read_bytes(fixture("tags/cover.png")));
    EXPECT_EQ(extract_embedded_cover(fixture("tags/cover.mp3")),
              read_bytes(fixture("tags/cover.jpg")));
    // Files without pictures, damaged files, a bare image and a missing file all give the same
    // empty result; a caller cannot tell from it why there is no cover.
    for (const char* none :
         {"tags/tagged.flac", "tags/tagged-id3v24.mp3", "formats/wav-s16.wav", "formats/wma.wma",
          "bad/text.wav", "bad/empty.flac", "tags/cover.png", "no/such/file.flac"}) {
        EXPECT_EQ(extract_embedded_cover(fixture(none)), std::nullopt) << none;
    }
}

TEST(ExtractEmbeddedCover, PicturesWrittenPerFormat) {
    const Bytes png = read_bytes(fixture("tags/cover.png"));
    const Bytes jpg = read_bytes(fixture("tags/cover.jpg"));
    TempFolder folder;
    {
        const fs::path file = copy_fixture(folder, "tags/tagged.m4a", "covr.m4a");
        {
            TagLib::MP4::File mp4(file.c_str());
            TagLib::MP4::CoverArtList covers;
            // Two different images are stored, PNG first, so the expected result shows that the
            // first in the list is taken.
            covers.append(TagLib::MP4::CoverArt(TagLib::MP4::CoverArt::PNG, byte_vector(png)));
            covers.append(TagLib::MP4::CoverArt(TagLib::MP4::CoverArt::JPEG, byte_vector(jpg)));
            mp4.tag()->setItem("covr", covers);
            ASSERT_TRUE(mp4.save());
        }  // closed, so everything written is in the file
        EXPECT_EQ(extract_embedded_cover(file), png);
    }
    {
        const fs::path file = copy_fixture(folder, "formats/opus.opus", "picture.opus");
        {
            TagLib::Ogg::Opus::File opus(file.c_str());
            // The tag takes ownership of the picture in addPicture and frees it with itself, so it
            // must not be deleted here.
            auto* picture = new TagLib::FLAC::Picture;
            picture->setType(TagLib::FLAC::Picture::FrontCover);
            picture->setMimeType("image/jpeg");
            picture->setData(byte_vector(jpg));
            opus.tag()->addPicture(picture);
            ASSERT_TRUE(opus.save());
        }
        EXPECT_EQ(extract_embedded_cover(file), jpg);
    }
    {
        // The APE cover item: a file name, a NUL, then the image.
        const fs::path file = copy_fixture(folder, "formats/wavpack.wv", "cover.wv");
        {
            TagLib::WavPack::File wavpack(file.c_str());
            // The ByteVector made from a C string leaves out the closing NUL, so the separator is
            // added by hand. A PNG holds NUL bytes of its own, so the reader must split at the
            // first one only.
            TagLib::ByteVector item("cover.png");
            item.append('\0');
            item.append(byte_vector(png));
            // The argument true creates the APE tag if the file has none; without it the call
            // could return null.
            wavpack.APETag(true)->setData("Cover Art (Front)", item);
            ASSERT_TRUE(wavpack.save());
        }
        EXPECT_EQ(extract_embedded_cover(file), png);
    }
}

// An MP3 whose ID3v2 tag holds `pictures` (type, bytes) in order, with an APE tag holding a cover
// when `ape_cover` is set.
fs::path mp3_with(
    const TempFolder& folder, const std::string& name,
    const std::vector<std::pair<TagLib::ID3v2::AttachedPictureFrame::Type, Bytes>>& pictures,
    const std::optional<Bytes>& ape_cover, bool keep_id3v2 = true) {
    const fs::path file = copy_fixture(folder, "tags/tagged-id3v24.mp3", name);
    // Closed on return, so everything written is in the file.
    TagLib::MPEG::File mp3(file.c_str());
    for (const auto& [type, bytes] : pictures) {
        auto* frame = new TagLib::ID3v2::AttachedPictureFrame;
        frame->setType(type);
        frame->setMimeType("image/png");
        frame->setPicture(byte_vector(bytes));
        // The tag owns the frame from here on. Frames are added in the order of `pictures`, which
        // the test of the first picture relies on.
        mp3.ID3v2Tag(true)->addFrame(frame);
    }
    // A mask of the tags to write. The save also strips tags the mask leaves out, so APE must be
    // added to it for the cover to reach the file.
    int tags = TagLib::MPEG::File::ID3v2;
    if (ape_cover) {
        TagLib::ByteVector item("c.png");
        item.append('\0');
        item.append(byte_vector(*ape_cover));
        mp3.APETag(true)->setData("Cover Art (Front)", item);
        tags |= TagLib::MPEG::File::APE;
    }
    EXPECT_TRUE(mp3.save(tags));
    // This comes after the save because the mask includes ID3v2 and the save would write that tag
    // back. What remains is a file with the APE tag alone.
    if (!keep_id3v2) {
        EXPECT_TRUE(mp3.strip(TagLib::MPEG::File::ID3v2));
    }
    return file;
}

TEST(ExtractEmbeddedCover, OnlyTheChosenTagsFirstPicture) {
    using Type = TagLib::ID3v2::AttachedPictureFrame::Type;
    // The two byte strings start like a PNG and a JPEG but are no complete images, so they come
    // back only if the data is passed through without decoding. They differ, which shows which
    // picture was chosen.
    const Bytes back = {0x89, 0x50, 0x4E, 0x47, 1};
    const Bytes front = {0xFF, 0xD8, 0xFF, 2};
    TempFolder folder;
    // Whatever its type, the first picture.
    EXPECT_EQ(extract_embedded_cover(mp3_with(
                  folder, "two.mp3", {{Type::BackCover, back}, {Type::FrontCover, front}}, {})),
              back);
    // The ID3v2 tag is the MP3's own; a picture in its APE tag is not looked at.
    EXPECT_EQ(extract_embedded_cover(mp3_with(folder, "ape.mp3", {}, front)), std::nullopt);
    // Without the ID3v2 tag, the APE tag is the first tag.
    EXPECT_EQ(extract_embedded_cover(mp3_with(folder, "only-ape.mp3", {}, front, false)), front);
    // Empty picture data is a picture.
    EXPECT_EQ(extract_embedded_cover(mp3_with(folder, "empty.mp3", {{Type::FrontCover, {}}}, {})),
              Bytes{});
}

// Four leading bytes decide, and whatever does not match them is called jpg, even a GIF or no data
// at all.
TEST(CoverExtension, PngMagicElseJpg) {
    EXPECT_EQ(cover_extension({0x89, 0x50, 0x4E, 0x47, 0x0D}), "png");
    EXPECT_EQ(cover_extension({0x89, 0x50, 0x4E, 0x47}), "png");
    // One byte short of the magic: the length has to be checked before the comparison, or it would
    // read past the end.
    EXPECT_EQ(cover_extension({0x89, 0x50, 0x4E}), "jpg");
    EXPECT_EQ(cover_extension({0xFF, 0xD8, 0xFF}), "jpg");
    EXPECT_EQ(cover_extension({'G', 'I', 'F', '8', '9', 'a'}), "jpg");
    EXPECT_EQ(cover_extension({}), "jpg");
}

}  // namespace
}  // namespace kestu::library
