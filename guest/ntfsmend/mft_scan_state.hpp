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

struct MftScanCounters {
  uint64_t unreadable = 0;
  uint64_t damaged = 0;
  uint64_t damaged_runlists = 0;
  uint64_t failed_writes = 0;
  uint64_t scanned = 0;
  uint64_t orphans = 0;
  uint64_t compressed = 0;
  uint64_t encrypted = 0;
  uint64_t undecided = 0;  // in use, free in the bitmap, and no record proves where they belong
  uint64_t stale_index_nodes = 0;     // index nodes a check found listing free records
  uint64_t damaged_index_blocks = 0;  // index blocks in use that no reader accepts, or at another block's place
  uint64_t damaged_index_sizes = 0;   // index allocations whose data size passes their allocated size
  uint64_t broken_index_chains = 0;   // index nodes whose entries do not chain up to a last entry
  uint64_t cross_linked = 0;          // clusters that a record claims after another record did
  uint64_t damaged_sizes = 0;         // attributes claiming more bytes than their runs map
  uint64_t damaged_attribute_lists = 0;  // attribute lists naming records that do not hold the attribute
  uint64_t wrong_index_entries = 0;   // folder entries leading to a record without that name there
  uint64_t shared_short_names = 0;    // short names that two files of one folder carry
  uint64_t unlinked_names = 0;        // names a record carries in a folder that no entry of it leads to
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
