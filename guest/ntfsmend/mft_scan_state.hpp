#pragma once
// The state of one MFT scan: every record read once, the $MFT bitmap settled, the clusters in use
// collected for the volume bitmap.
#include <cstdint>
#include <vector>

#include "guest/ntfsmend/file_records.hpp"
#include "guest/ntfsmend/mft_records.hpp"
#include "guest/ntfsmend/record_consistency_notes.hpp"
#include "guest/ntfsmend/repair_options.hpp"
#include "guest/ntfsmend/volume_geometry.hpp"

namespace ntfsmend {

// What the scan met beside damage (the damage registry counts that).
struct MftScanCounters {
  uint64_t scanned = 0;
  uint64_t compressed = 0;
  uint64_t encrypted = 0;
  uint64_t cross_linked = 0;  // clusters that a record claims after another record did
};

struct MftScan {
  MftScan(int fd, const RepairOptions& o, const VolumeGeometry& v, const MftRuns& r)
      : device(fd), options(o), volume(v), runs(r) {}
  int device;
  const RepairOptions& options;
  const VolumeGeometry& volume;
  const MftRuns& runs;
  uint64_t total_records = 0;
  uint64_t clusters = 0;  // the volume's, lowered to what the device holds

  std::vector<uint8_t> mft_bitmap;  // empty: no $MFT bitmap could be read
  bool bitmap_changed = false;
  std::vector<uint8_t> used_clusters;
  MftScanCounters counts;
  bool damaged = false;  // set once every record was read: damage or an incomplete scan makes repairs wary

  // Decided after every record was read, all together: a parent met late is known then.
  std::vector<uint64_t> unallocated;        // in use but free in the $MFT bitmap
  std::vector<uint64_t> orphan_candidates;  // allocated base records with a file name
  std::vector<uint64_t> orphan_parents;     // the gone folders of orphans left unlinked
  std::vector<uint64_t> directories;  // for the directory index step
  std::vector<uint64_t> zeroed;       // all zeros, though the bitmap calls them in use
  std::vector<uint64_t> not_in_use;   // valid records not in use, though the bitmap calls them in use
  struct CrossLink {
    uint64_t cluster;
    uint64_t record;  // the later of the records that claim it
  };
  std::vector<CrossLink> cross_links;  // the first few, one per run that meets a claimed cluster
  RecordConsistency consistency;

  bool has_mft_bitmap() const { return !mft_bitmap.empty(); }
  bool in_mft_bitmap(uint64_t n) const { return n / 8 < mft_bitmap.size(); }
  bool mft_bit(uint64_t n) const { return in_mft_bitmap(n) && (mft_bitmap[n / 8] >> (n % 8) & 1); }
  void set_mft_bit(uint64_t n) {
    if (!in_mft_bitmap(n) || mft_bit(n)) return;
    mft_bitmap[n / 8] = static_cast<uint8_t>(mft_bitmap[n / 8] | 1 << (n % 8));
    bitmap_changed = true;
  }
  void clear_mft_bit(uint64_t n) {
    if (!mft_bit(n)) return;
    mft_bitmap[n / 8] = static_cast<uint8_t>(mft_bitmap[n / 8] & ~(1 << (n % 8)));
    bitmap_changed = true;
  }
  void mark_clusters(uint64_t lcn, uint64_t length) {
    for (uint64_t c = lcn; c < lcn + length && c < clusters; ++c)
      used_clusters[c / 8] = static_cast<uint8_t>(used_clusters[c / 8] | 1 << (c % 8));
  }
  // Marks the clusters of one run of a record; those another record claimed already are cross-linked.
  void claim_clusters(uint64_t lcn, uint64_t length, uint64_t record);
};

}  // namespace ntfsmend
