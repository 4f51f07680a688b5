/*
 * Turns Unix seconds into date texts. An instant is first shifted by the local offset in
 * local_seconds, and civil_from_unix then splits the shifted count as if it were UTC, so a value
 * must be shifted exactly once. CivilTime has no seconds field; the stamps that show seconds take
 * them from the same shifted count.
 */
#include "apps/common/desktop/local_time.hpp"

#include <charconv>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "apps/common/desktop/desktop_system.hpp"

namespace apps {
namespace {

// Plain division rounds towards zero, which would put times before 1970 on the wrong day: second
// -1 falls on day -1 here, and floor_mod gives 86399 as its time of day.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    // Overflow needs two operands of the same sign, so the sign of b tells which end of the range
    // was passed.
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    }
    return sum;
}

// The remainder towards minus infinity, without forming the product that could overflow.
std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
    std::int64_t r = a % b;
    return r < 0 ? r + b : r;
}

std::int64_t second_of(std::int64_t seconds) {
    return floor_mod(seconds, 60);
}

}  // namespace

CivilTime civil_from_unix(std::int64_t seconds) {
    std::int64_t days = floor_div(seconds, 86400);
    std::int64_t time_of_day = floor_mod(seconds, 86400);
    // Days are counted from 1 March of year 0 in eras of 400 years, or 146097 days, so that a leap
    // day comes last in its year. For second 0, z is 719468, era 4, doe 135080, yoe 369, doy 306
    // and mp 10, which gives 1 January; January belongs to the next civil year, so the year is 369
    // + 1600 + 1 = 1970.
    std::int64_t z = days + 719468;
    std::int64_t era = floor_div(z, 146097);
    std::int64_t doe = z - era * 146097;
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t mp = (5 * doy + 2) / 153;
    CivilTime t;
    t.day = static_cast<std::uint32_t>(doy - (153 * mp + 2) / 5 + 1);
    t.month = static_cast<std::uint32_t>(mp < 10 ? mp + 3 : mp - 9);
    t.year = yoe + 400 * era + (t.month <= 2 ? 1 : 0);
    t.hour = static_cast<std::uint32_t>(time_of_day / 3600);
    t.minute = static_cast<std::uint32_t>((time_of_day % 3600) / 60);
    return t;
}

std::int64_t local_seconds(std::int64_t unix_seconds) {
    return saturating_add(unix_seconds, utc_offset_seconds_at(unix_seconds));
}

std::int64_t local_now_seconds() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return local_seconds(now < 0 ? 0 : now);
}

std::string log_time_text(std::int64_t local) {
    CivilTime t = civil_from_unix(local);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour,
                       t.minute, second_of(local));
}

std::string local_timestamp(std::int64_t seconds_ahead) {
    std::int64_t local = local_now_seconds() + seconds_ahead;
    CivilTime t = civil_from_unix(local);
    return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}", t.year, t.month, t.day, t.hour, t.minute,
                       second_of(local));
}

std::string format_unix_time(std::string_view text) {
    text = text.substr(0, text.find('.'));
    // from_chars takes no leading plus, so one is removed; a second sign after it is refused, as
    // "+-5" would otherwise be read as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '-' || text.front() == '+')) return {};
    }
    std::int64_t seconds = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return {};
    CivilTime t = civil_from_unix(local_seconds(seconds));
    return fmt::format("{}/{}/{} {:02}:{:02}", t.year, t.month, t.day, t.hour, t.minute);
}

}  // namespace apps
