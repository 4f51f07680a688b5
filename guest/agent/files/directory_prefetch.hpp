// A large folder's blocks asked of its disk at once, before the folder is read: the file system
// reads a folder's blocks one after another, each a round trip to the host when they are cold.
#pragma once

#include <sys/stat.h>

namespace vellumd {

// Starts reading the blocks of the open folder `dfd` (whose status is `self`) into the disk's
// cache and returns without waiting for them. Does nothing for a small folder or where the file
// system or device cannot say where the blocks lie.
void prefetch_directory_blocks(int dfd, const struct stat& self);

}  // namespace vellumd
