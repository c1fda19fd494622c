#pragma once

// Readers of FFmpeg's metadata dictionaries and of the number texts found in tags, for the
// library scanner's FFmpeg probe. All are pure: no logging, no errors, safe on any thread.

extern "C" {
#include <libavutil/dict.h>
}

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestu::decoder::ffmpeg {

// The av_dict_get entry point of a loaded FFmpeg set.
using AvDictGet = decltype(&::av_dict_get);

// The value stored under `key` (whole key, any letter case: FFmpeg's own match with flags 0),
// copied unchanged; nullopt when `dict` is null (av_dict_get is then not called), the key holds
// a NUL, nothing matches, or the value is not valid UTF-8.
std::optional<std::string> ffmpeg_dict_get_string(AvDictGet av_dict_get, const AVDictionary* dict,
                                                  std::string_view key);

// A track or disc number written "N" or "N/M": the number before the first '/' (each part
// trimmed), whatever follows the slash. nullopt for anything else, the empty text included.
std::optional<std::uint32_t> parse_tag_number(std::string_view text);
// The same for a text the caller hands over.
std::optional<std::uint32_t> parse_tag_number_owned(std::string text);

// A year from 1900 to 2100: the whole trimmed text, or else its first four bytes (so
// "2021-05-03" gives 2021 and "20211" gives 2021); nullopt otherwise.
std::optional<std::uint32_t> parse_u32_tag(std::string_view text);

}  // namespace kestu::decoder::ffmpeg
