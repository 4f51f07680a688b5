// The flush thread and the power-off that ends `shutdown`.
#pragma once

#include <cstdint>

namespace vellumd {

void flush_thread();
// Flushes output, syncs and powers off; a hosted agent ends its own process instead.
[[noreturn]] void power_off_after_shutdown();
// Keeps the agent log under 8 MiB by keeping its last 1 MiB behind a marker line.
void cap_agent_log(int fd, std::int64_t limit, std::int64_t keep);

}  // namespace vellumd
