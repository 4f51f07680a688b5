// Where the host share is mounted and the check that a path lies inside it.
#pragma once

#include "guest/agent/core/agent.hpp"

namespace vellumd {

// The share's mount point in share; true when the share is mounted there.
bool host_share_mounted(char (&share)[kPathSize]);
// True when the path lies below the share and none of its names that exist is a link.
bool path_in_host_share(const char* path);
// Make the folder (or the folders above the file) below the share, following no link; 0 or the
// error.
int make_dirs_in_host_share(const char* path);
int make_parents_in_host_share(const char* path);
int require_in_host_share(const char* what, const char* path);

}  // namespace vellumd
