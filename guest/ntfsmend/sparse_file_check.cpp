/*
 * Checks sparse $DATA attributes for sizes and run lists that contradict each other.
 * tally_sparse_record examines one record in memory, adds findings to the tally and may raise an
 * allocated size; check_sparse_files supplies the records and writes changed ones back. If shared
 * tallies are available, it takes their sparse part instead of reading the records itself.
 * Findings are reported after the record loop, so a failed write can still withdraw a mend.
 */
#include <cstdio>
#include <vector>

#include "guest/ntfsmend/attribute_walk.hpp"
#include "guest/ntfsmend/damage_registry.hpp"
#include "guest/ntfsmend/mapping_pairs.hpp"
#include "guest/ntfsmend/mft_bitmap.hpp"
#include "guest/ntfsmend/ntfs_bytes.hpp"
#include "guest/ntfsmend/phases.hpp"
#include "guest/ntfsmend/record_pass.hpp"

namespace ntfsmend {

// Returns true when the buffer was changed and the caller has to write it; the issue counts grow
// whether or not that write succeeds.
bool tally_sparse_record(SparseTally& tally, uint8_t* record, uint32_t rs, uint64_t cs, uint64_t i,
                         const RepairOptions& options) {
  bool counted = false, changed = false;
  AttributeWalk walk = attribute_walk_begin(record, rs);
  while (uint8_t* a = next_attribute(walk)) {
    // A length of 72 bytes takes in the 8-byte compressed size at 0x40, which is read below.
    if (attr_type(a) != attr_data || !attr_is_non_resident(a) || attr_length(a) < 72 ||
        !(attr_flags(a) & attr_flag_sparse))
      continue;
    if (!counted) ++tally.files;
    counted = true;
    const uint64_t allocated = attr_allocated_size(a), data_size = attr_data_size(a);
    const uint64_t compressed = get_u64(a + 0x40);
    if (allocated < data_size) {
      ++tally.issues;
      // The bound on data_size keeps the rounding below from overflowing.
      const bool mend = !options.dry_run && data_size <= UINT64_MAX - cs;
      tally.findings.push_back({Damage::sparse_size_beyond_allocation, i, data_size, allocated, mend});
      if (mend) {
        // Rounds up to whole clusters: 5000 bytes with 4096-byte clusters become 8192. The local
        // allocated keeps the old value for the checks that follow.
        put_u64(a + 0x28, (data_size + cs - 1) / cs * cs);
        changed = true;
      }
    }
    if (allocated < compressed) {
      ++tally.issues;
      tally.findings.push_back({Damage::sparse_compressed_beyond_allocation, i, compressed, allocated, false});
    }
    uint64_t sum = 0;
    uint32_t at = attr_mapping_pairs_offset(a), end = attr_length(a);
    while (at < end && a[at] != 0) {
      // The low nibble counts length bytes and the high one offset bytes: 0x21 has 1 and 2, so the
      // next pair starts 4 bytes on.
      int l = a[at] & 0x0F, o = a[at] >> 4;
      if (l == 0) break;
      if (l > 8 || o > 8 || uint64_t{at} + 1 + l + o > end) {
        ++tally.issues;
        tally.findings.push_back({Damage::sparse_runlist, i, 0, 0, false});
        break;
      }
      sum += read_run_length(a + at + 1, l);
      at += 1 + l + o;
    }
    // A run total that disagrees is only mentioned in verbose mode and is not counted as an issue.
    if (sum > 0 && sum != allocated / cs && options.verbose)
      printf("  [INFO] MFT %llu: VCN mismatch (runlist=%lld, expected=%lld)\n", static_cast<unsigned long long>(i),
             static_cast<long long>(sum), static_cast<long long>(allocated / cs));
  }
  return changed;
}

int check_sparse_files(int device, const RepairOptions& options) {
  VolumeGeometry v{};
  if (load_volume_geometry(device, &v, options.verbose) != BootLoad::ok) return -1;
  MftRuns runs = collect_mft_runs(device, v.boot, boot_mft_cluster(v.boot), v.record_size, v.clusters, options.verbose);
  if (runs.empty()) return -1;
  MftPass pass;
  if (!prepare_mft_pass(device, v, runs, &pass)) return -1;

  const uint32_t rs = v.record_size;
  SparseTally tally;
  uint64_t fixed = 0;
  if (const RecordTallies* shared = shared_record_tallies(device, v, runs, pass.records, &pass.bitmap)) {
    tally = shared->sparse;
  } else {
    std::vector<uint8_t> record(rs);
    for (uint64_t i = 0; i < pass.records; ++i) {
      if (!pass.record_allowed(i)) continue;
      if (read_mft_record(device, v.boot, runs, i, rs, record.data(), false) != 0) continue;
      if (!(record_flags(record.data()) & record_in_use)) continue;
      // Marks where this record's findings begin, so that they lose their mended mark if the
      // record was not written.
      const size_t first = tally.findings.size();
      if (tally_sparse_record(tally, record.data(), rs, v.cluster_size, i, options) &&
          write_mft_record(device, v.boot, runs, i, rs, record.data()) == 0) {
        ++fixed;
      } else {
        for (size_t f = first; f < tally.findings.size(); ++f) tally.findings[f].mended = false;
      }
    }
  }
  for (const SparseFinding& f : tally.findings) {
    report_damage(f.damage, static_cast<unsigned long long>(f.record), static_cast<unsigned long long>(f.claimed),
                  static_cast<unsigned long long>(f.allocated));
    if (f.mended) damage_mended(f.damage);
  }
  printf("  Found %llu sparse files\n", static_cast<unsigned long long>(tally.files));
  printf("  Issues found: %llu\n", static_cast<unsigned long long>(tally.issues));
  if (fixed > 0) printf("  Issues fixed: %llu\n", static_cast<unsigned long long>(fixed));
  return tally.issues > INT32_MAX ? INT32_MAX : static_cast<int>(tally.issues);
}

}  // namespace ntfsmend
