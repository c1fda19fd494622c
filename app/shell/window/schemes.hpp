#pragma once

// The two URI schemes of the web view: kestu:// serves the page's embedded files at the app's one
// origin, and takes the page's calls at kCallPath; asset:// serves local image files for artwork.

#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/embedded.hpp"

namespace kestu::app::shell {

// Registers both schemes with `context` (secure and CORS-enabled, so the page's module script
// and its images load). `page` must outlive the context.
void register_schemes(WebKitWebContext* context, const base::EmbeddedTable& page);

// Where on the app's origin the page posts its calls: what is asked there is handed to the
// handler set with on_page_calls (none: refused).
inline constexpr std::string_view kCallPath = "/__kestu/call";
void on_page_calls(std::function<void(WebKitURISchemeRequest*)> handler);

// Finishes a request of either scheme with `body` (from the main context), or with an error.
void answer_request(WebKitURISchemeRequest* request, std::string body, std::string content_type);
void refuse_request(WebKitURISchemeRequest* request, const std::string& text);

}  // namespace kestu::app::shell
