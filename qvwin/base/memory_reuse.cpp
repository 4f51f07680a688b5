#include "qvwin/base/memory_reuse.hpp"

#include <malloc.h>

namespace qvwin {

void keep_freed_buffers_for_reuse() {
    // Buffers up to 8 MiB (guest bodies, text replies, most pipe frames) come from the heap,
    // and up to 64 MiB of freed heap stays mapped for the next message.
    mallopt(M_MMAP_THRESHOLD, 8 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
}

}  // namespace qvwin
