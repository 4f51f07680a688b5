// Volumes whose metadata lies: sizes, runs and bitmaps that must not crash the tool, loop it, make it
// free a live file's clusters, or make it report a repair it did not do.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "guest/ntfsmend/attribute_walk.hpp"
#include "guest/ntfsmend/mst_fixups.hpp"
#include "guest/ntfsmend/ntfs_bytes.hpp"
#include "ntfs_test_image.hpp"

namespace ntfsmend_test {
namespace {

using namespace ntfsmend;

class HostileVolume : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!volume_tools_present()) GTEST_SKIP() << "mkntfs is not installed";
  }
  // The volume flags of $Volume's copy in $MFT (mirror false) or in $MFTMirr.
  uint16_t volume_flags(bool mirror) {
    auto all = v_.bytes();
    uint64_t at = (mirror ? v_.mirror_offset() : v_.mft_offset()) + 3ull * v_.record_size();
    std::vector<uint8_t> record(all.begin() + static_cast<long>(at), all.begin() + static_cast<long>(at + v_.record_size()));
    EXPECT_EQ(post_read_fixup(record.data(), v_.record_size(), false), 0);
    uint8_t* info = find_attribute(record.data(), v_.record_size(), attr_volume_information, false, 0);
    return info ? get_u16(resident_value(info) + 10) : 0xFFFF;
  }
  TestVolume v_;
};

TEST_F(HostileVolume, HugeClusterCountFailsCleanly) {
  v_.patch(0x28, {0, 0, 0, 0, 0, 0, 0, 0x10});  // total sectors 2^60
  ToolResult check = run_tool("-n --rebuild-bitmap " + v_.path());
  EXPECT_EQ(check.exit_code, 8) << check.output;
  EXPECT_NE(check.output.find("the device holds only"), std::string::npos) << check.output;
  ToolResult repair = run_tool("--rebuild-bitmap " + v_.path());
  EXPECT_EQ(repair.exit_code, 8) << repair.output;
}

TEST_F(HostileVolume, HugeMftSizesDoNotLoop) {
  v_.edit_mft_record(0, [](uint8_t* r, uint32_t size) {
    uint8_t* data = find_attribute(r, size, attr_data, true, 0);
    ASSERT_NE(data, nullptr);
    put_u64(data + 0x18, uint64_t{1} << 40);  // highest VCN
    put_u64(data + 0x30, uint64_t{1} << 62);  // data size
  });
  ToolResult r = run_shell("timeout 120 " NTFSMEND_BINARY " -n --sd-cleanup --fix-sparse --rebuild-bitmap " + v_.path());
  EXPECT_NE(r.exit_code, 124) << "the passes did not end";
  EXPECT_NE(r.output.find("Records scanned:"), std::string::npos) << r.output;
}

// Rewrites the first run of an attribute to lie far beyond the volume, keeping its length.
void move_runs_off_the_volume(uint8_t* attr) {
  uint8_t* runs = attr + attr_mapping_pairs_offset(attr);
  uint64_t length = 0;
  for (int i = (runs[0] & 0x0F) - 1; i >= 0; --i) length = length << 8 | runs[1 + i];
  const uint8_t moved[8] = {0x42, uint8_t(length), uint8_t(length >> 8), 0xFF, 0xFF, 0xFF, 0x00, 0};
  ASSERT_GE(attr_length(attr) - attr_mapping_pairs_offset(attr), sizeof moved);
  std::memcpy(runs, moved, sizeof moved);
}

