/*
 * Reads test overrides from the environment on each call, falling back to no forced failure and to
 * schema minor 1 when a value is missing or does not parse.
 */
#include "winhost/computecore/test_settings.hpp"

#include <cstdlib>
#include <string_view>

namespace computecore {

std::optional<std::int32_t> forced_create_failure() {
    const char* text = std::getenv("KESTRELVANE_HCS_TEST_CREATE_HRESULT");
    if (text == nullptr || *text == '\0') return std::nullopt;
    char* end = nullptr;
    unsigned long value = std::strtoul(text, &end, 0);
    if (*end != '\0' || value == 0 || value > 0xFFFFFFFFUL) return std::nullopt;
    // 0x80370102 is above the largest int32, so it passes through uint32 to become the negative
    // HRESULT with the same bits.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

std::uint32_t highest_schema_minor() {
    const char* text = std::getenv("KESTRELVANE_HCS_TEST_HIGHEST_SCHEMA");
    if (text == nullptr) return 1;
    std::string_view version(text);
    if (version.size() < 3 || version.substr(0, 2) != "2.") return 1;
    char* end = nullptr;
    unsigned long minor = std::strtoul(text + 2, &end, 10);
    return *end == '\0' ? static_cast<std::uint32_t>(minor) : 1;
}

}  // namespace computecore
