/*
 * Tests an address against a fixed pattern before handing it to the supplied launcher; a refusal
 * or a failed launch comes back as error text.
 */
#include "app/shell/window/links.hpp"

#include <gio/gio.h>

#include <regex>

#include <fmt/format.h>

namespace kestu::app::shell {

bool link_allowed(std::string_view url) {
    static const std::regex* pattern =
        new std::regex(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)", std::regex::ECMAScript);
    // std::regex has no multiline mode: "^" anchors at the text's start only.
    return std::regex_search(url.begin(), url.end(), *pattern);
}

std::expected<void, std::string> open_link(std::string_view url, const LinkLauncher& launch) {
    if (!link_allowed(url))
        return std::unexpected(fmt::format("link not allowed: {}", url));
    return launch(std::string(url));
}

std::expected<void, std::string> launch_default_handler(const std::string& url) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        std::string text = error != nullptr ? error->message : "unknown error";
        g_clear_error(&error);
        return std::unexpected(fmt::format("cannot open {}: {}", url, text));
    }
    return {};
}

}  // namespace kestu::app::shell
