// The letter's read-only queries: listings, item and volume information, free space, streams
// and security descriptors.
#pragma once

#include <string>

#include "engine/letters/letter_context.hpp"
#include "winhost/dokan/dokan_api.hpp"

namespace letters {

// size counts UTF-16 units, terminator included; longer text is cut to fit, and a null buffer or
// size 0 writes nothing.
void copy_to_wide_buffer(const std::string& text, char16_t* buffer, std::uint32_t size);

// Needs an open handle in info; without one it fails with an invalid handle status.
NTSTATUS letter_find_files(const char16_t* FileName, DOKAN_FILL_FIND_DATA FillFindData, DOKAN_FILE_INFO* info);
// Takes an exact name only; a wildcard or empty pattern gives kStatusNotImplemented.
NTSTATUS letter_find_files_with_pattern(const char16_t* PathName, const char16_t* SearchPattern,
                                        DOKAN_FILL_FIND_DATA FillFindData, DOKAN_FILE_INFO* info);
// Reports the shared item's state, so it can be answered while the guest is unreachable.
NTSTATUS letter_get_file_information(const char16_t* FileName, DOKAN_HANDLE_FILE_INFORMATION* Buffer,
                                     DOKAN_FILE_INFO* info);
NTSTATUS letter_get_volume_information(char16_t* VolumeNameBuffer, std::uint32_t VolumeNameSize,
                                       std::uint32_t* VolumeSerialNumber, std::uint32_t* MaximumComponentLength,
                                       std::uint32_t* FileSystemFlags, char16_t* FileSystemNameBuffer,
                                       std::uint32_t FileSystemNameSize, DOKAN_FILE_INFO* info);
// May answer from a cached figure; the available and the free count are the same number.
NTSTATUS letter_get_disk_free_space(std::uint64_t* FreeBytesAvailable, std::uint64_t* TotalNumberOfBytes,
                                    std::uint64_t* TotalNumberOfFreeBytes, DOKAN_FILE_INFO* info);
// Stops with kStatusBufferOverflow once the callback refuses an entry.
NTSTATUS letter_find_streams(const char16_t* FileName, DOKAN_FILL_FIND_STREAM_DATA FillFindStreamData,
                             void* FindStreamContext, DOKAN_FILE_INFO* info);
// LengthNeeded must not be null; it is written once a descriptor is built.
NTSTATUS letter_get_file_security(const char16_t* FileName, std::uint32_t* SecurityInformation,
                                  void* SecurityDescriptor, std::uint32_t BufferLength, std::uint32_t* LengthNeeded,
                                  DOKAN_FILE_INFO* info);

}  // namespace letters
