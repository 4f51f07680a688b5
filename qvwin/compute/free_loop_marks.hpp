// The kernel keeps a loop device's read-only mark (BLKROSET) after the device is let go, and the
// next file bound to it opens read-only. A program killed between marking and clearing leaves
// such a mark on a free device.
#pragma once

#include <cstddef>

namespace qvwin {

// Clears the mark of every free loop device that carries one; a device bound meanwhile keeps
// what it had. Returns how many devices were cleared. Gives up after a bounded time: opening a
// device waits while another task holds it in an open or a last close that waits on a FUSE
// connection nobody serves.
std::size_t clear_free_loop_read_only_marks();

}  // namespace qvwin
