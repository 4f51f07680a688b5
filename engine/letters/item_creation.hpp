// Opening and creating files on a letter: the create call of every handle.
#pragma once

#include <cstdint>

#include "engine/letters/ntstatus.hpp"
#include "winhost/dokan/dokan_api.hpp"

namespace letters {

NTSTATUS letter_create_file(const char16_t* FileName, void* SecurityContext, std::uint32_t DesiredAccess,
                            std::uint32_t FileAttributes, std::uint32_t ShareAccess, std::uint32_t CreateDisposition,
                            std::uint32_t CreateOptions, DOKAN_FILE_INFO* DokanFileInfo);

}  // namespace letters
