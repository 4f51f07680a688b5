// Civil dates, local times in several time zones and the stamps made from them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "apps/common/desktop/local_time.hpp"

namespace apps {
namespace {

// The process time zone of one test (a POSIX TZ rule, so no zone files are needed).
class TimeZone {
  public:
    explicit TimeZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) saved_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~TimeZone() {
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

  private:
    std::optional<std::string> saved_;
};

TEST(LocalTime, CivilDates) {
    struct Case {
        std::int64_t seconds;
        CivilTime civil;
    };
    const Case cases[] = {
        {0, {1970, 1, 1, 0, 0}},
        {951782400, {2000, 2, 29, 0, 0}},
        {-86400, {1969, 12, 31, 0, 0}},
        {-1, {1969, 12, 31, 23, 59}},
        {253402300799, {9999, 12, 31, 23, 59}},
        {std::numeric_limits<std::int64_t>::max(), {292277026596, 12, 4, 15, 30}},
        {std::numeric_limits<std::int64_t>::min(), {-292277022657, 1, 27, 8, 29}},
    };
    for (const Case& c : cases) EXPECT_EQ(civil_from_unix(c.seconds), c.civil) << c.seconds;
}

TEST(LocalTime, DatesAcrossTimeZones) {
    // 2026-07-01 12:00 UTC (daylight saving in New York) and 2026-01-15 12:00 UTC (standard).
    {
        TimeZone tz("UTC0");
        EXPECT_EQ(format_unix_time("-1"), "1969/12/31 23:59");
        EXPECT_EQ(format_unix_time("1782907200"), "2026/7/1 12:00");
        EXPECT_EQ(format_unix_time("+1782907200.75"), "2026/7/1 12:00");
        EXPECT_EQ(format_unix_time("1767484980"), "2026/1/4 00:03");
    }
    {
        TimeZone tz("CST-8");
        EXPECT_EQ(format_unix_time("1782907200"), "2026/7/1 20:00");
        EXPECT_EQ(format_unix_time("1767484980"), "2026/1/4 08:03");
    }
    {
        // Each instant takes the offset in force at that instant, not today's.
        TimeZone tz("EST5EDT,M3.2.0,M11.1.0");
        EXPECT_EQ(format_unix_time("1782907200"), "2026/7/1 08:00");
        EXPECT_EQ(format_unix_time("1768478400"), "2026/1/15 07:00");
        // Extreme instants saturate instead of overflowing.
        EXPECT_TRUE(format_unix_time("9223372036854775807").starts_with("292277026596/12/4 1"));
        EXPECT_TRUE(format_unix_time("-9223372036854775808").starts_with("-292277022657/1/27 0"));
    }
    for (std::string_view bad : {"", "+", "-", "12a", "9223372036854775808", "+-5", ".5", " 1"})
        EXPECT_EQ(format_unix_time(bad), "") << bad;
}

TEST(LocalTime, StampsFollowTheZone) {
    TimeZone tz("CST-8");
    std::string stamp = local_timestamp();
    ASSERT_EQ(stamp.size(), 15u);
    EXPECT_EQ(stamp[8], 'T');
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char expected[16];
    std::strftime(expected, sizeof expected, "%Y%m%dT%H", &local);
    EXPECT_EQ(stamp.substr(0, 11), expected);
    EXPECT_EQ(log_time_text(0), "1970-01-01 00:00:00");
    EXPECT_EQ(log_time_text(951782400 + 3661), "2000-02-29 01:01:01");
}

}  // namespace
}  // namespace apps
