// Reading, writing and flushing the bytes of a file on a letter.
#pragma once

#include "engine/letters/letter_context.hpp"
#include "winhost/dokan/dokan_api.hpp"

namespace letters {

NTSTATUS letter_read_file(const char16_t* FileName, void* Buffer, std::uint32_t BufferLength,
                          std::uint32_t* ReadLength, std::int64_t Offset, DOKAN_FILE_INFO* info);
NTSTATUS letter_write_file(const char16_t* FileName, const void* Buffer, std::uint32_t NumberOfBytesToWrite,
                           std::uint32_t* NumberOfBytesWritten, std::int64_t Offset, DOKAN_FILE_INFO* info);
// Answered once the guest has the file (a folder's entries; the volume root: the whole volume)
// on its disk.
NTSTATUS letter_flush_file_buffers(const char16_t* FileName, DOKAN_FILE_INFO* info);

// The size the guest gave for a handle's file after a change through it.
void learn_guest_size(LetterContext& letter, ItemState& state, std::uint64_t size);
// Handles that opened the same file under another name (a second link) learn it as well.
void share_guest_size(LetterContext& letter, const OpenItem& changed, std::uint64_t size);

}  // namespace letters
