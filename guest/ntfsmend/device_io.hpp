#pragma once
// Small I/O routines shared by every phase of the tool.
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace ntfsmend {

// Reads until size bytes, end of file or an error; the bytes read, or -1.
ssize_t read_exact_at(int fd, void* buffer, size_t size, off_t offset);
// Writes everything at the current position; 0, or -1 (a zero-byte write is EIO).
int write_all(int fd, const void* data, size_t size);
// True when every byte of [from, to) is 0; false on a short read.
bool range_is_zero(int fd, off_t from, off_t to);
// zlib / IEEE 802.3 CRC-32.
uint32_t crc32(const void* data, size_t length);
// The NTFS volume serial of a device, or 0 when it has none.
uint64_t volume_serial(int fd);

}  // namespace ntfsmend
