// Disk imaging files: names that carry the disk's identity, the map file read back, and the
// panel's texts from it.
#include <gtest/gtest.h>

#include "apps/common/tests/language_guard.hpp"
#include "apps/recovery/worker/disk_imaging.hpp"

namespace apps {
namespace {

class ImagingFiles : public ::testing::Test {
  protected:
    LanguageGuard guard;
    void SetUp() override { current_language = 0; }
};

ImagingMap map_of(std::initializer_list<ImagingBlock> blocks) {
    ImagingMap map;
    map.blocks = blocks;
    return map;
}

TEST_F(ImagingFiles, PhysicalDiskPaths) {
    for (const char* yes : {"\\\\.\\PhysicalDrive0", "\\\\.\\physicaldrive+12", "\\\\.\\PHYSICALDRIVE4294967295"})
        EXPECT_TRUE(is_physical_disk_path(yes)) << yes;
    for (const char* no : {"\\\\.\\PhysicalDrive", "\\\\.\\PhysicalDrive4294967296", "\\\\.\\PhysicalDrive1a",
                           "/tmp/disk.img", "\\\\.\\PhysicalDrive-1"})
        EXPECT_FALSE(is_physical_disk_path(no)) << no;
}

TEST_F(ImagingFiles, TwoDisksOfOneModelGetTheirOwnFiles) {
    qvproto::DiskRecord a;
    a.device_model = "Foo Bar";
    a.size_bytes = 1000;
    a.volume_uuid = "1234-ab";
    qvproto::DiskRecord b = a;
    b.volume_uuid = "9876";
    EXPECT_EQ(imaging_file_stem("Foo Bar", a), "Foo-Bar-Foo_Bar-1000-1234ab-image");
    EXPECT_NE(imaging_file_stem("Foo Bar", a), imaging_file_stem("Foo Bar", b));
    EXPECT_EQ(imaging_file_stem("a/b: c", a).find_first_of("/: "), std::string::npos);
}

TEST_F(ImagingFiles, MapFileReadBack) {
    const std::string decimal =
        "1048576 + 1\n0 1048576 +\n1048576 4096 -\n1052672 1044480 ?\n";
    const std::string hex =
        "# Mapfile. Created by GNU ddrescue\n\n  0x00100000   +   1\n"
        "# pos size status\n0x00000000 0x00100000 +\n0X00100000 0x00001000 -\n"
        "0x00101000 0x000FF000 ?\n0x00200000 0x1000 x\n0x00200000 zz +\n0x1 0x2\n";
    auto a = parse_imaging_map(decimal);
    auto b = parse_imaging_map(hex);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->blocks.size(), 3u);
    ASSERT_EQ(b->blocks.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(a->blocks[i].position, b->blocks[i].position);
        EXPECT_EQ(a->blocks[i].size, b->blocks[i].size);
        EXPECT_EQ(a->blocks[i].state, b->blocks[i].state);
    }
    EXPECT_EQ(b->current_position, 1048576u);
    EXPECT_EQ(b->current_status, '+');
    ImagingFigures figures = imaging_figures(*a);
    EXPECT_EQ(figures.extent, 2097152u);
    EXPECT_EQ(figures.copied, 1048576u);
    EXPECT_EQ(figures.unreadable, 4096u);
    EXPECT_FLOAT_EQ(figures.copied_fraction, 0.5f);
    EXPECT_FALSE(figures.complete);

    auto bare = parse_imaging_map("0\n");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->current_status, '?');
    EXPECT_EQ(bare->current_pass, 1u);
    EXPECT_FALSE(parse_imaging_map("# only a comment\n"));
    EXPECT_FALSE(parse_imaging_map("x + 1\n0 10 +\n"));
}

TEST_F(ImagingFiles, PanelTexts) {
    const std::uint64_t mib = 1048576;
    auto untried = map_of({{0, mib, ImagingBlockState::Finished}, {mib, mib, ImagingBlockState::NotTried}});
    auto bad_left = map_of({{0, mib, ImagingBlockState::Finished}, {mib, 4096, ImagingBlockState::BadSector},
                            {mib + 4096, mib - 4096, ImagingBlockState::Finished}});
    auto done = map_of({{0, 2 * mib, ImagingBlockState::Finished}});
    struct Case {
        bool names;
        std::optional<ImagingMap> map;
        std::string status;
        std::string action;
    };
    const Case cases[] = {
        {false, std::nullopt, "磁盘镜像文件，或结果文件夹换过：不能在这里做镜像", ""},
        {true, std::nullopt, "2.00 MB · 还没有镜像", "开始镜像（快速复制）"},
        {true, untried, "已复制 1.00 MB / 2.00 MB（50.0%）", "继续镜像（快速复制）"},
        {true, bad_left, "已复制 1.99 MB / 2.00 MB（99.8%） · 4.00 KB 读不出", "精细复制（重试读不出的区域）"},
        {true, done, "已复制 2.00 MB / 2.00 MB（100.0%） · 已完成", "镜像已完成"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(imaging_status_text(c.names, c.map, 2 * mib), c.status);
        EXPECT_EQ(imaging_action_label(c.names, c.map), c.action) << c.status;
    }
    // After the disk was unplugged or the engine killed, nothing was changed by the user.
    EXPECT_EQ(imaging_status_text(false, untried, 2 * mib, false),
              "这块盘已断开，或后台服务已停止：重新接上并打开这块盘，就能接着做镜像");
}

// The disk dropped out during the fast pass with 11.3 % copied: the pass gave up on the other
// 142 MB in large reads and was cut off while still copying. It goes on as a fast pass, and the
// image does not stand in for the disk; once a fast pass ran to its end, the fine pass is next.
TEST_F(ImagingFiles, AFastPassCutOffByADropOutGoesOnFast) {
    const std::uint64_t copied = 18'958'336;
    const std::uint64_t rest = 148'813'824;
    ImagingMap cut_off = map_of({{0, copied, ImagingBlockState::Finished}, {copied, rest, ImagingBlockState::NotTrimmed}});
    cut_off.current_status = '?';
    EXPECT_EQ(imaging_action_label(true, cut_off), "继续镜像（快速复制）");
    EXPECT_FALSE(image_map_usable(cut_off));

    ImagingMap ran_out = map_of({{0, copied, ImagingBlockState::Finished},
                                 {copied, 512, ImagingBlockState::BadSector},
                                 {copied + 512, rest - 1024, ImagingBlockState::NotScraped},
                                 {copied + rest - 512, 512, ImagingBlockState::BadSector}});
    ran_out.current_status = '+';
    EXPECT_EQ(imaging_action_label(true, ran_out), "精细复制（重试读不出的区域）");
    EXPECT_FALSE(image_map_usable(ran_out));
}

// A pass that failed names its cause: a full results folder, where the tool says nothing.
TEST_F(ImagingFiles, FailureTexts) {
    const std::uint64_t room = 1ULL << 30;
    EXPECT_EQ(imaging_failure_text("1", "", 4096),
              "结果文件夹所在的磁盘已满，镜像已停止。腾出空间后可以接着做镜像。");
    EXPECT_EQ(imaging_failure_text("1", "ddrescue: Write error: No space left on device", room),
              "结果文件夹所在的磁盘已满，镜像已停止。腾出空间后可以接着做镜像。");
    EXPECT_EQ(imaging_failure_text("2", "ddrescue: input file disappeared", room),
              "镜像失败（2）：ddrescue: input file disappeared");
    EXPECT_EQ(imaging_failure_text("1", "", room), "镜像失败（1）：没有说明原因");
}

}  // namespace
}  // namespace apps
