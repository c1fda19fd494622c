#pragma once

// A row read into a record by the record's declared columns (columns.hpp): a stored record's
// columns by name, a query's Selected columns by their declared positions, so that the SELECT
// list built from the same declaration is all that places them.

#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/expected.hpp"
#include "base/sqlite.hpp"
#include "core/duration.hpp"
#include "library/database/columns.hpp"

namespace kestu::library::columns {

namespace detail {

// A column, by name or by index, as the field's type holds it: paths are stored as text,
// durations as milliseconds.
template <class Field, class Place>
base::sqlite::Result<Field> read_field(const base::sqlite::Row& row, Place place) {
    if constexpr (std::is_same_v<Field, core::Duration>) {
        auto millis = row.get<std::uint64_t>(place);
        KESTU_TRY(millis);
        return core::Duration::from_millis(*millis);
    } else if constexpr (std::is_same_v<Field, std::filesystem::path>) {
        auto text = row.get<std::string>(place);
        KESTU_TRY(text);
        return std::filesystem::path(std::move(*text));
    } else if constexpr (std::is_same_v<Field, std::optional<std::filesystem::path>>) {
        auto text = row.get<std::optional<std::string>>(place);
        KESTU_TRY(text);
        return *text ? Field(std::filesystem::path(std::move(**text))) : Field();
    } else {
        return row.get<Field>(place);
    }
}

// A column's member of the row: read as its Convert takes it and converted, or as its own type.
template <class Column, class Place>
base::sqlite::Result<typename Column::Field> read_member(const base::sqlite::Row& row,
                                                         Place place) {
    if constexpr (!std::is_null_pointer_v<std::remove_cv_t<decltype(Column::convert)>>) {
        using Stored = typename argument_of<std::remove_cv_t<decltype(Column::convert)>>::type;
        auto stored = read_field<Stored>(row, place);
        KESTU_TRY(stored);
        return Column::convert(std::move(*stored));
    } else {
        return read_field<typename Column::Field>(row, place);
    }
}

// The record of a row holding `columns`, each found where `place_of(column, index)` says; the
// first column that fails fails the row.
template <class Record, class Columns, class PlaceOf>
base::sqlite::Result<Record> read_record(const base::sqlite::Row& row, const Columns& columns,
                                         PlaceOf place_of) {
    Record record;
    std::optional<base::sqlite::Error> failure;
    int index = 0;
    all_of(columns, [&](const auto& column) {
        using Column = std::remove_cvref_t<decltype(column)>;
        auto value = read_member<Column>(row, place_of(column, index++));
        if (!value) {
            failure = std::move(value.error());
            return false;
        }
        Column::of(record) = std::move(*value);
        return true;
    });
    if (failure) {
        return std::unexpected(std::move(*failure));
    }
    return record;
}

}  // namespace detail

// Each column looked up by its name (ASCII case ignored, first match), so SELECT * rows map.
template <class Record, class Columns>
base::sqlite::Result<Record> read_by_name(const base::sqlite::Row& row, const Columns& columns) {
    return detail::read_record<Record>(row, columns,
                                       [](const auto& column, int) { return column.name; });
}

// Each column at its place in the declaration.
template <class Record, class Columns>
base::sqlite::Result<Record> read_by_position(const base::sqlite::Row& row,
                                              const Columns& columns) {
    return detail::read_record<Record>(row, columns, [](const auto&, int index) { return index; });
}

}  // namespace kestu::library::columns
