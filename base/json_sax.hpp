#pragma once

// Streaming JSON reading on nlohmann's SAX parser with the positions and syntax error texts of
// base/json.hpp, for readers that act on each value as it arrives instead of building a document
// (a message reader that must stop at the first fault in reading order, or skip members of any
// depth).
//
// A handler implements nlohmann's SAX interface and tells the SaxTrack of every event it accepts;
// the track knows how far the lexer has read and names syntax faults from where the last event
// left the reader:
//
//     SaxTrack track(text);
//     MyHandler handler(track);              // calls track.opened(..), track.key_read(), ...
//     auto error = track.run(handler);        // nullopt, the handler's error or a syntax error

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace kestu::json {

// Line and column after the first `offset` bytes of `text`.
Position position_at(std::string_view text, std::size_t offset);

// A string as error texts show what was found: between double quotes, with the quote, backslash,
// \t, \r, \n and \0 escaped and other unprintable characters as \u{hex}.
std::string debug_quoted(std::string_view raw);

class SaxTrack {
  public:
    explicit SaxTrack(std::string_view text) : text_(text), read_to_(text.data()) {}
    SaxTrack(const SaxTrack&) = delete;
    SaxTrack& operator=(const SaxTrack&) = delete;

    std::string_view text() const { return text_; }
    // Bytes the lexer has read so far; inside a SAX event, the end of the token just read (for
    // numbers, see number_span).
    std::size_t consumed() const { return static_cast<std::size_t>(read_to_ - text_.data()); }
    // The bytes of the number just read: the lexer reads one byte past a number to see its end.
    std::pair<std::size_t, std::size_t> number_span() const;
    // Where the last accepted event ended.
    std::size_t last_end() const { return last_end_; }
    std::size_t skip_space(std::size_t offset) const;
    // Open arrays and objects, counting the one being opened inside start_array/start_object
    // only after opened().
    std::size_t depth() const { return arrays_.size(); }

    Error at(std::string description, std::size_t offset) const;
    Error at_end(std::string description) const { return at(std::move(description), text_.size()); }

    // The handler reports each event it accepted.
    void opened(bool array);
    void closed();
    void key_read();
    void value_ended(std::size_t end);

    // A number the lexer split at a 0 followed by digits ("01" reads as 0 then 1): the fault
    // the number's text holds, to be returned from the number event.
    std::optional<Error> leading_zero(std::size_t start) const;

    // The text that the reader gives for a parse error of nlohmann's, from the state the last
    // accepted event left.
    Error syntax_error(std::size_t lexer_position, const Json::exception& fault) const;

    // Runs the parser with `handler`. The result is the handler's own error (`handler.error()`,
    // an optional<Error> that it fills before refusing an event), a syntax error (through
    // `handler.syntax_error(...)` when the handler has that member, else syntax_error above), or
    // trailing characters after the value; nullopt when the whole text was one accepted value.
    template <class Handler>
    std::optional<Error> run(Handler& handler);

  private:
    // Hands the text to the lexer and records how far it has read: SAX events carry no position.
    class Cursor {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = char;
        using difference_type = std::ptrdiff_t;
        using pointer = const char*;
        using reference = const char&;

        Cursor() = default;
        Cursor(const char* at, const char** furthest) : at_(at), furthest_(furthest) {}

        reference operator*() const { return *at_; }
        Cursor& operator++() {
            *furthest_ = ++at_;
            return *this;
        }
        Cursor operator++(int) {
            Cursor before = *this;
            ++*this;
            return before;
        }
        bool operator==(const Cursor& other) const { return at_ == other.at_; }

      private:
        const char* at_ = nullptr;
        const char** furthest_ = nullptr;
    };

    enum class Last { open, key, value };
    enum class Slot { top, first_element, after_comma, after_colon };

    std::optional<Error> start() const;
    std::optional<Error> finish(bool accepted, std::optional<Error> handler_error,
                                std::optional<Error> syntax) const;
    Error value_error(std::size_t start, Slot slot, std::string_view message,
                      bool text_ended) const;
    Error key_error(std::size_t start, bool after_comma, std::string_view message,
                    bool text_ended) const;
    Error token_error(std::size_t start, std::string_view message, bool text_ended) const;

    template <class Handler>
    struct Adapter;

    std::string_view text_;
    const char* read_to_;
    std::vector<bool> arrays_;  // per open container: an array (else an object)
    Last last_ = Last::value;
    std::size_t last_end_ = 0;
    bool complete_ = false;
};

namespace detail {
template <class Handler>
concept OwnSyntaxErrors = requires(Handler& h, std::size_t p, const Json::exception& e) {
    { h.syntax_error(p, e) } -> std::convertible_to<Error>;
};
}  // namespace detail

// Forwards the parser's events to the handler and catches its parse error.
template <class Handler>
struct SaxTrack::Adapter {
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    SaxTrack& track;
    Handler& handler;
    std::optional<Error> syntax;

    bool null() { return handler.null(); }
    bool boolean(bool value) { return handler.boolean(value); }
    bool number_integer(number_integer_t value) { return handler.number_integer(value); }
    bool number_unsigned(number_unsigned_t value) { return handler.number_unsigned(value); }
    bool number_float(number_float_t value, const string_t& text) {
        return handler.number_float(value, text);
    }
    bool string(string_t& value) { return handler.string(value); }
    bool binary(binary_t& /*value*/) { return false; }  // never in JSON text
    bool start_object(std::size_t size) { return handler.start_object(size); }
    bool end_object() { return handler.end_object(); }
    bool start_array(std::size_t size) { return handler.start_array(size); }
    bool end_array() { return handler.end_array(); }
    bool key(string_t& value) { return handler.key(value); }
    bool parse_error(std::size_t position, const std::string& /*token*/,
                     const Json::exception& fault) {
        if constexpr (detail::OwnSyntaxErrors<Handler>) {
            syntax = handler.syntax_error(position, fault);
        } else {
            syntax = track.syntax_error(position, fault);
        }
        return false;
    }
};

template <class Handler>
std::optional<Error> SaxTrack::run(Handler& handler) {
    if (auto refused = start()) {
        return refused;
    }
    Adapter<Handler> adapter{*this, handler, std::nullopt};
    const bool accepted = Json::sax_parse(Cursor(text_.data(), &read_to_),
                                          Cursor(text_.data() + text_.size(), &read_to_), &adapter);
    return finish(accepted, std::move(handler.error()), std::move(adapter.syntax));
}

}  // namespace kestu::json
