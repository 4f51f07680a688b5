#pragma once
// The boot sector as most phases load it: read, recognised, and its geometry derived.
#include <cstdint>
#include <sys/types.h>

#include "guest/ntfsmend/boot_sector.hpp"

namespace ntfsmend {

struct VolumeGeometry {
  uint8_t boot[boot_sector_size];
  uint32_t cluster_size;
  uint32_t record_size;
  uint64_t clusters;
  uint64_t mft_offset;     // MFT cluster x cluster size
  uint64_t mirror_offset;  // MFT mirror cluster x cluster size
};

enum class BootLoad { ok, unreadable, not_ntfs, bad_geometry };

BootLoad load_volume_geometry(int device, VolumeGeometry* volume, bool verbose);

}  // namespace ntfsmend
