// The Service Control Manager stand-in.
//
// A service is recorded in the registry stand-in under
// SYSTEM\CurrentControlSet\Services\<name> (image path as a Windows command line, start
// type, settings as texts). Starting it spawns that command line detached (its own session,
// double fork) with KESTRELVANE_SERVICE_CONTROL naming its control socket; the service's
// dispatcher listens there and answers one control code per connection. What the manager
// knows of a running service lives in H/run/services/<name>: "status" (written by the
// manager at start and by the service), "process" (pid and start time). A service whose
// process has ended counts as stopped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qvwin {

inline constexpr std::uint32_t kServiceWin32OwnProcess = 16;
inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceStopPending = 3;
inline constexpr std::uint32_t kServiceRunning = 4;
inline constexpr std::uint32_t kServiceDemandStart = 3;
inline constexpr std::uint32_t kServiceDisabled = 4;

inline constexpr std::uint32_t kServiceControlStop = 1;
inline constexpr std::uint32_t kServiceControlInterrogate = 4;
inline constexpr std::uint32_t kServiceControlShutdown = 5;
inline constexpr std::uint32_t kServiceControlPreshutdown = 15;

inline constexpr std::uint32_t kErrorCallNotImplemented = 120;
inline constexpr std::uint32_t kErrorInvalidName = 123;
inline constexpr std::uint32_t kErrorServiceRequestTimeout = 1053;
inline constexpr std::uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr std::uint32_t kErrorServiceDisabled = 1058;
inline constexpr std::uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr std::uint32_t kErrorServiceNotActive = 1062;
inline constexpr std::uint32_t kErrorFailedServiceControllerConnect = 1063;
inline constexpr std::uint32_t kErrorServiceSpecificError = 1066;
inline constexpr std::uint32_t kErrorProcessAborted = 1067;
inline constexpr std::uint32_t kErrorServiceExists = 1073;

// Set in a service's environment by the manager: the control socket of its dispatcher.
inline constexpr const char* kServiceControlEnv = "KESTRELVANE_SERVICE_CONTROL";

struct ServiceStatus {
    std::uint32_t type = kServiceWin32OwnProcess;
    std::uint32_t state = kServiceStopped;
    std::uint32_t controls_accepted = 0;
    std::uint32_t win32_exit_code = 0;
    std::uint32_t service_exit_code = 0;
    std::uint32_t check_point = 0;
    std::uint32_t wait_hint = 0;
    bool operator==(const ServiceStatus&) const = default;
};

// A process known by pid and start time, so that a reused pid is not mistaken for it.
struct ServiceProcess {
    pid_t pid = 0;
    std::uint64_t start_time = 0;
};

std::string service_key(std::string_view name);
std::expected<std::filesystem::path, std::uint32_t> service_run_folder(std::string_view name);

// 1060 when the service is not recorded.
std::expected<void, std::uint32_t> scm_check_service(std::string_view name);
std::expected<void, std::uint32_t> scm_create_service(std::string_view name,
                                                      std::string_view display_name,
                                                      std::string_view image_path);
std::expected<void, std::uint32_t> scm_set_setting(std::string_view name, std::string_view setting,
                                                   std::string_view text);
std::expected<void, std::uint32_t> scm_delete_service(std::string_view name);

std::expected<void, std::uint32_t> scm_start_service(std::string_view name);
// The control handler's answer.
std::expected<std::uint32_t, std::uint32_t> scm_control_service(std::string_view name,
                                                                std::uint32_t control);
std::expected<ServiceStatus, std::uint32_t> scm_query_status(std::string_view name);
// The running service's process, none when it is stopped.
std::expected<std::optional<ServiceProcess>, std::uint32_t> scm_service_process(
    std::string_view name);
bool process_alive(const ServiceProcess& process);
// Polls until the process has ended; false when the time ran out first.
bool wait_process_end(const ServiceProcess& process, std::chrono::milliseconds limit);

// The dispatcher tells the manager that it is there (and the start has succeeded).
std::expected<void, std::uint32_t> mark_dispatcher_connected(const std::filesystem::path& run_folder);

// Written by the manager and by the service's own status reports (atomically).
std::expected<void, std::uint32_t> write_service_status(const std::filesystem::path& run_folder,
                                                        const ServiceStatus& status);

}  // namespace qvwin
