// The application's diagnostic log: app.log in the per-user data folder, one English line per
// entry, moved to app.log.1 once it grows past 4 MiB. Never reports a failure.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "apps/common/text/text_helpers.hpp"

namespace apps {

inline constexpr std::uint64_t kLogRotateBytes = 4194304;

// Set once at start, before other threads exist ("Recovery"); "App" when never set.
void set_app_folder_name(std::string_view name);
// LOCALAPPDATA, else USERPROFILE/AppData/Local; none when neither variable is set.
std::optional<std::filesystem::path> local_app_data();
// local_app_data(), "Kestrelvane", the folder name; created on every call.
std::optional<std::filesystem::path> app_data_dir();
// Secret values (key, passphrase, password, recovery key) are masked before the line is written.
// The message is the program's own text and is written as it is, line feeds included.
void append_log(std::string_view message);

// A text from outside the program (a name from a disk, an engine's or a guest's message, a path)
// goes into a log line with its control characters escaped, so a line feed in it cannot start a
// line of its own. Numbers and other values are formatted as they are.
inline std::string log_field(std::string_view text) { return escape_control_characters(text); }
inline std::string log_field(const std::string& text) { return escape_control_characters(text); }
inline std::string log_field(const char* text) { return escape_control_characters(text); }
inline std::string log_field(const std::filesystem::path& path) {
    return escape_control_characters(path.string());
}
template <typename Value>
    requires(!std::convertible_to<const Value&, std::string_view> &&
             !std::same_as<Value, std::filesystem::path>)
const Value& log_field(const Value& value) {
    return value;
}
template <typename Value>
using LogFieldType = std::remove_cvref_t<decltype(log_field(std::declval<const Value&>()))>;

// The program's own format, its fields filled in through log_field, as one log line.
template <typename... Fields>
void log_line(fmt::format_string<LogFieldType<Fields>...> format, const Fields&... fields) {
    append_log(fmt::vformat(fmt::string_view(format), fmt::make_format_args(log_field(fields)...)));
}

}  // namespace apps
