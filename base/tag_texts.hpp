#pragma once

// The texts a file's tags hold under the keys a reader was asked for, where a field may be kept
// under any of several keys and the first of them that is present gives its value.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestu::base {

class TagTexts {
  public:
    // The value of the first of `keys` that was added with a value.
    std::optional<std::string> first_present(std::span<const std::string_view> keys) const;
    // What the tag holds under `key` (none when it holds nothing there).
    void add(std::string_view key, std::optional<std::string> value);

    bool operator==(const TagTexts&) const = default;

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> values_;
};

}  // namespace kestu::base
