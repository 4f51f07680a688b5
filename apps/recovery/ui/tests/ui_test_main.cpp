// Qt Quick Test runner for the widgets: every engine gets the window globals with the common
// translation installed, as the application does at start, and `testHooks` for the
// application's side of the globals.
#include <QMetaProperty>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickItemGrabResult>
#include <QQuickWindow>
#include <QtQuickTest>

#include "apps/common/text/translation.hpp"
#include "apps/recovery/ui/backend/disk_details.hpp"
#include "apps/recovery/ui/backend/file_rows_model.hpp"
#include "apps/recovery/ui/backend/ui_globals.hpp"

class TestHooks : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList fileIconCalls READ file_icon_calls NOTIFY fileIconCallsChanged)

  public:
    TestHooks(apps::UiGlobals& globals, QObject* parent) : QObject(parent), globals_(globals) {}
    QStringList file_icon_calls() const { return calls_; }

    // What the application does on a language change.
    Q_INVOKABLE void setLanguage(int index) {
        apps::current_language = static_cast<unsigned>(index);
        globals_.translator.set_language(globals_.translator.language() + 1);
    }
    Q_INVOKABLE void dropTranslation() {
        globals_.translator.set_translate_plain({});
        globals_.translator.set_translate_arg({});
        globals_.translator.set_translate_args({});
    }
    Q_INVOKABLE void installTranslation() { apps::install_common_translation(globals_.translator); }
    // A shell icon: solid red for every name but those holding "noicon" (an empty image).
    Q_INVOKABLE void installFileIcons() {
        globals_.app_info.set_file_icon([this](const QString& name, bool folder) {
            calls_.append(name + (folder ? "|1" : "|0"));
            emit fileIconCallsChanged();
            if (name.contains(QLatin1String("noicon"))) return QImage();
            QImage image(32, 32, QImage::Format_ARGB32);
            image.fill(Qt::red);
            return image;
        });
    }
    Q_INVOKABLE void clearFileIconCalls() {
        calls_.clear();
        emit fileIconCallsChanged();
    }
    Q_INVOKABLE QString buildDir() const { return QStringLiteral(KV_BUILD_DIR); }

    // The window's disk list: `count` disks, the last `other` of them held elsewhere.
    Q_INVOKABLE void setDisks(int count, int other) {
        std::vector<apps::DiskListEntry> rows;
        for (int i = 0; i < count; ++i) {
            apps::DiskListEntry row;
            row.display_name = QStringLiteral("磁盘 %1").arg(i);
            row.detail_text = QStringLiteral("USB · %1 GB").arg(8 << i);
            row.other_disk = i >= count - other;
            rows.push_back(std::move(row));
        }
        globals_.main_window.disks()->set_rows(std::move(rows));
    }
    // Disk rows as the application writes them, from objects with the row record's fields
    // (warningText, statusText, detailText, badgeText, displayName, unavailable, ejectable,
    // otherDisk, multiDisk); changed rows are updated in place.
    static std::vector<apps::DiskListEntry> entries_of(const QVariantList& list) {
        std::vector<apps::DiskListEntry> rows;
        for (const QVariant& item : list) {
            const QVariantMap m = item.toMap();
            apps::DiskListEntry row;
            row.warning_text = m.value(QStringLiteral("warningText")).toString();
            row.status_text = m.value(QStringLiteral("statusText")).toString();
            row.detail_text = m.value(QStringLiteral("detailText")).toString();
            row.badge_text = m.value(QStringLiteral("badgeText")).toString();
            row.display_name = m.value(QStringLiteral("displayName")).toString();
            row.unavailable = m.value(QStringLiteral("unavailable")).toBool();
            row.ejectable = m.value(QStringLiteral("ejectable")).toBool();
            row.other_disk = m.value(QStringLiteral("otherDisk")).toBool();
            row.multi_disk = m.value(QStringLiteral("multiDisk")).toBool();
            rows.push_back(std::move(row));
        }
        return rows;
    }
    Q_INVOKABLE void setDiskRows(const QVariantList& list) {
        globals_.main_window.disks()->set_rows(entries_of(list));
    }
    Q_INVOKABLE void setFoundRows(const QVariantList& list) {
        globals_.main_window.found_results()->set_rows(entries_of(list));
    }
    Q_INVOKABLE void setFoundResults(int count) {
        std::vector<apps::DiskListEntry> rows(static_cast<std::size_t>(count));
        for (auto& row : rows) row.display_name = QStringLiteral("深度扫描结果");
        globals_.main_window.found_results()->set_rows(std::move(rows));
    }

    Q_INVOKABLE void setFoundPartitions(const QStringList& captions) {
        globals_.main_window.set_found_partitions(captions);
    }

    // The window's file rows and category list, as a listing update sets them.
    Q_INVOKABLE void setFiles(int count) {
        auto* rows = qobject_cast<apps::FileRowsModel*>(fileRows(count));
        globals_.main_window.files()->set_rows(rows->rows());
        rows->deleteLater();
    }
    // The disk card's record from a script object of its fields; a field the record does not
    // have is refused, so a misspelt name fails the test.
    Q_INVOKABLE void setDiskDetails(const QVariantMap& fields) {
        apps::DiskDetails details;
        const QMetaObject& meta = apps::DiskDetails::staticMetaObject;
        for (auto it = fields.begin(); it != fields.end(); ++it) {
            const int index = meta.indexOfProperty(it.key().toUtf8().constData());
            if (index < 0) qFatal("the disk details have no field %s", qPrintable(it.key()));
            meta.property(index).writeOnGadget(&details, it.value());
        }
        globals_.main_window.set_disk_details(details);
    }
    Q_INVOKABLE void setCrumbs(const QStringList& crumbs) { globals_.main_window.set_crumbs(crumbs); }
    Q_INVOKABLE void setCategories(const QStringList& labels) {
        std::vector<apps::SideListRow> rows;
        for (const QString& label : labels) rows.push_back({label, 12});
        globals_.main_window.found_items()->set_rows(std::move(rows));
    }

    // A row model of `count` files; every third row a folder.
    Q_INVOKABLE QObject* fileRows(int count) {
        auto* model = new apps::FileRowsModel(this);
        std::vector<apps::FileRow> rows;
        for (int i = 0; i < count; ++i) {
            bool folder = i % 3 == 0;
            apps::FileRow row;
            row.name =
                folder ? QStringLiteral("文件夹 %1").arg(i) : QStringLiteral("照片 %1.jpg").arg(i);
            row.size_text = folder ? QString() : QStringLiteral("%1 KB").arg(i * 7 % 900 + 12);
            row.modified_text = QStringLiteral("2024-05-%1 10:%2")
                                    .arg(i % 28 + 1)
                                    .arg(i % 60, 2, 10, QLatin1Char('0'));
            row.kind = folder ? QStringLiteral("folder") : QStringLiteral("image");
            row.type_text = folder ? QStringLiteral("文件夹") : QStringLiteral("JPEG 图像");
            row.is_folder = folder;
            rows.push_back(std::move(row));
        }
        model->set_rows(std::move(rows));
        return model;
    }
    Q_INVOKABLE void setRowSelected(QObject* object, int index, bool selected) {
        auto* model = qobject_cast<apps::FileRowsModel*>(object);
        apps::FileRow row = model->rows().at(static_cast<std::size_t>(index));
        row.selected = selected;
        model->set_row(static_cast<std::size_t>(index), row);
    }
    // The rows of another folder, as a new listing brings them.
    Q_INVOKABLE void startListing(QObject* object, int count) {
        auto* model = qobject_cast<apps::FileRowsModel*>(object);
        auto* fresh = qobject_cast<apps::FileRowsModel*>(fileRows(count));
        std::vector<apps::FileRow> rows = fresh->rows();
        for (auto& row : rows) row.name += QStringLiteral(" (2)");
        model->start_listing(std::move(rows));
        fresh->deleteLater();
    }
    Q_INVOKABLE void renameRow(QObject* object, int index, const QString& name) {
        auto* model = qobject_cast<apps::FileRowsModel*>(object);
        apps::FileRow row = model->rows().at(static_cast<std::size_t>(index));
        row.name = name;
        model->set_row(static_cast<std::size_t>(index), row);
    }

    // One row of the window's file rows changed as a new listing post changes it.
    Q_INVOKABLE void setWindowRow(int index, const QString& name, bool folder, bool selected) {
        auto& model = *globals_.main_window.files();
        apps::FileRow row = model.rows().at(static_cast<std::size_t>(index));
        row.name = name;
        row.is_folder = folder;
        row.kind = folder ? QStringLiteral("folder") : row.kind;
        row.size_text = folder ? QString() : row.size_text;
        row.selected = selected;
        model.set_row(static_cast<std::size_t>(index), row);
    }
    // A batch of thumbnails for `count` rows from `first`: a `width` x `height` picture each;
    // a zero size gives the row a thumbnail flag with no picture behind it.
    Q_INVOKABLE void setWindowThumbnails(int first, int count, int width, int height) {
        auto& model = *globals_.main_window.files();
        std::vector<apps::FileRow> rows = model.rows();
        for (int i = first; i < first + count && i < static_cast<int>(rows.size()); ++i) {
            apps::FileRow& row = rows[static_cast<std::size_t>(i)];
            row.thumbnail = apps::CompactPicture::encode(width > 0 ? solid_picture(width, height, i)
                                                                   : QImage());
            row.has_thumbnail = true;
        }
        model.set_rows(std::move(rows));
    }
    Q_INVOKABLE void setPreviewPicture(int width, int height) {
        globals_.main_window.set_preview_image(width > 0 ? solid_picture(width, height, 1)
                                                         : QImage());
    }

  signals:
    void fileIconCallsChanged();

  private:
    static QImage solid_picture(int width, int height, int seed) {
        QImage image(width, height, QImage::Format_RGB32);
        image.fill(QColor::fromHsv(seed * 37 % 360, 160, 220));
        return image;
    }

    apps::UiGlobals& globals_;
    QStringList calls_;
};

class UiTestSetup : public QObject {
    Q_OBJECT

  public slots:
    void qmlEngineAvailable(QQmlEngine* engine) {
        apps::current_language = 0;
        apps::UiGlobals& globals = apps::attach_ui_globals(*engine);
        apps::install_common_translation(globals.translator);
        engine->rootContext()->setContextProperty(QStringLiteral("testHooks"),
                                                  new TestHooks(globals, engine));
    }
};

QUICK_TEST_MAIN_WITH_SETUP(recovery_ui, UiTestSetup)

#include "ui_test_main.moc"
