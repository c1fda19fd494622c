/*
 * Unpacks the embedded web client into an in-memory table and answers requests from it. A route
 * handler decodes the requested path, the lookup searches the table by name, and the file's bytes
 * travel on as a view, with headers derived from the path as requested. The table is built by
 * whichever call needs it first and is shared by later ones, so a response never owns its file
 * bytes.
 */
#include "remote/webui.hpp"

#include <algorithm>
#include <string>

#include "base/crypto.hpp"
#include "base/embedded.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "remote/rest/api.hpp"

namespace kestu::remote {
namespace web {
// Packed at build time from the web client's folder (kestu_embed in CMakeLists.txt).
extern const base::EmbeddedTable client_files;
}  // namespace web

namespace {

constexpr std::string_view kNoCache = "no-cache";

// The files unpacked once, on first use, and kept for the life of the process: a request is then
// answered from memory with no per-request work beyond the lookup.
struct Unpacked {
    std::vector<std::string> bytes;
    std::vector<WebClientAsset> assets;
};

// Initialization of a function-local static runs once even when several threads arrive together.
// The table is never deleted, so no destructor at exit can pull the bytes from under a response
// still being sent.
const Unpacked& unpacked() {
    static const Unpacked* table = [] {
        auto* t = new Unpacked;
        const auto files = web::client_files.files();
        t->bytes.reserve(files.size());
        for (const base::EmbeddedFile& file : files) {
            auto data = base::unpack(file);
            if (!data) {
                // A damaged build: the file is left out and answered as missing.
                KLOG_ERROR("kestu_remote::server", "Embedded web client file {} is damaged: {}",
                           file.path, data.error());
                continue;
            }
            t->bytes.push_back(std::move(*data));
            WebClientAsset asset;
            // "/assets/a.js" becomes "assets/a.js". Entries keep the order of files(), and the
            // binary search in embedded_asset_get works only if that order is ascending by name.
            asset.name = file.path.substr(file.path.starts_with('/') ? 1 : 0);
            const std::string& bytes = t->bytes.back();
            asset.sha256 = base::crypto::sha256(bytes);
            t->assets.push_back(asset);
        }
        // Views into the strings stay valid: the vector was reserved and no longer grows.
        for (std::size_t i = 0; i < t->assets.size(); ++i) {
            // The same index fits both vectors because a damaged file is skipped before either
            // push.
            t->assets[i].data = t->bytes[i];
        }
        return t;
    }();
    return *table;
}

// The media type of the last segment's extension, as the usual extension table gives it.
std::string_view content_type(std::string_view path) {
    // Without a slash, find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is the
    // name.
    const std::string_view name = path.substr(path.find_last_of('/') + 1);
    const std::size_t dot = name.rfind('.');
    // A leading dot alone starts no extension, so ".config" gets the generic type. ".." needs its
    // own test because its last dot is at index 1.
    if (name == ".." || dot == std::string_view::npos || dot == 0) {
        return "application/octet-stream";
    }
    const std::string_view extension = name.substr(dot + 1);
    static constexpr std::pair<std::string_view, std::string_view> types[] = {
        {"css", "text/css"},           {"gif", "image/gif"},
        {"htm", "text/html"},          {"html", "text/html"},
        {"ico", "image/x-icon"},       {"jpeg", "image/jpeg"},
        {"jpg", "image/jpeg"},         {"js", "text/javascript"},
        {"json", "application/json"},  {"map", "application/json"},
        {"mjs", "text/javascript"},    {"png", "image/png"},
        {"svg", "image/svg+xml"},      {"txt", "text/plain"},
        {"wasm", "application/wasm"},  {"webmanifest", "application/manifest+json"},
        {"webp", "image/webp"},        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
    };
    for (const auto& [ext, type] : types) {
        if (base::equals_ignoring_ascii_case(extension, ext)) {
            return type;
        }
    }
    return "application/octet-stream";
}

// From the path as requested, first match wins.
std::string_view cache_control(std::string_view path) {
    // no-cache lets a browser store these but makes it revalidate before reuse, so a new build's
    // page is picked up.
    if (path == "index.html" || path == "sw.js") {
        return kNoCache;
    }
    if (path == "manifest.json") {
        return "public, max-age=86400";
    }
    if (path.starts_with("icon-") && path.ends_with(".png")) {
        return "public, max-age=604800";
    }
    // One year, without revalidation: a file here must get a new name whenever its content
    // changes, or browsers keep the old one.
    if (path.starts_with("assets/")) {
        return "public, max-age=31536000, immutable";
    }
    return kNoCache;
}

}  // namespace

std::span<const WebClientAsset> web_client_assets() {
    return unpacked().assets;
}

const WebClientAsset* embedded_asset_get(std::string_view path) {
    std::string name(path);
    std::replace(name.begin(), name.end(), '\\', '/');
    const auto assets = web_client_assets();
    const auto it = std::lower_bound(assets.begin(), assets.end(), name,
                                     [](const WebClientAsset& a, const std::string& n) {
                                         return a.name < n;
                                     });
    // lower_bound gives the first name not less than the wanted one, which may be a different file
    // or the end.
    if (it == assets.end() || it->name != name) {
        return nullptr;
    }
    return &*it;
}

WebResponse serve_embedded(std::string_view path) {
    if (const WebClientAsset* asset = embedded_asset_get(path)) {
        return {200,
                {{"Content-Type", content_type(path)}, {"Cache-Control", cache_control(path)}},
                asset->data};
    }
    // "settings/audio" gets the page with status 200, while "missing.js" goes on to the 404. A dot
    // in any segment counts, so "v1.2/settings" is also a 404.
    if (path.find('.') == std::string_view::npos) {
        if (const WebClientAsset* page = embedded_asset_get("index.html")) {
            // The type is fixed here because content_type would find no extension in such a path
            // and give the generic one.
            return {200,
                    {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", kNoCache}},
                    page->data};
        }
    }
    return {404, {{"Content-Type", "text/plain; charset=utf-8"}}, "Not Found"};
}

namespace {

Response to_response(const WebResponse& web) {
    // 11 is Beast's notation for HTTP/1.1.
    Response response{static_cast<http::status>(web.status), 11};
    for (const auto& [name, value] : web.headers) {
        response.set(name, value);
    }
    // The bytes are the embedded table's or a constant: both outlive the answer.
    response.body().held = web.body;
    response.content_length(web.body.size());
    return response;
}

}  // namespace

WebRoutes web_client_routes(UpgradeHandler ws) {
    WebRoutes routes;
    routes.index = [](std::shared_ptr<RemoteState>, Request&) -> boost::asio::awaitable<Response> {
        co_return to_response(serve_web_index());
    };
    routes.path = [](std::shared_ptr<RemoteState>,
                     Request& request) -> boost::asio::awaitable<Response> {
        const std::string path = percent_decode(request.catch_all, false);
        // Checked after decoding, since "%FF" is plain ASCII in the URL but decodes to a byte that
        // UTF-8 never uses.
        if (!base::is_valid_utf8(path)) {
            co_return text_response(http::status::bad_request, "Invalid URL: path is not UTF-8");
        }
        // The local path may end with this coroutine: the response's views refer to literals and
        // the table, not to it.
        co_return to_response(serve_embedded(path));
    };
    routes.ws = std::move(ws);
    return routes;
}

}  // namespace kestu::remote
