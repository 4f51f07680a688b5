// Deleting and renaming items on a letter, and the end of a handle's life.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "engine/letters/letter_context.hpp"
#include "winhost/dokan/dokan_api.hpp"

namespace letters {

void rekey_open_item(LetterContext& letter, LetterFile& file, const std::string& new_path);
// The item registered under the path when it is still held and waits for its last close to be deleted.
std::shared_ptr<OpenItem> held_delete_pending_item(LetterContext& letter, const std::string& path);
// Moves a file that waits for its last close to be deleted out of the way of a new item of its
// name: into the streams folder, where its holders keep it until the last close deletes it.
std::expected<void, int> set_aside_deleted_item(LetterContext& letter, const std::string& path,
                                                const std::shared_ptr<OpenItem>& item);

NTSTATUS letter_delete_file(const char16_t* FileName, DOKAN_FILE_INFO* info);
NTSTATUS letter_delete_directory(const char16_t* FileName, DOKAN_FILE_INFO* info);
NTSTATUS letter_move_file(const char16_t* FileName, const char16_t* NewFileName, DOKAN_BOOL ReplaceIfExisting,
                          DOKAN_FILE_INFO* info);
void letter_cleanup(const char16_t* FileName, DOKAN_FILE_INFO* info);
void letter_close_file(const char16_t* FileName, DOKAN_FILE_INFO* info);
NTSTATUS letter_unmounted(DOKAN_FILE_INFO* info);

}  // namespace letters
