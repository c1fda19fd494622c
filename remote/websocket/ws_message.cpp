/*
 * Turns the text of a client's WebSocket message into a ClientMessage, and a ServerMessage into
 * JSON text. Reading is one pass: SaxTrack runs the parser over the text, and MessageReader, a
 * state machine, checks each parser event against what may come at that point and stores accepted
 * values in a single message. A `data` that arrives before `type` cannot be judged yet, so it is
 * built up as a Content tree and checked once the kind is known. SaxTrack is told of a token after
 * the reader has accepted it, because error offsets are reckoned from the end of the last accepted
 * one. Writing goes straight into one string, whose braces are closed by agreement between the
 * writers and serialize_server_message.
 */
#include "remote/websocket/ws_message.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "base/json_sax.hpp"
#include "base/json_write.hpp"
#include "base/text.hpp"

namespace kestu::remote {

namespace {

using json::Error;
using json::SaxTrack;

// The message object plus the arrays and objects inside a `data` read before `type`: the 128th
// open at once is refused.
constexpr std::size_t kMaxOpenContainers = 127;

// Names the whole message in error texts, both for a scalar where the message should be and for an
// array form that is too short.
constexpr std::string_view kEnumExpected = "adjacently tagged enum ClientMessage";

// A value read before it is known what it should be: the `data` that precedes `type`, and every
// scalar, so that one set of checks serves both.
struct Member;

// A tagged value: `type` says which of the other fields counts, and the rest keep their defaults.
// A default Content is therefore null, which is what null() passes on.
struct Content {
    enum class Type : std::uint8_t { null, boolean, unsigned_int, signed_int, floating, string,
                                     sequence, map };
    Type type = Type::null;
    bool boolean = false;
    std::uint64_t unsigned_int = 0;
    std::int64_t signed_int = 0;
    double floating = 0.0;
    std::string string;
    std::vector<Content> elements;
    std::vector<Member> members;  // in text order, repeats kept
};

// A named member of a map (a pair would need Content complete where Content declares it).
struct Member {
    std::string name;
    Content value;
};

// How error texts name a value that was found.
std::string describe(const Content& c) {
    // Strings are quoted and numbers shown by value, while containers are named by their sort
    // alone, so the text stays short however much they hold.
    switch (c.type) {
        case Content::Type::null:
            return "null";
        case Content::Type::boolean:
            return fmt::format("boolean `{}`", c.boolean);
        case Content::Type::unsigned_int:
            return fmt::format("integer `{}`", c.unsigned_int);
        case Content::Type::signed_int:
            return fmt::format("integer `{}`", c.signed_int);
        case Content::Type::floating:
            return fmt::format("floating point `{}`", json::float_text(c.floating));
        case Content::Type::string:
            return "string " + json::debug_quoted(c.string);
        case Content::Type::sequence:
            return "sequence";
        case Content::Type::map:
            return "map";
    }
    return "null";
}

std::string invalid_type(std::string_view found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", found, expected);
}

// The index of the name in kClientKindNames is taken as the enum's value, so that table and
// ClientKind must keep the same order. The match is exact, including upper and lower case.
std::optional<ClientKind> kind_named(std::string_view name) {
    const auto it = std::find(kClientKindNames.begin(), kClientKindNames.end(), name);
    if (it == kClientKindNames.end()) {
        return std::nullopt;
    }
    return static_cast<ClientKind>(it - kClientKindNames.begin());
}

// Lists every name of the table after the unknown one, in the shape "unknown variant `x`, expected
// one of `A`, `B`". A kind added to the table shows up here by itself.
std::string unknown_variant(std::string_view name) {
    std::string expected = "one of ";
    for (std::size_t i = 0; i < kClientKindNames.size(); ++i) {
        expected += fmt::format("{}`{}`", i == 0 ? "" : ", ", kClientKindNames[i]);
    }
    return fmt::format("unknown variant `{}`, expected {}", name, expected);
}

// The inverse of kind_named, resting on the same agreement of order between the enum and the
// table.
std::string_view kind_name(ClientKind kind) {
    return kClientKindNames[static_cast<std::size_t>(kind)];
}

// The one field of a kind with fields; empty for the kinds without.
std::string_view field_of(ClientKind kind) {
    // A kind without a case here counts as one without data: its `data` may be left out, and if
    // given must be null. A new kind with a field needs an entry here and a matching one in
    // check_field.
    switch (kind) {
        case ClientKind::Subscribe:
        case ClientKind::Unsubscribe:
            return "events";
        case ClientKind::Seek:
            return "position_ms";
        case ClientKind::SetVolume:
            return "volume";
        default:
            return {};
    }
}

// Used where a kind takes no data but something other than null was given.
std::string unit_expected(ClientKind kind) {
    return fmt::format("unit variant ClientMessage::{}", kind_name(kind));
}

// Used where a kind needs an object as its data but something else was given, null included.
std::string struct_expected(ClientKind kind) {
    return fmt::format("struct variant ClientMessage::{}", kind_name(kind));
}

// The checks of a scalar as a field's value or a kind's data: the description of the fault, or
// nothing when accepted (storing the value in `message`).
std::optional<std::string> check_position(const Content& c, ClientMessage& message) {
    // A negative integer has the right type but lies outside u64, hence "invalid value";
    // everything else is an "invalid type". That covers 1.0, and also -0, which arrives here as
    // floating point.
    switch (c.type) {
        case Content::Type::unsigned_int:
            message.position_ms = c.unsigned_int;
            return std::nullopt;
        case Content::Type::signed_int:
            return fmt::format("invalid value: {}, expected u64", describe(c));
        default:
            return invalid_type(describe(c), "u64");
    }
}

// Integers are taken as well as floating point numbers, so 1 and 1.0 store the same volume. An
// integer beyond 2^53 may be rounded by the conversion to double.
std::optional<std::string> check_volume(const Content& c, ClientMessage& message) {
    switch (c.type) {
        case Content::Type::unsigned_int:
            message.volume = static_cast<double>(c.unsigned_int);
            return std::nullopt;
        case Content::Type::signed_int:
            message.volume = static_cast<double>(c.signed_int);
            return std::nullopt;
        case Content::Type::floating:
            message.volume = c.floating;
            return std::nullopt;
        default:
            return invalid_type(describe(c), "f64");
    }
}

// Serves one element of `events`, whether it comes straight from the parser or out of a buffered
// sequence. Names are appended in text order with repeats kept, and are not compared with any list
// of events.
std::optional<std::string> check_event_name(const Content& c, ClientMessage& message) {
    if (c.type != Content::Type::string) {
        return invalid_type(describe(c), "a string");
    }
    message.events.push_back(c.string);
    return std::nullopt;
}

// The default branch stands for the kinds whose field is `events`. It is reached for buffered
// data; when `type` came first, the array's elements are checked one by one in State::events
// instead. Names stored before a bad element do no harm, since an error discards the message.
std::optional<std::string> check_field(ClientKind kind, const Content& c, ClientMessage& message) {
    switch (kind) {
        case ClientKind::Seek:
            return check_position(c, message);
        case ClientKind::SetVolume:
            return check_volume(c, message);
        default:
            if (c.type != Content::Type::sequence) {
                return invalid_type(describe(c), "a sequence");
            }
            for (const Content& element : c.elements) {
                if (auto fault = check_event_name(element, message)) {
                    return fault;
                }
            }
            return std::nullopt;
    }
}

// A whole `data` value, read before its kind was known, checked once the kind is.
std::optional<std::string> check_data(ClientKind kind, const Content& data,
                                      ClientMessage& message) {
    // The buffered counterpart of the states data, fields and field_value. Both paths must accept
    // the same values and use the same texts, or the order of `type` and `data` would change the
    // answer a client gets.
    const std::string_view field = field_of(kind);
    if (field.empty()) {
        if (data.type != Content::Type::null) {
            return invalid_type(describe(data), unit_expected(kind));
        }
        return std::nullopt;
    }
    if (data.type != Content::Type::map) {
        return invalid_type(describe(data), struct_expected(kind));
    }
    bool seen = false;
    // Members are visited in text order, so the first bad one is reported. Names other than the
    // kind's field are passed over without a look at their values.
    for (const auto& [name, value] : data.members) {
        if (name != field) {
            continue;
        }
        // The repeat is refused before its value is checked: {"position_ms":1,"position_ms":"x"}
        // gives a duplicate field, not a wrong type, as key() does on the direct path.
        if (seen) {
            return fmt::format("duplicate field `{}`", field);
        }
        seen = true;
        if (auto fault = check_field(kind, value, message)) {
            return fault;
        }
    }
    if (!seen) {
        return fmt::format("missing field `{}`", field);
    }
    return std::nullopt;
}

// Follows the parser's events through the message, checking each value as it arrives, so that
// the first fault in reading order is the one reported.
class MessageReader {
  public:
    // The reader keeps a reference to the track and a view of its text, so both must outlive it.
    explicit MessageReader(SaxTrack& track) : track_(track), text_(track.text()) {}

