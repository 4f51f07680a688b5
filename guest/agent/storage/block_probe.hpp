// Operation probeStorage.
#pragma once

#include "agent.hpp"

namespace vellumd {

int op_probe_storage(RequestContext& request, GuestReply& reply);

}  // namespace vellumd
