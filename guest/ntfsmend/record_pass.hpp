#pragma once
// A check writes nothing, so the phases that only count what the records hold share one read of
// each record: the first that asks reads them all and keeps every phase's tally. A repair writes
// between the phases, and a verbose run prints as each phase reads: there each phase reads itself.
#include <cstdint>
#include <vector>

#include "guest/ntfsmend/damage_registry.hpp"
#include "guest/ntfsmend/mft_records.hpp"
#include "guest/ntfsmend/repair_options.hpp"
#include "guest/ntfsmend/security_ids.hpp"
#include "guest/ntfsmend/volume_geometry.hpp"

namespace ntfsmend {

struct SecurityTally {
  SecurityIdSet ids;
  uint64_t scanned = 0;  // records in use
};

// A sparse file's damage, kept until the sparse check tells it: a shared pass reads the records for
// phases that were not asked for it.
struct SparseFinding {
  Damage damage;
  uint64_t record, claimed, allocated;
  bool mended;  // a repair wrote its fix
};

struct SparseTally {
  uint64_t files = 0;
  uint64_t issues = 0;
  std::vector<SparseFinding> findings;
};

// The clusters that records' runs claim, for the volume bitmap's check.
struct ClusterTally {
  std::vector<uint8_t> bits;
  uint64_t clusters = 0;
  uint64_t scanned = 0;     // records in use
  uint64_t marked = 0;      // clusters their runs cover
  uint64_t unreadable = 0;  // records in the $MFT bitmap that could not be read
  uint64_t unlisted = 0;    // records in use but free in the $MFT bitmap
  // Marks [lcn, lcn + length) up to the volume's last cluster; the clusters marked.
  uint64_t mark(int64_t lcn, int64_t length);
};

// One record's share of each tally; record is fixed up, read and in use.
void tally_security_id(SecurityTally& tally, uint8_t* record, uint32_t size);
void tally_record_clusters(ClusterTally& tally, uint8_t* record, uint32_t size);
// true when a repair changed the record (it is then to be written).
bool tally_sparse_record(SparseTally& tally, uint8_t* record, uint32_t size, uint64_t cluster_size, uint64_t n,
                         const RepairOptions& options);

struct RecordTallies {
  uint64_t records = 0;             // records [0, records) were read
  std::vector<uint8_t> mft_bitmap;  // the $MFT bitmap the pass went by
  SecurityTally in_use;             // every record in use
  SecurityTally listed;             // records in use and in the $MFT bitmap
  SparseTally sparse;               // records in use and in the $MFT bitmap
  ClusterTally clusters;
};

// While one lives, the phases of a check on device share one pass over the records.
class SharedRecordPassScope {
 public:
  SharedRecordPassScope(int device, const RepairOptions& options);
  ~SharedRecordPassScope();
  SharedRecordPassScope(const SharedRecordPassScope&) = delete;
  SharedRecordPassScope& operator=(const SharedRecordPassScope&) = delete;
};

// The tallies of the shared pass over the volume's records, read on the first ask, when it covered
// `records` records by this $MFT bitmap (nullptr: by whichever); nullptr when no pass is shared or it
// covered others (the phase then reads the records itself).
const RecordTallies* shared_record_tallies(int device, const VolumeGeometry& volume, const MftRuns& runs,
                                           uint64_t records, const std::vector<uint8_t>* mft_bitmap);

}  // namespace ntfsmend
