// pread until count bytes are in, going on after short reads and interruptions.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace vellumd {

// 0, EIO when the file ends first, EINVAL for a range past the largest offset, else the errno.
int pread_full(int fd, void* buffer, std::size_t count, off_t offset);

}  // namespace vellumd
