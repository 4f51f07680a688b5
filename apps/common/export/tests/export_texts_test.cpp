// The report file, the progress and result texts, and the time stamps.
#include <fstream>

#include "apps/common/export/export_folder.hpp"
#include "apps/common/text/display_format.hpp"
#include "apps/common/desktop/local_time.hpp"
#include "apps/common/export/export_journal.hpp"
#include "apps/common/export/export_texts.hpp"
#include "apps/common/text/translation.hpp"
#include "export_fixture.hpp"

namespace apps::testing {
namespace {

// Pins down the wording of what an export tells the user: the report file, the log lines, the
// progress text and the closing message. Some tests build a run, a summary or a progress value by
// hand and compare the text made from it; others run a whole export and read back the files it
// wrote. The text functions take their counts from the struct they are given, so a test changes a
// few fields between calls, and values set earlier carry over until the struct is reset.
class ExportTexts : public ExportTest {};

TEST(ExportTime, IsoLocalTime) {
    // The time is 06:05:09 in UTC; eight hours more give 14:05:09, and five and a half fewer give
    // 00:35:09 on the same day.
    EXPECT_EQ(iso_local_time(1741327509, 8 * 3600), "2025-03-07T14:05:09+08:00");
    EXPECT_EQ(iso_local_time(1741327509, -(5 * 3600 + 30 * 60)), "2025-03-07T00:35:09-05:30");
    // A time before the epoch is raised to zero, so it does not show a date in 1969.
    EXPECT_EQ(iso_local_time(-5, 0), "1970-01-01T00:00:00+00:00");
}

TEST_F(ExportTexts, ReportLinesInOrderJoinedWithCrLf) {
    // The line break in the second root must come out as \x0A, or the rest of that name would
    // stand in the report as a line of its own.
    ExportRun r = make_run({"/vol/a", "/vol/b\n[copied] forged"});
    r.started_at = "2025-03-07T14:05:09+08:00";
    auto record = [](std::string path, ExportStatus status) {
        ExportRecord e;
        e.relative_path = std::move(path);
        e.status = status;
        return e;
    };
    r.this_run.push_back(record("a/ok.txt", ExportStatus::Copied));
    r.this_run.back().sha256 = std::string(64, 'a');
    r.this_run.push_back(record("a/img.jpg", ExportStatus::CopiedWithBadRegions));
    // Pairs of offset and length, written as offset+length. The lengths add up to the 196608
    // unreadable bytes set in the summary below.
    r.this_run.back().bad_ranges = {{1179648, 131072}, {4194304, 65536}};
    r.this_run.back().sha256 = std::string(64, 'b');
    r.this_run.push_back(record("b/x.pdf", ExportStatus::Failed));
    r.this_run.back().message = "device unresponsive";
    ExportSummary s;
    s.copied_count = 1;
    s.copied_with_bad_regions_count = 1;
    s.failed_count = 1;
    s.bytes_copied = 1536;
    s.unreadable_bytes = 196608;
    // A plainly copied file appears under the checksums but not in the list of problems, while the
    // failed one is listed and has no checksum. The last line has no line break after it.
    std::string expected =
        "Kestrelvane export report\r\n"
        "Started:  2025-03-07T14:05:09+08:00\r\n"
        "Finished: 2025-03-07T15:00:00+08:00\r\n"
        "Source:   /vol/a, /vol/b\\x0A[copied] forged\r\n"
        "Target:   " + target.string() + "\r\n"
        "Verification: destination\r\n"
        "Completed: no (resumable)\r\n"
        "\r\n"
        "Copied: 1\r\n"
        "Copied with unreadable regions (zero-filled): 1\r\n"
        "Incomplete (the source ended early): 0\r\n"
        "Verification mismatches: 0\r\n"
        "Failed: 1\r\n"
        "Bytes copied: 1536\r\n"
        "Unreadable bytes: 196608\r\n"
        "\r\n"
        "[copiedWithBadRegions] a/img.jpg bad=1179648+131072,4194304+65536\r\n"
        "[failed] b/x.pdf \u2014 device unresponsive\r\n"
        "\r\n"
        "SHA-256\r\n" +
        std::string(64, 'a') + "  a/ok.txt\r\n" + std::string(64, 'b') + "  a/img.jpg";
    EXPECT_EQ(export_report_text(r, s, "2025-03-07T15:00:00+08:00"), expected);

    // With no records the list of problems is empty, but the blank lines around it stay, which
    // puts two of them before the checksum heading.
    r.this_run.clear();
    s = ExportSummary{};
    s.completed = true;
    std::string empty = export_report_text(r, s, "x");
    EXPECT_TRUE(empty.ends_with("Unreadable bytes: 0\r\n\r\n\r\nSHA-256"));
    EXPECT_NE(empty.find("Completed: yes\r\n"), std::string::npos);
}

TEST_F(ExportTexts, AReportNeverReplacesOneWrittenInTheSameSecond) {
    // Reports already hold the names of this second and the next: the run's report takes another.
    std::filesystem::create_directories(export_folder_path(target));
    std::vector<std::filesystem::path> earlier;
    // Three names are taken, from offset 0 to 2, so a run that starts slightly later still meets
    // one that exists.
    for (int ahead = 0; ahead < 3; ++ahead) {
        earlier.push_back(export_folder_path(target) / ("report-" + local_timestamp(ahead) + ".txt"));
        std::ofstream(earlier.back()) << "an earlier report";
    }
    source.files = {{"/vol/a.txt", {"abc"}}};
    auto summary = run({"/vol/a.txt"});
    ASSERT_TRUE(summary) << summary.error();
    for (const auto& path : earlier) {
        EXPECT_NE(summary->report_path, path);
        EXPECT_EQ(read_text(path), "an earlier report");
    }
    // The new report must also hold this run's result, not merely have a name of its own.
    EXPECT_TRUE(read_text(summary->report_path).ends_with(sha256_hex("abc") + "  a.txt"));
}

TEST_F(ExportTexts, ARunWritesItsReportAndLogLines) {
    source.files = {{"/vol/a.txt", {"abc"}}};
    auto summary = run({"/vol/a.txt"});
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_TRUE(summary->report_path.filename().string().starts_with("report-"));
    std::string report = read_text(summary->report_path);
    EXPECT_TRUE(report.ends_with(sha256_hex("abc") + "  a.txt"));
    std::string text = log();
    EXPECT_NE(text.find("export [\"/vol/a.txt\"] -> " + target.string() + " (destination)"),
              std::string::npos);
    EXPECT_NE(text.find("export end: copied 1 bad 0 failed 0 mismatched 0 completed true"),
              std::string::npos);
}

TEST_F(ExportTexts, ProgressText) {
    using namespace std::chrono;
    // The start and the current time are both passed in, so the test sets the elapsed time without
    // waiting.
    steady_clock::time_point began = steady_clock::now();
    ExportProgress p;
    p.is_listing = true;
    p.current_item = "vol/DCIM";
    ExportProgressText listing = export_progress_text(p, began, began);
    EXPECT_TRUE(listing.listing);
    EXPECT_EQ(listing.fraction, 0.0F);
    EXPECT_EQ(listing.text, "正在列出文件… vol/DCIM");

    // 4 of 10 files and 2048 of 4096 bytes are done. The fraction follows the bytes, giving 0.5
    // and not 0.4.
    p = ExportProgress{"DCIM/a.jpg", 10, 4, 4096, 2048, 0, 0, false};
    // After 1.5 seconds no speed is shown yet.
    ExportProgressText early = export_progress_text(p, began, began + milliseconds(1500));
    EXPECT_EQ(early.text, "4 / 10 个文件 · " + format_size(2048) + " / " + format_size(4096) +
                              "\nDCIM/a.jpg");
    EXPECT_EQ(early.fraction, 0.5F);
    p.bad_regions = 3;
    p.failed_files = 1;
    // After four seconds the speed is the average since the start: 2048 / 4 = 512 bytes a second.
    // The problem counts appear once they are above zero.
    ExportProgressText later = export_progress_text(p, began, began + seconds(4));
    EXPECT_EQ(later.text, "4 / 10 个文件 · " + format_size(2048) + " / " + format_size(4096) +
                              " · " + format_size(512) + "/秒 · 3 处无法读取，1 个失败\nDCIM/a.jpg");
    // The language is looked up when the text is built, so the same progress value now gives
    // English.
    current_language = 2;
    EXPECT_EQ(export_progress_text(p, began, began + seconds(4)).text,
              "4 / 10 files · " + format_size(2048) + " / " + format_size(4096) + " · " +
                  format_size(512) + "/s · 3 unreadable areas, 1 failed\nDCIM/a.jpg");
}

TEST_F(ExportTexts, ResultTextAndSuccess) {
    ExportSummary s;
    s.completed = true;
    s.copied_count = 3;
    s.bytes_copied = 1536;
    ExportResultText clean = export_result_text(s, "恢复");
    EXPECT_EQ(clean.text, "恢复完成：3 个文件，" + format_size(1536) + "。");
    EXPECT_TRUE(clean.success);

    // The three plain copies carry over, so the message counts 3 + 1 = 4 files.
    s.copied_with_bad_regions_count = 1;
    ExportResultText bad = export_result_text(s, "导出");
    EXPECT_EQ(bad.text, "导出完成：4 个文件，" + format_size(1536) +
                            "。 1 个文件有无法读取的区域（已用 0 填充）。");
    EXPECT_FALSE(bad.success) << "zero-filled regions withhold the success look";

    // The reset leaves completed false, which selects the stopped message; it tells the user that
    // the copy can be resumed.
    s = ExportSummary{};
    s.copied_count = 4;
    ExportResultText stopped = export_result_text(s, "复制");
    EXPECT_EQ(stopped.text, "复制已停止：已复制 4 个文件。再次选择同一位置会接着复制。");
    EXPECT_FALSE(stopped.success);

    // The four copies from above remain, and the incomplete file counts as copied: 4 + 1 = 5. The
    // two failed files are named separately.
    s.completed = true;
    s.failed_count = 2;
    s.incomplete_count = 1;
    // An action word that is not known falls back to the wording for an export.
    EXPECT_EQ(export_result_text(s, "x").text,
              "导出完成：5 个文件，" + format_size(0) +
                  "。 1 个文件没能读完，只复制了前面的部分，详见报告。 2 个失败，0 "
                  "个校验不一致，详见报告。");
    current_language = 2;
    // The action is passed in Chinese whatever the language is, and comes out translated.
    EXPECT_EQ(export_result_text(s, "恢复").text,
              "Recovery complete: 5 files, " + format_size(0) +
                  ". 1 file could not be read to the end; only its beginning was copied. See "
                  "the report. 2 failed, 0 did not verify. See the report.");

    // A folder that could not be listed: its files were never reached, so the run is no
    // complete one, and the folder is not counted among the failed files.
    current_language = 0;
    s = ExportSummary{};
    s.completed = true;
    s.copied_count = 40;
    // This one failure is the folder itself, so the text must not also report a failed file.
    s.failed_count = 1;
    s.unread_folder_count = 1;
    ExportResultText unread = export_result_text(s, "恢复");
    EXPECT_EQ(unread.text, "1 个文件夹读不出来，里面的文件没有复制：已复制 40 个文件，" +
                               format_size(0) + "。可以用“深度扫描”找回其余的文件，详见报告。");
    EXPECT_FALSE(unread.success);
}

}  // namespace
}  // namespace apps::testing
