// The host share: where job results go, and the check that a path lies inside it.
#pragma once

#include "agent.hpp"

namespace vellumd {

bool valid_share_name(const char* name);
// The share's mount point in share; true when the share is mounted there.
bool host_share_mounted(char (&share)[kPathSize]);
bool path_in_host_share(const char* path);
int require_in_host_share(const char* what, const char* path);

}  // namespace vellumd
