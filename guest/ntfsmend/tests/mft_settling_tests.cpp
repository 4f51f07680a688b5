// Records that are in use while the $MFT bitmap calls them free, orphans, lost+found, damage that hides
// files (torn index blocks, zeroed records, index entries of freed records, a torn record 0) and writes
// near the end of the volume, on volumes filled through ntfs-3g and lying inside a larger image whose
// bytes after the volume are guards. Each damage is repaired so that ntfs-3g lists every file with its
// content, or the repair keeps what it cannot place and does not call the volume clean, or it is refused
// and the volume left as it was. No file that ntfs-3g could read before the repair is lost or changed,
// the guards never change and the rollback is exact.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <unistd.h>

#include "guest/ntfsmend/attribute_walk.hpp"
#include "guest/ntfsmend/mapping_pairs.hpp"
#include "guest/ntfsmend/mst_fixups.hpp"
#include "guest/ntfsmend/ntfs_bytes.hpp"
#include "ntfs_test_image.hpp"
#include "told_damage.hpp"

namespace ntfsmend_test {
namespace {

using namespace ntfsmend;

const char* const check_args = "-n --fix-mft --rebuild-index ";
const char* const repair_args = "-y --fix-mft --rebuild-index --recover-orphans ";
constexpr size_t guard_size = 65536;
constexpr uint8_t guard_byte = 0xA5;

// A chain whose records lie in the reverse of its order (cf < cx < cy), a file whose many streams live
// in extension records that carry no name of their own, a folder whose streams push its index root into
// an extension record, and a folder whose index needs blocks. Every name sorts before lost+found, which
// a repair can then add at the end of the root's index.
const char* const fill_commands =
    "echo deep > cf && mkdir cx cy && mv cf cx/ && mv cx cy/ && echo streams > fstreams && "
    "python3 -c \"import os\nfor i in range(40): os.setxattr('fstreams', 'user.s%02d' % i, bytes([65 + i % 26]) * 300)\" && "
    "mkdir dfolder && "
    "python3 -c \"import os\nfor i in range(60): os.setxattr('dfolder', 'user.s%02d' % i, bytes([65 + i % 26]) * 300)\" && "
    "for i in 1 2 3; do echo inside$i > dfolder/f$i.txt; done && "
    "mkdir dmany && for i in $(seq 100 199); do echo many$i > dmany/name-$i.txt; done";

void clear_in_use(uint8_t* r, uint32_t) { put_u16(r + 0x16, static_cast<uint16_t>(get_u16(r + 0x16) & ~1)); }

// Deletes a record as a crash might leave it: not in use and free in the $MFT bitmap, still listed.
void free_record(TestVolume& v, uint64_t n) {
  ASSERT_NE(n, 0u);
  v.edit_mft_record(n, clear_in_use);
  v.set_bit_of(0, n, false, attr_bitmap);
}

std::vector<uint8_t> record_in(const std::vector<uint8_t>& all, TestVolume& v, uint64_t n) {
  return std::vector<uint8_t>(all.begin() + static_cast<long>(v.mft_offset() + n * v.record_size()),
                              all.begin() + static_cast<long>(v.mft_offset() + (n + 1) * v.record_size()));
}

std::vector<uint8_t> raw_record(TestVolume& v, uint64_t n) { return record_in(v.bytes(), v, n); }

// The extension records of a base record, found by their base reference.
std::vector<uint64_t> extensions_of(TestVolume& v, uint64_t base) {
  const auto all = v.bytes();
  std::vector<uint64_t> found;
  for (uint64_t n = 16; n < 256; ++n) {
    auto r = record_in(all, v, n);
    if (post_read_fixup(r.data(), v.record_size(), false) == 0 && has_file_magic(r.data()) &&
        (record_base_reference(r.data()) & reference_record_mask) == base)
      found.push_back(n);
  }
  return found;
}

// Restart pages that say the volume was shut down cleanly: a repair clears such a log.
void write_clean_restart_pages(TestVolume& v) {
  constexpr uint32_t page = 4096;
  std::vector<uint8_t> restart(page, 0);
  std::memcpy(restart.data(), "RSTR", 4);
  put_u32(&restart[16], page);
  put_u32(&restart[20], page);
  put_u16(&restart[24], 48);
  put_u16(&restart[28], 1);
  uint8_t* area = &restart[48];
  put_u16(area + 8, 1);
  put_u16(area + 12, 0xFFFF);  // no client in use
  put_u16(area + 14, 0x0002);  // clean
  put_u32(area + 16, 44);
  put_u16(area + 20, 64);
  put_u16(area + 22, 64);
  put_u16(area + 38, 64);
  v.patch(v.data_offset_of(2, 0), restart);
  v.patch(v.data_offset_of(2, page), restart);
}

// Stretches the $LogFile's run so that it ends two clusters past the volume's last cluster.
void stretch_log_past_the_volume(TestVolume& v) {
  write_clean_restart_pages(v);
  const uint64_t clusters = (v.backup_boot_offset() / 512) / (v.cluster_size() / 512);
  v.edit_mft_record(2, [clusters](uint8_t* r, uint32_t size) {
    uint8_t* data = find_attribute(r, size, attr_data, true, 0);
    ASSERT_NE(data, nullptr);
    uint8_t* runs = data + attr_mapping_pairs_offset(data);
    const int length_size = runs[0] & 0x0F, offset_size = runs[0] >> 4;
    ASSERT_EQ(runs[1 + length_size + offset_size], 0) << "the log is expected in one run";
    int64_t lcn = 0;
    for (int i = offset_size - 1; i >= 0; --i) lcn = lcn << 8 | runs[1 + length_size + i];
    const uint64_t length = clusters + 2 - static_cast<uint64_t>(lcn);
    const uint8_t stretched[8] = {0x33, uint8_t(length), uint8_t(length >> 8), uint8_t(length >> 16),
                                  uint8_t(lcn), uint8_t(lcn >> 8), uint8_t(lcn >> 16), 0};
    ASSERT_GE(attr_length(data) - attr_mapping_pairs_offset(data), sizeof stretched);
    std::memcpy(runs, stretched, sizeof stretched);
  });
}

// Clears the $MFT bitmap bits of the files named in a folder, as a crash that freed them in the bitmap
// only would leave them.
void clear_bits_of_files_in(TestVolume& v, uint64_t folder) {
  constexpr uint64_t records = 512;
  const auto all = v.bytes();
  const uint64_t at = v.data_offset_of(0, 0, attr_bitmap);
  std::vector<uint8_t> bits(all.begin() + static_cast<long>(at), all.begin() + static_cast<long>(at + records / 8));
  for (uint64_t n = 16; n < records && v.mft_offset() + (n + 1) * v.record_size() <= all.size(); ++n) {
    auto r = record_in(all, v, n);
    if (post_read_fixup(r.data(), v.record_size(), false) != 0 || !has_file_magic(r.data())) continue;
    uint8_t* name = find_attribute(r.data(), v.record_size(), attr_file_name, false, 0);
    if (name && (get_u64(resident_value(name)) & reference_record_mask) == folder)
      bits[n / 8] = static_cast<uint8_t>(bits[n / 8] & ~(1 << (n % 8)));
  }
  v.patch(at, bits);
}

// The byte offset of a folder's $I30 index block at a VCN.
uint64_t index_block_at(TestVolume& v, uint64_t folder, uint64_t vcn = 0) {
  auto r = raw_record(v, folder);
  EXPECT_EQ(post_read_fixup(r.data(), v.record_size(), false), 0);
  const uint8_t* allocation = find_i30_attribute(r.data(), v.record_size(), attr_index_allocation, true);
  EXPECT_NE(allocation, nullptr) << "the folder has no index blocks";
  int64_t lcn = 0;
  bool sparse = false;
  if (!allocation || vcn_to_lcn(allocation, vcn, &lcn, &sparse) != 0) return 0;
  return static_cast<uint64_t>(lcn) * v.cluster_size();
}

// Points a file's data at the clusters of another's: both claim them.
void cross_link(TestVolume& v, const char* file, const char* owner) {
  const uint64_t lcn = v.data_offset_of(v.record_named(owner), 0) / v.cluster_size();
  ASSERT_LT(lcn, uint64_t{1} << 23);
  const uint32_t cluster_size = v.cluster_size();
  v.edit_mft_record(v.record_named(file), [lcn, cluster_size](uint8_t* r, uint32_t size) {
    uint8_t* data = find_attribute(r, size, attr_data, true, 0);
    ASSERT_NE(data, nullptr);
    const uint64_t clusters = attr_allocated_size(data) / cluster_size;
    ASSERT_GT(clusters, 0u);
    ASSERT_LT(clusters, 128u);
    const uint8_t runs[6] = {0x31, uint8_t(clusters), uint8_t(lcn), uint8_t(lcn >> 8), uint8_t(lcn >> 16), 0};
    ASSERT_GE(attr_length(data) - attr_mapping_pairs_offset(data), sizeof runs);
    std::memcpy(data + attr_mapping_pairs_offset(data), runs, sizeof runs);
  });
}

// The files ntfs-3g lists, by path, from "sha256  path" lines.
std::map<std::string, std::string> by_path(const std::string& listing) {
  std::map<std::string, std::string> files;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    const auto gap = line.find("  ");
    if (gap != std::string::npos) files[line.substr(gap + 2)] = line.substr(0, gap);
  }
  return files;
}

// A listing in the order ntfs-3g's is given, by path.
std::string sorted_by_path(const std::string& listing) {
  std::string sorted;
  for (const auto& [path, hash] : by_path(listing)) sorted += hash + "  " + path + "\n";
  return sorted;
}

std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

enum class Verdict {
  repaired,  // clean, every file where it belongs
  kept,      // what the repair cannot place stays as it is: not clean, and the next check finds it again
  refused,   // nothing written
  failed,
};

struct Damage {
  const char* name;
  std::function<void(TestVolume&)> inject;
  const char* check_finds;
  Verdict verdict;
  const char* repair_says;
  // "from|to": files that live at another path after the repair; "from|": files that were no longer
  // readable once damaged and are gone after it.
  std::vector<std::string> moved;
  int check_exit = 1;
  const char* fill = "";  // more files for this case
};

const Damage damages[] = {
    // Resurrections are decided for the whole chain before anything is judged stale.
    {"chain_bits_cleared_in_reverse_order",
     [](TestVolume& v) {
       for (const char* name : {"cf", "cx", "cy"}) v.set_bit_of(0, v.record_named(name), false, attr_bitmap);
     },
     "DRY RUN: Would update MFT Bitmap", Verdict::repaired, "✓ MFT Bitmap updated successfully.", {}},
    // A base record whose name lives in an extension record, and extension records with no name: each
    // follows the record it hangs from.
    {"streams_file_bits_cleared",
     [](TestVolume& v) {
       // ntfs-3g moves the file's name out of its base record too: the base carries no name of its own.
       const uint64_t named = v.record_named("fstreams");
       ASSERT_NE(named, 0u);
       auto r = raw_record(v, named);
       ASSERT_EQ(post_read_fixup(r.data(), v.record_size(), false), 0);
       const uint64_t base = record_base_reference(r.data()) & reference_record_mask;
       ASSERT_NE(base, 0u) << "the name stayed in the base record";
       const auto extensions = extensions_of(v, base);
       ASSERT_FALSE(extensions.empty()) << "the streams did not move to extension records";
       v.set_bit_of(0, base, false, attr_bitmap);
       for (uint64_t n : extensions) v.set_bit_of(0, n, false, attr_bitmap);
     },
     "DRY RUN: Would update MFT Bitmap", Verdict::repaired, "✓ MFT Bitmap updated successfully.", {}},
    // A folder whose bit is clear is still the parent of its files: they are no orphans.
    {"folder_bit_cleared",
     [](TestVolume& v) { v.set_bit_of(0, v.record_named("keep"), false, attr_bitmap); },
     "DRY RUN: Would update MFT Bitmap", Verdict::repaired, "  ✓ No orphan files found", {}},
    // lost+found is made only in a record that reads as free, never in $Quota (record 24).
    {"quota_bit_cleared_with_orphans",
     [](TestVolume& v) {
       v.set_bit_of(0, 24, false, attr_bitmap);
       const uint64_t keep = v.record_named("keep");
       v.edit_mft_record(keep, clear_in_use);
       v.set_bit_of(0, keep, false, attr_bitmap);
     },
     "  Total orphan files: 2", Verdict::repaired, "  Recovered 2/2 orphan files to lost+found",
     {"./keep/child.txt|./lost+found/child.txt", "./keep/small.txt|./lost+found/small.txt"}},
    // A record with no name and no base record: nothing proves it stale or live.
    {"nameless_record_bit_cleared",
     [](TestVolume& v) {
       const uint64_t child = v.record_named("child.txt");
       v.edit_mft_record(child, [](uint8_t* r, uint32_t size) {
         uint8_t* name = find_attribute(r, size, attr_file_name, false, 0);
         ASSERT_NE(name, nullptr);
         put_u32(name, 0x40);
       });
       v.set_bit_of(0, child, false, attr_bitmap);
     },
     "no record proves where it belongs", Verdict::refused, "⚠ Repair refused", {}},
    // Clearing the journal must not write the clusters past the volume (the backup boot sector).
    {"log_run_past_the_volume", stretch_log_past_the_volume, "lies outside the volume", Verdict::failed,
     "lies outside the volume: not written", {}},
    // A folder gone, its files free in the bitmap, and a name that sorts after lost+found in the root:
    // lost+found goes where its name sorts, and the files into it.
    {"orphans_linked_before_a_later_name",
     [](TestVolume& v) {
       const uint64_t keep = v.record_named("keep");
       clear_bits_of_files_in(v, keep);
       free_record(v, keep);
     },
     "DRY RUN: Would recover 2 orphan files", Verdict::repaired, "  Recovered 2/2 orphan files to lost+found",
     {"./keep/child.txt|./lost+found/child.txt", "./keep/small.txt|./lost+found/small.txt"}, 1,
     " && echo last > zz.txt"},
    // A hundred orphans: lost+found takes those it has room for, the others stay allocated.
    {"orphans_beyond_lost_found_stay",
     [](TestVolume& v) {
       const uint64_t dmany = v.record_named("dmany");
       clear_bits_of_files_in(v, dmany);
       free_record(v, dmany);
     },
     "DRY RUN: Would recover ", Verdict::kept, "its folder is gone: kept as an orphan", {}},
    // A torn index block hides a hundred names: found, and left for a rebuild of the index.
    {"index_block_torn",
     [](TestVolume& v) {
       const uint64_t block = index_block_at(v, v.record_named("dmany"));
       ASSERT_NE(block, 0u);
       auto bytes = v.bytes();
       v.patch(block + 1022, {static_cast<uint8_t>(bytes[block + 1022] ^ 0x5A)});
     },
     "index block 0 is damaged: the names in it are hidden", Verdict::kept,
     "index blocks are damaged: the names in them stay hidden", {}},
    // A zeroed folder and a zeroed file: the folder's files go to lost+found, the dead entries go.
    {"zeroed_records",
     [](TestVolume& v) {
       for (const char* name : {"keep", "alpha.txt"})
         v.patch(v.mft_offset() + v.record_named(name) * v.record_size(), std::vector<uint8_t>(v.record_size(), 0));
     },
     "all zeros, though the $MFT bitmap says it is in use", Verdict::repaired, "  Recovered 2/2 orphan files to lost+found",
     {"./keep/child.txt|./lost+found/child.txt", "./keep/small.txt|./lost+found/small.txt", "./alpha.txt|"}},
    // Beside a torn record the $MFT may be read wrongly: a zeroed record is reported and keeps its bit.
    {"zeroed_record_beside_a_torn_one",
     [](TestVolume& v) {
       v.patch(v.mft_offset() + v.record_named("alpha.txt") * v.record_size(), std::vector<uint8_t>(v.record_size(), 0));
       const uint64_t beta = v.mft_offset() + v.record_named("beta.txt") * v.record_size();
       v.patch(beta + 510, {static_cast<uint8_t>(v.bytes()[beta + 510] ^ 0x5A)});
     },
     "all zeros, though the $MFT bitmap says it is in use; kept (the scan met damage)", Verdict::kept,
     "all zeros, though the $MFT bitmap says it is in use; kept (the scan met damage)", {}},
    {"index_entry_of_a_freed_record",
     [](TestVolume& v) { free_record(v, v.record_named("gamma.txt")); },
     "DRY RUN: Would remove index entries pointing to free MFT records from record 5", Verdict::repaired,
     "[FIX] Removed index entries pointing to free MFT records from record 5", {"./gamma.txt|"}},
    // The folder's index root lies in an extension record.
    {"index_root_in_an_extension_record",
     [](TestVolume& v) { free_record(v, v.record_named("f2.txt")); },
     "DRY RUN: Would remove index entries pointing to free MFT records", Verdict::repaired,
     "[FIX] Removed index entries pointing to free MFT records", {"./dfolder/f2.txt|"}},
    // The folders' sequence numbers moved on, but their indexes (one held by an extension record) still
    // list the files: no orphans, each file in one folder.
    {"folder_sequences_differ_from_the_names",
     [](TestVolume& v) {
       for (const char* file : {"child.txt", "f1.txt"})
         v.edit_mft_record(v.record_named(file), [](uint8_t* r, uint32_t size) {
           uint8_t* name = find_attribute(r, size, attr_file_name, false, 0);
           ASSERT_NE(name, nullptr);
           uint8_t* parent = resident_value(name);
           put_u64(parent, get_u64(parent) + (uint64_t{1} << 48));
         });
     },
     "  ✓ No orphan files found", Verdict::repaired, "  ✓ No orphan files found", {}, 0},
    // A misdirected write: a sound block lies at another block's place and hides the names of its own.
    {"index_block_at_the_wrong_vcn",
     [](TestVolume& v) {
       const uint64_t dmany = v.record_named("dmany");
       const uint64_t block = index_block_at(v, dmany, 0), other = index_block_at(v, dmany, 4096 / v.cluster_size());
       ASSERT_NE(block, 0u);
       ASSERT_NE(other, 0u);
       auto bytes = v.bytes();
       v.patch(block, std::vector<uint8_t>(bytes.begin() + static_cast<long>(other),
                                           bytes.begin() + static_cast<long>(other + 4096)));
     },
     "index block 0 holds the block of VCN", Verdict::kept, "the names of its own place are hidden", {}},
    // One flipped high bit in a folder's index allocation size: nothing may walk that far.
    {"index_allocation_size_bit_flipped",
     [](TestVolume& v) {
       v.edit_mft_record(v.record_named("dmany"), [](uint8_t* r, uint32_t size) {
         uint8_t* allocation = find_i30_attribute(r, size, attr_index_allocation, true);
         ASSERT_NE(allocation, nullptr);
         put_u64(allocation + 0x30, get_u64(allocation + 0x30) | uint64_t{1} << 62);
       });
     },
     "the index allocation's data size", Verdict::kept, "the index allocation's data size", {}},
    // A hard link in a freed folder: that name goes to lost+found, the one in a live folder stays.
    {"hard_link_in_a_freed_folder", [](TestVolume& v) { free_record(v, v.record_named("hdead")); },
     "  Total orphan files: 1", Verdict::repaired, "  Recovered 1/1 orphan files to lost+found",
     {"./hdead/one.txt|./lost+found/one.txt"}, 1,
     " && mkdir hdead && echo linked > hdead/one.txt && ln hdead/one.txt hlink.txt"},
    // Files with short DOS names beside their long ones are recovered under the long names.
    {"orphans_with_dos_names", [](TestVolume& v) { free_record(v, v.record_named("dosdir")); },
     "  Total orphan files: 5", Verdict::repaired, "  Recovered 5/5 orphan files to lost+found",
     {"./dosdir/longname-1.txt|./lost+found/longname-1.txt", "./dosdir/longname-2.txt|./lost+found/longname-2.txt",
      "./dosdir/longname-3.txt|./lost+found/longname-3.txt", "./dosdir/longname-4.txt|./lost+found/longname-4.txt",
      "./dosdir/longname-5.txt|./lost+found/longname-5.txt"},
     1,
     " && mkdir dosdir && for i in 1 2 3 4 5; do echo dos$i > dosdir/longname-$i.txt || exit 1; done && "
     "python3 -c \"import os\nfor i in range(1, 6): os.setxattr('dosdir/longname-%d.txt' % i, "
     "'system.ntfs_dos_name', b'LONGNA~%d.TXT' % i)\""},
    // Two files claiming one cluster: the check names both and the repair leaves them to chkdsk.
    {"cross_linked_clusters", [](TestVolume& v) { cross_link(v, "cb.bin", "ca.bin"); },
     "is claimed twice, by record", Verdict::kept, "clusters are cross-linked", {}, 1,
     " && python3 -c \"open('ca.bin', 'wb').write(bytes(range(256)) * 32)\" && cp ca.bin cb.bin"},
    // A torn record 0 with a sound mirror: every phase finds the $MFT through the mirror's copy.
    {"mft_record_0_torn",
     [](TestVolume& v) {
       auto bytes = v.bytes();
       v.patch(v.mft_offset() + 510, {static_cast<uint8_t>(bytes[v.mft_offset() + 510] ^ 0x5A)});
     },
     "⚠ MFT Record 0 is corrupt, but Mirror is valid.", Verdict::repaired, "Restoring MFT Record 0 from Mirror...", {}},
};

class SettleRepair : public ::testing::TestWithParam<Damage> {
 protected:
  void SetUp() override {
    if (!volume_tools_present() || !have_tool("ntfs-3g") || !have_tool("python3") ||
        access("/dev/fuse", R_OK | W_OK) != 0)
      GTEST_SKIP() << "needs mkntfs, ntfs-3g, python3 and FUSE";
  }
};

TEST_P(SettleRepair, RepairsOrRefusesAndNeverWritesPastTheVolume) {
  const Damage& d = GetParam();
  TestVolume v;
  ASSERT_EQ(v.in_mount(std::string(fill_commands) + d.fill), "");
  std::string error;
  std::string files = v.live_files(&error);
  ASSERT_EQ(error, "");
  const auto written = by_path(files);
  for (const std::string& move : d.moved) {
    auto bar = move.find('|');
    auto at = files.find(move.substr(0, bar));
    ASSERT_NE(at, std::string::npos) << files;
    if (bar + 1 == move.size()) files.erase(files.rfind('\n', at) + 1, files.find('\n', at) - files.rfind('\n', at));
    else files.replace(at, bar, move.substr(bar + 1));
  }
  d.inject(v);
  const auto readable = by_path(v.live_files(&error, true));
  // The volume inside a larger image: the bytes after it are not the volume's.
  auto image = v.bytes();
  const size_t volume_end = image.size();
  image.insert(image.end(), guard_size, guard_byte);
  write_file(v.path(), image);
  const auto damaged = v.bytes();
  const std::vector<uint8_t> tail(damaged.begin() + static_cast<long>(v.backup_boot_offset()), damaged.end());

  ToolResult check = run_tool(check_args + v.path());
  expect_told_damage_counted(check);
  EXPECT_EQ(check.exit_code, d.check_exit) << check.output;
  EXPECT_NE(check.output.find(d.check_finds), std::string::npos) << check.output;
  EXPECT_TRUE(v.bytes() == damaged) << "a check must not write";

  const std::string undo = v.file("repair.undo");
  ToolResult repair = run_tool(repair_args + std::string("--undo-file ") + undo + " " + v.path());
  EXPECT_NE(repair.output.find(d.repair_says), std::string::npos) << repair.output;
  const auto after = v.bytes();
  ASSERT_EQ(after.size(), damaged.size());
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), after.begin() + static_cast<long>(v.backup_boot_offset())))
      << "the backup boot sector or the bytes after the volume changed";
  switch (d.verdict) {
    case Verdict::repaired: {
      EXPECT_EQ(repair.exit_code, 0) << repair.output;
      EXPECT_NE(repair.output.find("✓ Volume is marked as clean"), std::string::npos) << repair.output;
      ToolResult recheck = run_tool(check_args + v.path());
      EXPECT_EQ(recheck.exit_code, 0) << recheck.output;
      EXPECT_EQ(v.live_files(&error), sorted_by_path(files));
      EXPECT_EQ(error, "");
      break;
    }
    case Verdict::kept: {
      EXPECT_EQ(repair.exit_code, 1) << repair.output;
      EXPECT_EQ(repair.output.find("✓ Volume is marked as clean"), std::string::npos) << repair.output;
      ToolResult recheck = run_tool(check_args + v.path());
      EXPECT_EQ(recheck.exit_code, 1) << recheck.output;
      EXPECT_NE(recheck.output.find(d.check_finds), std::string::npos) << recheck.output;
      break;
    }
    case Verdict::refused:
      EXPECT_EQ(repair.exit_code, 1) << repair.output;
      EXPECT_TRUE(after == damaged) << "a refused repair changed the volume";
      break;
    case Verdict::failed:
      EXPECT_NE(repair.exit_code, 0) << repair.output;
      EXPECT_EQ(repair.output.find("✓ Volume is marked as clean"), std::string::npos) << repair.output;
      break;
  }
  EXPECT_EQ(volume_end + guard_size, after.size());
  // No file that could be read before the repair is lost or changed; every file read after it holds
  // what was written to it, where it was or moved.
  const auto repaired = by_path(v.live_files(&error, true));
  for (const auto& [path, hash] : readable) {
    auto it = repaired.find(path);
    EXPECT_TRUE(it != repaired.end() && it->second == hash) << path << " was lost or changed by the repair";
  }
  for (const auto& [path, hash] : repaired) {
    bool known = written.count(path) && written.at(path) == hash;
    for (auto it = written.begin(); !known && it != written.end(); ++it)
      known = base_name(it->first) == base_name(path) && it->second == hash;
    EXPECT_TRUE(known) << path << " holds what was never written to it";
  }

  ToolResult rollback = run_tool("--undo " + undo + " " + v.path());
  EXPECT_EQ(rollback.exit_code, 0) << rollback.output;
  EXPECT_TRUE(v.bytes() == damaged) << "rollback is not byte-exact";
}

