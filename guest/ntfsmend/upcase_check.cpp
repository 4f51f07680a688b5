/*
 * Checks the printable ASCII entries of the volume's $UpCase table and, when one is wrong and the
 * options allow it, rewrites that stretch from a table built in memory. The check loads the
 * geometry and the MFT runs, reads the $UpCase record, then its data, and stops at the first wrong
 * entry. Damage is reported as it is found and marked mended after a complete write. The result is
 * 0 for a matching or rewritten table and -1 otherwise, which includes a dry run that finds a
 * wrong entry.
 */
#include <cstdio>
#include <cstring>
#include <vector>

#include "guest/ntfsmend/attribute_content.hpp"
#include "guest/ntfsmend/attribute_walk.hpp"
#include "guest/ntfsmend/damage_registry.hpp"
#include "guest/ntfsmend/mft_records.hpp"
#include "guest/ntfsmend/ntfs_bytes.hpp"
#include "guest/ntfsmend/phase_volume.hpp"
#include "guest/ntfsmend/phases.hpp"
#include "guest/ntfsmend/volume_geometry.hpp"

namespace ntfsmend {
namespace {

// A full table has 65536 two-byte entries, 131072 bytes. Twice that is accepted, and a larger,
// damaged size is refused before it can drive the allocation.
constexpr uint64_t max_upcase_check_bytes = 262144;

uint16_t expected_upcase(uint32_t c) { return static_cast<uint16_t>(c >= 'a' && c <= 'z' ? c - 0x20 : c); }

}  // namespace

// The caller provides room for 65536 entries. The table starts as the identity, and lowercase
// ranges are then overwritten with their capitals.
void build_default_upcase(uint16_t* t) {
  for (uint32_t c = 0; c < 65536; ++c) t[c] = static_cast<uint16_t>(c);
  // Step 2 serves the ranges where capitals and small letters alternate: 0x101 becomes 0x100 and
  // 0x103 becomes 0x102, while 0x102 keeps its own value.
  auto minus = [t](uint32_t from, uint32_t to, uint32_t by, uint32_t step) {
    for (uint32_t c = from; c <= to; c += step) t[c] = static_cast<uint16_t>(c - by);
  };
  minus(0x61, 0x7A, 0x20, 1);
  minus(0xE0, 0xF6, 0x20, 1);
  minus(0xF8, 0xFE, 0x20, 1);
  t[0xFF] = 0x178;
  minus(0x101, 0x12F, 1, 2);
  minus(0x133, 0x137, 1, 2);
  minus(0x13A, 0x148, 1, 2);
  minus(0x14B, 0x177, 1, 2);
  minus(0x17A, 0x17E, 1, 2);
  minus(0x3B1, 0x3C1, 0x20, 1);
  minus(0x3C3, 0x3C9, 0x20, 1);
  // Final sigma shares the capital 0x3A3 with 0x3C3. Subtracting 0x20 would give 0x3A2, so the
  // ranges above leave it out.
  t[0x3C2] = 0x3A3;
  minus(0x430, 0x44F, 0x20, 1);
}

int check_upcase(int device, const RepairOptions& options) {
  VolumeGeometry v{};
  MftRuns runs;
  const PhaseVolumeMessages messages{"Error: Cannot read boot sector for $UpCase check",
                                      "Error: Invalid NTFS boot sector, skipping $UpCase check",
                                      "Error: Invalid NTFS geometry, skipping $UpCase check",
                                      "[WARN] Cannot read MFT runlist; skipping $UpCase check"};
  if (!load_phase_volume(device, options.verbose, messages, &v, &runs)) return -1;
  if (options.verbose) printf("Checking $UpCase file...\n");
  std::vector<uint8_t> record(v.record_size);
  if (read_mft_record(device, v.boot, runs, upcase_record_number, v.record_size, record.data(), options.verbose) != 0) {
    report_damage(Damage::upcase_record_unreadable);
    return -1;
  }
  uint8_t* data = find_attribute(record.data(), v.record_size, attr_data, true, 0);
  if (!data) data = find_attribute(record.data(), v.record_size, attr_data, false, 0);
  if (!data) {
    report_damage(Damage::upcase_no_data);
    return -1;
  }
  uint64_t n = attr_is_non_resident(data) ? attr_data_size(data) : attr_value_length(data);
  if (n < 2 || n > max_upcase_check_bytes) {
    report_damage(Damage::upcase_size, static_cast<unsigned long long>(n));
    return -1;
  }
  std::vector<uint8_t> table(n);
  if (read_attribute_value(device, v.boot, data, table.data(), n, v.clusters, options.verbose) < 1) {
    report_damage(Damage::upcase_unreadable);
    return -1;
  }
  uint64_t entries = n / 2;
  if (entries <= 32) return 0;
  // Zero can stand for "no wrong entry" because the loop starts at 0x20.
  uint32_t bad = 0;
  for (uint32_t c = 0x20; c <= 0x7E && c < entries; ++c) {
    if (get_u16(table.data() + 2 * c) != expected_upcase(c)) {
      bad = c;
      break;
    }
  }
  if (bad == 0) {
    if (options.verbose) printf("✓ $UpCase file is valid.\n");
    return 0;
  }
  report_damage(Damage::upcase_entry_wrong, bad, expected_upcase(bad), get_u16(table.data() + 2 * bad));
  report_damage(Damage::upcase_corrupted);
  if (options.dry_run) {
    printf("DRY RUN: Would rewrite $UpCase from default.\n");
    return -1;
  }
  if (!options.fix_mft && !options.aggressive) {
    printf("Use --fix-mft or --aggressive to repair $UpCase.\n");
    return -1;
  }
  std::vector<uint16_t> fresh(65536);
  build_default_upcase(fresh.data());
  // Only the entries the check examined are rewritten; the rest of the volume's table stays as it is.
  const uint32_t first = 0x20, last = entries > 0x7F ? 0x7F : static_cast<uint32_t>(entries);
  // For a full table, last is 0x7F, so the patch holds 95 entries, 190 bytes, and belongs at byte
  // 64 of the table. A shorter table ends the patch at its own last entry.
  std::vector<uint8_t> patch(2 * (last - first));
  for (uint32_t c = first; c < last; ++c) put_u16(patch.data() + 2 * (c - first), fresh[c]);
  const uint64_t m = patch.size();
  printf("Rewriting $UpCase file from default...\n");
  // A run outside the volume would be skipped, not written: refuse instead of claiming success.
  int written = !attribute_range_inside_volume(v.boot, data, 2 * first, m) ? -1
                : attr_is_non_resident(data)
                    ? write_attribute_content_at(device, v.boot, data, 2 * first, patch.data(), m, v.clusters,
                                                 options.verbose)
                    : write_attribute_content(device, v.boot, data, patch.data(), m);
  if (written >= 0 && static_cast<uint64_t>(written) == m) {
    printf("✓ $UpCase has been set to default (%llu bytes).\n", static_cast<unsigned long long>(m));
    damage_mended(Damage::upcase_entry_wrong);
    damage_mended(Damage::upcase_corrupted);
    return 0;
  }
  printf("❌ Failed to rewrite $UpCase (wrote %d/%llu bytes).\n", written, static_cast<unsigned long long>(m));
  return -1;
}

}  // namespace ntfsmend
