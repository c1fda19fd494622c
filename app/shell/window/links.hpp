#pragma once

// Opening a link from the page with the desktop's default handler (the browser, the mail
// program). Only web, mail and telephone addresses pass; the address is handed over as one
// argument, never through a shell.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace kestu::app::shell {

// "^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+"
bool link_allowed(std::string_view url);

// Hands an address to the desktop; the production one is the default-handler launcher.
using LinkLauncher = std::function<std::expected<void, std::string>(const std::string& url)>;

// Checks the pattern, then launches. "link not allowed: {}" for an address that fails it.
std::expected<void, std::string> open_link(std::string_view url, const LinkLauncher& launch);

// The desktop's default handler for the address (GIO's default-application lookup).
std::expected<void, std::string> launch_default_handler(const std::string& url);

}  // namespace kestu::app::shell
