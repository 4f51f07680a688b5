// A volume filled as a used one is (a file fragmented over extension records, sparse and compressed
// files, named streams, a folder of 600 files, hard links, all written through ntfs-3g): healthy, it
// checks clean; damaged, the check finds it and a repair either mends it so that every file reads
// its own bytes by its own name, or leaves the dirty flag set and says so.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "guest/ntfsmend/attribute_walk.hpp"
#include "guest/ntfsmend/mapping_pairs.hpp"
#include "guest/ntfsmend/mst_fixups.hpp"
#include "guest/ntfsmend/ntfs_bytes.hpp"
#include "ntfs_test_image.hpp"

namespace ntfsmend_test {
namespace {

const char* const check_args = "-n --fix-mft --rebuild-index ";
const char* const repair_args = "-y --fix-mft --rebuild-index --recover-orphans ";

class UsedVolume : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!filled_volume_present()) GTEST_SKIP() << "filling the volume needs mkntfs, ntfs-3g over FUSE and python3";
  }
  TestVolume v_{true};
};

TEST_F(UsedVolume, HealthyChecksCleanAndRepairCallsItClean) {
  for (const char* extra : {"", "--aggressive ", "--fix-sparse ", "--recover-orphans "}) {
    ToolResult check = run_tool(check_args + std::string(extra) + v_.path());
    EXPECT_EQ(check.exit_code, 0) << extra << "\n" << check.output;
    EXPECT_EQ(check.output.find("[WARN]"), std::string::npos) << extra << "\n" << check.output;
  }
  std::string error;
  const std::string files = v_.live_files(&error);
  ASSERT_EQ(error, "");
  ToolResult repair = run_tool(repair_args + v_.path());
  EXPECT_EQ(repair.exit_code, 0) << repair.output;
  EXPECT_NE(repair.output.find("✓ Volume is marked as clean"), std::string::npos) << repair.output;
  EXPECT_EQ(repair.output.find("[FIX]"), std::string::npos) << repair.output;
  EXPECT_EQ(v_.live_files(&error), files);
}

using namespace ntfsmend;

constexpr uint32_t index_block_size = 4096;

uint16_t volume_flags(TestVolume& v) {
  uint16_t flags = 0xFFFF;
  v.edit_mft_record(3, [&](uint8_t* r, uint32_t size) {
    if (uint8_t* info = find_attribute(r, size, attr_volume_information, false, 0)) flags = get_u16(resident_value(info) + 10);
  });
  return flags;
}

// The volume offset of a folder's index block (its $I30 allocation, by block number).
uint64_t index_block_offset(TestVolume& v, const char* folder, uint64_t block) {
  uint64_t offset = 0;
  v.edit_mft_record(v.record_named(folder), [&](uint8_t* r, uint32_t size) {
    const uint8_t* allocation = find_i30_attribute(r, size, attr_index_allocation, true);
    ASSERT_NE(allocation, nullptr) << folder;
    int64_t lcn = 0;
    bool sparse = false;
    ASSERT_EQ(vcn_to_lcn(allocation, block * index_block_size / v.cluster_size(), &lcn, &sparse), 0);
    offset = static_cast<uint64_t>(lcn) * v.cluster_size();
  });
  return offset;
}

// Edits the index header of a folder's index block (fixed up, written back with fixups).
void edit_block_header(TestVolume& v, const char* folder, uint64_t block, const std::function<void(uint8_t*)>& edit) {
  const uint64_t at = index_block_offset(v, folder, block);
  const auto all = v.bytes();
  std::vector<uint8_t> bytes(all.begin() + static_cast<long>(at), all.begin() + static_cast<long>(at + index_block_size));
  ASSERT_EQ(post_read_fixup(bytes.data(), index_block_size, false), 0);
  ASSERT_EQ(memcmp(bytes.data(), "INDX", 4), 0);
  edit(bytes.data() + 24);
  ASSERT_EQ(pre_write_fixup(bytes.data(), index_block_size), 0);
  v.patch(at, bytes);
}

// Edits the index header of a folder's resident index root.
void edit_root_header(TestVolume& v, const char* folder, const std::function<void(uint8_t*)>& edit) {
  v.edit_mft_record(v.record_named(folder), [&](uint8_t* r, uint32_t size) {
    uint8_t* root = find_i30_attribute(r, size, attr_index_root, false);
    ASSERT_NE(root, nullptr);
    edit(resident_value(root) + 16);
  });
}

// The entry flagged last, and the first entry, of a node.
uint8_t* last_entry(uint8_t* header) {
  uint32_t at = get_u32(header);
  while (!(get_u16(header + at + 12) & index_entry_is_last)) at += get_u16(header + at + 8);
  return header + at;
}
uint8_t* first_entry(uint8_t* header) { return header + get_u32(header); }

