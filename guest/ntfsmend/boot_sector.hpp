#pragma once
// Geometry of the NTFS boot sector.
#include <cstdint>
#include <string>

namespace ntfsmend {

constexpr unsigned boot_sector_size = 512;

inline uint16_t boot_bytes_per_sector(const uint8_t* b) { return static_cast<uint16_t>(b[0x0B] | b[0x0C] << 8); }
inline uint8_t boot_sectors_per_cluster(const uint8_t* b) { return b[0x0D]; }
uint64_t boot_total_sectors(const uint8_t* boot);
uint64_t boot_mft_cluster(const uint8_t* boot);
uint64_t boot_mft_mirror_cluster(const uint8_t* boot);
// Clusters of the volume: total sectors / sectors per cluster (0 when that is 0).
uint64_t boot_cluster_count(const uint8_t* boot);

bool is_ntfs_boot_sector(const uint8_t* boot);
int read_boot_geometry(const uint8_t* boot, uint32_t* cluster_size, uint32_t* record_size, bool verbose);
bool boot_geometry_fits(const uint8_t* boot, long long device_size, bool strict);

// Whether a boot sector passes the tests a driver makes before it mounts (signature, geometry, the
// fields NTFS keeps zero, the end marker); why not in *why.
bool boot_sector_reads_back(const uint8_t* boot, std::string* why);

}  // namespace ntfsmend
