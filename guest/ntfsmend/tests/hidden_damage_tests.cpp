// Damage that leaves every record readable but the volume wrong: attribute sizes beyond their runs,
// attribute lists and folder entries naming the wrong record, names no folder entry leads to,
// short names two files share, a $Bitmap shorter than the volume and a damaged low record beside
// its good mirror copy. The check finds each (exit 1); a repair mends it, so that the files read
// their own bytes through ntfs-3g and an undo puts the damage back byte for byte, or never calls
// the volume clean with it in place.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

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
constexpr uint64_t huge = uint64_t{1} << 47;

// A folder of four small files, a file with 60 named streams (so an attribute list of its own, not
// resident) and two files whose short names ntfs-3g set.
const char* const fill =
    "mkdir d && for i in 1 2 3 4; do echo \"content $i\" > d/x$i.txt; done && "
    "mkdir s && touch 's/first long name.txt' 's/second long name.txt' && touch many.txt && "
    "python3 -c \"import os\n"
    "for i in range(60): os.setxattr('many.txt', 'user.stream%d' % i, b'stream %d' % i)\n"
    "os.setxattr('s/first long name.txt', 'system.ntfs_dos_name', b'FIRSTL~1.TXT')\n"
    "os.setxattr('s/second long name.txt', 'system.ntfs_dos_name', b'SECOND~1.TXT')\"";

// The base record of a file whose name may lie in one of its extension records.
uint64_t base_record_named(TestVolume& v, const char* name) {
  uint64_t n = v.record_named(name), base = 0;
  v.edit_mft_record(n, [&](uint8_t* r, uint32_t) { base = get_u64(r + 0x20) & reference_record_mask; });
  return base != 0 ? base : n;
}

uint64_t reference_of(TestVolume& v, uint64_t n) {
  uint64_t ref = 0;
  v.edit_mft_record(n, [&](uint8_t* r, uint32_t) { ref = uint64_t{get_u16(r + 0x10)} << 48 | n; });
  return ref;
}

// Points the entry of that name in a folder's index root at another record.
void repoint_entry(TestVolume& v, uint64_t folder, const char* name, uint64_t reference) {
  v.edit_mft_record(folder, [&](uint8_t* r, uint32_t size) {
    uint8_t* root = find_i30_attribute(r, size, attr_index_root, false);
    ASSERT_NE(root, nullptr);
    uint8_t* header = resident_value(root) + 16;
    bool found = false;
    for (uint32_t at = get_u32(header); at + 16 <= get_u32(header + 4) && !found;) {
      uint8_t* e = header + at;
      if (get_u16(e + 12) & index_entry_is_last) break;
      const uint8_t* key = e + 16;
      found = key[64] == strlen(name);
      for (size_t i = 0; found && i < strlen(name); ++i) found = get_u16(key + 66 + 2 * i) == uint8_t(name[i]);
      if (found) put_u64(e, reference);
      at += get_u16(e + 8);
    }
    ASSERT_TRUE(found) << name;
  });
}

// Replaces a UTF-16 name in a record, wherever it stands.
void rename_units(uint8_t* r, uint32_t size, const char* from, const char* to) {
  const size_t length = strlen(from);
  for (uint32_t at = 0; at + 2 * length <= size; ++at) {
    bool same = true;
    for (size_t i = 0; i < length && same; ++i) same = get_u16(r + at + 2 * i) == uint8_t(from[i]);
    if (!same) continue;
    for (size_t i = 0; i < length; ++i) put_u16(r + at + 2 * i, uint8_t(to[i]));
  }
}

void raise_sizes(uint8_t* attr) {
  ASSERT_NE(attr, nullptr);
  ASSERT_TRUE(attr_is_non_resident(attr));
  for (int field : {0x28, 0x30, 0x38}) put_u64(attr + field, huge);
}

// The first attribute-list entry of a file that names one of its extension records; its offset on the volume.
uint64_t foreign_list_entry(TestVolume& v, uint64_t base, uint64_t* holder) {
  const uint64_t at = v.data_offset_of(base, 0, attr_attribute_list);
  const auto all = v.bytes();
  for (uint64_t e = at; e + 26 <= at + 4096; e += get_u16(&all[e + 4])) {
    if (get_u16(&all[e + 4]) == 0) break;
    *holder = get_u64(&all[e + 16]) & reference_record_mask;
    if (*holder != base) return e;
  }
  ADD_FAILURE() << "the file has no extension record";
  return 0;
}

