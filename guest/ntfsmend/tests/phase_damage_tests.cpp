// Damage found by the phases that run on request (boot sectors, $LogFile, $UpCase, $Secure, the
// rebuilt volume bitmap, sparse files, the root directory, the dirty flag): each is told in its
// kind's words and counted, so the check is never clean with it, and a repair either mends it (the
// volume then checks clean) or keeps the dirty flag.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "guest/ntfsmend/attribute_walk.hpp"
#include "guest/ntfsmend/ntfs_bytes.hpp"
#include "ntfs_test_image.hpp"
#include "told_damage.hpp"

namespace ntfsmend_test {
namespace {

using namespace ntfsmend;

struct PhaseCase {
  const char* name;
  const char* options;  // the phases that run, for the check (-n) and the repair (-y)
  std::function<void(TestVolume&)> inject;
  const char* told;  // the damage kind's code
};

const PhaseCase phase_cases[] = {
    {"primary_boot_sector", "--fix-mft ", [](TestVolume& v) { v.patch(3, {'X', 'X', 'X', 'X'}); },
     "boot_primary_invalid"},
    {"backup_boot_sector", "--fix-mft ",
     [](TestVolume& v) { v.patch(v.backup_boot_offset(), std::vector<uint8_t>(512, 0)); }, "boot_backup_missing"},
    {"logfile_restart_page", "--replay-log ",
     [](TestVolume& v) { v.patch(v.data_offset_of(2, 0), {'A', 'B', 'C', 'D'}); }, "logfile_no_restart_page"},
    {"upcase_entry", "--aggressive ",
     [](TestVolume& v) { v.patch(v.data_offset_of(10, 2 * 'b'), {'b', 0}); }, "upcase_corrupted"},
    {"secure_record", "--sd-cleanup ",
     [](TestVolume& v) { v.patch(v.mft_offset() + 9ull * v.record_size(), {'B', 'A', 'A', 'D'}); },
     "secure_unreadable"},
    {"volume_bitmap", "--rebuild-bitmap ", [](TestVolume& v) { v.patch(v.data_offset_of(6, 0), {0x00}); },
     "rebuilt_bitmap_mismatch"},
    {"sparse_sizes", "-v --fix-sparse ",
     [](TestVolume& v) {
       v.edit_mft_record(8, [](uint8_t* r, uint32_t size) {  // $BadClus:$Bad, as a sparse file is
         AttributeWalk walk = attribute_walk_begin(r, size);
         while (uint8_t* a = next_attribute(walk))
           if (attr_type(a) == attr_data && attr_is_non_resident(a)) {
             put_u16(a + 0x0C, static_cast<uint16_t>(get_u16(a + 0x0C) | attr_flag_sparse));
             put_u64(a + 0x30, attr_allocated_size(a) + 4096);
           }
       });
     },
     "sparse_size_beyond_allocation"},
    {"root_not_a_directory", "--rebuild-index ",
     [](TestVolume& v) {
       v.edit_mft_record(5, [](uint8_t* r, uint32_t) {
         put_u16(r + 0x16, static_cast<uint16_t>(get_u16(r + 0x16) & ~2u));  // not a directory
       });
     },
     "root_not_a_directory"},
    {"volume_record", "--clear-dirty ",
     [](TestVolume& v) { v.patch(v.mft_offset() + 3ull * v.record_size(), {'B', 'A', 'A', 'D'}); },
     "volume_record_invalid"},
    {"dirty_flag", "--clear-dirty ",
     [](TestVolume& v) {
       v.edit_mft_record(3, [](uint8_t* r, uint32_t size) {
         uint8_t* info = find_attribute(r, size, attr_volume_information, false, 0);
         ASSERT_NE(info, nullptr);
         put_u16(resident_value(info) + 10, static_cast<uint16_t>(get_u16(resident_value(info) + 10) | 1));
       });
     },
     "volume_dirty"},
};

class PhaseDamage : public ::testing::TestWithParam<PhaseCase> {
 protected:
  void SetUp() override {
    if (!volume_tools_present()) GTEST_SKIP() << "mkntfs is not installed";
  }
  TestVolume v_;
};

TEST_P(PhaseDamage, IsToldCountedAndMendedOrKept) {
  const PhaseCase& c = GetParam();
  ToolResult fresh = run_tool(std::string("-n ") + c.options + v_.path());
  const auto fresh_told = told_damage(fresh.output);
  ASSERT_EQ(std::find(fresh_told.begin(), fresh_told.end(), c.told), fresh_told.end()) << fresh.output;
  c.inject(v_);
  ToolResult check = run_tool(std::string("-n ") + c.options + v_.path());
  const auto told = told_damage(check.output);
  EXPECT_NE(std::find(told.begin(), told.end(), c.told), told.end()) << c.told << " not told\n" << check.output;
  expect_told_damage_counted(check);

  ToolResult repair = run_tool(std::string("-y ") + c.options + v_.path());
  expect_told_damage_kept(repair);
  if (repair.exit_code == 0) {
    ToolResult recheck = run_tool(std::string("-n ") + c.options + v_.path());
    EXPECT_EQ(recheck.exit_code, 0) << "called mended, but\n" << repair.output << "\n---- recheck:\n" << recheck.output;
  } else {
    EXPECT_EQ(repair.output.find("✓ Volume is marked as clean"), std::string::npos) << repair.output;
  }
}

INSTANTIATE_TEST_SUITE_P(Phases, PhaseDamage, ::testing::ValuesIn(phase_cases),
                         [](const ::testing::TestParamInfo<PhaseCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace ntfsmend_test
