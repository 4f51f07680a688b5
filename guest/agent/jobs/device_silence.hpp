// How long a job's device has left its requests unanswered, told with the job's status so the
// app can say the job waits on the disk.
#pragma once

#include <cstdint>

#include "guest/agent/core/session_job.hpp"

namespace vellumd {

// Milliseconds since a request of the job's device last finished while others still wait on it:
// 0 while nothing waits or one finished since the last look, and for a job without a device. The
// block layer's counts are looked at on each call, so the wait is known to a status request's
// interval.
std::int64_t device_silent_ms(SessionJob& job);

// The finished requests and those in flight from a block device's stat line; false for a line
// that is not one.
bool parse_block_stat(const char* line, std::uint64_t& done, std::uint64_t& in_flight);

}  // namespace vellumd
