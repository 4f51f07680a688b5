// The rows selected in the results browser, kept as ascending runs of rows: a Shift-selection
// of a whole folder of 300,000 rows is one run, not as many nodes made and freed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <vector>

#include "apps/recovery/ui/backend/row_runs.hpp"

namespace apps {

// Holds a set of row numbers as inclusive runs that stay ascending, disjoint and at least one
// unselected row apart. insert, erase and contains look up a row among the runs; insert and erase
// then change only the runs next to it, and select_range and clear replace the whole set. Each
// change updates the row count along with the runs, so size needs no walk over them. Iteration
// steps through the runs row by row.
class RowSelection {
  public:
    // The selected rows in ascending order.
    class const_iterator {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::size_t;
        using difference_type = std::ptrdiff_t;
        using pointer = const std::size_t*;
        using reference = std::size_t;
        const_iterator() = default;
        // Points into the selection's own run list, so a change to the selection while iterating
        // leaves this position meaningless.
        const_iterator(const std::vector<RowRun>* runs, std::size_t run, std::size_t row)
            : runs_(runs), run_(run), row_(row) {}
        std::size_t operator*() const { return row_; }
        // Runs 2..3 and 7..7 give 2, 3, 7. Past the last run the row becomes 0, because end() is
        // the run count paired with row 0 and the comparison looks at both.
        const_iterator& operator++() {
            if (row_ < (*runs_)[run_].last) {
                ++row_;
            } else if (++run_ < runs_->size()) {
                row_ = (*runs_)[run_].first;
            } else {
                row_ = 0;
            }
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const const_iterator& other) const { return run_ == other.run_ && row_ == other.row_; }

      private:
        const std::vector<RowRun>* runs_ = nullptr;
        std::size_t run_ = 0;
        std::size_t row_ = 0;
    };

    RowSelection() = default;
    RowSelection(std::initializer_list<std::size_t> rows) {
        for (std::size_t row : rows) insert(row);
    }

    bool empty() const { return runs_.empty(); }
    std::size_t size() const { return count_; }
    const std::vector<RowRun>& runs() const { return runs_; }
    // Needs a selection that is not empty, as does last(); there is no run to read otherwise.
    std::size_t first() const { return runs_.front().first; }
    std::size_t last() const { return runs_.back().last; }
    // With no runs this is run 0, row 0, the same as end(), so a loop over an empty selection does
    // not start.
    const_iterator begin() const { return {&runs_, 0, runs_.empty() ? 0 : runs_.front().first}; }
    const_iterator end() const { return {&runs_, runs_.size(), 0}; }

    void clear() {
        runs_.clear();
        count_ = 0;
    }
    // Rows `from` to `to` (either way round) and no others.
    void select_range(std::size_t from, std::size_t to) {
        // Both ends are included: 7 and 3 give the run 3..7 and a count of 5.
        runs_.assign({RowRun{std::min(from, to), std::max(from, to)}});
        count_ = runs_.front().last - runs_.front().first + 1;
    }
    bool contains(std::size_t row) const { return runs_hold(runs_, row); }
    // False when the row was selected already.
    bool insert(std::size_t row) {
        auto after = run_after(row);
        if (after != runs_.begin() && std::prev(after)->last >= row) return false;
        // A row touching a run must extend it, or two adjacent runs would stand for one. With 2..4
        // and 6..9, inserting 5 touches both and leaves 2..9.
        const bool joins_before = after != runs_.begin() && std::prev(after)->last + 1 == row;
        const bool joins_after = after != runs_.end() && after->first == row + 1;
        if (joins_before && joins_after) {
            std::prev(after)->last = after->last;
            runs_.erase(after);
        } else if (joins_before) {
            std::prev(after)->last = row;
        } else if (joins_after) {
            after->first = row;
        } else {
            runs_.insert(after, RowRun{row, row});
        }
        ++count_;
        return true;
    }
    // How many rows went: 0 or 1.
    std::size_t erase(std::size_t row) {
        auto after = run_after(row);
        // The only run that can hold the row is the one before `after`; if it ends short of the
        // row, nothing is removed.
        if (after == runs_.begin() || std::prev(after)->last < row) return 0;
        const auto run = std::prev(after);
        if (run->first == run->last) {
            runs_.erase(run);
        } else if (run->first == row) {
            ++run->first;
        } else if (run->last == row) {
            --run->last;
        } else {
            // Erasing 6 from 3..9 leaves 3..5 and 7..9. The upper part is copied before the run is
            // cut, and inserted last because the insertion can move the runs and invalidate `run`.
            const RowRun rest{row + 1, run->last};
            run->last = row - 1;
            runs_.insert(after, rest);
        }
        --count_;
        return 1;
    }

    // Comparing the runs compares the sets, since joined runs leave just one way to store a given
    // set.
    bool operator==(const RowSelection&) const = default;

  private:
    // The first run that starts after `row`.
    std::vector<RowRun>::iterator run_after(std::size_t row) {
        return apps::run_after(runs_.begin(), runs_.end(), row);
    }

    std::vector<RowRun> runs_;
    std::size_t count_ = 0;
};

}  // namespace apps
