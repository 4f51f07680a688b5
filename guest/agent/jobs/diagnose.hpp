// Operation diagnose: free space of a mounted file system and the raw reports of four storage
// tools about a block device, without changing anything.
#pragma once

#include "guest/agent/core/agent.hpp"

namespace vellumd {

int op_diagnose(RequestContext& request, GuestReply& reply);

}  // namespace vellumd
