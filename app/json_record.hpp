#pragma once

// Reading a record that is stored in either of its two JSON forms: an object with the members by
// name (others skipped, one written twice refused), or an array of exactly the members' values in
// their order. The record is built from the values in that order.
//
//     return read_record<RemoteConfig>(value, "RemoteConfig", RequiredMember<bool>{"enabled"},
//                                      RequiredMember<std::uint16_t>{"port"},
//                                      OptionalMember<std::string>{"pin"});

#include <fmt/format.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/expected.hpp"
#include "base/json.hpp"

namespace kestu::app {

// A member that must be there: missing (or null, unless T is optional) fails.
template <class T>
struct RequiredMember {
    using Value = T;
    std::string_view key;

    std::expected<T, json::Error> from(const json::ObjectReader& reader) const {
        return reader.required<T>(key);
    }
};

// A member that may be missing or null: nullopt then.
template <class T>
struct OptionalMember {
    using Value = std::optional<T>;
    std::string_view key;

    std::expected<Value, json::Error> from(const json::ObjectReader& reader) const {
        return reader.optional<T>(key);
    }
};

namespace detail {

// Reads the fields from the I-th on, one after another (the first failure is the answer), then
// builds the record from every value read.
template <class Record, std::size_t I = 0, class Fields, class Read, class... Values>
std::expected<Record, json::Error> read_fields(const Fields& fields, const Read& read,
                                               Values&&... values) {
    if constexpr (I == std::tuple_size_v<Fields>) {
        return Record{std::move(values)...};
    } else {
        auto value = read(std::get<I>(fields), I);
        KESTU_TRY(value);
        return read_fields<Record, I + 1>(fields, read, std::move(values)..., std::move(*value));
    }
}

}  // namespace detail

// The readers' messages call the record "struct {name}".
template <class Record, class... Field>
std::expected<Record, json::Error> read_record(json::Value value, std::string_view name,
                                               Field... fields) {
    const std::tuple<Field...> listed{fields...};
    if (value.is_array()) {
        if (value.size() != sizeof...(Field))
            return std::unexpected(json::invalid_length(
                value, value.size(),
                fmt::format("struct {} with {} elements", name, sizeof...(Field))));
        return detail::read_fields<Record>(listed, [&]<class F>(const F&, std::size_t index) {
            return json::read<typename F::Value>(value[index]);
        });
    }
    auto reader = json::ObjectReader::open(value, fmt::format("struct {}", name));
    KESTU_TRY(reader);
    return detail::read_fields<Record>(
        listed, [&](const auto& field, std::size_t) { return field.from(*reader); });
}

}  // namespace kestu::app
