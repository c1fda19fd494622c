#include "base/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>

#include "base/text.hpp"

namespace kestu::json {

namespace detail {

struct Children;

// What the parser learnt about one value beyond the value itself.
struct Node {
    Position end;
    std::unique_ptr<Children> children;  // arrays and objects only

    Node();
    explicit Node(Position end);
    Node(Node&&) noexcept;
    Node& operator=(Node&&) noexcept;
    ~Node();
};

struct Duplicate {
    std::string key;
    Position second;  // where the key was written the second time
};

struct Children {
    std::vector<Node> elements;
    std::map<std::string, Node, std::less<>> members;
    std::vector<Duplicate> duplicates;
};

Node::Node() = default;
Node::Node(Position end) : end(end) {}
Node::Node(Node&&) noexcept = default;
Node& Node::operator=(Node&&) noexcept = default;
Node::~Node() = default;

}  // namespace detail

namespace {

using detail::Children;
using detail::Node;

// The 128th array or object open at once is refused, as by the reader whose texts these are.
constexpr std::size_t max_open_containers = 127;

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

// Line and column after the first `offset` bytes of `text`.
Position position_at(std::string_view text, std::size_t offset) {
    const std::string_view before = text.substr(0, offset);
    const std::size_t newline = before.rfind('\n');
    const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
    const auto lines = std::count(before.begin(), before.begin() + line_start, '\n');
    return {static_cast<std::size_t>(lines) + 1, offset - line_start};
}

// position_at for offsets that only grow, without rescanning the text from its start.
class LineCounter {
  public:
    explicit LineCounter(std::string_view text) : text_(text) {}

    Position at(std::size_t offset) {
        if (offset < offset_) {
            return position_at(text_, offset);
        }
        for (; offset_ < offset; ++offset_) {
            if (text_[offset_] == '\n') {
                ++line_;
                line_start_ = offset_ + 1;
            }
        }
        return {line_, offset - line_start_};
    }

