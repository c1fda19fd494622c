#pragma once

// Files dropped on the window arrive as a text/uri-list (RFC 2483): one URI a line, "#" lines
// are comments.

#include <string>
#include <string_view>
#include <vector>

namespace kestu::app::shell {

// The local paths of the list's file: URIs, in order. URIs of other schemes or of another host,
// malformed escapes and paths that are not valid UTF-8 (the page cannot name them) are left out.
std::vector<std::string> paths_from_uri_list(std::string_view list);

}  // namespace kestu::app::shell
