/*
 * Looks for security ids that no scanned file record uses, and supplies the helper that reads the
 * id from a record. The scan limits the record count to what the $MFT runs can hold, takes a
 * shared tally or builds its own, and then counts the gaps below the highest id. It returns that
 * count, or -1 when the volume, the $MFT data or $Secure cannot be read. The run treats only -1 as
 * a failure of this phase.
 */
#include <algorithm>
#include <cstdio>
#include <vector>

#include "guest/ntfsmend/attribute_walk.hpp"
#include "guest/ntfsmend/damage_registry.hpp"
#include "guest/ntfsmend/mft_records.hpp"
#include "guest/ntfsmend/ntfs_bytes.hpp"
#include "guest/ntfsmend/phase_volume.hpp"
#include "guest/ntfsmend/phases.hpp"
#include "guest/ntfsmend/record_pass.hpp"
#include "guest/ntfsmend/security_ids.hpp"
#include "guest/ntfsmend/volume_geometry.hpp"

namespace ntfsmend {

// The id is the four bytes at offset 52 of the value. A value shorter than 72 bytes, such as the
// older 48-byte form, has no such field and gives 0, which SecurityIdSet::add ignores.
uint32_t standard_information_security_id(uint8_t* record, uint32_t size) {
  uint8_t* si = find_attribute(record, size, attr_standard_information, false, 0);
  if (!si || attr_value_length(si) < 72) return 0;
  return get_u32(resident_value(si) + 0x34);
}

int scan_security_descriptors(int device, const RepairOptions& options) {
  VolumeGeometry v{};
  MftRuns runs;
  const PhaseVolumeMessages messages{"Error: Cannot read boot sector for security cleanup",
                                      "Error: Invalid NTFS boot sector",
                                      "Error: Invalid NTFS geometry",
                                      "[WARN] Cannot read MFT runlist; skipping security cleanup"};
  if (!load_phase_volume(device, options.verbose, messages, &v, &runs)) return -1;
  const uint32_t rs = v.record_size;
  std::vector<uint8_t> record(rs);
  if (read_mft_record(device, v.boot, runs, 0, rs, record.data(), options.verbose) != 0) return -1;
  // This points into the shared buffer, so the total must be worked out before the loop reads
  // other records over it.
  uint8_t* data = find_attribute(record.data(), rs, attr_data, true, 0);
  if (!data) return -1;
  // A damaged data size must not turn into a pass over records no run can hold.
  const uint64_t total = std::min(attr_data_size(data) / rs, mft_records_mapped(runs, v.cluster_size, rs));
  if (options.verbose)
    printf("[INFO] Scanning %llu MFT records for security_id references...\n", static_cast<unsigned long long>(total));

  SecurityTally tally;
  if (const RecordTallies* shared = shared_record_tallies(device, v, runs, total, nullptr)) {
    tally = shared->in_use;
  } else {
    for (uint64_t i = 0; i < total; ++i) {
      // The flags are tested only after a successful read; otherwise the buffer may not hold
      // record i.
      if (read_mft_record(device, v.boot, runs, i, rs, record.data(), false) == 0 &&
          (record_flags(record.data()) & record_in_use)) {
        tally_security_id(tally, record.data(), rs);
        // Progress is tied to the record number, so a multiple of 10000 that is unreadable or
        // unused prints nothing.
        if (options.verbose && i % 10000 == 0) {
          printf("\r  Scanned %llu/%llu records... ", static_cast<unsigned long long>(i + 1),
                 static_cast<unsigned long long>(total));
          fflush(stdout);
        }
      }
    }
  }
  const SecurityIdSet& ids = tally.ids;
  if (options.verbose) printf("\n");
  printf("  Records scanned: %llu\n", static_cast<unsigned long long>(tally.scanned));
  printf("  Unique security IDs in use: %llu\n", static_cast<unsigned long long>(ids.unique));
  printf("  Maximum security ID: %u\n", ids.max_id);

  if (read_mft_record(device, v.boot, runs, 9, rs, record.data(), options.verbose) != 0) {
    report_damage(Damage::secure_unreadable);
    return -1;
  }
  static const uint16_t sds[4] = {'$', 'S', 'D', 'S'};
  // The non-resident form is tried first, then the resident one, because each keeps its size in a
  // different field. If neither exists, the size line is left out and the scan goes on.
  uint8_t* stream = find_attribute_by_name(record.data(), rs, attr_data, sds, 4, true);
  if (!stream) stream = find_attribute_by_name(record.data(), rs, attr_data, sds, 4, false);
  if (stream)
    printf("  $SDS stream size: %llu bytes\n",
           static_cast<unsigned long long>(attr_is_non_resident(stream) ? attr_data_size(stream)
                                                                        : attr_value_length(stream)));

  // An orphan here is a gap in the ids, not an entry looked up in $SDS. If only 256 and 258 are in
  // use, the gaps are 1 to 255 and 257, so 256 orphans. SecurityIdSet::add drops ids above 65,535,
  // which bounds this loop.
  uint64_t orphans = 0;
  for (uint32_t id = 1; id <= ids.max_id; ++id) orphans += ids.has(id) ? 0 : 1;
  if (ids.max_id == 0 || orphans == 0) {
    printf("  Potentially orphaned security descriptors: %llu\n", static_cast<unsigned long long>(orphans));
    printf("  ✓ No orphaned security descriptors found\n");
    return 0;
  }
  report_damage(Damage::orphaned_security_descriptors, static_cast<unsigned long long>(orphans));
  // Descriptors no file uses hide no file: a repair leaves them to Windows and need not keep the volume dirty.
  if (!options.dry_run) damage_mended(Damage::orphaned_security_descriptors);
  if (options.verbose) {
    printf("\n  [INFO] Orphaned security_ids (gaps in 1-%u):\n  ", ids.max_id);
    uint64_t shown = 0;
    // Lists at most 50 ids; the line after the loop gives the number of the rest.
    for (uint32_t id = 1; id <= ids.max_id && shown < 50; ++id)
      if (!ids.has(id)) {
        printf("%u ", id);
        ++shown;
      }
    if (orphans > 50) printf("... (and %llu more)", static_cast<unsigned long long>(orphans - 50));
    printf("\n");
  }
  // The early return above has ruled out a max_id of 0, so the division is defined. It rounds
  // down: 256 gaps up to id 258 give 99, and 50.9 would count as 50, not as high.
  uint64_t ratio = orphans * 100 / ids.max_id;
  if (ratio > 50)
    printf("\n  ⚠️  High orphan ratio (%llu%%) - consider Windows chkdsk /sdcleanup\n", static_cast<unsigned long long>(ratio));
  else
    printf("\n  ✓ Orphan ratio is acceptable (%llu%%)\n", static_cast<unsigned long long>(ratio));
  return orphans > INT32_MAX ? INT32_MAX : static_cast<int>(orphans);
}

}  // namespace ntfsmend
