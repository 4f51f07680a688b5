/*
 * Checks the primary boot sector against its backup and, when allowed, rewrites the bad one from
 * the good one. The primary is judged first, and the verdict decides where a backup is looked for:
 * at the place a valid primary names, or near the end of the device when the primary cannot be
 * relied on. Repairs go through undo_write and need fix_mft without dry_run. The location of the
 * MFT is tested last, on the primary as it stands after any restore.
 */
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "guest/ntfsmend/boot_sector.hpp"
#include "guest/ntfsmend/damage_registry.hpp"
#include "guest/ntfsmend/device_io.hpp"
#include "guest/ntfsmend/ntfs_bytes.hpp"
#include "guest/ntfsmend/phases.hpp"
#include "guest/ntfsmend/read_back.hpp"
#include "guest/ntfsmend/undo_journal.hpp"

namespace ntfsmend {
namespace {

// A failed backup update does not change the result of check_boot_sectors, which counts the damage
// either way, so failures are kept here for the caller to ask about.
long failed_backup_updates = 0;

bool read_sector(int device, uint8_t* sector, off_t offset) {
  return read_exact_at(device, sector, boot_sector_size, offset) == static_cast<ssize_t>(boot_sector_size);
}

}  // namespace

long failed_backup_boot_updates() { return failed_backup_updates; }

// Returns -1 when no usable boot sector is found or a read or restore of the primary fails,
// otherwise the number of issues. A corrupt primary with a good backup returns 1 at once when
// nothing may be written, so the later tests are not run.
int check_boot_sectors(int device, const RepairOptions& options) {
  uint8_t primary[boot_sector_size];
  if (!read_sector(device, primary, 0)) {
    printf("Error: Cannot read primary boot sector\n");
    return -1;
  }
  int issues = 0;
  std::string why;
  // A primary with the signature that a driver still refuses (a field NTFS keeps zero is not, a size
  // byte out of range) is damaged too when a backup that reads back is there to take its place.
  const bool primary_signed = is_ntfs_boot_sector(primary);
  // why is filled only for a primary with the signature, which is also the only case in which it
  // is printed.
  const bool primary_sound = primary_signed && boot_sector_reads_back(primary, &why);
  bool primary_valid = primary_sound;
  off_t device_size = lseek(device, 0, SEEK_END);
  off_t candidates[3] = {0, 0, 0};
  if (primary_signed && !primary_sound) {
    uint8_t backup[boot_sector_size];
    const uint64_t bps = boot_bytes_per_sector(primary), total = boot_total_sectors(primary);
    std::string backup_why;
    // Dividing INT64_MAX by bps before multiplying keeps bps * total within a signed file offset.
    const bool backup_sound = bps != 0 && total != 0 && total <= static_cast<uint64_t>(INT64_MAX) / bps &&
                              read_sector(device, backup, static_cast<off_t>(bps * total)) &&
                              is_ntfs_boot_sector(backup) && boot_sector_reads_back(backup, &backup_why);
    if (!backup_sound) primary_valid = true;  // no better copy: the primary stays, the read-back tells it
  }
  if (primary_valid) {
    if (options.verbose) printf("✓ Primary Boot Sector has valid NTFS signature.\n");
    uint64_t bps = boot_bytes_per_sector(primary), total = boot_total_sectors(primary);
    if (bps != 0 && total != 0 && total <= static_cast<uint64_t>(INT64_MAX) / bps)
      candidates[0] = static_cast<off_t>(bps * total);
  } else {
    report_damage(Damage::boot_primary_invalid);
    if (primary_signed && options.verbose) printf("Primary Boot Sector: %s\n", why.c_str());
    if (device_size <= 0) {
      report_damage(Damage::boot_both_invalid);
      return -1;
    }
    // The backup sits in the last sector of the volume's partition, so these two places cover
    // 512-byte and 4096-byte sectors.
    candidates[0] = device_size - 512;
    candidates[1] = device_size - 4096;
    // A primary with the signature still says where its backup lies.
    if (primary_signed && boot_total_sectors(primary) <= static_cast<uint64_t>(INT64_MAX) / 4096)
      candidates[2] = static_cast<off_t>(uint64_t{boot_bytes_per_sector(primary)} * boot_total_sectors(primary));
  }

  bool found = false;
  for (off_t candidate : candidates) {
    // Zero marks an unused slot and is also where the primary lies; a device smaller than 4096
    // bytes gives a negative offset.
    if (candidate <= 0) continue;
    uint8_t backup[boot_sector_size];
    std::string backup_why;
    if (!read_sector(device, backup, candidate) || !is_ntfs_boot_sector(backup)) continue;
    if (!primary_valid && !boot_sector_reads_back(backup, &backup_why)) continue;
    if (primary_valid) {
      if (options.verbose) printf("✓ Backup Boot Sector has valid NTFS signature.\n");
      if (std::memcmp(primary, backup, boot_sector_size) != 0)
        printf("Warning: Primary and Backup Boot Sectors differ (but both valid).\n");
      found = true;
      break;
    }
    // A backup may replace the primary only if its own geometry points to where it was found. On a
    // 1048576-byte device with 512-byte sectors, the candidate at 1048064 must state a total of
    // 2047 sectors. This keeps out a sector left by a volume of another size.
    uint64_t own = uint64_t{boot_bytes_per_sector(backup)} * boot_total_sectors(backup);
    if (!boot_geometry_fits(backup, device_size, true) || own != static_cast<uint64_t>(candidate)) continue;
    if (options.verbose) printf("✓ Backup Boot Sector has valid NTFS signature.\n");
    printf("⚠ Primary Boot Sector is corrupt, but Backup is valid.\n");
    if (options.dry_run) {
      printf("DRY RUN: Would restore Primary Boot Sector\n");
      return 1;
    }
    if (!options.fix_mft) return 1;
    printf("Restoring Primary Boot Sector from Backup...\n");
    if (undo_write(device, backup, boot_sector_size, 0) != static_cast<ssize_t>(boot_sector_size)) {
      printf("Error: Failed to restore Primary Boot Sector.\n");
      return -1;
    }
    printf("✓ Restored Primary Boot Sector.\n");
    damage_mended(Damage::boot_primary_invalid);
    // The copy in memory must follow the one on disk, because the MFT location test and the
    // summary below read primary.
    std::memcpy(primary, backup, boot_sector_size);
    ++issues;
    found = true;
    break;
  }

  if (!found && !primary_valid) {
    report_damage(Damage::boot_both_invalid);
    return -1;
  }
  // Only a valid primary gets here without a backup, so it can serve as the source for the update.
  if (!found) {
    report_damage(Damage::boot_backup_missing);
    ++issues;
    if (options.dry_run) {
      printf("DRY RUN: Would update Backup Boot Sector\n");
    } else if (options.fix_mft) {
      uint64_t bps = boot_bytes_per_sector(primary), total = boot_total_sectors(primary);
      // The geometry test proves that the device holds a sector at bps * total before anything is
      // written there. It is not strict, so a volume much smaller than its device still gets its
      // backup.
      if (bps != 0 && total != 0 && total <= static_cast<uint64_t>(INT64_MAX) / bps &&
          boot_geometry_fits(primary, device_size, false)) {
        printf("Updating Backup Boot Sector from Primary...\n");
        if (undo_write(device, primary, boot_sector_size, static_cast<off_t>(bps * total)) ==
            static_cast<ssize_t>(boot_sector_size)) {
          printf("✓ Updated Backup Boot Sector.\n");
          damage_mended(Damage::boot_backup_missing);
        } else {
          printf("Error: Failed to update Backup Boot Sector.\n");
          ++failed_backup_updates;
        }
      } else {
        printf("Error: The boot sector's geometry does not fit the device: Backup Boot Sector not updated.\n");
        ++failed_backup_updates;
      }
    }
  }

  // The earlier tests check the upper bound of these clusters but let 0 through, so it is reported
  // here; no repair is tried.
  if (boot_mft_cluster(primary) == 0 || boot_mft_mirror_cluster(primary) == 0) {
    ++issues;
    report_damage(Damage::boot_mft_location);
  }
  if (options.verbose) {
    printf("Boot sector validation complete.\n");
    printf("  Bytes per sector: %u\n", boot_bytes_per_sector(primary));
    printf("  Sectors per cluster: %u\n", boot_sectors_per_cluster(primary));
    printf("  MFT cluster: %llu\n", static_cast<unsigned long long>(boot_mft_cluster(primary)));
  }
  return issues;
}

}  // namespace ntfsmend
