// The copy stage of an export and the end of its run.
#pragma once

#include <expected>
#include <string>

#include "apps/common/export/export_folder_lock.hpp"
#include "apps/common/export/export_types.hpp"
#include "apps/common/text/local_text.hpp"

namespace apps {

// The lock's name goes with the export folder when a clean run removes it.
std::expected<ExportSummary, LocalText> copy_and_finish_export(ExportRun& run,
                                                                 ExportProgressSink& sink,
                                                                 ExportFolderLock& lock);

}  // namespace apps
