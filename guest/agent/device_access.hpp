// Block-device read-only marking.
#pragma once

namespace vellumd {

// 0 or the system error (5 when none); previous receives the earlier flag when not null.
int set_block_read_only(const char* device, int value, int* previous);
// Marks the device (name without "/dev/") and its "p"-numbered partitions read-only or writable.
void set_device_access(const char* name, bool read_only);

}  // namespace vellumd
