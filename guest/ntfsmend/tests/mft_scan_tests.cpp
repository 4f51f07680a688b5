// The MFT scan and orphan recovery on volumes filled through ntfs-3g: damage to the $MFT bitmap, the
// volume bitmap and directories is found by a check that writes nothing, repaired so that ntfs-3g and
// ntfsfix accept the volume and every live file reads back the same, and rolled back byte for byte.
#include <gtest/gtest.h>

#include <functional>
#include <unistd.h>

#include "guest/ntfsmend/attribute_walk.hpp"
#include "guest/ntfsmend/mst_fixups.hpp"
#include "guest/ntfsmend/ntfs_bytes.hpp"
#include "ntfs_test_image.hpp"
#include "told_damage.hpp"

namespace ntfsmend_test {
namespace {

using namespace ntfsmend;

const char* const check_args = "-n --fix-mft --rebuild-index ";
const char* const repair_args = "-y --fix-mft --rebuild-index --recover-orphans ";

uint16_t record_flags_of(TestVolume& v, uint64_t n) {
  auto all = v.bytes();
  std::vector<uint8_t> r(all.begin() + static_cast<long>(v.mft_offset() + n * v.record_size()),
                         all.begin() + static_cast<long>(v.mft_offset() + (n + 1) * v.record_size()));
  EXPECT_EQ(post_read_fixup(r.data(), v.record_size(), false), 0);
  return get_u16(&r[0x16]);
}

void clear_in_use(uint8_t* r, uint32_t) { put_u16(r + 0x16, static_cast<uint16_t>(get_u16(r + 0x16) & ~1)); }

struct Damage {
  const char* name;
  std::function<void(TestVolume&)> inject;
  const char* check_finds;
  const char* repair_says;
  // Files that live at another path after the repair: "from|to".
  std::vector<std::string> moved;
};

const Damage damages[] = {
    {"mft_bit_of_live_file",
     [](TestVolume& v) { v.set_bit_of(0, v.record_named("alpha.txt"), false, attr_bitmap); },
     "DRY RUN: Would update MFT Bitmap", "✓ MFT Bitmap updated successfully.", {}},
    {"volume_bit_of_live_file",
     [](TestVolume& v) { v.set_bit_of(6, v.data_offset_of(v.record_named("beta.txt"), 0) / v.cluster_size(), false); },
     "❌ Bitmap mismatch! 1 clusters in use are marked free", "✓ Volume bitmap updated", {}},
    {"parent_directory_gone",
     [](TestVolume& v) {
       uint64_t keep = v.record_named("keep");
       v.edit_mft_record(keep, clear_in_use);
       v.set_bit_of(0, keep, false, attr_bitmap);
     },
     "  Total orphan files: 2", "  Recovered 2/2 orphan files to lost+found",
     {"./keep/child.txt|./lost+found/child.txt", "./keep/small.txt|./lost+found/small.txt"}},
};

class ScanRepair : public ::testing::TestWithParam<Damage> {
 protected:
  void SetUp() override {
    if (!volume_tools_present()) GTEST_SKIP() << "mkntfs is not installed";
  }
};

TEST_P(ScanRepair, CheckFindsRepairFixesUndoRestores) {
  const Damage& d = GetParam();
  TestVolume v;
  std::string error;
  std::string files = v.live_files(&error);
  ASSERT_EQ(error, "");
  for (const std::string& move : d.moved) {
    auto bar = move.find('|');
    auto at = files.find(move.substr(0, bar));
    ASSERT_NE(at, std::string::npos) << files;
    files.replace(at, bar, move.substr(bar + 1));
  }
  d.inject(v);
  const auto damaged = v.bytes();

  ToolResult check = run_tool(check_args + v.path());
  expect_told_damage_counted(check);
  EXPECT_EQ(check.exit_code, 1) << check.output;
  EXPECT_NE(check.output.find(d.check_finds), std::string::npos) << check.output;
  EXPECT_TRUE(v.bytes() == damaged) << "a check must not write";

  const std::string undo = v.file("repair.undo");
  ToolResult repair = run_tool(repair_args + std::string("--undo-file ") + undo + " " + v.path());
  EXPECT_EQ(repair.exit_code, 0) << repair.output;
  EXPECT_NE(repair.output.find(d.repair_says), std::string::npos) << repair.output;
  EXPECT_NE(repair.output.find("✓ Volume is marked as clean"), std::string::npos) << repair.output;

  ToolResult recheck = run_tool(check_args + v.path());
  EXPECT_EQ(recheck.exit_code, 0) << recheck.output;
  ToolResult ntfsfix = run_shell("ntfsfix -n " + v.path());
  EXPECT_EQ(ntfsfix.exit_code, 0) << ntfsfix.output;
  std::string after = v.live_files(&error);
  EXPECT_EQ(error, "");
  if (!files.empty()) {
    // New folders (lost+found) hold no file of their own.
    EXPECT_EQ(after, files);
  }

  ToolResult rollback = run_tool("--undo " + undo + " " + v.path());
  EXPECT_EQ(rollback.exit_code, 0) << rollback.output;
  EXPECT_TRUE(v.bytes() == damaged) << "rollback is not byte-exact";
}

INSTANTIATE_TEST_SUITE_P(Damages, ScanRepair, ::testing::ValuesIn(damages),
                         [](const ::testing::TestParamInfo<Damage>& p) { return std::string(p.param.name); });

// A name that sorts after lost+found in the root: lost+found goes in where its name sorts, and the
// lost folder's files into it, reachable through ntfs-3g.
TEST(OrphanRecovery, LostAndFoundGoesWhereItsNameSorts) {
  if (!volume_tools_present() || !have_tool("ntfs-3g") || access("/dev/fuse", R_OK | W_OK) != 0)
    GTEST_SKIP() << "needs mkntfs, ntfs-3g and FUSE";
  TestVolume v;
  ASSERT_EQ(v.in_mount("echo last > zz.txt"), "");
  const uint64_t keep = v.record_named("keep");
  v.edit_mft_record(keep, clear_in_use);
  v.set_bit_of(0, keep, false, attr_bitmap);
  ToolResult r = run_tool(repair_args + v.path());
  EXPECT_NE(r.output.find("Recovered 2/2 orphan files"), std::string::npos) << r.output;
  EXPECT_NE(v.record_named("lost+found"), 0u) << r.output;
  EXPECT_EQ(v.in_mount("grep -qx last zz.txt && ls lost+found | grep -qx child.txt && ls lost+found | grep -qx small.txt",
                       true),
            "");
}

// A second folder lost on the same volume: its files join the lost+found the first repair made, which
// sits in an index block of the root.
TEST(OrphanRecovery, LaterOrphansJoinTheExistingLostAndFound) {
  if (!volume_tools_present() || !have_tool("ntfs-3g") || access("/dev/fuse", R_OK | W_OK) != 0)
    GTEST_SKIP() << "needs mkntfs, ntfs-3g and FUSE";
  TestVolume v;
  for (const char* folder : {"keep", "more"}) {
    if (std::string(folder) == "more") {
      ASSERT_EQ(v.in_mount("mkdir more && echo later > more/zeta.txt"), "");
    }
    const uint64_t gone = v.record_named(folder);
    ASSERT_NE(gone, 0u) << folder;
    v.edit_mft_record(gone, clear_in_use);
    v.set_bit_of(0, gone, false, attr_bitmap);
    ToolResult r = run_tool(repair_args + v.path());
    EXPECT_EQ(r.exit_code, 0) << folder << "\n" << r.output;
    EXPECT_NE(r.output.find("orphan files to lost+found"), std::string::npos) << folder << "\n" << r.output;
  }
  std::string error;
  std::string files = v.live_files(&error);
  EXPECT_EQ(error, "");
  EXPECT_NE(files.find("./lost+found/zeta.txt"), std::string::npos) << files;
  EXPECT_NE(files.find("./lost+found/child.txt"), std::string::npos) << files;
}

// A record in use that the $MFT bitmap calls free and that names no parent and no base record is never
// judged stale: nothing proves it, so a repair is refused before its first write, damage or not.
TEST(ScanStaleRecords, NamelessRecordIsNeverFreed) {
  if (!volume_tools_present()) GTEST_SKIP() << "mkntfs is not installed";
  for (bool damage : {false, true}) {
    TestVolume v;
    const uint64_t child = v.record_named("child.txt");
    ASSERT_NE(child, 0u);
    v.edit_mft_record(child, [](uint8_t* r, uint32_t size) {
      uint8_t* name = find_attribute(r, size, attr_file_name, false, 0);
      ASSERT_NE(name, nullptr);
      put_u32(name, 0x40);  // no $FILE_NAME any more
    });
    v.set_bit_of(0, child, false, attr_bitmap);
    if (damage) v.patch(v.mft_offset() + v.record_named("gamma.txt") * v.record_size() + 0x30, {0x55, 0x55});
    const auto damaged = v.bytes();
    ToolResult r = run_tool("--fix-mft " + v.path());
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_NE(r.output.find("⚠ Repair refused"), std::string::npos) << r.output;
    EXPECT_TRUE(record_flags_of(v, child) & 1) << r.output;
    EXPECT_TRUE(v.bytes() == damaged) << "a refused repair wrote";
  }
}

}  // namespace
}  // namespace ntfsmend_test
