#include "guest/ntfsmend/mft_read_cache.hpp"

#include <algorithm>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <memory>
#include <sys/mman.h>
#include <unistd.h>

#include "guest/ntfsmend/device_io.hpp"

namespace ntfsmend {
namespace {

constexpr size_t window_size = 8u << 20;

struct Window {
  int device = -1;
  off_t start = 0;
  std::unique_ptr<uint8_t[]> bytes;  // window_size bytes, allocated once per scope and not cleared
  size_t valid = 0;
};

Window window;

void drop_window() {
  window.valid = 0;
  window.start = 0;
}

// A run that only reads maps the device once: every pass copies records out of the page cache with
// no read of its own, and the first pass's reads are all the device sees.
const uint8_t* mapped = nullptr;
size_t mapped_size = 0;
// A read error inside the mapping arrives as SIGBUS: the copy then gives up and the caller reads.
sigjmp_buf copy_failed;
volatile sig_atomic_t copying = 0;
struct sigaction previous_bus {};

void on_bus_error(int signal) {
  if (copying) siglongjmp(copy_failed, 1);
  sigaction(SIGBUS, &previous_bus, nullptr);
  raise(signal);
}

void map_device(int device) {
  const off_t size = lseek(device, 0, SEEK_END);
  if (size <= 0) return;
  void* at = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, device, 0);
  if (at == MAP_FAILED) return;
  struct sigaction bus {};
  bus.sa_handler = on_bus_error;
  bus.sa_flags = SA_NODEFER;  // the handler is left by a jump: SIGBUS must stay unblocked
  sigemptyset(&bus.sa_mask);
  if (sigaction(SIGBUS, &bus, &previous_bus) != 0) {
    munmap(at, static_cast<size_t>(size));
    return;
  }
  mapped = static_cast<const uint8_t*>(at);
  mapped_size = static_cast<size_t>(size);
}

void unmap_device() {
  if (!mapped) return;
  munmap(const_cast<uint8_t*>(mapped), mapped_size);
  sigaction(SIGBUS, &previous_bus, nullptr);
  mapped = nullptr;
  mapped_size = 0;
}

// false when the bytes lie outside the mapping or the device failed to read them.
bool read_mapped(off_t offset, uint8_t* out, size_t size) {
  if (!mapped || static_cast<uint64_t>(offset) > mapped_size || size > mapped_size - static_cast<size_t>(offset))
    return false;
  if (sigsetjmp(copy_failed, 0) != 0) {
    copying = 0;
    return false;
  }
  copying = 1;
  std::memcpy(out, mapped + offset, size);
  copying = 0;
  return true;
}

}  // namespace

MftReadCacheScope::MftReadCacheScope(int device, Keep keep) {
  drop_window();
  window.device = device;
  if (keep == Keep::what_was_read) map_device(device);
}

MftReadCacheScope::~MftReadCacheScope() {
  drop_window();
  unmap_device();
  window.bytes.reset();
  window.device = -1;
}

bool read_through_mft_cache(int device, off_t offset, uint64_t contiguous, uint8_t* out, size_t size) {
  if (device < 0 || device != window.device || offset < 0 || size == 0) return false;
  if (read_mapped(offset, out, size)) return true;
  auto holds = [&] {
    return offset >= window.start && static_cast<uint64_t>(offset - window.start) <= window.valid &&
           window.valid - static_cast<size_t>(offset - window.start) >= size;
  };
  if (!holds()) {
    if (contiguous < size || size > window_size) return false;
    if (!window.bytes) window.bytes = std::unique_ptr<uint8_t[]>(new uint8_t[window_size]);
    drop_window();
    size_t want = static_cast<size_t>(std::min<uint64_t>(contiguous, window_size));
    ssize_t got = read_exact_at(device, window.bytes.get(), want, offset);
    if (got < static_cast<ssize_t>(size)) return false;
    window.valid = static_cast<size_t>(got);
    window.start = offset;
  }
  std::memcpy(out, window.bytes.get() + (offset - window.start), size);
  return true;
}

void note_device_write(int device, const void* data, size_t size, off_t offset, ssize_t written) {
  if (device != window.device || window.valid == 0 || size == 0) return;
  off_t end = window.start + static_cast<off_t>(window.valid);
  if (offset >= end || offset + static_cast<off_t>(size) <= window.start) return;
  // A write that did not complete may have left any of its bytes changed.
  if (written != static_cast<ssize_t>(size)) {
    drop_window();
    return;
  }
  off_t from = std::max(offset, window.start), to = std::min(offset + static_cast<off_t>(size), end);
  std::memcpy(window.bytes.get() + (from - window.start), static_cast<const uint8_t*>(data) + (from - offset),
              static_cast<size_t>(to - from));
}

}  // namespace ntfsmend
