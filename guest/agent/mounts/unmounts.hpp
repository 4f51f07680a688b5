// Unmounting with bounded retries, naming whoever keeps a drive busy, and the unmountExport
// operation.
#pragma once

#include <cstddef>

#include "guest/agent/core/agent.hpp"

namespace vellumd {

struct DriveSession;

// 0 or the system error (5 when none; 36 for too long a path).
int unmount_with_retries(const char* path);
int unmount_restarting_nfsd(const char* path);
int unmount_below(const char* directory);
void unmount_quickly(const char* path);
void describe_busy_users(const char* mount_root, const char* device, char (&out)[1024]);
// 0 or a status with reply_text set.
int unmount_session(DriveSession& session);

int op_unmount_export(RequestContext& request, GuestReply& reply);

}  // namespace vellumd
