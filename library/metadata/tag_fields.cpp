/*
 * Gathers each reader's tag keys by walking the track table's columns, and resets track fields
 * through that same walk.
 */
#include "library/metadata/tag_fields.hpp"

#include <algorithm>
#include <vector>

namespace kestu::library {

namespace {

std::vector<std::string_view> distinct_keys(columns::KeyList columns::TagKeys::*list) {
    std::vector<std::string_view> keys;
    for_each_tag_field([&](const auto& column) {
        for (const std::string_view key : (column.tags.*list).keys()) {
            // A key that several columns name keeps the place where it was first met.
            if (std::ranges::find(keys, key) == keys.end()) {
                keys.push_back(key);
            }
        }
    });
    return keys;
}

}  // namespace

std::span<const std::string_view> taglib_tag_keys() {
    // Built on the first call and kept until the program exits, so the returned span stays valid.
    static const std::vector<std::string_view> keys = distinct_keys(&columns::TagKeys::taglib);
    return keys;
}

std::span<const std::string_view> ffmpeg_tag_keys() {
    static const std::vector<std::string_view> keys = distinct_keys(&columns::TagKeys::ffmpeg);
    return keys;
}

void clear_fields_cue_tracks_do_not_share(Track& track) {
    for_each_tag_field([&](const auto& column) {
        if (!column.tags.cue) {
            // An optional field becomes none, a plain text field an empty string.
            column.of(track) = {};
        }
    });
}

}  // namespace kestu::library