INSTANTIATE_TEST_SUITE_P(Damages, SettleRepair, ::testing::ValuesIn(damages),
                         [](const ::testing::TestParamInfo<Damage>& p) { return std::string(p.param.name); });

// lost+found never takes $Quota's record, whose bit alone says free: the record itself is in use.
TEST(LostAndFound, TakesOnlyARecordThatReadsFree) {
  if (!volume_tools_present()) GTEST_SKIP() << "mkntfs is not installed";
  TestVolume v;
  const auto quota = raw_record(v, 24);
  v.set_bit_of(0, 24, false, attr_bitmap);
  const uint64_t keep = v.record_named("keep");
  v.edit_mft_record(keep, clear_in_use);
  v.set_bit_of(0, keep, false, attr_bitmap);
  ToolResult r = run_tool(repair_args + v.path());
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output.find("Created lost+found directory (MFT 24)"), std::string::npos) << r.output;
  EXPECT_TRUE(raw_record(v, 24) == quota) << "$Quota's record was overwritten";
  EXPECT_TRUE(v.bit_of(0, 24, attr_bitmap)) << "$Quota's record is in use: its bit is set again";
}

// A volume made by mkntfs with thousands of files written through ntfs-3g checks clean with every phase
// on but the security descriptor cleanup. That phase counts every unused security id from 1 to the
// largest in use as an issue, and ids below 256 are never used: with it the same volume is not clean.
TEST(HealthyVolume, ManyFilesCheckClean) {
  if (!have_tool("mkntfs") || !have_tool("ntfs-3g") || access("/dev/fuse", R_OK | W_OK) != 0)
    GTEST_SKIP() << "needs mkntfs, ntfs-3g and FUSE";
  char pattern[] = "/tmp/ntfsmend-healthy-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern, image = dir + "/volume.img", mnt = dir + "/mnt";
  ToolResult made = run_shell("truncate -s 64M " + image + " && mkntfs -F -Q -q " + image + " && mkdir " + mnt +
                              " && ntfs-3g " + image + " " + mnt);
  ASSERT_EQ(made.exit_code, 0) << made.output;
  ToolResult filled = run_shell("cd " + mnt + " && for d in $(seq 0 49); do mkdir d$d && for f in $(seq 0 99); do "
                                "echo $d.$f > d$d/file$f.dat || exit 1; done || exit 1; done");
  ToolResult unmounted = run_shell("umount " + mnt + " || fusermount -u " + mnt);
  EXPECT_EQ(filled.exit_code, 0) << filled.output;
  EXPECT_EQ(unmounted.exit_code, 0) << unmounted.output;
  const std::string phases = "-n --replay-log --fix-mft --rebuild-index --rebuild-bitmap --fix-sparse ";
  ToolResult check = run_tool(phases + image);
  EXPECT_EQ(check.exit_code, 0) << check.output;
  EXPECT_NE(check.output.find("✓ All checks completed successfully"), std::string::npos) << check.output;
  ToolResult with_sd = run_tool(phases + "--sd-cleanup " + image);
  EXPECT_EQ(with_sd.exit_code, 1) << with_sd.output;
  EXPECT_NE(with_sd.output.find("Potentially orphaned security descriptors: 255"), std::string::npos) << with_sd.output;
  run_shell("rm -rf " + dir);
}

}  // namespace
}  // namespace ntfsmend_test
