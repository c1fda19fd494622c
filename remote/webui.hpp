#pragma once

// The remote web client's files, compiled into the program, and the answers that serve them:
// "/" and "/index.html" give the page, every other path no route claims is looked up among the
// files, a path without any "." falls back to the page (the client's own in-page paths), and
// anything else is 404 "Not Found". Nothing here reads the file system.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "remote/transport/server.hpp"

namespace kestu::remote {

struct WebClientAsset {
    std::string_view name;  // relative to the client's root, "/" separated: "assets/index-x.js"
    std::optional<std::int64_t> created;   // Unix seconds; carried, not served
    std::optional<std::int64_t> modified;  // the same
    std::array<unsigned char, 32> sha256{};
    std::string_view data;  // the bytes, held for the life of the process
};

// The table, sorted by name.
std::span<const WebClientAsset> web_client_assets();

// The file named exactly `path` (case-sensitive; backslashes read as slashes), or nullptr.
const WebClientAsset* embedded_asset_get(std::string_view path);

struct WebResponse {
    unsigned status = 200;
    std::vector<std::pair<std::string_view, std::string_view>> headers;  // in sending order
    std::string_view body;  // refers to the embedded bytes or a constant
};

// The complete answer for `path` (percent-decoded, without its leading slash). Never fails.
WebResponse serve_embedded(std::string_view path);

// "/" and "/index.html".
inline WebResponse serve_web_index() {
    return serve_embedded("index.html");
}

// The web client's routes for the server (ServerOptions::web.index and .path): the page, and
// every other path percent-decoded and answered from the table. A path that does not decode to
// UTF-8 text is refused with 400 before the lookup.
WebRoutes web_client_routes(UpgradeHandler ws = {});

}  // namespace kestu::remote
