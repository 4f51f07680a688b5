// The export journal: ".kestrelvane-export/journal.json" in the target folder, written through
// a temporary file and a rename, and taken over by the next run into the same folder.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "apps/common/export/export_types.hpp"
#include "apps/common/text/local_text.hpp"

namespace apps {

std::filesystem::path export_journal_path(const std::filesystem::path& target);
// The error is the user's text "不能写入导出记录：{0}".
std::expected<void, LocalText> write_export_journal(ExportRun& run);
// Resumes the journal in the target folder when it is of this source; sets it aside otherwise.
// The copies it names are checked on the disk with progress; a Stop leaves the unchecked ones as
// the journal has them.
void take_over_export_journal(ExportRun& run, ExportProgressSink& sink);

}  // namespace apps
