// The flush thread and the power-off that ends `shutdown`.
#pragma once

#include <cstdint>

#include "guest/agent/core/agent.hpp"

namespace vellumd {

int op_shutdown(RequestContext&, GuestReply&);

void flush_thread();
// What `shutdown` runs before the power-off: with the request lock, every session's volume is
// unmounted and what it took (ZFS pool, read-only mark) given back; then pools are exported,
// and the network block devices flushed and disconnected between two syncs.
void shutdown_teardown(bool have_lock);
// Flushes output, syncs and powers off; a hosted agent ends its own process instead.
[[noreturn]] void power_off_after_shutdown();
// Keeps the agent log under 8 MiB by keeping its last 1 MiB behind a marker line.
void cap_agent_log(int fd, std::int64_t limit, std::int64_t keep);

}  // namespace vellumd
