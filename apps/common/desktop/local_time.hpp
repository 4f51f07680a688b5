// Times as the application writes them: civil dates from Unix seconds, the local time stamps of
// log lines and folder names, and the listing's date texts. Every instant is shifted by the
// local offset in force at that instant; sums saturate instead of overflowing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace apps {

struct CivilTime {
    std::int64_t year = 1970;
    std::uint32_t month = 1;
    std::uint32_t day = 1;
    std::uint32_t hour = 0;
    std::uint32_t minute = 0;
    bool operator==(const CivilTime&) const = default;
};

CivilTime civil_from_unix(std::int64_t seconds);
// Unix seconds plus the local offset at that instant, saturated to the 64-bit range.
std::int64_t local_seconds(std::int64_t unix_seconds);
// Now, in local time (seconds since 1970 shifted by the offset); 0 before 1970.
std::int64_t local_now_seconds();
// "2026-10-18 16:24:05"
std::string log_time_text(std::int64_t local);
// "20261018T162405", now or the given seconds later.
std::string local_timestamp(std::int64_t seconds_ahead = 0);
// "2026/10/18 16:24", or "" when the text is not a 64-bit decimal number (a fraction is ignored).
std::string format_unix_time(std::string_view unix_seconds);

}  // namespace apps
