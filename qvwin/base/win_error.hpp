// Windows and Winsock error numbers for this OS's errno values. The engine's branches and
// texts speak in Windows numbers; this one table is where errno becomes one.
#pragma once

#include <cstdint>
#include <string>

#include "qvproto/byte_stream.hpp"

namespace qvwin {

inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorPathNotFound = 3;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorNotReady = 21;
inline constexpr std::uint32_t kErrorDevNotExist = 55;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorBrokenPipe = 109;
inline constexpr std::uint32_t kErrorInsufficientBuffer = 122;
inline constexpr std::uint32_t kErrorBusy = 170;
inline constexpr std::uint32_t kErrorAlreadyExists = 183;
inline constexpr std::uint32_t kErrorPipeBusy = 231;
inline constexpr std::uint32_t kErrorNoData = 232;
inline constexpr std::uint32_t kErrorPipeNotConnected = 233;
inline constexpr std::uint32_t kErrorNoSuchDevice = 433;
inline constexpr std::uint32_t kErrorIoDevice = 1117;
inline constexpr std::uint32_t kErrorDeviceNotConnected = 1167;
inline constexpr std::uint32_t kErrorTimeout = 1460;  // a wait ran out of time
inline constexpr std::uint32_t kWsaENotConn = 10057;
inline constexpr std::uint32_t kWsaETimedOut = 10060;
inline constexpr std::uint32_t kWsaEConnRefused = 10061;

// File, device and pipe calls.
std::uint32_t win_error_from_errno(int err);
// Socket calls (Winsock numbers).
std::uint32_t wsa_error_from_errno(int err);
// The system's message text for a Windows or Winsock number.
std::string win_error_message(std::uint32_t code);

// Os-kind errors carrying the Windows number and its message.
qvproto::IoError win_error(std::uint32_t code);
qvproto::IoError os_error_from_errno(int err);
qvproto::IoError socket_error_from_errno(int err);
// The calling thread's errno as above.
qvproto::IoError last_os_error();
qvproto::IoError last_socket_error();

}  // namespace qvwin
