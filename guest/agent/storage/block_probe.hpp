// Operation probeStorage.
#pragma once

#include "guest/agent/core/agent.hpp"

namespace vellumd {

int op_probe_storage(RequestContext& request, GuestReply& reply);

}  // namespace vellumd
