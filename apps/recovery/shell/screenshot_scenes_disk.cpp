/*
 * Builds the disk page scenes: the sidebar's disks and earlier results, and the details of the
 * selected disk. disk_page_scene first puts up the same lists for each of its scenes, then selects
 * a row by its position and sets the matching details, so list order and selection numbers must be
 * kept in step. camera_card_record is shared with the start page scenes, which therefore show the
 * same card.
 */
#include "apps/recovery/shell/screenshot_scenes_disk.hpp"

#include "apps/common/qt/ui_text.hpp"
#include "apps/common/text/translation.hpp"
#include "apps/recovery/ui/backend/main_window.hpp"

namespace apps {

namespace {

// Sets only the name and the caption; callers add the status text and flags where a row needs
// them.
DiskListEntry disk_row(const QString& name, const QString& caption) {
    DiskListEntry row;
    row.display_name = name;
    row.detail_text = caption;
    return row;
}

// A camera card, a stick Windows holds, a disk image, and a disk another of our programs holds;
// a result of an earlier scan and a disk image in the results folder.
void disk_list(MainWindow& window) {
    DiskListEntry card = disk_row(ui_tr("相机 SD 卡"), ui_tr("可移动磁盘") + QStringLiteral(" · 64 GB · exFAT"));
    card.ejectable = true;
    DiskListEntry stick =
        disk_row(QStringLiteral("KINGSTON"), ui_tr_format("{0} · 由 Windows 使用（{1}）", "NTFS", "K:"));
    stick.status_text = QStringLiteral("K:");
    DiskListEntry image = disk_row(QStringLiteral("backup-2024.img"), ui_tr_format("磁盘镜像 · {0}", "14.9 GB"));
    DiskListEntry held = disk_row(QStringLiteral("WD Elements"), ui_tr_format("由 {0} 使用", "Kestrelvane"));
    held.other_disk = true;
    held.unavailable = true;
    // disk_page_scene selects by position in this list: 0 is the card and 3 the disk held by
    // another program. Inserting a row before either means changing those numbers.
    window.disks()->set_rows({card, stick, image, held});
    DiskListEntry result = disk_row(ui_tr_format("从 {0} 深度扫描找到的文件", tr("相机 SD 卡")),
                                    QStringLiteral("2026/10/18 16:24 · 128"));
    // The results folder's images of disks, listed after its results: one finished, one to continue.
    DiskListEntry kept_image =
        disk_row(ui_tr_format("{0} 的磁盘镜像", "SD card"),
                 QStringLiteral("2026/10/18 15:02 · 59.6 GB"));
    // The percentage is given as finished text, so nothing here ties it to a size.
    DiskListEntry unfinished_image =
        disk_row(ui_tr_format("{0} 的磁盘镜像（未完成）", "KINGSTON"),
                 QStringLiteral("2026/10/17 21:40 · ") + ui_tr_format("已复制 {0}%", "37.5"));
    window.found_results()->set_rows({result, kept_image, unfinished_image});
}

// The second slot of the folder note stays empty here: 412 GB free is more than the 64 GB card.
// held_disk_details fills the same slot with a warning, because its disk holds 2.00 TB.
void camera_card_details(MainWindow& window) {
    window.set_disk_details(camera_card_record());
    window.set_results_folder(QStringLiteral("/mnt/data/Kestrelvane"));
    window.set_results_folder_note(ui_tr_format("可用 {0}{1}", "412 GB", ""));
}

void held_disk_details(MainWindow& window) {
    // The fields are independent samples that must agree by hand: 1.42 TB used of 2.00 TB gives
    // the fraction 0.71. Designated initializers must also follow the order in which DiskDetails
    // declares its members.
    window.set_disk_details(DiskDetails{
        .name = QStringLiteral("WD Elements"),
        .kind = ui_tr_format("由 {0} 使用", "Kestrelvane"),
        .connection = ui_tr_format("{0} · 磁盘 {1}{2}", "USB", 3, tr(" · 只读接入")),
        .access_state = QStringLiteral("warn"),
        .file_system = QStringLiteral("NTFS"),
        .volume_line = QStringLiteral("Elements · NTFS · 2.00 TB"),
        .capacity = QStringLiteral("2.00 TB"),
        .used = QStringLiteral("1.42 TB"),
        .free = QStringLiteral("590 GB"),
        .used_fraction = 0.71,
        .note_title = ui_tr("提示"),
        .note = ui_tr("请先在那个 App 里关闭它"),
        .usage_known = true,
    });
    window.set_results_folder(QStringLiteral("/mnt/data/Kestrelvane"));
    window.set_results_folder_note(ui_tr_format("可用 {0}{1}", "412 GB", tr("，比这块盘小：找到的文件多时可能放不下")));
}

}  // namespace

// Built anew on each call, so its texts are translated at that moment. The figures fit together:
// 28.4 GB used and 35.6 GB free make 64 GB, and 28.4 / 64 is about 0.44.
DiskDetails camera_card_record() {
    return DiskDetails{
        .name = ui_tr("相机 SD 卡"),
        .kind = ui_tr("可移动磁盘"),
        .connection = ui_tr_format("{0} · 磁盘 {1}{2}", "USB", 1, tr(" · 只读接入")),
        .access_state = QStringLiteral("ro"),
        .file_system = QStringLiteral("exFAT"),
        .volume_line = QStringLiteral("EOS_DIGITAL · exFAT · 64 GB"),
        .capacity = QStringLiteral("64 GB"),
        .used = QStringLiteral("28.4 GB"),
        .free = QStringLiteral("35.6 GB"),
        .used_fraction = 0.44,
        .note_title = ui_tr("提示"),
        .note = ui_tr_format("结果不能放在这块{0}上", tr("可移动磁盘")),
        .usage_known = true,
    };
}

// Returns false before touching the window when the prefix differs. Any other name starting with
// "disk-" returns true, and one without a branch below gets just page 0 and the lists.
bool disk_page_scene(MainWindow& window, const QString& scene) {
    if (!scene.startsWith(QLatin1String("disk-"))) return false;
    window.set_page(0);
    disk_list(window);
    if (scene == QLatin1String("disk-none")) {
        // -1 is no row's position, so no disk is selected and no details are set.
        window.set_selected_disk(-1);
    } else if (scene.startsWith(QLatin1String("disk-method-"))) {
        window.set_selected_disk(0);
        // The method number is the last character of the scene name, so "disk-method-2" gives 2.
        // Only one digit is read, and a name that ends in anything else would give -1.
        window.set_scan_method(scene.back().digitValue());
        if (scene == QLatin1String("disk-method-1")) window.set_carve_videos(false);
        camera_card_details(window);
    } else if (scene == QLatin1String("disk-held")) {
        window.set_selected_disk(3);
        held_disk_details(window);
    } else if (scene == QLatin1String("disk-banners")) {
        window.set_selected_disk(0);
        camera_card_details(window);
        // The update version and the error text are set together, so one picture covers both over
        // an ordinary card page.
        window.set_update_version(QStringLiteral("27.2.0"));
        window.set_error_text(
            ui_tr("要恢复的盘被拔掉了，这次恢复已结束。已经写到结果文件夹里的结果还在（左边“找回的文件”）；接回去后重新扫描。"));
    }
    return true;
}

}  // namespace apps
