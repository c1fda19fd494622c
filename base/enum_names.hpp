#pragma once

// The text of an enum's values as a table of value/name pairs: one line a value, in place of a
// switch whose every case returns a literal.

#include <cstddef>
#include <string_view>

namespace kestu::base {

template <class Enum>
struct EnumName {
    Enum value;
    std::string_view name;
};

// The name `names` gives `value`; `fallback` for a value it does not list (one cast from an
// unchecked integer, or one the table leaves to the fallback on purpose).
template <class Enum, std::size_t N>
constexpr std::string_view enum_name(const EnumName<Enum> (&names)[N], Enum value,
                                     std::string_view fallback) {
    for (const EnumName<Enum>& entry : names) {
        if (entry.value == value)
            return entry.name;
    }
    return fallback;
}

}  // namespace kestu::base
