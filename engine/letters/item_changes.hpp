// Changing an open item's attributes, times and size, and sending Windows metadata to the guest.
#pragma once

#include "engine/letters/letter_context.hpp"
#include "winhost/dokan/dokan_api.hpp"

namespace letters {

// The caller holds the item's lock.
void send_item_meta(LetterContext& letter, const std::string& path, bool is_dir, ItemState& state);
// The mode sent with Windows metadata: READONLY takes the write bits away and its absence gives
// the owner one back; every other bit stays. An unknown mode (0) gets 644 or 755, less the write bits.
std::uint32_t mode_for_meta(std::uint32_t mode, bool read_only, bool is_dir);
std::string time_with_fraction(std::uint64_t filetime);
std::string whole_seconds(std::uint64_t filetime);

NTSTATUS letter_set_file_attributes(const char16_t* FileName, std::uint32_t FileAttributes, DOKAN_FILE_INFO* info);
NTSTATUS letter_set_file_time(const char16_t* FileName, DOKAN_FILETIME_ARG CreationTime,
                              DOKAN_FILETIME_ARG LastAccessTime, DOKAN_FILETIME_ARG LastWriteTime,
                              DOKAN_FILE_INFO* info);
NTSTATUS letter_set_end_of_file(const char16_t* FileName, std::int64_t ByteOffset, DOKAN_FILE_INFO* info);
NTSTATUS letter_set_allocation_size(const char16_t* FileName, std::int64_t AllocSize, DOKAN_FILE_INFO* info);

}  // namespace letters
