// Thin system services of the desktop application: the engine service, the machine's SMBIOS
// UUID, sparse files and the local time zone's offset.
//
// Stand-ins on this OS: the Service Control Manager is qvwin's; the raw SMBIOS data is built
// from /sys/firmware/dmi/tables (entry point and table); the time zone is the C library's
// (TZ or /etc/localtime).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace apps {

std::expected<void, std::uint32_t> ensure_service_started(std::string_view service);
std::optional<std::uint32_t> running_service_pid(std::string_view service);

// The System Information UUID of raw SMBIOS data as the firmware-table call gives it
// (8-byte header with the version and length, then the structures).
std::optional<std::string> smbios_uuid_from_table(std::span<const std::uint8_t> raw);
std::optional<std::string> smbios_system_uuid();

// A new empty file (an existing one is an error and stays as it is).
std::expected<void, std::uint32_t> create_sparse_file(std::string_view path);

// Seconds east of UTC now, daylight saving included.
std::int64_t utc_offset_seconds();
// The offset in force at that instant; the current offset when the C library cannot say.
std::int64_t utc_offset_seconds_at(std::int64_t unix_seconds);

}  // namespace apps
