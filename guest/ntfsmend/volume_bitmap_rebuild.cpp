/*
 * Rebuilds the volume's cluster bitmap from the runs that the MFT records hold and compares it
 * with the $Bitmap on disk. The expected bitmap starts with the MFT's own runs, then takes in the
 * shared record tallies or, without them, a scan made here. Clusters are freed only if nothing was
 * left in doubt; otherwise bits are only added. The result is the number of findings, even after a
 * successful write, or -1 when the rebuild could not be done or stayed partial.
 */
#include <algorithm>
#include <cstdio>
#include <unistd.h>
#include <vector>

#include "guest/ntfsmend/attribute_content.hpp"
#include "guest/ntfsmend/attribute_walk.hpp"
#include "guest/ntfsmend/damage_registry.hpp"
#include "guest/ntfsmend/mapping_pairs.hpp"
#include "guest/ntfsmend/mft_bitmap.hpp"
#include "guest/ntfsmend/ntfs_bytes.hpp"
#include "guest/ntfsmend/phases.hpp"
#include "guest/ntfsmend/record_pass.hpp"

namespace ntfsmend {
namespace {

// Walks run bytes leniently: a header 0, a bad size or a run past the end ends the list.
template <typename Visit>
void for_each_run(const uint8_t* p, size_t size, bool sign_extend_below_8, Visit visit) {
  size_t at = 0;
  int64_t lcn = 0;
  while (at < size && p[at] != 0) {
    // The low nibble of the header byte is the size of the length field, the high nibble that of
    // the offset field. Bytes 21 18 34 56 give l = 1 and o = 2: 24 clusters, starting 0x5634 after
    // the previous run's start, and the next header is 4 bytes on.
    int l = p[at] & 0x0F, o = p[at] >> 4;
    if (l < 1 || l > 8 || o > 8 || at + 1 + l + o > size) return;
    uint64_t length = read_run_length(p + at + 1, l);
    // A run without an offset field is sparse: it owns no clusters, so it is not visited and
    // leaves lcn where it was for the next delta.
    if (o != 0) {
      int64_t delta = sign_extend_below_8 ? read_run_delta(p + at + 1 + l, o)
                                          : static_cast<int64_t>(read_run_length(p + at + 1 + l, o));
      if (__builtin_add_overflow(lcn, delta, &lcn)) return;
      if (length <= static_cast<uint64_t>(INT64_MAX)) visit(lcn, static_cast<int64_t>(length));
    }
    at += 1 + l + o;
  }
}

}  // namespace

// Counts the record as scanned and marks the clusters of its non-resident attributes. Resident
// attributes keep their value inside the record and own no clusters.
void tally_record_clusters(ClusterTally& tally, uint8_t* record, uint32_t size) {
  ++tally.scanned;
  AttributeWalk walk = attribute_walk_begin(record, size);
  while (uint8_t* a = next_attribute(walk)) {
    if (!attr_is_non_resident(a)) continue;
    uint32_t pairs = attr_mapping_pairs_offset(a);
    for_each_run(a + pairs, attr_length(a) - pairs, true,
                 [&](int64_t lcn, int64_t length) { tally.marked += tally.mark(lcn, length); });
  }
}

int rebuild_volume_bitmap(int device, const RepairOptions& options) {
  const unsigned long malformed_before = malformed_attribute_count();
  VolumeGeometry v{};
  switch (load_volume_geometry(device, &v, options.verbose)) {
    case BootLoad::unreadable: printf("Error: Cannot read boot sector\n"); return -1;
    case BootLoad::not_ntfs: printf("Error: Invalid NTFS boot sector\n"); return -1;
    case BootLoad::bad_geometry: return -1;
    case BootLoad::ok: break;
  }
  // A damaged cluster count must not become a bitmap larger than the device could ever need.
  off_t device_size = lseek(device, 0, SEEK_END);
  // The division rounds down, so a partial cluster at the end does not count. If lseek fails, this
  // is 0 and a volume with clusters is refused below.
  uint64_t device_clusters = device_size > 0 ? static_cast<uint64_t>(device_size) / v.cluster_size : 0;
  if (v.clusters > device_clusters) {
    report_damage(Damage::boot_clusters_beyond_device, static_cast<unsigned long long>(v.clusters),
                  static_cast<unsigned long long>(device_clusters));
    return -1;
  }
  MftRuns runs = collect_mft_runs(device, v.boot, boot_mft_cluster(v.boot), v.record_size, v.clusters, options.verbose);
  if (runs.empty()) {
    printf("[ERROR] Cannot parse MFT data runs\n");
    return -1;
  }
  ClusterTally used;
  used.clusters = v.clusters;
  // One bit per cluster, rounded up to whole bytes: 10 clusters take 2 bytes.
  used.bits.assign((v.clusters + 7) / 8, 0);
  MftPass pass;
  if (!prepare_mft_pass(device, v, runs, &pass)) return -1;

  // The MFT's own clusters are marked first, from the runs already collected, so they stay in use
  // even if its record cannot be read later. They are not added to used.marked, which counts what
  // the records gave.
  for (const auto& f : runs)
    for_each_run(f.mapping_pairs.data(), f.mapping_pairs.size(), true, [&](int64_t lcn, int64_t length) {
      if (lcn > 0) used.mark(lcn, length);
    });

  printf("  Scanning %llu MFT records...\n", static_cast<unsigned long long>(pass.records));
  const uint32_t rs = v.record_size;
  std::vector<uint8_t> record(rs);
  // Clusters are freed only when every record was read and the $MFT bitmap agrees with the records:
  // a live file hidden by either must keep its clusters.
  if (const RecordTallies* shared = shared_record_tallies(device, v, runs, pass.records, &pass.bitmap)) {
    // The shared bits are ORed in rather than copied, which keeps the marks just made for the MFT.
    // The loop relies on t.bits being at least as long as used.bits.
    const ClusterTally& t = shared->clusters;
    for (size_t b = 0; b < used.bits.size(); ++b) used.bits[b] = static_cast<uint8_t>(used.bits[b] | t.bits[b]);
    used.scanned = t.scanned;
    used.marked = t.marked;
    used.unreadable = t.unreadable;
    used.unlisted = t.unlisted;
  } else {
    for (uint64_t i = 0; i < pass.records; ++i) {
      const bool listed = pass.record_allowed(i);
      if (read_mft_record(device, v.boot, runs, i, rs, record.data(), false) != 0) {
        // An unreadable record matters only if it is listed as allocated. The opposite case, a
        // record in use but not listed, still has its clusters marked below. Both counts later
        // forbid freeing.
        if (listed) ++used.unreadable;
        continue;
      }
      if (!(record_flags(record.data()) & record_in_use)) continue;
      if (!listed) ++used.unlisted;
      tally_record_clusters(used, record.data(), rs);
      if (options.verbose && i % 10000 == 0) {
        printf("\r  Scanned %llu/%llu records, %llu clusters marked...", static_cast<unsigned long long>(i),
               static_cast<unsigned long long>(pass.records), static_cast<unsigned long long>(used.marked));
        fflush(stdout);
      }
    }
  }
  const uint64_t scanned = used.scanned, marked = used.marked, unreadable = used.unreadable, unlisted = used.unlisted;
  if (options.verbose) printf("\n");
  printf("  Scanned %llu records, marked %llu clusters\n", static_cast<unsigned long long>(scanned),
         static_cast<unsigned long long>(marked));

  if (read_mft_record(device, v.boot, runs, 6, rs, record.data(), false) != 0) return -1;
  uint8_t* data = find_attribute(record.data(), rs, attr_data, true, 0);
  if (!data) {
    report_damage(Damage::rebuilt_bitmap_without_data);
    return -1;
  }
  // A $Bitmap shorter than the volume leaves clusters no bit guards: writing the part it has would
  // call the volume mended.
  const uint64_t needed = (v.clusters + 7) / 8;
  // The smallest of the three sizes counts, because a bit is usable only if it lies within the
  // data, its allocation and the mapped runs. For 8001 clusters, 1001 bytes are needed.
  const uint64_t holds =
      std::min({attr_data_size(data), attr_allocated_size(data), attribute_mapped_bytes(v.boot, data)});
  const bool too_short = holds < needed;
  if (too_short)
    report_damage(Damage::rebuilt_bitmap_short, static_cast<unsigned long long>(holds),
                  static_cast<unsigned long long>(v.clusters), static_cast<unsigned long long>(needed));
  uint64_t on_disk_size = std::min<uint64_t>(attr_data_size(data), used.bits.size());
  std::vector<uint8_t> on_disk(on_disk_size);
  int got = read_attribute_value(device, v.boot, data, on_disk.data(), on_disk_size, v.clusters, options.verbose);
  if (got < 0) return -1;
  // After a short read, only the bytes that arrived are compared and later written.
  on_disk.resize(static_cast<size_t>(got));

  const uint64_t compared = std::min<uint64_t>(on_disk.size(), used.bits.size());
  uint64_t mismatches = 0, phantom = 0, leaked = 0;
  // The last byte can hold bits beyond the volume: with 10 clusters, 2 bytes give 16 bits, but
  // only clusters 0 to 9 are compared.
  for (uint64_t c = 0; c < compared * 8 && c < v.clusters; ++c) {
    bool disk = on_disk[c / 8] >> (c % 8) & 1, in_use = used.bits[c / 8] >> (c % 8) & 1;
    if (disk == in_use) continue;
    ++mismatches;
    ++(disk ? phantom : leaked);
  }
  printf("  Bitmap comparison:\n");
  printf("    Total mismatches: %llu\n", static_cast<unsigned long long>(mismatches));
  printf("    Phantom clusters (marked used, actually free): %llu\n", static_cast<unsigned long long>(phantom));
  printf("    Leaked clusters (marked free, actually used): %llu\n", static_cast<unsigned long long>(leaked));
  const bool may_free = unreadable == 0 && unlisted == 0 && !pass.bitmap.empty();
  if (!may_free)
    report_damage(Damage::rebuilt_bitmap_unsure, static_cast<unsigned long long>(unreadable),
                  static_cast<unsigned long long>(unlisted));
  const uint64_t findings = mismatches + unreadable + unlisted + (too_short ? 1 : 0);
  // The 64-bit count is capped so that it cannot turn negative as an int and be taken for a
  // failure.
  int result = findings > INT32_MAX ? INT32_MAX : static_cast<int>(findings);
  if (too_short && !options.dry_run) {
    printf("  ✗ $Bitmap is shorter than the volume: bitmap NOT written (run chkdsk /f on Windows)\n");
    return -1;
  }
  if (mismatches == 0) {
    if (findings == 0) printf("  ✓ Volume bitmap is correct\n");
    return result;
  }
  if (options.dry_run) {
    report_damage(Damage::rebuilt_bitmap_mismatch, static_cast<unsigned long long>(mismatches));
    return result;
  }
  // A malformed attribute may hide runs whose clusters were not marked, and writing would free
  // them. The comparison with the count taken on entry keeps earlier findings from blocking this
  // write.
  if (malformed_attribute_count() != malformed_before) {
    printf("  ✗ Some MFT records have malformed attributes: bitmap NOT written\n");
    return -1;
  }
  // Bits past the volume's last cluster were not compared; they keep what the disk has, and so does
  // every bit when clusters may not be freed.
  for (uint64_t c = may_free ? v.clusters : 0; c < compared * 8; ++c)
    if (on_disk[c / 8] >> (c % 8) & 1) used.bits[c / 8] = static_cast<uint8_t>(used.bits[c / 8] | 1 << (c % 8));
  // When freeing is not allowed, used.bits is now the union of the disk's bits and the scan's. It
  // differs from the disk only if some clusters were leaked, so otherwise there is nothing to
  // write.
  if (leaked > 0 || may_free) {
    printf("  Writing corrected bitmap...\n");
    if (write_attribute_content(device, v.boot, data, used.bits.data(), compared) <= 0) {
      printf("  ✗ Failed to write volume bitmap\n");
      return -1;
    }
  }
  // Phantom clusters were kept on disk here, so the result is a failure even if the leaked ones
  // have just been marked.
  if (!may_free && phantom > 0) {
    printf("  ✗ Volume bitmap only partly rebuilt: run chkdsk /f on Windows\n");
    return -1;
  }
  printf("  ✓ Volume bitmap rebuilt successfully\n");
  return result;
}

}  // namespace ntfsmend
