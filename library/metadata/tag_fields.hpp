#pragma once

// The stored track fields that come from a file's tags, as kTrackColumns names them: the TagLib
// reader, the FFmpeg probe and the CUE tracks walk the same entries, so a field read from tags is
// added in its column entry alone.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "library/database/records.hpp"

namespace kestu::library {

namespace detail {

template <std::size_t I, class Fn>
void call_if_tag_field(Fn& fn) {
    constexpr const auto& column = std::get<I>(kTrackColumns);
    if constexpr (!column.tags.empty()) {
        fn(column);
    }
}

}  // namespace detail

// Calls `fn(column)` for each column of kTrackColumns that names tag keys, in table order; the
// other columns are not even compiled for.
template <class Fn>
void for_each_tag_field(Fn&& fn) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (detail::call_if_tag_field<I>(fn), ...);
    }
    (std::make_index_sequence<std::tuple_size_v<std::remove_cv_t<decltype(kTrackColumns)>>>{});
}

// Every TagLib key, or every FFmpeg key, that some column names, each once, in table order.
std::span<const std::string_view> taglib_tag_keys();
std::span<const std::string_view> ffmpeg_tag_keys();

// How one reader turns the text of a number or year tag into the field.
struct TagParsers {
    std::optional<std::uint32_t> (*number)(std::string_view text);
    std::optional<std::uint32_t> (*year)(std::string_view text);
};

// Fills the track's tag fields: `first_present(const columns::TagKeys&)` answers the text of the
// first of the reader's keys that the file holds, or none. A text field that is none when the
// tags lack it becomes none; one that always holds a text (the title) keeps what the caller put
// in, its stand-in.
template <class FirstPresent>
void fill_tag_fields(Track& track, const TagParsers& parse, FirstPresent&& first_present) {
    for_each_tag_field([&](const auto& column) {
        std::optional<std::string> text = first_present(column.tags);
        auto& field = column.of(track);
        using Field = std::remove_cvref_t<decltype(field)>;
        if constexpr (std::is_same_v<Field, std::string>) {
            if (text) {
                field = std::move(*text);
            }
        } else if constexpr (std::is_same_v<Field, std::optional<std::string>>) {
            field = std::move(text);
        } else {
            static_assert(std::is_same_v<Field, std::optional<std::uint32_t>>,
                          "a tag field is a text or an optional 32-bit number");
            const auto read =
                column.tags.text == columns::TagText::year ? parse.year : parse.number;
            field = text ? read(*text) : std::nullopt;
        }
    });
}

// Empties the tag fields that a CUE sheet's tracks do not take from their audio file.
void clear_fields_cue_tracks_do_not_share(Track& track);

}  // namespace kestu::library
