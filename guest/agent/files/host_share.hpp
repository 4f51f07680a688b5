// Mounting the host share, where job results go.
#pragma once

#include "guest/agent/core/agent.hpp"
#include "guest/agent/core/host_share_paths.hpp"

namespace vellumd {

bool valid_share_name(const char* name);

}  // namespace vellumd
