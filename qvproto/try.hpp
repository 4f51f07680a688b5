// Passing a failure on. KV_TRY(result), with result a std::expected: when it failed, the calling
// function returns its error (the caller's error type takes it, converting where the two differ).
// The error is moved out of a variable that owns it or a result just made, and copied from a
// reference, which may still be read elsewhere. KV_TRY is an expression: on a result just made
// it gives the value (`auto disk = KV_TRY(open_disk(path));`), on a variable nothing, the value
// staying where it is (`KV_TRY(disk);` then `*disk`).
#pragma once

#include <expected>
#include <utility>

namespace qvproto::try_detail {

template <typename T, typename E>
T take_value(std::expected<T, E>&& result) {
    return std::move(*result);
}
template <typename E>
void take_value(std::expected<void, E>&&) {}
// A named result keeps its value.
template <typename Result>
void take_value(Result&) {}

}  // namespace qvproto::try_detail

// A statement expression (a GNU extension g++ and clang take) is what lets a step return from
// the function that holds it; each use names its result apart, so nested uses shadow nothing.
#define KV_TRY(...) KV_TRY_NAMED_(KV_TRY_NAME_(__COUNTER__), __VA_ARGS__)
#define KV_TRY_NAME_(n) KV_TRY_JOIN_(kv_try_result_, n)
#define KV_TRY_JOIN_(a, b) a##b
#define KV_TRY_NAMED_(name, ...)                                                                \
    __extension__({                                                                             \
        auto&& name = (__VA_ARGS__);                                                            \
        if (!name) return std::unexpected(std::forward<decltype(__VA_ARGS__)>(name).error());   \
        ::qvproto::try_detail::take_value(std::forward<decltype(name)>(name));                  \
    })
