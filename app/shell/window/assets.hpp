#pragma once

// What the web view is served: the page's own files from the embedded table (kestu://), and
// local images for artwork (asset://), which are the only local files the page may read.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/embedded.hpp"

namespace kestu::app::shell {

struct ServedFile {
    std::string bytes;
    std::string content_type;
};

// The content type that a page file's extension names ("application/octet-stream" when unknown).
std::string_view content_type_for(std::string_view path);

// A request path of the app origin, answered from `page`: the path itself, the path with
// ".html", the path followed by "/index.html", and the entry document, the first that exists.
// "asset not found: {}" when none does.
std::expected<ServedFile, std::string> serve_page_file(const base::EmbeddedTable& page,
                                                       std::string_view request_path);

// The image type named by the file's first bytes: JPEG, PNG, GIF, WebP, BMP, ICO, TIFF or AVIF.
// No SVG: it is a document that can carry script.
std::optional<std::string_view> sniff_image_type(std::string_view head);

// The absolute path of an asset URI ("asset://localhost/%2Fmusic%2Fcover.jpg" gives
// "/music/cover.jpg"); an error for another host, a relative path or a NUL byte.
std::expected<std::string, std::string> asset_uri_path(std::string_view uri);

// The edge the page asks an image to be decoded at: the `size` query parameter of an asset URI,
// from 1 to kMaxImageEdge pixels ("asset://localhost/%2Fm%2Fcover.jpg?size=320" gives 320); none
// when the URI has no such parameter or its value is not such a number.
std::optional<int> asset_uri_size(std::string_view uri);
inline constexpr int kMaxImageEdge = 4096;

// The image made no larger than `edge` pixels on its longer side, keeping its proportions (PNG
// when it has transparency, JPEG otherwise), so that the web view holds it decoded at the size it
// is shown rather than at the size it was stored. An image that already fits, or that cannot be
// decoded here, is answered as it is.
ServedFile fit_image(ServedFile image, int edge);

// Image files larger than this are refused rather than read into memory.
inline constexpr std::size_t kMaxImageBytes = 64u << 20;

// The file at `path` when it is a regular file holding an image, with the sniffed type.
// Anything else (no file, a folder, a device, a file of another kind) is refused.
std::expected<ServedFile, std::string> read_image_file(const std::string& path);

}  // namespace kestu::app::shell
