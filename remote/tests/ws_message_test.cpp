/*
 * Pins both directions of the WebSocket message format: client text read into a ClientMessage, and
 * a ServerMessage written as JSON. Small helpers turn each result into a plain value, so the tests
 * are mostly tables that pair an input with its exact outcome. Refusals are compared in full,
 * position included, which makes the order of the reader's checks part of what is tested. A change
 * to a message's wording, field order or checking order therefore has to be made in these tables
 * too.
 */
#include "remote/websocket/ws_message.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <string_view>

namespace kestu::remote {
namespace {

// The tail of the refusal for an unknown kind, in the order the reader lists the names. A new or
// renamed kind changes this text, and with it each row that is built from `unknown`.
constexpr std::string_view kAllKinds =
    "one of `Ping`, `Subscribe`, `Unsubscribe`, `GetStatus`, `Play`, `Pause`, `Stop`, `Next`, "
    "`Previous`, `Toggle`, `Seek`, `SetVolume`, `ToggleShuffle`, `CycleRepeat`";

// A text that is read without a fault gives "accepted", so a row that expects a refusal fails with
// that word instead of touching an error that does not exist.
std::string refusal(std::string_view text) {
    auto message = deserialize_client_message(text);
    return message ? "accepted" : message.error().text();
}

ClientMessage accepted(std::string_view text) {
    auto message = deserialize_client_message(text);
    // The streamed operands are evaluated only when the expectation fails, so error() is not
    // called on a result that holds a message.
    EXPECT_TRUE(message) << text << ": " << message.error().text();
    // After a failure the default message is returned, so the caller can go on to its remaining
    // rows; the failure is already recorded above.
    return message.value_or(ClientMessage{});
}

ClientMessage seek(std::uint64_t position_ms) {
    ClientMessage m;
    m.kind = ClientKind::Seek;
    m.position_ms = position_ms;
    return m;
}

// Takes values outside 0 to 1 as they are, because the table below expects 2.5 and -1 to be read
// unchanged: the reader checks the type of a volume, not its range.
ClientMessage volume(double v) {
    ClientMessage m;
    m.kind = ClientKind::SetVolume;
    m.volume = v;
    return m;
}

ClientMessage subscribe(std::vector<std::string> events) {
    ClientMessage m;
    m.kind = ClientKind::Subscribe;
    m.events = std::move(events);
    return m;
}

TEST(ClientMessageReader, AcceptsEveryFormOfAMessage) {
    // Rows paired with `{}` rely on a default ClientMessage being a Ping. The others show what may
    // vary: the order of the keys, unknown keys at either level, the kind as a string or as an
    // object with one null member, and a two-element array in place of the object. The largest
    // position, 18446744073709551615, is 2^64 - 1, the top of the 64-bit range.
    const std::pair<std::string_view, ClientMessage> cases[] = {
        {R"({"type":"Ping"})", {}},
        {R"({"type":"Ping","data":null})", {}},
        {R"({"data":null,"type":"Ping"})", {}},
        {R"({"type":{"Ping":null}})", {}},
        {R"(["Ping",null])", {}},
        {R"({"type":"Ping","extra":[1,{"a":2}]})", {}},
        {" \t\r\n{ \"type\" : \"Ping\" } \n", {}},
        {R"({"type":"Seek","data":{"position_ms":65000,"extra":true}})", seek(65000)},
        {R"({"data":{"position_ms":65000},"type":"Seek"})", seek(65000)},
        {R"({"type":"Seek","data":{"position_ms":18446744073709551615}})",
         seek(18446744073709551615ULL)},
        {R"(["Seek",{"position_ms":0}])", seek(0)},
        {R"({"type":"SetVolume","data":{"volume":1}})", volume(1.0)},
        {R"({"type":"SetVolume","data":{"volume":2.5}})", volume(2.5)},
        {R"({"type":"SetVolume","data":{"volume":-1}})", volume(-1.0)},
        {R"({"data":{"volume":-0},"type":"SetVolume"})", volume(-0.0)},
        {R"({"type":"Subscribe","data":{"events":[]}})", subscribe({})},
        {R"({"x":1,"type":"Subscribe","y":{},"data":{"events":["a","b\n"]},"z":[]})",
         subscribe({"a", "b\n"})},
        {R"({"data":{"events":["x"]},"type":"Subscribe"})", subscribe({"x"})},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(accepted(text), expected) << text;
    }
    // Treats the index of a name as the value of its kind, so kClientKindNames has to stay in the
    // order of the enumerators.
    for (std::size_t i = 0; i < kClientKindNames.size(); ++i) {
        const auto kind = static_cast<ClientKind>(i);
        // These four kinds carry fields, and a text with the type alone is refused for them:
        // `{"type":"Seek"}` ends in "missing field `data`".
        if (kind == ClientKind::Subscribe || kind == ClientKind::Unsubscribe ||
            kind == ClientKind::Seek || kind == ClientKind::SetVolume) {
            continue;
        }
        // Doubled braces stand for single ones in a format string, so the name "Stop" gives
        // `{"type":"Stop"}`.
        EXPECT_EQ(accepted(fmt::format(R"({{"type":"{}"}})", kClientKindNames[i])).kind, kind);
    }
}

TEST(ClientMessageReader, RefusesWithTheTextAndPositionOfTheFirstFault) {
    // Holds the message without its position, since the same fault is met at different columns: at
    // the closing quote of "ping" in `{"type":"ping"}`, which is column 14, and at column 26 when
    // a null `data` comes first.
    const std::string unknown = fmt::format("unknown variant `ping`, expected {}", kAllKinds);
    // The column tells when a fault is noticed. With the kind first, a `position_ms` of -1 is
    // refused at its own last byte, column 39. With the data first, the value waits until the kind
    // is known, and the same fault is reported at the closing brace, column 41, although the
    // number ends at column 25. Numbers that do not fit an integer change type:
    // 18446744073709551616 is 2^64, one past the range, and is refused as a floating point value,
    // as is -0.
    const std::pair<std::string, std::string> cases[] = {
        // The three examples of where the reader stops.
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{}", "missing field `type` at line 1 column 2"},
        {R"({"type":"Ping"}{"type":"Ping"})", "trailing characters at line 1 column 16"},
        // Lines count from 1, columns are bytes of the line.
        {"{\n  \"type\": \"ping\"\n}", unknown + " at line 2 column 16"},
        {"  \n\n", "EOF while parsing a value at line 3 column 0"},
        {"hello", "expected value at line 1 column 1"},
        {R"({"type":"Ping"} x)", "trailing characters at line 1 column 17"},
        {R"("Ping")",
         "invalid type: string \"Ping\", expected adjacently tagged enum ClientMessage at line 1 "
         "column 6"},
        {"42", "invalid type: integer `42`, expected adjacently tagged enum ClientMessage at line 1 "
               "column 2"},
        // The kind.
        {R"({"type":"ping"})", unknown + " at line 1 column 14"},
        {R"({"Type":"Ping"})", "missing field `type` at line 1 column 15"},
        {R"({"type":"Play","type":"Play"})", "duplicate field `type` at line 1 column 21"},
        {R"({"type":5})", "expected value at line 1 column 9"},
        {R"({"type":tru})", "expected value at line 1 column 9"},
        {R"({"type":["Ping"]})", "expected value at line 1 column 9"},
        {R"({"type":{"Ping":1}})", "invalid type: integer `1`, expected unit at line 1 column 17"},
        {R"({"type":{"Ping":null,"x":1}})", "expected value at line 1 column 20"},
        {R"({"type":{}})", "expected value at line 1 column 10"},
        {R"({"type":{"ping":null}})", unknown + " at line 1 column 15"},
        // Data of a kind without fields.
        {R"({"type":"Ping","data":{}})",
         "invalid type: map, expected unit variant ClientMessage::Ping at line 1 column 24"},
        {R"({"type":"Ping","data":[1]})",
         "invalid type: sequence, expected unit variant ClientMessage::Ping at line 1 column 23"},
        {R"({"type":"Stop","data":"x"})",
         "invalid type: string \"x\", expected unit variant ClientMessage::Stop at line 1 "
         "column 25"},
        // Data of a kind with fields.
        {R"({"type":"Seek"})", "missing field `data` at line 1 column 15"},
        {R"({"type":"Seek","data":{}})", "missing field `position_ms` at line 1 column 24"},
        {R"({"type":"Seek","data":[1]})",
         "invalid type: sequence, expected struct variant ClientMessage::Seek at line 1 column 23"},
        {R"({"type":"SetVolume","data":null})",
         "invalid type: null, expected struct variant ClientMessage::SetVolume at line 1 "
         "column 31"},
        {R"({"type":"Seek","data":{"position_ms":-1}})",
         "invalid value: integer `-1`, expected u64 at line 1 column 39"},
        {R"({"type":"Seek","data":{"position_ms":1000.5}})",
         "invalid type: floating point `1000.5`, expected u64 at line 1 column 43"},
        {R"({"type":"Seek","data":{"position_ms":18446744073709551616}})",
         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 57"},
        {R"({"type":"Seek","data":{"position_ms":-0}})",
         "invalid type: floating point `-0.0`, expected u64 at line 1 column 39"},
        {R"({"type":"Seek","data":{"position_ms":"65000"}})",
         "invalid type: string \"65000\", expected u64 at line 1 column 44"},
        {R"({"type":"Seek","data":{"position_ms":1,"position_ms":2}})",
         "duplicate field `position_ms` at line 1 column 52"},
        {R"({"type":"SetVolume","data":{"volume":true}})",
         "invalid type: boolean `true`, expected f64 at line 1 column 41"},
        {R"({"type":"Subscribe","data":{"events":"all"}})",
         "invalid type: string \"all\", expected a sequence at line 1 column 42"},
        {R"({"type":"Subscribe","data":{"events":[1]}})",
         "invalid type: integer `1`, expected a string at line 1 column 39"},
        {R"({"type":"Seek","data":{"position_ms":1},"data":{"position_ms":2}})",
         "duplicate field `data` at line 1 column 46"},
        // Data before the kind: syntax first, then the kind, then the data's values.
        {R"({"data":{"position_ms":-1},"type":"Seek"})",
         "invalid value: integer `-1`, expected u64 at line 1 column 41"},
        {R"({"data":{},"type":"Ping","x":1})",
         "invalid type: map, expected unit variant ClientMessage::Ping at line 1 column 24"},
        {R"({"data":[1,}],"type":"ping"})", "expected value at line 1 column 12"},
        {R"({"data":null,"type":"ping"})", unknown + " at line 1 column 26"},
        {R"({"data":null,"data":null})", "duplicate field `data` at line 1 column 19"},
        {R"({"data":null})", "missing field `type` at line 1 column 13"},
        // Positional arrays.
        {R"(["Seek"])", "invalid length 1, expected adjacently tagged enum ClientMessage at line 1 "
                        "column 8"},
        {"[]", "invalid length 0, expected adjacently tagged enum ClientMessage at line 1 column 2"},
        {R"(["Ping",null,1])", "trailing characters at line 1 column 14"},
        {R"(["Ping",null,])", "trailing comma at line 1 column 14"},
        {R"([5,null])", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
        {R"([{"Ping":null},null])",
         "invalid type: map, expected variant identifier at line 1 column 1"},
        {R"(["Ping"})", "expected `,` or `]` at line 1 column 8"},
        // Syntax.
        {R"({"type":"Ping")", "EOF while parsing an object at line 1 column 14"},
        {R"({"type" "Ping"})", "expected `:` at line 1 column 9"},
        {R"({"type":"Ping",})", "trailing comma at line 1 column 16"},
        {R"({type:"Ping"})", "key must be a string at line 1 column 2"},
        {"{\"type\":\"Pi\x01ng\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
        {R"({"x":01,"type":"Ping"})", "invalid number at line 1 column 7"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(refusal(text), expected) << text;
    }
}

TEST(ClientMessageReader, LimitsNestingOnlyInsideADataReadBeforeTheKind) {
    // Builds arrays inside each other, closed in full: a depth of 2 gives "[[]]". The text is
    // valid JSON, so only its depth can be at fault.
    const auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    // 126 is the greatest depth that passes here. The nesting itself is accepted, and the message
    // is then refused because a Ping takes no data.
    const std::string deep_ok = "{\"data\":" + nested(126) + ",\"type\":\"Ping\"}";
    // The column is the last byte of the text: 8 bytes up to the first bracket, 252 brackets and
    // 15 bytes after them make 275.
    EXPECT_EQ(refusal(deep_ok),
              fmt::format("invalid type: sequence, expected unit variant ClientMessage::Ping at "
                          "line 1 column {}",
                          deep_ok.size()));
    // One level more stops the reader inside the data, before it sees the kind. The 8 bytes of
    // `{"data":` and 127 opening brackets give column 135, the bracket that goes too deep.
    EXPECT_EQ(refusal("{\"data\":" + nested(127) + ",\"type\":\"Ping\"}"),
              "recursion limit exceeded at line 1 column 135");

    // A value under an unknown key is passed over and not kept, so the limit does not apply to it,
    // whether it stands after the kind or before it.
    EXPECT_EQ(accepted("{\"type\":\"Ping\",\"skipped\":" + nested(1000) + "}").kind,
              ClientKind::Ping);
    // A reader that skipped values by calling itself once per level would need 100000 nested calls
    // for this text.
    EXPECT_EQ(accepted("{\"skipped\":" + nested(100000) + ",\"type\":\"Play\"}").kind,
              ClientKind::Play);
}

}  // namespace
}  // namespace kestu::remote

namespace kestu::remote {
namespace {

// Puts a refusal into the same string as a written text, so both fit one table. They cannot be
// confused, because a written message begins with a brace.
std::string written(ServerMessage message) {
    auto text = serialize_server_message(message);
    return text ? *text : "error: " + text.error();
}

TEST(ServerMessageWriter, WritesCompactTextsInDeclarationOrder) {
    // JSON has no form for infinity, so a volume with this value is expected as null while the
    // field itself stays in place.
    const double inf = std::numeric_limits<double>::infinity();
    // A message or event without fields has no `data` key at all, as with Pong and QueueUpdated,
    // whereas an optional field without a value is written as null. Events are wrapped twice, with
    // their own type and data inside the outer data. A playback state outside the known ones, here
    // 7, is written as "Stopped". Control characters are escaped, while "/" and "é" go out as they
    // are. The byte 0xFF is not valid UTF-8 and refuses the whole message, with the field named in
    // the error.
    const std::pair<ServerMessage, std::string_view> cases[] = {
        {server::Pong{}, R"({"type":"Pong"})"},
        {server::Welcome{"0.12.0"}, R"({"type":"Welcome","data":{"server_version":"0.12.0"}})"},
        {server::Ack{"setVolume"}, R"({"type":"Ack","data":{"command":"setVolume"}})"},
        {server::Error{"Engine thread closed"},
         R"({"type":"Error","data":{"message":"Engine thread closed"}})"},
        {server::Error{"a\nb\"c\x1f/é"},
         R"({"type":"Error","data":{"message":"a\nb\"c\u001f/é"}})"},
        {server::Event{event::PlaybackStateChanged{engine::PlaybackState::Paused}},
         R"({"type":"Event","data":{"type":"PlaybackStateChanged","data":{"state":"Paused"}}})"},
        {server::Event{event::PlaybackStateChanged{static_cast<engine::PlaybackState>(7)}},
         R"({"type":"Event","data":{"type":"PlaybackStateChanged","data":{"state":"Stopped"}}})"},
        {server::Event{event::QueueUpdated{}}, R"({"type":"Event","data":{"type":"QueueUpdated"}})"},
        {server::Event{event::VolumeChanged{0.25, false}},
         R"({"type":"Event","data":{"type":"VolumeChanged","data":{"volume":0.25,"muted":false}}})"},
        {server::Event{event::VolumeChanged{inf, true}},
         R"({"type":"Event","data":{"type":"VolumeChanged","data":{"volume":null,"muted":true}}})"},
        {server::Event{event::TrackChanged{}},
         R"({"type":"Event","data":{"type":"TrackChanged","data":{"track_id":null,"path":null}}})"},
        {server::Event{event::TrackChanged{-3, "/m/a.flac"}},
         R"({"type":"Event","data":{"type":"TrackChanged","data":{"track_id":-3,"path":"/m/a.flac"}}})"},
        {server::Event{event::PositionUpdate{65000, std::nullopt}},
         R"({"type":"Event","data":{"type":"PositionUpdate","data":{"position_ms":65000,"duration_ms":null}}})"},
        {server::Event{event::ScanProgress{1, 2, "x"}},
         R"({"type":"Event","data":{"type":"ScanProgress","data":{"current":1,"total":2,"current_file":"x"}}})"},
        {server::Event{event::ScanCompleted{3, 4}},
         R"({"type":"Event","data":{"type":"ScanCompleted","data":{"tracks_added":3,"tracks_updated":4}}})"},
        {server::Event{event::ServerShutdown{}},
         R"({"type":"Event","data":{"type":"ServerShutdown"}})"},
        {server::Event{event::TrackChanged{1, "bad \xff"}},
         "error: path contains invalid UTF-8 characters"},
    };
    for (const auto& [message, text] : cases) {
        // Compares the whole text, so the order of the keys and the absence of spaces are checked
        // along with the values.
        EXPECT_EQ(written(message), text);
    }
}

}  // namespace
}  // namespace kestu::remote