struct Damage {
  const char* name;
  std::function<void(TestVolume&)> inject;
  const char* check_finds;
};

const Damage damages[] = {
    {"list_cycle",
     [](TestVolume& v) {
       const uint64_t base = base_record_named(v, "many.txt");
       uint64_t holder = 0;
       foreign_list_entry(v, base, &holder);
       const uint64_t self = reference_of(v, holder);
       v.edit_mft_record(holder, [&](uint8_t* r, uint32_t) { put_u64(r + 0x20, self); });
     },
     "which belongs to another file"},
    {"two_files_one_short_name",
     [](TestVolume& v) {
       v.edit_mft_record(v.record_named("second long name.txt"),
                         [](uint8_t* r, uint32_t size) { rename_units(r, size, "SECOND~1.TXT", "FIRSTL~1.TXT"); });
       v.edit_mft_record(v.record_named("s"),
                         [](uint8_t* r, uint32_t size) { rename_units(r, size, "SECOND~1.TXT", "FIRSTL~1.TXT"); });
     },
     "carry one short name in folder"},
    {"bitmap_shorter_than_the_volume",
     [](TestVolume& v) {
       v.edit_mft_record(6, [](uint8_t* r, uint32_t size) {
         uint8_t* data = find_attribute(r, size, attr_data, true, 0);
         ASSERT_NE(data, nullptr);
         put_u64(data + 0x30, 64);
         put_u64(data + 0x38, 64);
       });
     },
     "❌ Volume $Bitmap holds 64 bytes"},
    {"attribute_list_size",
     [](TestVolume& v) {
       v.edit_mft_record(base_record_named(v, "many.txt"),
                         [](uint8_t* r, uint32_t size) { raise_sizes(find_attribute(r, size, attr_attribute_list, true, 0)); });
     },
     "its attribute list claims 140737488355328 bytes"},
    {"bitmap_size",
     [](TestVolume& v) {
       v.edit_mft_record(6, [](uint8_t* r, uint32_t size) { raise_sizes(find_attribute(r, size, attr_data, true, 0)); });
     },
     "Record 6: attribute 0x80 claims 140737488355328 bytes"},
    {"logfile_size",
     [](TestVolume& v) {
       // In the mirror's copy too: a sound copy there would take the record's place.
       auto raise = [](uint8_t* r, uint32_t size) { raise_sizes(find_attribute(r, size, attr_data, true, 0)); };
       v.edit_mft_record(2, raise);
       v.edit_mirror_record(2, raise);
     },
     "Record 2: attribute 0x80 claims 140737488355328 bytes"},
    {"secure_sds_size",
     [](TestVolume& v) {
       v.edit_mft_record(9, [](uint8_t* r, uint32_t size) { raise_sizes(find_named_data_stream(r, size, "$SDS", 4)); });
     },
     "Record 9: attribute 0x80 claims 140737488355328 bytes"},
    {"file_data_size",
     [](TestVolume& v) {
       v.edit_mft_record(v.record_named("alpha.txt"),
                         [](uint8_t* r, uint32_t size) { raise_sizes(find_attribute(r, size, attr_data, true, 0)); });
     },
     "attribute 0x80 claims 140737488355328 bytes"},
    {"index_allocation_size",
     [](TestVolume& v) {
       v.edit_mft_record(5, [](uint8_t* r, uint32_t size) { raise_sizes(find_i30_attribute(r, size, attr_index_allocation, true)); });
     },
     "Record 5: attribute 0xa0 claims 140737488355328 bytes"},
};

// Damage a repair mends; `reads` is a shell command, run in a read-only ntfs-3g mount of the
// repaired volume, that succeeds when the files read their own bytes.
struct Mended {
  const char* name;
  std::function<void(TestVolume&)> inject;
  const char* check_finds;
  const char* reads;
};

// Beside the fill, a folder of 40 long names: its index lies in blocks.
const std::string mended_fill = std::string(fill) +
                                " && mkdir big && for i in $(seq -w 1 40); do "
                                "echo \"content $i\" > \"big/a rather long file name, number $i.txt\"; done";

const char* const big_folder_reads =
    "for i in $(seq -w 1 40); do grep -qx \"content $i\" \"big/a rather long file name, number $i.txt\" || exit 1; "
    "done; [ \"$(ls big | wc -l)\" = 40 ]";

