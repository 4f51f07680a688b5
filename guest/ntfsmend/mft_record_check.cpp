/*
 * Sorts the records of an MFT pass: check_mft_record takes one raw record, reports what is wrong
 * in it and puts its number on the scan's lists, and check_record_runs decodes its mapping pairs
 * and claims the clusters they cover. The tests go from coarse to fine (zero bytes, magic, fixups,
 * in-use flag, attributes), because each reads fields that mean something only once the earlier
 * ones have passed. Findings collect in the shared MftScan and in the damage reports.
 */
#include <cstdio>

#include "guest/ntfsmend/attribute_walk.hpp"
#include "guest/ntfsmend/damage_registry.hpp"
#include "guest/ntfsmend/mapping_pairs.hpp"
#include "guest/ntfsmend/mft_scan.hpp"
#include "guest/ntfsmend/mst_fixups.hpp"
#include "guest/ntfsmend/ntfs_bytes.hpp"
#include "guest/ntfsmend/record_consistency.hpp"

namespace ntfsmend {
namespace {

constexpr uint16_t data_compressed = 0x0001;
constexpr uint16_t data_encrypted = 0x4000;
constexpr uint64_t first_plain_record = 24;

bool all_zero(const uint8_t* p, uint32_t size) {
  for (uint32_t i = 0; i < size; ++i)
    if (p[i] != 0) return false;
  return true;
}

// What an attribute's header cannot say: a type NTFS does not know, or a form its type never takes
// (an index root not resident, a $STANDARD_INFORMATION with a name); nullptr when it is possible.
const char* impossible_header(const uint8_t* a) {
  const uint32_t type = attr_type(a);
  // Type codes are multiples of 0x10 from 0x10 to 0x100: 0x80 passes, 0x84 fails on the remainder
  // and 0x110 on the upper bound.
  if (type < 0x10 || type > 0x100 || type % 0x10 != 0) return "is of no known type";
  const bool resident = !attr_is_non_resident(a), named = attr_name_length(a) != 0;
  switch (type) {
    case 0x10: case 0x30: case 0x60: case 0x70: case 0xD0:
      if (!resident) return "is never non-resident";
      break;
    case 0xA0:
      if (resident) return "is never resident";
      break;
    default: break;
  }
  // A second switch, because one type can be bound by both rules: 0x30 must be resident and also
  // unnamed.
  switch (type) {
    case 0x10: case 0x20: case 0x30: case 0x50: case 0x60: case 0x70: case 0xC0: case 0xD0: case 0xE0:
      if (named) return "never has a name";
      break;
    case 0x90: case 0xA0:
      if (!named) return "always has a name";
      break;
    default: break;
  }
  return nullptr;
}

}  // namespace

// The result points into record and lives no longer than that buffer; length is set only when a
// name is found. A $FILE_NAME value has 66 fixed bytes before its characters, so a shorter one is
// passed over and the walk goes on to the next.
const uint8_t* record_file_name(uint8_t* record, uint32_t size, uint32_t* length) {
  AttributeWalk walk = attribute_walk_begin(record, size);
  while (uint8_t* a = next_attribute(walk)) {
    if (attr_type(a) != attr_file_name || attr_is_non_resident(a) || attr_value_length(a) < 66) continue;
    *length = attr_value_length(a);
    return resident_value(a);
  }
  return nullptr;
}

// False when a run leaves the volume or a runlist has no end mark. What check_attribute_sizes
// finds does not change the result.
bool check_record_runs(MftScan& scan, uint8_t* record, uint64_t n) {
  const uint32_t rs = scan.volume.record_size;
  bool damaged = false, reported = false;
  AttributeWalk walk = attribute_walk_begin(record, rs);
  const uint64_t base = record_base_reference(record);
  // The $MFT's data can continue in extension records. Their base reference is not 0 but its
  // record part is, as in 0x0001000000000000 (sequence 1, record 0); a reference of 0 altogether
  // marks a base record.
  const bool of_mft = n == 0 || (base != 0 && (base & reference_record_mask) == 0);
  const uint64_t owner = base != 0 ? base & reference_record_mask : n;
  while (uint8_t* a = next_attribute(walk)) {
    if (!attr_is_non_resident(a)) continue;
    const bool mft_data = of_mft && attr_type(a) == attr_data && attr_name_length(a) == 0;
    uint32_t at = attr_mapping_pairs_offset(a), end = attr_length(a);
    // lcn must live across the loop: each pair stores its start as a difference from the run
    // before.
    int64_t lcn = 0, length = 0;
    bool sparse = false, terminated = false, outside = false;
    uint64_t end_vcn = attr_lowest_vcn(a);
    while (at < end) {
      int used = decode_mapping_pair(a + at, end - at, &lcn, &length, &sparse);
      if (used == 0) {
        // Only a zero byte still inside the attribute is an end mark; running out of bytes is not.
        terminated = at < end && a[at] == 0;
        break;
      }
      if (used < 0) break;
      at += static_cast<uint32_t>(used);
      // Sparse runs count here too, since they take up VCNs without taking clusters.
      end_vcn += static_cast<uint64_t>(length);
      if (sparse) continue;
      auto first = static_cast<uint64_t>(lcn), count = static_cast<uint64_t>(length);
      // Compared by subtraction so that first + count cannot wrap: with 1000 clusters, a run of 20
      // at 990 fails because 20 > 10. A negative lcn becomes a huge unsigned number and fails the
      // first test.
      if (first >= scan.clusters || count > scan.clusters - first) {
        if (!reported || scan.options.verbose)
          report_damage(Damage::run_outside_volume, static_cast<unsigned long long>(n), static_cast<long long>(lcn),
                        static_cast<long long>(length), static_cast<unsigned long long>(scan.clusters));
        else
          count_damage(Damage::run_outside_volume);
        reported = damaged = outside = true;
        continue;
      }
      if (mft_data)
        scan.mark_clusters(first, count);  // the scan marked the $MFT's own runs already
      else
        scan.claim_clusters(first, count, n);
    }
    if (!terminated) {
      report_damage(Damage::unterminated_runlist, static_cast<unsigned long long>(n), attr_type(a));
      damaged = true;
    } else if (!outside) {
      // end_vcn is one past the last VCN mapped: runs of 8 and 4 clusters from VCN 0 give 12.
      // Without an end mark it may cover only part of the list, so the sizes are not held against
      // it.
      check_attribute_sizes(scan, a, n, owner, end_vcn);
    }
  }
  return !damaged;
}

// Expects the record as it lies on the device: the fixups are undone here, in the caller's buffer.
void check_mft_record(MftScan& scan, uint8_t* record, uint64_t n) {
  const uint32_t rs = scan.volume.record_size;
  const auto nn = static_cast<unsigned long long>(n);
  // This test must come before the magic, which a zeroed record lacks as well and would be
  // reported for.
  if (all_zero(record, rs)) {
    // Records below 24 are the volume's own or reserved, never freed here.
    if (n >= first_plain_record && scan.mft_bit(n)) scan.zeroed.push_back(n);
    return;
  }
  if (!has_file_magic(record)) {
    report_damage(Damage::not_a_record, nn, get_u32(record));
    return;
  }
  if (post_read_fixup(record, rs, scan.options.verbose) != 0) {
    // A torn record that is not in use holds no file, so it is passed over without a report.
    if (record_flags(record) & record_in_use) {
      report_damage(Damage::torn_record, nn);
    }
    return;
  }
  if (!(record_flags(record) & record_in_use)) {
    if (scan.mft_bit(n)) scan.not_in_use.push_back(n);
    return;
  }

  if (get_u32(record + 0x1C) != rs) {
    // The record's own size is the volume's: ntfs-3g refuses any other.
    report_damage(Damage::record_size, nn, get_u32(record + 0x1C), rs);
  }
  AttributeWalk walk = attribute_walk_begin(record, rs);
  while (uint8_t* a = next_attribute(walk)) {
    if (const char* why = impossible_header(a)) report_damage(Damage::impossible_attribute, nn, attr_type(a), why);
    if (attr_type(a) != attr_data) continue;
    if (attr_flags(a) & data_compressed) ++scan.counts.compressed;
    if (attr_flags(a) & data_encrypted) ++scan.counts.encrypted;
  }
  // Once the attribute chain is broken the record goes on none of the lists below, but the runs
  // that can still be reached are claimed.
  if (walk.malformed) {
    report_damage(Damage::malformed_attributes, nn);
    check_record_runs(scan, record, n);
    return;
  }
  note_record_consistency(scan, record, n);
  // Every folder's entries are compared with the records they lead to; only a repair of the index cleans them.
  if (record_flags(record) & record_is_directory) scan.directories.push_back(n);

  if (n > 15) {
    if (scan.in_mft_bitmap(n) && !scan.mft_bit(n)) {
      // Resurrected, stale or undecided once every record was read; its runs are checked then.
      scan.unallocated.push_back(n);
      return;
    }
    uint32_t length = 0;
    // An extension record hangs from its base record, not from a folder, so only base records with
    // a name can be orphans.
    if (record_base_reference(record) == 0 && record_file_name(record, rs, &length)) scan.orphan_candidates.push_back(n);
  }
  check_record_runs(scan, record, n);
}

}  // namespace ntfsmend
