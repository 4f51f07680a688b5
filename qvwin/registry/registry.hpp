// The engine's registry access: keys below HKEY_LOCAL_MACHINE (64-bit view), text values.
// Errors are Windows error numbers; "not found" is handled as each operation says.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvwin {

inline constexpr std::uint32_t kKeyRead = 0x20019;
inline constexpr std::uint32_t kKeyAllAccess = 0xF003F;
inline constexpr std::uint32_t kKeyWow64_64Key = 0x0100;

// At most 1,023 characters (UTF-16 units) are read.
inline constexpr std::size_t kRegReadUnits = 1024;
inline constexpr std::size_t kRegListNameUnits = 512;
inline constexpr std::size_t kRegListDataBytes = 4096;

// An open key: closed when dropped (nothing to release in this store).
struct HklmKey {
    std::string path;
    std::uint32_t access = 0;
};

std::optional<std::string> read_hklm_text(std::string_view key, std::string_view name);
bool hklm_key_exists(std::string_view key);
std::expected<void, std::uint32_t> write_hklm_text(std::string_view key, std::string_view name,
                                                   std::string_view text);
std::expected<void, std::uint32_t> create_volatile_key(
    std::string_view key, const std::vector<std::pair<std::string, std::string>>& values);
std::expected<void, std::uint32_t> delete_hklm_tree(std::string_view key);
std::expected<void, std::uint32_t> delete_hklm_value(std::string_view key, std::string_view name);
std::expected<std::vector<std::pair<std::string, std::string>>, std::uint32_t> list_hklm_values(
    std::string_view key);
std::expected<std::optional<HklmKey>, std::uint32_t> open_hklm_key(std::string_view key,
                                                                  std::uint32_t access);

}  // namespace qvwin
