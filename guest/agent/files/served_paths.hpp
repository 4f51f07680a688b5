// Served paths: a request path becomes an open volume root plus a clean path below it, and every
// open happens beneath that root, so nothing on a served disk can lead the agent outside it.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>

#include "guest/agent/core/agent.hpp"
#include "guest/agent/core/path_resolution.hpp"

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

int resolve_served_path(const char* path, ServedPath& served);
// The same, refusing a relative path with 22 first.
int resolve_absolute(const char* path, ServedPath& served);
int open_beneath(const ServedPath& served, int& parent_fd, char (&name)[kPathSize]);
int make_parents_beneath(const ServedPath& served, bool skip_last);
int open_for_create(const char* path, int flags, mode_t mode, const char* operation, bool prepare_parent,
                    int& fd);
int open_served_directory(const char* path, DIR*& dir);
int remove_tree_at(int dirfd, const char* name);

}  // namespace vellumd