  private:
    std::string_view text_;
    std::size_t offset_ = 0;
    std::size_t line_ = 1;
    std::size_t line_start_ = 0;
};

// Hands the text to the lexer and records how far it has read: SAX events carry no position.
class Cursor {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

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
    const char* at_;
    const char** furthest_;
};

// The part of a lexer message that names the fault, without the echo of the bytes read.
std::string_view lexer_message(std::string_view what) {
    what = what.substr(0, what.find("; last read:"));
    if (const std::size_t dash = what.find(" - "); dash != std::string_view::npos) {
        what.remove_prefix(dash + 3);
    }
    return what;
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// Builds the value and its Nodes from SAX events. A container is built in its own frame and
// moved into its parent when it closes, so nothing points into a vector that may grow.
class Builder {
  public:
    Builder(std::string_view text, const char* const& read_to)
        : text_(text), read_to_(read_to), lines_(text) {}

    bool null() { return scalar(Json(nullptr), consumed()); }
    bool boolean(bool value) { return scalar(Json(value), consumed()); }
    bool number_integer(Json::number_integer_t value) {
        const auto [start, end] = number_span();
        if (refuse_leading_zero(start)) {
            return false;
        }
        if (value == 0 && text_[start] == '-') {
            return scalar(Json(-0.0), end);  // -0 is floating point
        }
        return scalar(Json(value), end);
    }
    bool number_unsigned(Json::number_unsigned_t value) {
        const auto [start, end] = number_span();
        return !refuse_leading_zero(start) && scalar(Json(value), end);
    }
    bool number_float(Json::number_float_t value, const std::string& /*text*/) {
        const auto [start, end] = number_span();
        return !refuse_leading_zero(start) && scalar(Json(value), end);
    }
    bool string(std::string& value) { return scalar(Json(std::move(value)), consumed()); }
    bool binary(Json::binary_t& /*value*/) { return false; }  // never in JSON text

    bool start_object(std::size_t /*size*/) { return open(Json::object()); }
    bool start_array(std::size_t /*size*/) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(std::string& key) {
        Frame& top = open_.back();
        const std::size_t end = consumed();
        if (top.value.contains(key)) {
            auto& duplicates = top.node.children->duplicates;
            const bool known = std::any_of(duplicates.begin(), duplicates.end(),
                                           [&](const auto& d) { return d.key == key; });
            if (!known) {
                duplicates.push_back({key, lines_.at(end)});
            }
        }
        top.key = std::move(key);
        last_ = Last::key;
        last_end_ = end;
        return true;
    }

    bool parse_error(std::size_t lexer_position, const std::string& /*token*/,
                     const Json::exception& fault) {
        error_ = syntax_error(lexer_position, fault);
        return false;
    }

    // The fault that stopped the parser, or a NUL byte the lexer took for the end of the text.
    std::optional<Error> finish(bool accepted) {
        if (!accepted) {
            return error_ ? std::move(error_) : at("expected value", 0);
        }
        if (const std::size_t rest = skip_space(last_end_); rest < text_.size()) {
            return at("trailing characters", rest + 1);
        }
        return std::nullopt;
    }

    std::unique_ptr<Json> take_value() { return std::make_unique<Json>(std::move(root_value_)); }
    std::unique_ptr<Node> take_node() { return std::make_unique<Node>(std::move(root_node_)); }

  private:
    // Where the event stands relative to the innermost open container.
    enum class Last { open, key, value };
    // Where a value was expected, which decides the texts of its faults.
    enum class Slot { top, first_element, after_comma, after_colon };

    struct Frame {
        Json value;
        Node node;
        std::string key;  // the key whose value comes next
    };

    std::size_t consumed() const { return static_cast<std::size_t>(read_to_ - text_.data()); }

    std::size_t skip_space(std::size_t offset) const {
        while (offset < text_.size() && is_space(text_[offset])) {
            ++offset;
        }
        return offset;
    }

    Error at(std::string description, std::size_t offset) const {
        return {std::move(description), position_at(text_, std::min(offset, text_.size()))};
    }
    Error at_end(std::string description) const { return at(std::move(description), text_.size()); }

    // The bytes of the number just read. The lexer reads one byte past a number to see that it
    // has ended, unless the text ends with it; that byte is never a digit but after a leading 0.
    std::pair<std::size_t, std::size_t> number_span() const {
        const std::size_t read = consumed();
        const bool at_text_end = read == text_.size() && read > 0 && is_digit(text_[read - 1]);
        const std::size_t end = at_text_end ? read : read - 1;
        std::size_t start = end;
        while (start > 0 && is_number_byte(text_[start - 1])) {
            --start;
        }
        return {start, end};
    }

    // The lexer ends a number at a 0 followed by digits and reads the digits as the next token.
    bool refuse_leading_zero(std::size_t start) {
        const std::size_t zero = text_[start] == '-' ? start + 1 : start;
        if (text_[zero] == '0' && zero + 1 < text_.size() && is_digit(text_[zero + 1])) {
            error_ = at("invalid number", zero + 2);
            return true;
        }
        return false;
    }

    bool scalar(Json value, std::size_t end) {
        return attach(std::move(value), Node(lines_.at(end)), end);
    }

    bool attach(Json value, Node node, std::size_t end) {
        last_ = Last::value;
        last_end_ = end;
        if (open_.empty()) {
            root_value_ = std::move(value);
            root_node_ = std::move(node);
            complete_ = true;
            return true;
        }
        Frame& top = open_.back();
        if (top.value.is_array()) {
            top.value.push_back(std::move(value));
            top.node.children->elements.push_back(std::move(node));
        } else {
            // A repeated key keeps its last value, as a skipped member would.
            top.node.children->members.insert_or_assign(top.key, std::move(node));
            top.value[std::move(top.key)] = std::move(value);
        }
        return true;
    }

    bool open(Json container) {
        if (open_.size() == max_open_containers) {
            error_ = at("recursion limit exceeded", consumed());
            return false;
        }
        Frame frame{std::move(container), Node(), {}};
        frame.node.children = std::make_unique<Children>();
        open_.push_back(std::move(frame));
        last_ = Last::open;
        last_end_ = consumed();
        return true;
    }

    bool close() {
        Frame frame = std::move(open_.back());
        open_.pop_back();
        const std::size_t end = consumed();
        frame.node.end = lines_.at(end);
        return attach(std::move(frame.value), std::move(frame.node), end);
    }

    // nlohmann reports what it expected; the texts name the fault the way a reader that stops at
    // the first unexpected byte does. The state after the last event says what was expected, and
    // the bytes after it, at most a separator and white space, say what came instead.
    Error syntax_error(std::size_t lexer_position, const Json::exception& fault) const {
        if (fault.id == 406) {  // a number beyond the range of a double
            return at("number out of range", number_span().second);
        }
        const bool text_ended = lexer_position > text_.size();
        const std::string_view message = lexer_message(fault.what());
        const std::size_t next = skip_space(last_end_);
        const bool more = next < text_.size();

        if (open_.empty()) {
            return complete_ ? at("trailing characters", next + 1)
                             : value_error(next, Slot::top, message, text_ended);
        }
        const bool in_array = open_.back().value.is_array();
        switch (last_) {
            case Last::open:
                return in_array ? value_error(next, Slot::first_element, message, text_ended)
                                : key_error(next, false, message, text_ended);
            case Last::key:
                if (!more) {
                    return at_end("EOF while parsing an object");
                }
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
        if (text_[next] != ',') {
            return at(in_array ? "expected `,` or `]`" : "expected `,` or `}`", next + 1);
        }
        const std::size_t after = skip_space(next + 1);
        return in_array ? value_error(after, Slot::after_comma, message, text_ended)
                        : key_error(after, true, message, text_ended);
    }

    Error value_error(std::size_t start, Slot slot, std::string_view message,
                      bool text_ended) const {
        if (start == text_.size()) {
            return at_end(slot == Slot::first_element ? "EOF while parsing a list"
                                                      : "EOF while parsing a value");
        }
        if (text_[start] == ']' && slot == Slot::after_comma) {
            return at("trailing comma", start + 1);
        }
        if (!starts_value(text_[start])) {
            return at("expected value", start + 1);
        }
        return token_error(start, message, text_ended);
    }

    Error key_error(std::size_t start, bool after_comma, std::string_view message,
                    bool text_ended) const {
        if (start == text_.size()) {
            return at_end(after_comma ? "EOF while parsing a value"
                                      : "EOF while parsing an object");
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
    Error token_error(std::size_t start, std::string_view message, bool text_ended) const {
        const std::size_t read = consumed();
        const char first = text_[start];
        if (first == 't' || first == 'f' || first == 'n') {
            return text_ended ? at_end("EOF while parsing a value") : at("expected ident", read);
        }
        if (first != '"') {
            return text_ended ? at_end("EOF while parsing a value") : at("invalid number", read);
        }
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
            const bool second_escape =
                read >= 6 && text_[read - 6] == '\\' && text_[read - 5] == 'u';
            return at(second_escape ? "lone leading surrogate in hex escape"
                                    : "unexpected end of hex escape",
                      read);
        }
        if (contains(message, "UTF-8")) {
            return at("invalid unicode code point", read);
        }
        return at(std::string(message), read);
    }

    std::string_view text_;
    const char* const& read_to_;
    LineCounter lines_;
    std::vector<Frame> open_;
    Last last_ = Last::value;
    std::size_t last_end_ = 0;
    bool complete_ = false;
    Json root_value_;
    Node root_node_;
    std::optional<Error> error_;
};

// Characters that a debug display of a string writes as \u{..} instead of as themselves:
// controls, separators other than the space, and invisible format characters.
bool is_unprintable(char32_t c) {
    constexpr std::pair<char32_t, char32_t> ranges[] = {
        {0x00, 0x1F},     {0x7F, 0xA0},     {0xAD, 0xAD},     {0x1680, 0x1680}, {0x2000, 0x200F},
        {0x2028, 0x202F}, {0x205F, 0x2064}, {0x2066, 0x206F}, {0x3000, 0x3000}, {0xFEFF, 0xFEFF},
    };
    return std::any_of(std::begin(ranges), std::end(ranges),
                       [c](const auto& r) { return c >= r.first && c <= r.second; });
}

// The string between double quotes with quote, backslash, \t, \r, \n and \0 escaped and other
// unprintable characters as \u{hex}.
std::string debug_quoted(std::string_view raw) {
    const std::string text = base::utf8_lossy(raw);
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t c = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (is_unprintable(c)) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
                } else {
                    out.append(text, i, length);
                }
        }
        i += length;
    }
    out += '"';
    return out;
}

// Shortest round-trip digits, with ".0" when they would read as an integer.
std::string float_text(double value) {
    std::string text = fmt::format("{}", value);
    if (text.find_first_of(".ein") == std::string::npos) {
        text += ".0";
    }
    return text;
}

}  // namespace

std::string Error::text() const {
    if (!position) {
        return description;
    }
    return fmt::format("{} at line {} column {}", description, position->line, position->column);
}

std::size_t Value::size() const {
    return json_->is_array() || json_->is_object() ? json_->size() : 0;
}

Value Value::operator[](std::size_t index) const {
    const Node* node = node_ != nullptr ? &node_->children->elements[index] : nullptr;
    return Value(&(*json_)[index], node);
}

std::optional<Value> Value::find(std::string_view key) const {
    if (!json_->is_object()) {
        return std::nullopt;
    }
    const auto member = json_->find(key);
    if (member == json_->end()) {
        return std::nullopt;
    }
    const Node* node = nullptr;
    if (node_ != nullptr) {
        const auto& members = node_->children->members;
        if (const auto it = members.find(key); it != members.end()) {
            node = &it->second;
        }
    }
    return Value(&*member, node);
}

std::optional<Position> Value::duplicate(std::string_view key) const {
    if (node_ == nullptr || node_->children == nullptr) {
        return std::nullopt;
    }
    for (const auto& d : node_->children->duplicates) {
        if (d.key == key) {
            return d.second;
        }
    }
    return std::nullopt;
}

std::optional<Position> Value::position() const {
    if (node_ == nullptr) {
        return std::nullopt;
    }
    return node_->end;
}

std::string Value::describe() const {
    switch (json_->type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            return "null";
        case Json::value_t::boolean:
            return fmt::format("boolean `{}`", json_->get<bool>());
        case Json::value_t::number_unsigned:
            return fmt::format("integer `{}`", json_->get<std::uint64_t>());
        case Json::value_t::number_integer:
            return fmt::format("integer `{}`", json_->get<std::int64_t>());
        case Json::value_t::number_float:
            return fmt::format("floating point `{}`", float_text(json_->get<double>()));
        case Json::value_t::string:
            return "string " + debug_quoted(json_->get_ref<const std::string&>());
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        case Json::value_t::binary:
            return "byte array";
    }
    return "null";
}

Error Value::error(std::string description) const {
    return {std::move(description), position()};
}

Document::Document(std::unique_ptr<Json> json, std::unique_ptr<detail::Node> root)
    : json_(std::move(json)), root_(std::move(root)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

std::expected<Document, Error> parse(std::string_view text) {
    // A byte order mark is no JSON white space.
    if (text.starts_with("\xEF\xBB\xBF")) {
        return std::unexpected(Error{"expected value", Position{1, 1}});
    }
    const char* read_to = text.data();
    Builder builder(text, read_to);
    const bool accepted = Json::sax_parse(Cursor(text.data(), &read_to),
                                          Cursor(text.data() + text.size(), &read_to), &builder);
    if (auto error = builder.finish(accepted)) {
        return std::unexpected(std::move(*error));
    }
    return Document(builder.take_value(), builder.take_node());
}

std::string to_text(const Json& json) {
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string to_text(const OrderedJson& json) {
    return json.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

Error invalid_type(Value found, std::string_view expected) {
    return found.error(fmt::format("invalid type: {}, expected {}", found.describe(), expected));
}

Error invalid_value(Value found, std::string_view expected) {
    return found.error(fmt::format("invalid value: {}, expected {}", found.describe(), expected));
}

Error invalid_length(Value found, std::size_t length, std::string_view expected) {
    return found.error(fmt::format("invalid length {}, expected {}", length, expected));
}

Error unknown_variant(Value found, std::string_view variant,
                      std::span<const std::string_view> variants) {
    std::string expected;
    if (variants.empty()) {
        return found.error(fmt::format("unknown variant `{}`, there are no variants", variant));
    }
    if (variants.size() == 1) {
        expected = fmt::format("`{}`", variants[0]);
    } else if (variants.size() == 2) {
        expected = fmt::format("`{}` or `{}`", variants[0], variants[1]);
    } else {
        expected = "one of ";
        for (std::size_t i = 0; i < variants.size(); ++i) {
            expected += fmt::format("{}`{}`", i == 0 ? "" : ", ", variants[i]);
        }
    }
    return found.error(fmt::format("unknown variant `{}`, expected {}", variant, expected));
}

Error missing_field(Value object, std::string_view field) {
    return object.error(fmt::format("missing field `{}`", field));
}

Error duplicate_field(Value object, std::string_view field) {
    return {fmt::format("duplicate field `{}`", field), object.duplicate(field)};
}

std::expected<bool, Error> read_json(Value value, Tag<bool>) {
    if (!value.is_bool()) {
        return std::unexpected(invalid_type(value, "a boolean"));
    }
    return value.json().get<bool>();
}

std::expected<std::string, Error> read_json(Value value, Tag<std::string>) {
    if (!value.is_string()) {
        return std::unexpected(invalid_type(value, "a string"));
    }
    return value.json().get<std::string>();
}

std::expected<double, Error> read_json(Value value, Tag<double>) {
    if (!value.is_number()) {
        return std::unexpected(invalid_type(value, "f64"));
    }
    return value.json().get<double>();
}

std::expected<float, Error> read_json(Value value, Tag<float>) {
    if (!value.is_number()) {
        return std::unexpected(invalid_type(value, "f32"));
    }
    return static_cast<float>(value.json().get<double>());
}

std::expected<ObjectReader, Error> ObjectReader::open(Value value, std::string_view expected) {
    if (!value.is_object()) {
        return std::unexpected(invalid_type(value, expected));
    }
    return ObjectReader(value);
}

std::expected<std::optional<Value>, Error> ObjectReader::find(std::string_view key) const {
    if (object_.duplicate(key)) {
        return std::unexpected(duplicate_field(object_, key));
    }
    return object_.find(key);
}

}  // namespace kestu::json
