#pragma once

// Path texts as the library stores them: UTF-8, "/" the only separator.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestu::base {

// The path's bytes when they are valid UTF-8, else the error "path is not valid UTF-8".
std::expected<std::string, std::string> path_to_utf8(const std::filesystem::path& path);

// True when `path` is `folder` or lies below it, comparing whole components, letter case
// included: "/a/b" is under "/a" and "/a/", "/ab" is not. Every absolute path is under "/".
bool is_under(std::string_view folder, std::string_view path);

// A path given by a caller (a command or route argument) in the form it is stored and used in:
// absolute and free of NUL (a NUL would cut the path short at the system's door), then lexically
// normal: no "." or ".." components, no doubled or trailing "/" ("/" itself stays). The error
// says what is wrong with the text.
std::expected<std::string, std::string> normal_absolute_path(std::string_view text);

// Calls `visit` with each component of the path text between its "/" separators, in order,
// leaving out the empty and "." ones: "/a//./b/" visits "a" and "b". ".." is a component.
template <class Visit>
void for_each_component(std::string_view text, Visit&& visit) {
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view component = text.substr(start, end - start);
        if (!component.empty() && component != ".") {
            visit(component);
        }
        start = end + 1;
    }
}

// `base` and `name` with one "/" between them. An absolute `name` replaces `base`, and an empty
// `base` gives `name`.
std::string join(std::string_view base, std::string_view name);

// The last component's extension without the dot, lower-cased in ASCII; "" when it has none
// ("name", ".hidden", "name.").
std::string lowercase_extension(std::string_view path);

// The text with "^", "%" and "_" each preceded by "^", for LIKE patterns with ESCAPE '^'.
std::string escape_like(std::string_view text);

}  // namespace kestu::base