    // The last argument is the length of the literal. The parser reports a value after reading it,
    // so the start has to be worked out backwards from the end.
    bool null() { return scalar(Content{}, track_.consumed(), 4); }
    bool boolean(bool value) {
        Content c;
        c.type = Content::Type::boolean;
        c.boolean = value;
        return scalar(std::move(c), track_.consumed(), value ? 4 : 5);
    }
    bool number_unsigned(std::uint64_t value) {
        Content c;
        c.type = Content::Type::unsigned_int;
        c.unsigned_int = value;
        return number(std::move(c));
    }
    bool number_integer(std::int64_t value) {
        Content c;
        // As a result -0 is accepted as a volume, with its sign, but refused as a position,
        // although plain 0 is accepted as both.
        if (value == 0) {  // "-0": the lexer keeps no sign for it; it reads as floating point
            c.type = Content::Type::floating;
            c.floating = -0.0;
        } else {
            c.type = Content::Type::signed_int;
            c.signed_int = value;
        }
        return number(std::move(c));
    }
    bool number_float(double value, const std::string& /*text*/) {
        Content c;
        c.type = Content::Type::floating;
        c.floating = value;
        return number(std::move(c));
    }
    bool string(std::string& value) {
        Content c;
        c.type = Content::Type::string;
        // The parser hands over its own buffer, which a SAX handler may empty, so the text is
        // moved out and not copied.
        c.string = std::move(value);
        const std::size_t end = track_.consumed();
        return scalar(std::move(c), end, end - track_.skip_space(track_.last_end()));
    }

