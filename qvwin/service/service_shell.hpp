// The engine as a service of its own process: the dispatcher entry, service main, the
// control handler that raises the stop flag, status reports, and the service manager
// operations that installation, removal, status and the VM start use.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qvproto/byte_stream.hpp"
#include "qvwin/service/service_manager.hpp"

namespace qvwin {

inline constexpr std::uint32_t kServiceAcceptStopAndPreshutdown = 0x101;
inline constexpr std::uint32_t kServiceStartWaitHintMs = 30'000;
inline constexpr std::uint32_t kServicePreshutdownTimeoutMs = 60'000;

// The service body runs once on the service main thread with the stop flag; true = success.
using ServiceBody = std::function<bool(std::atomic<bool>& stop)>;

// Hands the process to the service manager; returns when the service has stopped, or
// the manager's error (1063 when the process was not started as a service).
std::expected<void, std::uint32_t> run_service_dispatcher(std::string_view name, ServiceBody body);
// Skipped silently while no dispatcher runs (console mode).
void report_service_status(std::uint32_t state, std::uint32_t wait_hint_ms, std::uint32_t exit_code);
std::atomic<bool>& service_stop_flag();
// The status as reported: what report_service_status sends.
ServiceStatus service_status_for(std::uint32_t state, std::uint32_t wait_hint_ms,
                                 std::uint32_t exit_code);

std::expected<bool, std::uint32_t> set_service_start(std::string_view name, bool enabled);
std::expected<void, std::uint32_t> set_service_dacl(std::string_view name, std::string_view sddl);
// "the service did not stop" (timed out) or an OS error with the Windows number.
std::expected<void, qvproto::IoError> stop_service_and_wait(std::string_view name,
                                                            std::uint32_t timeout_ms);
std::expected<void, std::uint32_t> start_service(std::string_view name);
std::expected<std::optional<std::uint32_t>, std::uint32_t> query_service_state(std::string_view name);
std::expected<void, std::uint32_t> delete_service(std::string_view name);
// The optional settings that failed, by name.
std::expected<std::vector<std::string>, std::uint32_t> install_service(
    std::string_view name, std::string_view display_name, std::string_view description,
    std::string_view executable_path);

}  // namespace qvwin
