/*
 * Serves the file rows to views by role and turns a new listing into the smallest set of
 * notifications by position. set_rows compares old and new rows index by index, while set_row
 * replaces a single one. Both skip rows that compare equal, so unchanged rows cause no signal.
 */
#include "apps/recovery/ui/file_rows_model.hpp"

namespace apps {

int FileRowsModel::rowCount(const QModelIndex& parent) const {
    // The list is flat: a row has no children, so a valid parent counts zero.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant FileRowsModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 ||
        static_cast<std::size_t>(index.row()) >= rows_.size())
        return {};
    const FileRow& row = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
        case NameRole:
            return row.name;
        case TypeTextRole:
            return row.type_text;
        case SizeTextRole:
            return row.size_text;
        case ModifiedTextRole:
            return row.modified_text;
        case KindRole:
            return row.kind;
        case HasThumbnailRole:
            return row.has_thumbnail;
        case IsFolderRole:
            return row.is_folder;
        case SelectedRole:
            return row.selected;
        default:
            return {};
    }
}

// These names are what QML delegates bind to; a new role needs an entry here as well as a case in
// data().
QHash<int, QByteArray> FileRowsModel::roleNames() const {
    return {{NameRole, "name"},         {TypeTextRole, "typeText"},
            {SizeTextRole, "sizeText"}, {ModifiedTextRole, "modifiedText"},
            {KindRole, "kind"},         {HasThumbnailRole, "hasThumbnail"},
            {IsFolderRole, "isFolder"}, {SelectedRole, "selected"}};
}

void FileRowsModel::set_rows(std::vector<FileRow> rows) {
    // Rows present in both lists. The tail is removed first, so every index below common is valid
    // in both vectors during the comparison.
    const std::size_t common = std::min(rows.size(), rows_.size());
    if (rows.size() < rows_.size()) {
        beginRemoveRows({}, static_cast<int>(rows.size()), static_cast<int>(rows_.size()) - 1);
        rows_.resize(rows.size());
        endRemoveRows();
    }
    // Runs of changed rows go out as one change each.
    std::size_t first = 0;
    while (first < common) {
        if (rows_[first] == rows[first]) {
            ++first;
            continue;
        }
        std::size_t last = first;
        while (last < common && !(rows_[last] == rows[last])) {
            rows_[last] = std::move(rows[last]);
            ++last;
        }
        // With old rows A B C D and new rows A X Y, row 3 is removed and one signal covers rows 1
        // to 2. It names no roles, so views refresh all of them.
        emit dataChanged(index(static_cast<int>(first)), index(static_cast<int>(last) - 1));
        first = last;
    }
    if (rows.size() > rows_.size()) {
        beginInsertRows({}, static_cast<int>(rows_.size()), static_cast<int>(rows.size()) - 1);
        // Here common equals the old row count, so going from 3 to 5 rows appends new rows 3 and
        // 4, as announced above.
        rows_.insert(rows_.end(),
                     std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(common)),
                     std::make_move_iterator(rows.end()));
        endInsertRows();
    }
}

void FileRowsModel::set_row(std::size_t row, FileRow value) {
    // A row past the end is ignored, so a late update for a shortened list does no harm.
    if (row >= rows_.size() || rows_[row] == value) return;
    rows_[row] = std::move(value);
    emit dataChanged(index(static_cast<int>(row)), index(static_cast<int>(row)));
}

}  // namespace apps
