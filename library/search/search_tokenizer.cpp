/*
 * Cuts text into words and hands each on in lower case with the byte range it came from in the
 * source. A single pass keeps at most one word open: letters and digits extend it, and any other
 * character or the end of the text closes it. ASCII runs are handled through a table, while other
 * bytes are decoded from UTF-8 and classified by a locale made on first use and shared from then
 * on. analyse_text and analyse_words wrap analyse_text_to, whereas count_words repeats its walk
 * without building the words, so a change to the word rules must go into both loops.
 */
#include "library/search/search_tokenizer.hpp"

#include <locale.h>
#include <wctype.h>

#include <array>
#include <cstdint>

#include "base/log.hpp"
#include "base/text.hpp"

namespace kestu::library {

namespace {

// The character classes and case mappings of the C.UTF-8 locale, which glibc ships with every
// install; the process locale is left alone. Without it, non-ASCII characters count as letters
// and keep their case, so their words stay findable as typed.
locale_t unicode_ctype() {
    // Initialised once even when threads race here, so a failure is logged once, and never freed,
    // as callers keep using the handle.
    static const locale_t locale = [] {
        locale_t made = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
        if (made == locale_t{}) {
            KLOG_WARN("kestu_library::database",
                      "C.UTF-8 locale unavailable; non-ASCII text is matched as typed");
        }
        return made;
    }();
    return locale;
}

struct Decoded {
    char32_t code_point;  // U+FFFD for an ill-formed sequence
    std::size_t length;
};

// Decodes the character at `start`, which must be below text.size(). The lead byte gives the count
// of continuation bytes and its own payload bits, then each continuation adds six: E2 82 AC goes
// 0x2, 0x82, 0x20AC with length 3.
Decoded decode_at(std::string_view text, std::size_t start) {
    const auto lead = static_cast<std::uint8_t>(text[start]);
    std::size_t continuation = 0;
    char32_t value = 0;
    std::uint8_t lower = 0x80;
    std::uint8_t upper = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuation = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        continuation = 2;
        value = lead & 0x0F;
        // The second byte's range is narrowed for some leads: E0 and F0 would otherwise admit
        // overlong forms, ED the surrogates, and F4 values above U+10FFFF.
        lower = lead == 0xE0 ? 0xA0 : 0x80;
        upper = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        continuation = 3;
        value = lead & 0x07;
        lower = lead == 0xF0 ? 0x90 : 0x80;
        upper = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        // A stray continuation byte or an impossible lead is consumed alone, so decoding resumes
        // at the next byte.
        return {U'\uFFFD', 1};
    }
    for (std::size_t k = 1; k <= continuation; ++k) {
        if (start + k >= text.size()) {
            return {U'\uFFFD', k};
        }
        const auto byte = static_cast<std::uint8_t>(text[start + k]);
        if (byte < lower || byte > upper) {
            // The offending byte is left out of the length, since it may start a character: E2 82
            // 41 yields U+FFFD over two bytes, then `A`.
            return {U'\uFFFD', k};
        }
        value = (value << 6) | (byte & 0x3F);
        // Only the first continuation byte has a narrowed range.
        lower = 0x80;
        upper = 0xBF;
    }
    return {value, continuation + 1};
}

constexpr bool is_ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// One character of the analysis: its byte length, whether it belongs to a word, and its
// lower-case form when it does.
struct Classified {
    // Never below 1, which keeps the loops that advance by it moving.
    std::size_t length = 1;
    bool word_char = false;
    char32_t lowered = 0;
};

Classified classify_at(std::string_view text, std::size_t i, locale_t locale) {
    const char byte = text[i];
    Classified c;
    if (static_cast<std::uint8_t>(byte) < 0x80) {
        c.word_char = is_ascii_alnum(byte);
        c.lowered = (byte >= 'A' && byte <= 'Z') ? byte - 'A' + 'a' : byte;
        return c;
    }
    const Decoded decoded = decode_at(text, i);
    c.length = decoded.length;
    // An ill-formed sequence stays a non-word character and so separates words, as does a U+FFFD
    // written in the text itself.
    if (decoded.code_point != U'\uFFFD') {
        if (locale == locale_t{}) {
            c.word_char = true;
            c.lowered = decoded.code_point;
        } else {
            const auto wide = static_cast<wint_t>(decoded.code_point);
            c.word_char = iswalnum_l(wide, locale) != 0;
            c.lowered = static_cast<char32_t>(towlower_l(wide, locale));
        }
    }
    return c;
}

// Letters and digits of ASCII, which most tags are made of, answered without the decoder.
constexpr auto ascii_word = [] {
    std::array<bool, 128> table{};
    for (int c = 0; c < 128; ++c) {
        table[static_cast<std::size_t>(c)] = is_ascii_alnum(static_cast<char>(c));
    }
    return table;
}();

// The end of the run of ASCII letters and digits that starts at `i`.
std::size_t ascii_run_end(std::string_view text, std::size_t i) {
    while (i < text.size()) {
        const auto c = static_cast<std::uint8_t>(text[i]);
        // The range test comes first because the table has only 128 entries.
        if (c >= 0x80 || !ascii_word[c]) {
            break;
        }
        ++i;
    }
    return i;
}

}  // namespace

