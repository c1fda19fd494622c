/*
 * Looks values up by scanning the added pairs once per asked key, so the order of the keys
 * decides, not the order of adding.
 */
#include "base/tag_texts.hpp"

namespace kestu::base {

std::optional<std::string> TagTexts::first_present(std::span<const std::string_view> keys) const {
    for (const std::string_view key : keys) {
        for (const auto& [held, value] : values_) {
            // An empty string counts as present; an entry added with nullopt is passed over.
            if (held == key && value) {
                return value;
            }
        }
    }
    return std::nullopt;
}

void TagTexts::add(std::string_view key, std::optional<std::string> value) {
    values_.emplace_back(std::string(key), std::move(value));
}

}  // namespace kestu::base
