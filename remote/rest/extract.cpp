/*
 * Turns the raw parts of a request (path segments, query string, JSON body) into typed values, or
 * into a finished refusal that a route can return as it is. Path and query text is percent-decoded
 * first; numbers from both then go through one strict integer parser, so signs and ranges are
 * treated alike. A query is read in two steps: query_values keeps the names a route knows, and the
 * typed readers work on what it kept. A body is checked and parsed by json_body, then opened as a
 * record whose members go by their position in the list given to read.
 */
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "base/expected.hpp"
#include "base/text.hpp"
#include "remote/rest/api.hpp"

namespace kestu::remote {

namespace {

using base::hex_digit_value;

}  // namespace

// Works in one pass, so decoded output is not decoded again: `%2541` gives `%41`. With `form` set
// a plus sign becomes a space, as in query strings; a path segment keeps its plus signs.
std::string percent_decode(std::string_view text, bool form) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+' && form) {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
                   hex_digit_value(text[i + 2]) >= 0) {
            // Two hex digits make one byte: `%2F` is 2 * 16 + 15 = 47, a slash. The resulting
            // bytes need not be valid UTF-8; path_integer checks that for itself.
            out += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
            i += 2;
        } else {
            // A percent sign without two hex digits after it, as in `50%` or `%zz`, stays in the
            // text and does not fail the request.
            out += c;
        }
    }
    return out;
}

namespace {

// Decimal with an optional sign; the messages of the integer reader.
template <class I>
std::expected<I, std::string> parse_integer(std::string_view text) {
    if (text.empty())
        return std::unexpected(std::string("cannot parse integer from empty string"));
    bool negative = false;
    // The sign comes off here because std::from_chars accepts no leading plus. A sign with nothing
    // after it counts as an invalid digit, not as empty text.
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
        if (text.empty())
            return std::unexpected(std::string("invalid digit found in string"));
    }
    // An unsigned type refuses every minus sign, so even `-0` fails.
    if (negative && std::is_unsigned_v<I>)
        return std::unexpected(std::string("invalid digit found in string"));
    // Only digits may remain, which also turns away a second sign (`+-5`) and blanks.
    for (const char c : text)
        if (c < '0' || c > '9')
            return std::unexpected(std::string("invalid digit found in string"));
    // The minus goes back on before the conversion instead of negating the result, so the lowest
    // value can be read: -9223372036854775808 fits std::int64_t, while the same number without the
    // sign does not.
    std::string digits = negative ? "-" + std::string(text) : std::string(text);
    I value{};
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error == std::errc::result_out_of_range)
        return std::unexpected(std::string(negative ? "number too small to fit in target type"
                                                    : "number too large to fit in target type"));
    if (error != std::errc() || end != digits.data() + digits.size())
        return std::unexpected(std::string("invalid digit found in string"));
    return value;
}

template <class I>
std::expected<I, Rejected> path_integer(const Request& request, std::size_t index,
                                        std::string_view type) {
    // `index` counts the matched route's parameters from 0. Asking for one the route does not have
    // is a mismatch between route and handler, not the client's mistake, hence the 500.
    if (index >= request.params.size())
        return std::unexpected(text_response(http::status::internal_server_error,
                                             "No paths parameters found for matched route"));
    const std::string segment = percent_decode(request.params[index], false);
    // The decoded segment is quoted in the parse message further down, so it has to be valid UTF-8
    // before it gets there.
    if (!base::is_valid_utf8(segment))
        return std::unexpected(rejection(http::status::bad_request, "Invalid URL",
                                         fmt::format("Invalid UTF-8 in `{}`",
                                                     type == "u64" ? "index" : "id")));
    auto value = parse_integer<I>(segment);
    if (!value)
        return std::unexpected(rejection(http::status::bad_request, "Invalid URL",
                                         fmt::format("Cannot parse `{}` to a `{}`", segment, type)));
    return *value;
}

