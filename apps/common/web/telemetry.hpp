// Recording usage events into the spool, only while the user has usage statistics on.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace apps {

using EventProps = std::vector<std::pair<std::string, std::string>>;

// Year * 10000 + month * 100 + day of the local calendar.
std::int64_t local_date_number();

void record_event(std::string_view name, const EventProps& props);
// The first call sets the context, records the start and starts the sender; later calls
// do nothing.
void record_app_launch(std::string_view app_key);
// "app_launch" with "first_today": the start part of record_app_launch.
void record_app_launch_event();
void record_app_quit();
void record_engine_ready(std::chrono::steady_clock::time_point start);
// "reboot_required", "virtualization_off", "vmp_off" or "engine_error", from the reason code
// the engine gave its failure.
std::string_view engine_failure_reason(std::string_view reason);
void engine_failure_event(std::int32_t code, std::string_view reason);
// Stores the setting and applies it; false when the setting could not be stored, so the
// caller can put its switch back.
bool set_telemetry(bool on);
// True the first time a name is asked for in this process.
bool first_time_this_run(std::string_view name);

}  // namespace apps