    bool start_object(std::size_t /*size*/) { return open(false); }
    bool start_array(std::size_t /*size*/) { return open(true); }
    bool end_object() { return close(false); }
    bool end_array() { return close(true); }

    // What a key means depends on where it stands. An accepted key moves the state on to its
    // value; a refused one sets the error and returns false, which stops the parser.
    bool key(std::string& name) {
        const std::size_t end = track_.consumed();
        bool accepted = true;
        switch (state_) {
            case State::message:
                accepted = message_key(name, end);
                break;
            case State::tag_object:
                if (auto kind = kind_named(name)) {
                    // The kind is only remembered here. It takes effect at the closing brace, once
                    // its null has been seen, so that {"type":{"Kind":null}} reads like
                    // {"type":"Kind"}.
                    pending_kind_ = *kind;
                    state_ = State::tag_object_unit;
                } else {
                    accepted = fail(unknown_variant(name), end);
                }
                break;
            case State::tag_object_end:
                // serde-style readers want the closing brace right after the null.
                accepted = fail("expected value", track_.skip_space(track_.last_end()));
                break;
            case State::fields:
                // An unknown member is skipped whole, nested containers included, and reading
                // resumes in the same data object.
                if (name != field_of(message_.kind)) {
                    skip(State::fields);
                } else if (field_seen_) {
                    accepted = fail(fmt::format("duplicate field `{}`", name), end);
                } else {
                    state_ = State::field_value;
                }
                break;
            case State::buffer:
                // The key waits in the innermost open frame until its value is complete;
                // buffered() then joins the two.
                building_.back().key = std::move(name);
                break;
            default:  // skipped members
                break;
        }
        if (accepted) {
            track_.key_read();
        }
        return accepted;
    }

