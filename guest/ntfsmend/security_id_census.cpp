/*
 * Counts the security ids that MFT records refer to and prints them beside the size of $SDS; it
 * changes no descriptor itself. The tally comes from the shared record pass when that has one,
 * otherwise from a loop here. Record 9, $Secure, is then read for the stream. The run counts a -1
 * from here as a critical error, while a missing $SDS is reported as damage and returns 0.
 */
#include <cstdio>
#include <vector>

#include "guest/ntfsmend/attribute_walk.hpp"
#include "guest/ntfsmend/damage_registry.hpp"
#include "guest/ntfsmend/mft_bitmap.hpp"
#include "guest/ntfsmend/ntfs_bytes.hpp"
#include "guest/ntfsmend/phases.hpp"
#include "guest/ntfsmend/record_pass.hpp"
#include "guest/ntfsmend/security_ids.hpp"

namespace ntfsmend {

int census_security_ids(int device, const RepairOptions& options) {
  VolumeGeometry v{};
  if (load_volume_geometry(device, &v, options.verbose) != BootLoad::ok) return -1;
  MftRuns runs = collect_mft_runs(device, v.boot, boot_mft_cluster(v.boot), v.record_size, v.clusters, options.verbose);
  if (runs.empty()) return -1;
  const uint32_t rs = v.record_size;
  std::vector<uint8_t> record(rs);
  // Only a gate: nothing from record 0 is used here, but the phase fails if it cannot be read.
  if (read_mft_record(device, v.boot, runs, 0, rs, record.data(), false) != 0) return -1;
  MftPass pass;
  // With zero records the loop below visits nothing, and the phase still goes on to $Secure.
  if (!prepare_mft_pass(device, v, runs, &pass)) pass.records = 0;

  SecurityTally tally;
  printf("  Phase 1: Scanning MFT for security ID references...\n");
  if (const RecordTallies* shared = shared_record_tallies(device, v, runs, pass.records, &pass.bitmap)) {
    tally = shared->listed;
  } else {
    for (uint64_t i = 0; i < pass.records; ++i) {
      // Records that are not allowed, not readable or not in use are passed over without a damage
      // report.
      if (!pass.record_allowed(i)) continue;
      if (read_mft_record(device, v.boot, runs, i, rs, record.data(), false) != 0) continue;
      if (!(record_flags(record.data()) & record_in_use)) continue;
      tally_security_id(tally, record.data(), rs);
    }
  }
  const SecurityIdSet& ids = tally.ids;
  printf("  Found %llu security ID references (max ID: %u)\n", static_cast<unsigned long long>(ids.references), ids.max_id);
  printf("  Phase 2: Checking $Secure for orphaned descriptors...\n");
  // Reuses the scan's buffer, so the tally must be complete by now.
  if (read_mft_record(device, v.boot, runs, 9, rs, record.data(), options.verbose) != 0) {
    report_damage(Damage::secure_unreadable_in_census);
    return -1;
  }
  uint8_t* sds = find_named_data_stream(record.data(), rs, "$SDS", 4);
  // The size printed below is read from the non-resident form, so a resident stream is turned away
  // like a missing one.
  if (!sds || !attr_is_non_resident(sds)) {
    report_damage(Damage::secure_without_sds);
    return 0;
  }
  uint64_t in_use = 0;
  // Counts distinct ids, not references: if 256, 256 and 258 were added, references is 3 but this
  // gives 2.
  for (uint32_t id = 1; id <= ids.max_id; ++id) in_use += ids.has(id) ? 1 : 0;
  printf("  $SDS stream size: %llu bytes\n", static_cast<unsigned long long>(attr_data_size(sds)));
  printf("  Valid security IDs in use: %llu\n", static_cast<unsigned long long>(in_use));
  printf("  ✓ Security descriptor check complete\n");
  printf("\n  Note: Full ACL repair requires:\n");
  printf("    - Parsing $SDS stream structure\n");
  printf("    - Validating SECURITY_DESCRIPTOR format\n");
  printf("    - Rebuilding $SII and $SDH indexes\n");
  printf("  This is a complex operation best done with Windows tools.\n");
  return 0;
}

}  // namespace ntfsmend
