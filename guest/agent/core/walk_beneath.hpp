// openat2's resolution beneath a folder, done with openat one name at a time, for where openat2 is
// refused (the hosted VM's filter answers it with ENOSYS: the mode lies in a structure it cannot
// read). It holds what the resolve flags ask: RESOLVE_BENEATH (no absolute path, no ".." above the
// folder, no absolute link: EXDEV), RESOLVE_NO_SYMLINKS (no link at all: ELOOP) and RESOLVE_NO_XDEV
// (no mount crossed: EXDEV). Each name is opened path-only without following it; a ".." goes back
// to the folder held before it, never through the file system's own "..", so a folder moved
// meanwhile cannot lead above the start.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace vellumd {

// The descriptor, or -1 with errno.
int open_walking_beneath(int dirfd, const char* path, int flags, mode_t mode, std::uint64_t resolve);

}  // namespace vellumd
