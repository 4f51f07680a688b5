// Block-device read-only marking and waiting until a device is really released.
#pragma once

namespace vellumd {

inline constexpr int kExclusiveOpenShort = 5000;
inline constexpr int kExclusiveOpenLong = 20000;

// 0 or the system error (5 when none); previous receives the earlier flag when not null.
int set_block_read_only(const char* device, int value, int* previous);
// Marks the device (name without "/dev/") and its "p"-numbered partitions read-only or writable.
void set_device_access(const char* name, bool read_only);
// 0 when the device opens exclusively (or cannot be opened for another reason), 16 when it stays busy.
int wait_exclusive_open(const char* device, int limit_ms);
// The pause between two tries on a busy mount or device. Tests that keep a volume busy on
// purpose shorten it with KESTRELVANE_AGENT_TEST_BUSY_PAUSE_MS; the number of tries stays, so
// every step (nfsd unlocked, restarted, the lazy detach) still comes in its order.
void wait_busy_pause(int ms);

}  // namespace vellumd
