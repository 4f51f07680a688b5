// HRESULT values the stand-in service reports (the numbers Windows uses for them).
#pragma once

#include <cstdint>
#include <string>

namespace computecore {

inline constexpr std::int32_t hresult(std::uint32_t code) { return static_cast<std::int32_t>(code); }

inline constexpr std::int32_t s_ok = 0;
inline constexpr std::int32_t e_notimpl = hresult(0x80004001);
inline constexpr std::int32_t e_pointer = hresult(0x80004003);
inline constexpr std::int32_t e_fail = hresult(0x80004005);
inline constexpr std::int32_t e_unexpected = hresult(0x8000FFFF);
inline constexpr std::int32_t e_accessdenied = hresult(0x80070005);
inline constexpr std::int32_t e_invalidarg = hresult(0x80070057);
inline constexpr std::int32_t e_file_not_found = hresult(0x80070002);  // from ERROR_FILE_NOT_FOUND
inline constexpr std::int32_t hcs_e_invalid_state = hresult(0x80370105);
inline constexpr std::int32_t hcs_e_invalid_json = hresult(0x8037010D);
inline constexpr std::int32_t hcs_e_system_already_exists = hresult(0x8037010F);
inline constexpr std::int32_t hcs_e_system_already_stopped = hresult(0x80370110);
inline constexpr std::int32_t hcs_e_operation_not_started = hresult(0x80370115);
inline constexpr std::int32_t hcs_e_operation_already_started = hresult(0x80370116);
inline constexpr std::int32_t hcs_e_operation_timeout = hresult(0x80370118);

// A failure with the message that goes into the operation's result document.
struct Failure {
    std::int32_t hresult;
    std::string message;
};

}  // namespace computecore
