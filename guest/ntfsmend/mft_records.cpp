/*
 * Finds, reads and writes MFT records by number. collect_mft_runs builds the $MFT's run fragments
 * from record 0 and its attribute list, and locate_mft_record turns a record number into a device
 * offset through them, so the runs come before any other access by number. Reads try the read
 * cache first, undo the fixups and turn to $MFTMirr when a mirrored record is damaged; writes put
 * the fixups on and go through undo_write. The remaining functions count the records the runs map,
 * compare two records or judge one, all without touching the device.
 */
#include "guest/ntfsmend/mft_records.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "guest/ntfsmend/attribute_content.hpp"
#include "guest/ntfsmend/attribute_walk.hpp"
#include "guest/ntfsmend/boot_sector.hpp"
#include "guest/ntfsmend/device_io.hpp"
#include "guest/ntfsmend/mapping_pairs.hpp"
#include "guest/ntfsmend/mft_read_cache.hpp"
#include "guest/ntfsmend/mst_fixups.hpp"
#include "guest/ntfsmend/ntfs_bytes.hpp"
#include "guest/ntfsmend/undo_journal.hpp"

namespace ntfsmend {
namespace {

// The highest VCN in the attribute is inclusive and end_vcn is one past it: VCNs 0 to 63 give 64.
// On failure the fragment may be half filled, so callers drop it.
bool fragment_from(const uint8_t* attr, uint64_t clusters, MftRunFragment* out) {
  out->lowest_vcn = attr_lowest_vcn(attr);
  out->end_vcn = attr_highest_vcn(attr) + 1;
  return copy_mapping_pairs(attr, attr_mapping_pairs_offset(attr), attr_length(attr), &out->mapping_pairs,
                            clusters) == 0;
}

}  // namespace

// The buffer may be overwritten even when the result is false.
bool read_mirror_record(int device, const uint8_t* boot, uint64_t record, uint32_t record_size, uint8_t* buffer,
                        bool verbose) {
  const uint64_t cluster_size = uint64_t{boot_bytes_per_sector(boot)} * boot_sectors_per_cluster(boot);
  const uint64_t volume_bytes = boot_total_sectors(boot) * boot_bytes_per_sector(boot);
  const uint64_t mirror_cluster = boot_mft_mirror_cluster(boot);
  // Holding the mirror cluster to the volume's cluster count also keeps the product below from
  // overflowing.
  if (cluster_size == 0 || record >= mirrored_record_count(static_cast<uint32_t>(cluster_size), record_size) ||
      mirror_cluster > volume_bytes / cluster_size)
    return false;
  const uint64_t offset = mirror_cluster * cluster_size + record * record_size;
  if (offset > volume_bytes || volume_bytes - offset < record_size) return false;
  // The copy has to pass the same tests as the record it replaces: a full read, the fixups and the
  // magic.
  if (read_exact_at(device, buffer, record_size, static_cast<off_t>(offset)) != static_cast<ssize_t>(record_size) ||
      post_read_fixup(buffer, record_size, false) != 0 || !has_file_magic(buffer))
    return false;
  if (verbose)
    printf("[INFO] MFT record %llu is damaged: its copy in $MFTMirr is read instead\n",
           static_cast<unsigned long long>(record));
  return true;
}


// Clusters up to 4096 bytes give four records, larger ones as many as fit in one cluster: 65536
// bytes hold 64 records of 1024. A record larger than such a cluster still gives 1, not 0.
uint32_t mirrored_record_count(uint32_t cluster_size, uint32_t record_size) {
  if (cluster_size <= 4096) return 4;
  return record_size > cluster_size ? 1 : cluster_size / record_size;
}

// An empty result means that record 0 could not be had or that no usable $DATA fragment was found.
// Trouble in the attribute list does not discard the fragments already collected. The mirror copy
// replaces record 0 only when mft_cluster is the one the boot sector names.
MftRuns collect_mft_runs(int device, const uint8_t* boot, uint64_t mft_cluster, uint32_t record_size,
                         uint64_t clusters, bool verbose) {
  MftRuns runs;
  uint32_t cluster_size = 0, rs = 0;
  if (read_boot_geometry(boot, &cluster_size, &rs, false) != 0) return runs;
  std::vector<uint8_t> rec0(record_size);
  // Keeps the byte offset of record 0 within the signed 64-bit range.
  if (mft_cluster > static_cast<uint64_t>(INT64_MAX) / cluster_size) return runs;
  // A torn record 0 is found through its mirror copy, so the phases before the mirror restore can run.
  if ((read_exact_at(device, rec0.data(), record_size, static_cast<off_t>(mft_cluster * cluster_size)) !=
           static_cast<ssize_t>(record_size) ||
       post_read_fixup(rec0.data(), record_size, verbose) != 0 || !has_file_magic(rec0.data())) &&
      (mft_cluster != boot_mft_cluster(boot) || !read_mirror_record(device, boot, 0, record_size, rec0.data(), verbose)))
    return runs;

  if (verbose) printf("[DEBUG] Phase 1: Collecting $DATA fragments from base record...\n");
  {
    AttributeWalk walk = attribute_walk_begin(rec0.data(), record_size);
    while (uint8_t* a = next_attribute(walk)) {
      if (attr_type(a) != attr_data || !attr_is_non_resident(a) || attr_name_length(a) != 0) continue;
      MftRunFragment fragment;
      if (!fragment_from(a, clusters, &fragment)) {
        if (verbose) printf("[WARN] Failed to validate runlist for base MFT $DATA\n");
        continue;
      }
      if (verbose)
        printf("[DEBUG]   Base fragment: VCN %llu-%llu\n", static_cast<unsigned long long>(fragment.lowest_vcn),
               static_cast<unsigned long long>(fragment.end_vcn - 1));
      runs.push_back(std::move(fragment));
    }
  }

  uint8_t* list_attr = nullptr;
  {
    AttributeWalk walk = attribute_walk_begin(rec0.data(), record_size);
    while (uint8_t* a = next_attribute(walk))
      if (attr_type(a) == attr_attribute_list) {
        list_attr = a;
        break;
      }
  }
  if (!list_attr) {
    if (verbose) printf("[DEBUG] No attribute list found, MFT has single $DATA attribute\n");
    return runs;
  }
  std::vector<uint8_t> list;
  if (attr_is_non_resident(list_attr)) {
    uint64_t size = attr_data_size(list_attr);
    // An attribute list is small; a huge size is damage, not a list.
    if (size > max_attribute_list_size) return runs;
    list.resize(size);
    int got = read_attribute_value(device, boot, list_attr, list.data(), list.size(), clusters, verbose);
    if (got < 0) return runs;
    // A short read is kept: the loop below stops at the first entry that does not fit in the bytes
    // that arrived.
    list.resize(static_cast<size_t>(got));
  } else {
    uint8_t* v = resident_value(list_attr);
    list.assign(v, v + attr_value_length(list_attr));
  }

  if (verbose) printf("[DEBUG] Phase 2: Parsing attribute list for extent records...\n");
  std::vector<uint8_t> extent(record_size);
  size_t at = 0;
  // 26 bytes is the fixed part of an entry, with the type at 0, the entry length at 4, the name
  // length at 6, the lowest VCN at 8 and the record reference at 16. at never passes list.size(),
  // so the subtraction cannot wrap.
  while (list.size() - at >= 26) {
    const uint8_t* entry = list.data() + at;
    uint16_t entry_length = get_u16(entry + 4);
    // A zero length would keep the loop on the same entry forever.
    if (entry_length == 0 || entry_length > list.size() - at) break;
    at += entry_length;
    uint64_t record = get_u64(entry + 16) & reference_record_mask;
    // Entries that lead to record 0 are skipped because the walk over the base record has already
    // taken its fragments.
    if (get_u32(entry) != attr_data || entry[6] != 0 || record == 0) continue;
    uint64_t vcn = get_u64(entry + 8);
    if (verbose)
      printf("[DEBUG]   $DATA fragment in MFT record %llu, VCN %llu\n", static_cast<unsigned long long>(record),
             static_cast<unsigned long long>(vcn));
    // The extent record is located through the fragments collected so far. The order of the list
    // therefore matters: an extent that only a later fragment maps is skipped and not tried again.
    if (read_mft_record(device, boot, runs, record, record_size, extent.data(), verbose) != 0) {
      if (verbose) printf("[WARN] Failed to read MFT extent record %llu, skipping\n", static_cast<unsigned long long>(record));
      continue;
    }
    // The attribute has to contain the entry's VCN, not start at it.
    uint8_t* match = nullptr;
    AttributeWalk walk = attribute_walk_begin(extent.data(), record_size);
    while (uint8_t* a = next_attribute(walk)) {
      if (attr_type(a) == attr_data && attr_is_non_resident(a) && attr_name_length(a) == 0 &&
          attr_lowest_vcn(a) <= vcn && vcn <= attr_highest_vcn(a)) {
        match = a;
        break;
      }
    }
    if (!match) {
      if (verbose)
        printf("[WARN] Could not find matching $DATA attribute in MFT extent %llu (VCN %llu)\n",
               static_cast<unsigned long long>(record), static_cast<unsigned long long>(vcn));
      continue;
    }
    uint64_t low = attr_lowest_vcn(match), end = attr_highest_vcn(match) + 1;
    bool duplicate = false;
    // Only an identical range counts as a duplicate. Fragments that overlap in part are both kept,
    // and locate_mft_record takes the first that holds the VCN.
    for (const auto& f : runs) duplicate = duplicate || (f.lowest_vcn == low && f.end_vcn == end);
    if (duplicate) {
      if (verbose)
        printf("[DEBUG]   Skipping duplicate: VCN %llu-%llu already collected\n", static_cast<unsigned long long>(low),
               static_cast<unsigned long long>(end - 1));
      continue;
    }
    MftRunFragment fragment;
    if (!fragment_from(match, clusters, &fragment)) {
      if (verbose) printf("[WARN] Failed to validate runlist for MFT extent %llu\n", static_cast<unsigned long long>(record));
      continue;
    }
    if (verbose)
      printf("[DEBUG]   Extent fragment: VCN %llu-%llu\n", static_cast<unsigned long long>(low),
             static_cast<unsigned long long>(end - 1));
    runs.push_back(std::move(fragment));
  }
  if (verbose) printf("[DEBUG] Collected %d $DATA fragments for MFT\n", static_cast<int>(runs.size()));
  return runs;
}

namespace {

// Where record N lies on the device, and how many bytes from there on its run covers.
int locate_mft_record(const uint8_t* boot, const MftRuns& runs, uint64_t record, uint32_t record_size,
                      uint64_t* offset, uint64_t* contiguous) {
  uint64_t cluster_size = uint64_t{boot_bytes_per_sector(boot)} * boot_sectors_per_cluster(boot);
  if (cluster_size == 0 || record_size == 0) return -1;
  uint64_t clusters = boot_cluster_count(boot);
  uint64_t vcn, inside = 0, need = 1;
  // With 4096-byte clusters and 1024-byte records, four records share a cluster: record 10 lies in
  // VCN 2, 2048 bytes in.
  if (cluster_size >= record_size) {
    uint64_t per_cluster = cluster_size / record_size;
    vcn = record / per_cluster;
    inside = (record % per_cluster) * record_size;
  } else {
    // Here a record spans several clusters: 4096-byte records on 1024-byte clusters need 4 each,
    // so record 10 starts at VCN 40.
    need = record_size / cluster_size;
    if (record > UINT64_MAX / need) return -1;
    vcn = record * need;
  }
  const MftRunFragment* fragment = nullptr;
  for (const auto& f : runs)
    if (f.lowest_vcn <= vcn && vcn < f.end_vcn) {
      fragment = &f;
      break;
    }
  if (!fragment) return -1;
  const auto& pairs = fragment->mapping_pairs;
  size_t at = 0;
  uint64_t start = fragment->lowest_vcn;
  int64_t lcn = 0;
  while (at < pairs.size() && pairs[at] != 0) {
    uint8_t header = pairs[at];
    // The low half of the header counts the length bytes, the high half the offset bytes: 0x21 has
    // one and two, so the whole pair takes 4 bytes.
    int l = header & 0x0F, o = header >> 4;
    if (l < 1 || l > 8 || o > 8 || at + 1 + l + o > pairs.size()) return -1;
    uint64_t length = read_run_length(&pairs[at + 1], l);
    bool sparse = o == 0;
    // Offsets are signed differences from the previous run's start. A sparse run has none and
    // leaves lcn alone, so the next difference still counts from the last real run.
    if (!sparse && __builtin_add_overflow(lcn, read_run_delta(&pairs[at + 1 + l], o), &lcn)) return -1;
    if (vcn >= start && vcn - start < length) {
      uint64_t into = vcn - start;
      // The record must lie whole in this one run, since callers read and write it in one piece;
      // one split between two runs is refused, and so is one in a sparse run.
      if (sparse || lcn < 0 || length - into < need) return -1;
      uint64_t first = static_cast<uint64_t>(lcn) + into;
      if (first < static_cast<uint64_t>(lcn) || first > clusters || clusters - first < need) return -1;
      if (first > UINT64_MAX / cluster_size) return -1;
      *offset = first * cluster_size + inside;
      // Counted from the record's first byte and cut at the end of the volume: 8 clusters of 4096
      // left in the run, with the record 2048 bytes into the first, give 30720.
      uint64_t run_clusters = std::min(length - into, clusters - first);
      *contiguous = run_clusters > UINT64_MAX / cluster_size ? UINT64_MAX : run_clusters * cluster_size - inside;
      return 0;
    }
    start += length;
    at += 1 + l + o;
  }
  return -1;
}

}  // namespace

int mft_record_offset(const uint8_t* boot, const MftRuns& runs, uint64_t record, uint32_t record_size,
                      uint64_t* offset) {
  uint64_t contiguous = 0;
  return locate_mft_record(boot, runs, record, record_size, offset, &contiguous);
}

// On success the fixups are undone and the magic holds, but the record may still be free or an
// extension: callers test the flags and the base themselves. On failure the buffer's content is of
// no use. Only bad fixups or a bad magic lead to the mirror copy; a failed read ends the call.
int read_mft_record(int device, const uint8_t* boot, const MftRuns& runs, uint64_t record, uint32_t record_size,
                    uint8_t* buffer, bool verbose) {
  auto n = static_cast<unsigned long long>(record);
  uint64_t offset = 0, contiguous = 0;
  if (locate_mft_record(boot, runs, record, record_size, &offset, &contiguous) != 0) {
    if (verbose) printf("[ERROR] MFT record %llu is not inside the collected $MFT runs or the volume\n", n);
    return -1;
  }
  // Both paths deliver raw device bytes, so the fixups below are due on either.
  if (!read_through_mft_cache(device, static_cast<off_t>(offset), contiguous, buffer, record_size) &&
      read_exact_at(device, buffer, record_size, static_cast<off_t>(offset)) != static_cast<ssize_t>(record_size)) {
    if (verbose) printf("[ERROR] Failed to read MFT record %llu at offset 0x%llx\n", n, static_cast<unsigned long long>(offset));
    return -1;
  }
  if (post_read_fixup(buffer, record_size, verbose) != 0) {
    if (verbose) printf("[ERROR] Fixup failed for MFT record %llu\n", n);
    return read_mirror_record(device, boot, record, record_size, buffer, verbose) ? 0 : -1;
  }
  if (!has_file_magic(buffer)) {
    if (verbose) printf("[ERROR] Invalid MFT record magic at record %llu\n", n);
    return read_mirror_record(device, boot, record, record_size, buffer, verbose) ? 0 : -1;
  }
  return 0;
}

// post_write_fixup runs even after a failed write, because by then the caller's buffer has been
// changed into its device form. A short write counts as a failure.
int write_record_at(int device, uint8_t* record_data, uint32_t record_size, off_t offset) {
  if (pre_write_fixup(record_data, record_size) != 0) return -1;
  ssize_t written = undo_write(device, record_data, record_size, offset);
  post_write_fixup(record_data);
  return written == static_cast<ssize_t>(record_size) ? 0 : -1;
}

// Writes the record under the update sequence number it already carries, where write_record_at
// alone would move it on by one.
int write_record_copy_at(int device, uint8_t* record_data, uint32_t record_size, off_t offset) {
  if (record_size < 8) return -1;
  uint16_t usa = record_usa_offset(record_data);
  // The number is two bytes wide and is changed in place, so it must be aligned and lie inside the
  // record.
  if (usa % 2 != 0 || uint32_t{usa} + 2 > record_size) return -1;
  // The pre-write fixup steps the number by one (skipping 0 and 0xFFFF); step it back first.
  uint16_t usn = get_u16(record_data + usa);
  // A number of 5 is set back to 4 and written as 5. For 1 the start is 0xFFFE: the step passes
  // over 0xFFFF and 0 and arrives at 1.
  uint16_t before = usn <= 1 || usn == 0xFFFF ? 0xFFFE : static_cast<uint16_t>(usn - 1);
  put_u16(record_data + usa, before);
  int rc = write_record_at(device, record_data, record_size, offset);
  // Put back whether or not the write succeeded, so the caller's buffer keeps its own number.
  put_u16(record_data + usa, usn);
  return rc;
}

// Writes the record in the $MFT only; the copy of a mirrored record takes a write_mirror_record
// call of its own.
int write_mft_record(int device, const uint8_t* boot, const MftRuns& runs, uint64_t record, uint32_t record_size,
                     uint8_t* record_data) {
  uint64_t offset = 0;
  if (mft_record_offset(boot, runs, record, record_size, &offset) != 0) {
    printf("[ERR] MFT record %llu is not inside the collected $MFT runs or the volume: not written\n",
           static_cast<unsigned long long>(record));
    return -1;
  }
  return write_record_at(device, record_data, record_size, static_cast<off_t>(offset));
}

// Goes through write_record_copy_at so that the copy carries the same update sequence number as
// the buffer. The checks keep the write inside the volume; index itself must stay below
// mirrored_record_count.
int write_mirror_record(int device, const uint8_t* boot, uint64_t mirror_cluster, uint32_t index,
                        uint32_t record_size, uint8_t* record_data) {
  uint64_t cluster_size = uint64_t{boot_bytes_per_sector(boot)} * boot_sectors_per_cluster(boot);
  uint64_t volume_bytes = boot_total_sectors(boot) * boot_bytes_per_sector(boot);
  if (cluster_size == 0 || mirror_cluster > volume_bytes / cluster_size) return -1;
  uint64_t offset = mirror_cluster * cluster_size + uint64_t{index} * record_size;
  if (offset > volume_bytes || volume_bytes - offset < record_size) return -1;
  return write_record_copy_at(device, record_data, record_size, static_cast<off_t>(offset));
}

// Counts up to the farthest end of any fragment, with sparse runs included and gaps between
// fragments not taken off, so it is an upper bound and not a promise that each record can be read.
uint64_t mft_records_mapped(const MftRuns& runs, uint32_t cluster_size, uint32_t record_size) {
  uint64_t end = 0;
  for (const auto& f : runs) {
    uint64_t vcns = 0;
    int64_t lcn = 0, length = 0;
    bool sparse = false;
    size_t at = 0;
    for (int used; (used = decode_mapping_pair(f.mapping_pairs.data() + at, f.mapping_pairs.size() - at, &lcn, &length,
                                               &sparse)) > 0;
         at += static_cast<size_t>(used))
      if (__builtin_add_overflow(vcns, static_cast<uint64_t>(length), &vcns)) vcns = UINT64_MAX;
    uint64_t piece_end = f.lowest_vcn > UINT64_MAX - vcns ? UINT64_MAX : f.lowest_vcn + vcns;
    // The shorter of the two claims wins: a fragment from VCN 100 whose pairs add up to 50 but
    // whose end_vcn is 140 ends at 140.
    end = std::max(end, std::min(piece_end, f.end_vcn));
  }
  if (record_size == 0) return 0;
  // Past this point the byte count would not fit in 64 bits, so it is capped before the division.
  if (end > UINT64_MAX / cluster_size) return UINT64_MAX / record_size;
  return end * cluster_size / record_size;
}

// Leaves out the two bytes of the update sequence number, which a write changes even when the
// content stays the same. With the number at 0x30, bytes 0 to 0x2F and those from 0x32 on are
// compared. If the offsets differ or are unusable, every byte counts.
bool records_differ(const uint8_t* a, const uint8_t* b, uint32_t size) {
  if (size > 7) {
    uint16_t u = record_usa_offset(a);
    if (u == record_usa_offset(b) && uint32_t{u} + 2 <= size && u % 2 == 0)
      return std::memcmp(a, b, u) != 0 || std::memcmp(a + u + 2, b + u + 2, size - u - 2) != 0;
  }
  return std::memcmp(a, b, size) != 0;
}

// True only for a base record in use whose attributes can be walked to the end; an extension
// record fails.
bool mft_record_sound(uint8_t* record, uint32_t size, uint64_t n) {
  if (size < 0x30 || !has_file_magic(record) || !(record_flags(record) & record_in_use) ||
      record_base_reference(record) != 0)
    return false;
  // The header has room for the record's own number at 0x2C only when the update sequence array
  // starts at 0x30 or later; with an earlier start the number is not tested.
  if (record_usa_offset(record) >= 0x30 && get_u32(record + 0x2C) != n) return false;
  AttributeWalk walk = attribute_walk_begin(record, size);
  int attributes = 0;
  while (uint8_t* a = next_attribute(walk)) {
    ++attributes;
    if (!attr_is_non_resident(a)) continue;
    uint32_t at = attr_mapping_pairs_offset(a);
    const uint32_t end = attr_length(a);
    int64_t lcn = 0, length = 0;
    bool sparse = false;
    int used = 0;
    while (at < end && (used = decode_mapping_pair(a + at, end - at, &lcn, &length, &sparse)) > 0)
      at += static_cast<uint32_t>(used);
    // Each runlist must end on a zero byte inside its attribute. The runs are only decoded here,
    // not held against the size of the volume.
    if (used < 0 || at >= end || a[at] != 0) return false;
  }
  return !walk.malformed && attributes > 0;
}

}  // namespace ntfsmend
