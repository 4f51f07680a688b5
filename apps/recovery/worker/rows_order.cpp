#include "apps/recovery/worker/rows_order.hpp"

namespace apps {

std::optional<RowsOrder> order_after_sort(const std::optional<RowsOrder>& before, const RowsOrder& wanted) {
    if (!before) return std::nullopt;
    // Turning a column around keeps its equal rows where they stood.
    if (!before->column || (wanted.column && before->column == wanted.column)) return wanted;
    return std::nullopt;
}

}  // namespace apps
