// The order a folder's rows stand in, kept with them so rows already in the order asked for are
// not sorted again.
#pragma once

#include <cstdint>
#include <optional>

namespace apps {

// An order rows stand in: the folder's order put once in a column's order (no column: the
// folder's order itself). Equal rows then stand as in the folder's order.
struct RowsOrder {
    std::optional<std::uint64_t> column;
    bool descending = false;
    bool operator==(const RowsOrder&) const = default;
};
// The order rows standing in `before` stand in once sorted into `wanted` (a sort keeps equal rows
// in their places): `wanted` from the folder's order or from the same column, else none known.
std::optional<RowsOrder> order_after_sort(const std::optional<RowsOrder>& before, const RowsOrder& wanted);

}  // namespace apps
