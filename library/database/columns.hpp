#pragma once

// A stored record's columns, declared once: each entry names the column, the SQL type and
// constraints the schema gives it, the record member that holds it and what a scan's write does
// with it. The schema's column list, the insert and upsert lists and their binds, the row reader
// and the JSON fields all walk the same table, so a field is added in one place.
//
// A record that a query computes (an album with its track totals) is declared the same way with
// Selected entries: the SELECT list and the row reader walk one table, so the place of a column
// in the row is its place in the declaration and no reader keeps positions by hand.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace kestu::library::columns {

// What the scan's write of a row does with a column.
enum class Write {
    never,   // filled by the database (the id, defaults) or by other statements (plays, rating)
    insert,  // written when the row is made; a rescan keeps it (the conflict key, the library)
    update,  // written when the row is made and again when a rescan finds it changed
};

// A short list of tag keys held in the table itself, so that an entry names its keys in place.
class KeyList {
  public:
    static constexpr std::size_t kCapacity = 6;

    constexpr KeyList() = default;
    constexpr KeyList(std::initializer_list<std::string_view> keys) : size_(keys.size()) {
        if (keys.size() > kCapacity) {
            throw "more tag keys than a KeyList holds";  // fails the constant evaluation
        }
        std::copy(keys.begin(), keys.end(), keys_.begin());
    }

    constexpr std::span<const std::string_view> keys() const { return {keys_.data(), size_}; }
    constexpr bool empty() const { return size_ == 0; }

  private:
    std::array<std::string_view, kCapacity> keys_{};
    std::size_t size_ = 0;
};

// How a tag's text becomes the field: as it is, the number of "N" or "N/M" (a track or disc
// number), or a year. Each tag reader parses each kind its own way.
enum class TagText : std::uint8_t { as_is, number, year };

// Where a stored field comes from in a file's tags. Each reader takes the value of the first of
// its keys that is present, even when that value then does not parse.
struct TagKeys {
    KeyList taglib;  // TagLib's property names
    KeyList ffmpeg;  // keys of FFmpeg's container dictionary (matched in any letter case)
    TagText text = TagText::as_is;
    // Whether the tracks a CUE sheet cuts the file into take the file's value (a value of the
    // whole disc); false where the sheet gives its own value or the track has none.
    bool cue = true;

    constexpr bool empty() const { return taglib.empty() && ffmpeg.empty(); }
};

template <class>
struct member_of;
template <class Record, class Field>
struct member_of<Field Record::*> {
    using record = Record;
    using field = Field;
};

template <auto Member, Write W>
struct Column {
    using Record = typename member_of<decltype(Member)>::record;
    using Field = typename member_of<decltype(Member)>::field;
    static constexpr auto member = Member;
    static constexpr Write write = W;
    static constexpr std::nullptr_t convert = nullptr;  // read as the member's own type

    std::string_view name;       // the column's name
    std::string_view sql;        // its type and constraints in the schema
    std::string_view json = {};  // the JSON key where it differs from the name
    TagKeys tags = {};           // where the tag readers find it; none for other columns

    constexpr std::string_view key() const { return json.empty() ? name : json; }
    static const Field& of(const Record& record) { return record.*Member; }
    static Field& of(Record& record) { return record.*Member; }
};

// What a Convert function takes (its one argument, without const or reference).
template <class>
struct argument_of;
template <class Result, class Argument>
struct argument_of<Result (*)(Argument)> {
    using type = std::remove_cvref_t<Argument>;
};

// One column of a query's row: the SELECT expression that gives it and the record member it
// fills. `Convert`, where given, is a function that makes the member of the value as the row holds
// it (a flag of an integer, a folder of a path); without it the value is read as the member's type.
template <auto Member, auto Convert = nullptr>
struct Selected {
    using Record = typename member_of<decltype(Member)>::record;
    using Field = typename member_of<decltype(Member)>::field;
    static constexpr auto member = Member;
    static constexpr auto convert = Convert;

    std::string_view expression;
    std::string_view json = {};  // the JSON key, where the record's JSON form walks this table

    static const Field& of(const Record& record) { return record.*Member; }
    static Field& of(Record& record) { return record.*Member; }
};

// Calls `fn(column)` for each column in declared order.
template <class Columns, class Fn>
constexpr void for_each(const Columns& columns, Fn&& fn) {
    std::apply([&](const auto&... column) { (fn(column), ...); }, columns);
}

// Calls `fn(column) -> bool` in declared order until one answers false; answers whether all
// answered true.
template <class Columns, class Fn>
constexpr bool all_of(const Columns& columns, Fn&& fn) {
    return std::apply([&](const auto&... column) { return (fn(column) && ...); }, columns);
}

// The names of the columns that `keep(write)` selects, each written as `format` gives it
// ("{}" stands for the name, at most twice), joined by `separator`.
template <class Columns, class Keep>
std::string join(const Columns& columns, Keep keep, std::string_view format,
                 std::string_view separator) {
    std::string text;
    for_each(columns, [&](const auto& column) {
        if (!keep(column.write)) {
            return;
        }
        if (!text.empty()) {
            text += separator;
        }
        for (std::string_view rest = format;;) {
            const std::size_t at = rest.find("{}");
            text += rest.substr(0, at);
            if (at == std::string_view::npos) {
                break;
            }
            text += column.name;
            rest.remove_prefix(at + 2);
        }
    });
    return text;
}

// What `append(text, column)` adds of each column, in declared order, joined by `separator`.
template <class Columns, class Append>
std::string join_each(const Columns& columns, std::string_view separator, Append append) {
    std::string text;
    for_each(columns, [&](const auto& column) {
        if (!text.empty()) {
            text += separator;
        }
        append(text, column);
    });
    return text;
}

// The SELECT list of Selected columns, in declared order, which is the order the row reader reads.
template <class Columns>
std::string select_list(const Columns& columns) {
    return join_each(columns, ", ",
                     [](std::string& text, const auto& column) { text += column.expression; });
}

// The column definitions of a CREATE TABLE, one per line, indented as the schema script writes
// them.
template <class Columns>
std::string definitions(const Columns& columns) {
    return join_each(columns, ",\n", [](std::string& text, const auto& column) {
        text += "    ";
        text += column.name;
        text += ' ';
        text += column.sql;
    });
}

constexpr bool written(Write write) {
    return write != Write::never;
}

constexpr bool updated(Write write) {
    return write == Write::update;
}

}  // namespace kestu::library::columns
