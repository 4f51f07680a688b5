// Delivering the spooled usage events in batches, and the region rule that decides whether
// the welcome page offers usage statistics checked.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace apps {

inline constexpr std::size_t kTelemetryBatchSize = 100;
inline constexpr int kTelemetryBatchesPerWakeup = 5;

// Sends what the spool holds; batches stay spooled when the service can't be reached.
void send_telemetry();
// A detached thread that sends now and then every 900 seconds until it is stopped.
void start_telemetry_sender();
// Wakes the sender to end; true when it has ended by the deadline (or never ran).
bool stop_telemetry_sender(std::chrono::steady_clock::time_point deadline);
// A known region outside the European Economic Area, Switzerland and the United Kingdom.
bool region_outside_eea();
bool region_outside_eea(std::string_view region);

}  // namespace apps
