/*
 * Reads the boot sector, recognises it as NTFS and derives the sizes and MFT positions from it.
 * Each failure returns early, leaving the later fields unset.
 */
#include "guest/ntfsmend/volume_geometry.hpp"

#include "guest/ntfsmend/device_io.hpp"

namespace ntfsmend {

BootLoad load_volume_geometry(int device, VolumeGeometry* v, bool verbose) {
  if (read_exact_at(device, v->boot, boot_sector_size, 0) != static_cast<ssize_t>(boot_sector_size))
    return BootLoad::unreadable;
  if (!is_ntfs_boot_sector(v->boot)) return BootLoad::not_ntfs;
  if (read_boot_geometry(v->boot, &v->cluster_size, &v->record_size, verbose) != 0) return BootLoad::bad_geometry;
  v->clusters = boot_cluster_count(v->boot);
  // Positions past what an off_t can hold are damage; keep them unreachable.
  uint64_t limit = static_cast<uint64_t>(INT64_MAX) / 2 / v->cluster_size;
  uint64_t mft = boot_mft_cluster(v->boot), mirror = boot_mft_mirror_cluster(v->boot);
  if (mft > limit || mirror > limit) return BootLoad::bad_geometry;
  v->mft_offset = mft * v->cluster_size;
  v->mirror_offset = mirror * v->cluster_size;
  return BootLoad::ok;
}

}  // namespace ntfsmend
