// Delivering the spooled usage events in batches, and the region rule that decides whether
// the welcome page offers usage statistics checked.
#pragma once

#include <cstddef>
#include <string_view>

namespace apps {

inline constexpr std::size_t kTelemetryBatchSize = 100;
inline constexpr int kTelemetryBatchesPerWakeup = 5;

// Sends what the spool holds; batches stay spooled when the service can't be reached.
void send_telemetry();
// A detached thread that sends now and then every 900 seconds for the rest of the process.
void start_telemetry_sender();
// A known region outside the European Economic Area, Switzerland and the United Kingdom.
bool region_outside_eea();
bool region_outside_eea(std::string_view region);

}  // namespace apps
