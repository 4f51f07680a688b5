// Served paths: a request path becomes an open volume root plus a clean path below it, and every
// open happens beneath that root, so nothing on a served disk can lead the agent outside it.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>

#include "agent.hpp"

namespace vellumd {

struct ServedPath {
    int root_fd = -1;
    char relative[kPathSize] = {};
    int in_host_share = 0;

    ServedPath() = default;
    ServedPath(const ServedPath&) = delete;
    ServedPath& operator=(const ServedPath&) = delete;
    ~ServedPath();
    void close_root();
};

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

int resolve_served_path(const char* path, ServedPath& served);
// The same, refusing a relative path with 22 first.
int resolve_absolute(const char* path, ServedPath& served);
int open_beneath(const ServedPath& served, int& parent_fd, char (&name)[kPathSize]);
int make_parents_beneath(const ServedPath& served, bool skip_last);
int open_for_create(const char* path, int flags, mode_t mode, const char* operation, bool prepare_parent,
                    int& fd);
int open_served_directory(const char* path, DIR*& dir);
int remove_tree_at(int dirfd, const char* name);
int realpath_allow_missing(const char* path, char (&out)[kPathSize]);

}  // namespace vellumd
