// Operation attachNBD: network block devices served by the engine, attached and detached.
#pragma once

#include "guest/agent/core/agent.hpp"

namespace vellumd {

int op_attach_nbd(RequestContext& request, GuestReply& reply);
// Shutdown: disconnects every listed device.
void disconnect_all_nbd();

}  // namespace vellumd