// Entry-chain damage, each in a block of the 600-file folder and in the root of the one-file folder.
struct ChainDamage {
  const char* name;
  std::function<void(uint8_t* header)> edit;
};

const ChainDamage chain_damages[] = {
    {"index_length_cuts_off_the_end_entry", [](uint8_t* h) { put_u32(h + 4, get_u32(h + 4) - 16); }},
    {"end_entry_lost_its_last_flag",
     [](uint8_t* h) {
       uint8_t* e = last_entry(h);
       put_u16(e + 12, static_cast<uint16_t>(get_u16(e + 12) & ~index_entry_is_last));
     }},
    {"entry_length_8_more", [](uint8_t* h) { put_u16(first_entry(h) + 8, static_cast<uint16_t>(get_u16(first_entry(h) + 8) + 8)); }},
    {"entry_length_8_less", [](uint8_t* h) { put_u16(first_entry(h) + 8, static_cast<uint16_t>(get_u16(first_entry(h) + 8) - 8)); }},
    {"key_longer_than_its_entry",
     [](uint8_t* h) { put_u16(first_entry(h) + 10, static_cast<uint16_t>(get_u16(first_entry(h) + 8) - 8)); }},
};

class BrokenChain : public UsedVolume, public ::testing::WithParamInterface<std::tuple<ChainDamage, bool>> {};

// The check finds the node; the repair never writes into it and never calls the volume clean.
TEST_P(BrokenChain, IsFoundAndTheNodeIsNeverWritten) {
  const auto& [damage, in_root] = GetParam();
  const char* folder = in_root ? "comp" : "large";
  if (in_root) edit_root_header(v_, folder, damage.edit);
  else edit_block_header(v_, folder, 0, damage.edit);
  const uint64_t node = in_root ? v_.mft_offset() + v_.record_named(folder) * v_.record_size()
                                : index_block_offset(v_, folder, 0);
  const uint32_t node_size = in_root ? v_.record_size() : index_block_size;
  auto node_bytes = [&] {
    const auto all = v_.bytes();
    return std::vector<uint8_t>(all.begin() + static_cast<long>(node), all.begin() + static_cast<long>(node + node_size));
  };
  const auto damaged = node_bytes();

  ToolResult check = run_tool(check_args + v_.path());
  EXPECT_EQ(check.exit_code, 1) << check.output;
  EXPECT_NE(check.output.find("entry chain of"), std::string::npos) << check.output;
  for (const char* extra : {"", "--aggressive "}) {
    ToolResult repair = run_tool(repair_args + std::string(extra) + v_.path());
    EXPECT_NE(repair.exit_code, 0) << repair.output;
    EXPECT_EQ(repair.output.find("✓ Volume is marked as clean"), std::string::npos) << repair.output;
    EXPECT_TRUE(volume_flags(v_) & 1) << "the dirty flag was cleared";
    EXPECT_TRUE(node_bytes() == damaged) << "the repair wrote into the node\n" << repair.output;
  }
}

INSTANTIATE_TEST_SUITE_P(Damages, BrokenChain,
                         ::testing::Combine(::testing::ValuesIn(chain_damages), ::testing::Bool()),
                         [](const auto& p) {
                           return std::string(std::get<0>(p.param).name) + (std::get<1>(p.param) ? "_root" : "_block");
                         });

// Damage a repair cannot prove how to mend: found, the dirty flag kept, and what read before still
// reads by its own name.
struct Kept {
  const char* name;
  std::function<void(uint8_t* record, uint32_t size)> edit;  // of the record of "... number 030.txt"
  const char* check_finds;
};

uint8_t* first_of(uint8_t* r, uint32_t size, uint32_t type) {
  AttributeWalk walk = attribute_walk_begin(r, size);
  while (uint8_t* a = next_attribute(walk))
    if (attr_type(a) == type) return a;
  ADD_FAILURE() << "no attribute 0x" << std::hex << type;
  static uint8_t scratch[64];
  return scratch;
}

const Kept kept[] = {
    {"name_bit_flipped", [](uint8_t* r, uint32_t size) { resident_value(first_of(r, size, attr_file_name))[66 + 2 * 25 + 1] ^= 0x40; },
     "one of the two names is damaged"},
    {"name_length_broken", [](uint8_t* r, uint32_t size) { resident_value(first_of(r, size, attr_file_name))[64] = 0xF0; },
     "one of the two names is damaged"},
    {"data_typed_as_index_allocation", [](uint8_t* r, uint32_t size) { put_u32(first_of(r, size, attr_data), 0xA0); },
     "attribute 0xa0 is never resident"},
    {"unknown_type", [](uint8_t* r, uint32_t size) { put_u32(first_of(r, size, attr_data), 0x85); },
     "attribute 0x85 is of no known type"},
    {"record_claims_another_size", [](uint8_t* r, uint32_t) { put_u32(r + 0x1C, get_u32(r + 0x1C) | 1u << 24); },
     "but records hold"},
    {"named_standard_information", [](uint8_t* r, uint32_t size) { first_of(r, size, attr_standard_information)[9] = 1; },
     "attribute 0x10 never has a name"},
};