TEST_F(HostileVolume, UpcaseOutsideTheVolumeIsNotReportedRewritten) {
  v_.edit_mft_record(10, [](uint8_t* r, uint32_t size) {
    uint8_t* data = find_attribute(r, size, attr_data, true, 0);
    ASSERT_NE(data, nullptr);
    move_runs_off_the_volume(data);
  });
  ToolResult r = run_tool("-y --fix-mft " + v_.path());
  EXPECT_NE(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("❌ Failed to rewrite $UpCase"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("✓ $UpCase has been set"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("✓ Volume is marked as clean"), std::string::npos) << r.output;
  EXPECT_TRUE(volume_flags(false) & 1) << "the dirty flag was cleared";
}

TEST_F(HostileVolume, CheckThatFindsASelfLocatedMftIsNotClean) {
  // Record 0 maps only 16 records; its attribute list continues the $DATA in record 16, which sits
  // inside the clusters its own runs describe.
  auto self_locate = [this](uint8_t* r, uint32_t size) {
    uint8_t* data = find_attribute(r, size, attr_data, true, 0);
    ASSERT_NE(data, nullptr);
    put_u64(data + 0x18, 16ull * v_.record_size() / v_.cluster_size() - 1);
    uint32_t end = record_bytes_in_use(r) - 8;
    std::vector<uint8_t> list(24 + 32, 0);
    put_u32(&list[0], attr_attribute_list);
    put_u32(&list[4], static_cast<uint32_t>(list.size()));
    put_u32(&list[0x10], 32);
    put_u16(&list[0x14], 24);
    uint8_t* entry = &list[24];
    put_u32(entry, attr_data);
    put_u16(entry + 4, 32);
    entry[7] = 26;
    put_u64(entry + 8, 16ull * v_.record_size() / v_.cluster_size());
    put_u64(entry + 16, 16 | uint64_t{1} << 48);
    ASSERT_LE(end + list.size() + 8, size);
    std::memcpy(r + end, list.data(), list.size());
    put_u32(r + end + list.size(), attr_end);
    put_u32(r + 0x18, static_cast<uint32_t>(end + list.size() + 8));
  };
  v_.edit_mft_record(0, self_locate);
  v_.edit_mirror_record(0, self_locate);
  auto all = v_.bytes();
  std::vector<uint8_t> rec0(all.begin() + static_cast<long>(v_.mft_offset()),
                            all.begin() + static_cast<long>(v_.mft_offset() + v_.record_size()));
  v_.patch(v_.mft_offset() + 16ull * v_.record_size(), rec0);
  const auto before = v_.bytes();

  ToolResult r = run_tool("-n --fix-mft " + v_.path());
  EXPECT_NE(r.exit_code, 0) << r.output;  // 1, or 8 when the MFT scan cannot reach the records past 16
  EXPECT_NE(r.output.find("DRY RUN: Would swap MFT records 16 and 15."), std::string::npos) << r.output;
  EXPECT_TRUE(v_.bytes() == before);
}

// The rebuild must keep the clusters of a file that it cannot see as live.
TEST_F(HostileVolume, BitmapRebuildNeverFreesAHiddenFile) {
  const uint64_t alpha = v_.record_named("alpha.txt");
  ASSERT_NE(alpha, 0u);
  const uint64_t first_cluster = v_.data_offset_of(alpha, 0) / v_.cluster_size();
  struct Case {
    const char* name;
    std::function<void(TestVolume&)> hide;
    bool repair_fails;  // clusters that no readable record claims are kept: the repair cannot finish
  };
  const Case cases[] = {
      {"record unreadable", [alpha](TestVolume& v) { v.patch(v.mft_offset() + alpha * v.record_size(), {'B', 'A', 'A', 'D'}); },
       true},
      {"record free in the $MFT bitmap", [alpha](TestVolume& v) { v.set_bit_of(0, alpha, false, attr_bitmap); }, false},
  };
  for (const Case& c : cases) {
    TestVolume v;
    c.hide(v);
    const auto damaged = v.bytes();
    ToolResult check = run_tool("-n --rebuild-bitmap " + v.path());
    EXPECT_EQ(check.exit_code, 1) << c.name << "\n" << check.output;
    EXPECT_NE(check.output.find("no cluster is freed"), std::string::npos) << c.name << "\n" << check.output;
    EXPECT_TRUE(v.bytes() == damaged) << c.name;

    const std::string undo = v.file("u.undo");
    ToolResult repair = run_tool("-y --rebuild-bitmap --undo-file " + undo + " " + v.path());
    if (c.repair_fails) {
      EXPECT_NE(repair.exit_code, 0) << c.name << "\n" << repair.output;
      EXPECT_EQ(repair.output.find("✓ Volume is marked as clean"), std::string::npos) << c.name << "\n" << repair.output;
    }
    EXPECT_TRUE(v.bit_of(6, first_cluster)) << c.name << ": the file's clusters were freed";
    ToolResult rollback = run_tool("--undo " + undo + " " + v.path());
    EXPECT_EQ(rollback.exit_code, 0) << c.name << "\n" << rollback.output;
    EXPECT_TRUE(v.bytes() == damaged) << c.name;
  }
}

TEST_F(HostileVolume, FailedClearingKeepsTheMftCopyDirty) {
  const std::string undo = v_.file("u.undo");
  ToolResult full = run_tool("-y --undo-file " + undo + " " + v_.path());
  ASSERT_EQ(full.exit_code, 0) << full.output;
  long writes = 0;
  auto journal = read_file(undo);
  for (size_t at = 32; at + 24 <= journal.size(); ++writes) at += 24 + get_u32(&journal[at + 4]);
  ASSERT_EQ(run_tool("--undo " + undo + " " + v_.path()).exit_code, 0);
  // The last write of the repair is the clearing of the flag: fail it.
  ToolResult r = run_tool("-y " + v_.path(), "NTFSMEND_TEST_FAIL_WRITE=" + std::to_string(writes), true);
  EXPECT_NE(r.exit_code, 0) << r.output;
  EXPECT_TRUE(volume_flags(false) & 1) << "$MFT's copy of $Volume says clean after a failed clearing";
}

}  // namespace
}  // namespace ntfsmend_test