// Compares the type without its parameters, case and outer blanks: `Application/JSON;
// charset=utf-8` is cut at the semicolon and passes as `application/json`. Without a semicolon
// find gives npos and substr keeps the whole value.
bool is_json_media_type(std::string_view value) {
    const std::size_t semicolon = value.find(';');
    std::string type = base::to_lower_ascii(value.substr(0, semicolon));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t'))
        type.pop_back();
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t'))
        type.erase(0, 1);
    const std::size_t slash = type.find('/');
    if (slash == std::string::npos || type.substr(0, slash) != "application")
        return false;
    const std::string subtype = type.substr(slash + 1);
    // Structured suffixes such as `application/problem+json` pass too; the length test demands at
    // least one character before `+json`.
    return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

}  // namespace

// An empty `detail` leaves the fixed text alone, without a dangling colon.
Rejected rejection(http::status status, std::string_view fixed, std::string_view detail) {
    return text_response(status, detail.empty() ? std::string(fixed)
                                                : fmt::format("{}: {}", fixed, detail));
}

std::expected<std::uint64_t, Rejected> path_u64(const Request& request, std::size_t index) {
    return path_integer<std::uint64_t>(request, index, "u64");
}

std::expected<std::int64_t, Rejected> path_i64(const Request& request, std::size_t index) {
    return path_integer<std::int64_t>(request, index, "i64");
}

// Collects the pairs whose names are in `names`. For `limit=5&&x=1&q` with the names q and limit,
// the empty pair and x are skipped and q gets an empty value, so a name without an equals sign
// still counts as present.
std::expected<QueryValues, Rejected> query_values(const Request& request,
                                                  std::initializer_list<std::string_view> names) {
    QueryValues values;
    const std::string_view query = request.query ? std::string_view(*request.query) : "";
    std::size_t start = 0;
    while (start < query.size()) {
        std::size_t amp = query.find('&', start);
        if (amp == std::string_view::npos)
            amp = query.size();
        const std::string_view pair = query.substr(start, amp - start);
        start = amp + 1;
        if (pair.empty())
            continue;
        // Only the first equals sign splits the pair, so `q=a=b` gives the value `a=b`. Splitting
        // comes before decoding, which lets `%26` and `%3D` stand inside a value.
        const std::size_t eq = pair.find('=');
        const std::string name = percent_decode(pair.substr(0, eq), true);
        const std::string value =
            eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
        if (std::find(names.begin(), names.end(), name) == names.end())
            continue;
        // Only known names get this far, so a repeated unknown name does no harm. Names are
        // compared decoded: `limit=1&%6Cimit=2` is a duplicate.
        if (values.contains(name))
            return std::unexpected(rejection(http::status::bad_request,
                                             "Failed to deserialize query string",
                                             fmt::format("duplicate field `{}`", name)));
        values.emplace(name, value);
    }
    return values;
}

namespace {

template <class I>
std::expected<I, Rejected> query_integer(std::string_view value) {
    auto parsed = parse_integer<I>(value);
    if (!parsed)
        return std::unexpected(
            rejection(http::status::bad_request, "Failed to deserialize query string", parsed.error()));
    return *parsed;
}

// A missing name gives an empty optional, but a name with an empty value is an error: `limit=` is
// refused, not treated as absent. The message starts with the name, which query_integer cannot do
// because it receives the bare value.
template <class I>
std::expected<std::optional<I>, Rejected> query_optional_integer(const QueryValues& values,
                                                                 std::string_view name) {
    auto found = values.find(name);
    if (found == values.end())
        return std::optional<I>{};
    auto parsed = parse_integer<I>(found->second);
    if (!parsed)
        return std::unexpected(rejection(http::status::bad_request,
                                         "Failed to deserialize query string",
                                         fmt::format("{}: {}", name, parsed.error())));
    return std::optional<I>(*parsed);
}

}  // namespace

std::expected<std::uint64_t, Rejected> query_u64(std::string_view value) {
    return query_integer<std::uint64_t>(value);
}

std::expected<std::int64_t, Rejected> query_i64(std::string_view value) {
    return query_integer<std::int64_t>(value);
}

std::expected<std::optional<std::uint64_t>, Rejected> query_optional_u64(const QueryValues& values,
                                                                         std::string_view name) {
    return query_optional_integer<std::uint64_t>(values, name);
}

std::expected<std::optional<std::int64_t>, Rejected> query_optional_i64(const QueryValues& values,
                                                                        std::string_view name) {
    return query_optional_integer<std::int64_t>(values, name);
}

