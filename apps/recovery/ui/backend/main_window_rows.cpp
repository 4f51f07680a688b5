#include "apps/recovery/ui/backend/main_window_rows.hpp"

namespace apps {

QHash<int, QByteArray> DiskListModel::roleNames() const {
    return {{WarningTextRole, "warningText"}, {StatusTextRole, "statusText"},
            {DetailTextRole, "detailText"},   {BadgeTextRole, "badgeText"},
            {DisplayNameRole, "displayName"}, {UnavailableRole, "unavailable"},
            {EjectableRole, "ejectable"},     {OtherDiskRole, "otherDisk"},
            {MultiDiskRole, "multiDisk"}};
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
