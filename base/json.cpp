/*
 * Parses JSON text into a tree of values with a parallel tree of source positions, and turns both
 * into typed reads and errors that say where they arose. parse runs a SaxTrack over the text,
 * which feeds events to Builder; the two finished trees go into a Document. A Value is a pair of
 * borrowed pointers, one into each tree, and steps down both together. The position pointer may be
 * null, in which case errors carry no place. ObjectReader and the read_json overloads sit on top
 * and report mismatches through the shared error functions.
 */
#include "base/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>

#include "base/json_sax.hpp"
#include "base/text.hpp"

namespace kestu::json {

namespace detail {

// Declared ahead because Node and Children contain each other: a Node points to its Children,
// which hold further Nodes by value.
struct Children;

// What the parser learnt about one value beyond the value itself.
struct Node {
    // Just past the value's last byte, so errors about a value point at its end, not its start.
    Position end;
    std::unique_ptr<Children> children;  // arrays and objects only

    Node();
    explicit Node(Position end);
    Node(Node&&) noexcept;
    Node& operator=(Node&&) noexcept;
    ~Node();
};

// Recorded once for a key, however often it is repeated.
struct Duplicate {
    std::string key;
    Position second;  // where the key was written the second time
};

// Mirrors one container: elements has the same indices as the JSON array, members the same keys as
// the object. The transparent comparison lets find look up a string_view without building a
// string.
struct Children {
    std::vector<Node> elements;
    std::map<std::string, Node, std::less<>> members;
    std::vector<Duplicate> duplicates;
};

// Defined after Children, since creating, moving or destroying the unique_ptr member may need the
// complete type.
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

// Builds the value and its Nodes from SAX events. A container is built in its own frame and
// moved into its parent when it closes, so nothing points into a vector that may grow.
class Builder {
  public:
    // An event method returns false to stop the parse, having put the reason in error_.
    explicit Builder(SaxTrack& track) : track_(track), lines_(track.text()) {}

    bool null() { return scalar(Json(nullptr), track_.consumed()); }
    bool boolean(bool value) { return scalar(Json(value), track_.consumed()); }
    bool number_integer(Json::number_integer_t value) {
        const auto [start, end] = track_.number_span();
        if (refuse_leading_zero(start)) {
            return false;
        }
        // An integer zero cannot hold the sign, so the text is looked at to tell -0 from 0.
        if (value == 0 && track_.text()[start] == '-') {
            return scalar(Json(-0.0), end);  // -0 is floating point
        }
        return scalar(Json(value), end);
    }
    bool number_unsigned(Json::number_unsigned_t value) {
        const auto [start, end] = track_.number_span();
        return !refuse_leading_zero(start) && scalar(Json(value), end);
    }
    bool number_float(Json::number_float_t value, const std::string& /*text*/) {
        const auto [start, end] = track_.number_span();
        return !refuse_leading_zero(start) && scalar(Json(value), end);
    }
    bool string(std::string& value) { return scalar(Json(std::move(value)), track_.consumed()); }

    bool start_object(std::size_t /*size*/) { return open(Json::object()); }
    bool start_array(std::size_t /*size*/) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(std::string& key) {
        Frame& top = open_.back();
        const std::size_t end = track_.consumed();
        // Finds a repeat because attach has already stored the earlier value under this key. In
        // {"a":1,"a":2,"a":3} the second "a" is recorded with its position, the third is already
        // known, and the value ends up as 3.
        if (top.value.contains(key)) {
            auto& duplicates = top.node.children->duplicates;
            const bool known = std::any_of(duplicates.begin(), duplicates.end(),
                                           [&](const auto& d) { return d.key == key; });
            if (!known) {
                duplicates.push_back({key, lines_.at(end)});
            }
        }
        top.key = std::move(key);
        track_.key_read();
        return true;
    }

    std::optional<Error>& error() { return error_; }

    // Both take functions move the root out, so they are for one call each, after a successful
    // run.
    std::unique_ptr<Json> take_value() { return std::make_unique<Json>(std::move(root_value_)); }
    std::unique_ptr<Node> take_node() { return std::make_unique<Node>(std::move(root_node_)); }

  private:
    struct Frame {
        Json value;
        Node node;
        std::string key;  // the key whose value comes next
    };

    // Assigns error_ either way: an accepted number leaves it empty, a refused one leaves the
    // error there and ends the parse.
    bool refuse_leading_zero(std::size_t start) {
        error_ = track_.leading_zero(start);
        return error_.has_value();
    }

    bool scalar(Json value, std::size_t end) {
        return attach(std::move(value), Node(lines_.at(end)), end);
    }

    // Puts a finished value into the innermost open container, or makes it the root when none is
    // open. Value and Node are added side by side, which keeps the two trees in step.
    bool attach(Json value, Node node, std::size_t end) {
        track_.value_ended(end);
        if (open_.empty()) {
            root_value_ = std::move(value);
            root_node_ = std::move(node);
            return true;
        }
        Frame& top = open_.back();
        if (top.value.is_array()) {
            top.value.push_back(std::move(value));
            top.node.children->elements.push_back(std::move(node));
        } else {
            // A repeated key keeps its last value, as a skipped member would.
            top.node.children->members.insert_or_assign(top.key, std::move(node));
            // Comes after the insertion above, which copies the key; this line moves it away.
            top.value[std::move(top.key)] = std::move(value);
        }
        return true;
    }