class KeptDamage : public UsedVolume, public ::testing::WithParamInterface<Kept> {};

TEST_P(KeptDamage, IsFoundAndNeverCalledCleanAndTheFileKeepsItsName) {
  const char* const file = "a rather long file name number 030.txt";
  v_.edit_mft_record(v_.record_named(file), GetParam().edit);
  ToolResult check = run_tool(check_args + v_.path());
  EXPECT_EQ(check.exit_code, 1) << check.output;
  EXPECT_NE(check.output.find(GetParam().check_finds), std::string::npos) << check.output;
  ToolResult repair = run_tool(repair_args + v_.path());
  EXPECT_NE(repair.exit_code, 0) << repair.output;
  EXPECT_EQ(repair.output.find("✓ Volume is marked as clean"), std::string::npos) << repair.output;
  EXPECT_TRUE(volume_flags(v_) & 1) << "the dirty flag was cleared";
  // The folder's entry still leads to the file under its own name. ntfs-3g mounts a volume whose
  // $Volume record (the dirty flag) matches its mirror copy.
  const auto all = v_.bytes();
  const uint64_t volume_record = v_.mft_offset() + 3 * v_.record_size();
  v_.patch(v_.mirror_offset() + 3 * v_.record_size(),
           std::vector<uint8_t>(all.begin() + static_cast<long>(volume_record),
                                all.begin() + static_cast<long>(volume_record + v_.record_size())));
  EXPECT_EQ(v_.in_mount("ls large | grep -qx 'a rather long file name number 030.txt' && [ \"$(ls large | wc -l)\" = 601 ]", true),
            "");
}

// A boot sector claiming 2^50 sectors: the phases that tally every record size their maps by the
// device, and the run ends with its summary.
TEST(HugeBootSector, NoPhaseAllocatesTheClaimedSize) {
  if (!volume_tools_present()) GTEST_SKIP() << "mkntfs is not installed";
  TestVolume v;
  std::vector<uint8_t> sectors(8);
  put_u64(sectors.data(), uint64_t{1} << 50);
  v.patch(0x28, sectors);
  for (const char* option : {"--fix-sparse ", "--sd-cleanup "}) {
    ToolResult run = run_tool(std::string("-n ") + option + v.path());
    EXPECT_EQ(run.output.find("Sanitizer"), std::string::npos) << option << run.output;
    EXPECT_NE(run.output.find("REPAIR SUMMARY"), std::string::npos) << option << run.output;
    EXPECT_NE(run.exit_code, 0) << option << run.output;
  }
}

// A low $MFT record that contradicts itself (sizes beyond its runs) never goes over its mirror copy.
TEST(LowRecordAgainstMirror, ContradictingRecordNeverOverwritesTheMirror) {
  if (!volume_tools_present()) GTEST_SKIP() << "mkntfs is not installed";
  for (const auto& [record, type] : {std::pair<uint64_t, uint32_t>{0, attr_bitmap}, {1, attr_data}}) {
    TestVolume v;
    v.edit_mft_record(record, [&, type = type](uint8_t* r, uint32_t size) {
      uint8_t* a = find_attribute(r, size, type, true, 0);
      ASSERT_NE(a, nullptr);
      for (int field : {0x28, 0x30, 0x38}) put_u64(a + field, uint64_t{1} << 47);
    });
    const auto before = v.bytes();
    const uint64_t mirror = v.mirror_offset() + record * v.record_size();
    ToolResult repair = run_tool(repair_args + v.path());
    EXPECT_NE(repair.exit_code, 0) << repair.output;
    const auto after = v.bytes();
    EXPECT_TRUE(std::equal(before.begin() + static_cast<long>(mirror),
                           before.begin() + static_cast<long>(mirror + v.record_size()),
                           after.begin() + static_cast<long>(mirror)))
        << "record " << record << ": the mirror's copy was overwritten\n" << repair.output;
  }
}

INSTANTIATE_TEST_SUITE_P(Damages, KeptDamage, ::testing::ValuesIn(kept),
                         [](const ::testing::TestParamInfo<Kept>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace ntfsmend_test
