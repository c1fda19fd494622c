/*
 * Turns requests from the web view into bytes with a content type, from two separate sources. Page
 * requests go to serve_page_file, which looks only in the embedded table and types the result by
 * its extension. For a local image, asset_uri_path yields the path that read_image_file opens, and
 * the type comes from the leading bytes instead of the name. The edge from asset_uri_size can then
 * go to fit_image, which shrinks the picture. The functions share no state; failures come back as
 * error text or an empty optional, except in fit_image, which hands back its input.
 */
#include "app/shell/window/assets.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include "app/shell/gobject.hpp"
#include "base/expected.hpp"
#include "base/path.hpp"
#include "base/text.hpp"

namespace kestu::app::shell {

std::string_view content_type_for(std::string_view path) {
    // The array length must match the number of rows: a spare slot would hold two empty strings,
    // and an empty extension would then match it and get an empty type.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kTypes{{
        {"html", "text/html"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"css", "text/css"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"txt", "text/plain"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"webp", "image/webp"},
        {"ico", "image/x-icon"},
        {"woff2", "font/woff2"},
        {"woff", "font/woff"},
        {"ttf", "font/ttf"},
        {"wasm", "application/wasm"},
    }};
    const std::string extension = base::lowercase_extension(path);
    for (const auto& [ext, type] : kTypes) {
        if (ext == extension)
            return type;
    }
    return "application/octet-stream";
}

std::expected<ServedFile, std::string> serve_page_file(const base::EmbeddedTable& page,
                                                       std::string_view request_path) {
    // A path with a broken percent escape is looked up as it was written instead of being refused.
    std::string path = base::percent_decode(request_path).value_or(std::string(request_path));
    if (!path.starts_with('/'))
        path.insert(path.begin(), '/');
    // Trailing slashes are cut only for the index lookup, so "/docs/" tries "/docs/index.html" and
    // not "/docs//index.html". The size test keeps the root "/" from becoming empty.
    std::string folder = path;
    while (folder.size() > 1 && folder.ends_with('/'))
        folder.pop_back();
    // The order decides which file wins: "/docs" tries "/docs", "/docs.html", "/docs/index.html"
    // and last "/index.html". That last entry lets an address known only to the page's own routing
    // still load the application.
    const std::string candidates[] = {
        path,
        path + ".html",
        (folder == "/" ? std::string() : folder) + "/index.html",
        "/index.html",
    };
    for (const auto& candidate : candidates) {
        const base::EmbeddedFile* file = page.find(candidate);
        if (file == nullptr)
            continue;
        auto bytes = base::unpack(*file);
        KESTU_TRY(bytes);
        // The type follows the candidate that matched, not the request: "/docs" answered by
        // "/docs.html" must go out as text/html.
        return ServedFile{std::move(*bytes), std::string(content_type_for(candidate))};
    }
    return std::unexpected(fmt::format("asset not found: {}", request_path));
}

std::optional<std::string_view> sniff_image_type(std::string_view head) {
    // The size test has to come first, because substr throws when `at` lies beyond the end of a
    // short file.
    const auto starts = [&](std::string_view magic, std::size_t at = 0) {
        return head.size() >= at + magic.size() && head.substr(at, magic.size()) == magic;
    };
    using namespace std::string_view_literals;
    // The sv suffix keeps the NUL bytes inside the signatures below. As plain C strings, the icon
    // signature would be empty and match every file.
    if (starts("\xFF\xD8\xFF"sv))
        return "image/jpeg";
    if (starts("\x89PNG\r\n\x1A\n"sv))
        return "image/png";
    if (starts("GIF87a"sv) || starts("GIF89a"sv))
        return "image/gif";
    // RIFF is a container that WAV and AVI use too, so the format name at offset 8, after the
    // four-byte length, has to match as well.
    if (starts("RIFF"sv) && starts("WEBP"sv, 8))
        return "image/webp";
    // Two letters are weak evidence, so the 14 bytes of a BMP file header must at least be there.
    // The icon test asks for its 6-byte header in the same way.
    if (starts("BM"sv) && head.size() >= 14)
        return "image/bmp";
    if (starts("\0\0\1\0"sv) && head.size() >= 6)
        return "image/x-icon";
    if (starts("II*\0"sv) || starts("MM\0*"sv))
        return "image/tiff";
    // The box length fills the first four bytes, so the box type and brand start at offset 4.
    if (starts("ftypavif"sv, 4) || starts("ftypavis"sv, 4))
        return "image/avif";
    return std::nullopt;
}

std::expected<std::string, std::string> asset_uri_path(std::string_view uri) {
    constexpr std::string_view prefix = "asset://localhost/";
    if (!uri.starts_with(prefix))
        return std::unexpected(fmt::format("not an asset address: {}", uri));
    std::string_view encoded = uri.substr(prefix.size());
    // The page's own decorations of an address: a query or a fragment name no part of the path.
    encoded = encoded.substr(0, encoded.find_first_of("?#"));
    // Decoding comes after the cut at "?" or "#", so a file name holding an encoded "%3F" keeps
    // its question mark.
    auto path = base::percent_decode(encoded);
    if (!path)
        return std::unexpected(fmt::format("malformed asset address: {}", uri));
    // Tested on the decoded text, since the page's encodeURIComponent sends the leading slash as
    // "%2F".
    if (!path->starts_with('/'))
        return std::unexpected(fmt::format("asset path is not absolute: {}", *path));
    // A NUL would end the name early once the path is passed to open() as a C string, so another
    // file than the one named would be opened.
    if (path->find('\0') != std::string::npos)
        return std::unexpected(fmt::format("malformed asset address: {}", uri));
    return std::move(*path);
}

