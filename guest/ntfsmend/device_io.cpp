/*
 * Reads and writes whole ranges despite short transfers and interrupted calls, and builds a zero
 * test, a checksum and a volume's serial on top. Reads name their offset and leave the file
 * position alone, while write_all moves it. volume_serial relies on read_exact_at to tell a full
 * sector from a short one.
 */
#include "guest/ntfsmend/device_io.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

#include "guest/ntfsmend/boot_sector.hpp"
#include "guest/ntfsmend/ntfs_bytes.hpp"

namespace ntfsmend {

ssize_t read_exact_at(int fd, void* buffer, size_t size, off_t offset) {
  auto* out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < size) {
    ssize_t n = pread(fd, out + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      // An error after some bytes were read still gives -1; the partial count is dropped.
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

int write_all(int fd, const void* data, size_t size) {
  const auto* in = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, in + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) {
      errno = EIO;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

bool range_is_zero(int fd, off_t from, off_t to) {
  uint8_t piece[4096];
  // For the range 0 to 5000 this reads 4096 bytes, then 904. An empty range counts as zero.
  for (off_t at = from; at < to;) {
    size_t want = static_cast<size_t>(to - at < 4096 ? to - at : 4096);
    if (read_exact_at(fd, piece, want, at) != static_cast<ssize_t>(want)) return false;
    for (size_t i = 0; i < want; ++i)
      if (piece[i] != 0) return false;
    at += static_cast<off_t>(want);
  }
  return true;
}

uint32_t crc32(const void* data, size_t length) {
  static uint32_t table[256];
  static bool built = false;
  if (!built) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
    built = true;
  }
  const auto* p = static_cast<const uint8_t*>(data);
  // Starting from all ones makes leading zero bytes change the result. Empty input gives 0.
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

uint64_t volume_serial(int fd) {
  uint8_t boot[512];
  if (read_exact_at(fd, boot, sizeof boot, 0) != static_cast<ssize_t>(sizeof boot)) return 0;
  if (std::memcmp(boot + 3, "NTFS    ", 8) != 0) return 0;
  // A damaged primary is the backup's to replace: the volume is known by the backup's serial then, so
  // an undo file keeps naming the volume across that repair and its rollback.
  std::string why;
  uint8_t backup[512];
  // With 1000 sectors of 512 bytes, the backup is read at byte 512000, just past the counted
  // sectors. The offset is used only if the count is below 2^40.
  const uint64_t at = boot_total_sectors(boot) * boot_bytes_per_sector(boot);
  if (!boot_sector_reads_back(boot, &why) && boot_total_sectors(boot) < (uint64_t{1} << 40) &&
      read_exact_at(fd, backup, sizeof backup, static_cast<off_t>(at)) == static_cast<ssize_t>(sizeof backup) &&
      boot_sector_reads_back(backup, &why))
    return get_u64(backup + 0x48);
  return get_u64(boot + 0x48);
}

}  // namespace ntfsmend
