/*
 * Turns a smart playlist's stored JSON into rows of playlist_tracks. The text is first read into a
 * SmartPlaylist by readers that stop at the first error. The rules then become an SQL condition
 * whose values travel separately as bound parameters, so the order of the values must match the
 * order of the placeholders at every step. The Database methods run that condition against tracks
 * inside an atomic step and store the resulting ids with their positions. Creating a playlist,
 * changing its rules and refreshing the whole set all go through refresh_smart_playlist, while
 * counting runs the same condition without writing.
 */
#include "library/playlists/smart_playlist.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <limits>
#include <span>
#include <utility>

#include "base/expected.hpp"
#include "library/database/database.hpp"
#include "library/database/database_detail.hpp"

namespace kestu::library {

namespace {

// Every JSON reader in this file fails with a json::Error; the database methods further down use
// DbResult instead.
template <class T>
using Result = std::expected<T, json::Error>;

// Indexed by RuleField: read_unit_name casts the position of a matching name straight to the
// enumerator. Position 9 is "DateAdded", RuleField::date_added and, in kFieldColumns, "added_at",
// so a new field has to go at the same position in all three.
constexpr std::array<std::string_view, 14> kFieldNames = {
    "Title",     "Artist",     "Album",     "AlbumArtist", "Genre",      "Year",     "Rating",
    "PlayCount", "LastPlayed", "DateAdded", "Duration",    "SampleRate", "BitDepth", "Codec",
};
// These constants are the only source of column names in the built SQL, which is why the names can
// be formatted into it while rule values have to be bound.
constexpr std::array<std::string_view, 14> kFieldColumns = {
    "title",      "artist",      "album",    "album_artist", "genre",       "year",      "rating",
    "play_count", "last_played", "added_at", "duration_ms",  "sample_rate", "bit_depth", "codec",
};
// Same order as RuleOperator, for the same cast in read_unit_name: "InLastDays" at position 11
// becomes in_last_days.
constexpr std::array<std::string_view, 14> kOperatorNames = {
    "Equals",   "NotEquals",   "Contains", "NotContains",    "StartsWith",
    "EndsWith", "GreaterThan", "LessThan", "GreaterOrEqual", "LessOrEqual",
    "InRange",  "InLastDays",  "IsSet",    "IsNotSet",
};
// Used for error messages and to recognise a kind written as a bare string. read_value compares
// the kinds by name, so a new kind needs a branch there as well as an entry here.
constexpr std::array<std::string_view, 5> kValueKinds = {"String", "Number", "Range", "Duration",
                                                         "None"};

// The order counts twice: it is the element order of the array form, and it must match the member
// pointers handed to read_record.
constexpr std::array<std::string_view, 6> kPlaylistKeys = {"id",        "name",     "rules",
                                                           "match_all", "order_by", "limit"};
constexpr std::array<std::string_view, 3> kRuleKeys = {"field", "operator", "value"};
constexpr std::array<std::string_view, 2> kOrderKeys = {"field", "descending"};
constexpr std::array<std::string_view, 2> kDurationKeys = {"secs", "nanos"};

// Lets RecordReader::field tell from a member's type alone whether its key may be missing.
template <class T>
constexpr bool kIsOptional = false;
template <class T>
constexpr bool kIsOptional<std::optional<T>> = true;

// Reads the fields of a record written either as an object (keys in any order, unknown keys
// skipped) or as an array holding every field's value in key order.
class RecordReader {
  public:
    // The array form must have exactly one element per key, so the later lookups by index stay in
    // range. A rule, for example, is ["Artist", "Equals", {"String": "x"}], and two or four
    // elements fail here.
    static Result<RecordReader> open(json::Value value, std::string_view record,
                                     std::span<const std::string_view> keys) {
        if (value.is_array()) {
            if (value.size() != keys.size()) {
                return std::unexpected(json::invalid_length(
                    value, value.size(), fmt::format("{} with {} elements", record, keys.size())));
            }
            // The missing ObjectReader is what marks the array form for required and optional.
            return RecordReader(value, keys, std::nullopt);
        }
        auto object = json::ObjectReader::open(value, record);
        KESTU_TRY(object);
        return RecordReader(value, keys, std::move(*object));
    }

