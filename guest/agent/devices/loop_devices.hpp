// Loop devices the agent attaches: overlay backing files, image files, partition windows,
// nested partition tables and the network block device stand-in.
#pragma once

#include <cstdint>

#include "guest/agent/core/agent.hpp"

namespace vellumd {

// 0 with /dev/loopN in `path`, or an errno value with `path` emptied. With `held`, the device is
// bound to clear itself at its last close and `held` gets the open descriptor that keeps it.
int attach_loop_device(const char* backing, bool read_only, bool partition_scan, std::uint64_t offset,
                       std::uint64_t size_limit, char (&path)[kPathSize], int* held = nullptr);
// 0 or an errno value (5 when none).
int detach_loop_device(const char* path);

}  // namespace vellumd
