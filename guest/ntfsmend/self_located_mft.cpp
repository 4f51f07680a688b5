/*
 * Detects and repairs an NTFS volume whose MFT record 0 maps only 16 records while the record that
 * maps the rest of $DATA lies in clusters it maps itself. The check reads record 0, finds the
 * attribute list entry for the next VCN, loads that continuation record from a computed disk
 * offset and tests its runs against that offset. The repair swaps it with slot 15, which record 0
 * does map, and points the list entry there. All tests come before the first write, and a failed
 * write of the list stops the swap.
 */
#include <cstdio>
#include <cstring>
#include <vector>

#include "guest/ntfsmend/attribute_content.hpp"
#include "guest/ntfsmend/attribute_walk.hpp"
#include "guest/ntfsmend/damage_registry.hpp"
#include "guest/ntfsmend/device_io.hpp"
#include "guest/ntfsmend/mapping_pairs.hpp"
#include "guest/ntfsmend/mft_records.hpp"
#include "guest/ntfsmend/mst_fixups.hpp"
#include "guest/ntfsmend/ntfs_bytes.hpp"
#include "guest/ntfsmend/phases.hpp"
#include "guest/ntfsmend/volume_geometry.hpp"

namespace ntfsmend {
namespace {

constexpr uint64_t records_in_base = 16;
constexpr uint64_t swap_slot = 15;
// The low 48 bits hold record number 15 and the top 16 bits sequence number 15, so the moved
// record must carry that sequence number too.
constexpr uint64_t swap_slot_reference = 0x000F00000000000Full;

bool read_fixed_record(int device, uint8_t* record, uint32_t size, uint64_t offset) {
  return read_exact_at(device, record, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
}

bool has_attribute_of_type(uint8_t* record, uint32_t size, uint32_t type) {
  AttributeWalk walk = attribute_walk_begin(record, size);
  while (uint8_t* a = next_attribute(walk))
    if (attr_type(a) == type) return true;
  return false;
}

// True when a non-sparse run of the attribute covers the byte at position.
bool runs_cover(const uint8_t* attr, uint64_t cluster_size, uint64_t position) {
  // position is a byte offset on the device, not within the attribute, so it is compared with LCNs
  // and not with VCNs.
  uint64_t cluster = position / cluster_size;
  uint32_t at = attr_mapping_pairs_offset(attr), end = attr_length(attr);
  // lcn is handed back to each decode because mapping pairs store a run's start relative to the
  // run before.
  int64_t lcn = 0, length = 0;
  bool sparse = false;
  for (;;) {
    int used = decode_mapping_pair(attr + at, end - at, &lcn, &length, &sparse);
    if (used <= 0) return false;
    at += static_cast<uint32_t>(used);
    // Subtracting, rather than adding lcn and length, keeps a huge run from overflowing. A run at
    // 100 with length 8 covers cluster 107, as 7 < 8, but not 108.
    if (!sparse && static_cast<uint64_t>(lcn) <= cluster && cluster - static_cast<uint64_t>(lcn) < static_cast<uint64_t>(length))
      return true;
  }
}

}  // namespace

// Returns 0 when the pattern is absent or was mended, 1 when a dry run would swap, and -1 when a
// read, a test or a write failed or the damage was left in place.
int check_self_located_mft(int device, const RepairOptions& options) {
  VolumeGeometry v{};
  switch (load_volume_geometry(device, &v, options.verbose)) {
    case BootLoad::unreadable: printf("Error: Cannot read boot sector for self-located MFT check\n"); return -1;
    case BootLoad::not_ntfs: printf("Error: Invalid NTFS boot sector, skipping self-located MFT check\n"); return -1;
    case BootLoad::bad_geometry: printf("Error: Invalid NTFS geometry, skipping self-located MFT check\n"); return -1;
    case BootLoad::ok: break;
  }
  const uint32_t rs = v.record_size;
  if (options.verbose) printf("Checking for self-located MFT segment...\n");

  std::vector<uint8_t> rec0(rs);
  if (!read_fixed_record(device, rec0.data(), rs, v.mft_offset)) {
    report_damage(Damage::self_located_record0_unreadable);
    return -1;
  }
  // A torn record 0 is judged by its mirror copy, which the MFT analysis restores it from.
  if ((post_read_fixup(rec0.data(), rs, options.verbose) != 0 || !has_file_magic(rec0.data())) &&
      !read_mirror_record(device, v.boot, 0, rs, rec0.data(), options.verbose)) {
    report_damage(Damage::self_located_record0_invalid);
    return -1;
  }
  uint8_t* data = find_attribute(rec0.data(), rs, attr_data, true, 0);
  if (!data) {
    if (options.verbose) printf("✓ MFT record 0 has no non-resident $DATA, not self-located.\n");
    return 0;
  }
  const uint64_t pattern_bytes = records_in_base * rs;
  uint64_t mapped = 0;
  // The highest VCN is inclusive, hence the + 1: with 4096-byte clusters and 1024-byte records,
  // VCN 3 gives 4 * 4096 = 16384 bytes, which is 16 records. An overflowing product counts as no
  // match.
  if (__builtin_mul_overflow(attr_highest_vcn(data) + 1, uint64_t{v.cluster_size}, &mapped) || mapped != pattern_bytes) {
    if (options.verbose)
      printf("✓ MFT $DATA covers %llu bytes (not self-located pattern of %u).\n", static_cast<unsigned long long>(mapped),
             static_cast<unsigned>(pattern_bytes));
    return 0;
  }
  if (options.verbose) printf("[INFO] MFT record 0 only maps first %d entries - checking for self-location...\n", 16);

  std::vector<uint8_t> list;
  uint8_t* list_attr = find_attribute(rec0.data(), rs, attr_attribute_list, true, 0);
  bool list_resident = false;
  if (list_attr) {
    uint64_t size = attr_data_size(list_attr);
    // The size comes from the disk, so it is capped at four clusters before it sets the size of
    // the buffer.
    if (size > 4ull * v.cluster_size) {
      report_damage(Damage::self_located_list_too_large);
      return -1;
    }
    list.resize(size);
    int got = read_attribute_value(device, v.boot, list_attr, list.data(), size, v.clusters, options.verbose);
    if (got <= 0) {
      report_damage(Damage::self_located_list_unreadable);
      return -1;
    }
    list.resize(static_cast<size_t>(got));
  } else if ((list_attr = find_attribute(rec0.data(), rs, attr_attribute_list, false, 0)) != nullptr) {
    list_resident = true;
    uint8_t* value = resident_value(list_attr);
    list.assign(value, value + attr_value_length(list_attr));
  } else {
    if (options.verbose) printf("✓ MFT record 0 has no attribute list, not self-located.\n");
    return 0;
  }

  // This is the first VCN that record 0 leaves unmapped, 16384 / 4096 = 4 with the sizes above.
  const uint64_t continuation_vcn = pattern_bytes / v.cluster_size;
  size_t entry_at = SIZE_MAX;
  // The fixed part of a list entry takes 26 bytes. An accepted length never exceeds what is left,
  // so at stays within the list and the subtraction cannot wrap.
  for (size_t at = 0; list.size() - at >= 26;) {
    const uint8_t* entry = list.data() + at;
    uint16_t length = get_u16(entry + 4);
    if (length == 0 || length > list.size() - at) break;
    // A zero name length at byte 6 picks the unnamed $DATA; the lowest VCN of the entry starts at
    // byte 8.
    if (get_u32(entry) == attr_data && entry[6] == 0 && get_u64(entry + 8) == continuation_vcn) {
      entry_at = at;
      break;
    }
    at += length;
  }
  uint64_t n = entry_at == SIZE_MAX ? 0 : get_u64(list.data() + entry_at + 16) & reference_record_mask;
  // Records 0 to 15 can be reached through record 0 alone, so a continuation there is not
  // self-located.
  if (entry_at == SIZE_MAX || n < records_in_base) {
    if (options.verbose) printf("✓ No self-located MFT pattern detected.\n");
    return 0;
  }
  auto nn = static_cast<unsigned long long>(n);
  if (options.verbose) printf("[INFO] Found $DATA continuation in MFT record %llu\n", nn);

  std::vector<uint8_t> cont(rs);
  // The record cannot be looked up through the MFT, since its mapping may be inside itself. Its
  // place is computed as if the MFT ran on unbroken: record 16 of 1024 bytes lies 16384 bytes
  // after mft_offset.
  uint64_t b = 0;
  if (__builtin_mul_overflow(n, uint64_t{rs}, &b) || __builtin_add_overflow(b, v.mft_offset, &b) ||
      b > static_cast<uint64_t>(INT64_MAX) || !read_fixed_record(device, cont.data(), rs, b)) {
    report_damage(Damage::self_located_continuation_unreadable, nn);
    return -1;
  }
  if (post_read_fixup(cont.data(), rs, options.verbose) != 0 || !has_file_magic(cont.data())) {
    report_damage(Damage::self_located_continuation_invalid);
    return -1;
  }
  uint8_t* cont_data = find_attribute(cont.data(), rs, attr_data, true, 0);
  if (!cont_data) {
    if (options.verbose) printf("✓ Continuation record has no $DATA, not self-located.\n");
    return 0;
  }
  if (!runs_cover(cont_data, v.cluster_size, b)) {
    if (options.verbose) printf("✓ Continuation record is not self-mapped.\n");
    return 0;
  }
  if (options.verbose) printf("[FOUND] MFT record %llu is self-mapped!\n", nn);
  report_damage(Damage::self_located_mft);
  printf("   MFT record %llu is mapped by itself.\n", nn);

  std::vector<uint8_t> spare(rs);
  const uint64_t spare_offset = v.mft_offset + swap_slot * rs;
  if (!read_fixed_record(device, spare.data(), rs, spare_offset)) {
    report_damage(Damage::self_located_record15_unreadable);
    return -1;
  }
  (void)post_read_fixup(spare.data(), rs, options.verbose);
  // Being in use does not alone rule slot 15 out; a file name, an attribute list or a base
  // reference shows that it holds something a swap would displace.
  if ((record_flags(spare.data()) & record_in_use) &&
      (has_attribute_of_type(spare.data(), rs, attr_file_name) ||
       has_attribute_of_type(spare.data(), rs, attr_attribute_list) || record_base_reference(spare.data()) != 0)) {
    report_damage(Damage::self_located_no_swap);
    printf("       Cannot automatically fix self-located MFT.\n");
    return -1;
  }
  // Tested before the fix switches, so a dry run returns 1 with or without them.
  if (options.dry_run) {
    printf("DRY RUN: Would swap MFT records %llu and 15.\n", nn);
    return 1;
  }
  if (!options.fix_mft && !options.aggressive) {
    printf("Use --fix-mft or --aggressive to repair self-located MFT.\n");
    return -1;
  }

  printf("Fixing self-located MFT by swapping records %llu and 15...\n", nn);
  // The record's own number at 0x2C exists only when the update sequence array starts at 48 or
  // later; with a smaller offset those bytes can belong to the array.
  if (record_usa_offset(cont.data()) >= 48) put_u32(cont.data() + 0x2C, static_cast<uint32_t>(swap_slot));
  put_u16(cont.data() + 0x10, static_cast<uint16_t>(swap_slot));
  // Allocated, data and initialized size count only in the extent that starts at VCN 0, so the
  // continuation carries zeros.
  put_u64(cont_data + 0x28, 0);
  put_u64(cont_data + 0x30, 0);
  put_u64(cont_data + 0x38, 0);
  if (record_usa_offset(spare.data()) >= 48) put_u32(spare.data() + 0x2C, static_cast<uint32_t>(n));
  // Only the 8-byte reference changes, so the list keeps its length and can go back to the same
  // place.
  put_u64(list.data() + entry_at + 16, swap_slot_reference);

  bool ok = true;
  // The list is redirected first, then the continuation goes to slot 15, and slot n is overwritten
  // last, so the old continuation is still in slot n if an earlier write fails.
  if (!list_resident) {
    if (write_attribute_content(device, v.boot, list_attr, list.data(), list.size()) != static_cast<int>(list.size())) {
      printf("[WARN] Failed to write updated attribute list.\n");
      ok = false;
    }
  } else {
    std::memcpy(resident_value(list_attr), list.data(), list.size());
    std::vector<uint8_t> rec0_copy = rec0;
    if (write_record_at(device, rec0.data(), rs, static_cast<off_t>(v.mft_offset)) != 0) {
      printf("[WARN] Failed to write updated MFT record 0.\n");
      ok = false;
    }
    // A failed mirror write only warns; ok stays true and the swap goes on.
    if (write_record_at(device, rec0_copy.data(), rs, static_cast<off_t>(v.mirror_offset)) != 0)
      printf("[WARN] Failed to write MFT mirror record 0.\n");
  }
  if (ok && write_record_at(device, cont.data(), rs, static_cast<off_t>(spare_offset)) != 0) {
    printf("[WARN] Failed to write continuation record to slot 15.\n");
    ok = false;
  }
  if (ok && write_record_at(device, spare.data(), rs, static_cast<off_t>(b)) != 0) {
    printf("[WARN] Failed to write spare record to slot %llu.\n", nn);
    ok = false;
  }
  if (!ok) {
    printf("❌ Failed to fix self-located MFT.\n");
    return -1;
  }
  printf("✓ Self-located MFT has been fixed.\n");
  damage_mended(Damage::self_located_mft);
  return 0;
}

}  // namespace ntfsmend