    template <class T>
    Result<T> required(std::size_t index) const {
        // Without an ObjectReader the index is the position in the array; with one it selects the
        // key to look up.
        if (!object_) {
            return json::read<T>(value_[index]);
        }
        return object_->required<T>(keys_[index]);
    }

    template <class T>
    Result<std::optional<T>> optional(std::size_t index) const {
        // An array has no way to leave a value out, so even an optional member has its own
        // element, which is read as an optional type.
        if (!object_) {
            return json::read<std::optional<T>>(value_[index]);
        }
        return object_->optional<T>(keys_[index]);
    }

    // An optional T may be left out of an object.
    template <class T>
    Result<T> field(std::size_t index) const {
        // Unwraps the member type, since optional<T> adds the std::optional itself.
        if constexpr (kIsOptional<T>) {
            return optional<typename T::value_type>(index);
        } else {
            return required<T>(index);
        }
    }

  private:
    // Private, so that a reader exists only after open has checked the shape of the value.
    RecordReader(json::Value value, std::span<const std::string_view> keys,
                 std::optional<json::ObjectReader> object)
        : value_(value), keys_(keys), object_(std::move(object)) {}

    json::Value value_;
    // A view, not a copy: the key array must outlive the reader. The arrays passed in this file
    // are namespace constants.
    std::span<const std::string_view> keys_;
    std::optional<json::ObjectReader> object_;
};

// A record read field by field into `members`, which name its members in the order of `keys`. The
// first field that fails is the answer.
template <class Record, std::size_t N, class... Members>
    requires(sizeof...(Members) == N)
Result<Record> read_record(json::Value value, std::string_view what,
                           const std::array<std::string_view, N>& keys,
                           Members Record::*... members) {
    auto reader = RecordReader::open(value, what, keys);
    KESTU_TRY(reader);
    // Starts from the member defaults and is overwritten one field at a time; it is returned only
    // when every field was read.
    Record record;
    std::optional<json::Error> failed;
    std::size_t index = 0;
    // Called once per member through a fold over &&, which runs left to right and stops at the
    // first false. The shared index therefore advances in step with the keys, and no field after a
    // failed one is read.
    auto read_member = [&]<class Member>(Member Record::*member) {
        auto field = reader->template field<Member>(index++);
        if (!field) {
            failed = std::move(field.error());
            return false;
        }
        record.*member = std::move(*field);
        return true;
    };
    (read_member(members) && ...);
    if (failed) {
        return std::unexpected(std::move(*failed));
    }
    return record;
}

// A name of `names`, written as that string or as an object whose one key is the name and whose
// value is null.
template <class Unit, std::size_t N>
Result<Unit> read_unit_name(json::Value value, const std::array<std::string_view, N>& names,
                            std::string_view what) {
    std::string name;
    std::optional<json::Value> content;
    if (value.is_string()) {
        name = value.json().get<std::string>();
    } else if (value.is_object() && value.size() == 1) {
        // A size of 1 does not rule out a key written twice, so duplicate is asked separately
        // before the content is used.
        name = value.json().begin().key();
        content = value.find(name);
        if (auto twice = value.duplicate(name)) {
            return std::unexpected(
                json::Error{"invalid length 2, expected map with a single key", *twice});
        }
    } else {
        return std::unexpected(json::invalid_type(value, fmt::format("enum {}", what)));
    }
    // The position found is the enumerator's value: "Artist" is at 1 in kFieldNames and gives
    // RuleField::artist. The comparison is exact, including case.
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == name) {
            // {"Equals": null} means the same as "Equals", while {"Equals": 5} fails because these
            // names carry no content. A name written as a string has no content to check.
            if (content && !content->is_null()) {
                return std::unexpected(json::invalid_type(*content, "unit variant"));
            }
            return static_cast<Unit>(i);
        }
    }
    return std::unexpected(json::unknown_variant(value, name, names));
}

