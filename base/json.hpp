#pragma once

// Strict JSON reading. `parse` keeps, beside the value, where each value ended in the text and
// which object keys were written more than once; `read<T>` and `ObjectReader` turn values into C++
// types with error texts that name what was found and what was expected, for example
// "invalid type: string \"1\", expected u32 at line 1 column 12".
//
// Duplicate keys are remembered, not refused: the last value wins, and only a record field that
// stands twice is an error (`ObjectReader`). Keys a record does not name are skipped.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/expected.hpp"

namespace kestu::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

struct Position {
    std::size_t line = 0;    // counted from 1
    std::size_t column = 0;  // bytes of that line consumed when the reader stopped

    bool operator==(const Position&) const = default;
};

struct Error {
    std::string description;
    std::optional<Position> position;

    // The description, then " at line {L} column {C}" when the error has a position.
    std::string text() const;
};

namespace detail {
struct Node;
}

// A view of one value, either inside a Document (with positions and duplicate keys) or over a plain
// Json (without them). It refers to what it views: the Document or Json must outlive it.
class Value {
  public:
    static Value of(const Json& json) { return Value(&json, nullptr); }
    static Value of(const Json&& json) = delete;  // would outlive its value

    const Json& json() const { return *json_; }

    bool is_null() const { return json_->is_null(); }
    bool is_bool() const { return json_->is_boolean(); }
    bool is_integer() const { return json_->is_number_integer(); }  // written without . and e
    bool is_float() const { return json_->is_number_float(); }
    bool is_number() const { return json_->is_number(); }
    bool is_string() const { return json_->is_string(); }
    bool is_array() const { return json_->is_array(); }
    bool is_object() const { return json_->is_object(); }

    // Elements of an array, members of an object, 0 for any other value.
    std::size_t size() const;
    // The element at `index` of an array; `index` must be below size().
    Value operator[](std::size_t index) const;
    // The member named `key` of an object; nullopt when absent or when this is not an object.
    std::optional<Value> find(std::string_view key) const;
    // Where `key` was written the second time, when this object's text has it more than once.
    std::optional<Position> duplicate(std::string_view key) const;

    // Where the value ended in the parsed text; nullopt for a plain Json.
    std::optional<Position> position() const;
    // What was found, as error texts name it: "null", "boolean `true`", "integer `-1`",
    // "floating point `1.5`", "string \"abc\"", "sequence", "map".
    std::string describe() const;
    // An error with this value's position.
    Error error(std::string description) const;

  private:
    friend class Document;
    Value(const Json* json, const detail::Node* node) : json_(json), node_(node) {}

    const Json* json_;
    const detail::Node* node_;
};

// A parsed text: the value and, for each value in it, where it ended.
class Document {
  public:
    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;
    ~Document();

    const Json& json() const { return *json_; }
    Value root() const { return Value(json_.get(), root_.get()); }

  private:
    friend std::expected<Document, Error> parse(std::string_view text);
    Document(std::unique_ptr<Json> json, std::unique_ptr<detail::Node> root);

    std::unique_ptr<Json> json_;
    std::unique_ptr<detail::Node> root_;
};

// Exactly one JSON value (RFC 8259) with optional white space around it. Syntax errors carry
// their position; at most 127 arrays and objects may be open at once.
std::expected<Document, Error> parse(std::string_view text);

// Compact text with UTF-8 kept as it is. Invalid UTF-8 inside a string is written as U+FFFD
// instead of failing; non-finite numbers are written as null.
std::string to_text(const Json& json);
std::string to_text(const OrderedJson& json);

