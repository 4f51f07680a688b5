// The NTSTATUS values the letter's operations answer, and the one translation of a guest errno.
#pragma once

#include <cstdint>

#include "winhost/dokan/dokan_api.hpp"

namespace letters {

// Gives the letter's operations their NTSTATUS answers as typed constants. The cast is needed
// because NTSTATUS is signed: 0xC0000022 is above 0x7FFFFFFF and becomes -1073741790, so the
// failure codes here compare as less than zero.
constexpr NTSTATUS status(std::uint32_t value) { return static_cast<NTSTATUS>(value); }

inline constexpr NTSTATUS kStatusSuccess = 0;
// The leading 8 marks a warning where the codes below start with C for an error: part of the data
// was delivered, but the buffer was too small for the rest.
inline constexpr NTSTATUS kStatusBufferOverflow = status(0x80000005);
inline constexpr NTSTATUS kStatusNotImplemented = status(0xC0000002);
inline constexpr NTSTATUS kStatusInvalidHandle = status(0xC0000008);
inline constexpr NTSTATUS kStatusInvalidParameter = status(0xC000000D);
inline constexpr NTSTATUS kStatusNoSuchDevice = status(0xC000000E);
inline constexpr NTSTATUS kStatusEndOfFile = status(0xC0000011);
inline constexpr NTSTATUS kStatusAccessDenied = status(0xC0000022);
inline constexpr NTSTATUS kStatusObjectNameInvalid = status(0xC0000033);
// For a missing last part of a path; a missing folder on the way to it is
// kStatusObjectPathNotFound.
inline constexpr NTSTATUS kStatusObjectNameNotFound = status(0xC0000034);
inline constexpr NTSTATUS kStatusObjectNameCollision = status(0xC0000035);
inline constexpr NTSTATUS kStatusObjectPathNotFound = status(0xC000003A);
inline constexpr NTSTATUS kStatusSharingViolation = status(0xC0000043);
// For an item marked for deletion that still has open handles, unlike kStatusFileDeleted, where
// the file is already gone.
inline constexpr NTSTATUS kStatusDeletePending = status(0xC0000056);
inline constexpr NTSTATUS kStatusDiskFull = status(0xC000007F);
inline constexpr NTSTATUS kStatusInsufficientResources = status(0xC000009A);
inline constexpr NTSTATUS kStatusMediaWriteProtected = status(0xC00000A2);
inline constexpr NTSTATUS kStatusIoTimeout = status(0xC00000B5);
inline constexpr NTSTATUS kStatusFileIsADirectory = status(0xC00000BA);
inline constexpr NTSTATUS kStatusNotSupported = status(0xC00000BB);
inline constexpr NTSTATUS kStatusNotSameDevice = status(0xC00000D4);
inline constexpr NTSTATUS kStatusUnexpectedIoError = status(0xC00000E9);
inline constexpr NTSTATUS kStatusDirectoryNotEmpty = status(0xC0000101);
inline constexpr NTSTATUS kStatusNotADirectory = status(0xC0000103);
inline constexpr NTSTATUS kStatusTooManyOpenedFiles = status(0xC000011F);
inline constexpr NTSTATUS kStatusCannotDelete = status(0xC0000121);
inline constexpr NTSTATUS kStatusFileDeleted = status(0xC0000123);
inline constexpr NTSTATUS kStatusIoDeviceError = status(0xC0000185);
inline constexpr NTSTATUS kStatusConnectionDisconnected = status(0xC000020C);
inline constexpr NTSTATUS kStatusFileTooLarge = status(0xC0000904);

// An error from a LetterCallResult can be -1 for no answer, which is not an errno, as well as a
// number such as 17 for a taken name.
NTSTATUS ntstatus_from_errno(int error);

}  // namespace letters