    // The syntax fault, unless the reader would have stopped at the same byte for another reason.
    Error syntax_error(std::size_t lexer_position, const nlohmann::json::exception& fault) const {
        const std::size_t next = track_.skip_space(track_.last_end());
        switch (state_) {
            // The parser may fail inside a literal whose first byte already rules it out. In
            // {"type": nul} the colon is at 7 and the value at 9, so the fault is placed at 10,
            // just past the first byte, as accept_scalar does for complete literals.
            case State::tag:
                // Anything but a string or an object is refused on its first byte.
                if (next < text_.size() && text_[next] == ':') {
                    const std::size_t value = track_.skip_space(next + 1);
                    if (value < text_.size() && text_[value] != '"' && text_[value] != '{') {
                        return track_.at("expected value", value + 1);
                    }
                }
                break;
            // Text that ends right after the inner opening brace has a message of its own; other
            // faults here are left to the general syntax error.
            case State::tag_object:
                if (next == text_.size()) {
                    return track_.at_end("EOF while parsing a value");
                }
                break;
            // The same text and place as in key(), for input on which the parser fails before it
            // can deliver a second key.
            case State::tag_object_end:
                if (next == text_.size()) {
                    return track_.at_end("EOF while parsing an object");
                }
                return track_.at("expected value", next);
            case State::array_end:
                return array_end_error();
            default:
                break;
        }
        return track_.syntax_error(lexer_position, fault);
    }

    // Handed out by reference, so the error can be moved out. It is empty unless the reader itself
    // refused something.
    std::optional<Error>& error() { return error_; }
    // Empties the reader, so it is to be called once, after a run that ended without an error.
    ClientMessage take() { return std::move(message_); }

  private:
    // With `type` first the path is top, message, tag, message, data, fields, field_value, fields,
    // message, done. With `data` first, buffer takes the place of data and its fields. The form
    // ["Kind", data] goes top, array_tag, array_data, then through the data states to array_end
    // and done. Names in `events` add a stay in events between field_value and fields.
    enum class State : std::uint8_t {
        top,              // before the message
        message,          // in the message object, before a key or its end
        tag,              // the value of `type`
        tag_object,       // in {"Kind": null}, before the kind
        tag_object_unit,  // its null
        tag_object_end,   // its closing brace
        buffer,           // a `data` before `type`, read whole
        data,             // a `data` after `type`, read as the kind's data
        fields,           // in the data object, before a key or its end
        field_value,      // the value of the kind's field
        events,           // in the `events` array
        array_tag,        // ["Kind", data]: the kind
        array_data,       // its data
        array_end,        // its closing bracket
        skip,             // a member nobody asked for
        done,
    };

    // One open container of a buffered `data`. The frames form a stack in building_, with the
    // innermost container last.
    struct Frame {
        Content content;
        std::string key;  // for an object: the key whose value comes next
    };

    // Returns false so that a handler can end with `return fail(...)`; false from a SAX handler
    // stops the parser, and the first error stands. The offset counts the bytes read up to the
    // fault.
    bool fail(std::string description, std::size_t offset) {
        error_ = track_.at(std::move(description), offset);
        return false;
    }

    // How far a reader that has just refused a container at `offset` has read: it still looks for
    // the end of what it was reading, taking one closing bracket (or a comma and white space).
    std::size_t end_of_refused(std::size_t offset, bool array) const {
        // Example: in {"data":1,"type":"X"}, with X a kind that refuses this data, the kind ends
        // at 20. The closing brace stands at 20 and is taken, so the error is placed at 21. If
        // another byte stood there, its own offset would be the result.
        const std::size_t next = track_.skip_space(offset);
        if (next < text_.size() && text_[next] == (array ? ']' : '}')) {
            return next + 1;
        }
        if (array && next < text_.size() && text_[next] == ',') {
            return track_.skip_space(next + 1);
        }
        return next;
    }

    // After ["Kind", data] only the closing bracket may come.
    Error array_end_error() const {
        // Starts from the end of the data. In ["X",null,1] that is 9, where the comma stands; the
        // next byte is at 10, so "trailing characters" is placed at 11. With a closing bracket at
        // 10 it would be "trailing comma" instead.
        const std::size_t next = track_.skip_space(track_.last_end());
        if (next == text_.size()) {
            return track_.at_end("EOF while parsing a list");
        }
        if (text_[next] == ',') {
            const std::size_t after = track_.skip_space(next + 1);
            if (after < text_.size() && text_[after] == ']') {
                return track_.at("trailing comma", after + 1);
            }
            return track_.at("trailing characters", after + 1);
        }
        return track_.at("trailing characters", next + 1);
    }

    bool number(Content c) {
        const auto [start, end] = track_.number_span();
        // Checked before the value is judged, so a badly written number is reported as such even
        // where no number is allowed at all.
        if (auto fault = track_.leading_zero(start)) {
            error_ = std::move(fault);
            return false;
        }
        return scalar(std::move(c), end, end - start);
    }

