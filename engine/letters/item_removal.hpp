// Deleting and renaming items on a letter, and the end of a handle's life.
#pragma once

#include <string>

#include "engine/letters/letter_context.hpp"
#include "winhost/dokan/dokan_api.hpp"

namespace letters {

void rekey_open_item(LetterContext& letter, LetterFile& file, const std::string& new_path);

NTSTATUS letter_delete_file(const char16_t* FileName, DOKAN_FILE_INFO* info);
NTSTATUS letter_delete_directory(const char16_t* FileName, DOKAN_FILE_INFO* info);
NTSTATUS letter_move_file(const char16_t* FileName, const char16_t* NewFileName, DOKAN_BOOL ReplaceIfExisting,
                          DOKAN_FILE_INFO* info);
void letter_cleanup(const char16_t* FileName, DOKAN_FILE_INFO* info);
void letter_close_file(const char16_t* FileName, DOKAN_FILE_INFO* info);
NTSTATUS letter_unmounted(DOKAN_FILE_INFO* info);

}  // namespace letters
