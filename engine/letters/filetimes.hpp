// Windows times (100 ns units since 1601) of Unix seconds and of now.
#pragma once

#include <cstdint>

namespace letters {

inline constexpr std::uint64_t kUnixEpochFiletime = 116444736000000000ULL;

std::uint64_t filetime_of_secs(std::int64_t secs);
// Now as a FILETIME (never before 1970) and as Unix seconds.
std::uint64_t now_filetime();
std::int64_t now_unix_secs();

}  // namespace letters
