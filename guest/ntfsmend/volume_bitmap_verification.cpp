/*
 * Checks that the volume's $Bitmap marks the clusters which the finished MFT scan found in use,
 * and can add missing marks. It reads as much of $Bitmap as the volume needs, counts differences
 * both ways and writes back the union of both bitmaps. Clusters marked without an owner are
 * reported but not freed. The verdict is 0 when nothing is missing or the repair was synced, 1
 * when a problem remains, and -1 when the write or sync failed.
 */
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "guest/ntfsmend/attribute_content.hpp"
#include "guest/ntfsmend/attribute_walk.hpp"
#include "guest/ntfsmend/damage_registry.hpp"
#include "guest/ntfsmend/mft_scan.hpp"
#include "guest/ntfsmend/ntfs_bytes.hpp"

namespace ntfsmend {
namespace {

constexpr uint64_t bitmap_record = 6;

// Prints messages only and issues no discard. It stays silent unless both trim and verbose are
// set.
void trim_lines(const RepairOptions& o, bool have_bitmap) {
  if (!o.trim) return;
  if (o.dry_run) {
    if (o.verbose) printf("DRY RUN: Would issue TRIM for free space.\n");
  } else if (!have_bitmap) {
    if (o.verbose) printf("[WARN] No bitmap available for TRIM.\n");
  } else if (o.verbose) {
    printf("Issuing TRIM for free space...\n");
    printf("[INFO] DKIOCDISCARD not available on this platform.\n");
  }
}

}  // namespace

int verify_volume_bitmap(MftScan& scan, bool scan_damaged) {
  const RepairOptions& o = scan.options;
  const uint32_t rs = scan.volume.record_size;
  std::vector<uint8_t> record(rs), bitmap;
  // Points into record, so that buffer must stay unchanged until the write at the end has used the
  // attribute.
  uint8_t* data = nullptr;
  bool too_short = false;
  if (read_mft_record(scan.device, scan.volume.boot, scan.runs, bitmap_record, rs, record.data(), false) == 0)
    data = find_attribute(record.data(), rs, attr_data, true, 0);
  if (data) {
    uint64_t size = attr_data_size(data);
    uint64_t wanted = (scan.clusters + 7) / 8;
    const uint64_t holds =
        std::min({size, attr_allocated_size(data), attribute_mapped_bytes(scan.volume.boot, data)});
    if (holds < wanted) {
      // The clusters past its end have no bit: nothing guards them from a second owner.
      too_short = true;
      report_damage(Damage::short_volume_bitmap, static_cast<unsigned long long>(holds),
                    static_cast<unsigned long long>(scan.clusters), static_cast<unsigned long long>(wanted));
      size = holds;
    }
    // For 1000 clusters, 125 bytes are wanted: a $Bitmap of 100 bytes is read as 100, one of 4096
    // as 125.
    bitmap.resize(size != 0 && size < wanted ? size : wanted);
    int got = read_attribute_content(scan.device, scan.volume.boot, data, bitmap.data(), bitmap.size(), scan.clusters,
                                     o.verbose);
    if (got < 0) bitmap.clear();
    else bitmap.resize(static_cast<size_t>(got));
  }
  // Reached when the record could not be read, has no matching data attribute, or its content gave
  // no bytes.
  if (bitmap.empty()) {
    report_damage(Damage::unreadable_volume_bitmap);
    printf("⚠ Volume $Bitmap could not be read: not verified.\n");
    trim_lines(o, false);
    return 1;
  }

  printf("Verifying volume bitmap...\n");
  const uint64_t compared = std::min<uint64_t>(bitmap.size(), scan.used_clusters.size());
  uint64_t missing = 0, unclaimed = 0, first_missing = 0;
  for (uint64_t i = 0; i < compared; ++i) {
    uint8_t on_disk = bitmap[i], used = scan.used_clusters[i];
    // With used 0x0F and on_disk 0x05, lost is 0x0A: two clusters, the first at bit 1. In byte 3
    // that is cluster 25. The test for non-zero also matters because __builtin_ctz is undefined
    // for 0.
    if (uint8_t lost = used & static_cast<uint8_t>(~on_disk)) {
      if (missing == 0) first_missing = i * 8 + static_cast<uint64_t>(__builtin_ctz(lost));
      missing += static_cast<uint64_t>(__builtin_popcount(lost));
    }
    unclaimed += static_cast<uint64_t>(__builtin_popcount(on_disk & static_cast<uint8_t>(~used)));
  }
  if (unclaimed != 0)
    printf("ℹ %llu clusters are marked used but no file claims them (left as they are; chkdsk frees them).\n",
           static_cast<unsigned long long>(unclaimed));
  int verdict = too_short ? 1 : 0;
  if (missing == 0) {
    printf("✓ Volume bitmap marks every cluster in use.\n");
  } else {
    report_damage(Damage::volume_bitmap_mismatch, static_cast<unsigned long long>(missing),
                  static_cast<unsigned long long>(first_missing));
    if (o.dry_run) {
      printf("DRY RUN: Would mark them used in the volume bitmap\n");
      // After a damaged scan or with a short $Bitmap the picture is incomplete, so not even
      // --fix-mft leads to a write.
      verdict = 1;
    } else if (scan_damaged || too_short) {
      printf("❌ The MFT scan met damage: bitmap NOT written (run chkdsk /f on Windows).\n");
      verdict = 1;
    } else if (!o.fix_mft) {
      printf("   Use --fix-mft to repair this issue.\n");
      verdict = 1;
    } else {
      // ORing keeps the marks already on disk, so this repair cannot free a cluster.
      for (uint64_t i = 0; i < compared; ++i) bitmap[i] |= scan.used_clusters[i];
      printf("   Marking %llu clusters used in the volume bitmap...\n", static_cast<unsigned long long>(missing));
      int written = write_attribute_content(scan.device, scan.volume.boot, data, bitmap.data(), compared);
      // Saved before fsync runs, since that call may replace the errno of a failed write.
      int saved_errno = errno;
      bool synced = written == static_cast<int>(compared) && fsync(scan.device) == 0;
      if (synced) {
        printf("✓ Volume bitmap updated (%d bytes, synced).\n", written);
        damage_mended(Damage::volume_bitmap_mismatch);
      } else {
        printf("❌ Failed to write bitmap! (Wrote %d/%llu bytes)%s%s\n", written, static_cast<unsigned long long>(compared),
               written == -1 ? ": " : "", written == -1 ? strerror(saved_errno) : "");
        verdict = -1;
      }
    }
  }
  trim_lines(o, true);
  return verdict;
}

}  // namespace ntfsmend
