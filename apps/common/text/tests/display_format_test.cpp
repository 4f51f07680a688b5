// Sizes, durations, disk texts and the job log's progress line.
#include <gtest/gtest.h>

#include <limits>

#include "apps/common/text/display_format.hpp"
#include "apps/common/tests/language_guard.hpp"

namespace apps {
namespace {

// Runs each test from language 0, the source language, where the Chinese keys are themselves the
// expected texts. The guard is constructed before SetUp changes current_language and destroyed
// after the test body, which is free to switch languages.
class ZhText : public ::testing::Test {
  protected:
    LanguageGuard guard;
    void SetUp() override { current_language = 0; }
};

TEST_F(ZhText, Sizes) {
    struct Case {
        std::uint64_t bytes;
        std::string_view text;
    };
    // A unit gives way to the next at 1000, not 1024: 1000 bytes over 1024 is 0.976, shown as 0.97
    // KB. Digits are cut rather than rounded there and at 1023999 bytes, which is 999.999 KB and
    // shows 999. Decimals shrink as the number grows: two at 1.50, one at 10.0, none at 999. The
    // largest input is just under 2^24 TB and is expected as the full 16777216.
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
    // In English the count also chooses the noun: 512 takes "bytes" and 1 takes "byte".
    current_language = 2;
    EXPECT_EQ(format_size(512), "512 bytes");
    EXPECT_EQ(format_size(1), "1 byte");
    // Language 9 is Russian, where 2 takes the middle one of three forms.
    current_language = 9;
    EXPECT_EQ(format_size(2), "2 байта");
}

TEST_F(ZhText, Durations) {
    struct Case {
        std::uint64_t seconds;
        std::string_view duration;
        std::string_view remaining;
    };
    // Seconds are shown below one hour and dropped from 3600 on, and hours never turn into days:
    // 90061 is 25 hours, 1 minute and 1 second. The remaining time shows no seconds and does not
    // go below one minute, so 0 and 119 both read as 1 minute. The largest input leaves 15 seconds
    // after its whole hours, hence 0 minutes.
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

// The default bsd_name lets a test see when the display name falls back to the device.
qvproto::DiskRecord disk(std::string name, std::string model, std::string bsd = "PhysicalDrive1") {
    qvproto::DiskRecord d;
    d.name = std::move(name);
    d.device_model = std::move(model);
    d.bsd_name = std::move(bsd);
    return d;
}

TEST_F(ZhText, DiskNamesAndCaptions) {
    // The model replaces a name that looks generated, such as capitals with underscores, or one
    // that is too long. "My_backup" and "straße_x" have lower-case letters and stay.
    EXPECT_EQ(disk_display_name(disk("My_backup", "WD Elements")), "My_backup");
    EXPECT_EQ(disk_display_name(disk("WD_ELEMENTS_25A3", "WD Elements")), "WD Elements");
    // With no model to take its place, such a name gives an empty text and not the device name.
    EXPECT_EQ(disk_display_name(disk("USB_DISK_3", "")), "");
    EXPECT_EQ(disk_display_name(disk(std::string(30, 'x'), "Model")), "Model");
    EXPECT_EQ(disk_display_name(disk("一二三四五六七八九十一二三四五六七八九十一二三四", "Model")),
              "一二三四五六七八九十一二三四五六七八九十一二三四");  // 24 characters, 72 bytes
    // The device name appears only when both name and model are empty.
    EXPECT_EQ(disk_display_name(disk("", "")), "PhysicalDrive1");
    EXPECT_EQ(disk_display_name(disk("Same", "Same")), "Same");
    EXPECT_EQ(disk_display_name(disk("straße_x", "M")), "straße_x");

    // Known types match whatever their case and get a fixed spelling, so "EXT4" becomes "Ext4".
    // The match is on the whole word: "ntfs3" is not taken for NTFS, and an unknown "Btrfs" stays
    // as given.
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
    // 1000204886016 bytes are 931.5 GB in units of 2^30, cut to 931.
    d.size_bytes = 1000204886016;
    d.file_system = "ntfs";
    EXPECT_EQ(volume_caption(d), "本地磁盘 · 931 GB · NTFS");
    d.removable = true;
    d.file_system = "";
    EXPECT_EQ(volume_caption(d), "可移动磁盘 · 931 GB");
    // A Windows holder without a file system leaves the caption as it was; once the file system is
    // set below, type and holder take the place of kind and size.
    d.holder = "windows";
    d.holder_name = "D: E:";
    EXPECT_EQ(volume_caption(d), "可移动磁盘 · 931 GB");
    d.file_system = "exfat";
    EXPECT_EQ(volume_caption(d), "exFAT · 由 Windows 使用（D: E:）");
    // For this holder the caption shows size and holder_name, and the file system still set from
    // above is left out.
    d.holder = "kestrelvane";
    d.holder_name = "Tidewell";
    EXPECT_EQ(volume_caption(d), "931 GB · 由 Tidewell 使用");
    d.holder_engine = "rescue";
    EXPECT_EQ(volume_caption(d), "931 GB · 正由 Tidewell 恢复");
    current_language = 2;
    EXPECT_EQ(volume_caption(d), "931 GB · Being recovered by Tidewell");
}

TEST(JobLog, LastProgressLineWins) {
    // The later progress line replaces the earlier one whole, and within a line a repeated key
    // takes its last value, so read ends as 6 and not 5. Leading blanks, a plus sign and the
    // carriage return do no harm.
    EXPECT_EQ(read_job_log_lines(
                  "[progress] read=1 total=2\nnoise\n  [progress] read=5 total=9 files=3 bytes=+7 "
                  "read=6\r\ntail"),
              (JobProgress{6, 9, 3, 7}));
    // A value that is not a whole number within 64 bits leaves its field at 0, and an unknown key
    // is passed over.
    EXPECT_EQ(
        read_job_log_lines("[progress] read=1x total=-2 files= bytes=18446744073709551616 other=4"),
        (JobProgress{}));
    // A bare marker still counts as progress, with zeros; only a log without the marker gives
    // nothing.
    EXPECT_EQ(read_job_log_lines("[progress]\n"), (JobProgress{}));
    EXPECT_EQ(read_job_log_lines("done\nno progress here\n"), std::nullopt);
    EXPECT_EQ(read_job_log_lines(""), std::nullopt);
    EXPECT_EQ(read_job_log_lines("[progress] bytes=18446744073709551615"),
              (JobProgress{0, 0, 0, 18446744073709551615ull}));
}

}  // namespace
}  // namespace apps
