#pragma once

// The text analysis shared by indexing and query parsing: words are the runs of letters and
// digits, lower-cased; a word of 40 bytes or more is dropped. Both sides must analyse alike, or a
// word that is in the index could never be found.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestu::library {

struct SearchToken {
    std::string text;   // lower-cased
    std::size_t start;  // byte range of the word in the analysed text
    std::size_t end;
};

// Words of at least this many bytes (UTF-8, before lower-casing) are not indexed.
inline constexpr std::size_t max_token_bytes = 40;

// Calls `emit` for each token in order. Letters and digits are Unicode's (the C.UTF-8 character
// classes); bytes that are not valid UTF-8 separate words. With `keep_long` the length limit is
// not applied (for text that was already analysed once).
void analyse_text(std::string_view text, const std::function<void(const SearchToken&)>& emit,
                  bool keep_long = false);

// The same analysis for the index's hot path: each token's lower-cased text and byte range go to
// `sink` with `context`, with no token object made. A sink answer other than 0 ends the analysis
// and is answered; else 0.
using TokenSink = int (*)(void* context, std::string_view token, std::size_t start,
                          std::size_t end);
int analyse_text_to(std::string_view text, bool keep_long, void* context, TokenSink sink);

// The number of tokens analyse_text emits for `text` (the length limit applied), without making
// them.
std::size_t count_words(std::string_view text);

// The token texts of `text`, in order.
std::vector<std::string> analyse_words(std::string_view text);

}  // namespace kestu::library