// The value, or null when there is none: how the answers write a field that may be missing.
template <class T>
OrderedJson optional_json(const std::optional<T>& value) {
    return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// The error texts of the readers, each with the position of the value concerned.
Error invalid_type(Value found, std::string_view expected);   // invalid type: {found}, expected ..
Error invalid_value(Value found, std::string_view expected);  // invalid value: {found}, expected ..
Error invalid_length(Value found, std::size_t length, std::string_view expected);
// "unknown variant `x`, expected `a`", "... expected `a` or `b`", "... expected one of `a`, `b`,
// `c`"
Error unknown_variant(Value found, std::string_view variant,
                      std::span<const std::string_view> variants);
Error missing_field(Value object, std::string_view field);    // at the end of the object
Error duplicate_field(Value object, std::string_view field);  // at the key's second occurrence

// read<T> dispatches to `read_json(Value, Tag<T>)`, found by argument-dependent lookup: a record
// type provides that function in its own namespace, usually with an ObjectReader.
template <class T>
struct Tag {};

template <class T>
std::expected<T, Error> read(Value value) {
    return read_json(value, Tag<T>{});
}

namespace detail {
template <class T>
inline constexpr std::string_view integer_name{};
template <>
inline constexpr std::string_view integer_name<std::uint8_t> = "u8";
template <>
inline constexpr std::string_view integer_name<std::uint16_t> = "u16";
template <>
inline constexpr std::string_view integer_name<std::uint32_t> = "u32";
template <>
inline constexpr std::string_view integer_name<std::uint64_t> = "u64";
template <>
inline constexpr std::string_view integer_name<std::int8_t> = "i8";
template <>
inline constexpr std::string_view integer_name<std::int16_t> = "i16";
template <>
inline constexpr std::string_view integer_name<std::int32_t> = "i32";
template <>
inline constexpr std::string_view integer_name<std::int64_t> = "i64";

template <class T>
concept FixedWidthInteger = !integer_name<T>.empty();
}  // namespace detail

std::expected<bool, Error> read_json(Value value, Tag<bool>);                // "a boolean"
std::expected<std::string, Error> read_json(Value value, Tag<std::string>);  // "a string"
std::expected<double, Error> read_json(Value value, Tag<double>);            // "f64", any number
std::expected<float, Error> read_json(Value value, Tag<float>);              // "f32", any number

// An integer in the type's range; out of range is an invalid value, a floating-point number (a
// fraction, an exponent, -0, or beyond the 64-bit ranges) an invalid type.
template <detail::FixedWidthInteger I>
std::expected<I, Error> read_json(Value value, Tag<I>) {
    const Json& json = value.json();
    if (json.is_number_unsigned()) {
        if (const auto n = json.get<std::uint64_t>(); std::in_range<I>(n)) {
            return static_cast<I>(n);
        }
    } else if (json.is_number_integer()) {
        if (const auto n = json.get<std::int64_t>(); std::in_range<I>(n)) {
            return static_cast<I>(n);
        }
    } else {
        return std::unexpected(invalid_type(value, detail::integer_name<I>));
    }
    return std::unexpected(invalid_value(value, detail::integer_name<I>));
}

// null is nullopt; anything else must be a U.
template <class U>
std::expected<std::optional<U>, Error> read_json(Value value, Tag<std::optional<U>>) {
    if (value.is_null()) {
        return std::optional<U>{};
    }
    auto inner = read<U>(value);
    KESTU_TRY(inner);
    return std::optional<U>(std::move(*inner));
}

// An array ("a sequence") whose elements are all U; the first element that is not fails.
template <class U>
std::expected<std::vector<U>, Error> read_json(Value value, Tag<std::vector<U>>) {
    if (!value.is_array()) {
        return std::unexpected(invalid_type(value, "a sequence"));
    }
    std::vector<U> elements;
    elements.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        auto element = read<U>(value[i]);
        KESTU_TRY(element);
        elements.push_back(std::move(*element));
    }
    return elements;
}

// Reads a record from an object, one field at a time. Members it is not asked for are skipped.
class ObjectReader {
  public:
    // A value that is not an object is an invalid type, described with `expected` ("struct Foo").
    static std::expected<ObjectReader, Error> open(Value value, std::string_view expected);

    // Missing is "missing field", written twice "duplicate field", and null is read as a T.
    template <class T>
    std::expected<T, Error> required(std::string_view key) const {
        auto field = find(key);
        KESTU_TRY(field);
        if (!*field) {
            return std::unexpected(missing_field(object_, key));
        }
        return read<T>(**field);
    }

    // Missing or null is nullopt; written twice is "duplicate field".
    template <class T>
    std::expected<std::optional<T>, Error> optional(std::string_view key) const {
        auto field = find(key);
        KESTU_TRY(field);
        if (!*field) {
            return std::optional<T>{};
        }
        return read<std::optional<T>>(**field);
    }

    Value object() const { return object_; }

  private:
    explicit ObjectReader(Value object) : object_(object) {}
    std::expected<std::optional<Value>, Error> find(std::string_view key) const;

    Value object_;
};

}  // namespace kestu::json
