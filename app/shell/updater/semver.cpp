/*
 * Parses version text strictly into a SemVer, orders two of them by precedence and writes them
 * back as text. parse_semver cuts from the right, first the build part, then the pre-release, then
 * the three core numbers, and checks each piece as it goes. The comparison relies on those checks:
 * it takes numeric identifiers to have no leading zeros, so a SemVer filled in by hand must keep
 * to the same rule.
 */
#include "app/shell/updater/semver.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>

namespace kestu::app::shell {

namespace {

bool is_digits(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// A lone "0" passes and "01" does not. A value above 18446744073709551615 is refused because
// from_chars reports it as out of range.
std::optional<std::uint64_t> number_of(std::string_view text) {
    if (!is_digits(text) || (text.size() > 1 && text[0] == '0'))
        return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

bool identifier_chars(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '-';
    });
}

// Empty pieces are kept, so "1..2" gives "1", "" and "2", and empty text gives one empty piece;
// the checks in parse_semver then refuse them.
std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t dot = text.find('.');
        parts.push_back(text.substr(0, dot));
        if (dot == std::string_view::npos)
            return parts;
        text.remove_prefix(dot + 1);
    }
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
    const bool a_number = is_digits(a);
    const bool b_number = is_digits(b);
    // Numbers are compared as text, which has no upper limit: "9" is below "10" by length, "10"
    // below "12" by character.
    if (a_number && b_number) {
        if (a.size() != b.size())
            return a.size() <=> b.size();  // no leading zeros: longer is larger
        return a.compare(b) <=> 0;
    }
    if (a_number != b_number)
        return a_number ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

}  // namespace

std::strong_ordering SemVer::operator<=>(const SemVer& other) const {
    if (auto c = std::tie(major, minor, patch) <=> std::tie(other.major, other.minor, other.patch);
        c != 0)
        return c;
    // Equal sizes here mean that both lists are empty. When just one is empty, that side is the
    // release and ranks higher: 1.0.0-rc.1 is below 1.0.0.
    if (pre_release.empty() || other.pre_release.empty())
        return other.pre_release.size() == pre_release.size()
                   ? std::strong_ordering::equal
                   : (pre_release.empty() ? std::strong_ordering::greater
                                          : std::strong_ordering::less);
    const std::size_t common = std::min(pre_release.size(), other.pre_release.size());
    for (std::size_t i = 0; i < common; ++i)
        if (auto c = compare_identifier(pre_release[i], other.pre_release[i]); c != 0)
            return c;
    // The shared identifiers are all equal at this point, so 1.0.0-alpha is below 1.0.0-alpha.1.
    return pre_release.size() <=> other.pre_release.size();
}

std::string SemVer::text() const {
    std::string out = fmt::format("{}.{}.{}", major, minor, patch);
    for (std::size_t i = 0; i < pre_release.size(); ++i)
        out += (i == 0 ? "-" : ".") + pre_release[i];
    if (!build.empty())
        out += "+" + build;
    return out;
}

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
    const auto invalid = [&] {
        return std::unexpected(fmt::format("not a semantic version: \"{}\"", text));
    };
    std::string_view rest = text;
    SemVer version;
    // The build part is cut off first because it may hold a "-": 1.0.0+a-b has no pre-release.
    if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
        const std::string_view build = rest.substr(plus + 1);
        for (std::string_view part : split_dots(build))
            if (!identifier_chars(part))
                return invalid();
        version.build = std::string(build);
        rest = rest.substr(0, plus);
    }
    // Only the first dash separates, so 1.0.0-rc-1 has the single identifier "rc-1".
    if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
        for (std::string_view part : split_dots(rest.substr(dash + 1))) {
            if (!identifier_chars(part) || (is_digits(part) && !number_of(part)))
                return invalid();
            version.pre_release.emplace_back(part);
        }
        rest = rest.substr(0, dash);
    }
    const auto core = split_dots(rest);
    if (core.size() != 3)
        return invalid();
    const auto major = number_of(core[0]);
    const auto minor = number_of(core[1]);
    const auto patch = number_of(core[2]);
    if (!major || !minor || !patch)
        return invalid();
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

}  // namespace kestu::app::shell