// Brings the nanoseconds below one second by carrying whole seconds over: 5 secs with
// 2,500,000,000 nanos becomes 7 secs and 500,000,000 nanos.
Result<RuleDuration> read_duration(json::Value value) {
    if (value.is_object()) {
        // std's Duration admits no other keys.
        for (const auto& [key, unused] : value.json().items()) {
            if (key != "secs" && key != "nanos") {
                return std::unexpected(value.error(
                    fmt::format("unknown field `{}`, expected `secs` or `nanos`", key)));
            }
        }
    }
    // Also takes the array form [secs, nanos], which has no keys and so passes by the check above.
    auto read = read_record(value, "struct Duration", kDurationKeys, &RuleDuration::secs,
                            &RuleDuration::nanos);
    KESTU_TRY(read);
    constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;
    // At most 4, since a 32-bit count of nanoseconds stays below 4.3 seconds.
    const std::uint64_t carry = read->nanos / kNanosPerSecond;
    // Tested before the addition, because unsigned arithmetic would wrap around silently. The
    // subtraction itself cannot wrap with so small a carry.
    if (read->secs > std::numeric_limits<std::uint64_t>::max() - carry) {
        return std::unexpected(value.error("overflow deserializing Duration"));
    }
    return RuleDuration{read->secs + carry, read->nanos % kNanosPerSecond};
}

// Reads a kind with its content, such as {"Number": 5} or {"Range": [1, 9]}. Only None has no
// content, so it alone may also be written as a bare string.
Result<RuleValue> read_value(json::Value value) {
    if (value.is_string()) {
        const auto name = value.json().get<std::string>();
        if (name == "None") {
            return RuleNone{};
        }
        // "None" has already returned, so a match here is a known kind that lacks its content; it
        // gets a different message from an unknown name.
        for (const auto kind : kValueKinds) {
            if (kind == name) {
                return std::unexpected(value.error(
                    fmt::format("invalid type: unit variant, expected {} variant", name)));
            }
        }
        return std::unexpected(json::unknown_variant(value, name, kValueKinds));
    }
    if (!value.is_object() || value.size() != 1) {
        return std::unexpected(json::invalid_type(value, "enum RuleValue"));
    }
    const std::string kind = value.json().begin().key();
    if (auto twice = value.duplicate(kind)) {
        return std::unexpected(
            json::Error{"invalid length 2, expected map with a single key", *twice});
    }
    // The key was just taken from this object, so find has a result to dereference.
    const json::Value content = *value.find(kind);
    if (kind == "String") {
        auto text = json::read<std::string>(content);
        KESTU_TRY(text);
        return RuleValue(std::move(*text));
    }
    if (kind == "Number") {
        auto number = json::read<std::int64_t>(content);
        KESTU_TRY(number);
        return RuleValue(*number);
    }
    // Needs exactly two integers, low first. Their order is not checked: with low above high the
    // BETWEEN built from them matches no track.
    if (kind == "Range") {
        if (!content.is_array()) {
            return std::unexpected(json::invalid_type(content, "tuple variant RuleValue::Range"));
        }
        if (content.size() != 2) {
            return std::unexpected(
                json::invalid_length(content, content.size(), "tuple variant RuleValue::Range"));
        }
        auto low = json::read<std::int64_t>(content[0]);
        KESTU_TRY(low);
        auto high = json::read<std::int64_t>(content[1]);
        KESTU_TRY(high);
        return RuleValue(RuleRange{*low, *high});
    }
    if (kind == "Duration") {
        auto duration = read_duration(content);
        KESTU_TRY(duration);
        return RuleValue(*duration);
    }
    if (kind == "None") {
        // The object form {"None": null} is accepted, but any other content is an error.
        if (!content.is_null()) {
            return std::unexpected(json::invalid_type(content, "unit variant"));
        }
        return RuleValue(RuleNone{});
    }
    return std::unexpected(json::unknown_variant(value, kind, kValueKinds));
}

// Clamps to the nearest 64-bit limit instead of overflowing, which would be undefined for signed
// integers. A product with a zero factor cannot overflow, so equal signs mean it was too large and
// different signs that it was too small.
std::int64_t saturating_multiply(std::int64_t a, std::int64_t b) {
    std::int64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product)) {
        return (a < 0) == (b < 0) ? std::numeric_limits<std::int64_t>::max()
                                  : std::numeric_limits<std::int64_t>::min();
    }
    return product;
}

