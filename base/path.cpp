/*
 * Checks, normalises, compares and joins path texts purely as bytes, without asking the file
 * system, so symbolic links are not resolved. Failures come back as message strings in
 * std::expected. The functions share no state; normal_absolute_path gets its components from
 * for_each_component in the header. is_under does no normalising, so ".." in its arguments is
 * compared literally.
 */
#include "base/path.hpp"

#include <vector>

#include "base/text.hpp"

namespace kestu::base {

std::expected<std::string, std::string> path_to_utf8(const std::filesystem::path& path) {
    const std::string& bytes = path.native();
    if (!is_valid_utf8(bytes)) {
        return std::unexpected(std::string("path is not valid UTF-8"));
    }
    return bytes;
}

std::expected<std::string, std::string> normal_absolute_path(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) {
        return std::unexpected(std::string("path contains a NUL character"));
    }
    if (text.empty()) {
        return std::unexpected(std::string("path is empty"));
    }
    if (text.front() != '/') {
        return std::unexpected(std::string("path is not absolute (it must begin with \"/\")"));
    }
    // These are views into `text`; no bytes are copied until `out` is built.
    std::vector<std::string_view> parts;
    for_each_component(text, [&](std::string_view part) {
        // For "/a/../../b", "a" is pushed and popped, the second ".." finds nothing to pop, and
        // "b" gives "/b".
        if (part != "..") {
            parts.push_back(part);
        } else if (!parts.empty()) {
            parts.pop_back();  // ".." above the root stays at the root
        }
    });
    std::string out;
    out.reserve(text.size());
    for (const std::string_view part : parts) {
        out.push_back('/');
        out.append(part);
    }
    // "/" and "/.." leave no parts, so the root has to be put back here.
    return out.empty() ? std::string("/") : out;
}

bool is_under(std::string_view folder, std::string_view path) {
    if (folder.empty()) {
        return false;
    }
    const bool absolute_folder = folder.front() == '/';
    while (!folder.empty() && folder.back() == '/') {
        folder.remove_suffix(1);
    }
    if (folder.empty()) {  // the root
        return absolute_folder && !path.empty() && path.front() == '/';
    }
    if (!path.starts_with(folder)) {
        return false;
    }
    // The size test comes first and keeps the index in range. With folder "/a", index 2 holds "/"
    // in "/a/b" but "b" in "/ab".
    return path.size() == folder.size() || path[folder.size()] == '/';
}

std::string join(std::string_view base, std::string_view name) {
    if (base.empty() || name.starts_with('/')) {
        return std::string(name);
    }
    std::string out(base);
    if (!out.ends_with('/')) {
        out.push_back('/');
    }
    out.append(name);
    return out;
}

std::string lowercase_extension(std::string_view path) {
    while (!path.empty() && path.back() == '/') {
        path.remove_suffix(1);
    }
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // Searching only the last component keeps the dot in "/a.b/c" from counting.
    const auto dot = name.rfind('.');
    // A leading dot starts a hidden name, not an extension; ".." has none either.
    if (dot == std::string_view::npos || dot == 0 || name == "..") {
        return {};
    }
    return to_lower_ascii(name.substr(dot + 1));
}

std::string escape_like(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // The escape character is escaped too, or a literal "^" would swallow the character after
        // it: "5%^" becomes "5^%^^".
        if (c == '^' || c == '%' || c == '_') {
            out.push_back('^');
        }
        out.push_back(c);
    }
    return out;
}

}  // namespace kestu::base
