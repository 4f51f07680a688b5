#include "apps/recovery/ui/backend/file_rows_model.hpp"

namespace apps {

QVariant FileRowsModel::field(const FileRow& row, int role) const {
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
        case ThumbnailKeyRole:
            return row.has_thumbnail ? QString::number(row.thumbnail.cacheKey()) : QString();
        default:
            return {};
    }
}

QHash<int, QByteArray> FileRowsModel::roleNames() const {
    return {{NameRole, "name"},         {TypeTextRole, "typeText"},
            {SizeTextRole, "sizeText"}, {ModifiedTextRole, "modifiedText"},
            {KindRole, "kind"},         {HasThumbnailRole, "hasThumbnail"},
            {IsFolderRole, "isFolder"}, {SelectedRole, "selected"},
            {ThumbnailKeyRole, "thumbnailKey"}};
}

}  // namespace apps
