// An undo file as the user hands it to ntfsmend: read, then rolled back onto a small in-memory
// device, which no record may write outside.
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "guest/ntfsmend/undo_journal.hpp"

namespace {

// Fixed size of the device, which serves both as the write limit and as the length checked after
// the rollback.
constexpr off_t device_size = 1 << 20;

// With size 0 nothing is written, so data may be null and the file is length zero bytes. The
// caller owns the descriptor; on failure it is closed here and -1 returned.
int memory_file(const char* name, const std::uint8_t* data, std::size_t size, off_t length) {
  int fd = memfd_create(name, 0);
  if (fd < 0) return -1;
  if (ftruncate(fd, length) != 0 || (size != 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int undo = memory_file("undo", data, size, static_cast<off_t>(size));
  int device = memory_file("device", nullptr, 0, device_size);
  if (undo >= 0 && device >= 0) {
    std::uint64_t serial = 0;
    std::vector<off_t> offsets;
    off_t good_end = 0;
    long records = ntfsmend::read_undo_file(undo, &serial, &offsets, &good_end);
    if (records >= 0 && (static_cast<std::size_t>(records) != offsets.size() || good_end > static_cast<off_t>(size)))
      __builtin_trap();
    ntfsmend::set_device_write_limit(device_size);
    (void)ntfsmend::apply_undo(device, ("/proc/self/fd/" + std::to_string(undo)).c_str(), 1);
    // A memory file grows when written past its end, so one byte at offset 1048576 would make the
    // length 1048577 and trap.
    if (lseek(device, 0, SEEK_END) != device_size) __builtin_trap();
  }
  if (undo >= 0) close(undo);
  if (device >= 0) close(device);
  return 0;
}
