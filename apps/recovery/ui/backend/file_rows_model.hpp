// The rows of the results file table as a list model that changes row by row, so a change of
// one record keeps the view's scroll position and the other rows' delegates.
#pragma once

#include <QImage>

#include "apps/recovery/ui/backend/row_list_model.hpp"

namespace apps {

struct FileRow {
    QString name;
    QString type_text;
    QString size_text;
    QString modified_text;
    QString kind;
    QImage thumbnail;
    bool has_thumbnail = false;
    bool is_folder = false;
    bool selected = false;
    bool operator==(const FileRow&) const = default;
};

class FileRowsModel : public RowListModel<FileRow> {
    Q_OBJECT

  public:
    enum Role {
        NameRole = Qt::UserRole + 1,
        TypeTextRole,
        SizeTextRole,
        ModifiedTextRole,
        KindRole,
        HasThumbnailRole,
        IsFolderRole,
        SelectedRole,
        // Changes with the picture, so a view asks the image provider again.
        ThumbnailKeyRole,
    };

    explicit FileRowsModel(QObject* parent = nullptr) : RowListModel(parent) {}

    QHash<int, QByteArray> roleNames() const override;

    // The rows of another folder: views start again at the top (a refresh of the same folder
    // goes through set_rows and keeps their place).
    void start_listing(std::vector<FileRow> rows) {
        set_rows(std::move(rows));
        emit listingStarted();
    }

  signals:
    void listingStarted();

  protected:
    QVariant field(const FileRow& row, int role) const override;
};

}  // namespace apps
