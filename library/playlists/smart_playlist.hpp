#pragma once

// Smart playlists: the rule model stored as JSON in playlists.smart_rules, its reader, and the
// builder that turns rules into an SQL condition with bound values. The refresh that applies
// them lives on Database.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"

namespace kestu::library {

// A track column a rule can test or order by. Each maps to one fixed column name.
enum class RuleField {
    title,
    artist,
    album,
    album_artist,
    genre,
    year,
    rating,
    play_count,
    last_played,
    date_added,
    duration,
    sample_rate,
    bit_depth,
    codec,
};

enum class RuleOperator {
    equals,
    not_equals,
    contains,
    not_contains,
    starts_with,
    ends_with,
    greater_than,
    less_than,
    greater_or_equal,
    less_or_equal,
    in_range,
    in_last_days,
    is_set,
    is_not_set,
};

struct RuleRange {
    std::int64_t low = 0;
    std::int64_t high = 0;
    bool operator==(const RuleRange&) const = default;
};

struct RuleDuration {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;  // below one second
    bool operator==(const RuleDuration&) const = default;
};

struct RuleNone {
    bool operator==(const RuleNone&) const = default;
};

// The kinds in their JSON order: String, Number, Range, Duration, None.
using RuleValue = std::variant<std::string, std::int64_t, RuleRange, RuleDuration, RuleNone>;

struct SmartPlaylistRule {
    RuleField field = RuleField::title;
    RuleOperator op = RuleOperator::equals;
    RuleValue value;
    bool operator==(const SmartPlaylistRule&) const = default;
};

struct OrderBy {
    RuleField field = RuleField::date_added;
    bool descending = false;
    bool operator==(const OrderBy&) const = default;
};

struct SmartPlaylist {
    std::int64_t id = 0;  // carried, not used: the playlists row is the identity
    std::string name;     // carried, not used
    std::vector<SmartPlaylistRule> rules;
    bool match_all = true;
    std::optional<OrderBy> order_by;     // none: newest additions first
    std::optional<std::uint64_t> limit;  // none: every match
    bool operator==(const SmartPlaylist&) const = default;
};

// One bound parameter of a built condition.
using SqlValue = std::variant<std::int64_t, std::string>;

struct SqlCondition {
    std::string sql;  // "1=1", or the fragments joined and wrapped in one pair of parentheses
    std::vector<SqlValue> values;  // one per "?" in `sql`, in order
};

// The column name of a field ("title", "added_at", "duration_ms", ...); never from stored text.
std::string_view rule_field_column(RuleField field);

// Reads the smart_rules text. Names match exactly; each object may also be written as an array
// of its values in key order; unknown keys are skipped except inside a value or a Duration;
// keys given twice, wrong types, out-of-range integers and a Duration whose nanoseconds carry
// its seconds past the 64-bit range are failures.
std::expected<SmartPlaylist, json::Error> parse_smart_playlist(std::string_view text);

// The condition for `playlist`'s rules and match_all. A rule whose value its operator does not
// take is "1=1". A Number or Range on the Duration field counts seconds (as the editor writes
// them) and is compared with duration_ms as milliseconds. "InLastDays" counts back from
// `now_unix_seconds`. Arithmetic saturates at the 64-bit limits. Never fails.
SqlCondition smart_rules_to_sql(const SmartPlaylist& playlist, std::int64_t now_unix_seconds);
// The same with the system clock's current second.
SqlCondition smart_rules_to_sql(const SmartPlaylist& playlist);

// "ORDER BY added_at DESC" without an order, else "ORDER BY {column} ASC|DESC".
std::string smart_order_sql(const SmartPlaylist& playlist);
// "" without a limit, else "LIMIT {n}" with n clamped to the signed 64-bit maximum, which is
// the largest LIMIT SQLite takes.
std::string smart_limit_sql(const SmartPlaylist& playlist);

}  // namespace kestu::library
