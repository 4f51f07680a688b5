// The planning stage of an export: the records under the chosen roots and their local names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "apps/common/export/export_types.hpp"

namespace apps {

std::string export_relative_path(const ExportRun& run, std::string_view source_path);
// Calls the sink when 250 ms have passed since the last such call.
void report_progress_throttled(ExportRun& run, ExportProgressSink& sink);
// The records under a chosen root; the folder whose listing the source did not answer, where
// planning stopped, if any.
std::optional<std::string> plan_export_root(ExportRun& run, ExportProgressSink& sink,
                                            const std::string& root);
// Local names that clash with no other name of the run and nothing in the target folder,
// compared as a case-insensitive target folds names.
void assign_local_names(ExportRun& run);

}  // namespace apps
