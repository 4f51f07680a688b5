// Mounting the host share, where job results go.
#pragma once

#include "agent.hpp"
#include "host_share_paths.hpp"

namespace vellumd {

bool valid_share_name(const char* name);

}  // namespace vellumd