// Points the entry of that name in an index block at another record.
void repoint_block_entry(TestVolume& v, const char* name, uint64_t reference) {
  const auto all = v.bytes();
  const size_t length = strlen(name);
  std::vector<uint8_t> units;
  for (size_t i = 0; i < length; ++i) units.insert(units.end(), {uint8_t(name[i]), 0});
  for (uint64_t at = 82; at + units.size() <= all.size(); ++at) {
    if (all[at - 2] != length || memcmp(&all[at], units.data(), units.size()) != 0) continue;
    const uint64_t entry = at - 82;  // the name lies 66 bytes into the key, which follows 16 bytes of entry
    bool in_block = false;
    for (uint64_t b = entry / 512 * 512; !in_block && b + 4096 > entry && b >= 512; b -= 512)
      in_block = memcmp(&all[b], "INDX", 4) == 0;
    if (!in_block) continue;
    ASSERT_NE(entry % 512, 504u) << "the reference would cross a sector's fixup bytes";
    std::vector<uint8_t> ref(8);
    put_u64(ref.data(), reference);
    v.patch(entry, ref);
    return;
  }
  ADD_FAILURE() << name << " is in no index block";
}

const char* const folder_reads =
    "for i in 1 2 3 4; do grep -qx \"content $i\" d/x$i.txt || exit 1; done; "
    "[ \"$(ls d | tr '\\n' ' ')\" = 'x1.txt x2.txt x3.txt x4.txt ' ]";

// Takes the entry of that name out of a folder's index root, as if it had never been written.
void drop_entry(TestVolume& v, uint64_t folder, const char* name) {
  v.edit_mft_record(folder, [&](uint8_t* r, uint32_t size) {
    uint8_t* root = find_i30_attribute(r, size, attr_index_root, false);
    ASSERT_NE(root, nullptr);
    uint8_t* header = resident_value(root) + 16;
    const uint32_t end = get_u32(header + 4);
    for (uint32_t at = get_u32(header); at + 16 <= end;) {
      uint8_t* e = header + at;
      if (get_u16(e + 12) & index_entry_is_last) break;
      const uint8_t* key = e + 16;
      bool found = key[64] == strlen(name);
      for (size_t i = 0; found && i < strlen(name); ++i) found = get_u16(key + 66 + 2 * i) == uint8_t(name[i]);
      const uint16_t length = get_u16(e + 8);
      if (found) {
        memmove(e, e + length, end - at - length);
        put_u32(header + 4, end - length);
        put_u32(header + 8, end - length);
        return;
      }
      at += length;
    }
    ADD_FAILURE() << name;
  });
}

const Mended mends[] = {
    {"list_entry_names_the_base_record",
     [](TestVolume& v) {
       const uint64_t base = base_record_named(v, "many.txt");
       uint64_t holder = 0;
       const uint64_t e = foreign_list_entry(v, base, &holder);
       std::vector<uint8_t> ref(8);
       put_u64(ref.data(), reference_of(v, base));
       v.patch(e + 16, ref);
     },
     "which does not hold it",
     "python3 -c \"import os\n"
     "for i in range(60): assert os.getxattr('many.txt', 'user.stream%d' % i) == b'stream %d' % i, i\""},
    // The entry of a named stream names the base record, whose own unnamed $DATA has the stream's
    // instance: only the stream's name tells the two apart.
    {"list_entry_names_the_base_record_at_an_instance_it_uses",
     [](TestVolume& v) {
       const uint64_t base = base_record_named(v, "many.txt");
       uint16_t instance = 0;
       v.edit_mft_record(base, [&](uint8_t* r, uint32_t size) {
         const uint8_t* data = find_attribute(r, size, attr_data, false, 0);
         ASSERT_NE(data, nullptr);
         instance = get_u16(data + 0x0E);
       });
       const uint64_t list = v.data_offset_of(base, 0, attr_attribute_list);
       const auto all = v.bytes();
       uint64_t e = list;
       while (e + 26 <= list + 4096 && get_u16(&all[e + 4]) != 0 &&
              (get_u32(&all[e]) != attr_data || all[e + 6] == 0 || get_u16(&all[e + 24]) != instance ||
               (get_u64(&all[e + 16]) & reference_record_mask) == base))
         e += get_u16(&all[e + 4]);
       ASSERT_EQ(get_u32(&all[e]), attr_data) << "no stream in an extension record has instance " << instance;
       std::vector<uint8_t> ref(8);
       put_u64(ref.data(), reference_of(v, base));
       v.patch(e + 16, ref);
     },
     "which does not hold it",
     "python3 -c \"import os\n"
     "for i in range(60): assert os.getxattr('many.txt', 'user.stream%d' % i) == b'stream %d' % i, i\""},
    {"entry_leads_to_a_sibling",
     [](TestVolume& v) {
       repoint_entry(v, v.record_named("d"), "x2.txt", reference_of(v, v.record_named("x3.txt")));
     },
     "its entry \"x2.txt\" leads to record", folder_reads},
    {"entry_leads_to_its_folder",
     [](TestVolume& v) {
       const uint64_t d = v.record_named("d");
       repoint_entry(v, d, "x4.txt", reference_of(v, d));
     },
     "leads to the folder itself", folder_reads},
    {"block_entry_leads_to_a_sibling",
     [](TestVolume& v) {
       repoint_block_entry(v, "a rather long file name, number 01.txt",
                           reference_of(v, v.record_named("a rather long file name, number 02.txt")));
     },
     "its entry \"a rather long file name, number 01.txt\" leads to record", big_folder_reads},
    {"name_no_entry_leads_to",
     [](TestVolume& v) { drop_entry(v, v.record_named("d"), "x2.txt"); },
     "carries the name \"x2.txt\" in folder", folder_reads},
};

