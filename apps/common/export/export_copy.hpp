// The copy stage of an export and the end of its run.
#pragma once

#include <expected>
#include <string>

#include "apps/common/export/export_run.hpp"

namespace apps {

std::expected<ExportSummary, std::string> copy_and_finish_export(ExportRun& run,
                                                                 ExportProgressSink& sink);

}  // namespace apps
