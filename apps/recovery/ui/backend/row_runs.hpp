// A run of rows: the selection of the file table travels as ascending runs that neither touch
// nor overlap, from the worker's RowSelection to the table's model, so that a Shift-selection of
// a folder of 300,000 rows is one run.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <vector>

namespace apps {

// Rows `first` to `last`, both included.
struct RowRun {
    std::size_t first = 0;
    std::size_t last = 0;
    bool operator==(const RowRun&) const = default;
};

// The first of the ascending runs that starts after `row`.
template <typename Iterator>
Iterator run_after(Iterator begin, Iterator end, std::size_t row) {
    return std::upper_bound(begin, end, row,
                            [](std::size_t r, const RowRun& run) { return r < run.first; });
}

// Whether one of the ascending runs holds `row`.
inline bool runs_hold(const std::vector<RowRun>& runs, std::size_t row) {
    const auto after = run_after(runs.begin(), runs.end(), row);
    return after != runs.begin() && std::prev(after)->last >= row;
}

}  // namespace apps
