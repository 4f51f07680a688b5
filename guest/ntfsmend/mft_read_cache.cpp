#include "guest/ntfsmend/mft_read_cache.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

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

}  // namespace

MftReadCacheScope::MftReadCacheScope(int device) {
  drop_window();
  window.device = device;
}

MftReadCacheScope::~MftReadCacheScope() {
  drop_window();
  window.bytes.reset();
  window.device = -1;
}

bool read_through_mft_cache(int device, off_t offset, uint64_t contiguous, uint8_t* out, size_t size) {
  if (device < 0 || device != window.device || offset < 0 || size == 0) return false;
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