    // With the depth at 0, a scalar ends the skipping at once. A container counts up and ends it
    // when its own bracket brings the depth back: [1,{"a":2}] goes 1, 2, 1, 0.
    void skip(State back) {
        skip_back_ = back;
        skip_depth_ = 0;
        state_ = State::skip;
    }

    bool message_key(const std::string& name, std::size_t end) {
        if (name == "type") {
            // The flag for `type` is set at the key, the one for `data` when its value is
            // complete. Either way it is set before the next key of the message can arrive, so a
            // repeat is caught at its name.
            if (tag_seen_) {
                return fail("duplicate field `type`", end);
            }
            tag_seen_ = true;
            state_ = State::tag;
        } else if (name == "data") {
            if (data_seen_) {
                return fail("duplicate field `data`", end);
            }
            // Without a kind there is nothing to check the data against, so it is read whole into
            // buffered_ first.
            state_ = tag_seen_ ? State::data : State::buffer;
            data_back_ = State::message;
        } else {
            skip(State::message);
        }
        return true;
    }

    // The kind is known (its value ended at `end`); a buffered `data` is checked now.
    bool tag_done(ClientKind kind, std::size_t end) {
        message_.kind = kind;
        state_ = State::message;
        // `type` can be read once, so data already seen at this point must have come before it and
        // lies unchecked in buffered_. Data that follows is checked as it is read.
        if (data_seen_) {
            if (auto fault = check_data(kind, buffered_, message_)) {
                return fail(std::move(*fault), end_of_refused(end, false));
            }
        }
        return true;
    }

    // The flag is set for both forms of message, and data_back_ decides whether the rest of an
    // object or the closing bracket of an array comes next.
    void data_done() {
        data_seen_ = true;
        state_ = data_back_;
    }

    // The end is recorded after acceptance, because array_end_error still needs the end of the
    // previous value. Recording it earlier would shift that error behind the value it complains
    // about.
    bool scalar(Content c, std::size_t end, std::size_t length) {
        if (!accept_scalar(std::move(c), end, length)) {
            return false;
        }
        track_.value_ended(end);
        return true;
    }

    bool accept_scalar(Content c, std::size_t end, std::size_t length) {
        switch (state_) {
            case State::top:
                return fail(invalid_type(describe(c), kEnumExpected), end);
            case State::tag:
                if (c.type == Content::Type::string) {
                    if (auto kind = kind_named(c.string)) {
                        return tag_done(*kind, end);
                    }
                    return fail(unknown_variant(c.string), end);
                }
                // The one place that needs the length: the fault belongs just past the first byte.
                // In {"type":true} the literal ends at 12 and is 4 long, which gives 9.
                return fail("expected value", end - length + 1);
            case State::tag_object_unit:
                if (c.type != Content::Type::null) {
                    return fail(invalid_type(describe(c), "unit"), end);
                }
                state_ = State::tag_object_end;
                return true;
            case State::buffer:
                return buffered(std::move(c));
            // From here the data is read as in the object form; data_back_, set along with the
            // kind, brings the reader back to array_end.
            case State::array_data:
                state_ = State::data;
                [[fallthrough]];
            case State::data:
                // A kind with a field needs an object, so even null is refused. A kind without one
                // takes null and nothing else.
                if (const std::string_view field = field_of(message_.kind); !field.empty()) {
                    return fail(invalid_type(describe(c), struct_expected(message_.kind)), end);
                }
                if (c.type != Content::Type::null) {
                    return fail(invalid_type(describe(c), unit_expected(message_.kind)), end);
                }
                data_done();
                return true;
            case State::field_value:
                // These two fields are complete with one scalar. The kinds with `events` need an
                // array, which arrives through accept_open, so any scalar is a wrong type for
                // them.
                if (message_.kind == ClientKind::Seek || message_.kind == ClientKind::SetVolume) {
                    if (auto fault = check_field(message_.kind, c, message_)) {
                        return fail(std::move(*fault), end);
                    }
                    field_seen_ = true;
                    state_ = State::fields;
                    return true;
                }
                return fail(invalid_type(describe(c), "a sequence"), end);
            case State::events:
                if (auto fault = check_event_name(c, message_)) {
                    return fail(std::move(*fault), end);
                }
                return true;
            case State::array_tag:
                if (c.type == Content::Type::string) {
                    if (auto kind = kind_named(c.string)) {
                        message_.kind = *kind;
                        state_ = State::array_data;
                        data_back_ = State::array_end;
                        return true;
                    }
                    return fail(unknown_variant(c.string), end);
                }
                return fail(invalid_type(describe(c), "variant identifier"), end);
            // A third element, whatever its type, is refused on the grounds that the array should
            // have ended.
            case State::array_end:
                error_ = array_end_error();
                return false;
            case State::skip:
                if (skip_depth_ == 0) {
                    state_ = skip_back_;
                }
                return true;
            // The states left wait for a key, a closing brace or the end of the text, where the
            // parser delivers no scalar.
            default:
                return true;
        }
    }

