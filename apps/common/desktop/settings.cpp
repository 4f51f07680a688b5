/*
 * Reads and writes single values under kSettingsKey through the registry functions and keeps no
 * copy of them here. The switch readers add the default that applies when a value cannot be read.
 */
#include "apps/common/desktop/settings.hpp"

#include "apps/common/desktop/desktop_registry.hpp"

namespace apps {

bool save_setting_dword(std::string_view name, bool on) {
    return reg_set_dword(kSettingsKey, name, on ? 1 : 0).has_value();
}

std::optional<std::uint32_t> read_setting_dword(std::string_view name) {
    return reg_get_dword(kSettingsKey, name);
}

std::optional<std::string> read_setting_text(std::string_view name) {
    return reg_get_string(kSettingsKey, name);
}

bool save_setting_text(std::string_view name, std::string_view text) {
    return reg_set_string(kSettingsKey, name, text).has_value();
}

bool check_updates_enabled() {
    return read_setting_dword(kCheckUpdatesSetting).value_or(1) != 0;
}

bool beta_enabled() {
    return read_setting_dword(kBetaSetting).value_or(0) != 0;
}

bool telemetry_enabled() {
    return read_setting_dword(kTelemetrySetting).value_or(0) != 0;
}

bool welcome_needed() {
    // A stored 0 counts like a missing value: only a number other than 0 ends the welcome.
    return read_setting_dword(kWelcomeShownSetting).value_or(0) == 0;
}

}  // namespace apps
