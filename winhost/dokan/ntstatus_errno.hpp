// NTSTATUS results of the file-system operations as the errno a FUSE reply carries.
#pragma once

#include "winhost/dokan/dokan_api.hpp"

namespace dokan {

// 0 for success and informational statuses, else a negative errno.
int errno_reply(NTSTATUS status);

}  // namespace dokan
