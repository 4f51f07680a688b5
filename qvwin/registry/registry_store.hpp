// The registry stand-in: a small file-backed store of keys and values.
//
// A hive has two trees: persistent keys under H/registry/<hive>, volatile keys under
// H/run/registry/<hive> (the run folder is cleared when the host starts, which is the
// restart volatile keys do not survive). A key is a folder holding a ".key" file with its
// values in insertion order; key names match without ASCII letter case. Every change
// replaces ".key" whole (temporary file and rename) under an exclusive store-wide lock;
// readers take the lock shared. Errors are Windows error numbers.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qvwin {

inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;

inline constexpr std::uint32_t kErrorMoreData = 234;
inline constexpr std::uint32_t kErrorBadDb = 1009;
inline constexpr std::uint32_t kErrorChildMustBeVolatile = 1021;

struct RegistryValue {
    std::string name;
    std::uint32_t type = kRegSz;
    // Raw data; REG_SZ data is UTF-8 text with its terminating NUL.
    std::string data;
};

class RegistryStore {
public:
    RegistryStore(std::filesystem::path persistent_root, std::filesystem::path volatile_root,
                  std::filesystem::path lock_file);
    // HKEY_LOCAL_MACHINE of the simulated host.
    static RegistryStore hklm();
    // HKEY_CURRENT_USER of the calling process's user: H/registry/HKCU/<user>.
    static RegistryStore hkcu();

    // Creates the key and its missing parents (volatile ones when is_volatile); an existing
    // key keeps what it is. A persistent key below a volatile one is refused (1021).
    std::expected<void, std::uint32_t> create_key(std::string_view path, bool is_volatile);
    std::expected<bool, std::uint32_t> key_exists(std::string_view path) const;
    // Is the existing key volatile? 2 when it does not exist.
    std::expected<bool, std::uint32_t> key_is_volatile(std::string_view path) const;
    // Replaces a value of that name (in its place) or appends it; the key must exist.
    std::expected<void, std::uint32_t> set_value(std::string_view path, const RegistryValue& value);
    std::expected<RegistryValue, std::uint32_t> get_value(std::string_view path,
                                                          std::string_view name) const;
    // In insertion order.
    std::expected<std::vector<RegistryValue>, std::uint32_t> values(std::string_view path) const;
    std::expected<void, std::uint32_t> delete_value(std::string_view path, std::string_view name);
    // The key with all its subkeys and values; 2 when the key does not exist.
    std::expected<void, std::uint32_t> delete_tree(std::string_view path);

private:
    std::filesystem::path persistent_root_;
    std::filesystem::path volatile_root_;
    std::filesystem::path lock_file_;
};

}  // namespace qvwin
