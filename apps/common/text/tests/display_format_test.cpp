// Sizes, durations, dates in several time zones, disk texts and the job log's progress line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

#include "apps/common/text/display_format.hpp"
#include "apps/common/text/local_time.hpp"
#include "apps/common/tests/language_guard.hpp"

namespace apps {
namespace {

class ZhText : public ::testing::Test {
  protected:
    LanguageGuard guard;
    void SetUp() override { current_language = 0; }
};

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

TEST_F(ZhText, Sizes) {
    struct Case {
        std::uint64_t bytes;
        std::string_view text;
    };
    const Case cases[] = {
        {0, "0 字节"},
        {999, "999 字节"},
        {1000, "0.97 KB"},
        {1536, "1.50 KB"},
        {10240, "10.0 KB"},
        {1023999, "999 KB"},
        {1024000, "0.97 MB"},
        {1610612736, "1.50 GB"},
        {1099511627776, "1.00 TB"},
        {std::numeric_limits<std::uint64_t>::max(), "16777216 TB"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_size(c.bytes), c.text) << c.bytes;
    current_language = 2;
    EXPECT_EQ(format_size(512), "512 bytes");
    EXPECT_EQ(format_size(1), "1 byte");
    current_language = 9;
    EXPECT_EQ(format_size(2), "2 байта");
}

TEST_F(ZhText, Durations) {
    struct Case {
        std::uint64_t seconds;
        std::string_view duration;
        std::string_view remaining;
    };
    const Case cases[] = {
        {0, "0 秒", "1 分钟"},
        {59, "59 秒", "1 分钟"},
        {60, "1 分 0 秒", "1 分钟"},
        {119, "1 分 59 秒", "1 分钟"},
        {3599, "59 分 59 秒", "59 分钟"},
        {3600, "1 小时 0 分", "1 小时 0 分"},
        {7260, "2 小时 1 分", "2 小时 1 分"},
        {90061, "25 小时 1 分", "25 小时 1 分"},
        {std::numeric_limits<std::uint64_t>::max(), "5124095576030431 小时 0 分",
         "5124095576030431 小时 0 分"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_duration(c.seconds), c.duration) << c.seconds;
        EXPECT_EQ(format_remaining(c.seconds), c.remaining) << c.seconds;
    }
    current_language = 2;
    EXPECT_EQ(format_duration(61), "1m 1s");
}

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

qvproto::DiskRecord disk(std::string name, std::string model, std::string bsd = "PhysicalDrive1") {
    qvproto::DiskRecord d;
    d.name = std::move(name);
    d.device_model = std::move(model);
    d.bsd_name = std::move(bsd);
    return d;
}

TEST_F(ZhText, DiskNamesAndCaptions) {
    EXPECT_EQ(disk_display_name(disk("My_backup", "WD Elements")), "My_backup");
    EXPECT_EQ(disk_display_name(disk("WD_ELEMENTS_25A3", "WD Elements")), "WD Elements");
    EXPECT_EQ(disk_display_name(disk("USB_DISK_3", "")), "");
    EXPECT_EQ(disk_display_name(disk(std::string(30, 'x'), "Model")), "Model");
    EXPECT_EQ(disk_display_name(disk("一二三四五六七八九十一二三四五六七八九十一二三四", "Model")),
              "一二三四五六七八九十一二三四五六七八九十一二三四");  // 24 characters, 72 bytes
    EXPECT_EQ(disk_display_name(disk("", "")), "PhysicalDrive1");
    EXPECT_EQ(disk_display_name(disk("Same", "Same")), "Same");
    EXPECT_EQ(disk_display_name(disk("straße_x", "M")), "straße_x");

    for (auto [type, shown] :
         std::initializer_list<std::pair<std::string_view, std::string_view>>{{"NTFS", "NTFS"},
                                                                              {"vfat", "FAT32"},
                                                                              {"ExFAT", "exFAT"},
                                                                              {"ntfs3", "ntfs3"},
                                                                              {"APFS", "apfs"},
                                                                              {"", ""},
                                                                              {"Btrfs", "Btrfs"},
                                                                              {"EXT4", "Ext4"}})
        EXPECT_EQ(filesystem_display_name(type), shown) << type;

    qvproto::DiskRecord d = disk("Disk", "Model");
    d.size_bytes = 1000204886016;
    d.file_system = "ntfs";
    EXPECT_EQ(volume_caption(d), "本地磁盘 · 931 GB · NTFS");
    d.removable = true;
    d.file_system = "";
    EXPECT_EQ(volume_caption(d), "可移动磁盘 · 931 GB");
    d.holder = "windows";
    d.holder_name = "D: E:";
    EXPECT_EQ(volume_caption(d), "可移动磁盘 · 931 GB");
    d.file_system = "exfat";
    EXPECT_EQ(volume_caption(d), "exFAT · 由 Windows 使用（D: E:）");
    d.holder = "kestrelvane";
    d.holder_name = "Tidewell";
    EXPECT_EQ(volume_caption(d), "931 GB · 由 Tidewell 使用");
    d.holder_engine = "rescue";
    EXPECT_EQ(volume_caption(d), "931 GB · 正由 Tidewell 恢复");
    current_language = 2;
    EXPECT_EQ(volume_caption(d), "931 GB · Being recovered by Tidewell");
}

TEST(JobLog, LastProgressLineWins) {
    EXPECT_EQ(read_job_log_lines(
                  "[progress] read=1 total=2\nnoise\n  [progress] read=5 total=9 files=3 bytes=+7 "
                  "read=6\r\ntail"),
              (JobProgress{6, 9, 3, 7}));
    EXPECT_EQ(
        read_job_log_lines("[progress] read=1x total=-2 files= bytes=18446744073709551616 other=4"),
        (JobProgress{}));
    EXPECT_EQ(read_job_log_lines("[progress]\n"), (JobProgress{}));
    EXPECT_EQ(read_job_log_lines("done\nno progress here\n"), std::nullopt);
    EXPECT_EQ(read_job_log_lines(""), std::nullopt);
    EXPECT_EQ(read_job_log_lines("[progress] bytes=18446744073709551615"),
              (JobProgress{0, 0, 0, 18446744073709551615ull}));
}

TEST(DeviceListing, ChildDeviceAndAppleVolumes) {
    std::vector<StorageNode> nodes = {
        {{"kind", "block"}, {"path", "/dev/nbd10p1"}, {"id_type", "ext4"}},
        {{"kind", "block"}, {"path", "/dev/nbd1"}},
        {{"kind", "lv"}, {"path", "/dev/nbd1p9"}, {"id_type", "xfs"}},
        {{"kind", "block"}, {"path", "/dev/nbd1p1"}, {"id_type", "ntfs"}},
    };
    EXPECT_EQ(child_device_path(nodes, "/dev/nbd1"), "/dev/nbd1p1");
    EXPECT_EQ(child_device_path(nodes, "/dev/nbd2"), std::nullopt);

    VolumeItem efi{"/dev/sda1", "vfat", "EFI", 1};
    VolumeItem apfs{"/dev/sda2", "apfs", "", 1};
    VolumeItem ntfs{"/dev/sda3", "ntfs", "", 1};
    EXPECT_TRUE(only_apple_volumes(std::vector{efi, apfs}));
    EXPECT_FALSE(only_apple_volumes(std::vector{efi}));
    EXPECT_FALSE(only_apple_volumes(std::vector{apfs, ntfs}));
    EXPECT_FALSE(only_apple_volumes(std::vector<VolumeItem>{}));
    EXPECT_TRUE(only_apple_volumes(std::vector{VolumeItem{"/dev/x", "hfsplus", "", 0}}));
}

}  // namespace
}  // namespace apps
