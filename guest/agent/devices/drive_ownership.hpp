// The checks a job runs before it writes a whole disk: the device is a passed-through disk no one
// uses, it is still the drive the engine saw, and it belongs to the asking session alone.
#pragma once

#include "guest/agent/core/agent.hpp"

namespace vellumd {

int require_disk_device(const char* what, const char* device);
int check_expected_drive(const RequestContext& request, const char* device);
int check_drive_owner(const char* what, const RequestContext& request, const char* device);

// Hook of the network block device registry; a name with no attached device is unknown.
bool is_attached_nbd_name(const char* name);

}  // namespace vellumd
