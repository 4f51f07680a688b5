#include <cstdio>
#include <vector>

#include "guest/ntfsmend/attribute_walk.hpp"
#include "guest/ntfsmend/mapping_pairs.hpp"
#include "guest/ntfsmend/mft_bitmap.hpp"
#include "guest/ntfsmend/ntfs_bytes.hpp"
#include "guest/ntfsmend/phases.hpp"

namespace ntfsmend {

int check_sparse_files(int device, const RepairOptions& options) {
  VolumeGeometry v{};
  if (load_volume_geometry(device, &v, options.verbose) != BootLoad::ok) return -1;
  MftRuns runs = collect_mft_runs(device, v.boot, boot_mft_cluster(v.boot), v.record_size, v.clusters, options.verbose);
  if (runs.empty()) return -1;
  MftPass pass;
  if (!prepare_mft_pass(device, v, runs, &pass)) return -1;

  const uint32_t rs = v.record_size;
  const uint64_t cs = v.cluster_size;
  std::vector<uint8_t> record(rs);
  uint64_t sparse_files = 0, issues = 0, fixed = 0;
  for (uint64_t i = 0; i < pass.records; ++i) {
    if (!pass.record_allowed(i)) continue;
    if (read_mft_record(device, v.boot, runs, i, rs, record.data(), false) != 0) continue;
    if (!(record_flags(record.data()) & record_in_use)) continue;
    bool counted = false, changed = false;
    AttributeWalk walk = attribute_walk_begin(record.data(), rs);
    while (uint8_t* a = next_attribute(walk)) {
      if (attr_type(a) != attr_data || !attr_is_non_resident(a) || attr_length(a) < 72 ||
          !(attr_flags(a) & attr_flag_sparse))
        continue;
      if (!counted) ++sparse_files;
      counted = true;
      const uint64_t allocated = attr_allocated_size(a), data_size = attr_data_size(a);
      const uint64_t compressed = get_u64(a + 0x40);
      if (allocated < data_size) {
        ++issues;
        if (options.verbose)
          printf("  [WARN] MFT %llu: data_size (%llu) > alloc_size (%llu)\n", static_cast<unsigned long long>(i),
                 static_cast<unsigned long long>(data_size), static_cast<unsigned long long>(allocated));
        if (!options.dry_run && data_size <= UINT64_MAX - cs) {
          put_u64(a + 0x28, (data_size + cs - 1) / cs * cs);
          changed = true;
        }
      }
      if (allocated < compressed) {
        ++issues;
        if (options.verbose)
          printf("  [WARN] MFT %llu: compressed_size (%llu) > alloc_size (%llu)\n", static_cast<unsigned long long>(i),
                 static_cast<unsigned long long>(compressed), static_cast<unsigned long long>(allocated));
      }
      uint64_t sum = 0;
      uint32_t at = attr_mapping_pairs_offset(a), end = attr_length(a);
      while (at < end && a[at] != 0) {
        int l = a[at] & 0x0F, o = a[at] >> 4;
        if (l == 0) break;
        if (l > 8 || o > 8 || uint64_t{at} + 1 + l + o > end) {
          ++issues;
          break;
        }
        sum += read_run_length(a + at + 1, l);
        at += 1 + l + o;
      }
      if (sum > 0 && sum != allocated / cs && options.verbose)
        printf("  [INFO] MFT %llu: VCN mismatch (runlist=%lld, expected=%lld)\n", static_cast<unsigned long long>(i),
               static_cast<long long>(sum), static_cast<long long>(allocated / cs));
    }
    if (changed && write_mft_record(device, v.boot, runs, i, rs, record.data()) == 0) ++fixed;
  }
  printf("  Found %llu sparse files\n", static_cast<unsigned long long>(sparse_files));
  printf("  Issues found: %llu\n", static_cast<unsigned long long>(issues));
  if (fixed > 0) printf("  Issues fixed: %llu\n", static_cast<unsigned long long>(fixed));
  return issues > INT32_MAX ? INT32_MAX : static_cast<int>(issues);
}

}  // namespace ntfsmend
