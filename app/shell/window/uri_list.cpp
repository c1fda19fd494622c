/*
 * Checks the list line by line and skips a line that fails a test, so one bad entry does not cost
 * the others.
 */
#include "app/shell/window/uri_list.hpp"

#include "base/text.hpp"

namespace kestu::app::shell {

std::vector<std::string> paths_from_uri_list(std::string_view list) {
    std::vector<std::string> paths;
    while (!list.empty()) {
        const auto end = list.find('\n');
        std::string_view line = list.substr(0, end);
        // A last line without a line feed leaves an empty rest, which ends the loop.
        list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.remove_suffix(1);
        if (line.empty() || line.front() == '#')
            continue;
        constexpr std::string_view scheme = "file://";
        if (line.size() < scheme.size() ||
            base::to_lower_ascii(line.substr(0, scheme.size())) != scheme)
            continue;
        std::string_view rest = line.substr(scheme.size());
        // file:///path or file://localhost/path; a file on another host is not ours to open.
        const auto slash = rest.find('/');
        if (slash == std::string_view::npos)
            continue;
        const std::string host = base::to_lower_ascii(rest.substr(0, slash));
        if (!host.empty() && host != "localhost")
            continue;
        auto path = base::percent_decode(rest.substr(slash));
        // These tests follow the decoding because escapes can produce such bytes: %00 becomes a
        // null that would cut the path short in C calls.
        if (!path || path->find('\0') != std::string::npos || !base::is_valid_utf8(*path))
            continue;
        paths.push_back(std::move(*path));
    }
    return paths;
}

}  // namespace kestu::app::shell
