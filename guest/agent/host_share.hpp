// The host share: where job results go, and the check that a path lies inside it.
#pragma once

namespace vellumd {

bool valid_share_name(const char* name);
bool path_in_host_share(const char* path);
int require_in_host_share(const char* what, const char* path);

}  // namespace vellumd
