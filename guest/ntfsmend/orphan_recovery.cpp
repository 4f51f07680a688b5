/*
 * Finds in-use MFT records whose names point to folders that are gone, and links them into
 * lost+found or, failing that, the root directory. recover_orphans scans the records and collects
 * candidates, choose_target then finds or creates the destination, and link_into_directory adds
 * the index entries and rewrites the orphan. Index entries reach the disk before the orphan's own
 * record does. Dry runs and runs without fix_mft stop after the scan and its report.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "guest/ntfsmend/attribute_content.hpp"
#include "guest/ntfsmend/attribute_walk.hpp"
#include "guest/ntfsmend/damage_registry.hpp"
#include "guest/ntfsmend/device_io.hpp"
#include "guest/ntfsmend/index_growth.hpp"
#include "guest/ntfsmend/lost_found_record.hpp"
#include "guest/ntfsmend/mft_allocation.hpp"
#include "guest/ntfsmend/mft_bitmap.hpp"
#include "guest/ntfsmend/mst_fixups.hpp"
#include "guest/ntfsmend/ntfs_bytes.hpp"
#include "guest/ntfsmend/orphan_links.hpp"
#include "guest/ntfsmend/phase_volume.hpp"
#include "guest/ntfsmend/phases.hpp"
#include "guest/ntfsmend/read_back.hpp"
#include "guest/ntfsmend/volume_geometry.hpp"

namespace ntfsmend {
namespace {

// Bounds the buffer that load_upcase allocates from a size field read off the volume.
constexpr uint64_t max_upcase_bytes = 1048576;
constexpr size_t max_orphans = 10000;
// Counted in bytes. It bounds the bitmap buffer in choose_target and keeps its size within int,
// which the comparison with the read result relies on.
constexpr uint64_t max_mft_bitmap = 134217727;

constexpr uint8_t dos_namespace = 2;

// One record to be relinked. The parent and name fields come from the first link and serve the
// printed list; the linking itself works from links, where each value still carries its own old
// parent.
struct Orphan {
  uint64_t record;
  uint64_t parent;
  uint64_t size;
  bool directory;
  std::string name;
  // The $FILE_NAME values it is linked by: its names whose folders are gone, short DOS names aside.
  std::vector<std::vector<uint8_t>> links;
};

// A bit beyond the end of the bitmap reads as clear, so a caller that treats clear as free must
// bound n itself.
bool bit_set(const std::vector<uint8_t>& bits, uint64_t n) { return n / 8 < bits.size() && (bits[n / 8] >> (n % 8) & 1); }

// Every usable $FILE_NAME value of a record, and the size of its data; false without a name.
bool describe(uint8_t* record, uint32_t size, std::vector<std::vector<uint8_t>>* names, uint64_t* data_size) {
  // A $FILE_NAME value has 66 fixed bytes before its characters, so shorter values are dropped and
  // later code may read the length at byte 64 and the namespace at byte 65. Values are copied out,
  // which keeps them valid after the record buffer is reused. The size comes from the unnamed data
  // attribute; named streams do not count.
  names->clear();
  *data_size = 0;
  AttributeWalk walk = attribute_walk_begin(record, size);
  while (uint8_t* a = next_attribute(walk)) {
    if (attr_type(a) == attr_file_name && !attr_is_non_resident(a) && attr_value_length(a) >= 66) {
      const uint8_t* v = resident_value(a);
      names->emplace_back(v, v + attr_value_length(a));
    } else if (attr_type(a) == attr_data && attr_name_length(a) == 0) {
      *data_size = attr_is_non_resident(a) ? attr_data_size(a) : attr_value_length(a);
    }
  }
  return !names->empty();
}

// The name in a $FILE_NAME value, for the orphan list.
std::string display_name(const std::vector<uint8_t>& key) {
  std::string name;
  // Limits the stored length to the characters that are really there: an 86-byte key gives 86 / 2
  // - 33 = 10 units, whatever byte 64 says. The key must have at least 66 bytes or the subtraction
  // wraps; describe ensures that for its values.
  const uint32_t units = std::min<uint32_t>(key[64], static_cast<uint32_t>(key.size()) / 2 - 33);
  for (uint32_t i = 0; i < units && name.size() < 255; ++i) {
    uint16_t c = get_u16(key.data() + 66 + 2 * i);
    name.push_back(c > 0x7F ? '?' : static_cast<char>(c));
  }
  return name;
}

// The directory named lost+found in the root node of the root's index; 0 when there is none.
uint64_t find_lost_found(uint8_t* root, uint32_t size) {
  // Walks the resident entries by hand and compares characters exactly, so it works without the
  // $UpCase table. The index header follows 16 bytes of index root fields, and both pos and end
  // count from that header; hence the minimum of 32 bytes and the 16 subtracted from the value
  // length.
  uint8_t* ir = find_i30_attribute(root, size, attr_index_root, false);
  if (!ir || attr_value_length(ir) < 32) return 0;
  const uint8_t* header = resident_value(ir) + 16;
  uint32_t pos = get_u32(header), end = get_u32(header + 4);
  if (end > attr_value_length(ir) - 16) return 0;
  static const char wanted[] = "lost+found";
  // The first test keeps entries clear of the 16-byte index header. Testing end >= pos before
  // subtracting prevents an unsigned wrap, and the last test leaves room for an entry header.
  while (pos > 15 && end >= pos && end - pos >= 16) {
    const uint8_t* e = header + pos;
    uint16_t length = get_u16(e + 8), key_length = get_u16(e + 10);
    // A zero length would keep the loop on the same entry forever, and a length past the end would
    // step outside the node. The last entry carries no name, so it ends the search.
    if (length == 0 || length > end - pos || (get_u16(e + 12) & index_entry_is_last)) break;
    const uint8_t* key = e + 16;
    // Ten UTF-16 characters take 20 bytes after the 66 fixed ones, so a matching key has at least
    // 86 bytes and must also fit inside its entry.
    if (key_length > 65 && key_length + 16u <= length && key[64] == 10 && 66 + 20 <= key_length) {
      bool same = true;
      for (int i = 0; i < 10 && same; ++i) same = get_u16(key + 66 + 2 * i) == static_cast<uint16_t>(wanted[i]);
      if (same) return get_u64(e) & reference_record_mask;
    }
    pos += length;
  }
  return 0;
}

// A record that lost+found may take: the bitmap's word is not enough, the record itself must say it is
// free (never written, or a FILE record not in use).
bool record_proven_free(int device, const VolumeGeometry& v, const MftRuns& runs, uint64_t n) {
  // Any failure to locate or read the record counts as not free. The all-zero case is tested first
  // because such a record has no magic or update sequence and would fail the checks that follow.
  uint64_t offset = 0;
  std::vector<uint8_t> bytes(v.record_size);
  if (mft_record_offset(v.boot, runs, n, v.record_size, &offset) != 0 ||
      read_exact_at(device, bytes.data(), bytes.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(bytes.size()))
    return false;
  if (std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; })) return true;
  return post_read_fixup(bytes.data(), v.record_size, false) == 0 && has_file_magic(bytes.data()) &&
         !(record_flags(bytes.data()) & record_in_use);
}

// The defaults describe the fallback: link into the root directory. Turning linkable off stops all
// linking, while write_failed also makes the whole run return -1.
struct Target {
  uint64_t directory = root_directory_record;
  bool linkable = true;  // false: lost+found could not be linked, so no orphan is linked either
  bool write_failed = false;  // a write of lost+found failed: the run must not end as a success
};

// Looks for an existing lost+found first and creates one only if both lookups find nothing.
// Creation goes through a free record, a trial insertion, the bitmap, the record and finally the
// root entry. Failures before the trial fall back to the root directory; a failed trial or write
// turns linking off.
Target choose_target(int device, const RepairOptions& o, const VolumeGeometry& v, const MftRuns& runs) {
  const uint32_t rs = v.record_size;
  std::vector<uint8_t> root(rs);
  Target target;
  if (read_mft_record(device, v.boot, runs, root_directory_record, rs, root.data(), false) != 0) return target;
  std::vector<uint8_t> record = build_lost_found_record(rs, nt_time_now());
  uint8_t* key = nullptr;
  uint32_t key_length = 0;
  find_file_name(record.data(), rs, &key, &key_length);
  const std::vector<uint8_t> key_copy(key, key + key_length);
  std::vector<uint16_t> upcase;
  const bool have_upcase = load_upcase(device, v.boot, runs, rs, &upcase, o.verbose) == 0;
  uint64_t existing = find_lost_found(root.data(), rs);
  // A root too large for its record keeps lost+found in an index block: it is looked up there too.
  if (existing == 0 && have_upcase)
    existing = find_index_entry(device, v.boot, root.data(), rs, key_copy.data(), key_length, upcase);
  if (existing != 0) {
    if (o.verbose) printf("  Found existing lost+found directory (MFT %llu)\n", static_cast<unsigned long long>(existing));
    target.directory = existing;
    return target;
  }
  if (o.verbose) printf("  [INFO] lost+found directory not found, attempting to create...\n");
  auto give_up = [&o] {
    if (o.verbose) printf("  [WARN] Failed to create lost+found, will recover to root directory\n");
  };
  std::vector<uint8_t> rec0(rs);
  uint8_t* bitmap_attr = nullptr;
  if (read_mft_record(device, v.boot, runs, 0, rs, rec0.data(), false) == 0)
    bitmap_attr = find_attribute(rec0.data(), rs, attr_bitmap, true, 0);
  uint8_t* mft_data = bitmap_attr ? find_attribute(rec0.data(), rs, attr_data, true, 0) : nullptr;
  // The bitmap tells which records look free and the data attribute how far the $MFT reaches, so
  // creation needs both. The size is checked before it is used for an allocation.
  if (!bitmap_attr || !mft_data || attr_data_size(bitmap_attr) > max_mft_bitmap) {
    report_damage(Damage::lost_found_without_mft_bitmap);
    give_up();
    return target;
  }
  std::vector<uint8_t> bits(attr_data_size(bitmap_attr));
  if (read_attribute_value(device, v.boot, bitmap_attr, bits.data(), bits.size(), v.clusters, o.verbose) !=
      static_cast<int>(bits.size())) {
    report_damage(Damage::lost_found_without_mft_bitmap);
    give_up();
    return target;
  }
  // Only records the $MFT already holds initialised can be taken.
  const uint64_t usable = std::min(attr_initialized_size(mft_data), attr_data_size(mft_data)) / rs;
  uint64_t lost_found = 0;
  // The search starts at record 24 and stays within both the bitmap and the initialised part of
  // the $MFT. With 262144 initialised bytes and 1024-byte records, usable is 256, so record 255 is
  // the last candidate. A clear bit is confirmed against the record itself, and the first match is
  // taken.
  for (uint64_t n = 24; n < bits.size() * 8 && n < usable; ++n)
    if (!bit_set(bits, n) && record_proven_free(device, v, runs, n)) {
      lost_found = n;
      break;
    }
  // NTFS 3.1 records carry their own number.
  if (lost_found != 0 && record_usa_offset(record.data()) >= 0x30)
    put_u32(record.data() + 0x2C, static_cast<uint32_t>(lost_found));
  if (lost_found == 0) {
    printf("[ERROR] No free MFT records available\n");
    give_up();
    return target;
  }
  // lost+found is created only when the root's index can take it: an unlinked directory is unreachable.
  // A trial without writes finds out first; the record and its bit go to disk before the entry does.
  RepairOptions trial = o;
  trial.dry_run = 1;
  // The attempt on the root node edits root in memory, so the block attempt gets its own copy of
  // the directory as it was read. Whichever attempt succeeds decides which buffer the real link
  // uses further down.
  std::vector<uint8_t> probe = root;
  bool in_root = false, in_block = false;
  if (have_upcase) {
    in_root = insert_root_index_entry(root.data(), rs, key_copy.data(), key_length, lost_found, 1, upcase, o.verbose) == 0;
    in_block = !in_root && insert_large_index_entry(device, trial, v.boot, probe.data(), rs, key_copy.data(), key_length,
                                                    lost_found, 1, upcase) == 0;
  }
  if (!in_root && !in_block) {
    printf("  ⚠ lost+found cannot be linked into the root index: not created\n");
    target.linkable = false;
    return target;
  }
  // Record 27, for example, is bit 3 of byte 3. Marking the record as used before it is written
  // means that a failure in between leaves a reserved record, not a live directory that the bitmap
  // calls free.
  bits[lost_found / 8] = static_cast<uint8_t>(bits[lost_found / 8] | 1 << (lost_found % 8));
  if (write_attribute_content(device, v.boot, bitmap_attr, bits.data(), bits.size()) == -1) {
    printf("[ERROR] Failed to update MFT bitmap\n");
    target.linkable = false;
    target.write_failed = true;
    return target;
  }
  if (write_mft_record(device, v.boot, runs, lost_found, rs, record.data()) != 0) {
    printf("[ERROR] Failed to write lost+found MFT record\n");
    target.linkable = false;
    target.write_failed = true;
    return target;
  }
  // In the root case the entry is already in the buffer, so writing the record completes the link.
  // In the block case the trial wrote nothing, so the insertion is repeated with the caller's
  // options.
  bool linked = in_root ? write_mft_record(device, v.boot, runs, root_directory_record, rs, root.data()) == 0
                        : insert_large_index_entry(device, o, v.boot, probe.data(), rs, key_copy.data(), key_length,
                                                   lost_found, 1, upcase) == 0;
  if (!linked) {
    // Its record and bit are already written: the write that failed leaves work for a next run.
    printf("[ERROR] Failed to link lost+found into the root index\n");
    target.linkable = false;
    target.write_failed = true;
    return target;
  }
  printf("  Created lost+found directory (MFT %llu)\n", static_cast<unsigned long long>(lost_found));
  target.directory = lost_found;
  return target;
}

// Points every $FILE_NAME of a record that names the dead parent at the new one; names in live
// folders (other hard links) stay.
void repoint_file_names(uint8_t* record, uint32_t size, uint64_t dead_parent, uint64_t parent_reference) {
  AttributeWalk walk = attribute_walk_begin(record, size);
  while (uint8_t* a = next_attribute(walk))
    if (attr_type(a) == attr_file_name && !attr_is_non_resident(a) && attr_value_length(a) >= 66 &&
        (get_u64(resident_value(a)) & reference_record_mask) == dead_parent)
      put_u64(resident_value(a), parent_reference);
}

}  // namespace

// Accepts a non-resident table first and a resident one otherwise. The output table is resized
// only after a complete read, so a failure leaves it as it was. An odd trailing byte is dropped: 7
// bytes give 3 entries.
int load_upcase(int device, const uint8_t* boot, const MftRuns& runs, uint32_t record_size, std::vector<uint16_t>* table,
                bool verbose) {
  std::vector<uint8_t> record(record_size);
  if (read_mft_record(device, boot, runs, upcase_record_number, record_size, record.data(), false) != 0) return -1;
  uint8_t* data = find_attribute(record.data(), record_size, attr_data, true, 0);
  if (!data) data = find_attribute(record.data(), record_size, attr_data, false, 0);
  if (!data) return -1;
  uint64_t size = attr_is_non_resident(data) ? attr_data_size(data) : attr_value_length(data);
  if (size < 2 || size > max_upcase_bytes) return -1;
  std::vector<uint8_t> bytes(size);
  int got = attr_is_non_resident(data) ? read_attribute_content(device, boot, data, bytes.data(), size, 0, verbose)
                                       : read_attribute_value(device, boot, data, bytes.data(), size, 0, verbose);
  if (got != static_cast<int>(size)) return -1;
  table->resize(size / 2);
  std::memcpy(table->data(), bytes.data(), table->size() * 2);
  return 0;
}

// Works on a directory buffer shared by all names: entries for the root node gather there and are
// written once at the end, while block entries go to disk as they are inserted. The orphan buffer
// must hold the record as read, and it is modified here.
int link_into_directory(int device, const RepairOptions& o, const uint8_t* boot, const MftRuns& runs, uint8_t* orphan,
                        uint32_t rs, uint64_t orphan_record, uint64_t directory,
                        const std::vector<std::vector<uint8_t>>& names) {
  if (names.empty()) return -1;
  std::vector<uint8_t> dir(rs);
  if (read_mft_record(device, boot, runs, directory, rs, dir.data(), false) != 0 ||
      !(record_flags(dir.data()) & record_in_use) || !(record_flags(dir.data()) & record_is_directory))
    return -1;
  // A file reference has the sequence number in its high 16 bits. Directory 5 with sequence 5
  // becomes 0x0005000000000005.
  const uint64_t parent_reference = uint64_t{get_u16(dir.data() + 0x10)} << 48 | directory;
  std::vector<uint16_t> upcase;
  if (load_upcase(device, boot, runs, rs, &upcase, o.verbose) != 0) {
    if (o.verbose) printf("[WARN] Failed to load $UpCase table; cannot reattach orphan.\n");
    return -1;
  }
  const uint16_t sequence = get_u16(orphan + 0x10);
  bool root_changed = false;
  for (const std::vector<uint8_t>& name : names) {
    std::vector<uint8_t> new_key = name;
    // The first 8 bytes of a $FILE_NAME value are its parent reference, so the key that goes into
    // the index already names the new folder. The change is made on a copy because the old parent
    // in names is needed again below.
    put_u64(new_key.data(), parent_reference);
    const auto key_length = static_cast<uint32_t>(new_key.size());
    const bool in_root = insert_root_index_entry(dir.data(), rs, new_key.data(), key_length, orphan_record, sequence,
                                                 upcase, o.verbose) == 0;
    // A full root grows out of its record into a block; the record goes to disk first, so the entry
    // below goes into a block that the folder already leads to.
    if (!in_root && !find_i30_attribute(dir.data(), rs, attr_index_allocation, true) &&
        grow_index_out_of_root(device, o, boot, runs, dir.data(), rs) == 0) {
      if (write_mft_record(device, boot, runs, directory, rs, dir.data()) != 0) return -1;
      if (o.verbose) printf("  Folder %llu: its index grew into a block\n", static_cast<unsigned long long>(directory));
    }
    if (!in_root && insert_large_index_entry(device, o, boot, dir.data(), rs, new_key.data(), key_length, orphan_record,
                                             sequence, upcase) != 0)
      return -1;
    root_changed = root_changed || in_root;
  }
  // Runs only after every name has its entry. The old parents are taken from the unmodified names,
  // so links that came from different dead folders are each redirected.
  for (const std::vector<uint8_t>& name : names)
    repoint_file_names(orphan, rs, get_u64(name.data()) & reference_record_mask, parent_reference);
  // A link count of zero would contradict the entry just added; other counts are kept as they are.
  if (get_u16(orphan + 0x12) == 0) put_u16(orphan + 0x12, 1);
  // The directory goes first: if this write fails, the orphan on disk still has its old parent and
  // can be found as an orphan again.
  if (root_changed && write_mft_record(device, boot, runs, directory, rs, dir.data()) != 0) return -1;
  return write_mft_record(device, boot, runs, orphan_record, rs, orphan);
}

// Links under a single name, the one find_file_name returns, and leaves the case of a full root
// node to link_into_directory.
int reattach_orphan_to_root(int device, const RepairOptions& options, const uint8_t* boot, const MftRuns& runs,
                            uint8_t* orphan, uint32_t record_size, uint64_t orphan_record) {
  uint8_t* key = nullptr;
  uint32_t key_length = 0;
  if (!find_file_name(orphan, record_size, &key, &key_length)) return -1;
  return link_into_directory(device, options, boot, runs, orphan, record_size, orphan_record, root_directory_record,
                             {std::vector<uint8_t>(key, key + key_length)});
}

// Returns the number of orphans found, not the number recovered, so a partly successful run still
// gives a positive count. Zero means that none were found, and -1 that the set-up failed or that a
// write for lost+found did.
int recover_orphans(int device, const RepairOptions& o) {
  VolumeGeometry v{};
  MftRuns runs;
  const PhaseVolumeMessages messages{"Error: Cannot read boot sector for orphan recovery",
                                      "Error: Invalid NTFS boot sector",
                                      "Error: Invalid NTFS geometry",
                                      "[WARN] Cannot read MFT runlist; skipping orphan recovery"};
  if (!load_phase_volume(device, o.verbose, messages, &v, &runs)) return -1;
  MftPass pass;
  if (!prepare_mft_pass(device, v, runs, &pass)) return -1;
  if (pass.bitmap.size() > max_mft_bitmap) pass.bitmap.clear();
  // Orphans are judged as the MFT scan will leave the bitmap: records it resurrects are parents too.
  AllocationPlan plan(device, v, runs, pass.records, pass.bitmap);
  plan.settle();
  if (o.verbose) printf("[INFO] Scanning %llu MFT records for orphan files...\n", static_cast<unsigned long long>(pass.records));

  const uint32_t rs = v.record_size;
  std::vector<uint8_t> record(rs);
  std::vector<Orphan> orphans;
  std::vector<std::vector<uint8_t>> names;
  uint64_t files = 0, directories = 0, bytes = 0;
  // A name that a folder's entry leads to under the same name is no orphan, whatever folder the name
  // itself says: the entry and the name dispute, and neither is taken over the other here.
  std::unordered_multimap<uint64_t, std::u16string> led_to;
  // Reading the names from the folders' entries is put off until the first candidate turns up and
  // is then done once for the whole scan.
  bool led_to_read = false;
  // The scan stops once max_orphans records are collected, so the totals printed below cover only
  // the records reached by then.
  for (uint64_t n = 16; n < pass.records && orphans.size() < max_orphans; ++n) {
    if (read_mft_record(device, v.boot, runs, n, rs, record.data(), false) != 0) continue;
    if (!(record_flags(record.data()) & record_in_use)) continue;
    if (record_base_reference(record.data()) != 0) continue;  // an extension record is no file of its own
    // The walk is run to its end just to learn whether the attributes are well formed; names from
    // a malformed record are not used.
    AttributeWalk walk = attribute_walk_begin(record.data(), rs);
    while (next_attribute(walk)) {
    }
    if (walk.malformed) continue;
    Orphan found{n, 0, 0, (record_flags(record.data()) & record_is_directory) != 0, {}, {}};
    if (!describe(record.data(), rs, &names, &found.size)) continue;
    // Each name is judged by its own folder: a hard link in a live folder keeps the file there.
    std::vector<std::vector<uint8_t>> dos_links;
    for (std::vector<uint8_t>& key : names)
      if (plan.parent_gone(n, key.data(), static_cast<uint32_t>(key.size())))
        (key[65] == dos_namespace ? dos_links : found.links).push_back(std::move(key));
    // Short DOS names are used only when no other name is orphaned. A file that has lost both a
    // long name and its DOS alias is therefore linked once, under the long one.
    if (found.links.empty()) found.links = std::move(dos_links);
    if (!found.links.empty() && !led_to_read) {
      led_to = names_led_to_by_entries(device);
      led_to_read = true;
    }
    // Drops each link whose exact name, case included, already appears in a folder entry leading
    // to record n. If no link is left, the record is not counted as an orphan.
    std::erase_if(found.links, [&](const std::vector<uint8_t>& key) {
      std::u16string name(key[64], u'\0');
      if (key[64] != 0) std::memcpy(name.data(), key.data() + 66, 2u * key[64]);
      auto [from, to] = led_to.equal_range(n);
      return std::any_of(from, to, [&](const auto& entry) { return entry.second == name; });
    });
    if (!found.links.empty()) {
      found.parent = get_u64(found.links.front().data()) & reference_record_mask;
      found.name = display_name(found.links.front());
      ++(found.directory ? directories : files);
      bytes += found.size;
      orphans.push_back(std::move(found));
    }
    if (o.verbose && n % 10000 == 0) {
      printf("\r  Scanned %llu/%llu records, found %llu orphans... ", static_cast<unsigned long long>(n),
             static_cast<unsigned long long>(pass.records), static_cast<unsigned long long>(orphans.size()));
      fflush(stdout);
    }
  }
  if (o.verbose) printf("\n");
  printf("  Total orphan files: %llu\n", static_cast<unsigned long long>(files));
  printf("  Total orphan directories: %llu\n", static_cast<unsigned long long>(directories));
  printf("  Total orphan data: %llu bytes (%.2f MB)\n", static_cast<unsigned long long>(bytes),
         static_cast<double>(bytes) / 1048576.0);
  if (orphans.empty()) {
    printf("  ✓ No orphan files found\n");
    return 0;
  }
  // The cast cannot overflow, because the scan collects at most max_orphans entries.
  const int found_count = static_cast<int>(orphans.size());
  if (o.verbose) {
    printf("\n  Orphan file list:\n");
    printf("  %-10s %-12s %-10s %-6s %s\n", "MFT#", "ParentRef", "Size", "Type", "Name");
    printf("  %-10s %-12s %-10s %-6s %s\n", "----", "---------", "----", "----", "----");
    // The list stops at 50 lines: with 120 orphans, the line after it reports 70 more.
    for (size_t i = 0; i < orphans.size() && i < 50; ++i)
      printf("  %-10llu %-12llu %-10llu %-6s %s\n", static_cast<unsigned long long>(orphans[i].record),
             static_cast<unsigned long long>(orphans[i].parent), static_cast<unsigned long long>(orphans[i].size),
             orphans[i].directory ? "DIR" : "FILE", orphans[i].name.c_str());
    if (orphans.size() > 50) printf("  ... and %llu more orphans\n", static_cast<unsigned long long>(orphans.size() - 50));
  }
  auto not_all = [] {
    report_damage(Damage::orphans_not_recovered);
    printf("     These files may have corrupted filename attributes.\n");
  };
  // Tested before fix_mft, so a dry run reports the orphans as links to be made even when MFT
  // repair is not enabled.
  if (o.dry_run) {
    report_damage(Damage::orphans_to_link, static_cast<unsigned long long>(orphans.size()));
    return found_count;
  }
  if (!o.fix_mft) {
    not_all();
    return found_count;
  }
  Target target = choose_target(device, o, v, runs);
  // Leaves before any orphan is touched, since the state of lost+found on disk is uncertain after
  // a failed write.
  if (target.write_failed) {
    not_all();
    return -1;
  }
  const bool to_root = target.directory == root_directory_record;
  if (target.linkable) {
    if (to_root) printf("\n  Recovering orphan files to root directory...\n");
    else
      printf("\n  Recovering orphan files to \"lost+found\" directory (MFT %llu)...\n",
             static_cast<unsigned long long>(target.directory));
  }
  uint64_t recovered = 0;
  // Each record is read again because the scan reused one buffer for all of them. The conditions
  // short-circuit: with linkable false nothing is read or written, yet the loop still lists every
  // orphan as failed in verbose mode.
  for (const Orphan& orphan : orphans) {
    bool linked = target.linkable &&
                  read_mft_record(device, v.boot, runs, orphan.record, rs, record.data(), false) == 0 &&
                  link_into_directory(device, o, v.boot, runs, record.data(), rs, orphan.record, target.directory,
                                      orphan.links) == 0;
    if (linked) ++recovered;
    if (o.verbose) {
      if (linked)
        printf("    ✓ Recovered: %s (MFT %llu) -> %s\n", orphan.name.c_str(), static_cast<unsigned long long>(orphan.record),
               to_root ? "root" : "lost+found");
      else
        printf("    ✗ Failed to recover: %s (MFT %llu)\n", orphan.name.c_str(), static_cast<unsigned long long>(orphan.record));
    }
  }
  printf("  Recovered %llu/%llu orphan files to %s\n", static_cast<unsigned long long>(recovered),
         static_cast<unsigned long long>(orphans.size()), to_root ? "root" : "lost+found");
  // A shortfall is registered as damage and printed, but it does not turn the result into -1.
  if (recovered < orphans.size()) {
    printf("  ⚠ %llu orphans are left unlinked\n", static_cast<unsigned long long>(orphans.size() - recovered));
    not_all();
  } else printf("\n  ✓ Orphan recovery completed successfully\n");
  return found_count;
}

}  // namespace ntfsmend
