/*
 * Lays the results lists and the preview pane of five scenes over the page that browse_scene has
 * filled. A scene usually takes rows from sample_rows, passes them to listing, describes one of
 * them with select, and then sets the preview's picture or text. That order is needed because
 * listing resets the category and crumbs, and select clears the preview's text and image flag.
 */
#include "apps/recovery/shell/screenshot_scenes_results.hpp"

#include "apps/common/qt/ui_text.hpp"
#include "apps/common/text/translation.hpp"
#include "apps/recovery/shell/screenshot_pictures.hpp"
#include "apps/recovery/ui/backend/main_window.hpp"

namespace apps {

namespace {

// The type is kept as untranslated source text and goes through ui_tr whenever rows are built, so
// the static table doesn't depend on the language. The name and size are shown as written.
struct SampleEntry {
    const char* name;
    const char* kind;
    std::string_view type;
    const char* size;
};

// A folder of mixed entries; pictures get a thumbnail when `thumbnails`.
std::vector<FileRow> sample_rows(std::initializer_list<int> selected, bool thumbnails) {
    // Scenes refer to these entries by position, counted from 0: 2 and 3 are the first two JPEGs,
    // 4 the text file, 5 the PNG. Moving an entry changes what the scenes select and preview.
    static const SampleEntry entries[] = {
        {"DCIM", "folder", "文件夹", ""},
        {"Trip 2026", "folder", "文件夹", ""},
        {"DSC_2041.JPG", "image", "JPEG 图像", "4.1 MB"},
        {"DSC_2042.JPG", "image", "JPEG 图像", "3.8 MB"},
        {"<b>x</b>.txt", "text", "文本文档", "2 KB"},
        {"IMG_0007.PNG", "image", "PNG 图像", "1.2 MB"},
        {"Meeting notes - third quarter joint review of sales and marketing, final with attachments.docx", "word",
         "Word 文档", "86 KB"},
        {"MOV_0311.MP4", "video", "MP4 视频", "212 MB"},
        {"Budget 2026.xlsx", "sheet", "Excel 表格", "44 KB"},
        {"Photo backup.zip", "zip", "ZIP 压缩包", "1.4 GB"},
        {"DSC_2043.JPG", "image", "JPEG 图像", "5.0 MB"},
        {"Manual.pdf", "pdf", "PDF 文档", "310 KB"},
    };
    std::vector<FileRow> rows;
    // Counts pictures, not rows: entries 2, 3, 5 and 10 get variants 0, 1, 2 and 3. The scenes'
    // preview pictures rely on this numbering.
    std::uint32_t variant = 0;
    for (std::size_t i = 0; i < std::size(entries); ++i) {
        const SampleEntry& entry = entries[i];
        FileRow row;
        row.name = QString::fromUtf8(entry.name);
        row.type_text = ui_tr(entry.type);
        row.size_text = QString::fromUtf8(entry.size);
        // Runs from 2026/10/10 16:20 for the first entry to 2026/10/21 16:31 for the twelfth. The
        // day stays valid only up to 22 entries.
        row.modified_text = QStringLiteral("2026/10/%1 16:%2").arg(10 + i).arg(20 + i);
        row.kind = QString::fromUtf8(entry.kind);
        row.is_folder = row.kind == QLatin1String("folder");
        if (thumbnails && row.kind == QLatin1String("image")) {
            row.thumbnail = CompactPicture::encode(demo_picture(variant++, 260, 180));
            row.has_thumbnail = true;
        }
        row.selected = std::find(selected.begin(), selected.end(), static_cast<int>(i)) !=
                       selected.end();
        rows.push_back(std::move(row));
    }
    return rows;
}

// Fills the preview pane's texts and doesn't mark the row itself; sample_rows does that. It
// switches the image off and empties the text, so a caller sets either one afterwards.
void select(MainWindow& window, const FileRow& row, const QString& location) {
    window.set_preview_name(row.name);
    // Folders have no size, so only their type is shown, without a dangling separator.
    window.set_preview_details(row.size_text.isEmpty() ? row.type_text
                                                       : row.type_text + " · " + row.size_text);
    window.set_preview_modified(row.modified_text);
    window.set_preview_location(location);
    window.set_preview_is_image(false);
    window.set_preview_text({});
}

// The selected count is not taken from the rows, so callers must pass the number they gave to
// sample_rows, such as 3 for {3, 4, 5}.
void listing(MainWindow& window, std::vector<FileRow> rows, int selected_count) {
    // Read before the rows are moved away in the next statement.
    const int count = static_cast<int>(rows.size());
    window.files()->set_rows(std::move(rows));
    window.set_selected_count(selected_count);
    window.set_listing_status(ui_tr_format("{0} 个项目    选中 {1} 个项目  {2}", count, selected_count,
                                       selected_count > 0 ? "4.1 MB" : ""));
    window.set_crumbs({ui_tr("全部"), QStringLiteral("DCIM"), QStringLiteral("100MEDIA")});
    window.set_sort_column(0);
    window.set_sort_descending(false);
    // Category 0 is the full list, in line with the first crumb; browse_scene had left category 1
    // selected.
    window.set_category(0);
}

}  // namespace

bool results_scene(const QString& scene) {
    return kResultsScreenshotScenes.contains(scene);
}

void results_lists_scene(MainWindow& window, const QString& scene) {
    if (!results_scene(scene)) return;
    const QString location = QStringLiteral("E:\\DCIM\\100MEDIA");
    // Removes the preview left by browse_scene. The empty category scene never calls select, so
    // this is what takes the old file name away there.
    window.set_preview_is_image(false);
    window.set_preview_text({});
    window.set_preview_name({});
    window.set_preview_location({});
    if (scene == QLatin1String("rec-grid-thumbnails")) {
        window.set_grid_view(true);
        std::vector<FileRow> rows = sample_rows({2}, true);
        // A copy, because listing takes over the vector before select needs the row.
        const FileRow chosen = rows[2];
        listing(window, std::move(rows), 1);
        select(window, chosen, location);
        window.set_preview_image(demo_picture(0, 520, 340));
        window.set_preview_is_image(true);
    } else if (scene == QLatin1String("rec-tree-three")) {
        window.set_grid_view(false);
        std::vector<FileRow> rows = sample_rows({3, 4, 5}, false);
        const FileRow chosen = rows[5];
        listing(window, std::move(rows), 3);
        select(window, chosen, location);
        // Variant 2 is the picture of row 5: the images before it, rows 2 and 3, took variants 0
        // and 1. Thumbnails are off in this scene, so the number is written out here.
        window.set_preview_image(demo_picture(2, 520, 340));
        window.set_preview_is_image(true);
    } else if (scene == QLatin1String("rec-preview-text")) {
        // The text set below is five short lines followed by 4,000 characters without a line
        // break, 400 times the same ten.
        window.set_grid_view(false);
        std::vector<FileRow> rows = sample_rows({4}, false);
        const FileRow chosen = rows[4];
        listing(window, std::move(rows), 1);
        select(window, chosen, location);
        // File content: markup and all, shown as it is.
        window.set_preview_text(
            QString::fromUtf8("<b>x</b> is not bold here.\n"
                              "2026-10-18 16:24:01 camera: card inserted\n"
                              "2026-10-18 16:24:03 camera: 96 pictures, 14 clips\n"
                              "<html><body>&amp; entities stay as typed</body></html>\n"
                              "The last lines of a long file are cut where the panel ends.\n") +
            QStringLiteral("more text ").repeated(400));
    } else if (scene == QLatin1String("rec-preview-image")) {
        window.set_grid_view(false);
        std::vector<FileRow> rows = sample_rows({3}, true);
        const FileRow chosen = rows[3];
        listing(window, std::move(rows), 1);
        select(window, chosen, location);
        window.set_preview_image(demo_picture(5, 1200, 900));
        window.set_preview_is_image(true);
    } else if (scene == QLatin1String("rec-empty-category")) {
        window.set_grid_view(true);
        listing(window, {}, 0);
        // Must come after listing, which selects category 0. Number 3 is the music entry in
        // browse_scene's list, whose count is 0, in line with the empty file list.
        window.set_category(3);
        window.set_crumbs({ui_tr("音乐")});
    }
}

}  // namespace apps