    bool buffered(Content c) {
        // No open container means this value is the whole `data`. Otherwise it joins its parent:
        // for {"events":["a"]} the string goes into the sequence, the closed sequence becomes the
        // member `events` of the map, and the closed map, with no frame left, lands in buffered_.
        if (building_.empty()) {
            buffered_ = std::move(c);
            data_done();
            return true;
        }
        Frame& top = building_.back();
        if (top.content.type == Content::Type::sequence) {
            top.content.elements.push_back(std::move(c));
        } else {
            top.content.members.push_back(Member{std::move(top.key), std::move(c)});
        }
        return true;
    }

    // The container is counted after acceptance, so depth() in accept_open does not yet include
    // the one being opened.
    bool open(bool array) {
        if (!accept_open(array)) {
            return false;
        }
        track_.opened(array);
        return true;
    }

    bool accept_open(bool array) {
        const std::string_view found = array ? "sequence" : "map";
        // The opening bracket has been read already: `at` lies just past it and `at - 1` is the
        // bracket itself. Which one a refusal uses depends on how far the reader counts as having
        // read.
        const std::size_t at = track_.consumed();
        switch (state_) {
            case State::top:
                state_ = array ? State::array_tag : State::message;
                return true;
            case State::tag:
                if (array) {
                    return fail("expected value", at);
                }
                state_ = State::tag_object;
                return true;
            case State::tag_object_unit:
                return fail(invalid_type(found, "unit"), at - 1);
            case State::buffer:
                // With 127 containers open, this would be the 128th. The limit also bounds the
                // recursion when a nested Content is destroyed.
                if (track_.depth() >= kMaxOpenContainers) {
                    return fail("recursion limit exceeded", at);
                }
                building_.push_back(Frame{});
                building_.back().content.type =
                    array ? Content::Type::sequence : Content::Type::map;
                return true;
            case State::array_data:
                state_ = State::data;
                [[fallthrough]];
            case State::data:
                if (field_of(message_.kind).empty()) {
                    return fail(invalid_type(found, unit_expected(message_.kind)),
                                end_of_refused(at, array));
                }
                // A kind with a field takes its data as an object; a list of field values is not
                // accepted in its place.
                if (array) {
                    return fail(invalid_type(found, struct_expected(message_.kind)),
                                end_of_refused(at, true));
                }
                field_seen_ = false;
                state_ = State::fields;
                return true;
            case State::field_value:
                if (message_.kind == ClientKind::Seek) {
                    return fail(invalid_type(found, "u64"), at - 1);
                }
                if (message_.kind == ClientKind::SetVolume) {
                    return fail(invalid_type(found, "f64"), at - 1);
                }
                if (!array) {
                    return fail(invalid_type(found, "a sequence"), at - 1);
                }
                state_ = State::events;
                return true;
            case State::events:
                return fail(invalid_type(found, "a string"), at - 1);
            case State::array_tag:
                return fail(invalid_type(found, "variant identifier"), at - 1);
            case State::array_end:
                error_ = array_end_error();
                return false;
            case State::skip:
                // Counted so that the matching close can tell the end of the skipped member from
                // the end of something inside it.
                ++skip_depth_;
                return true;
            default:
                return true;
        }
    }

    // As in open(), the track is updated after acceptance, so that the checks still see the
    // container as open.
    bool close(bool array) {
        if (!accept_close(array)) {
            return false;
        }
        track_.closed();
        return true;
    }

