/*
 * Converts between C++ values and the raw bytes of registry values under the current user's hive.
 * The setters go through open_user_key first, so that the key exists before its value is written,
 * and then pack the data. The getters ask for the value directly and check its type before they
 * unpack it.
 */
#include "apps/common/desktop/desktop_registry.hpp"

#include <cstring>

#include "qvproto/byte_order.hpp"
#include "qvproto/try.hpp"
#include "qvwin/base/utf8_text.hpp"
#include "qvwin/registry/registry.hpp"
#include "qvwin/registry/registry_store.hpp"

namespace apps {

std::optional<std::string> reg_get_string(std::string_view key, std::string_view name) {
    auto value = qvwin::RegistryStore::hkcu().get_value(key, name);
    if (!value || value->type != qvwin::kRegSz) return std::nullopt;
    std::string text = std::move(value->data);
    // Takes off the one zero that reg_set_string adds; text stored without it is kept whole, and
    // the empty check guards back().
    if (!text.empty() && text.back() == '\0') text.pop_back();
    text = qvwin::sanitize_utf8(text);
    // The read buffer holds 1,023 UTF-16 units and the terminator.
    if (qvwin::utf16_length(text) + 1 > qvwin::kRegReadUnits) return std::nullopt;
    return text;
}

std::expected<UserKey, std::uint32_t> open_user_key(std::string_view key) {
    auto created = qvwin::RegistryStore::hkcu().create_key(key, false);
    KV_TRY(created);
    // Only the path is kept, no open handle; the setters name the key by it again in set_value.
    return UserKey{std::string(key)};
}

std::expected<void, std::uint32_t> reg_set_string(std::string_view key, std::string_view name,
                                                  std::string_view text) {
    auto opened = open_user_key(key);
    KV_TRY(opened);
    // Cleaned before the terminator is added, so that zero is the last byte stored.
    std::string data = qvwin::sanitize_utf8(text);
    data.push_back('\0');
    return qvwin::RegistryStore::hkcu().set_value(
        opened->path, qvwin::RegistryValue{std::string(name), qvwin::kRegSz, data});
}

std::optional<std::uint32_t> reg_get_dword(std::string_view key, std::string_view name) {
    auto value = qvwin::RegistryStore::hkcu().get_value(key, name);
    // le32 is given only a pointer, so the length of four bytes has to be checked here.
    if (!value || value->type != qvwin::kRegDword || value->data.size() != 4) return std::nullopt;
    const auto* b = reinterpret_cast<const unsigned char*>(value->data.data());
    return qvproto::le32(b);
}

std::expected<void, std::uint32_t> reg_set_dword(std::string_view key, std::string_view name,
                                                 std::uint32_t value) {
    auto opened = open_user_key(key);
    KV_TRY(opened);
    std::string data(4, '\0');
    // Lowest byte first, the order le32 reads back: 0x12345678 is stored as 78 56 34 12.
    for (int i = 0; i < 4; ++i)
        data[static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return qvwin::RegistryStore::hkcu().set_value(
        opened->path, qvwin::RegistryValue{std::string(name), qvwin::kRegDword, data});
}

}  // namespace apps