// Returns 0 after the whole text, or the sink's first non-zero result, which stops the walk at
// once. The sink's view points into `word`, reused for the next word, so a sink that keeps the
// text must copy it. "AC/DC" gives "ac" at 0 to 2 and "dc" at 3 to 5.
int analyse_text_to(std::string_view text, bool keep_long, void* context, TokenSink sink) {
    const locale_t locale = unicode_ctype();
    std::string word;
    std::size_t start = 0;
    bool in_word = false;
    const auto finish = [&](std::size_t end) {
        in_word = false;
        // The limit applies to the source bytes, not the lower-cased ones, whose length can
        // differ; a word of exactly max_token_bytes is already dropped unless `keep_long` is set.
        return keep_long || end - start < max_token_bytes ? sink(context, word, start, end) : 0;
    };
    const auto begin_word = [&](std::size_t at) {
        if (!in_word) {
            in_word = true;
            start = at;
            word.clear();
        }
    };
    const std::size_t size = text.size();
    for (std::size_t i = 0; i < size;) {
        const auto byte = static_cast<std::uint8_t>(text[i]);
        if (byte < 0x80) {
            if (ascii_word[byte]) {
                begin_word(i);
                const std::size_t end = ascii_run_end(text, i);
                // Only the bytes just appended are lower-cased; what precedes them is done already
                // and may hold UTF-8 sequences.
                const std::size_t from = word.size();
                word.append(text, i, end - i);
                for (std::size_t k = from; k < word.size(); ++k) {
                    const char c = word[k];
                    word[k] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
                }
                i = end;
                // The word stays open, as a non-ASCII letter may follow: "Héllo" is one word from
                // 0 to 6.
                continue;
            }
            if (in_word) {
                if (const int rc = finish(i); rc != 0) {
                    return rc;
                }
            }
            ++i;
            continue;
        }
        const Classified c = classify_at(text, i, locale);
        if (c.word_char) {
            begin_word(i);
            // A non-ASCII character can have an ASCII lower case, as the Kelvin sign U+212A
            // becomes `k`.
            if (c.lowered < 0x80) {
                word.push_back(static_cast<char>(c.lowered));
            } else {
                base::append_utf8(word, c.lowered);
            }
        } else if (in_word) {
            if (const int rc = finish(i); rc != 0) {
                return rc;
            }
        }
        i += c.length;
    }
    return in_word ? finish(size) : 0;
}

void analyse_text(std::string_view text, const std::function<void(const SearchToken&)>& emit,
                  bool keep_long) {
    // The cast only gets the pointer through the sink's void* context; the lambda restores the
    // const before calling.
    auto* context = const_cast<std::function<void(const SearchToken&)>*>(&emit);
    analyse_text_to(text, keep_long, context,
                    [](void* target, std::string_view token, std::size_t start, std::size_t end) {
                        const auto& call =
                            *static_cast<const std::function<void(const SearchToken&)>*>(target);
                        call(SearchToken{std::string(token), start, end});
                        // `emit` has no way to stop the walk, so every word is delivered.
                        return 0;
                    });
}

// Counts the words analyse_text_to would emit without `keep_long`: the same boundaries and the
// same length limit.
std::size_t count_words(std::string_view text) {
    const locale_t locale = unicode_ctype();
    std::size_t count = 0;
    std::size_t start = 0;
    bool in_word = false;
    const auto finish = [&](std::size_t end) {
        in_word = false;
        count += end - start < max_token_bytes ? 1 : 0;
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<std::uint8_t>(text[i]);
        bool word_char = false;
        std::size_t next = i + 1;
        if (byte < 0x80) {
            word_char = ascii_word[byte];
            if (word_char) {
                next = ascii_run_end(text, i);
            }
        } else {
            const Classified c = classify_at(text, i, locale);
            word_char = c.word_char;
            next = i + c.length;
        }
        if (word_char && !in_word) {
            in_word = true;
            start = i;
        } else if (!word_char && in_word) {
            finish(i);
        }
        i = next;
    }
    if (in_word) {
        // A word that reaches the end of the text has no separator to close it.
        finish(text.size());
    }
    return count;
}

std::vector<std::string> analyse_words(std::string_view text) {
    std::vector<std::string> words;
    analyse_text(text, [&](const SearchToken& token) { words.push_back(token.text); });
    return words;
}

}  // namespace kestu::library
