/*
 * Reads, sets or clears the dirty bit of an NTFS volume. The boot sector gives the places of the
 * $Volume record in $MFT and $MFTMirr; the $MFT copy is read, fixed up and walked to its volume
 * information attribute. A change is made in that one buffer, which is then written to $MFT and,
 * where the mirror proves to hold the same record, over the mirror too.
 */
#include <cerrno>
#include <utility>
#include <cstdio>
#include <cstring>
#include <vector>

#include "guest/ntfsmend/attribute_walk.hpp"
#include "guest/ntfsmend/damage_registry.hpp"
#include "guest/ntfsmend/boot_sector.hpp"
#include "guest/ntfsmend/device_io.hpp"
#include "guest/ntfsmend/mft_records.hpp"
#include "guest/ntfsmend/mst_fixups.hpp"
#include "guest/ntfsmend/ntfs_bytes.hpp"
#include "guest/ntfsmend/phases.hpp"
#include "guest/ntfsmend/undo_journal.hpp"

namespace ntfsmend {
namespace {

constexpr uint64_t volume_record = 3;
constexpr uint16_t volume_is_dirty = 0x0001;

}  // namespace

// Returns 0 when the volume is clean or already in the wanted state, 1 when a read finds it dirty
// or a change was written, -1 when the flag could not be reached, and -2 when writing the change
// failed.
int volume_dirty_flag(int device, const RepairOptions& options, DirtyFlagMode mode) {
  uint8_t boot[boot_sector_size];
  ssize_t got = read_exact_at(device, boot, sizeof boot, 0);
  if (got != static_cast<ssize_t>(sizeof boot)) {
    printf("Error: Cannot read boot sector: %s\n", got < 0 ? strerror(errno) : "short read");
    return -1;
  }
  uint32_t cluster_size = 0, record_size = 0;
  if (!is_ntfs_boot_sector(boot) || read_boot_geometry(boot, &cluster_size, &record_size, options.verbose) != 0) {
    printf("Error: Invalid NTFS geometry in boot sector\n");
    return -1;
  }
  uint64_t volume_bytes = boot_total_sectors(boot) * boot_bytes_per_sector(boot);
  uint64_t mft_cluster = boot_mft_cluster(boot), mirror_cluster = boot_mft_mirror_cluster(boot);
  // Holding both products to half of INT64_MAX leaves room to add the offset of record 3 and still
  // fit a signed 64-bit file offset. Dividing the limit avoids the overflow that multiplying first
  // could cause.
  uint64_t limit = static_cast<uint64_t>(INT64_MAX) / 2;
  if (mft_cluster > limit / cluster_size || mirror_cluster > limit / cluster_size) {
    printf("Error: Invalid NTFS geometry in boot sector\n");
    return -1;
  }
  uint64_t record_offset = mft_cluster * cluster_size + volume_record * record_size;
  uint64_t mirror_offset = mirror_cluster * cluster_size + volume_record * record_size;

  std::vector<uint8_t> record(record_size);
  got = read_exact_at(device, record.data(), record_size, static_cast<off_t>(record_offset));
  if (got != static_cast<ssize_t>(record_size)) {
    printf("Error: Cannot read $Volume MFT record: %s\n", got < 0 ? strerror(errno) : "short read");
    return -1;
  }
  if (post_read_fixup(record.data(), record_size, options.verbose) != 0 || !has_file_magic(record.data()) ||
      !(record_flags(record.data()) & record_in_use)) {
    report_damage(Damage::volume_record_invalid);
    return -1;
  }
  uint8_t* info = nullptr;
  {
    AttributeWalk walk = attribute_walk_begin(record.data(), record_size);
    while (uint8_t* a = next_attribute(walk))
      if (attr_type(a) == attr_volume_information) {
        info = a;
        break;
      }
  }
  if (!info || attr_is_non_resident(info) || attr_value_length(info) < 12) {
    report_damage(Damage::volume_information_missing);
    return -1;
  }
  // The flags are the two bytes at 10 and 11 of the value, which is why a value shorter than 12 is
  // refused above. The pointer leads into the record buffer, so storing through it edits the
  // record.
  uint8_t* flags_at = resident_value(info) + 10;
  bool dirty = get_u16(flags_at) & volume_is_dirty;
  if (mode == dirty_read) {
    if (dirty) {
      report_damage(Damage::volume_dirty);
      return 1;
    }
    if (options.verbose) printf("Volume is clean.\n");
    return 0;
  }
  bool want = mode == dirty_set;
  if (dirty == want) return 0;
  // Only bit 0 changes and the other flags are kept: clearing turns 0x0005 into 0x0004.
  put_u16(flags_at, static_cast<uint16_t>(want ? get_u16(flags_at) | volume_is_dirty
                                               : get_u16(flags_at) & ~volume_is_dirty));

  bool write_mirror = false;
  if (volume_bytes < mirror_offset + record_size) {
    printf("[WARN] $MFTMirr lies outside the volume; only $MFT updated\n");
  } else {
    std::vector<uint8_t> mirror(record_size);
    // The mirror's place is overwritten with the $MFT record, so it must first prove to be record
    // 3. The number at 0x2C takes four bytes, up to 48, and is a record number only if the update
    // sequence array starts no earlier than that.
    write_mirror = read_exact_at(device, mirror.data(), record_size, static_cast<off_t>(mirror_offset)) ==
                       static_cast<ssize_t>(record_size) &&
                   post_read_fixup(mirror.data(), record_size, false) == 0 && has_file_magic(mirror.data()) &&
                   record_usa_offset(mirror.data()) >= 48 && get_u32(mirror.data() + 0x2C) == volume_record;
    if (!write_mirror)
      printf("[WARN] $MFTMirr does not hold the copy of $Volume at the boot sector's position; only $MFT updated\n");
  }
  if (volume_bytes < record_offset + record_size || pre_write_fixup(record.data(), record_size) != 0) {
    printf("Error: Failed to write back the $Volume record: %s\n", strerror(EINVAL));
    return -2;
  }
  // The copy in $MFT is what counts: it is set first and cleared last, so a failed write never leaves
  // $MFT clean while its mirror still says dirty.
  uint64_t order[2] = {record_offset, mirror_offset};
  // Setting writes $MFT and then the mirror; clearing writes the mirror and then $MFT. Once a
  // write falls short, the loop skips the rest, so a failed mirror write while clearing leaves
  // $MFT dirty.
  if (!want) std::swap(order[0], order[1]);
  ssize_t put = static_cast<ssize_t>(record_size);
  for (uint64_t at : order)
    if (put == static_cast<ssize_t>(record_size) && (at == record_offset || write_mirror))
      put = undo_write(device, record.data(), record_size, static_cast<off_t>(at));
  // Kept before the calls below can replace errno.
  int saved_errno = errno;
  post_write_fixup(record.data());
  if (put != static_cast<ssize_t>(record_size)) {
    printf("Error: Failed to write back the $Volume record: %s\n", put < 0 ? strerror(saved_errno) : "short write");
    return -2;
  }
  return 1;
}

}  // namespace ntfsmend