    bool accept_close(bool array) {
        const std::size_t at = track_.consumed();
        switch (state_) {
            case State::message:
                // A missing `type` is reported before a missing `data`, since the kind decides
                // whether data is needed. Kinds without a field may leave `data` out.
                if (!tag_seen_) {
                    return fail("missing field `type`", at);
                }
                if (!data_seen_ && !field_of(message_.kind).empty()) {
                    return fail("missing field `data`", at);
                }
                state_ = State::done;
                return true;
            case State::tag_object:
                return fail("expected value", at);
            case State::tag_object_end:
                // The object form of the kind is complete, so the remembered kind is applied just
                // as a plain string would be, including the check of a buffered `data`.
                return tag_done(pending_kind_, at);
            case State::buffer: {
                // There is a frame to take, since a bracket closed in this state was opened in it.
                // The frame is removed before buffered() runs, so that the finished container goes
                // to its parent and not into itself.
                Frame frame = std::move(building_.back());
                building_.pop_back();
                return buffered(std::move(frame.content));
            }
            case State::fields:
                if (!field_seen_) {
                    return fail(fmt::format("missing field `{}`", field_of(message_.kind)), at);
                }
                data_done();
                return true;
            case State::events:
                // An empty array counts as a value too, so {"events":[]} is accepted and leaves
                // the list empty.
                field_seen_ = true;
                state_ = State::fields;
                return true;
            case State::array_tag:
                return fail(fmt::format("invalid length 0, expected {}", kEnumExpected), at);
            // The array form needs its second element even for a kind without data, which is then
            // written as null.
            case State::array_data:
                return fail(fmt::format("invalid length 1, expected {}", kEnumExpected), at);
            case State::array_end:
                state_ = State::done;
                return true;
            case State::skip:
                if (--skip_depth_ == 0) {
                    state_ = skip_back_;
                }
                return true;
            default:
                (void)array;
                return true;
        }
    }

    SaxTrack& track_;
    std::string_view text_;
    State state_ = State::top;
    bool tag_seen_ = false;
    bool data_seen_ = false;
    bool field_seen_ = false;
    // The initial value is a placeholder; key() sets the kind before accept_close reads it.
    ClientKind pending_kind_ = ClientKind::Ping;
    State data_back_ = State::message;  // where a finished `data` returns: message or array_end
    State skip_back_ = State::message;
    std::size_t skip_depth_ = 0;
    std::vector<Frame> building_;
    Content buffered_;
    ClientMessage message_;
    std::optional<Error> error_;
};

// `"name":` followed by the value, with a comma before every member but the first.
class ObjectWriter {
  public:
    // The opening brace is written at once, but the closing one needs an explicit close(), as
    // there is no destructor to add it.
    explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
    // Returns the output string so that the caller can append the value, exactly one per call. Two
    // calls with the values 3 and 9 give {"current":3,"total":9 before the closing brace.
    std::string& member(std::string_view name) {
        if (!first_) {
            out_ += ',';
        }
        first_ = false;
        json::append_string(out_, name);
        out_ += ':';
        return out_;
    }
    void string(std::string_view name, std::string_view value) {
        json::append_string(member(name), value);
    }
    // A missing value is written as null and the member stays, so a client finds the same members
    // in every event of a type.
    template <class T>
    void optional(std::string_view name, const std::optional<T>& value) {
        std::string& out = member(name);
        if (!value) {
            out += "null";
        } else if constexpr (std::is_same_v<T, std::string>) {
            json::append_string(out, *value);
        } else {
            out += fmt::format("{}", *value);
        }
    }
    void close() { out_ += '}'; }

  private:
    std::string& out_;
    bool first_ = true;
};

// The visitor for the event variant, with one overload for each event. False means the event
// cannot be expressed as JSON, and whatever has been written so far must then be thrown away.
struct EventWriter {
    std::string& out;