std::int64_t saturating_subtract(std::int64_t a, std::int64_t b) {
    std::int64_t difference = 0;
    if (__builtin_sub_overflow(a, b, &difference)) {
        // A difference overflows upwards only when b is negative and downwards only when it is
        // positive, so the sign of b picks the limit: 1,700,000,000 minus the 64-bit minimum gives
        // the maximum.
        return b < 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    }
    return difference;
}

// What a number means for the field: the editor writes durations in seconds, the column holds
// milliseconds.
std::int64_t column_number(RuleField field, std::int64_t number) {
    // A rule of 180 on duration is compared as 180000; the other fields keep their number. Both
    // single comparisons and range bounds must pass through here, or the rule would be off by a
    // factor of 1000.
    return field == RuleField::duration ? saturating_multiply(number, 1000) : number;
}

// One rule's fragment, with its values appended to `values`.
std::string rule_fragment(const SmartPlaylistRule& rule, std::int64_t now,
                          std::vector<SqlValue>& values) {
    // At most one of the three pointers below is set. A Duration or None value sets none of them,
    // so only is_set and is_not_set, which ignore the value, build a real test from such a rule.
    const std::string_view column = rule_field_column(rule.field);
    const auto* text = std::get_if<std::string>(&rule.value);
    const auto* number = std::get_if<std::int64_t>(&rule.value);
    const auto* range = std::get_if<RuleRange>(&rule.value);

    // Adds a value exactly when it returns a fragment with a "?". The "1=1" path adds nothing,
    // which keeps the values and placeholders paired. Text is taken for equality only; for the
    // ordering operators the switch checks for a number first.
    auto compare = [&](std::string_view op) -> std::string {
        if (text && (rule.op == RuleOperator::equals || rule.op == RuleOperator::not_equals)) {
            values.emplace_back(*text);
        } else if (number) {
            values.emplace_back(column_number(rule.field, *number));
        } else {
            return "1=1";
        }
        return fmt::format("{} {} ?", column, op);
    };
    // The wildcards are part of the bound pattern, not of the SQL: contains with "rock" on title
    // gives "title LIKE ?" and the value "%rock%".
    auto like = [&](std::string_view op, std::string pattern) -> std::string {
        values.emplace_back(std::move(pattern));
        return fmt::format("{} {} ?", column, op);
    };

    switch (rule.op) {
        case RuleOperator::equals:
            return compare("=");
        case RuleOperator::not_equals:
            return compare("!=");
        case RuleOperator::contains:
            return text ? like("LIKE", fmt::format("%{}%", *text)) : "1=1";
        case RuleOperator::not_contains:
            return text ? like("NOT LIKE", fmt::format("%{}%", *text)) : "1=1";
        case RuleOperator::starts_with:
            return text ? like("LIKE", fmt::format("{}%", *text)) : "1=1";
        case RuleOperator::ends_with:
            return text ? like("LIKE", fmt::format("%{}", *text)) : "1=1";
        case RuleOperator::greater_than:
            return number ? compare(">") : "1=1";
        case RuleOperator::less_than:
            return number ? compare("<") : "1=1";
        case RuleOperator::greater_or_equal:
            return number ? compare(">=") : "1=1";
        case RuleOperator::less_or_equal:
            return number ? compare("<=") : "1=1";
        case RuleOperator::in_range:
            if (!range) {
                return "1=1";
            }
            // Low is added before high because BETWEEN takes its placeholders in that order, and
            // both ends are included. On duration, 60 to 120 is bound as 60000 and 120000.
            values.emplace_back(column_number(rule.field, range->low));
            values.emplace_back(column_number(rule.field, range->high));
            return fmt::format("{} BETWEEN ? AND ?", column);
        case RuleOperator::in_last_days:
            if (!number) {
                return "1=1";
            }
            // Counts whole days of 86400 seconds back from now, not calendar days: at
            // 1,700,000,000 a value of 7 binds 1,699,395,200. The result is a point in time, so
            // column_number is not applied.
            values.emplace_back(saturating_subtract(now, saturating_multiply(*number, 86400)));
            return fmt::format("{} >= ?", column);
        // SQL comparisons with NULL are never true, so a missing value has to be tested with IS
        // NULL or IS NOT NULL; no value is bound.
        case RuleOperator::is_set:
            return fmt::format("{} IS NOT NULL", column);
        case RuleOperator::is_not_set:
            return fmt::format("{} IS NULL", column);
    }
    // Each enumerator returns inside the switch, so this is reached only by a value outside the
    // enum.
    return "1=1";
}

}  // namespace

