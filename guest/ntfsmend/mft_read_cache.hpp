#pragma once
// Read-ahead of the $MFT for the record passes: one window of raw device bytes, read in large
// sequential chunks and kept in step with every device write, so a pass sees what a plain read would.
// A run that only reads maps the device instead: the passes share what the first one read.
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace ntfsmend {

// While one lives, record reads on device go through the window; at its end the window is dropped.
class MftReadCacheScope {
 public:
  enum class Keep { window, what_was_read };  // what_was_read: only for a device opened read-only
  MftReadCacheScope(int device, Keep keep);
  ~MftReadCacheScope();
  MftReadCacheScope(const MftReadCacheScope&) = delete;
  MftReadCacheScope& operator=(const MftReadCacheScope&) = delete;
};

// Copies size bytes at offset out of the window, refilling it with up to contiguous bytes from offset on
// when they are not in it. False when no scope is active for device or the bytes cannot be read this way:
// the caller then reads the device itself.
bool read_through_mft_cache(int device, off_t offset, uint64_t contiguous, uint8_t* out, size_t size);
// Called for every device write: written is what the write reported (-1: nothing, or unknown).
void note_device_write(int device, const void* data, size_t size, off_t offset, ssize_t written);

}  // namespace ntfsmend