    // The event object: its variant's name, then its fields when it has any.
    void head(std::string_view type, bool has_data) {
        // Leaves the event object open, with or without data; serialize_server_message writes its
        // closing brace.
        out += "{\"type\":";
        json::append_string(out, type);
        if (has_data) {
            out += ",\"data\":";
        }
    }
    bool operator()(const event::PlaybackStateChanged& e) {
        return with_data("PlaybackStateChanged", [&](ObjectWriter& data) {
            data.string("state", engine::playback_state_name(e.state));
        });
    }
    bool operator()(const event::PositionUpdate& e) {
        return with_data("PositionUpdate", [&](ObjectWriter& data) {
            data.member("position_ms") += std::to_string(e.position_ms);
            data.optional("duration_ms", e.duration_ms);
        });
    }
    bool operator()(const event::TrackChanged& e) {
        // JSON text has to be valid UTF-8, while a file path may hold any bytes. Such an event is
        // refused as a whole and its path is not altered.
        if (e.path && !base::is_valid_utf8(*e.path)) {
            return false;
        }
        return with_data("TrackChanged", [&](ObjectWriter& data) {
            data.optional("track_id", e.track_id);
            data.optional("path", e.path);
        });
    }
    bool operator()(const event::VolumeChanged& e) {
        return with_data("VolumeChanged", [&](ObjectWriter& data) {
            // Goes through the JSON float writer, unlike the counters, which std::to_string can
            // write as plain digits.
            json::append_float(data.member("volume"), e.volume);
            data.member("muted") += e.muted ? "true" : "false";
        });
    }
    bool operator()(const event::QueueUpdated&) { return unit("QueueUpdated"); }
    bool operator()(const event::DspChanged&) { return unit("DspChanged"); }
    bool operator()(const event::ScanProgress& e) {
        return with_data("ScanProgress", [&](ObjectWriter& data) {
            data.member("current") += std::to_string(e.current);
            data.member("total") += std::to_string(e.total);
            data.optional("current_file", e.current_file);
        });
    }
    bool operator()(const event::ScanCompleted& e) {
        return with_data("ScanCompleted", [&](ObjectWriter& data) {
            data.member("tracks_added") += std::to_string(e.tracks_added);
            data.member("tracks_updated") += std::to_string(e.tracks_updated);
        });
    }
    bool operator()(const event::ServerShutdown&) { return unit("ServerShutdown"); }

    // The event with its fields, which `fields` writes into the data object.
    template <class Fields>
    bool with_data(std::string_view type, Fields&& fields) {
        // Closes the data object it opened but not the event object around it, which leaves the
        // same one brace missing as unit() does.
        head(type, true);
        ObjectWriter data(out);
        fields(data);
        data.close();
        return true;
    }

    bool unit(std::string_view type) {
        head(type, false);
        return true;
    }
};

}  // namespace

// Fails for one reason, an event path that is not valid UTF-8; every other message yields its
// text.
std::expected<std::string, std::string> serialize_server_message(const ServerMessage& message) {
    std::string out;
    out.reserve(128);
    // Writes the messages that carry a single string, closing both of their objects itself, unlike
    // the event branch below.
    const auto with_field = [&out](std::string_view type, std::string_view field,
                                   std::string_view value) {
        out += "{\"type\":";
        json::append_string(out, type);
        out += ",\"data\":";
        ObjectWriter data(out);
        data.string(field, value);
        data.close();
        out += '}';
    };
    if (std::holds_alternative<server::Pong>(message)) {
        out = R"({"type":"Pong"})";
    } else if (const auto* welcome = std::get_if<server::Welcome>(&message)) {
        with_field("Welcome", "server_version", welcome->server_version);
    } else if (const auto* error = std::get_if<server::Error>(&message)) {
        with_field("Error", "message", error->message);
    } else if (const auto* ack = std::get_if<server::Ack>(&message)) {
        with_field("Ack", "command", ack->command);
    } else {
        // Reached for whatever the branches above did not take, so a new alternative of
        // ServerMessage needs its own branch: std::get throws when the variant holds something
        // else.
        out = R"({"type":"Event","data":)";
        if (!std::visit(EventWriter{out}, std::get<server::Event>(message).event)) {
            return std::unexpected(std::string("path contains invalid UTF-8 characters"));
        }
        // One brace closes the event object that head() left open, the other the message around
        // it: {"type":"Event","data":{"type":"QueueUpdated"}}.
        out += "}}";
    }
    return out;
}

std::expected<ClientMessage, json::Error> deserialize_client_message(std::string_view text) {
    // The track must be made first and live longer, since the reader refers to it. The result is
    // either an error from the run or the complete message, never a half-filled one.
    SaxTrack track(text);
    MessageReader reader(track);
    if (auto error = track.run(reader)) {
        return std::unexpected(std::move(*error));
    }
    return reader.take();
}

}  // namespace kestu::remote