// The readers are found by json::read through argument-dependent lookup.
static Result<RuleField> read_json(json::Value value, json::Tag<RuleField>) {
    return read_unit_name<RuleField>(value, kFieldNames, "RuleField");
}

static Result<RuleOperator> read_json(json::Value value, json::Tag<RuleOperator>) {
    return read_unit_name<RuleOperator>(value, kOperatorNames, "RuleOperator");
}

static Result<RuleValue> read_json(json::Value value, json::Tag<RuleValue>) {
    return read_value(value);
}

// The pointers follow kRuleKeys. The value is not optional, so a rule whose operator ignores it
// still has to carry one, for example {"field": "Genre", "operator": "IsSet", "value": "None"}.
static Result<SmartPlaylistRule> read_json(json::Value value, json::Tag<SmartPlaylistRule>) {
    return read_record(value, "struct SmartPlaylistRule", kRuleKeys, &SmartPlaylistRule::field,
                       &SmartPlaylistRule::op, &SmartPlaylistRule::value);
}

// Both members are needed: an order without "descending" does not fall back to the member's
// default.
static Result<OrderBy> read_json(json::Value value, json::Tag<OrderBy>) {
    return read_record(value, "struct OrderBy", kOrderKeys, &OrderBy::field, &OrderBy::descending);
}

// The field is used as an index without a range check, so it must be one of the enumerators. Those
// that come from JSON are, because read_unit_name yields only positions of known names.
std::string_view rule_field_column(RuleField field) {
    return kFieldColumns[static_cast<std::size_t>(field)];
}

// Only order_by and limit may be left out of the object form. The id and name must be present and
// of the right type, even though the SQL builders do not use them.
std::expected<SmartPlaylist, json::Error> parse_smart_playlist(std::string_view text) {
    auto document = json::parse(text);
    KESTU_TRY(document);
    return read_record(document->root(), "struct SmartPlaylist", kPlaylistKeys, &SmartPlaylist::id,
                       &SmartPlaylist::name, &SmartPlaylist::rules, &SmartPlaylist::match_all,
                       &SmartPlaylist::order_by, &SmartPlaylist::limit);
}

// Two rules with match_all off give, for example, "(artist = ? OR play_count > ?)" with the
// artist's name and then the number in values.
SqlCondition smart_rules_to_sql(const SmartPlaylist& playlist, std::int64_t now_unix_seconds) {
    SqlCondition condition;
    // No rules means every track matches. Without this branch the result would be "()", which is
    // not valid SQL.
    if (playlist.rules.empty()) {
        condition.sql.append("1=1");
        return condition;
    }
    const std::string_view joiner = playlist.match_all ? " AND " : " OR ";
    // The parentheses keep an OR list together if the condition is combined with further terms.
    condition.sql.push_back('(');
    for (std::size_t i = 0; i < playlist.rules.size(); ++i) {
        if (i > 0) {
            condition.sql.append(joiner);
        }
        // All the fragments append to the same vector in rule order, which is also the order of
        // their placeholders in the text.
        condition.sql.append(rule_fragment(playlist.rules[i], now_unix_seconds, condition.values));
    }
    condition.sql.push_back(')');
    return condition;
}

// Reads the clock once, so that every InLastDays rule of the playlist counts back from the same
// second.
SqlCondition smart_rules_to_sql(const SmartPlaylist& playlist) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return smart_rules_to_sql(playlist, static_cast<std::int64_t>(now.count()));
}

