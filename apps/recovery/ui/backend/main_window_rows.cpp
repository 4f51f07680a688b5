/*
 * Supplies the display data for the sidebar's disk rows and the side list. Both models map each
 * role to one member of a stored row through field(), while roleNames() gives views the matching
 * names. The start of a run of other disks is not stored: data() works it out from two
 * neighbouring rows, so the constructor also refreshes the row after a changed one.
 */
#include "apps/recovery/ui/backend/main_window_rows.hpp"

namespace apps {

DiskListModel::DiskListModel(QObject* parent) : RowListModel(parent) {
    // Whether a run of held disks starts at a row depends on the row before it too: a change
    // in place passes on to the next row.
    connect(this, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex&, const QModelIndex& last, const QList<int>& roles) {
                // The emit below re-enters this lambda; without this return, one change would walk
                // down to the last row.
                if (roles == QList<int>{OtherDisksRunStartRole}) return;
                const int next = last.row() + 1;
                // The last row has no successor to refresh.
                if (next < rowCount())
                    emit dataChanged(index(next), index(next), {OtherDisksRunStartRole});
            });
}

QHash<int, QByteArray> DiskListModel::roleNames() const {
    return {{WarningTextRole, "warningText"}, {StatusTextRole, "statusText"},
            {DetailTextRole, "detailText"},   {BadgeTextRole, "badgeText"},
            {DisplayNameRole, "displayName"}, {UnavailableRole, "unavailable"},
            {EjectableRole, "ejectable"},     {OtherDiskRole, "otherDisk"},
            {MultiDiskRole, "multiDisk"},     {OtherDisksRunStartRole, "otherDisksRunStart"}};
}

QVariant DiskListModel::data(const QModelIndex& index, int role) const {
    // field() sees one row only, so the role that needs the row before it is answered here.
    if (role != OtherDisksRunStartRole) return RowListModel::data(index, role);
    if (!index.isValid()) return {};
    // Row 0 asks about row -1, which counts as false. Flags 0, 1, 1, 0, 1 give run starts 0, 1, 0,
    // 0, 1.
    return otherDiskAt(index.row()) && !otherDiskAt(index.row() - 1);
}

QVariant DiskListModel::field(const DiskListEntry& row, int role) const {
    switch (role) {
        case WarningTextRole:
            return row.warning_text;
        case StatusTextRole:
            return row.status_text;
        case DetailTextRole:
            return row.detail_text;
        case BadgeTextRole:
            return row.badge_text;
        case DisplayNameRole:
            return row.display_name;
        case UnavailableRole:
            return row.unavailable;
        case EjectableRole:
            return row.ejectable;
        case OtherDiskRole:
            return row.other_disk;
        case MultiDiskRole:
            return row.multi_disk;
        default:
            return {};
    }
}

QHash<int, QByteArray> SideListModel::roleNames() const {
    return {{LabelRole, "label"}, {CountRole, "count"}};
}

QVariant SideListModel::field(const SideListRow& row, int role) const {
    switch (role) {
        case LabelRole:
            return row.label;
        case CountRole:
            return row.count;
        default:
            return {};
    }
}

}  // namespace apps
