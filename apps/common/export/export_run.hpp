// One export: copies chosen files of a guest volume into a local folder, isolating unreadable
// regions, verifying every copy, and keeping a journal so that a stopped or paused export
// resumes when the same folder is picked again.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apps/common/export/export_types.hpp"
#include "apps/common/text/local_text.hpp"

namespace apps {

std::string common_parent_path(const std::vector<std::string>& paths);
ExportRun new_export_run(ExportSource& source, std::string_view source_base,
                         std::vector<std::string> roots, std::filesystem::path target_folder,
                         ExportOptions options, ExportVerification verification,
                         std::shared_ptr<std::atomic<bool>> cancel_flag);
void export_set_source_id(ExportRun& run, std::string_view id);
// A summary, or the text to show the user (a pause or an error).
std::expected<ExportSummary, LocalText> run_export(ExportRun run, ExportProgressSink& sink);

}  // namespace apps
