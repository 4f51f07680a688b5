// A volume filled as a used one is (a file fragmented over extension records, sparse and compressed
// files, named streams, a folder of 600 files, hard links, all written through ntfs-3g): healthy, it
// checks clean; damaged, the check finds it and a repair either mends it so that every file reads
// its own bytes by its own name, or leaves the dirty flag set and says so.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "guest/ntfsmend/attribute_walk.hpp"
#include "guest/ntfsmend/mapping_pairs.hpp"
#include "guest/ntfsmend/mst_fixups.hpp"
#include "guest/ntfsmend/ntfs_bytes.hpp"
#include "ntfs_test_image.hpp"
#include "told_damage.hpp"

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
  expect_told_damage_counted(check);
  EXPECT_EQ(check.exit_code, 1) << check.output;
  EXPECT_NE(check.output.find("entry chain of"), std::string::npos) << check.output;
  for (const char* extra : {"", "--aggressive "}) {
    ToolResult repair = run_tool(repair_args + std::string(extra) + v_.path());
    expect_told_damage_kept(repair);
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
  expect_told_damage_counted(check);
  EXPECT_EQ(check.exit_code, 1) << check.output;
  EXPECT_NE(check.output.find(GetParam().check_finds), std::string::npos) << check.output;
  ToolResult repair = run_tool(repair_args + v_.path());
  expect_told_damage_kept(repair);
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

// A low $MFT record that contradicts itself (sizes beyond its runs) never goes over its mirror copy;
// the sound mirror copy may take its place.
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
    const auto after = v.bytes();
    EXPECT_TRUE(std::equal(before.begin() + static_cast<long>(mirror),
                           before.begin() + static_cast<long>(mirror + v.record_size()),
                           after.begin() + static_cast<long>(mirror)))
        << "record " << record << ": the mirror's copy was overwritten\n" << repair.output;
    // The damaged record is either left (the flag kept) or replaced by the mirror's sound copy.
    const uint64_t original = v.mft_offset() + record * v.record_size();
    if (repair.exit_code == 0) {
      EXPECT_TRUE(std::equal(after.begin() + static_cast<long>(mirror),
                             after.begin() + static_cast<long>(mirror + v.record_size()),
                             after.begin() + static_cast<long>(original)))
          << "record " << record << " called clean while it differs from the mirror\n" << repair.output;
      EXPECT_EQ(v.mount_check(), "");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Damages, KeptDamage, ::testing::ValuesIn(kept),
                         [](const ::testing::TestParamInfo<Kept>& p) { return std::string(p.param.name); });

// Random flips of one to three bits in file records and index blocks, a seeded table of them: each is
// found (and then mended so that every file that read before the repair reads its own bytes by its
// own name, or left with the dirty flag set and words), or the check calls the volume clean and every
// file reads by its own name, each with its own bytes but the flipped record's own file: a flip in its
// data or in a size that stays consistent (the valid data length) is a file of other bytes that no
// check can tell from the first.
constexpr uint64_t flip_seed = 0x5eed0092;
constexpr int flips_per_part = 5, flip_parts = 8;

// "sha256 size path" of every file that reads whole through a read-only ntfs-3g mount, sorted; of a
// file past 32 MiB (the sparse one) its first MiB and the MiBs at 10 and 150 MiB.
std::vector<std::string> readable_files(TestVolume& v, std::string image = "") {
  if (image.empty()) image = v.path();
  const std::string script = v.file("list.py"), listed = v.file("list.txt"), mnt = v.file("listed");
  const std::string text =
      "import os, hashlib\n"
      "for root, dirs, files in os.walk('.'):\n"
      "    for n in files:\n"
      "        p = os.path.join(root, n)\n"
      "        try:\n"
      "            h = hashlib.sha256(); size = os.path.getsize(p)\n"
      "            with open(p, 'rb') as f:\n"
      "                if size > 32 << 20:\n"
      "                    for at in (0, 10 << 20, 150 << 20): f.seek(at); h.update(f.read(1 << 20))\n"
      "                else: h.update(f.read())\n"
      "            print(h.hexdigest(), size, p)\n"
      "        except OSError: pass\n";
  write_file(script, std::vector<uint8_t>(text.begin(), text.end()));
  // ntfs-3g mounts a volume whose $Volume record (the dirty flag) matches its mirror copy.
  std::vector<uint8_t> volume_record(v.record_size());
  const int fd = open(image.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_GE(fd, 0) << image;
  if (fd < 0) return {};
  const auto size = static_cast<ssize_t>(volume_record.size());
  EXPECT_EQ(pread(fd, volume_record.data(), volume_record.size(), static_cast<off_t>(v.mft_offset() + 3 * v.record_size())), size);
  EXPECT_EQ(pwrite(fd, volume_record.data(), volume_record.size(), static_cast<off_t>(v.mirror_offset() + 3 * v.record_size())), size);
  close(fd);
  unlink(listed.c_str());
  mkdir(mnt.c_str(), 0700);
  run_shell("ntfs-3g -o ro " + image + " " + mnt + " && (cd " + mnt + " && timeout 120 python3 " + script + " > " + listed +
            "); umount " + mnt + " || fusermount -u " + mnt);
  const auto bytes = read_file(listed);
  std::vector<std::string> lines;
  std::string line;
  for (uint8_t b : bytes) {
    if (b != '\n') {
      line += static_cast<char>(b);
      continue;
    }
    lines.push_back(line);
    line.clear();
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

struct Flip {
  std::string where;  // what was flipped, for the failure message
  std::function<void(TestVolume&)> inject;
  std::vector<std::string> own;  // the paths of the flipped record's file, by their ends
};

std::string path_of(const std::string& line) { return line.substr(line.find(" ./") + 1); }

// The lines but those of the paths that end so.
std::vector<std::string> but(const std::vector<std::string>& lines, const std::vector<std::string>& ends) {
  std::vector<std::string> rest;
  for (const auto& line : lines)
    if (std::none_of(ends.begin(), ends.end(), [&](const std::string& end) { return line.ends_with(end); }))
      rest.push_back(line);
  return rest;
}

std::vector<std::string> paths(const std::vector<std::string>& lines) {
  std::vector<std::string> all;
  for (const auto& line : lines) all.push_back(path_of(line));
  std::sort(all.begin(), all.end());
  return all;
}

// Flips n bits at random in [from, to) of bytes.
std::string flip_bits(std::mt19937_64& random, uint8_t* bytes, uint32_t from, uint32_t to, int n) {
  std::string said;
  for (int i = 0; i < n; ++i) {
    const uint32_t at = from + static_cast<uint32_t>(random() % (to - from));
    const int bit = static_cast<int>(random() % 8);
    bytes[at] = static_cast<uint8_t>(bytes[at] ^ 1 << bit);
    said += " byte " + std::to_string(at) + " bit " + std::to_string(bit);
  }
  return said;
}

Flip random_flip(std::mt19937_64& random) {
  static const char* const named[] = {"frag.bin", "sparse.bin", "comp",   "c.txt", "streams.txt",
                                      "large",    "l1",         "spread", nullptr, nullptr};
  const int bits = 1 + static_cast<int>(random() % 3);
  const uint64_t pick = random() % 14, draw = random();
  if (pick < 10) {
    // A file record: one of the named ones, or a file of the large folder or of the spread one.
    std::string name = named[pick] ? named[pick]
                       : pick == 8 ? "a rather long file name number " + std::string(3 - std::to_string(draw % 600).size(), '0') +
                                         std::to_string(draw % 600) + ".txt"
                                   : "s" + std::to_string(2 * (draw % 600) + 1);
    const uint64_t seed = random();
    std::vector<std::string> own{"/" + name};
    if (name == "l1") own = {"/l1", "/l2", "/l3"};
    return {"record of " + name, [name, bits, seed](TestVolume& v) {
              std::mt19937_64 r(seed);
              const uint64_t n = v.record_named(name.c_str());
              ASSERT_NE(n, 0u) << name;
              v.edit_mft_record(n, [&](uint8_t* record, uint32_t size) {
                const uint32_t used = std::min(get_u32(record + 0x18), size);
                printf("record %llu:%s\n", static_cast<unsigned long long>(n), flip_bits(r, record, 0, used, bits).c_str());
              });
            },
            own};
  }
  // An index block of a large folder, or the root's index root.
  const char* folder = pick < 12 ? "large" : "spread";
  const uint64_t block = draw % 8, seed = random();
  if (pick == 13 && draw % 2 == 0)
    return {"root's index root", [bits, seed](TestVolume& v) {
              std::mt19937_64 r(seed);
              v.edit_mft_record(5, [&](uint8_t* record, uint32_t size) {
                uint8_t* root = find_i30_attribute(record, size, attr_index_root, false);
                ASSERT_NE(root, nullptr);
                const uint32_t from = static_cast<uint32_t>(resident_value(root) - record);
                printf("record 5:%s\n", flip_bits(r, record, from, from + attr_value_length(root), bits).c_str());
              });
            },
            {}};
  return {std::string("index block ") + std::to_string(block) + " of " + folder, [folder, block, bits, seed](TestVolume& v) {
            std::mt19937_64 r(seed);
            const uint64_t at = index_block_offset(v, folder, block);
            const auto all = v.bytes();
            std::vector<uint8_t> bytes(all.begin() + static_cast<long>(at),
                                       all.begin() + static_cast<long>(at + index_block_size));
            ASSERT_EQ(post_read_fixup(bytes.data(), index_block_size, false), 0);
            ASSERT_EQ(memcmp(bytes.data(), "INDX", 4), 0);
            const uint32_t end = std::min<uint32_t>(24 + get_u32(bytes.data() + 28), index_block_size);
            printf("block at %llu:%s\n", static_cast<unsigned long long>(at), flip_bits(r, bytes.data(), 0, end, bits).c_str());
            ASSERT_EQ(pre_write_fixup(bytes.data(), index_block_size), 0);
            v.patch(at, bytes);
          },
          {}};
}

bool contains_all(const std::vector<std::string>& in, const std::vector<std::string>& these) {
  return std::includes(in.begin(), in.end(), these.begin(), these.end());
}

std::vector<std::string> common(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> both;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(both));
  return both;
}

class RandomFlips : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (!filled_volume_present()) GTEST_SKIP() << "filling the volume needs mkntfs, ntfs-3g over FUSE and python3";
  }
};

TEST_P(RandomFlips, AreFoundAndMendedOrKeptOrHarmless) {
  std::mt19937_64 random(flip_seed);
  std::vector<Flip> flips;
  for (int i = 0; i < flips_per_part * flip_parts; ++i) flips.push_back(random_flip(random));
  printf("seed 0x%llx, cases %d to %d\n", static_cast<unsigned long long>(flip_seed), GetParam() * flips_per_part,
         (GetParam() + 1) * flips_per_part - 1);
  std::vector<std::string> original;
  int found = 0, mended = 0, harmless = 0, other_bytes = 0;
  for (int i = GetParam() * flips_per_part; i < (GetParam() + 1) * flips_per_part; ++i) {
    SCOPED_TRACE("case " + std::to_string(i) + ": " + flips[i].where);
    TestVolume v(true);
    if (original.empty()) original = readable_files(v);
    ASSERT_FALSE(original.empty());
    flips[i].inject(v);
    ToolResult check = run_tool(check_args + v.path());
    expect_told_damage_counted(check);
    if (check.exit_code == 0) {
      const auto now = readable_files(v);
      EXPECT_TRUE(paths(now) == paths(original)) << "called clean, but a file is gone or unreadable\n" << check.output;
      EXPECT_TRUE(but(now, flips[i].own) == but(original, flips[i].own))
          << "called clean, but another file reads otherwise\n" << check.output;
      ++(now == original ? harmless : other_bytes);
      continue;
    }
    EXPECT_EQ(check.exit_code, 1) << check.output;
    // The damaged volume, whose files are read only when a repair mends it.
    const std::string damaged = v.file("damaged.img");
    ASSERT_EQ(run_shell("cp --sparse=always " + v.path() + " " + damaged).exit_code, 0);
    ToolResult repair = run_tool(repair_args + v.path());
    expect_told_damage_kept(repair);
    if (repair.exit_code == 0) {
      ++mended;
      EXPECT_FALSE(volume_flags(v) & 1) << repair.output;
      // The files that read their own bytes by their own names before the repair still do.
      EXPECT_TRUE(contains_all(readable_files(v), common(readable_files(v, damaged), original)))
          << "a file that read before the repair no longer reads by its name\n" << repair.output;
    } else {
      ++found;
      EXPECT_NE(repair.output.find("⚠"), std::string::npos) << "no words\n" << repair.output;
      EXPECT_EQ(repair.output.find("✓ Volume is marked as clean"), std::string::npos) << repair.output;
      if (repair.output.find("nothing was changed") == std::string::npos) {
        EXPECT_TRUE(volume_flags(v) & 1) << "the dirty flag was cleared\n" << repair.output;
      }
    }
  }
  printf("found and kept %d, found and mended %d, clean and harmless %d, clean with the file's own bytes changed %d\n",
         found, mended, harmless, other_bytes);
}

INSTANTIATE_TEST_SUITE_P(Seeded, RandomFlips, ::testing::Range(0, flip_parts));

}  // namespace
}  // namespace ntfsmend_test
