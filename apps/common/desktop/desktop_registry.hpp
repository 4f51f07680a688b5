// Per-user registry values (HKEY_CURRENT_USER of the registry stand-in): texts and 32-bit numbers.
// Readers give none for every failure; writers give the Windows error number.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace apps {

std::optional<std::string> reg_get_string(std::string_view key, std::string_view name);
std::expected<void, std::uint32_t> reg_set_string(std::string_view key, std::string_view name,
                                                  std::string_view text);
std::optional<std::uint32_t> reg_get_dword(std::string_view key, std::string_view name);
std::expected<void, std::uint32_t> reg_set_dword(std::string_view key, std::string_view name,
                                                 std::uint32_t value);

// The key with its missing parents, ready for writing.
struct UserKey {
    std::string path;
};
std::expected<UserKey, std::uint32_t> open_user_key(std::string_view key);

}  // namespace apps
