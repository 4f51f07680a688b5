/*
 * Turns the state of an export into words: time stamps, the English report, and the translated
 * progress and result lines. The report text is built from a run, its summary and a finish time.
 * write_export_report supplies that time and a path, then stores the text. The progress and result
 * functions derive their figures from the counters they are given and keep nothing between calls,
 * so a caller may ask as often as it likes.
 */
#include "apps/common/export/export_texts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <system_error>

#include "apps/common/desktop/desktop_system.hpp"
#include "apps/common/export/export_folder.hpp"
#include "apps/common/text/display_format.hpp"
#include "apps/common/desktop/local_time.hpp"
#include "apps/common/text/translation.hpp"
#include "apps/common/base/whole_files.hpp"

namespace apps {

// Adds the offset to the instant and splits the sum into calendar fields, so the fields read as
// local time while the suffix names the offset. Times before 1970 are treated as 0.
std::string iso_local_time(std::int64_t unix_seconds, std::int64_t offset_seconds) {
    std::int64_t local = 0;
    // Signed overflow is undefined in C++, so the addition is checked and a sum that does not fit
    // falls back to 0.
    if (__builtin_add_overflow(std::max<std::int64_t>(unix_seconds, 0), offset_seconds, &local))
        local = 0;
    CivilTime t = civil_from_unix(local);
    // The remainder keeps the sign of local, which a negative offset can take below zero: -1 gives
    // -1 + 60 = 59, while 119 still gives 59.
    std::int64_t second = ((local % 60) + 60) % 60;
    // The sign is printed apart from the digits, so these come from the magnitude: -12600 gives 3
    // hours and 1800 / 60 = 30 minutes, printed as -03:30.
    std::uint64_t offset = static_cast<std::uint64_t>(std::llabs(offset_seconds));
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", t.year, t.month, t.day,
                       t.hour, t.minute, second, offset_seconds < 0 ? '-' : '+', offset / 3600,
                       offset % 3600 / 60);
}

std::string iso_local_time_now() {
    // The clock is read once, so the time and its offset belong to the same instant even around a
    // daylight saving change.
    std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    return iso_local_time(now, utc_offset_seconds_at(now));
}

// The counts come from the summary, while the two lists below walk the records of this run;
// records of other runs are not listed.
std::string export_report_text(const ExportRun& run, const ExportSummary& s,
                               std::string_view finished_at) {
    std::vector<std::string> lines;
    std::string roots;
    for (const std::string& root : run.roots) {
        if (!roots.empty()) roots += ", ";
        roots += root;
    }
    lines.push_back("Kestrelvane export report");
    lines.push_back("Started:  " + run.started_at);
    lines.push_back("Finished: " + std::string(finished_at));
    lines.push_back("Source:   " + escape_control_characters(roots));
    lines.push_back("Target:   " + escape_control_characters(run.target_folder.string()));
    lines.push_back("Verification: " + std::string(verification_name(run.verification)));
    lines.push_back(std::string("Completed: ") + (s.completed ? "yes" : "no (resumable)"));
    lines.emplace_back();
    lines.push_back(fmt::format("Copied: {}", s.copied_count));
    lines.push_back(fmt::format("Copied with unreadable regions (zero-filled): {}",
                                s.copied_with_bad_regions_count));
    lines.push_back(fmt::format("Incomplete (the source ended early): {}", s.incomplete_count));
    lines.push_back(fmt::format("Verification mismatches: {}", s.mismatched_count));
    lines.push_back(fmt::format("Failed: {}", s.failed_count));
    lines.push_back(fmt::format("Bytes copied: {}", s.bytes_copied));
    lines.push_back(fmt::format("Unreadable bytes: {}", s.unreadable_bytes));
    lines.emplace_back();
    for (const ExportRecord& r : run.this_run) {
        // Plain copies would bury the exceptions. Whatever else a record says, such as pending
        // after a stop, gets a line.
        if (r.status == ExportStatus::Copied) continue;
        std::string line = fmt::format("[{}] {}", export_status_text(r.status),
                                       escape_control_characters(r.relative_path));
        if (!r.bad_ranges.empty())
            line += " bad=" + fmt::format("{}", fmt::join(collect_range_texts(r.bad_ranges), ","));
        if (r.message) line += " \u2014 " + escape_control_characters(*r.message);
        lines.push_back(std::move(line));
    }
    lines.emplace_back();
    lines.push_back("SHA-256");
    // A record is listed here for having a digest, whatever its status, so a zero-filled copy can
    // appear both above and here.
    for (const ExportRecord& r : run.this_run) {
        if (r.sha256)
            lines.push_back(*r.sha256 + "  " + escape_control_characters(r.relative_path));
    }
    return fmt::format("{}", fmt::join(lines, "\r\n"));
}

// The finish time is taken while the text is built, just before the write. On success the caller
// gets the path that was written.
std::expected<std::filesystem::path, std::string> write_export_report(
    const ExportRun& run, const ExportSummary& summary) {
    std::filesystem::path path =
        first_free_stamped_path(export_folder_path(run.target_folder), "report", ".txt");
    auto written = write_file_at(path, export_report_text(run, summary, iso_local_time_now()));
    if (!written) return std::unexpected(std::generic_category().message(written.error()));
    return path;
}

