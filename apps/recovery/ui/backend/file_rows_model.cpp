/*
 * Serves the file table from records whose stored order may differ from the order shown. A sort
 * only installs a list of positions, and row access goes through it until whole records are asked
 * for. The selection lives twice, as a flag in each record and as runs of rows, and the runs are
 * rebuilt from the flags after records were replaced. Updates change the records first and then
 * announce the rows that differ, with neighbours joined into one signal.
 */
#include "apps/recovery/ui/backend/file_rows_model.hpp"

#include <algorithm>
#include <iterator>

#include "apps/common/base/in_place_order.hpp"

namespace apps {

namespace {

// Run ends are inclusive: selected rows 2, 3, 4 and 7 give {2,4} and {7,7}. `row_at` must give a
// record for every row below `count`.
template <typename RowAt>
std::vector<RowRun> selected_runs(std::size_t count, RowAt row_at) {
    std::vector<RowRun> runs;
    for (std::size_t i = 0; i < count; ++i) {
        if (!row_at(static_cast<int>(i))->selected) continue;
        if (!runs.empty() && runs.back().last + 1 == i)
            runs.back().last = i;
        else
            runs.push_back({i, i});
    }
    return runs;
}

}  // namespace

// Each record moves to where it is already shown, so nothing visible changes and no signal is
// sent. Clearing the positions makes stored() the identity again.
void FileRowsModel::settle_order() {
    if (order_.empty()) return;
    apply_order(mutable_rows(), order_);
    order_.clear();
}

void FileRowsModel::find_left_folder() {
    if (left_folder_.isEmpty()) return;
    const std::vector<FileRow>& shown = rows();
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (shown[i].is_folder && shown[i].name == left_folder_) {
            // Cleared before the signal, so the folder is reported once even if a receiver
            // replaces the rows.
            left_folder_.clear();
            emit leftFolderListed(static_cast<int>(i));
            return;
        }
    }
}

void FileRowsModel::start_listing(const std::vector<std::uint32_t>& order,
                                  const std::vector<RowRun>& selection) {
    // The base's rows() is used on purpose: this class's own would move all the records just to
    // count them.
    const std::size_t count = RowListModel::rows().size();
    if (order.size() != count) return;
    left_folder_.clear();
    // Right length, every position in range and none twice makes a full permutation. For three
    // rows, {2,0,0} is refused at its last entry.
    std::vector<bool> taken(count);
    for (std::uint32_t from : order) {
        if (from >= count || taken[from]) return;
        taken[from] = true;
    }
    // The selection marks leave with the old order and the new ones are set in the new.
    if (!selection_known_) selection_ = selected_runs(count, [this](int i) { return row_at(i); });
    // The end is inclusive, hence last + 1, and the cap skips what lies past the rows: {3,9} over
    // six rows clears 3 to 5.
    for (const RowRun& run : selection_)
        for (std::size_t row = run.first; row < std::min(run.last + 1, count); ++row)
            stored_row(row).selected = false;
    // `order` speaks of rows as shown now, so it is led through the present positions: with order_
    // {2,0,1}, a new {1,2,0} becomes {0,1,2}. It is built apart because stored() still reads the
    // old order_.
    std::vector<std::uint32_t> composed(count);
    for (std::size_t i = 0; i < count; ++i) composed[i] = static_cast<std::uint32_t>(stored(order[i]));
    order_ = std::move(composed);
    // Runs after order_ is replaced, so that stored_row() finds the records by their new rows.
    for (const RowRun& run : selection)
        for (std::size_t row = run.first; row < std::min(run.last + 1, count); ++row)
            stored_row(row).selected = true;
    selection_ = selection;
    selection_known_ = true;
    // Without a role list this covers all roles, including the thumbnail key, which contains the
    // row number.
    if (count > 0) emit dataChanged(index(0), index(static_cast<int>(count) - 1));
    emit listingStarted();
}

