// Opening paths with the kernel's resolve limits, the owner that closes a descriptor, and the
// canonical form of a path whose last names may not exist yet.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "guest/agent/core/agent.hpp"

namespace vellumd {

// Closes its descriptor on every path out of an operation.
struct FdOwner {
    int fd = -1;
    FdOwner() = default;
    explicit FdOwner(int value) : fd(value) {}
    FdOwner(const FdOwner&) = delete;
    FdOwner& operator=(const FdOwner&) = delete;
    ~FdOwner();
    int release();
};

// openat2 with the given resolve flags, retried while interrupted (where openat2 is refused, the
// same resolution walked one name at a time); the descriptor or -1 with errno.
int openat2_resolving(int dirfd, const char* path, int flags, mode_t mode, std::uint64_t resolve);
// openat2 below dirfd, never leaving it, following no magic link and crossing no mount.
// Returns the descriptor or -1 with errno set.
int openat2_beneath(int dirfd, const char* path, int flags, mode_t mode);

int realpath_allow_missing(const char* path, char (&out)[kPathSize]);

}  // namespace vellumd