std::optional<int> asset_uri_size(std::string_view uri) {
    const auto query = uri.find('?');
    if (query == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = uri.substr(query + 1);
    rest = rest.substr(0, rest.find('#'));
    while (!rest.empty()) {
        const std::string_view pair = rest.substr(0, rest.find('&'));
        // Steps over the pair and its "&"; the last pair has none, hence the min. With
        // "v=2&size=320" the first round takes "v=2" and leaves "size=320".
        rest.remove_prefix(std::min(rest.size(), pair.size() + 1));
        if (!pair.starts_with("size="))
            continue;
        const std::string_view value = pair.substr(5);
        int edge = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), edge);
        // The whole value must be the number: "320px" stops short of the end and is refused, as
        // are 0 and 4097. The first `size` decides, so a bad one is not made good by a later one.
        if (error != std::errc{} || end != value.data() + value.size() || edge < 1 ||
            edge > kMaxImageEdge)
            return std::nullopt;
        return edge;
    }
    return std::nullopt;
}

ServedFile fit_image(ServedFile image, int edge) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    // Decodes straight to the smaller size: the full-size image is never held whole.
    struct Fit {
        int edge;
        bool shrunk = false;
    } fit{edge};
    // The loader calls this during the write, once it knows the stored dimensions and before it
    // decodes pixels. `fit` lives on this stack frame, which is enough because the loader is
    // released before the return.
    g_signal_connect(loader, "size-prepared",
                     G_CALLBACK(+[](GdkPixbufLoader* self, int width, int height, gpointer data) {
                         auto* fit = static_cast<Fit*>(data);
                         const int limit = fit->edge;
                         if (width <= limit && height <= limit)
                             return;
                         fit->shrunk = true;
                         // The longer side sets the scale: 4000x3000 at edge 320 gives 0.08 and so
                         // 320x240. Adding 0.5 rounds to nearest, and the lower bound of 1 keeps a
                         // 10000x10 strip from ending up with height 0.
                         const double scale =
                             static_cast<double>(limit) / std::max(width, height);
                         gdk_pixbuf_loader_set_size(
                             self, std::max(1, static_cast<int>(width * scale + 0.5)),
                             std::max(1, static_cast<int>(height * scale + 0.5)));
                     }),
                     &fit);
    const bool read = gdk_pixbuf_loader_write(loader,
                                              reinterpret_cast<const guchar*>(image.bytes.data()),
                                              image.bytes.size(), nullptr) &&
                      gdk_pixbuf_loader_close(loader, nullptr);
    // The pixbuf and the animation belong to the loader, so both must be used before the unref
    // below and neither is released here.
    GdkPixbuf* pixbuf = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    // Only a still image that had to shrink is encoded anew; anything else goes as it came.
    GdkPixbufAnimation* animation = read ? gdk_pixbuf_loader_get_animation(loader) : nullptr;
    const bool still = animation != nullptr && gdk_pixbuf_animation_is_static_image(animation);
    if (pixbuf != nullptr && still && fit.shrunk) {
        // JPEG has no alpha channel, so a picture with transparency has to become PNG.
        const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
        gchar* buffer = nullptr;
        gsize size = 0;
        const bool saved =
            alpha ? gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr)
                  : gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "jpeg", nullptr, "quality",
                                              "90", nullptr);
        const GCharPtr owned(buffer);
        // When encoding fails, `image` still holds the original bytes and type, and those are
        // returned.
        if (saved) {
            image = ServedFile{std::string(buffer, size), alpha ? "image/png" : "image/jpeg"};
        }
    }
    // A failed write skips the close above, and a loader should be closed before its last
    // reference goes.
    if (!read)
        gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return image;
}

std::expected<ServedFile, std::string> read_image_file(const std::string& path) {
    // Non-blocking, so a FIFO named by the page cannot hang the reader; O_NOCTTY for devices.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return std::unexpected(fmt::format("cannot open {}: {}", path, std::strerror(errno)));
    // Closes the descriptor on every return below, the error returns included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    // The check is made on the open descriptor, not on the path, so it concerns the very file that
    // is read even if the name is pointed elsewhere meanwhile.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return std::unexpected(fmt::format("not a regular file: {}", path));
    // Must stay ahead of the resize, which allocates the full reported size in one go.
    if (static_cast<std::uint64_t>(info.st_size) > kMaxImageBytes)
        return std::unexpected(fmt::format("image too large: {}", path));
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(info.st_size));
    std::size_t filled = 0;
    // read() may return less than was asked for, so the loop goes on from `filled`. A file that
    // grows meanwhile is read only up to the size first reported.
    while (filled < bytes.size()) {
        const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::unexpected(fmt::format("cannot read {}: {}", path, std::strerror(errno)));
        if (got == 0)
            break;  // the file shrank while we read it
        filled += static_cast<std::size_t>(got);
    }
    // Drops the zero bytes left at the end when the file turned out shorter than reported.
    bytes.resize(filled);
    const auto type = sniff_image_type(bytes);
    if (!type)
        return std::unexpected(fmt::format("not an image file: {}", path));
    return ServedFile{std::move(bytes), std::string(*type)};
}

}  // namespace kestu::app::shell
