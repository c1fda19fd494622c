#pragma once

// The REST table under "/api/", its answer envelope and the reading of requests into handler
// inputs.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "remote/transport/http.hpp"

namespace kestu::remote {

// Every route of the table that is served; paths without a route fall to the web client.
Router api_router();

// Each adds the routes its own file holds, in their order: the library, folder, search and scan
// routes; the playlist routes; GET and PUT "/api/system/config"; the player, volume, DSP and
// system-information routes; the queue routes; GET "/api/artwork".
void add_library_routes(Router& router);
void add_playlist_routes(Router& router);
void add_config_routes(Router& router);
void add_player_routes(Router& router);
void add_queue_routes(Router& router);
void add_artwork_routes(Router& router);

// ---- Envelope ----

// {"data":...} with status 200.
Response api_ok(const json::OrderedJson& data);
// {"error":message,"code":status}.
Response api_error(http::status status, std::string_view message);

// ---- Extraction: each failure is the plain-text answer the client receives ----

// %XX escapes (and "+" as a space when `form`); a broken escape stays as written.
std::string percent_decode(std::string_view text, bool form);

using Rejected = Response;

// "{fixed}" or "{fixed}: {detail}" in plain text.
Rejected rejection(http::status status, std::string_view fixed, std::string_view detail = {});

// Path parameter `index` of the match as u64 or i64: "Invalid URL: Cannot parse `{}` to a `{}`".
std::expected<std::uint64_t, Rejected> path_u64(const Request& request, std::size_t index);
std::expected<std::int64_t, Rejected> path_i64(const Request& request, std::size_t index);

// The named parameters of the query, form-decoded; a name given twice is refused.
using QueryValues = std::map<std::string, std::string, std::less<>>;
std::expected<QueryValues, Rejected> query_values(const Request& request,
                                                  std::initializer_list<std::string_view> names);
// A decimal value of the query: "cannot parse integer from empty string", "invalid digit found in
// string", "number too large to fit in target type".
std::expected<std::uint64_t, Rejected> query_u64(std::string_view value);
std::expected<std::int64_t, Rejected> query_i64(std::string_view value);

// A member of the query read as a decimal number: none when absent; a value that does not parse
// is "Failed to deserialize query string: {name}: {reason}".
std::expected<std::optional<std::uint64_t>, Rejected> query_optional_u64(const QueryValues& values,
                                                                         std::string_view name);
std::expected<std::optional<std::int64_t>, Rejected> query_optional_i64(const QueryValues& values,
                                                                        std::string_view name);
// A member that must be there: "Failed to deserialize query string: missing field `{name}`".
std::expected<std::string, Rejected> query_required(const QueryValues& values,
                                                    std::string_view name);

// A file path from a request body: a NUL is refused with 400, since the system reads a name only
// up to it and what it checked and opened would not be the path the client named.
std::expected<void, Rejected> check_path_text(std::string_view path);

// The body as one JSON value: 415 without a JSON Content-Type, 413 beyond the limit, 400 when it
// could not be read or is not one JSON value.
std::expected<json::Document, Rejected> json_body(const Request& request);

// A request record read from an object (members by name, others skipped) or from an array (the
// members' values in order; fewer than `least` (all by default) is a record failure (422), more
// than all a JSON failure (400); optional members left off the end are absent).
class BodyRecord {
  public:
    // The record in the request's JSON body: json_body()'s failures first, then the record's.
    static std::expected<BodyRecord, Rejected> read(const Request& request, std::string_view record,
                                                    std::vector<std::string_view> members,
                                                    std::size_t least = SIZE_MAX);

    template <class T>
    std::expected<T, Rejected> required(std::size_t member) const {
        if (array_) {
            auto read = json::read<T>((*array_)[member]);
            return read ? std::expected<T, Rejected>(std::move(*read))
                        : std::unexpected(failure(member, read.error()));
        }
        auto read = object_->required<T>(members_[member]);
        return read ? std::expected<T, Rejected>(std::move(*read))
                    : std::unexpected(failure(member, read.error()));
    }
    template <class T>
    std::expected<std::optional<T>, Rejected> optional(std::size_t member) const {
        if (array_) {
            if (member >= array_->size())
                return std::optional<T>{};
            auto read = json::read<std::optional<T>>((*array_)[member]);
            return read ? std::expected<std::optional<T>, Rejected>(std::move(*read))
                        : std::unexpected(failure(member, read.error()));
        }
        auto read = object_->optional<T>(members_[member]);
        return read ? std::expected<std::optional<T>, Rejected>(std::move(*read))
                    : std::unexpected(failure(member, read.error()));
    }

  private:
    BodyRecord() = default;
    static std::expected<BodyRecord, Rejected> open(json::Value value, std::string_view record,
                                                    std::vector<std::string_view> members,
                                                    std::size_t least);
    Rejected failure(std::size_t member, const json::Error& error) const;

    // What the values read point into.
    std::optional<json::Document> document_;
    std::optional<json::ObjectReader> object_;
    std::optional<json::Value> array_;
    std::vector<std::string_view> members_;
};

// The one member of a body record that holds only it, which must be there.
template <class T>
std::expected<T, Rejected> required_body_member(const Request& request, std::string_view record,
                                                std::string_view member) {
    auto opened = BodyRecord::read(request, record, {member});
    if (!opened)
        return std::unexpected(std::move(opened.error()));
    return opened->required<T>(0);
}

// 422 "Failed to deserialize the JSON body into the target type: ..." for any reader error.
Rejected record_failure(const json::Error& error);

}  // namespace kestu::remote
