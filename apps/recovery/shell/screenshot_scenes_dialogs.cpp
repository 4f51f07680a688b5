/*
 * Fills and opens the dialogs that lie over the results page in the screenshot scenes.
 * dialog_scene routes by name: the imaging and health families go by prefix to their own
 * functions, and the rest are matched exactly. Nothing here closes a dialog or clears old values,
 * so the window must have been reset beforehand, as demo_data does.
 */
#include "apps/recovery/shell/screenshot_scenes_dialogs.hpp"

#include <fmt/format.h>

#include "apps/common/qt/ui_text.hpp"
#include "apps/common/text/display_format.hpp"
#include "apps/common/text/translation.hpp"
#include "apps/recovery/ui/backend/main_window.hpp"

namespace apps {

namespace {

// Total size of the sample disk, used both in the status texts and as the divisor for the
// percentage.
constexpr std::uint64_t kDiskBytes = 1'000'204'886'016;

// The percentage is worked out in floating point to keep its decimal: 227,000,000,000 of
// 1,000,204,886,016 bytes is 22.695, shown as 22.7. The unreadable part is added only when it
// isn't zero.
QString imaging_status(std::uint64_t copied, std::uint64_t unreadable) {
    const double percent = static_cast<double>(copied) * 100.0 / static_cast<double>(kDiskBytes);
    QString text = ui_tr_format("已复制 {0} / {1}（{2}%）", format_size(copied), format_size(kDiskBytes),
                            fmt::format("{:.1f}", percent));
    if (unreadable != 0) text += ui_tr_format(" · {0} 读不出", format_size(unreadable));
    return text;
}

void imaging_scene(MainWindow& window, const QString& scene) {
    const std::string disk = "WDC WD10EZEX-08WN4A0";
    window.set_imaging_disk(QString::fromStdString(disk));
    if (scene == QLatin1String("rec-imaging-new")) {
        window.set_imaging_status(ui_tr_format("{0} · 还没有镜像", format_size(kDiskBytes)));
        window.set_imaging_action(ui_tr("开始镜像（快速复制）"));
        window.set_imaging_can_start(true);
    } else if (scene == QLatin1String("rec-imaging-running")) {
        window.set_imaging_status(imaging_status(227'000'000'000, 4'194'304));
        // The progress value is a fraction set by hand, not derived from the status text, so it
        // has to be changed together with the byte count above: 0.227 for 22.7%.
        window.set_imaging_progress(0.227);
        window.set_imaging_has_image(true);
        window.set_imaging_action(ui_tr("继续镜像（快速复制）"));
        window.set_imaging_running(true);
        window.set_imaging_running_text(
            ui_tr_format("正在镜像 {0} · 已用 {1}", disk, format_duration(845)));
    } else {
        // 999,000,000,000 bytes come to 99.88%, shown as 99.9, which agrees with the 0.999 below.
        // This branch takes any imaging name not matched above; in kDialogScenes that is
        // rec-imaging-fine.
        window.set_imaging_status(imaging_status(999'000'000'000, 4'194'304));
        window.set_imaging_progress(0.999);
        window.set_imaging_has_image(true);
        window.set_imaging_action(ui_tr("精细复制（重试读不出的区域）"));
        window.set_imaging_can_start(true);
        window.set_imaging_can_use(true);
    }
    // Opened last, once the texts and flags of the chosen state are in place.
    window.set_imaging_open(true);
}

void health_scene(MainWindow& window, const QString& scene) {
    window.set_health_disk(QStringLiteral("WDC WD10EZEX-08WN4A0"));
    // A running test has no result yet, so this branch sets neither state nor report and leaves
    // both at the window's defaults.
    if (scene == QLatin1String("rec-health-testing")) {
        window.set_health_verdict(ui_tr("正在检测（读取测试，约 30 秒）…"));
        window.set_health_testing(true);
    } else if (scene == QLatin1String("rec-health-ok")) {
        window.set_health_verdict(ui_tr("健康 — 可直接只读浏览"));
        window.set_health_state(QStringLiteral("ok"));
        window.set_health_report(ui_tr("无读取错误，延迟正常") +
                                 ui_tr_format(" · 顺序读取 {0} MB/s", 142));
    } else {
        window.set_health_verdict(ui_tr("正在损坏 — 请立即镜像，每多读一次都可能丢数据"));
        window.set_health_state(QStringLiteral("bad"));
        // The report is joined from separately translated sentences, so the speed part is the same
        // text as in the healthy case, with 3 instead of 142 MB/s.
        window.set_health_report(ui_tr_format("读取测试：{0} 个错误，{1} 次超时", 7, 2) + ui_tr("；") +
                                 ui_tr_format("{0} 次慢速读取（最慢 {1} 毫秒）", 12, 4980) +
                                 ui_tr_format(" · 顺序读取 {0} MB/s", 3));
    }
    window.set_disk_tools_open(true);
}

}  // namespace

// demo_data asks this before calling dialog_scene, so a new dialog scene needs both an entry in
// kDialogScenes and a branch below; with the entry alone, the picture shows the bare results page.
bool is_dialog_scene(const QString& scene) { return kDialogScenes.contains(scene); }

void dialog_scene(MainWindow& window, const QString& scene) {
    if (scene.startsWith(QLatin1String("rec-imaging-"))) return imaging_scene(window, scene);
    if (scene.startsWith(QLatin1String("rec-health-"))) return health_scene(window, scene);
    if (scene == QLatin1String("rec-end-session")) window.set_end_session_open(true);
    if (scene == QLatin1String("rec-settings")) {
        window.set_check_updates(true);
        window.set_settings_open(true);
    }
    if (scene == QLatin1String("rec-welcome")) {
        window.set_welcome_telemetry(true);
        window.set_welcome_open(true);
    }
    if (scene == QLatin1String("rec-leave-results")) window.set_leave_results_open(true);
    if (scene == QLatin1String("rec-close-window")) {
        // The close question is shown with a copy marked as under way.
        window.set_copying(true);
        window.set_close_confirm_open(true);
    }
}

}  // namespace apps
