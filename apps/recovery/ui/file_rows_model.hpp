// The rows of the results file table as a list model that changes row by row, so a change of
// one record keeps the view's scroll position and the other rows' delegates.
#pragma once

#include <QAbstractListModel>
#include <QImage>
#include <vector>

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

class FileRowsModel : public QAbstractListModel {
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
    };

    explicit FileRowsModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    const std::vector<FileRow>& rows() const { return rows_; }
    // Changed rows are updated in place, the tail is inserted or removed.
    void set_rows(std::vector<FileRow> rows);
    void set_row(std::size_t index, FileRow row);

  private:
    std::vector<FileRow> rows_;
};

}  // namespace apps
