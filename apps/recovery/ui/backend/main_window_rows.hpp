// The row records of the main window's sidebar, side list and caption lists, and their list
// models.
#pragma once

#include <QString>
#include <QStringList>

#include "apps/recovery/ui/backend/row_list_model.hpp"

namespace apps {

// One row of the sidebar's disk list or found results.
struct DiskListEntry {
    QString warning_text;
    QString status_text;
    QString detail_text;
    QString badge_text;
    QString display_name;
    bool unavailable = false;
    bool ejectable = false;
    bool other_disk = false;
    bool multi_disk = false;
    bool operator==(const DiskListEntry&) const = default;
};

// One row of the results browser's side list.
struct SideListRow {
    QString label;
    int count = 0;
    bool operator==(const SideListRow&) const = default;
};

class DiskListModel : public RowListModel<DiskListEntry> {
    Q_OBJECT

  public:
    enum Role {
        WarningTextRole = Qt::UserRole + 1,
        StatusTextRole,
        DetailTextRole,
        BadgeTextRole,
        DisplayNameRole,
        UnavailableRole,
        EjectableRole,
        OtherDiskRole,
        MultiDiskRole,
        // The row is held elsewhere and the one before it is not: "其他磁盘" stands above it.
        OtherDisksRunStartRole,
    };

    explicit DiskListModel(QObject* parent = nullptr);
    QHash<int, QByteArray> roleNames() const override;
    QVariant data(const QModelIndex& index, int role) const override;
    // False for a row that does not exist; the sidebar starts a group where this changes.
    Q_INVOKABLE bool otherDiskAt(int row) const {
        return row >= 0 && static_cast<std::size_t>(row) < rows().size() &&
               rows()[static_cast<std::size_t>(row)].other_disk;
    }

  protected:
    QVariant field(const DiskListEntry& row, int role) const override;
};

class SideListModel : public RowListModel<SideListRow> {
    Q_OBJECT
    // The number of rows, for elements that exist only while the list holds enough of them.
    Q_PROPERTY(int count READ count NOTIFY countChanged)

  public:
    enum Role { LabelRole = Qt::UserRole + 1, CountRole };

    explicit SideListModel(QObject* parent = nullptr) : RowListModel(parent) {
        notify_count_changes(*this, &SideListModel::countChanged);
    }
    QHash<int, QByteArray> roleNames() const override;
    int count() const { return rowCount(); }

  signals:
    void countChanged();

  protected:
    QVariant field(const SideListRow& row, int role) const override;
};

// A list of one-line captions: the folder path above the results, the partitions found so far.
class CaptionListModel : public RowListModel<QString> {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    // The whole list at once, for a view that measures every caption to choose what it shows.
    Q_PROPERTY(QStringList captions READ captions NOTIFY captionsChanged)

  public:
    enum Role { CaptionRole = Qt::UserRole + 1 };

    explicit CaptionListModel(QObject* parent = nullptr) : RowListModel(parent) {
        notify_count_changes(*this, &CaptionListModel::countChanged);
    }
    QHash<int, QByteArray> roleNames() const override { return {{CaptionRole, "caption"}}; }
    QStringList captions() const { return {rows().begin(), rows().end()}; }
    void set_captions(const QStringList& captions) {
        if (captions == this->captions()) return;
        set_rows({captions.begin(), captions.end()});
        emit captionsChanged();
    }
    int count() const { return rowCount(); }

  signals:
    void countChanged();
    void captionsChanged();

  protected:
    QVariant field(const QString& row, int role) const override {
        return role == CaptionRole ? QVariant(row) : QVariant();
    }
};

}  // namespace apps
