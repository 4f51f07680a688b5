/*
 * Walks the window through a series of made-up scenes on a timer and captures a picture of each
 * one. demo_data builds a scene in layers: window defaults, a small shared disk list, a base page,
 * and last whatever scan_scene and results_lists_scene lay over it. Later layers overwrite values
 * set by earlier ones, so their order matters. start_screenshot_run holds the scene index and, on
 * each tick, captures the scene already on show before it fills in the next.
 */
#include "apps/recovery/shell/screenshot_mode.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QMetaProperty>
#include <QQuickWindow>
#include <QTimer>

#include "apps/common/text/display_format.hpp"
#include "apps/common/qt/ui_text.hpp"
#include "apps/common/qt/window_capture.hpp"
#include "apps/common/text/translation.hpp"
#include "apps/recovery/shell/screenshot_pictures.hpp"
#include "apps/recovery/shell/screenshot_scenes_dialogs.hpp"
#include "apps/recovery/shell/screenshot_scenes_disk.hpp"
#include "apps/recovery/shell/screenshot_scenes_scan.hpp"
#include "apps/recovery/ui/backend/main_window.hpp"

namespace apps {

namespace {

// Also the time a scene has to be drawn: a tick fills in the content and the following tick
// captures it, so the event loop has about 90 ms in between to lay out and paint.
constexpr int kSceneTickMs = 90;

// Every property back to its default, as a window just built has it; but the method's name,
// which the window itself writes from the chosen method and would not write again.
void reset_to_defaults(MainWindow& window) {
    // A second, never shown window object serves as the source of the default values, so no
    // separate table of defaults has to be kept in step with the class.
    const MainWindow fresh;
    const QMetaObject* meta = window.metaObject();
    // Starting at propertyOffset leaves out the properties inherited from base classes, such as
    // QObject's objectName.
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
        QMetaProperty property = meta->property(i);
        if (property.isWritable() && QLatin1String(property.name()) != QLatin1String("scanMethodName"))
            property.write(&window, property.read(&fresh));
    }
    // Rows stay in these lists until they are replaced, so without explicit clearing the files of
    // a results scene would still be there in a later disk scene.
    window.disks()->set_rows({});
    window.found_results()->set_rows({});
    window.files()->set_rows({});
    window.found_items()->set_rows({});
    window.set_crumbs({});
    window.set_found_partitions({});
}

// Row 0 is the card and row 1 the stick; start_scene and the rec-force scene select by these
// positions. The disk page scenes replace this list with a longer one of their own.
void common_part(MainWindow& window) {
    window.set_welcome_open(false);
    window.set_release_disk_open(false);
    window.set_settings_open(false);
    DiskListEntry card;
    card.display_name = ui_tr("相机 SD 卡");
    card.detail_text = ui_tr("可移动磁盘") + QStringLiteral(" · 64 GB · exFAT");
    DiskListEntry stick;
    stick.display_name = QStringLiteral("KINGSTON");
    stick.status_text = QStringLiteral("K:");
    stick.detail_text = ui_tr_format("{0} · 由 Windows 使用（{1}）", "NTFS", "K:");
    window.disks()->set_rows({card, stick});
}

void start_scene(MainWindow& window) {
    window.set_page(0);
    window.set_selected_disk(0);
    window.set_scan_method(0);
    window.set_disk_details(camera_card_record());
    window.set_results_folder(ui_tr_format("{0}Kestrelvane 恢复", "D:\\"));
    window.set_results_folder_note(ui_tr_format("可用 {0}", "412 GB"));
}

void browse_scene(MainWindow& window) {
    window.set_page(2);
    window.set_selected_disk(0);
    window.set_session_active(true);
    window.set_grid_view(true);
    window.set_status_line(ui_tr_format("{0}完成", tr("深度扫描")));
    // The empty third argument blanks the last slot, so the message ends after the file count.
    window.set_browse_message(ui_tr_format("{0}，找到 {1} 个文件。{2}", format_duration(42), 128, ""));
    window.set_result_title(ui_tr_format("从 {0} 深度扫描找到的文件", tr("相机 SD 卡")));
    window.set_result_source(ui_tr("相机 SD 卡"));
    window.set_result_file_count(QStringLiteral("128 · 1.84 GB"));
    // The counts agree with the texts above: 96 + 14 + 0 + 18 + 0 = 128. The position in this
    // table is also the category number, so set_category(1) below means the photos with their 96
    // items.
    const std::pair<std::string_view, int> kinds[] = {{"全部", 128}, {"照片", 96}, {"视频", 14},
                                                      {"音乐", 0},   {"文档", 18}, {"压缩包", 0}};
    std::vector<SideListRow> items;
    for (const auto& [label, count] : kinds) items.push_back({ui_tr(label), count});
    window.found_items()->set_rows(std::move(items));
    window.set_category(1);
    window.set_crumbs({ui_tr("照片")});
    std::vector<FileRow> files;
    for (int i = 0; i < 8; ++i) {
        FileRow row;
        row.name = QStringLiteral("DSC_%1.JPG").arg(2041 + i);
        row.type_text = ui_tr("JPEG 图像");
        // Gives 4.1, 5.3, 6.5, 7.7, 8.1, 4.3, 5.5 and 6.7 MB for i = 0 to 7. The first must stay
        // 4.1 MB, because the listing status and the preview details repeat it for the selected
        // row.
        row.size_text = QStringLiteral("%1.%2 MB").arg(i < 5 ? i + 4 : i - 1).arg(2 * (i % 4) + 1);
        row.modified_text = QStringLiteral("2026/10/18 16:24");
        row.kind = QStringLiteral("image");
        row.thumbnail =
            CompactPicture::encode(demo_picture(static_cast<std::uint32_t>(i), 260, 180));
        row.has_thumbnail = true;
        row.selected = i == 0;
        files.push_back(std::move(row));
    }
    window.files()->set_rows(std::move(files));
    window.set_selected_count(1);
    window.set_listing_status(ui_tr_format("{0} 个项目    选中 {1} 个项目  {2}", 96, 1, "4.1 MB"));
    window.set_preview_is_image(true);
    // Variant 0 again, at preview size, so the preview matches the thumbnail of the selected first
    // row.
    window.set_preview_image(demo_picture(0, 520, 340));
    window.set_preview_name(QStringLiteral("DSC_2041.JPG"));
    window.set_preview_details(ui_tr("JPEG 图像") + QStringLiteral(" · 4.1 MB"));
    window.set_preview_modified(QStringLiteral("2026/10/18 16:24"));
}

}  // namespace