void FileRowsModel::set_selection(const std::vector<RowRun>& runs) {
    const std::size_t count = RowListModel::rows().size();
    if (!selection_known_) selection_ = selected_runs(count, [this](int i) { return row_at(i); });
    // The rows leaving and the rows joining, each ascending, kept as runs: a selection of all
    // 100,000 rows is then one change, not a list of rows to sort.
    std::vector<RowRun> left, joined;
    // A row already in the wanted state is left out, so rows selected both before and after are
    // not announced.
    auto mark = [&](std::vector<RowRun>& into, std::size_t row, bool selected) {
        FileRow& record = stored_row(row);
        if (record.selected == selected) return;
        record.selected = selected;
        if (!into.empty() && into.back().last + 1 == row)
            into.back().last = row;
        else
            into.push_back({row, row});
    };
    // Going from {2,5} to {4,7}, this loop unmarks 2 and 3 and the next marks 6 and 7; rows 4 and
    // 5 stay untouched.
    for (const RowRun& run : selection_)
        for (std::size_t row = run.first; row < std::min(run.last + 1, count); ++row)
            if (!runs_hold(runs, row)) mark(left, row, false);
    for (const RowRun& run : runs)
        for (std::size_t row = run.first; row < std::min(run.last + 1, count); ++row)
            mark(joined, row, true);
    selection_ = runs;
    selection_known_ = true;
    std::vector<RowRun> changed;
    changed.reserve(left.size() + joined.size());
    // Both lists ascend and share no row. Merging lets announce() join neighbours across them:
    // from {2,3} to {4,5} sends one change of rows 2 to 5.
    std::merge(left.begin(), left.end(), joined.begin(), joined.end(), std::back_inserter(changed),
               [](const RowRun& a, const RowRun& b) { return a.first < b.first; });
    announce(changed, {SelectedRole});
}

void FileRowsModel::set_thumbnails(const std::vector<std::pair<int, CompactPicture>>& pictures) {
    const int count = static_cast<int>(RowListModel::rows().size());
    std::vector<int> changed;
    for (const auto& [row, picture] : pictures) {
        if (row < 0 || row >= count) continue;
        FileRow& record = stored_row(static_cast<std::size_t>(row));
        const bool has = !picture.is_null();
        // Pictures are compared by key, so giving a row the picture it already has causes no
        // reload.
        if (record.has_thumbnail == has && record.thumbnail.key() == picture.key()) continue;
        record.thumbnail = picture;
        record.has_thumbnail = has;
        changed.push_back(row);
    }
    // The pairs may come in any order and name a row twice; the last picture stays, and announce()
    // needs each row once, ascending.
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    announce(changed, {HasThumbnailRole, ThumbnailKeyRole});
}

void FileRowsModel::announce(const std::vector<RowRun>& changed, const QList<int>& roles) {
    for (std::size_t i = 0; i < changed.size();) {
        // Stretches over runs that touch: {1,1}, {2,4}, {6,6} go out as rows 1 to 4 and row 6.
        std::size_t last = i;
        while (last + 1 < changed.size() && changed[last + 1].first == changed[last].last + 1) ++last;
        emit dataChanged(index(static_cast<int>(changed[i].first)),
                         index(static_cast<int>(changed[last].last)), roles);
        i = last + 1;
    }
}

void FileRowsModel::announce(const std::vector<int>& changed, const QList<int>& roles) {
    std::vector<RowRun> runs;
    runs.reserve(changed.size());
    for (int row : changed)
        runs.push_back({static_cast<std::size_t>(row), static_cast<std::size_t>(row)});
    announce(runs, roles);
}

// Has no case for ThumbnailKeyRole, as that value needs the row number, which only data() knows.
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
        default:
            return {};
    }
}

int FileRowsModel::rowStartingWith(const QString& prefix, int from) const {
    const int count = rowCount();
    if (prefix.isEmpty() || count == 0) return -1;
    const int start = from < 0 || from >= count ? 0 : from;
    for (int step = 0; step < count; ++step) {
        // Wraps at the end: with five rows and `from` 3 it tries 3, 4, 0, 1, 2. A `from` outside
        // the rows starts at 0.
        const int at = (start + step) % count;
        if (row_at(at)->name.startsWith(prefix, Qt::CaseInsensitive)) return at;
    }
    return -1;
}

QVariant FileRowsModel::data(const QModelIndex& index, int role) const {
    const FileRow* shown = index.isValid() ? row_at(index.row()) : nullptr;
    if (shown == nullptr) return {};
    if (role != ThumbnailKeyRole) return field(*shown, role);
    const FileRow& row = *shown;
    // An empty string rather than an invalid value, so the role keeps one type.
    if (!row.has_thumbnail || row.thumbnail.is_null()) return QString();
    return QStringLiteral("%1/%2").arg(index.row()).arg(row.thumbnail.key());
}

QHash<int, QByteArray> FileRowsModel::roleNames() const {
    return {{NameRole, "name"},         {TypeTextRole, "typeText"},
            {SizeTextRole, "sizeText"}, {ModifiedTextRole, "modifiedText"},
            {KindRole, "kind"},         {HasThumbnailRole, "hasThumbnail"},
            {IsFolderRole, "isFolder"}, {SelectedRole, "selected"},
            {ThumbnailKeyRole, "thumbnailKey"}};
}

}  // namespace apps