// Ties follow the track's id (the order the scan stored them in), so the tracks of one scan,
// which share their added_at, keep their albums' order.
std::string smart_order_sql(const SmartPlaylist& playlist) {
    if (!playlist.order_by) {
        return "ORDER BY added_at DESC, id ASC";
    }
    // The id makes the order complete, so a LIMIT cuts at the same tracks each time the data is
    // unchanged.
    return fmt::format("ORDER BY {} {}, id ASC", rule_field_column(playlist.order_by->field),
                       playlist.order_by->descending ? "DESC" : "ASC");
}

std::string smart_limit_sql(const SmartPlaylist& playlist) {
    // A missing limit and a limit of 0 differ: the first adds no clause, the second gives "LIMIT
    // 0" and so no tracks.
    if (!playlist.limit) {
        return {};
    }
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return fmt::format("LIMIT {}", std::min(*playlist.limit, kMax));
}

// ---- Refresh ----

namespace {

// The condition's values as statement parameters, in order.
std::vector<SqlParam> condition_params(const SqlCondition& condition) {
    std::vector<SqlParam> params;
    params.reserve(condition.values.size());
    for (const SqlValue& value : condition.values) {
        // The visit passes on the held type, so numbers are bound as integers and text as text.
        std::visit([&](const auto& v) { params.emplace_back(v); }, value);
    }
    return params;
}

// Every id of the statement's first column, read before anything is written: a failing step is
// answered, since acting on the ids read so far would pass a cut-short list off as the whole.
DbResult<std::vector<std::int64_t>> read_id_column(base::sqlite::Statement& statement) {
    std::vector<std::int64_t> ids;
    KESTU_TRY(detail::for_each_row(statement, [&](const base::sqlite::Row& row) -> DbResult<void> {
        if (auto id = row.get<std::int64_t>(0)) {
            ids.push_back(*id);
        }
        return {};
    }));
    statement.reset();  // no read left open while the writes commit
    return ids;
}

}  // namespace

// A refresh is one step: a failure after the DELETE leaves the rows of the last refresh.

DbResult<std::uint32_t> Database::refresh_smart_playlist(std::int64_t playlist_id) {
    // The callers below run this inside an atomic step of their own, so atomic has to work when
    // nested.
    return atomic([&]() -> DbResult<std::uint32_t> {
        // Read as an optional to tell a row with NULL rules from no row at all, which arrives as a
        // no_rows error.
        auto rules_text = connection_.query_row(
            "SELECT smart_rules FROM playlists WHERE id = ? AND is_smart = 1",
            [](const base::sqlite::Row& row) { return row.get<std::optional<std::string>>(0); },
            playlist_id);
        if (!rules_text) {
            if (rules_text.error().kind == base::sqlite::ErrorKind::no_rows) {
                return 0;  // no such playlist, or a regular one
            }
            return std::unexpected(std::move(rules_text.error()));
        }
        // A smart playlist without rules text is left as it is: this return comes before the
        // DELETE.
        if (!*rules_text) {
            return 0;
        }
        // Parsing has to stay ahead of the DELETE, since the early return for bad rules commits
        // whatever was done before it.
        auto playlist = parse_smart_playlist(**rules_text);
        if (!playlist) {
            return 0;  // unparsable rules keep the rows of the last successful refresh
        }

        KESTU_TRY(
            connection_.execute("DELETE FROM playlist_tracks WHERE playlist_id = ?", playlist_id));

        const SqlCondition condition = smart_rules_to_sql(*playlist);
        // SQL requires this order of clauses. Only fixed names, placeholders and the limit's
        // digits are formatted in; without a limit the statement just ends in a space.
        const std::string sql = fmt::format("SELECT id FROM tracks WHERE {} {} {}", condition.sql,
                                            smart_order_sql(*playlist), smart_limit_sql(*playlist));
        auto statement = connection_.prepare(sql);
        KESTU_TRY(statement);
        KESTU_TRY(statement->bind_list(condition_params(condition)));
        auto track_ids = read_id_column(*statement);
        KESTU_TRY(track_ids);

        // Positions start at 0 and follow the query's order. The count is kept apart because it
        // stops at the 32-bit maximum, while the position goes on.
        std::uint32_t inserted = 0;
        std::int64_t position = 0;
        for (const std::int64_t track_id : *track_ids) {
            auto added = connection_.execute(
                "INSERT INTO playlist_tracks (playlist_id, track_id, position) VALUES (?, ?, ?)",
                playlist_id, track_id, position);
            KESTU_TRY(added);
            ++position;
            if (inserted < std::numeric_limits<std::uint32_t>::max()) {
                ++inserted;
            }
        }
        // Reached also when no track matched, so the time marks a completed refresh, not a change
        // in the list.
        KESTU_TRY(connection_.execute(
            "UPDATE playlists SET updated_at = strftime('%s', 'now') WHERE id = ?", playlist_id));
        return inserted;
    });
}

