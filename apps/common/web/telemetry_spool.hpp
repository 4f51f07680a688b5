// The usage-statistics spool: the file that keeps recorded events until they are sent, and
// the process-wide context and lock every reader and writer of it shares.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "qvproto/json_value.hpp"

namespace apps {

inline constexpr std::size_t kSpoolEventLimit = 500;

struct TelemetryContext {
    std::string app_key;
    std::chrono::steady_clock::time_point started;
};

// Sets the context on the first call and gives true; later calls change nothing.
bool set_telemetry_context(std::string_view app_key);
// Nothing until the context is set.
const TelemetryContext* telemetry_context();

struct TelemetrySpool {
    std::filesystem::path path;
    qvproto::JsonArray events;
    // Local date of the last recorded start, year * 10000 + month * 100 + day.
    std::int64_t day = 0;
    // Seconds since 1970 before which nothing is recorded or sent.
    std::int64_t off_until = 0;
};

// Held around every read-modify-write of the spool.
std::mutex& spool_lock();
// Nothing before the context is set or when no local data folder is known. A missing or
// corrupt file reads as an empty spool.
std::optional<TelemetrySpool> open_spool();
// Written beside the file and moved over it; a failure keeps the old file.
void save_spool(const TelemetrySpool& spool);

// Whole seconds since 1970 UTC, 0 before it.
std::int64_t unix_seconds_now();

}  // namespace apps
