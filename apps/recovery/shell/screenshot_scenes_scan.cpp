/*
 * Puts fixed sample values into the window so that a named scene shows one moment of a scan or of
 * the copy after it. scan_scene picks the branch by name; the scenes with a scan under way share
 * running_scan, and the results scenes share a folder before their copy state is set. Only setters
 * are called, no disk is read. A value that a branch does not set keeps what it had, so the common
 * sample has to be in place first.
 */
#include "apps/recovery/shell/screenshot_scenes_scan.hpp"

#include "apps/common/qt/ui_text.hpp"
#include "apps/common/text/translation.hpp"
#include "apps/recovery/ui/backend/main_window.hpp"

namespace apps {

namespace {

// With partitions set, the sample is method 2 with a list of partitions, otherwise method 1 with a
// file count. The figures depend on each other, so change them together.
void running_scan(MainWindow& window, bool partitions) {
    const std::string disk(tr("相机 SD 卡"));
    const std::string results = ui_tr_format("{0}Kestrelvane 恢复", "D:\\").toStdString();
    window.set_page(1);
    window.set_selected_disk(0);
    window.set_session_active(true);
    window.set_scan_method(partitions ? 2 : 1);
    window.set_scan_title(partitions ? ui_tr_format("正在查找 {0} 上丢失的分区…", disk)
                                     : ui_tr_format("正在深度扫描 {0}…", disk));
    window.set_scan_subtitle(
        partitions ? ui_tr_format("只读读取 {0}，结果写到 {1}", disk, results)
                   : ui_tr_format("要找：{0} · 只读读取 {1}，结果写到 {2}",
                              std::string(tr("照片")) + std::string(tr("、")) + std::string(tr("视频")), disk, results));
    window.set_scan_indeterminate(false);
    // 26.8 GB of 64.0 GB is about 0.419, hence 0.42 here and 42 in the file scan's status.
    window.set_scan_progress(0.42);
    window.set_scan_progress_text(ui_tr_format("已用 {0}", ui_tr_format("{0} 分 {1} 秒", 2, 10).toStdString()));
    if (partitions) {
        window.set_scan_status(ui_tr_format("已检查 {0} / {1}", "26.8 GB", "64.0 GB"));
        window.set_scan_found_text(ui_tr_format("找到 {0} 个可能的分区", 3));
        // Three entries, to match the 3 in the found text. Label and size bring their own leading
        // separator, so an empty one leaves no stray dot: the NTFS entry ends after 40.0 GB.
        window.set_found_partitions({
            ui_tr_format("{0}{1} · 起始位置 {2}{3}", "exFAT", " “DCIM”", "1.00 MB", " · 63.9 GB"),
            ui_tr_format("{0}{1} · 起始位置 {2}{3}", "FAT32", "", "32.0 GB", " · 8.00 GB"),
            ui_tr_format("{0}{1} · 起始位置 {2}{3}", "NTFS", " “Backup”", "40.0 GB", ""),
        });
    } else {
        window.set_scan_status(ui_tr_format("已读 {0} / {1}（{2}%）", "26.8 GB", "64.0 GB", 42) +
                               ui_tr_format(" · 剩余约 {0}", ui_tr_format("{0} 分 {1} 秒", 3, 5).toStdString()));
        window.set_scan_found_text(ui_tr_format("已找到 {0} 个文件（{1}）", 312, "1.02 GB"));
    }
}

}  // namespace

bool scan_scene_on_disk_page(const QString& scene) {
    return scene.startsWith(QLatin1String("rec-scan-start-"));
}

bool scan_scene_on_results_page(const QString& scene) {
    return scene == QLatin1String("rec-results") || scene.startsWith(QLatin1String("rec-cop"));
}

void scan_scene(MainWindow& window, const QString& scene) {
    if (scan_scene_on_disk_page(scene)) {
        // The last character is the method: rec-scan-start-2 gives 2, and a character that is no
        // digit would give -1. The matched prefix guarantees that back() has something to read.
        window.set_scan_method(scene.back().digitValue());
    } else if (scene == QLatin1String("rec-scan-sweep")) {
        // Has to come first, because it sets the very texts and the fixed progress mode that the
        // next calls replace.
        running_scan(window, false);
        window.set_scan_indeterminate(true);
        window.set_scan_status(ui_tr("正在启动…"));
        window.set_scan_progress_text({});
        window.set_scan_found_text({});
    } else if (scene == QLatin1String("rec-scan-running")) {
        running_scan(window, false);
    } else if (scene == QLatin1String("rec-scan-partitions")) {
        running_scan(window, true);
    } else if (scan_scene_on_results_page(scene)) {
        window.set_result_folder(ui_tr_format("{0}Kestrelvane 恢复", "D:\\") + QStringLiteral("\\") +
                                 ui_tr("相机 SD 卡") + QStringLiteral("-carve-20261018.img"));
        if (scene == QLatin1String("rec-copying")) {
            window.set_copying(true);
            window.set_copy_indeterminate(false);
            window.set_copy_progress(0.38);
            window.set_copy_status(ui_tr_format("{0} / {1} 个文件 · {2} / {3}", 12, 40, "180 MB", "1.84 GB") +
                                   ui_tr_format(" · {0}/秒", "24.0 MB") + QStringLiteral("\n") +
                                   ui_tr("照片") + QStringLiteral("/DSC_2041.JPG"));
        } else if (scene == QLatin1String("rec-copy-clean")) {
            window.set_copy_result(ui_tr_format("恢复完成：{0} 个文件，{1}。", 40, "1.84 GB"));
            window.set_copy_clean(true);
            window.set_copy_report_ready(true);
        } else if (scene == QLatin1String("rec-copy-failed")) {
            // Differs from the clean scene by a second sentence, here 2 failed and 0 mismatched,
            // and by the cleared flag; the report is ready in both.
            window.set_copy_result(ui_tr_format("恢复完成：{0} 个文件，{1}。", 40, "1.84 GB") +
                                   ui_tr_format(" {0} 个失败，{1} 个校验不一致，详见报告。", 2, 0));
            window.set_copy_clean(false);
            window.set_copy_report_ready(true);
        }
    }
}

}  // namespace apps