// Returns how many playlists ended up with at least one track, not how many tracks were added.
// Playlists with missing or unparsable rules report 0 and do not stop the run, but a database
// error ends it and is returned.
DbResult<std::uint32_t> Database::refresh_all_smart_playlists() {
    return atomic([&]() -> DbResult<std::uint32_t> {
        auto statement = connection_.prepare("SELECT id FROM playlists WHERE is_smart = 1");
        KESTU_TRY(statement);
        // Every id is read before the first refresh writes.
        auto playlist_ids = read_id_column(*statement);
        KESTU_TRY(playlist_ids);

        std::uint32_t filled = 0;
        for (const std::int64_t playlist_id : *playlist_ids) {
            auto count = refresh_smart_playlist(playlist_id);
            KESTU_TRY(count);
            if (*count > 0) {
                ++filled;
            }
        }
        return filled;
    });
}

// The rules are stored as given. If they do not parse, the refresh reports 0 rather than an error,
// so the playlist is still created, without tracks, and its id returned.
DbResult<std::int64_t> Database::create_smart_playlist(std::string_view name,
                                                       std::string_view rules) {
    return atomic([&]() -> DbResult<std::int64_t> {
        KESTU_TRY(connection_.execute(
            "INSERT INTO playlists (name, is_smart, smart_rules) VALUES (?, 1, ?)", name, rules));
        // Must be read before the refresh, whose inserts into playlist_tracks would replace the
        // connection's last row id.
        const std::int64_t id = connection_.last_insert_rowid();
        KESTU_TRY(refresh_smart_playlist(id));
        return id;
    });
}

DbResult<bool> Database::update_smart_playlist_rules(std::int64_t playlist_id,
                                                     std::string_view rules) {
    return atomic([&]() -> DbResult<bool> {
        auto changed = connection_.execute(
            "UPDATE playlists SET smart_rules = ?, updated_at = strftime('%s', 'now') WHERE id = ? "
            "AND is_smart = 1",
            rules, playlist_id);
        KESTU_TRY(changed);
        // SQLite counts matched rows even when the new text equals the old, so 0 means there is no
        // smart playlist with this id.
        if (*changed == 0) {
            return false;
        }
        KESTU_TRY(refresh_smart_playlist(playlist_id));
        // True says that the rules were stored. If they do not parse, the tracks of the last
        // successful refresh stay in place.
        return true;
    });
}

// The limit sits inside the subquery so that it cuts the tracks before they are counted: 250
// matches with a limit of 100 give 100. Placed outside, it would apply to the single row that
// COUNT returns. The order is left out because it cannot change the number.
DbResult<std::int64_t> Database::count_smart_playlist_tracks(const SmartPlaylist& playlist) {
    const SqlCondition condition = smart_rules_to_sql(playlist);
    const std::string sql = fmt::format("SELECT COUNT(*) FROM (SELECT id FROM tracks WHERE {} {})",
                                        condition.sql, smart_limit_sql(playlist));
    auto statement = connection_.prepare(sql);
    KESTU_TRY(statement);
    KESTU_TRY(statement->bind_list(condition_params(condition)));
    // COUNT without grouping yields exactly one row, even when nothing matches, so a single step
    // is enough.
    KESTU_TRY(statement->step());
    return statement->row().get<std::int64_t>(0);
}

}  // namespace kestu::library
