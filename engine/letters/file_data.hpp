// Reading, writing and flushing the bytes of a file on a letter.
#pragma once

#include "winhost/dokan/dokan_api.hpp"

namespace letters {

NTSTATUS letter_read_file(const char16_t* FileName, void* Buffer, std::uint32_t BufferLength,
                          std::uint32_t* ReadLength, std::int64_t Offset, DOKAN_FILE_INFO* info);
NTSTATUS letter_write_file(const char16_t* FileName, const void* Buffer, std::uint32_t NumberOfBytesToWrite,
                           std::uint32_t* NumberOfBytesWritten, std::int64_t Offset, DOKAN_FILE_INFO* info);
// Answered once the guest has the file (a folder's entries; the volume root: the whole volume)
// on its disk.
NTSTATUS letter_flush_file_buffers(const char16_t* FileName, DOKAN_FILE_INFO* info);

}  // namespace letters
