// What the export tells: the time stamps it writes, the report file, the progress line and the
// result line. Report and log lines are English; the user texts are translated.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "apps/common/export/export_types.hpp"
#include "apps/common/text/text_helpers.hpp"

namespace apps {

// "2025-03-07T14:05:09+08:00" for Unix seconds and the local offset at that instant.
std::string iso_local_time(std::int64_t unix_seconds, std::int64_t offset_seconds);
std::string iso_local_time_now();

std::string export_report_text(const ExportRun& run, const ExportSummary& summary,
                               std::string_view finished_at);
// Writes the report in the export folder; the error is the operating system's text.
std::expected<std::filesystem::path, std::string> write_export_report(
    const ExportRun& run, const ExportSummary& summary);

struct ExportProgressText {
    float fraction = 0;
    bool listing = false;
    std::string text;
};
ExportProgressText export_progress_text(const ExportProgress& progress,
                                        std::chrono::steady_clock::time_point began,
                                        std::chrono::steady_clock::time_point now =
                                            std::chrono::steady_clock::now());

struct ExportResultText {
    std::string text;
    bool success = false;
};
ExportResultText export_result_text(const ExportSummary& summary, std::string_view flavour);

}  // namespace apps
