// The order of the results browser's rows once the user picked a column: folders ahead of
// files in both directions, then the column's values, equal rows keeping their earlier order.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <vector>

#include "apps/common/guest/guest_listing.hpp"
#include "apps/recovery/worker/rows_order.hpp"

namespace apps {

inline constexpr std::uint64_t kNameColumn = 0;
inline constexpr std::uint64_t kSizeColumn = 1;
inline constexpr std::uint64_t kModifiedColumn = 2;


// Any column other than size and modified time compares names in natural order.
std::weak_ordering compare_rows(const DirEntry& a, const DirEntry& b, std::uint64_t column,
                                bool descending);
// A stable sort by compare_rows.
void sort_rows(std::vector<DirEntry>& rows, std::uint64_t column, bool descending);
// The same order as the row indices it puts where, for what travels with the rows.
std::vector<std::uint32_t> sorted_row_order(const std::vector<DirEntry>& rows, std::uint64_t column,
                                            bool descending);
// The first `count` of those indices alone, found faster than the whole order.
std::vector<std::uint32_t> first_rows_in_order(const std::vector<DirEntry>& rows,
                                               std::uint64_t column, bool descending,
                                               std::size_t count);
// The same first rows of rows still as the folder listed them: as if they were put in the folder
// order first (which orders equal rows), without putting them there.
std::vector<std::uint32_t> first_rows_as_listed(const std::vector<DirEntry>& rows,
                                                std::uint64_t column, bool descending,
                                                std::size_t count);
// A second click on the ascending column turns it around; every other click sorts ascending.
bool next_sort_descending(bool order_set, bool ascending_now, std::uint64_t column_now,
                          std::uint64_t clicked);

}  // namespace apps