// Asks only for presence: `q=` passes and gives an empty string.
std::expected<std::string, Rejected> query_required(const QueryValues& values,
                                                    std::string_view name) {
    auto found = values.find(name);
    if (found == values.end())
        return std::unexpected(rejection(http::status::bad_request,
                                         "Failed to deserialize query string",
                                         fmt::format("missing field `{}`", name)));
    return found->second;
}

std::expected<void, Rejected> check_path_text(std::string_view path) {
    if (path.find('\0') != std::string_view::npos)
        return std::unexpected(
            api_error(http::status::bad_request, "The path must not hold a NUL character"));
    return {};
}

// The order decides which refusal a client sees: a wrong content type gives 415 even when the body
// was also too large. The body's status must be checked before parsing, so that a body that was
// not fully received is not reported as bad JSON.
std::expected<json::Document, Rejected> json_body(const Request& request) {
    const auto content_type = request.header("Content-Type");
    if (!content_type || !is_json_media_type(*content_type))
        return std::unexpected(rejection(http::status::unsupported_media_type,
                                         "Expected request with `Content-Type: application/json`"));
    if (request.body == BodyStatus::TooLarge)
        return std::unexpected(rejection(http::status::payload_too_large,
                                         "Failed to buffer the request body", "length limit exceeded"));
    if (request.body == BodyStatus::Failed)
        return std::unexpected(rejection(http::status::bad_request,
                                         "Failed to buffer the request body", request.body_error));
    auto document = json::parse(request.message.body());
    if (!document)
        return std::unexpected(rejection(http::status::bad_request,
                                         "Failed to parse the request body as JSON",
                                         document.error().text()));
    return std::move(*document);
}

Rejected record_failure(const json::Error& error) {
    return rejection(http::status::unprocessable_entity,
                     "Failed to deserialize the JSON body into the target type", error.text());
}

std::expected<BodyRecord, Rejected> BodyRecord::read(const Request& request,
                                                     std::string_view record,
                                                     std::vector<std::string_view> members,
                                                     std::size_t least) {
    auto document = json_body(request);
    KESTU_TRY(document);
    auto opened = open(document->root(), record, std::move(members), least);
    KESTU_TRY(opened);
    // The document moves in last, after its root has been opened, so the record keeps the parsed
    // document for as long as its members are read.
    opened->document_.emplace(std::move(*document));
    return opened;
}

// Accepts a record in two forms: an object with named members, or an array holding the members in
// the order of `members`. That order is therefore part of what clients may send.
std::expected<BodyRecord, Rejected> BodyRecord::open(json::Value value, std::string_view record,
                                                     std::vector<std::string_view> members,
                                                     std::size_t least) {
    BodyRecord out;
    out.members_ = std::move(members);
    const std::size_t count = out.members_.size();
    if (value.is_array()) {
        const std::string expected =
            fmt::format("struct {} with {} element{}", record, count, count == 1 ? "" : "s");
        // With four members and `least` 1, an empty array is refused here with 422 and one of two
        // elements passes. std::min keeps a larger `least` from asking for more elements than
        // there are members.
        if (value.size() < std::min(least, count))
            return std::unexpected(record_failure(json::invalid_length(value, value.size(), expected)));
        // Surplus elements are answered as a parse failure with 400, unlike the 422 for too few.
        if (value.size() > count)
            return std::unexpected(rejection(
                http::status::bad_request, "Failed to parse the request body as JSON",
                value.error("trailing characters").text()));
        out.array_ = value;
        return out;
    }
    auto object = json::ObjectReader::open(value, fmt::format("struct {}", record));
    if (!object)
        return std::unexpected(record_failure(object.error()));
    out.object_ = std::move(*object);
    return out;
}

// `member` is a position in the list given to open and is not range-checked here. The name is put
// in front on a copy of the error, whose other fields stay as they were.
Rejected BodyRecord::failure(std::size_t member, const json::Error& error) const {
    const std::string& text = error.description;
    // Missing and duplicate members name themselves already.
    if (text.starts_with("missing field") || text.starts_with("duplicate field"))
        return record_failure(error);
    json::Error named = error;
    named.description = fmt::format("{}: {}", members_[member], error.description);
    return record_failure(named);
}

}  // namespace kestu::remote
