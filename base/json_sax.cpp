/*
 * Turns the parser's events and exceptions into errors with a line and a column. The reports of
 * accepted events leave a record of which containers are open, what kind of event came last and
 * where it ended. When parsing fails, `syntax_error` starts from that record, steps over white
 * space and at most one colon or comma, and hands the next token to `value_error` or `key_error`,
 * which pass a broken token on to `token_error`. `finish` then picks the result of the run. A
 * handler that accepts an event without reporting it makes later errors start from the wrong
 * place.
 */
#include "base/json_sax.hpp"

#include <algorithm>

namespace kestu::json {

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_hex_digit(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_number_byte(char c) {
    return is_digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}
bool starts_value(char c) {
    return c == '"' || c == '-' || is_digit(c) || c == 't' || c == 'f' || c == 'n' || c == '[' ||
           c == '{';
}

// The part of a lexer message that names the fault, without the echo of the bytes read.
std::string_view lexer_message(std::string_view what) {
    // The echo is cut first because it repeats input bytes: a string holding the words "control
    // character" would otherwise match the tests in `token_error`. The result points into `what`
    // and lives no longer than the exception.
    what = what.substr(0, what.find("; last read:"));
    if (const std::size_t dash = what.find(" - "); dash != std::string_view::npos) {
        what.remove_prefix(dash + 3);
    }
    return what;
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

}  // namespace

Position position_at(std::string_view text, std::size_t offset) {
    const std::string_view before = text.substr(0, offset);
    const std::size_t newline = before.rfind('\n');
    const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
    const auto lines = std::count(before.begin(), before.begin() + line_start, '\n');
    return {static_cast<std::size_t>(lines) + 1, offset - line_start};
}

std::pair<std::size_t, std::size_t> SaxTrack::number_span() const {
    const std::size_t read = consumed();
    // At the end of the text there is no extra byte to give back. In "[12]" the lexer has read 4
    // bytes, so the span is 1 to 3; in "12" it has read 2 and the span is 0 to 2. The walk back
    // stops at the bracket, comma, colon or space before the number.
    const bool at_text_end = read == text_.size() && read > 0 && is_digit(text_[read - 1]);
    const std::size_t end = at_text_end ? read : read - 1;
    std::size_t start = end;
    while (start > 0 && is_number_byte(text_[start - 1])) {
        --start;
    }
    return {start, end};
}

std::size_t SaxTrack::skip_space(std::size_t offset) const {
    while (offset < text_.size() && is_space(text_[offset])) {
        ++offset;
    }
    return offset;
}

Error SaxTrack::at(std::string description, std::size_t offset) const {
    // `position_at` does not limit the column itself, so callers may pass one byte past the end
    // and still get a position inside the text.
    return {std::move(description), position_at(text_, std::min(offset, text_.size()))};
}

void SaxTrack::opened(bool array) {
    arrays_.push_back(array);
    last_ = Last::open;
    last_end_ = consumed();
}

void SaxTrack::closed() {
    // The pop must come before `value_ended`, which takes an empty stack to mean that the
    // outermost value is finished. Each call needs an earlier `opened`.
    arrays_.pop_back();
    value_ended(consumed());
}

void SaxTrack::key_read() {
    last_ = Last::key;
    last_end_ = consumed();
}

// The end is a parameter because `consumed()` may lie one byte past a number; for numbers, pass
// the second half of `number_span()`.
void SaxTrack::value_ended(std::size_t end) {
    last_ = Last::value;
    last_end_ = end;
    complete_ = arrays_.empty();
}

std::optional<Error> SaxTrack::leading_zero(std::size_t start) const {
    const std::size_t zero = text_[start] == '-' ? start + 1 : start;
    if (text_[zero] == '0' && zero + 1 < text_.size() && is_digit(text_[zero + 1])) {
        // The fault is placed after the second digit: "[01]" with `start` 1 gives column 3.
        return at("invalid number", zero + 2);
    }
    return std::nullopt;
}

// nlohmann's lexer skips a byte order mark silently, so it has to be refused before the parser
// runs.
std::optional<Error> SaxTrack::start() const {
    // A byte order mark is no JSON white space.
    if (text_.starts_with("\xEF\xBB\xBF")) {
        return Error{"expected value", Position{1, 1}};
    }
    return std::nullopt;
}

// A NUL byte the lexer took for the end of the text leaves the value accepted with bytes after it.
std::optional<Error> SaxTrack::finish(bool accepted, std::optional<Error> handler_error,
                                      std::optional<Error> syntax) const {
    // The handler's error comes first, since a refused event also leaves `accepted` false. A
    // refusal with no error filled in still gives an error, never nullopt.
    if (handler_error) {
        return handler_error;
    }
    if (!accepted) {
        return syntax ? std::move(syntax) : at("expected value", 0);
    }
    if (const std::size_t rest = skip_space(last_end_); rest < text_.size()) {
        return at("trailing characters", rest + 1);
    }
    return std::nullopt;
}

// nlohmann reports what it expected; the texts name the fault the way a reader that stops at the
// first unexpected byte does. The state after the last event says what was expected, and the
// bytes after it, at most a separator and white space, say what came instead.
Error SaxTrack::syntax_error(std::size_t lexer_position, const Json::exception& fault) const {
    // This has to be tested before the state below: the number is well formed, and `token_error`
    // would call it invalid. In "[1e999]" the error stands at column 6, before the bracket.
    if (fault.id == 406) {  // a number beyond the range of a double
        return at("number out of range", number_span().second);
    }
    // The lexer counts its attempt to read past the last byte, so its position exceeds the text's
    // size exactly when it ran out of input inside or before a token.
    const bool text_ended = lexer_position > text_.size();
    const std::string_view message = lexer_message(fault.what());
    const std::size_t next = skip_space(last_end_);
    const bool more = next < text_.size();

    // With nothing open, `complete_` tells a second value, as in "1 2" (column 3), from a first
    // value that never arrived.
    if (arrays_.empty()) {
        return complete_ ? at("trailing characters", next + 1)
                         : value_error(next, Slot::top, message, text_ended);
    }
    const bool in_array = arrays_.back();
    switch (last_) {
        case Last::open:
            return in_array ? value_error(next, Slot::first_element, message, text_ended)
                            : key_error(next, false, message, text_ended);
        case Last::key:
            if (!more) {
                return at_end("EOF while parsing an object");
            }
            // After a key only a colon may follow; once it is there, the fault lies in the value
            // behind it.
            if (text_[next] != ':') {
                return at("expected `:`", next + 1);
            }
            return value_error(skip_space(next + 1), Slot::after_colon, message, text_ended);
        case Last::value:
            break;
    }
    if (!more) {
        return at_end(in_array ? "EOF while parsing a list" : "EOF while parsing an object");
    }
    // An element or member has ended here, so anything but a comma is reported as a missing
    // separator: "[1 2]" gives column 4.
    if (text_[next] != ',') {
        return at(in_array ? "expected `,` or `]`" : "expected `,` or `}`", next + 1);
    }
    const std::size_t after = skip_space(next + 1);
    return in_array ? value_error(after, Slot::after_comma, message, text_ended)
                    : key_error(after, true, message, text_ended);
}

Error SaxTrack::value_error(std::size_t start, Slot slot, std::string_view message,
                            bool text_ended) const {
    // This test also guards the reads of `text_[start]` below. Only an array with no element yet
    // is named as a list; after a comma or colon a value was due.
    if (start == text_.size()) {
        return at_end(slot == Slot::first_element ? "EOF while parsing a list"
                                                  : "EOF while parsing a value");
    }
    // Only after a comma is the bracket itself the fault: "[1,]" gives "trailing comma" at column
    // 4, while a bracket after a colon falls through to "expected value".
    if (text_[start] == ']' && slot == Slot::after_comma) {
        return at("trailing comma", start + 1);
    }
    if (!starts_value(text_[start])) {
        return at("expected value", start + 1);
    }
    return token_error(start, message, text_ended);
}

Error SaxTrack::key_error(std::size_t start, bool after_comma, std::string_view message,
                          bool text_ended) const {
    if (start == text_.size()) {
        return at_end(after_comma ? "EOF while parsing a value" : "EOF while parsing an object");
    }
    if (text_[start] == '}' && after_comma) {
        return at("trailing comma", start + 1);
    }
    if (text_[start] != '"') {
        return at("key must be a string", start + 1);
    }
    return token_error(start, message, text_ended);
}

// A fault inside a string, number or literal that starts at `start`: the lexer stopped right
// after the offending byte.
Error SaxTrack::token_error(std::size_t start, std::string_view message, bool text_ended) const {
    const std::size_t read = consumed();
    const char first = text_[start];
    if (first == 't' || first == 'f' || first == 'n') {
        return text_ended ? at_end("EOF while parsing a value") : at("expected ident", read);
    }
    if (first != '"') {
        return text_ended ? at_end("EOF while parsing a value") : at("invalid number", read);
    }
    // The end of the text is decided before the message is examined, so an unclosed string is
    // reported the same way whatever the lexer said about it.
    if (text_ended) {
        return at_end("EOF while parsing a string");
    }
    if (contains(message, "control character")) {
        return at("control character (\\u0000-\\u001F) found while parsing a string", read);
    }
    if (contains(message, "after backslash")) {
        return at("invalid escape", read);
    }
    if (contains(message, "4 hex digits")) {
        // Fewer than four bytes left after "\u" count as the end of the text.
        std::size_t digits = read - 1;
        while (is_hex_digit(text_[digits - 1])) {
            --digits;
        }
        return digits + 4 > text_.size() ? at_end("EOF while parsing a string")
                                         : at("invalid escape", read);
    }
    if (contains(message, "must follow U+D800")) {
        return at("lone leading surrogate in hex escape", read);
    }
    if (contains(message, "must be followed by U+DC00")) {
        // Either a second escape that is no trailing surrogate, or no second escape at all.
        const bool second_escape = read >= 6 && text_[read - 6] == '\\' && text_[read - 5] == 'u';
        return at(second_escape ? "lone leading surrogate in hex escape"
                                : "unexpected end of hex escape",
                  read);
    }
    if (contains(message, "UTF-8")) {
        return at("invalid unicode code point", read);
    }
    return at(std::string(message), read);
}

}  // namespace kestu::json
