// The application's per-user settings: values under one key of the current user, read when
// needed and written one at a time; a missing or unreadable value means its default.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace apps {

inline constexpr std::string_view kSettingsKey = "Software\\Kestrelvane\\Settings";
inline constexpr std::string_view kUpdatesKey = "Software\\Kestrelvane\\Settings\\Updates";

inline constexpr std::string_view kLanguageSetting = "Language";
inline constexpr std::string_view kCheckUpdatesSetting = "CheckUpdates";
inline constexpr std::string_view kBetaSetting = "Beta";
inline constexpr std::string_view kTelemetrySetting = "Telemetry";
inline constexpr std::string_view kWelcomeShownSetting = "WelcomeShownRecovery";
inline constexpr std::string_view kResultsFolderSetting = "ResultsFolder";

// Writes 1 or 0 as REG_DWORD; whether the write worked.
bool save_setting_dword(std::string_view name, bool on);
std::optional<std::uint32_t> read_setting_dword(std::string_view name);
std::optional<std::string> read_setting_text(std::string_view name);
// Gives whether the write worked (the settings window puts a switch back when it did not).
bool save_setting_text(std::string_view name, std::string_view text);

// The switches as the application reads them at start.
bool check_updates_enabled();  // on unless present and 0
bool beta_enabled();           // on only when present and not 0
bool telemetry_enabled();      // on only when present and not 0
bool welcome_needed();         // unless present and not 0

}  // namespace apps
