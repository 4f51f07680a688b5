// Each fault the tool repairs, injected into a fresh volume: the check finds it, the repair fixes it
// so ntfs-3g and ntfsfix accept the volume, and the rollback restores the damaged image exactly,
// also after a repair that failed or stopped at any one of its writes.
#include <gtest/gtest.h>

#include <functional>

#include "guest/ntfsmend/attribute_walk.hpp"
#include "guest/ntfsmend/ntfs_bytes.hpp"
#include "ntfs_test_image.hpp"
#include "told_damage.hpp"

namespace ntfsmend_test {
namespace {

using ntfsmend::get_u16;
using ntfsmend::put_u16;

// Raises bit 0, the dirty flag, in the flags word of the volume information attribute. The word
// lies 10 bytes into the resident value, after 8 reserved bytes and the two version bytes. Its
// signature is that of an edit callback, so the same function serves the $MFT record and its
// mirror.
void set_dirty_bit(uint8_t* record, uint32_t size) {
  uint8_t* info = ntfsmend::find_attribute(record, size, ntfsmend::attr_volume_information, false, 0);
  ASSERT_NE(info, nullptr);
  uint8_t* flags = ntfsmend::resident_value(info) + 10;
  put_u16(flags, static_cast<uint16_t>(get_u16(flags) | 1));
}

// One row of the fault table. Each test injects it into its own new volume, so `inject` may rely
// on nothing but the freshly made image.
struct Fault {
  const char* name;
  std::function<void(TestVolume&)> inject;
  // Searched for as a substring of the whole output, so it must be text that only this fault
  // brings out.
  const char* check_finds;  // a line the check prints for it
  int check_exit = 1;       // a bad primary also fails the phases that need the boot sector
};

// Rows that omit the last value expect exit code 1. In the $UpCase row the table holds two bytes
// per UTF-16 unit, so the entry for 'a' (97) starts at byte 194; writing 'a' there makes the
// letter map to itself instead of to 'A'.
const Fault faults[] = {
    {"dirty_flag",
     [](TestVolume& v) {
       // Both copies of record 3 are marked, or the volume would also have a record that differs
       // from its mirror, which is a fault of its own further down.
       v.edit_mft_record(3, set_dirty_bit);
       v.edit_mirror_record(3, set_dirty_bit);
     },
     "Volume is marked as DIRTY."},
    {"primary_boot_sector_zeroed", [](TestVolume& v) { v.patch(0, std::vector<uint8_t>(512, 0)); },
     "DRY RUN: Would restore Primary Boot Sector", 8},
    {"backup_boot_sector_zeroed", [](TestVolume& v) { v.patch(v.backup_boot_offset(), std::vector<uint8_t>(512, 0)); },
     "DRY RUN: Would update Backup Boot Sector"},
    {"mft_record_damaged", [](TestVolume& v) { v.patch(v.mft_offset() + 1 * v.record_size(), {'B', 'A', 'A', 'D'}); },
     "⚠ MFT Record 1 is corrupt, but Mirror is valid."},
    {"mirror_record_damaged", [](TestVolume& v) { v.patch(v.mirror_offset() + v.record_size(), {0, 0, 0, 0}); },
     "⚠ Mirror Record 1 is corrupt, but MFT is valid."},
    {"mirror_differs",
     [](TestVolume& v) { v.edit_mirror_record(0, [](uint8_t* r, uint32_t) { r[0x10] = static_cast<uint8_t>(r[0x10] + 7); }); },
     "⚠ MFT Record 0 differs from Mirror (both valid signatures)."},
    {"parent_directory_gone",
     [](TestVolume& v) {
       uint64_t keep = v.record_named("keep");
       // Clears the in-use bit in the record's flags at 0x16, while the files inside still name
       // this folder as their parent.
       v.edit_mft_record(keep, [](uint8_t* r, uint32_t) { put_u16(r + 0x16, static_cast<uint16_t>(get_u16(r + 0x16) & ~1)); });
       // Frees the record in $MFT's own bitmap as well, so that the record and the bitmap agree
       // the folder is gone and orphans are what is left to find.
       v.set_bit_of(0, keep, false, ntfsmend::attr_bitmap);
     },
     "  Total orphan files: 2"},
    {"upcase_damaged", [](TestVolume& v) { v.patch(v.data_offset_of(10, 2 * 'a'), {'a', 0}); },
     "⚠ $UpCase file is corrupted."},
};

// Both argument strings end in a space because a path or a further option is appended directly.
const char* const check_args = "-n --fix-mft --rebuild-index ";
const char* const repair_args = "-y --fix-mft --rebuild-index --recover-orphans ";

class FaultRepair : public ::testing::TestWithParam<Fault> {
 protected:
  void SetUp() override {
    if (!volume_tools_present()) GTEST_SKIP() << "mkntfs is not installed";
  }
};

TEST_P(FaultRepair, CheckFindsRepairFixesUndoRestores) {
  const Fault& fault = GetParam();
  TestVolume v;
  fault.inject(v);
  // Taken after the injection and before any tool runs: the check must leave these bytes alone and
  // the rollback must return to them.
  const auto damaged = v.bytes();

  ToolResult check = run_tool(check_args + v.path());
  expect_told_damage_counted(check);
  EXPECT_EQ(check.exit_code, fault.check_exit) << check.output;
  EXPECT_NE(check.output.find(fault.check_finds), std::string::npos) << check.output;
  EXPECT_EQ(v.bytes(), damaged) << "a check must not write";

  const std::string undo = v.file("repair.undo");
  ToolResult repair = run_tool(repair_args + std::string("--undo-file ") + undo + " " + v.path());
  EXPECT_EQ(repair.exit_code, 0) << repair.output;
  EXPECT_NE(repair.output.find("✓ Volume is marked as clean"), std::string::npos) << repair.output;
  // Clean only after the journal and every record were looked at.
  EXPECT_EQ(repair.output.find("not available in this build"), std::string::npos) << repair.output;
  EXPECT_NE(repair.output.find("✓ MFT scan completed successfully"), std::string::npos) << repair.output;

  ToolResult recheck = run_tool(check_args + v.path());
  EXPECT_EQ(recheck.exit_code, 0) << recheck.output;
  // A second opinion from a tool other than ntfsmend; -n keeps it from writing to the image that
  // is rolled back below.
  ToolResult ntfsfix = run_shell("ntfsfix -n " + v.path());
  EXPECT_EQ(ntfsfix.exit_code, 0) << ntfsfix.output;
  EXPECT_EQ(v.mount_check(), "");

  // Comes last because it brings the damage back, and everything above needs the repaired volume.
  ToolResult rollback = run_tool("--undo " + undo + " " + v.path());
  EXPECT_EQ(rollback.exit_code, 0) << rollback.output;
  EXPECT_TRUE(v.bytes() == damaged) << "rollback is not byte-exact";
}

// Every write of the repair, in turn, fails (EIO) or is the last thing the process does.
TEST_P(FaultRepair, InterruptedRepairRollsBackExactly) {
  const Fault& fault = GetParam();
  TestVolume v;
  fault.inject(v);
  const auto damaged = v.bytes();
  const std::string undo = v.file("repair.undo");

  ToolResult full = run_tool(repair_args + std::string("--undo-file ") + undo + " " + v.path());
  ASSERT_EQ(full.exit_code, 0) << full.output;
  // Every write of the run saved one record.
  long records = 0;
  {
    auto bytes = read_file(undo);
    // Walks the undo file: a 32-byte header, then records of 24 bytes plus a payload whose length
    // stands at byte 4 of the record. With a first payload of 512 bytes, the second record starts
    // at 32 + 24 + 512 = 568.
    for (size_t at = 32; at + 24 <= bytes.size(); ++records) at += 24 + ntfsmend::get_u32(&bytes[at + 4]);
  }
  // With no records the loops below would run zero times and the test would pass without trying
  // anything.
  ASSERT_GT(records, 0);

  for (const char* mode : {"NTFSMEND_TEST_FAIL_WRITE", "NTFSMEND_TEST_CRASH_WRITE"}) {
    for (long n = 1; n <= records; ++n) {
      // Each round starts from the same damaged image, so write n is the same write as in the full
      // run. The old undo file goes too, so the rollback can only use what this broken run saved.
      write_file(v.path(), damaged);
      std::remove(undo.c_str());
      ToolResult broken = run_tool(repair_args + std::string("--undo-file ") + undo + " " + v.path(),
                                   std::string(mode) + "=" + std::to_string(n), true);
      // Also proves that the fault struck: a repair that never reached write n would exit 0, as
      // the full run did.
      EXPECT_NE(broken.exit_code, 0) << mode << " at write " << n << "\n" << broken.output;
      // Runs without the fault variable and must succeed for every n, even where the very first
      // write broke.
      ToolResult rollback = run_tool("--undo " + undo + " " + v.path());
      EXPECT_EQ(rollback.exit_code, 0) << mode << " at write " << n << "\n" << rollback.output;
      EXPECT_TRUE(v.bytes() == damaged) << mode << " at write " << n << ": rollback is not byte-exact";
    }
  }
}

// A rollback cut off at each of its writes in turn runs again to the end without --force.
TEST_P(FaultRepair, CutRollbackRunsAgainToTheEnd) {
  const Fault& fault = GetParam();
  TestVolume v;
  fault.inject(v);
  const auto damaged = v.bytes();
  const std::string undo = v.file("repair.undo");
  ToolResult full = run_tool(repair_args + std::string("--undo-file ") + undo + " " + v.path());
  ASSERT_EQ(full.exit_code, 0) << full.output;
  // The starting point of each round below, since here the rollback is what gets cut, not the
  // repair.
  const auto repaired = v.bytes();
  long records = 0;
  {
    auto bytes = read_file(undo);
    for (size_t at = 32; at + 24 <= bytes.size(); ++records) at += 24 + ntfsmend::get_u32(&bytes[at + 4]);
  }
  ASSERT_GT(records, 0);
  for (long n = 1; n <= records; ++n) {
    // Only the volume is reset; the undo file of the full repair stays, as every rollback reads
    // it.
    write_file(v.path(), repaired);
    // The variable now counts the rollback's own writes. It must make at least as many as there
    // are records, or a late cut would never strike and the exit code would be 0.
    ToolResult cut = run_tool("--undo " + undo + " " + v.path(), "NTFSMEND_TEST_CRASH_WRITE=" + std::to_string(n), true);
    EXPECT_NE(cut.exit_code, 0) << "cut at write " << n << "\n" << cut.output;
    // Meets a volume that is partly damaged and partly repaired, matching neither state as a
    // whole, and still has to finish the job.
    ToolResult again = run_tool("--undo " + undo + " " + v.path());
    EXPECT_EQ(again.exit_code, 0) << "cut at write " << n << " of " << records << "\n" << again.output;
    EXPECT_TRUE(v.bytes() == damaged) << "cut at write " << n << ": rollback is not byte-exact";
  }
}

// The row's name becomes the test's suffix, so it must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Faults, FaultRepair, ::testing::ValuesIn(faults),
                         [](const ::testing::TestParamInfo<Fault>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace ntfsmend_test
