// The page's files served from the embedded table (fallbacks, content types, exact bytes) and the
// local images of the asset scheme.
#include "app/shell/window/assets.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <utility>

#include "base/testing/file_bytes.hpp"
#include "base/testing/temp_folder.hpp"

namespace kestu::base::testing {
// Checks how the shell turns a request into bytes and a content type, first for the page's own
// files and then for local images. Page requests go through the embedded fixture table, and the
// answers are compared with the same files read from the source tree. Image requests are tested
// stage by stage: the path and the wanted size are taken from the URI, the type is told from the
// leading bytes, the file is read, and a large image is shrunk. The image tests use a temporary
// folder or build their pictures in memory.
extern const EmbeddedTable fixture_dist;
}

namespace kestu::app::shell {
namespace {

namespace fs = std::filesystem;
using base::testing::fixture_dist;

// The environment variable has to be set, because a null pointer cannot become a path. The key
// needs its leading slash, which is cut off here: joining an absolute "/index.html" would replace
// the folder in front of it instead of extending it.
std::string read_fixture(std::string_view key) {
    const fs::path file =
        fs::path(std::getenv("KESTU_SOURCE_DIR")) / "base/tests/dist_fixture" / key.substr(1);
    return base::testing::file_text(file);
}

TEST(PageFiles, FallbacksAndContentTypes) {
    struct Case {
        const char* request;
        const char* served;  // the fixture file answered
        const char* type;
    };
    // The rows also fix the order of the fallbacks: "/about" gets about.html and not the entry
    // document, so the appended forms have to be tried before giving up on "/index.html".
    const Case cases[] = {
        {"/", "/index.html", "text/html"},
        {"", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"/settings", "/index.html", "text/html"},         // not in the table: the entry document
        {"/library/albums/42", "/index.html", "text/html"},
        {"/about", "/about.html", "text/html"},            // ".html" appended
        {"/guide", "/guide/index.html", "text/html"},      // "/index.html" appended
        {"/guide/", "/guide/index.html", "text/html"},
        {"/assets/index-Fx7tQ2aB.js", "/assets/index-Fx7tQ2aB.js", "text/javascript"},
        {"/assets/index-Kp3wR9sD.css", "/assets/index-Kp3wR9sD.css", "text/css"},
        {"/assets/bytes.bin", "/assets/bytes.bin", "application/octet-stream"},
        {"/assets/empty.txt", "/assets/empty.txt", "text/plain"},
        {"/assets/%62ytes.bin", "/assets/bytes.bin", "application/octet-stream"},  // escapes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        auto served = serve_page_file(fixture_dist, c.request);
        // An assertion and not an expectation, since the lines below read the value, which does
        // not exist after an error.
        ASSERT_TRUE(served.has_value()) << served.error();
        EXPECT_EQ(served->content_type, c.type);
        EXPECT_EQ(served->bytes, read_fixture(c.served));  // byte for byte the build's output
    }
}

// The entry document is itself looked up in the table, so an empty table leaves no last resort.
// The error names the path that was requested, not the fallback.
TEST(PageFiles, NothingToFallBackToIsAnError) {
    const base::EmbeddedTable empty{std::span<const base::EmbeddedFile>{}};
    auto served = serve_page_file(empty, "/settings");
    ASSERT_FALSE(served.has_value());
    EXPECT_EQ(served.error(), "asset not found: /settings");
}

TEST(PageFiles, ContentTypeByExtension) {
    // The extension is compared without regard to case.
    EXPECT_EQ(content_type_for("/index.HTML"), "text/html");
    EXPECT_EQ(content_type_for("/a/font.woff2"), "font/woff2");
    EXPECT_EQ(content_type_for("/noext"), "application/octet-stream");
}

// Escapes are decoded exactly once: "100%25%20" becomes "100% " and the new percent sign is not
// read as another escape. "%23" becomes a "#" within the name, while a bare "#" would end the
// path.
TEST(AssetUri, DecodesTheFormTheBridgeWrites) {
    // convertFileSrc: "asset://localhost/" + encodeURIComponent(path)
    EXPECT_EQ(asset_uri_path("asset://localhost/%2Fmusic%2FMy%20Album%20%231%2F100%25%20"
                             "caf%C3%A9.jpg"),
              "/music/My Album #1/100% caf\xC3\xA9.jpg");
    // The slash after the host is only a separator, so an unescaped path brings a second one. The
    // query and fragment are dropped.
    EXPECT_EQ(asset_uri_path("asset://localhost//music/a.jpg?x=1#top"), "/music/a.jpg");
    // Each entry breaks one rule: another host, another scheme, a path that is not absolute, an
    // escaped zero byte, and an escape that is not hexadecimal.
    for (const char* bad : {"asset://evil.example/%2Fa.jpg", "file:///a.jpg",
                            "asset://localhost/relative.jpg", "asset://localhost/%2Fa%00.jpg",
                            "asset://localhost/%2Fa%zz.jpg"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(asset_uri_path(bad).has_value());
    }
}

TEST(AssetUri, SniffsImagesByContent) {
    using namespace std::string_view_literals;
    struct Case {
        std::string_view head;
        const char* type;  // null: not an image
    };
    // The sv suffix keeps the zero bytes inside the heads; from a plain pointer the icon's head
    // would be empty. The AVIF literal is split because "\x1C" followed directly by "f" would be
    // read as one longer escape.
    const Case cases[] = {
        {"\xFF\xD8\xFF\xE0\0\x10JFIF"sv, "image/jpeg"},
        {"\x89PNG\r\n\x1A\n\0\0\0\rIHDR"sv, "image/png"},
        {"GIF89a\1\0\1\0"sv, "image/gif"},
        {"RIFF\x24\0\0\0WEBPVP8 "sv, "image/webp"},
        {"BM\x36\0\0\0\0\0\0\0\x36\0\0\0"sv, "image/bmp"},
        {"\0\0\1\0\1\0"sv, "image/x-icon"},
        {"II*\0\x08\0\0\0"sv, "image/tiff"},
        {"\0\0\0\x1C" "ftypavif"sv, "image/avif"},
        {"<svg xmlns=\"http://www.w3.org/2000/svg\"><script/>"sv, nullptr},
        {"#!/bin/sh\n"sv, nullptr},
        {"\xFF\xD8"sv, nullptr},  // too short to tell
        {""sv, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.head)));
        const auto type = sniff_image_type(c.head);
        // Null stands for "no type", so it is checked as an absent value and not compared as text.
        if (c.type == nullptr)
            EXPECT_FALSE(type.has_value());
        else
            EXPECT_EQ(type, c.type);
    }
}

class ImageFiles : public testing::Test {
protected:
    fs::path write(const std::string& name, std::string_view bytes) {
        return folder_.write(name, bytes);
    }
    base::testing::TempFolder folder_{"kestu-assets"};
    // Has to stay below folder_: members are initialised in the order of declaration, and this one
    // asks the folder for its path.
    const fs::path dir_ = folder_.path();
};

TEST_F(ImageFiles, ServesOnlyImagesWhateverTheName) {
    // The length is given because the text holds zero bytes, and a plain literal would end after
    // the 8-byte signature. Signature 8, length field 4, "IHDR" 4 and " rest" 5 make 21.
    const std::string png("\x89PNG\r\n\x1A\n\0\0\0\rIHDR rest", 21);
    const auto cover = write("cover", png);  // no extension: the content decides
    auto served = read_image_file(cover.string());
    ASSERT_TRUE(served.has_value()) << served.error();
    EXPECT_EQ(served->content_type, "image/png");
    EXPECT_EQ(served->bytes, png);

    // Links are followed, and the target's content is what counts.
    fs::create_symlink(cover, dir_ / "link.png");
    EXPECT_TRUE(read_image_file((dir_ / "link.png").string()).has_value());

    const auto secret = write("secret.jpg", "password=hunter2\n");  // an image's name only
    ASSERT_FALSE(read_image_file(secret.string()).has_value());
    EXPECT_EQ(read_image_file(secret.string()).error(), "not an image file: " + secret.string());

    // Opening a pipe for reading normally blocks until a writer appears, and there is none here.
    ASSERT_EQ(::mkfifo((dir_ / "pipe.jpg").c_str(), 0600), 0);  // must not hang the reader
    EXPECT_FALSE(read_image_file((dir_ / "pipe.jpg").string()).has_value());
    EXPECT_FALSE(read_image_file(dir_.string()).has_value());
    EXPECT_FALSE(read_image_file((dir_ / "missing.png").string()).has_value());
    // A device that never reaches its end, so reading it whole would not finish.
    EXPECT_FALSE(read_image_file("/dev/zero").has_value());
}

TEST(AssetSize, IsTheSizeParameterWhenItIsAnEdgeInRange) {
    // 4096 is accepted and 4097 is not, and 0 is refused too. The value must be a number to its
    // last character ("12px" fails), and the parameter's name must match whole ("bigsize" does not
    // count).
    const struct {
        std::string_view uri;
        std::optional<int> size;
    } cases[] = {
        {"asset://localhost/%2Fm%2Fa.jpg?size=320", 320},
        {"asset://localhost/%2Fm%2Fa.jpg?x=1&size=64#top", 64},
        {"asset://localhost/%2Fm%2Fa.jpg?size=4096", 4096},
        {"asset://localhost/%2Fm%2Fa.jpg", std::nullopt},
        {"asset://localhost/%2Fm%2Fa.jpg?size=0", std::nullopt},
        {"asset://localhost/%2Fm%2Fa.jpg?size=4097", std::nullopt},
        {"asset://localhost/%2Fm%2Fa.jpg?size=12px", std::nullopt},
        {"asset://localhost/%2Fm%2Fa.jpg?size=-5", std::nullopt},
        {"asset://localhost/%2Fm%2Fa.jpg?size=", std::nullopt},
        {"asset://localhost/%2Fm%2Fa.jpg?bigsize=9", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.uri));
        EXPECT_EQ(asset_uri_size(c.uri), c.size);
    }
}

