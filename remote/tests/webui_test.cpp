/*
 * Checks the embedded web client first by direct calls and then over real connections. The direct
 * tests compare the asset table with the files on disk, then pin the status, headers and body that
 * a path without its leading slash is answered with. The connection tests start a server with the
 * same assets as its routes and add what only a request can show: percent-decoding, conditional
 * headers, HEAD, and two HTTP/2 streams at once. Script and style paths are looked up in the table
 * at run time, so the tests hold no built file name.
 */
#include "remote/webui.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "h2_client.hpp"
#include "harness.hpp"

namespace kestu::remote {
namespace {

// Compares names exactly, case included, and takes the first match. The "(none)" fallback keeps an
// absent header apart from one that is present but empty.
std::string header(const WebResponse& r, std::string_view name) {
    for (const auto& [n, v] : r.headers) {
        if (n == name) {
            return std::string(v);
        }
    }
    return "(none)";
}

// The one built file under assets/ with this extension; its name changes with every build.
std::string asset_named(std::string_view extension) {
    // The directory test matters for ".js": sw.js ends the same way but lies outside assets/. With
    // no match the result is an empty string, which the table test rules out for both extensions
    // used here.
    for (const WebClientAsset& a : web_client_assets()) {
        if (a.name.starts_with("assets/") && a.name.ends_with(extension)) {
            return std::string(a.name);
        }
    }
    return {};
}

TEST(WebClientServing, TableHoldsTheClientsSevenFilesSortedWithTheirBytes) {
    const auto assets = web_client_assets();
    ASSERT_EQ(assets.size(), 7U);
    // Names are ordered byte by byte, so the assets/ entries come first and icon-512.png precedes
    // index.html.
    EXPECT_TRUE(std::is_sorted(assets.begin(), assets.end(),
                               [](const auto& a, const auto& b) { return a.name < b.name; }));
    const std::filesystem::path root = std::filesystem::path(KESTU_REMOTE_WEB_FILES);
    for (const WebClientAsset& a : assets) {
        // Binary mode keeps line endings as stored. A file that cannot be opened leaves `bytes`
        // empty, so the comparison fails for an asset that has data.
        std::ifstream in(root / std::string(a.name), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        EXPECT_EQ(bytes.str(), a.data) << a.name;
    }
    EXPECT_FALSE(asset_named(".js").empty());
    EXPECT_FALSE(asset_named(".css").empty());
}

TEST(WebClientServing, EachFileHasItsTypeAndCacheRule) {
    const std::string script = asset_named(".js");
    const std::string style = asset_named(".css");
    struct Row {
        std::string path;
        std::string type;
        std::string cache;
    };
    // Ages are in seconds: 31536000 is 365 days, 604800 is 7 days and 86400 is one day. Only the
    // files whose names change with a build may be held as immutable; the page that leads to them
    // has a fixed name and must be checked again on each use.
    const Row rows[] = {
        {"index.html", "text/html", "no-cache"},
        {script, "text/javascript", "public, max-age=31536000, immutable"},
        {style, "text/css", "public, max-age=31536000, immutable"},
        {"manifest.json", "application/json", "public, max-age=86400"},
        {"sw.js", "text/javascript", "no-cache"},
        {"icon-192.png", "image/png", "public, max-age=604800"},
        {"icon-512.png", "image/png", "public, max-age=604800"},
    };
    for (const Row& row : rows) {
        const WebResponse r = serve_embedded(row.path);
        EXPECT_EQ(r.status, 200U) << row.path;
        // Stops the test here on a wrong count, because the next lines index both headers and also
        // fix their order.
        ASSERT_EQ(r.headers.size(), 2U) << row.path;
        EXPECT_EQ(r.headers[0].first, "Content-Type");
        EXPECT_EQ(r.headers[0].second, row.type) << row.path;
        EXPECT_EQ(r.headers[1].first, "Cache-Control");
        EXPECT_EQ(r.headers[1].second, row.cache) << row.path;
        EXPECT_EQ(r.body, embedded_asset_get(row.path)->data) << row.path;
    }
    // The index served on its own has the plain "text/html" type, as under its file name; the
    // fallback for paths without a dot adds a charset.
    const WebResponse index = serve_web_index();
    EXPECT_EQ(header(index, "Content-Type"), "text/html");
    EXPECT_EQ(header(index, "Cache-Control"), "no-cache");
}

TEST(WebClientServing, PathsWithoutADotGetThePageAndOthersAreNotFound) {
    const std::string page(embedded_asset_get("index.html")->data);
    for (const char* path : {"queue", "library/albums", "api/nothing/here", ""}) {
        const WebResponse r = serve_embedded(path);
        EXPECT_EQ(r.status, 200U) << path;
        EXPECT_EQ(header(r, "Content-Type"), "text/html; charset=utf-8") << path;
        EXPECT_EQ(header(r, "Cache-Control"), "no-cache") << path;
        EXPECT_EQ(r.body, page) << path;
    }
    // Upper-cases the directory as well as the name, so this path differs from a real entry only
    // in case and shows that the lookup does not fold it.
    std::string capitals = asset_named(".js");
    std::transform(capitals.begin(), capitals.end(), capitals.begin(), ::toupper);
    // The dot may stand anywhere: "docs/v1.2/page" has none in its last segment and still gets 404
    // instead of the page. The ".." paths are not resolved to a file either.
    for (const std::string& path : {std::string("missing.js"), std::string("docs/v1.2/page"),
                                    std::string("assets/unknown.css"), capitals,
                                    std::string("../index.html"), std::string("..")}) {
        const WebResponse r = serve_embedded(path);
        EXPECT_EQ(r.status, 404U) << path;
        EXPECT_EQ(r.body, "Not Found") << path;
    }
}

TEST(WebClientServing, BackslashFindsTheFileButCachingTestsThePathAsRequested) {
    std::string style = asset_named(".css");
    // The length of "assets" is 6, which is the index of the slash after it, so "assets/x.css"
    // becomes "assets\x.css".
    style[std::string_view("assets").size()] = '\\';
    const WebResponse r = serve_embedded(style);
    EXPECT_EQ(r.status, 200U);
    EXPECT_EQ(header(r, "Content-Type"), "text/css");
    // The same file asked for with a forward slash is immutable; here the path lacks the "assets/"
    // prefix, so the long cache rule does not apply.
    EXPECT_EQ(header(r, "Cache-Control"), "no-cache");
}

TEST(WebClientServing, OverHttpsWithPercentDecodingAndNoConditionalAnswers) {
    ServerOptions options;
    options.web = web_client_routes();
    testing::ServerRig rig(std::move(options));
    testing::Client client(rig.port);
    const std::string page(embedded_asset_get("index.html")->data);

    for (const char* target : {"/", "/index.html"}) {
        // Both headers invite a 304 answer. The full page with status 200 shows that they are
        // ignored.
        const auto r = client.get(target, {{"If-None-Match", "\"x\""},
                                           {"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}});
        EXPECT_EQ(r.status, 200U) << target;
        EXPECT_EQ(r.header("Content-Type"), "text/html") << target;
        EXPECT_EQ(r.header("Cache-Control"), "no-cache") << target;
        EXPECT_EQ(r.header("ETag"), "") << target;
        EXPECT_EQ(r.body, page) << target;
    }
    const auto in_page = client.get("/library/albums");
    EXPECT_EQ(in_page.status, 200U);
    EXPECT_EQ(in_page.header("Content-Type"), "text/html; charset=utf-8");
    const auto api_path = client.get("/api/no/such/route");
    EXPECT_EQ(api_path.status, 200U);
    EXPECT_EQ(api_path.body, page);

    std::string style = "/" + asset_named(".css");
    // Searching from index 1 passes over the leading slash, so "/assets/x.css" becomes
    // "/assets%5Cx.css". It is found only if the server decodes the target before the lookup.
    style.replace(style.find('/', 1), 1, "%5C");
    const auto backslash = client.get(style);
    EXPECT_EQ(backslash.status, 200U);
    EXPECT_EQ(backslash.header("Cache-Control"), "no-cache");

    const auto missing = client.get("/docs/v1.2/page");
    EXPECT_EQ(missing.status, 404U);
    EXPECT_EQ(missing.body, "Not Found");
    // %FF decodes to a lone byte 0xFF, which cannot occur in UTF-8, so the request is refused
    // before it can count as a path without a dot.
    EXPECT_EQ(client.get("/%FF").status, 400U);

    const auto head = client.request(boost::beast::http::verb::head, "/manifest.json");
    EXPECT_EQ(head.status, 200U);
    EXPECT_EQ(head.header("Content-Type"), "application/json");
    EXPECT_EQ(head.header("Cache-Control"), "public, max-age=86400");
    EXPECT_EQ(head.body, "");
}

// The largest file, answered from the held table without a copy, arrives whole and unchanged
// over both protocols, repeatedly on one connection, and HEAD gives its length without it.
TEST(WebClientServing, TheLargestFileArrivesWholeOverBothProtocols) {
    const auto assets = web_client_assets();
    const WebClientAsset& largest = *std::max_element(
        assets.begin(), assets.end(),
        [](const auto& a, const auto& b) { return a.data.size() < b.data.size(); });
    // A TLS record carries at most 16384 bytes of plaintext, so a larger body has to be split and
    // joined again.
    ASSERT_GT(largest.data.size(), 16U * 1024) << "more than one TLS record";
    const std::string target = "/" + std::string(largest.name);
    ServerOptions options;
    options.web = web_client_routes();
    testing::ServerRig rig(std::move(options));

    testing::Client client(rig.port);
    for (int i = 0; i < 3; ++i) {
        const auto r = client.get(target);
        EXPECT_EQ(r.status, 200U);
        EXPECT_EQ(r.header("Content-Length"), std::to_string(largest.data.size()));
        // Compares inside EXPECT_TRUE so that a failure prints the short message instead of two
        // copies of the file.
        EXPECT_TRUE(r.body == largest.data) << "answer " << i << " differs";
    }
    const auto head = client.request(boost::beast::http::verb::head, target);
    EXPECT_EQ(head.header("Content-Length"), std::to_string(largest.data.size()));
    EXPECT_EQ(head.body, "");

    testing::H2Client h2(rig.port);
    // Both requests are submitted before the connection is pumped, so their bodies can be in
    // progress together. The replies are looked up by stream id, and are compared only once both
    // streams have closed.
    const auto first = h2.submit("GET", target);
    const auto second = h2.submit("GET", target);
    ASSERT_TRUE(h2.pump_until([&] { return h2.replies[first].closed && h2.replies[second].closed; }));
    for (const auto id : {first, second}) {
        EXPECT_EQ(h2.replies[id].status, 200);
        EXPECT_TRUE(h2.replies[id].body == largest.data) << "stream " << id << " differs";
    }
}

}  // namespace
}  // namespace kestu::remote
