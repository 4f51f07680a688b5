// The export journal: ".kestrelvane-export/journal.json" in the target folder, written through
// a temporary file and a rename, and taken over by the next run into the same folder.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "apps/common/export/export_run.hpp"

namespace apps {

inline constexpr std::string_view kExportFolderName = ".kestrelvane-export";

std::filesystem::path export_folder_path(const std::filesystem::path& target);
std::filesystem::path export_journal_path(const std::filesystem::path& target);
// dir/<prefix>-<local time stamp><suffix> for the first second from now whose name is still free,
// so a report or a set-aside journal never replaces one written earlier in the same second.
std::filesystem::path first_free_stamped_path(const std::filesystem::path& dir, std::string_view prefix,
                                              std::string_view suffix);
// The error is the user's text "不能写入导出记录：{0}".
std::expected<void, std::string> write_export_journal(ExportRun& run);
// Resumes the journal in the target folder when it is of this source; sets it aside otherwise.
// The copies it names are checked on the disk with progress; a Stop leaves the unchecked ones as
// the journal has them.
void take_over_export_journal(ExportRun& run, ExportProgressSink& sink);

}  // namespace apps
