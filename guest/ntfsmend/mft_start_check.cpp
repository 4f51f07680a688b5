/*
 * Compares the first records of the $MFT with their copies in $MFTMirr and, outside a dry run,
 * writes one copy over the other where they disagree or one is invalid.
 * compare_mft_start_with_mirror reads both areas up front, has copy_valid check and fix up each
 * record in its buffer, and then picks one case per record. The cases are tested in order, and
 * later ones rely on what earlier ones ruled out. Where neither copy can be relied on, the record
 * is reported and both stay as they are.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "guest/ntfsmend/damage_registry.hpp"
#include "guest/ntfsmend/device_io.hpp"
#include "guest/ntfsmend/low_record_agreement.hpp"
#include "guest/ntfsmend/mft_records.hpp"
#include "guest/ntfsmend/mst_fixups.hpp"
#include "guest/ntfsmend/ntfs_bytes.hpp"
#include "guest/ntfsmend/phases.hpp"
#include "guest/ntfsmend/read_back.hpp"
#include "guest/ntfsmend/volume_geometry.hpp"

namespace ntfsmend {
namespace {

// The mirror holds at least the first four records of the $MFT, in the same order, so record i
// lies at the same distance from both starts.
constexpr int compared_records = 4;

// Reads the first records at offset; the number of bytes that were read.
size_t read_start(int device, std::vector<uint8_t>& buffer, uint64_t offset, const char* warning) {
  // A failed or short read only warns. The returned count lets copy_valid accept the records that
  // did arrive.
  ssize_t got = read_exact_at(device, buffer.data(), buffer.size(), static_cast<off_t>(offset));
  if (got != static_cast<ssize_t>(buffer.size()))
    printf(warning, got < 0 ? strerror(errno) : "short read");
  return got < 0 ? 0 : static_cast<size_t>(got);
}

// A copy that was not read whole counts as invalid: its bytes are never used.
bool copy_valid(uint8_t* record, uint32_t size, size_t read_end, size_t start, bool verbose) {
  // The length test comes first, so fixups are not tried on bytes that did not arrive: with
  // 1024-byte records and 2500 bytes read, records 0 and 1 pass on to the next test and record 2,
  // which needs 3072, fails. The fixups change the record in place, so this runs once per copy.
  return start + size <= read_end && post_read_fixup(record, size, verbose) == 0 && has_file_magic(record);
}

// A copy fit to be copied over the other: whole as the repair reads it, and as a driver reads it.
bool copy_sound(uint8_t* record, uint32_t size, int n, const VolumeGeometry& v) {
  // Expects a record that copy_valid has already fixed up.
  return mft_record_sound(record, size, static_cast<uint64_t>(n)) &&
         low_record_reads_back(record, size, static_cast<uint64_t>(n), v.cluster_size, v.clusters, nullptr);
}

}  // namespace

// Returns how many of the compared records had an issue, mended or not, or -1 when the geometry
// could not be loaded or a repair's write failed.
int compare_mft_start_with_mirror(int device, const RepairOptions& options) {
  VolumeGeometry v{};
  // Cleared so that an old error is not printed for this read; when the load fails without setting
  // errno, EIO stands in.
  errno = 0;
  BootLoad load = load_volume_geometry(device, &v, options.verbose);
  if (load == BootLoad::unreadable) {
    if (errno == 0) errno = EIO;
    perror("pread boot sector");
    return -1;
  }
  if (load != BootLoad::ok) {
    printf("Error: Invalid NTFS geometry in boot sector\n");
    return -1;
  }
  const uint32_t rs = v.record_size;
  if (options.verbose) {
    printf("MFT location: cluster %llu (offset 0x%llx)\n", static_cast<unsigned long long>(boot_mft_cluster(v.boot)),
           static_cast<unsigned long long>(v.mft_offset));
    printf("MFT mirror: cluster %llu (offset 0x%llx)\n", static_cast<unsigned long long>(boot_mft_mirror_cluster(v.boot)),
           static_cast<unsigned long long>(v.mirror_offset));
    printf("MFT Record Size: %u bytes\n", rs);
  }
  std::vector<uint8_t> mft(size_t{compared_records} * rs), mirror(size_t{compared_records} * rs);
  // Both areas are read before anything is written, so every decision rests on the state as it was
  // found.
  size_t mft_read = read_start(device, mft, v.mft_offset, "Warning: Cannot read MFT start: %s\n");
  size_t mirror_read = read_start(device, mirror, v.mirror_offset, "Warning: Cannot read MFT mirror: %s\n");

  int issues = 0, failed_writes = 0;
  for (int i = 0; i < compared_records; ++i) {
    // The same offset serves both buffers and both places on the device: record 2 of 1024 bytes is
    // at 2048.
    size_t at = size_t(i) * rs;
    uint8_t* m = mft.data() + at;
    uint8_t* r = mirror.data() + at;
    bool mft_ok = copy_valid(m, rs, mft_read, at, options.verbose);
    bool mirror_ok = copy_valid(r, rs, mirror_read, at, options.verbose);
    if (options.verbose)
      printf("Record %d: MFT %s, Mirror %s\n", i, mft_ok ? "Valid" : "INVALID", mirror_ok ? "Valid" : "INVALID");
    off_t mft_at = static_cast<off_t>(v.mft_offset + at), mirror_at = static_cast<off_t>(v.mirror_offset + at);
    // Shared by two cases below. It reports and repairs but leaves counting the issue to the
    // caller, so the count is the same in a dry run.
    auto restore_from_mirror = [&] {
      report_damage(Damage::start_record_corrupt, i);
      if (!options.dry_run) {
        printf("Restoring MFT Record %d from Mirror...\n", i);
        if (write_record_copy_at(device, r, rs, mft_at) != 0) {
          report_damage(Damage::failed_start_record_write);
          ++failed_writes;
        } else {
          damage_mended(Damage::start_record_corrupt);
        }
      } else if (options.force) {
        printf("Restoring MFT Record %d from Mirror...\n", i);
        printf("DRY RUN: Would restore MFT Record %d\n", i);
      }
    };
    if (!mft_ok && mirror_ok) {
      restore_from_mirror();
      ++issues;
    } else if (mft_ok && !mirror_ok && !copy_sound(m, rs, i, v)) {
      // The mirror is the only other copy: a damaged record is never copied over it.
      report_damage(Damage::start_both_corrupt, i);
      ++issues;
    } else if (mft_ok && mirror_ok && records_differ(m, r, rs) && !copy_sound(m, rs, i, v)) {
      // Here both copies are valid, they differ, and the $MFT's is not sound. The mirror replaces
      // it only if it is sound itself; otherwise neither is written.
      if (!copy_sound(r, rs, i, v)) {
        report_damage(Damage::start_both_corrupt, i);
      } else {
        restore_from_mirror();
      }
      ++issues;
    } else if (mft_ok && !mirror_ok) {
      // The $MFT's copy is known to be sound here, since an unsound one beside an invalid mirror
      // was taken by an earlier case.
      report_damage(Damage::start_mirror_corrupt, i);
      if (!options.dry_run) {
        printf("Updating Mirror Record %d from MFT...\n", i);
        if (write_record_copy_at(device, m, rs, mirror_at) != 0) {
          report_damage(Damage::failed_start_mirror_write);
          ++failed_writes;
        } else {
          damage_mended(Damage::start_mirror_corrupt);
        }
      } else if (options.force) {
        printf("Updating Mirror Record %d from MFT...\n", i);
        printf("DRY RUN: Would update Mirror Record %d\n", i);
      }
      ++issues;
    } else if (!mft_ok && !mirror_ok) {
      report_damage(Damage::start_both_corrupt, i);
      ++issues;
    } else if (records_differ(m, r, rs) && !low_record_agrees(v.boot, m, rs, static_cast<uint64_t>(i))) {
      // It contradicts the boot sector or itself: the mirror's copy is kept.
      report_damage(Damage::start_record_contradicts, i, i);
      ++issues;
    } else if (records_differ(m, r, rs)) {
      // What remains is a sound $MFT record that agrees with the boot sector and a valid mirror
      // that differs from it, so the mirror follows the $MFT.
      report_damage(Damage::start_records_differ, i);
      if (!options.dry_run) {
        printf("Synchronizing Mirror Record %d with MFT...\n", i);
        if (write_record_copy_at(device, m, rs, mirror_at) != 0) {
          report_damage(Damage::failed_start_mirror_write);
          ++failed_writes;
        } else {
          damage_mended(Damage::start_records_differ);
        }
      } else if (options.force) {
        printf("Synchronizing Mirror Record %d with MFT...\n", i);
        printf("DRY RUN: Would synchronize Mirror Record %d\n", i);
      }
      ++issues;
    }
  }
  // Identical valid copies match none of the cases, so they add no issue.
  if (issues == 0 && options.verbose) printf("✓ MFT and Mirror (first %d records) are consistent.\n", compared_records);
  // A repair whose write failed has not repaired anything: the run must not report success.
  return failed_writes > 0 ? -1 : issues;
}

}  // namespace ntfsmend
