/*
 * Reads the records once for several counting phases and hands them the result. A
 * SharedRecordPassScope arms one file-wide slot with the device and options; the first
 * shared_record_tallies call for that device then fills it, and later calls get the same tallies.
 * Each record in use passes through the tally steps in turn, with only listed ones reaching the
 * listed and sparse tallies. The slot has no lock, so the scope and its callers need to run on one
 * thread.
 */
#include "guest/ntfsmend/record_pass.hpp"

#include <unistd.h>

#include <algorithm>
#include <memory>

#include "guest/ntfsmend/attribute_walk.hpp"
#include "guest/ntfsmend/mft_bitmap.hpp"
#include "guest/ntfsmend/ntfs_bytes.hpp"

namespace ntfsmend {
namespace {

struct SharedPass {
  int device = -1;
  const RepairOptions* options = nullptr;
  bool tried = false;
  std::unique_ptr<RecordTallies> tallies;
};

SharedPass the_shared_pass;

std::unique_ptr<RecordTallies> read_every_record(int device, const VolumeGeometry& v, const MftRuns& runs,
                                                 const RepairOptions& o) {
  MftPass pass;
  if (!prepare_mft_pass(device, v, runs, &pass)) return nullptr;
  auto t = std::make_unique<RecordTallies>();
  t->records = pass.records;
  t->mft_bitmap = pass.bitmap;
  // The boot sector's count is bounded by what the device holds: a damaged one may claim 2^50 sectors.
  const off_t device_size = lseek(device, 0, SEEK_END);
  // A failed seek gives a negative size and so zero clusters, not a huge unsigned count.
  const uint64_t held = device_size > 0 ? static_cast<uint64_t>(device_size) / v.cluster_size : 0;
  t->clusters.clusters = std::min(v.clusters, held);
  t->clusters.bits.assign((t->clusters.clusters + 7) / 8, 0);
  const uint32_t rs = v.record_size;
  std::vector<uint8_t> record(rs), copy(rs);
  for (uint64_t i = 0; i < pass.records; ++i) {
    const bool listed = pass.record_allowed(i);
    if (read_mft_record(device, v.boot, runs, i, rs, record.data(), false) != 0) {
      if (listed) ++t->clusters.unreadable;
      // A record that cannot be read counts only when the bitmap lists it; either way the pass
      // goes on.
      continue;
    }
    if (!(record_flags(record.data()) & record_in_use)) continue;
    // Each step gets the record as read, whatever the step before did with its copy.
    auto fresh = [&] {
      copy = record;
      return copy.data();
    };
    tally_security_id(t->in_use, fresh(), rs);
    if (listed) {
      tally_security_id(t->listed, fresh(), rs);
      tally_sparse_record(t->sparse, fresh(), rs, v.cluster_size, i, o);
    } else {
      ++t->clusters.unlisted;
    }
    tally_record_clusters(t->clusters, fresh(), rs);
  }
  return t;
}

}  // namespace

// Capping length at the cluster count first keeps the sum from wrapping. With 100 clusters, lcn 95
// and length 10 mark 95 to 99 and return 5, even if some bits were already set.
uint64_t ClusterTally::mark(int64_t lcn, int64_t length) {
  if (lcn < 0 || length <= 0 || static_cast<uint64_t>(lcn) >= clusters) return 0;
  const auto first = static_cast<uint64_t>(lcn);
  const uint64_t end = std::min(clusters, first + std::min<uint64_t>(static_cast<uint64_t>(length), clusters));
  for (uint64_t c = first; c < end; ++c) bits[c / 8] = static_cast<uint8_t>(bits[c / 8] | 1 << (c % 8));
  return end - first;
}

void tally_security_id(SecurityTally& tally, uint8_t* record, uint32_t size) {
  ++tally.scanned;
  tally.ids.add(standard_information_security_id(record, size));
}

// Keeps a pointer to options, which must outlive the scope. Scopes do not nest: a second one
// replaces the first one's slot.
SharedRecordPassScope::SharedRecordPassScope(int device, const RepairOptions& options) {
  the_shared_pass = SharedPass{};
  if (!options.dry_run || options.verbose) return;
  the_shared_pass.device = device;
  the_shared_pass.options = &options;
}

// Frees the tallies, so pointers from shared_record_tallies end here.
SharedRecordPassScope::~SharedRecordPassScope() { the_shared_pass = SharedPass{}; }

const RecordTallies* shared_record_tallies(int device, const VolumeGeometry& volume, const MftRuns& runs,
                                           uint64_t records, const std::vector<uint8_t>* mft_bitmap) {
  if (device < 0 || device != the_shared_pass.device) return nullptr;
  if (!the_shared_pass.tried) {
    // Set before the read, so a failed pass is not tried again.
    the_shared_pass.tried = true;
    the_shared_pass.tallies = read_every_record(device, volume, runs, *the_shared_pass.options);
  }
  const RecordTallies* t = the_shared_pass.tallies.get();
  if (!t || t->records != records || (mft_bitmap && t->mft_bitmap != *mft_bitmap) ||
      t->clusters.clusters != volume.clusters)
    return nullptr;
  return t;
}

}  // namespace ntfsmend
