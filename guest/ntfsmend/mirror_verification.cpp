/*
 * Compares the first $MFT records with their copies in the mirror and, when the options allow
 * writing, copies the $MFT version over a mirror record that is unreadable or different. Data
 * flows one way, from $MFT to mirror, so a source record has to pass the soundness, agreement and
 * read-back checks before it is used. Findings go to the damage registry as the loop runs, and a
 * write that succeeds marks its finding as mended. The result is the number of problems, or -1
 * when loading the volume or repairing it fails.
 */
#include <cstdio>
#include <vector>

#include "guest/ntfsmend/damage_registry.hpp"
#include "guest/ntfsmend/device_io.hpp"
#include "guest/ntfsmend/low_record_agreement.hpp"
#include "guest/ntfsmend/mft_records.hpp"
#include "guest/ntfsmend/mst_fixups.hpp"
#include "guest/ntfsmend/ntfs_bytes.hpp"
#include "guest/ntfsmend/phase_volume.hpp"
#include "guest/ntfsmend/phases.hpp"
#include "guest/ntfsmend/read_back.hpp"
#include "guest/ntfsmend/volume_geometry.hpp"

namespace ntfsmend {
int verify_mft_mirror(int device, const RepairOptions& options) {
  VolumeGeometry v{};
  MftRuns runs;
  const PhaseVolumeMessages messages{"Error: Cannot read boot sector for MFT mirror check",
                                      "Error: Invalid NTFS boot sector, skipping MFT mirror check",
                                      "Error: Invalid NTFS geometry, skipping MFT mirror check",
                                      "[WARN] Cannot read MFT runlist; skipping MFT mirror check"};
  if (!load_phase_volume(device, options.verbose, messages, &v, &runs)) return -1;
  const uint32_t rs = v.record_size;
  const uint32_t mirrored = mirrored_record_count(v.cluster_size, rs);
  const bool may_write = options.fix_mft && !options.dry_run;
  const uint64_t mirror_cluster = boot_mft_mirror_cluster(v.boot);
  std::vector<uint8_t> mft(rs), mirror(rs);
  int problems = 0, failed_writes = 0, unsound = 0;
  for (uint32_t i = 0; i < mirrored; ++i) {
    if (read_mft_record(device, v.boot, runs, i, rs, mft.data(), options.verbose) != 0) {
      report_damage(Damage::mirror_source_unreadable, i);
      ++problems;
      continue;
    }
    // The order matters: fixups need a complete record, and the magic is tested on the fixed-up
    // bytes. The outcome is only kept here, because the source must be judged before the mirror is
    // reported or rewritten. With 1024-byte records, copy 3 starts 3072 bytes past mirror_offset.
    bool mirror_ok = read_exact_at(device, mirror.data(), rs, static_cast<off_t>(v.mirror_offset + uint64_t{i} * rs)) ==
                         static_cast<ssize_t>(rs) &&
                     post_read_fixup(mirror.data(), rs, options.verbose) == 0 && has_file_magic(mirror.data());
    if (!mft_record_sound(mft.data(), rs, i) || !low_record_agrees(v.boot, mft.data(), rs, i) ||
        !low_record_reads_back(mft.data(), rs, i, v.cluster_size, v.clusters, nullptr)) {
      // Never copied over the mirror: it may be the one good copy left.
      report_damage(Damage::mirror_source_damaged, i, i);
      ++problems;
      // Counted apart from problems because the return value depends on the mode: one damaged
      // source record gives 1 in a dry run, but -1 in a run that may write.
      ++unsound;
      continue;
    }
    if (!mirror_ok) {
      report_damage(Damage::mirror_copy_unreadable, i);
      ++problems;
      if (may_write) {
        if (write_mirror_record(device, v.boot, mirror_cluster, i, rs, mft.data()) != 0) {
          report_damage(Damage::failed_mirror_restore, i);
          ++failed_writes;
        } else {
          damage_mended(Damage::mirror_copy_unreadable);
          if (options.verbose) printf("[FIX] Restored MFTMirr record %u\n", i);
        }
      }
      continue;
    }
    if (!records_differ(mft.data(), mirror.data(), rs)) continue;
    ++problems;
    if (!may_write) {
      report_damage(Damage::mirror_mismatch, i);
      continue;
    }
    count_damage(Damage::mirror_mismatch);  // told by the repair's own line
    if (write_mirror_record(device, v.boot, mirror_cluster, i, rs, mft.data()) != 0) {
      report_damage(Damage::failed_mirror_write, i);
      ++failed_writes;
    } else {
      damage_mended(Damage::mirror_mismatch);
      if (options.verbose) printf("[FIX] Updated MFTMirr record %u\n", i);
    }
  }
  // A mirror left unrepaired after a failed write is a failure of the check, not a finding.
  // A damaged record left in place is not repaired: the run keeps the volume dirty.
  return failed_writes > 0 || (unsound > 0 && may_write) ? -1 : problems;
}

}  // namespace ntfsmend