    bool open(Json container) {
        // With 127 containers open the next one is refused before its frame is pushed.
        if (open_.size() == max_open_containers) {
            error_ = track_.at("recursion limit exceeded", track_.consumed());
            return false;
        }
        // Read before the container is moved into the frame.
        const bool array = container.is_array();
        Frame frame{std::move(container), Node(), {}};
        // Empty containers get Children too, so indexing and find can follow the pointer without a
        // null check.
        frame.node.children = std::make_unique<Children>();
        open_.push_back(std::move(frame));
        track_.opened(array);
        return true;
    }

    bool close() {
        Frame frame = std::move(open_.back());
        open_.pop_back();
        const std::size_t end = track_.consumed();
        frame.node.end = lines_.at(end);
        // The track closes first: attach ends the value as part of the parent.
        track_.closed();
        return attach(std::move(frame.value), std::move(frame.node), end);
    }

    SaxTrack& track_;
    LineCounter lines_;
    std::vector<Frame> open_;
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

// A number as the type errors quote it: fmt's shortest round-trip form ("1e+16", "inf"), with
// ".0" when it would read as an integer. Not the JSON writer's json::float_text ("1e16"), whose
// text must read back as JSON.
std::string quoted_float_text(double value) {
    std::string text = fmt::format("{}", value);
    // 1.0 formats as "1" and becomes "1.0". The letters e, i and n leave "1e+16", "inf" and "nan"
    // as they are.
    if (text.find_first_of(".ein") == std::string::npos) {
        text += ".0";
    }
    return text;
}

}  // namespace

// The string between double quotes with quote, backslash, \t, \r, \n and \0 escaped and other
// unprintable characters as \u{hex}.
std::string debug_quoted(std::string_view raw) {
    // The decoding below reads continuation bytes without checking them, so it depends on
    // well-formed UTF-8 from this call.
    const std::string text = base::utf8_lossy(raw);
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte gives the sequence length, and the mask on the next line strips its length
        // bits. For the bytes C3 A9 the length is 2, the mask 0x1F leaves 3, and 3 << 6 | 0x29
        // gives 0xE9.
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

std::string Error::text() const {
    if (!position) {
        return description;
    }
    return fmt::format("{} at line {} column {}", description, position->line, position->column);
}

// The JSON library counts a scalar as size 1; here scalars give 0.
std::size_t Value::size() const {
    return json_->is_array() || json_->is_object() ? json_->size() : 0;
}

// The index is not checked: the value must be an array and the index below size().
Value Value::operator[](std::size_t index) const {
    const Node* node = node_ != nullptr ? &node_->children->elements[index] : nullptr;
    return Value(&(*json_)[index], node);
}

// Gives none both for a missing key and for a value that is not an object. A member whose value is
// null is found, so callers can tell it from an absent one.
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
    // A scalar has a Node but no Children, hence the second test.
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

// Words the value the way type errors quote it: -3 gives "integer `-3`" and 1.0 gives "floating
// point `1.0`". Containers are named without their contents.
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
            return fmt::format("floating point `{}`", quoted_float_text(json_->get<double>()));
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

// Both trees live on the heap, so Values taken from a document stay usable when it is moved, but
// not after it is destroyed.
Document::Document(std::unique_ptr<Json> json, std::unique_ptr<detail::Node> root)
    : json_(std::move(json)), root_(std::move(root)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

std::expected<Document, Error> parse(std::string_view text) {
    SaxTrack track(text);
    Builder builder(track);
    // The trees are taken only after a run without error; a parse that stopped early leaves its
    // containers in the builder's frames.
    if (auto error = track.run(builder)) {
        return std::unexpected(std::move(*error));
    }
    return Document(builder.take_value(), builder.take_node());
}

std::string to_text(const Json& json) {
    // Compact, on one line, with non-ASCII characters written as themselves. The replace handler
    // substitutes invalid UTF-8, where the default would throw.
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
    // Two variants read "`a` or `b`", three read "one of `a`, `b`, `c`".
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

// An absent field has no place of its own, so the error points at the end of the object.
Error missing_field(Value object, std::string_view field) {
    return object.error(fmt::format("missing field `{}`", field));
}

// Points at the second key rather than at the object. The position is empty if the object has no
// recorded repeat of this field.
Error duplicate_field(Value object, std::string_view field) {
    return {fmt::format("duplicate field `{}`", field), object.duplicate(field)};
}

// The unused Tag parameter selects the overload by target type. Nothing is coerced: 0, 1 or "true"
// is refused.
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

// Integers are accepted as well and converted, so one beyond 2^53 may lose precision:
// 9007199254740993 reads as 9007199254740992.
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

// Has three outcomes: an error for a repeated key, none for an absent one, or the value. The test
// for repeats comes first because the tree itself shows just the last value. Repeats are noticed
// on lookup, so one of a key that is not asked for goes unreported here.
std::expected<std::optional<Value>, Error> ObjectReader::find(std::string_view key) const {
    if (object_.duplicate(key)) {
        return std::unexpected(duplicate_field(object_, key));
    }
    return object_.find(key);
}

}  // namespace kestu::json
