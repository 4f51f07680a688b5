/*
 * Decodes the geometry in an NTFS boot sector and judges it at several depths: by signature and
 * sector sizes alone, against the size of the device, or against the full set of fields a mount
 * depends on. The functions keep no state and read straight from the caller's buffer, which has to
 * hold the whole 512-byte sector for the end marker test. Sizes are worked out in 64 bits and
 * limited before they are narrowed or multiplied, since any field may be damaged.
 */
#include "guest/ntfsmend/boot_sector.hpp"

#include <cstdio>
#include <cstring>

#include "guest/ntfsmend/ntfs_bytes.hpp"

namespace ntfsmend {
namespace {

bool is_power_of_two(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// The record size from the signed clusters-per-record byte; 0 when it cannot be expressed.
uint64_t record_size_of(const uint8_t* boot, uint64_t cluster_size) {
  // A positive byte counts clusters, so 2 with 4096-byte clusters gives 8192. A negative one is a
  // power of two: 0xF6 is -10, giving 1 << 10 = 1024. Zero ends up as size 1, which the callers
  // refuse as below 512.
  auto clusters_per_record = static_cast<int8_t>(boot[0x40]);
  if (clusters_per_record > 0) return static_cast<uint64_t>(clusters_per_record) * cluster_size;
  int shift = -clusters_per_record;
  // The byte can be as low as -128, and a shift by 64 or more is undefined.
  if (shift >= 32) return 0;
  return uint64_t{1} << shift;
}

// The clusters-per-record bytes of the boot sector: a positive count, or a negative power of two.
bool record_size_byte_valid(int8_t v) { return (v > 0 && is_power_of_two(static_cast<uint64_t>(v))) || (v <= -9 && v >= -31); }

std::string number_text(uint64_t v) { return std::to_string(v); }

}  // namespace

uint64_t boot_total_sectors(const uint8_t* boot) { return get_u64(boot + 0x28); }
uint64_t boot_mft_cluster(const uint8_t* boot) { return get_u64(boot + 0x30); }
uint64_t boot_mft_mirror_cluster(const uint8_t* boot) { return get_u64(boot + 0x38); }

uint64_t boot_cluster_count(const uint8_t* boot) {
  uint8_t spc = boot_sectors_per_cluster(boot);
  return spc == 0 ? 0 : boot_total_sectors(boot) / spc;
}

bool is_ntfs_boot_sector(const uint8_t* boot) {
  uint16_t bps = boot_bytes_per_sector(boot);
  return std::memcmp(boot + 3, "NTFS    ", 8) == 0 && is_power_of_two(bps) && bps >= 512 && bps <= 4096 &&
         is_power_of_two(boot_sectors_per_cluster(boot));
}

// Returns 0 on success. On -1 neither output is written, so the caller must not use them.
int read_boot_geometry(const uint8_t* boot, uint32_t* cluster_size, uint32_t* record_size, bool verbose) {
  uint16_t bps = boot_bytes_per_sector(boot);
  uint8_t spc = boot_sectors_per_cluster(boot);
  if (!is_power_of_two(bps) || bps < 512 || bps > 4096 || !is_power_of_two(spc)) return -1;
  uint64_t cluster = uint64_t{bps} * spc;
  uint64_t record = record_size_of(boot, cluster);
  if (record < 512 || record > 1048576) return -1;
  *cluster_size = static_cast<uint32_t>(cluster);
  *record_size = static_cast<uint32_t>(record);
  if (verbose) printf("[DEBUG] Cluster size=%u, MFT record size=%u\n", *cluster_size, *record_size);
  return 0;
}

// Passes when the volume and one more sector, the backup boot sector, fit on the device. With
// 512-byte sectors and a total of 1000, product is 512000 and the device needs at least 512512
// bytes. Strict also refuses more than 8 sectors beyond the volume, here a device above 516096
// bytes, which ties the sector closely to this device.
bool boot_geometry_fits(const uint8_t* boot, long long device_size, bool strict) {
  uint16_t bps = boot_bytes_per_sector(boot);
  uint8_t spc = boot_sectors_per_cluster(boot);
  if (!is_power_of_two(bps) || bps < 512 || bps > 4096 || !is_power_of_two(spc)) return false;
  uint64_t cluster = uint64_t{bps} * spc;
  uint64_t record = record_size_of(boot, cluster);
  if (record < 512 || record > 1048576) return false;
  uint64_t total = boot_total_sectors(boot);
  if (total == 0 || device_size <= 0) return false;
  if (total > UINT64_MAX / bps) return false;
  uint64_t product = total * bps;
  auto size = static_cast<uint64_t>(device_size);
  // The first half keeps product + bps in the second from wrapping.
  if (product > UINT64_MAX - bps || size < product + bps) return false;
  if (strict && size - product > uint64_t{8} * bps) return false;
  uint64_t clusters = product / cluster;
  uint64_t mft = boot_mft_cluster(boot), mirror = boot_mft_mirror_cluster(boot);
  return mft != 0 && mirror != 0 && mft < clusters && mirror < clusters;
}

// The tests run in order and only the first failure is written to why; on success why keeps its
// old content. The cluster size is tested before the cluster count is used, so the division there
// has a valid divisor.
bool boot_sector_reads_back(const uint8_t* b, std::string* why) {
  const uint16_t bps = boot_bytes_per_sector(b);
  const uint8_t spc = boot_sectors_per_cluster(b);
  if (std::memcmp(b + 3, "NTFS    ", 8) != 0) *why = "no NTFS signature";
  else if (!is_power_of_two(bps) || bps < 256 || bps > 4096) *why = "bytes per sector " + number_text(bps);
  else if (!is_power_of_two(spc) || spc > 128) *why = "sectors per cluster " + number_text(spc);
  else if (get_u16(b + 0x0E) != 0 || b[0x10] != 0 || get_u16(b + 0x11) != 0 || get_u16(b + 0x13) != 0 ||
           get_u16(b + 0x16) != 0 || get_u32(b + 0x20) != 0)
    *why = "a field NTFS keeps zero is not zero";
  else if (!record_size_byte_valid(static_cast<int8_t>(b[0x40])) || !record_size_byte_valid(static_cast<int8_t>(b[0x44])))
    *why = "the record or index block size is not valid";
  else if (boot_cluster_count(b) == 0 || boot_mft_cluster(b) >= boot_cluster_count(b) ||
           boot_mft_mirror_cluster(b) >= boot_cluster_count(b))
    *why = "$MFT or its mirror lies outside the volume";
  else if (get_u16(b + 0x1FE) != 0xAA55)
    *why = "no end marker";
  else
    return true;
  return false;
}

}  // namespace ntfsmend
