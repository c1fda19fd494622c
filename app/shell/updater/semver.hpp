#pragma once

// Semantic versions (MAJOR.MINOR.PATCH, an optional pre-release and build part) and their order
// of precedence, for telling whether an offered update is newer than the running program.

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kestu::app::shell {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;  // dot-separated identifiers; empty for a release
    std::string build;                     // kept, but plays no part in the order

    // Precedence: numbers first, then a pre-release below its release, identifiers numerically
    // when both are numbers, numbers below words, and a shorter list below a longer one.
    std::strong_ordering operator<=>(const SemVer& other) const;
    bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }

    std::string text() const;
};

// Strict: no leading zeros in numbers, no empty identifiers, nothing around the text.
std::expected<SemVer, std::string> parse_semver(std::string_view text);

}  // namespace kestu::app::shell