class MendedDamage : public ::testing::TestWithParam<Mended> {
 protected:
  void SetUp() override {
    if (!volume_tools_present()) GTEST_SKIP() << "mkntfs is not installed";
    if (access("/dev/fuse", R_OK | W_OK) != 0 || !have_tool("ntfs-3g") || !have_tool("python3"))
      GTEST_SKIP() << "filling the volume needs ntfs-3g over FUSE and python3";
    ASSERT_EQ(v_.in_mount(mended_fill), "");
    ASSERT_EQ(run_tool(check_args + v_.path()).exit_code, 0) << "the filled volume is not clean";
  }
  TestVolume v_;
};

TEST_P(MendedDamage, CheckFindsItRepairMendsItAndUndoPutsItBack) {
  const Mended& damage = GetParam();
  damage.inject(v_);
  const std::vector<uint8_t> damaged = v_.bytes();
  ToolResult check = run_tool(check_args + v_.path());
  expect_told_damage_counted(check);
  EXPECT_EQ(check.exit_code, 1) << check.output;
  EXPECT_NE(check.output.find(damage.check_finds), std::string::npos) << check.output;

  const std::string undo = v_.file("undo.bin");
  ToolResult repair = run_tool(std::string(repair_args) + "--undo-file " + undo + " " + v_.path());
  EXPECT_EQ(repair.exit_code, 0) << repair.output;
  EXPECT_NE(repair.output.find("✓ Volume is marked as clean"), std::string::npos) << repair.output;
  ToolResult recheck = run_tool(check_args + v_.path());
  EXPECT_EQ(recheck.exit_code, 0) << recheck.output;
  EXPECT_EQ(v_.in_mount(damage.reads, true), "");

  ToolResult undone = run_tool("--undo " + undo + " " + v_.path());
  EXPECT_EQ(undone.exit_code, 0) << undone.output;
  EXPECT_TRUE(v_.bytes() == damaged) << "the undo did not put the damaged volume back";
}

INSTANTIATE_TEST_SUITE_P(Damages, MendedDamage, ::testing::ValuesIn(mends),
                         [](const ::testing::TestParamInfo<Mended>& p) { return std::string(p.param.name); });

uint16_t volume_flags(TestVolume& v) {
  uint16_t flags = 0xFFFF;
  v.edit_mft_record(3, [&](uint8_t* r, uint32_t size) {
    if (uint8_t* info = find_attribute(r, size, attr_volume_information, false, 0)) flags = get_u16(resident_value(info) + 10);
  });
  return flags;
}