ExportProgressText export_progress_text(const ExportProgress& p,
                                        std::chrono::steady_clock::time_point began,
                                        std::chrono::steady_clock::time_point now) {
    // Listing is tested before checking, so it wins if both flags are set. No total is known yet,
    // hence the zero fraction.
    if (p.is_listing)
        return {0.0F, true, format_translated("正在列出文件… {0}", p.current_item)};
    if (p.is_checking) {
        std::string text = format_translated("正在核对上次复制的文件… {0} / {1}",
                                             format_size(p.bytes_checked),
                                             format_size(p.bytes_to_check));
        // An empty check gives 0 instead of dividing by zero, and the cap holds the bar at 1: 150
        // bytes checked of 100 counts as 100.
        float fraction = p.bytes_to_check == 0
                             ? 0.0F
                             : static_cast<float>(std::min(p.bytes_checked, p.bytes_to_check)) /
                                   static_cast<float>(p.bytes_to_check);
        return {fraction, false, text + "\n" + p.current_item};
    }
    std::string text = format_translated("{0} / {1} 个文件 · {2} / {3}", p.files_done,
                                         p.files_total, format_size(p.bytes_done),
                                         format_size(p.bytes_total));
    double seconds = std::chrono::duration<double>(now - began).count();
    // The rate is the average since the start: 6291456 bytes in 3 seconds give 2097152 a second.
    // Waiting two seconds avoids wild early figures and a division by zero.
    if (p.bytes_done != 0 && seconds > 2.0) {
        auto rate = static_cast<std::uint64_t>(static_cast<double>(p.bytes_done) / seconds);
        text += format_translated(" · {0}/秒", format_size(rate));
    }
    if (p.bad_regions != 0 || p.failed_files != 0)
        text += format_translated(" · {0} 处无法读取，{1} 个失败", p.bad_regions, p.failed_files);
    text += "\n" + p.current_item;
    float fraction = p.bytes_total == 0 ? 0.0F
                                        : static_cast<float>(p.bytes_done) /
                                              static_cast<float>(p.bytes_total);
    return {fraction, false, std::move(text)};
}

ExportResultText export_result_text(const ExportSummary& s, std::string_view flavour) {
    // Partly read files count as copied here; the sentences added below qualify them.
    std::uint64_t files = s.copied_count + s.copied_with_bad_regions_count + s.incomplete_count;
    std::string size = format_size(s.bytes_copied);
    std::string text;
    // The flavour is compared with the untranslated word, so callers must pass exactly this text.
    // Unknown flavours get the export wording.
    if (flavour == "恢复") {
        text = s.completed ? format_translated("恢复完成：{0} 个文件，{1}。", files, size)
                           : format_translated(
                                 "恢复已停止：已恢复 {0} 个文件。再次选择同一位置会接着恢复。", files);
    } else if (flavour == "复制") {
        text = s.completed ? format_translated("复制完成：{0} 个文件，{1}。", files, size)
                           : format_translated(
                                 "复制已停止：已复制 {0} 个文件。再次选择同一位置会接着复制。", files);
    } else {
        text = s.completed ? format_translated("导出完成：{0} 个文件，{1}。", files, size)
                           : format_translated(
                                 "导出已停止：已导出 {0} 个文件。再次选择同一位置会接着导出。", files);
    }
    // Files in a folder that could not be read were never reached: the run is not complete.
    if (s.completed && s.unread_folder_count != 0)
        text = format_translated(
            "{0} 个文件夹读不出来，里面的文件没有复制：已复制 {1} "
            "个文件，{2}。可以用“深度扫描”找回其余的文件，详见报告。",
            s.unread_folder_count, files, size);
    if (s.copied_with_bad_regions_count != 0)
        text += format_translated(" {0} 个文件有无法读取的区域（已用 0 填充）。",
                                  s.copied_with_bad_regions_count);
    if (s.incomplete_count != 0)
        text += format_translated(" {0} 个文件没能读完，只复制了前面的部分，详见报告。",
                                  s.incomplete_count);
    // Unread folders have their own sentence, so they are taken out of the failures. The minimum
    // stops the unsigned difference from wrapping: 5 failures with 2 folders leave 3, and 1 with 2
    // leaves 0.
    const std::uint64_t failed_files =
        s.failed_count - std::min(s.failed_count, s.unread_folder_count);
    if (failed_files != 0 || s.mismatched_count != 0)
        text += format_translated(" {0} 个失败，{1} 个校验不一致，详见报告。", failed_files,
                                  s.mismatched_count);
    // Zero-filled regions also withhold the success look.
    bool success = s.completed && s.incomplete_count == 0 && s.failed_count == 0 &&
                   s.mismatched_count == 0 && s.copied_with_bad_regions_count == 0;
    return {std::move(text), success};
}

}  // namespace apps
