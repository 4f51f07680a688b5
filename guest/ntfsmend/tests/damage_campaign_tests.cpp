// Seeded damage over every region a disk can spoil, judged by ntfs-3g: a check exits 0 and a repair
// says "clean" only where ntfs-3g reads every file of the healthy volume, a repair never takes a
// readable file from its name, and the undo gives back the damaged image byte for byte.
// The suite runs a hundred cases in shards; a longer run (tools/fuzz/run-all) sets
// NTFSMEND_CAMPAIGN_CASES, _SEED, _SHARDS, _JOBS and _FIRST, and NTFSMEND_CAMPAIGN_BINARY judges another build.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "damage_campaign.hpp"
#include "guest/ntfsmend/attribute_walk.hpp"
#include "guest/ntfsmend/ntfs_bytes.hpp"
#include "ntfs_test_image.hpp"

namespace ntfsmend_test {
namespace {

int setting(const char* name, int fallback) {
  const char* text = getenv(name);
  return text && *text ? atoi(text) : fallback;
}

const int shards = setting("NTFSMEND_CAMPAIGN_SHARDS", 4);

class SeededDamage : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (!campaign_volume_present()) GTEST_SKIP() << "the campaign needs mkntfs, ntfs-3g over FUSE and python3";
  }
};

TEST_P(SeededDamage, NtfsmendAgreesWithNtfs3g) {
  const int total = setting("NTFSMEND_CAMPAIGN_CASES", 100);
  const int shard = GetParam();
  const int count = (total - shard + shards - 1) / shards;
  // NTFSMEND_CAMPAIGN_FIRST replays a run from that case on (with _CASES=1, that case alone).
  const CampaignResult result =
      run_campaign(static_cast<uint64_t>(setting("NTFSMEND_CAMPAIGN_SEED", 106)), setting("NTFSMEND_CAMPAIGN_FIRST", 0) + shard,
                   count, shards, setting("NTFSMEND_CAMPAIGN_JOBS", 1));
  printf("%s", campaign_table(result).c_str());
  for (const std::string& story : result.wrong_cases) ADD_FAILURE() << story;
}

INSTANTIATE_TEST_SUITE_P(Shard, SeededDamage, ::testing::Range(0, shards));

using namespace ntfsmend;

uint8_t* attribute_of(uint8_t* r, uint32_t size, uint32_t type) {
  AttributeWalk walk = attribute_walk_begin(r, size);
  while (uint8_t* a = next_attribute(walk))
    if (attr_type(a) == type) return a;
  ADD_FAILURE() << "no attribute 0x" << std::hex << type;
  static uint8_t scratch[256];
  return scratch;
}

// The entries of a folder's index root that lead to blocks.
std::vector<uint8_t*> root_entries_with_blocks(uint8_t* r, uint32_t size) {
  std::vector<uint8_t*> found;
  uint8_t* root = find_i30_attribute(r, size, attr_index_root, false);
  if (!root) return found;
  uint8_t* header = resident_value(root) + 16;
  for (uint32_t at = get_u32(header); at < get_u32(header + 4);) {
    uint8_t* e = header + at;
    if (get_u16(e + 12) & index_entry_has_sub_node) found.push_back(e);
    if ((get_u16(e + 12) & index_entry_is_last) || get_u16(e + 8) == 0) break;
    at += get_u16(e + 8);
  }
  return found;
}

// Damage a review aimed at the shapes a repair got wrong, each beside its neighbours in the seeded
// campaign; fix-ups are redone, so only the aimed field is wrong.
struct Aimed {
  const char* name;
  std::function<void(TestVolume&)> damage;
  bool mended = false;  // a sound copy is there: after the repair ntfs-3g reads the whole volume
  int orphans = 0;      // files whose folder is gone: each reads in lost+found, or the repair says how many are left
};

