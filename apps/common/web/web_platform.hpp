// The few services of the rest of the application that the web services call: per-user
// registry values, the application log and data folder, opening an address, local time,
// the firmware's system UUID, translation and version numbers. Kept behind this one seam
// so that the web services do not depend on how those are built.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace apps::web_platform {

inline constexpr std::string_view kSettingsKey = "Software\\Kestrelvane\\Settings";
inline constexpr std::string_view kUpdatesKey = "Software\\Kestrelvane\\Settings\\Updates";

// The settings: on unless present and 0, on only when present and not 0.
bool check_updates_enabled();
bool beta_enabled();
bool telemetry_enabled();

// HKEY_CURRENT_USER values; a failed read is nothing, a failed write is false.
std::optional<std::uint32_t> reg_get_dword(std::string_view key, std::string_view name);
bool reg_set_dword(std::string_view key, std::string_view name, std::uint32_t value);
std::optional<std::string> reg_get_string(std::string_view key, std::string_view name);
bool reg_set_string(std::string_view key, std::string_view name, std::string_view text);

// LOCALAPPDATA, else USERPROFILE\AppData\Local; nothing when neither is set.
std::optional<std::filesystem::path> local_app_data();
// The application's own folder below local_app_data()\Kestrelvane, created on every call.
std::optional<std::filesystem::path> app_data_dir();
void append_log(std::string_view message);
void shell_open(std::string_view address);

// Seconds east of UTC, daylight saving included.
std::int64_t utc_offset_seconds();
struct CivilDate {
    std::int64_t year = 1970;
    unsigned month = 1;
    unsigned day = 1;
};
CivilDate civil_date_from_unix(std::int64_t seconds);
// Upper-case 8-4-4-4-12 text, or nothing when the firmware has no usable UUID.
std::optional<std::string> smbios_system_uuid();

// The user text in the current interface language; {0}, {1}... filled with args.
std::string tr(std::string_view text);
std::string format_translated(std::string_view text, const std::vector<std::string>& args);

// Every run of ASCII digits as a number (0 when it overflows): "2.0-beta3" gives 2, 0, 3.
std::vector<std::uint64_t> parse_version_numbers(std::string_view text);

}  // namespace apps::web_platform
