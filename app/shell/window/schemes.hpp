#pragma once

// The two URI schemes of the web view: kestu:// serves the page's embedded files at the app's one
// origin, asset:// serves local image files for artwork.

#include <webkit2/webkit2.h>

#include "base/embedded.hpp"

namespace kestu::app::shell {

// Registers both schemes with `context` (secure and CORS-enabled, so the page's module script
// and its images load). `page` must outlive the context.
void register_schemes(WebKitWebContext* context, const base::EmbeddedTable& page);

}  // namespace kestu::app::shell