const Aimed aimed[] = {
    {"file_name_parent_damaged",
     [](TestVolume& v) {
       v.edit_mft_record(v.record_named("document number 05.txt"),
                         [](uint8_t* r, uint32_t size) { resident_value(attribute_of(r, size, attr_file_name))[1] ^= 0x04; });
     }},
    {"mirror_record_highest_vcn_bit",
     [](TestVolume& v) { v.edit_mft_record(1, [](uint8_t* r, uint32_t size) { attribute_of(r, size, attr_data)[0x18] ^= 0x02; }); },
     true},
    {"sub_node_leads_to_a_sibling",
     [](TestVolume& v) {
       v.edit_mft_record(v.record_named("docs"), [](uint8_t* r, uint32_t size) {
         std::vector<uint8_t*> with = root_entries_with_blocks(r, size);
         ASSERT_GE(with.size(), 2u);
         std::memcpy(with[0] + get_u16(with[0] + 8) - 8, with[1] + get_u16(with[1] + 8) - 8, 8);
       });
     }},
    {"index_bitmap_bit_cleared",
     [](TestVolume& v) {
       v.edit_mft_record(v.record_named("docs"), [](uint8_t* r, uint32_t size) {
         uint8_t* bitmap = find_i30_attribute(r, size, attr_bitmap, false);
         ASSERT_NE(bitmap, nullptr);
         resident_value(bitmap)[0] &= 0xFE;
       });
     }},
    {"boot_reserved_bit_with_sound_backup", [](TestVolume& v) { v.patch(0x0E, {0x01}); }, true},
    {"attribute_list_entry_wrong_sequence",
     [](TestVolume& v) {
       uint64_t n = v.record_named("streams.txt");
       v.edit_mft_record(n, [&n](uint8_t* r, uint32_t) {
         if (record_base_reference(r) != 0) n = record_base_reference(r) & reference_record_mask;
       });
       // The list of 40 streams lies outside the record, in its own cluster.
       const uint64_t list = v.data_offset_of(n, 0, attr_attribute_list);
       const std::vector<uint8_t> bytes = v.bytes();
       for (uint64_t at = list; at + 0x1A <= list + v.cluster_size() && get_u16(&bytes[at + 4]) != 0;
            at += get_u16(&bytes[at + 4])) {
         // A named stream's entry in an extension record: that stream then reads EIO.
         if ((get_u64(&bytes[at + 0x10]) & reference_record_mask) == n || get_u32(&bytes[at]) != attr_data ||
             bytes[at + 6] == 0)
           continue;
         v.patch(at + 0x16, {static_cast<uint8_t>(bytes[at + 0x16] ^ 0x02)});  // a sequence number (0 would match any)
         return;
       }
       ADD_FAILURE() << "no entry leads to an extension record";
     }},
    {"encrypted_flag_on_non_resident_data",
     [](TestVolume& v) {
       v.edit_mft_record(v.record_named("b.bin"), [](uint8_t* r, uint32_t size) {
         uint8_t* data = attribute_of(r, size, attr_data);
         ASSERT_TRUE(attr_is_non_resident(data));
         data[0x0D] |= 0x40;
       });
     }},
    {"case_bit_in_carried_name",
     [](TestVolume& v) {
       v.edit_mft_record(v.record_named("a.txt"),
                         [](uint8_t* r, uint32_t size) { resident_value(attribute_of(r, size, attr_file_name))[0x42] ^= 0x20; });
     }},
    {"end_marker_inside_a_record",
     [](TestVolume& v) {
       v.edit_mft_record(v.record_named("b.bin"),
                         [](uint8_t* r, uint32_t size) { put_u32(attribute_of(r, size, attr_data), attr_end); });
     }},
    {"folder_freed_under_its_files",
     [](TestVolume& v) {
       const uint64_t n = v.record_named("docs");
       v.edit_mft_record(n, [](uint8_t* r, uint32_t) { put_u16(r + 0x16, static_cast<uint16_t>(get_u16(r + 0x16) & ~record_in_use)); });
       v.set_bit_of(0, n, false, attr_bitmap);
     },
     false, 41},
};

void PrintTo(const Aimed& aimed_case, std::ostream* out) { *out << aimed_case.name; }

class AimedDamage : public ::testing::TestWithParam<Aimed> {
 protected:
  void SetUp() override {
    if (!campaign_volume_present()) GTEST_SKIP() << "the campaign needs mkntfs, ntfs-3g over FUSE and python3";
  }
};

TEST_P(AimedDamage, NtfsmendAgreesWithNtfs3g) {
  Reading healthy;
  {
    TestVolume v(VolumeKind::campaign);
    healthy = read_with_ntfs3g(v.path(), v.file(""));
  }
  ASSERT_TRUE(healthy.mounted);
  TestVolume v(VolumeKind::campaign);
  GetParam().damage(v);
  const CaseVerdict verdict = judge_damaged_volume(v, healthy);
  EXPECT_FALSE(verdict.wrong()) << verdict.story;
  EXPECT_FALSE(verdict.check_clean && verdict.seen) << verdict.story;
  if (getenv("NTFSMEND_CAMPAIGN_STORY")) printf("%s\n", verdict.story.c_str());
  if (const int orphans = GetParam().orphans; orphans > 0) {
    const size_t left = verdict.repair_output.rfind(" orphans are left unlinked");
    const int told_left = left == std::string::npos ? 0 : atoi(verdict.repair_output.c_str() + verdict.repair_output.rfind("⚠ ", left) + 4);
    EXPECT_GE(verdict.lost_found_files + told_left, orphans) << verdict.story << verdict.repair_output;
    EXPECT_GT(verdict.lost_found_files, 0) << verdict.story;
  }
  if (GetParam().mended) {
    EXPECT_TRUE(verdict.whole_after && verdict.repair_clean) << verdict.story;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, AimedDamage, ::testing::ValuesIn(aimed), [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace ntfsmend_test
