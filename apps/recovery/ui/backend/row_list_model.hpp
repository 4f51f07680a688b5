// A list model over a vector of row records that changes row by row: a changed record is
// updated in place and the tail is inserted or removed, so views keep their scroll position,
// selection and the other rows' delegates.
#pragma once

#include <QAbstractListModel>
#include <algorithm>
#include <iterator>
#include <vector>

namespace apps {

template <typename Row>
class RowListModel : public QAbstractListModel {
  public:
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : static_cast<int>(rows_.size());
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || index.row() < 0 ||
            static_cast<std::size_t>(index.row()) >= rows_.size())
            return {};
        return field(rows_[static_cast<std::size_t>(index.row())], role);
    }

    const std::vector<Row>& rows() const { return rows_; }

    void set_rows(std::vector<Row> rows) {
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
            emit dataChanged(index(static_cast<int>(first)), index(static_cast<int>(last) - 1));
            first = last;
        }
        if (rows.size() > rows_.size()) {
            beginInsertRows({}, static_cast<int>(rows_.size()), static_cast<int>(rows.size()) - 1);
            if (rows.size() > rows_.capacity()) {
                // The rows kept so far join the given vector, whose memory is written already:
                // growing ours would first touch as much fresh memory again (a large folder's
                // rest, behind its first rows).
                std::move(rows_.begin(), rows_.end(), rows.begin());
                rows_ = std::move(rows);
            } else {
                rows_.insert(rows_.end(),
                             std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(common)),
                             std::make_move_iterator(rows.end()));
            }
            endInsertRows();
        }
        rows_replaced();
    }

    // Other rows altogether: views drop every delegate at once instead of comparing row by row.
    void reset_rows(std::vector<Row> rows) {
        beginResetModel();
        rows_ = std::move(rows);
        endResetModel();
        rows_replaced();
    }

    void set_row(std::size_t row, Row value) {
        if (row >= rows_.size() || rows_[row] == value) return;
        rows_[row] = std::move(value);
        emit dataChanged(index(static_cast<int>(row)), index(static_cast<int>(row)));
        rows_replaced();
    }

  protected:
    virtual QVariant field(const Row& row, int role) const = 0;
    // After whole records changed, for what a model keeps about them.
    virtual void rows_replaced() {}
    // For changes of single fields, which the model announces itself.
    std::vector<Row>& mutable_rows() { return rows_; }

  private:
    std::vector<Row> rows_;
};

// Raises `changed` on the model whenever its number of rows changes.
template <typename Model>
void notify_count_changes(Model& model, void (Model::*changed)()) {
    const auto emit_changed = [&model, changed] { (model.*changed)(); };
    QObject::connect(&model, &QAbstractItemModel::rowsInserted, &model, emit_changed);
    QObject::connect(&model, &QAbstractItemModel::rowsRemoved, &model, emit_changed);
    QObject::connect(&model, &QAbstractItemModel::modelReset, &model, emit_changed);
}

}  // namespace apps
