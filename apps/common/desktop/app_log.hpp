// The application's diagnostic log: app.log in the per-user data folder, one English line per
// entry, moved to app.log.1 once it grows past 4 MiB. Never reports a failure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace apps {

inline constexpr std::uint64_t kLogRotateBytes = 4194304;

// Set once at start, before other threads exist ("Recovery"); "App" when never set.
void set_app_folder_name(std::string_view name);
// LOCALAPPDATA, else USERPROFILE/AppData/Local; none when neither variable is set.
std::optional<std::filesystem::path> local_app_data();
// local_app_data(), "Kestrelvane", the folder name; created on every call.
std::optional<std::filesystem::path> app_data_dir();
// Secret values (key, passphrase, password, recovery key) are masked before the line is written.
void append_log(std::string_view message);

}  // namespace apps
