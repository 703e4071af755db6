// Result<T, E>: a value or an error, in the shape of C++23's std::expected.
#pragma once

#include <cstdlib>
#include <type_traits>
#include <utility>
#include <optional>
#include <variant>

namespace tarvenix {

// Wraps an error so that it converts into any Result with that error type.
template <class E>
struct Failure {
    E error;
};

template <class E>
Failure<std::decay_t<E>> fail(E&& error) {
    return Failure<std::decay_t<E>>{std::forward<E>(error)};
}

// Accessing the wrong side of a Result is a broken invariant, not a recoverable error.
[[noreturn]] inline void result_misuse() { std::abort(); }

template <class T, class E>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    Result(const T& value) : state_(std::in_place_index<0>, value) {}
    Result(T&& value) : state_(std::in_place_index<0>, std::move(value)) {}
    template <class U>
        requires std::is_constructible_v<E, U>
    Result(Failure<U> f) : state_(std::in_place_index<1>, std::move(f.error)) {}

    bool has_value() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    T& value() & { check(true); return std::get<0>(state_); }
    const T& value() const& { check(true); return std::get<0>(state_); }
    T&& value() && { check(true); return std::get<0>(std::move(state_)); }
    const E& error() const { check(false); return std::get<1>(state_); }
    E& error() { check(false); return std::get<1>(state_); }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    template <class U>
    T value_or(U&& fallback) const& {
        return has_value() ? std::get<0>(state_) : static_cast<T>(std::forward<U>(fallback));
    }

private:
    void check(bool want_value) const {
        if (has_value() != want_value) result_misuse();
    }
    std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    template <class U>
        requires std::is_constructible_v<E, U>
    Result(Failure<U> f) : error_(std::in_place, std::move(f.error)) {}

    bool has_value() const noexcept { return !error_.has_value(); }
    explicit operator bool() const noexcept { return has_value(); }
    void value() const { if (!has_value()) result_misuse(); }
    const E& error() const { if (has_value()) result_misuse(); return *error_; }
    E& error() { if (has_value()) result_misuse(); return *error_; }

private:
    std::optional<E> error_;
};

}  // namespace tarvenix

// Propagates the error of a Result expression out of the enclosing function.
#define TVX_TRY_VOID(expr)                                          \
    do {                                                            \
        auto&& tvx_try_result_ = (expr);                            \
        if (!tvx_try_result_) return ::tarvenix::fail(std::move(tvx_try_result_.error())); \
    } while (0)

#define TVX_TRY_CAT2(a, b) a##b
#define TVX_TRY_CAT(a, b) TVX_TRY_CAT2(a, b)

// Binds the value of a Result expression to `var`, or propagates its error out of the
// enclosing function.
#define TVX_TRY(var, expr)                                                                 \
    auto&& TVX_TRY_CAT(tvx_try_, __LINE__) = (expr);                                       \
    if (!TVX_TRY_CAT(tvx_try_, __LINE__))                                                  \
        return ::tarvenix::fail(std::move(TVX_TRY_CAT(tvx_try_, __LINE__).error()));       \
    auto var = std::move(*TVX_TRY_CAT(tvx_try_, __LINE__))
