// Partitions that hold their own partition table, and the kernel read-only flag on every
// device the agent shows.
#pragma once

#include "guest/agent/core/assembly_log.hpp"

namespace vellumd {

void scan_nested_partitions(AssemblyLog* log);
// Base devices: disks and partitions (loop devices included); derived: md arrays and device-mapper devices.
void set_read_only_with_holders(bool base, bool derived, AssemblyLog* log);

}  // namespace vellumd
