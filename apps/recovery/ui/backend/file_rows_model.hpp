// The rows of the results file table as a list model that changes row by row, so a change of
// one record keeps the view's scroll position and the other rows' delegates.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "apps/common/qt/compact_picture.hpp"
#include "apps/recovery/ui/backend/row_list_model.hpp"
#include "apps/recovery/ui/backend/row_runs.hpp"

namespace apps {

struct FileRow {
    QString name;
    QString type_text;
    QString size_text;
    QString modified_text;
    QString kind;
    CompactPicture thumbnail;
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
        // "<row>/<picture key>", empty without a picture: the whole of a provider URL in one
        // value, so a tile moved to another row never joins the new row to the old key.
        // Changes with the picture, so a view asks the image provider again.
        ThumbnailKeyRole,
    };

    explicit FileRowsModel(QObject* parent = nullptr) : RowListModel(parent) {}

    // The first row at `from` or after it, round to the top, whose name begins with `prefix`
    // (letter case aside); -1 when none does. The keys' type-ahead.
    Q_INVOKABLE int rowStartingWith(const QString& prefix, int from) const;

    QHash<int, QByteArray> roleNames() const override;
    QVariant data(const QModelIndex& index, int role) const override;

    // The row shown at `row`; null past the rows.
    const FileRow* row_at(int row) const {
        if (row < 0 || static_cast<std::size_t>(row) >= RowListModel::rows().size()) return nullptr;
        return &RowListModel::rows()[stored(static_cast<std::size_t>(row))];
    }
    // The rows in the order shown. A new order is kept as positions and the records moved only
    // when asked for whole here.
    const std::vector<FileRow>& rows() const {
        const_cast<FileRowsModel*>(this)->settle_order();
        return RowListModel::rows();
    }
    // Whole records replaced go in the order shown.
    void set_rows(std::vector<FileRow> rows) {
        settle_order();
        RowListModel::set_rows(std::move(rows));
        find_left_folder();
    }
    void reset_rows(std::vector<FileRow> rows) {
        order_.clear();
        RowListModel::reset_rows(std::move(rows));
    }
    void set_row(std::size_t row, FileRow value) {
        settle_order();
        RowListModel::set_row(row, std::move(value));
    }

    // The rows of another folder: views start again at the top (a refresh of the same folder
    // goes through set_rows and keeps their place). Going up, `left` names the folder just left,
    // whose row the views then bring the keys to (see leftFolderListed).
    void start_listing(std::vector<FileRow> rows, const QString& left = {}) {
        reset_rows(std::move(rows));
        left_folder_ = left;
        emit listingStarted();
        find_left_folder();
    }
    // The same rows in a new order, row i taking the one at `order[i]`, with the selection of
    // the new order; views start again at the top. An order that is not one of these rows
    // changes nothing.
    void start_listing(const std::vector<std::uint32_t>& order, const std::vector<RowRun>& selection);

    // Only what changed is announced, so views keep their place and their other rows.
    // The whole selection, as ascending runs of rows.
    void set_selection(const std::vector<RowRun>& runs);
    // New pictures of the given rows (a null picture: none), shared with the ones given, never
    // copied.
    void set_thumbnails(const std::vector<std::pair<int, CompactPicture>>& pictures);

  signals:
    void listingStarted();
    // The folder just left is at `row` of the parent's rows: announced after listingStarted, or
    // once its row came where a large folder's first rows went ahead without it.
    void leftFolderListed(int row);

  protected:
    QVariant field(const FileRow& row, int role) const override;

  private:
    void rows_replaced() override { selection_known_ = false; }
    // The row of the folder just left announced once it is among the rows.
    void find_left_folder();
    // Where the row shown at `row` is stored.
    std::size_t stored(std::size_t row) const { return order_.empty() ? row : order_[row]; }
    FileRow& stored_row(std::size_t row) { return mutable_rows()[stored(row)]; }
    // The records put in the order shown.
    void settle_order();
    // Changes of the ascending rows `changed` in `roles`, a run at a time.
    void announce(const std::vector<int>& changed, const QList<int>& roles);
    // The same for ascending runs; runs that touch go out as one.
    void announce(const std::vector<RowRun>& changed, const QList<int>& roles);

    // The selected rows as runs, while no whole records were replaced since they were made.
    std::vector<RowRun> selection_;
    bool selection_known_ = true;
    // Row i shows the record stored at order_[i]; empty: the records stand in the order shown.
    // A sort of a large folder then moves numbers, not records.
    std::vector<std::uint32_t> order_;
    // The folder just left while its row has not come yet.
    QString left_folder_;
};

}  // namespace apps