class HiddenDamage : public ::testing::TestWithParam<Damage> {
 protected:
  void SetUp() override {
    if (!volume_tools_present()) GTEST_SKIP() << "mkntfs is not installed";
    if (access("/dev/fuse", R_OK | W_OK) != 0 || !have_tool("ntfs-3g") || !have_tool("python3"))
      GTEST_SKIP() << "filling the volume needs ntfs-3g over FUSE and python3";
    ASSERT_EQ(v_.in_mount(fill), "");
    ASSERT_EQ(run_tool(check_args + v_.path()).exit_code, 0) << "the filled volume is not clean";
  }
  TestVolume v_;
};

TEST_P(HiddenDamage, CheckFindsItAndRepairNeverCallsItClean) {
  const Damage& damage = GetParam();
  damage.inject(v_);
  ToolResult check = run_tool(check_args + v_.path());
  expect_told_damage_counted(check);
  EXPECT_EQ(check.exit_code, 1) << check.output;
  EXPECT_NE(check.output.find(damage.check_finds), std::string::npos) << check.output;

  ToolResult repair = run_tool(repair_args + v_.path());
  EXPECT_NE(repair.exit_code, 0) << repair.output;
  EXPECT_EQ(repair.output.find("✓ Volume is marked as clean"), std::string::npos) << repair.output;
  EXPECT_TRUE(volume_flags(v_) & 1) << "the dirty flag was cleared";
  ToolResult recheck = run_tool(check_args + v_.path());
  EXPECT_NE(recheck.exit_code, 0) << recheck.output;
}

INSTANTIATE_TEST_SUITE_P(Damages, HiddenDamage, ::testing::ValuesIn(damages),
                         [](const ::testing::TestParamInfo<Damage>& p) { return std::string(p.param.name); });

class DamagedVolume : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!volume_tools_present()) GTEST_SKIP() << "mkntfs is not installed";
  }
  std::vector<uint8_t> bytes_at(uint64_t offset, uint64_t size) {
    const auto all = v_.bytes();
    return {all.begin() + static_cast<long>(offset), all.begin() + static_cast<long>(offset + size)};
  }
  TestVolume v_;
};

// A $Bitmap shorter than the volume is never rebuilt inside its short run and called mended.
TEST_F(DamagedVolume, ShortBitmapIsNotRebuilt) {
  damages[2].inject(v_);
  const uint64_t bitmap = v_.data_offset_of(6, 0);
  const auto before = bytes_at(bitmap, 64);
  v_.patch(bitmap, {0x00});  // clusters in use marked free, inside the short run
  ToolResult rebuild = run_tool("--rebuild-bitmap " + v_.path());
  EXPECT_NE(rebuild.exit_code, 0) << rebuild.output;
  EXPECT_NE(rebuild.output.find("$Bitmap is shorter than the volume"), std::string::npos) << rebuild.output;
  EXPECT_EQ(rebuild.output.find("✓ Volume is marked as clean"), std::string::npos) << rebuild.output;
  EXPECT_EQ(bytes_at(bitmap, 1), std::vector<uint8_t>{0x00}) << "the short bitmap was written";
  (void)before;
}

// $MFT record 1 damaged inside (its fixups and signature sound): the mirror's good copy restores it
// and is never overwritten with it.
TEST_F(DamagedVolume, DamagedMftRecordNeverOverwritesItsMirror) {
  const uint32_t rs = v_.record_size();
  const auto good_mirror = bytes_at(v_.mirror_offset() + rs, rs);
  v_.edit_mft_record(1, [](uint8_t* r, uint32_t) {
    uint8_t* first = r + get_u16(r + 0x14);
    put_u32(first + 4, 0x7F8);  // an attribute longer than the record
  });
  ToolResult check = run_tool(check_args + v_.path());
  expect_told_damage_counted(check);
  EXPECT_EQ(check.exit_code, 1) << check.output;
  EXPECT_NE(check.output.find("⚠ MFT Record 1 is corrupt, but Mirror is valid."), std::string::npos) << check.output;

  ToolResult repair = run_tool(repair_args + v_.path());
  EXPECT_EQ(bytes_at(v_.mirror_offset() + rs, rs), good_mirror) << "the mirror's good copy was overwritten\n"
                                                                 << repair.output;
  EXPECT_EQ(bytes_at(v_.mft_offset() + rs, rs), good_mirror) << repair.output;
  EXPECT_EQ(repair.exit_code, 0) << repair.output;
  EXPECT_EQ(run_tool(check_args + v_.path()).exit_code, 0);
  EXPECT_EQ(v_.mount_check(), "");
}

}  // namespace
}  // namespace ntfsmend_test
