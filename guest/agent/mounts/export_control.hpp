// Operations exportControl (publish, withdraw, and switching a session's mount between read-only
// and read-write) and nfsMountPorts.
#pragma once

#include "guest/agent/core/agent.hpp"

namespace vellumd {

int op_export_control(RequestContext& request, GuestReply& reply);
int op_nfs_mount_ports(RequestContext& request, GuestReply& reply);

}  // namespace vellumd
