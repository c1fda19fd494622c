/*
 * Models a result that holds either a value or an error, and defines nothing when the library
 * feature macro is present. A failure travels as unexpected, whose error the constructors of
 * expected copy or move into place; a plain value enters through a separate constructor. The
 * primary template keeps both cases in one variant, the void specialization just an optional
 * error. A caller has to test has_value() or the bool conversion before dereferencing or calling
 * error().
 */
#pragma once

// Force-included into the fuzz build only (scripts/fuzz). libFuzzer needs clang, and Debian's
// clang 14 cannot compile libstdc++ 12's <expected> (it lacks conditionally trivial special
// members), so the header comes out empty. This supplies the part of std::expected the decoder
// sources use, with the same meaning; with a compiler that has the real one it does nothing.

#include <version>

#if !defined(__cpp_lib_expected)

#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

template <class E>
class unexpected {
  public:
    // Leaves out unexpected itself, so that copies and moves use the implicit constructors instead
    // of trying to build E from the wrapper.
    template <class Err = E>
    requires(!is_same_v<remove_cvref_t<Err>, unexpected> &&
             is_constructible_v<E, Err>) constexpr explicit unexpected(Err&& e)
        : error_(std::forward<Err>(e)) {}

    constexpr E& error() & noexcept { return error_; }
    constexpr const E& error() const& noexcept { return error_; }
    constexpr E&& error() && noexcept { return std::move(error_); }

  private:
    E error_;
};

template <class E>
unexpected(E) -> unexpected<E>;

// Lets the value constructor of expected turn wrapped errors away; a T that can be built from
// anything could otherwise store the error as a value and report success.
template <class T>
struct is_unexpected_compat : false_type {};
template <class E>
struct is_unexpected_compat<unexpected<E>> : true_type {};

template <class T, class E>
class expected {
  public:
    using value_type = T;
    using error_type = E;

    constexpr expected() : state_(in_place_index<0>) {}

    template <class U = T>
    requires(!is_same_v<remove_cvref_t<U>, expected> &&
             !is_unexpected_compat<remove_cvref_t<U>>::value &&
             is_constructible_v<T, U>) constexpr explicit(!is_convertible_v<U, T>)
        expected(U&& value)
        : state_(in_place_index<0>, std::forward<U>(value)) {}

    template <class G>
    constexpr expected(const unexpected<G>& e) : state_(in_place_index<1>, e.error()) {}
    template <class G>
    constexpr expected(unexpected<G>&& e) : state_(in_place_index<1>, std::move(e).error()) {}

    constexpr bool has_value() const noexcept { return state_.index() == 0; }
    constexpr explicit operator bool() const noexcept { return has_value(); }

    // Needs has_value(): on an error get_if gives null, and dereferencing that is undefined.
    constexpr T& operator*() & { return *std::get_if<0>(&state_); }
    constexpr const T& operator*() const& { return *std::get_if<0>(&state_); }
    constexpr T&& operator*() && { return std::move(*std::get_if<0>(&state_)); }
    constexpr T* operator->() { return std::get_if<0>(&state_); }
    constexpr const T* operator->() const { return std::get_if<0>(&state_); }

    // Aborts on an error rather than throwing; the **this after abort() is never reached and just
    // gives both branches the same type.
    constexpr T& value() & { return has_value() ? **this : (std::abort(), **this); }
    constexpr const T& value() const& { return has_value() ? **this : (std::abort(), **this); }

    constexpr E& error() & { return *std::get_if<1>(&state_); }
    constexpr const E& error() const& { return *std::get_if<1>(&state_); }
    constexpr E&& error() && { return std::move(*std::get_if<1>(&state_)); }

    template <class U>
    constexpr T value_or(U&& fallback) const& {
        return has_value() ? **this : static_cast<T>(std::forward<U>(fallback));
    }

  private:
    // Index 0 is the value, index 1 the error. Access goes by index and not by type, so T and E
    // may be the same type.
    variant<T, E> state_;
};

// void cannot be a variant alternative, so success is an empty optional here and has_value()
// negates the optional's own.
template <class E>
class expected<void, E> {
  public:
    using value_type = void;
    using error_type = E;

    constexpr expected() = default;
    template <class G>
    constexpr expected(const unexpected<G>& e) : error_(in_place, e.error()) {}
    template <class G>
    constexpr expected(unexpected<G>&& e) : error_(in_place, std::move(e).error()) {}

    constexpr bool has_value() const noexcept { return !error_.has_value(); }
    constexpr explicit operator bool() const noexcept { return has_value(); }
    constexpr void operator*() const noexcept {}
    constexpr void value() const {
        if (!has_value())
            std::abort();
    }

    constexpr E& error() & { return *error_; }
    constexpr const E& error() const& { return *error_; }
    constexpr E&& error() && { return std::move(*error_); }

  private:
    optional<E> error_;
};

}  // namespace std

#endif
