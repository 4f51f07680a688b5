// Passing a failure on. KV_TRY(result), with result a variable holding a std::expected: when it
// failed, the calling function returns its error (the caller's error type takes it, converting
// where the two differ). The error is moved out of a variable that owns it and copied from a
// reference, which may still be read elsewhere.
#pragma once

#include <expected>
#include <utility>

#define KV_TRY(result)                                                                  \
    do {                                                                                \
        if (!(result)) return std::unexpected(std::forward<decltype(result)>(result).error()); \
    } while (false)
