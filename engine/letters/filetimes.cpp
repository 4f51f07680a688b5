/*
 * Converts between Unix seconds and 100 ns FILETIME units and reads the system clock in both,
 * going to the nearest limit where a value would not fit.
 */
#include "engine/letters/filetimes.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

namespace letters {

std::uint64_t filetime_of_secs(std::int64_t secs) {
    constexpr std::int64_t kEpochShift = 11644473600LL;
    // A guest's time this far out has no FILETIME; shifting it would overflow.
    if (secs > std::numeric_limits<std::int64_t>::max() - kEpochShift) return std::numeric_limits<std::uint64_t>::max();
    // Seconds before 1601 become 0. Second 0 gives 11644473600 * 10'000'000, which is
    // kUnixEpochFiletime.
    std::int64_t shifted = std::max<std::int64_t>(secs, -kEpochShift) + kEpochShift;
    auto value = static_cast<std::uint64_t>(shifted);
    if (value > std::numeric_limits<std::uint64_t>::max() / 10'000'000ULL) return std::numeric_limits<std::uint64_t>::max();
    return value * 10'000'000ULL;
}

std::uint64_t now_filetime() {
    auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    if (since < 0) return kUnixEpochFiletime;
    return kUnixEpochFiletime + static_cast<std::uint64_t>(since / 100);
}

// The unsigned subtraction cannot wrap, because now_filetime never returns less than the epoch.
std::int64_t now_unix_secs() { return static_cast<std::int64_t>((now_filetime() - kUnixEpochFiletime) / 10'000'000ULL); }

}  // namespace letters