void demo_data(MainWindow& window, const QString& scene) {
    reset_to_defaults(window);
    common_part(window);
    if (scene == QLatin1String("rec-start")) {
        start_scene(window);
    } else if (scene == QLatin1String("rec-force")) {
        start_scene(window);
        // Must follow start_scene, which selects row 0; row 1 is the stick on K:, the drive named
        // in the dialog.
        window.set_selected_disk(1);
        window.set_release_disk_name(QStringLiteral("K:"));
        window.set_release_disk_open(true);
    } else if (scene == QLatin1String("rec-browse")) {
        browse_scene(window);
    } else if (is_dialog_scene(scene)) {
        // dialog_scene sets only the dialog's own values, so the results page behind it has to be
        // filled first.
        browse_scene(window);
        dialog_scene(window, scene);
    } else if (scan_scene_on_disk_page(scene)) {
        start_scene(window);
    } else if (scan_scene_on_results_page(scene) || results_scene(scene)) {
        browse_scene(window);
    } else {
        (void)disk_page_scene(window, scene);
    }
    // Both run for every scene name and come last, since results_lists_scene replaces the files,
    // crumbs and preview that browse_scene has just set.
    scan_scene(window, scene);
    results_lists_scene(window, scene);
}

// With N scenes the timer fires N + 1 times: the first tick only moves the index from -1 to 0, and
// each later tick captures one scene. The timer belongs to the window, but `contract` is held by
// reference and must outlive the run.
void start_screenshot_run(QQuickWindow& window, MainWindow& contract, const QString& folder) {
    demo_data(contract, kScreenshotScenes.front());
    window.setPosition(80, 60);
    window.resize(1240, 780);
    window.show();
    auto* timer = new QTimer(&window);
    auto next = std::make_shared<qsizetype>(-1);  // -1: framed on the first tick, nothing taken
    QObject::connect(timer, &QTimer::timeout, &window, [&window, &contract, folder, timer, next] {
        if (*next >= 0) {
            // A picture that cannot be saved is skipped; the run goes on.
            (void)capture_window(
                window, QDir(folder).filePath(kScreenshotScenes[*next] + QStringLiteral(".png")));
        }
        ++*next;
        if (*next < kScreenshotScenes.size()) {
            // Scene 0 was already filled in before the window was shown, so only later scenes are
            // set here.
            if (*next > 0) demo_data(contract, kScreenshotScenes[*next]);
            return;
        }
        // Stopping first matters: the index now equals the list's size, and another tick would
        // read past its end.
        timer->stop();
        QCoreApplication::quit();
    });
    timer->start(kSceneTickMs);
}

}  // namespace apps