// A PNG of `width` × `height` made here, with an alpha channel or not.
std::string png_image(int width, int height, bool alpha) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, width, height);
    // The colour is RGBA; its last byte, 0x80, makes the picture half transparent when there is an
    // alpha channel and is ignored otherwise.
    gdk_pixbuf_fill(pixbuf, 0x3366cc80);
    gchar* buffer = nullptr;
    gsize size = 0;
    EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr));
    // Copied with its size, as PNG data contains zero bytes, and before the buffer is freed.
    std::string bytes(buffer, size);
    g_free(buffer);
    g_object_unref(pixbuf);
    return bytes;
}

// The decoded width and height of an image's bytes (0 × 0 when they do not decode).
std::pair<int, int> dimensions(const std::string& bytes) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    std::pair<int, int> size{0, 0};
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()),
                                bytes.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        // The pixbuf is borrowed from the loader: it is not released here, and its size has to be
        // read before the loader goes.
        GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        size = {gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf)};
    } else {
        // A loader must be closed before its last reference is dropped, also when the data was
        // bad.
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return size;
}

TEST(FitImage, ShrinksALargerImageToTheEdgeKeepingItsShape) {
    // The longer side decides: 600 shrinks to 100, a sixth, so 300 becomes 50. Without an alpha
    // channel the result is a JPEG.
    const auto opaque = fit_image({png_image(600, 300, false), "image/png"}, 100);
    EXPECT_EQ(opaque.content_type, "image/jpeg");
    EXPECT_EQ(dimensions(opaque.bytes), std::make_pair(100, 50));

    // Transparency survives: PNG again.
    const auto clear = fit_image({png_image(300, 600, true), "image/png"}, 100);
    EXPECT_EQ(clear.content_type, "image/png");
    EXPECT_EQ(dimensions(clear.bytes), std::make_pair(50, 100));
}

TEST(FitImage, AnswersAnImageThatFitsOrDoesNotDecodeAsItCame) {
    // One image below the edge, one exactly on it, and one with only a PNG's beginning. Equal
    // bytes show that nothing was encoded again, so even the opaque picture stays a PNG.
    for (const std::string& bytes :
         {png_image(80, 40, false), png_image(100, 100, true),
          std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR rest", 21)}) {
        const auto served = fit_image({bytes, "image/png"}, 100);
        EXPECT_EQ(served.bytes, bytes);
        EXPECT_EQ(served.content_type, "image/png");
    }
}

}  // namespace
}  // namespace kestu::app::shell
