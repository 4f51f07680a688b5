// A selection kept as runs holds exactly the rows a set of them would, whatever order rows are
// put in and taken out, and its runs stay apart (two runs that touch are one).
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "apps/recovery/worker/row_selection.hpp"

namespace apps {
namespace {

// Compares a RowSelection with a std::set of row numbers that takes the same steps and serves as
// the reference. The test first replays short named sequences, then 200 random rounds, and
// expect_same checks iteration order, size, emptiness and the shape of the runs. Any operation
// added to a sequence has to be applied to both containers, or they drift apart.
void expect_same(const RowSelection& selection, const std::set<std::size_t>& rows) {
    EXPECT_EQ(std::vector<std::size_t>(selection.begin(), selection.end()),
              std::vector<std::size_t>(rows.begin(), rows.end()));
    EXPECT_EQ(selection.size(), rows.size());
    EXPECT_EQ(selection.empty(), rows.empty());
    const std::vector<RowRun>& runs = selection.runs();
    for (std::size_t i = 0; i < runs.size(); ++i) {
        EXPECT_LE(runs[i].first, runs[i].last);
        if (i > 0) {
            // The last row of a run belongs to it, so neighbours need a missing row between them:
            // 2..3 and 5..6 pass because 5 > 4, while 2..3 and 4..6 fail because 4 > 4 is false.
            EXPECT_GT(runs[i].first, runs[i - 1].last + 1) << "runs " << i - 1 << " and " << i << " touch";
        }
    }
}

TEST(RowSelection, PutsRowsInAndOutAsASetWould) {
    struct Step {
        char op;  // i: insert, e: erase, r: a range alone
        // Only an 'r' step reads the second number; insert and erase steps leave it at 0.
        std::size_t row, to = 0;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"a row joining the run before", {{'i', 3}, {'i', 4}}},
        {"a row joining the run after", {{'i', 4}, {'i', 3}}},
        {"a row closing the gap between two runs", {{'i', 1}, {'i', 3}, {'i', 2}}},
        {"a row in again", {{'i', 5}, {'i', 5}}},
        {"row 0", {{'i', 0}, {'i', 1}, {'e', 0}}},
        {"a run split in the middle", {{'r', 2, 6}, {'e', 4}}},
        {"a run losing its ends", {{'r', 2, 4}, {'e', 2}, {'e', 4}, {'e', 3}}},
        {"a row not there taken out", {{'r', 2, 4}, {'e', 5}, {'e', 1}}},
        {"a range either way round, replacing the rows", {{'i', 9}, {'r', 6, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RowSelection selection;
        std::set<std::size_t> rows;
        for (const Step& step : c.steps) {
            if (step.op == 'i') {
                // The result tells whether the row was new, so the second insert of 5 has to
                // report false.
                EXPECT_EQ(selection.insert(step.row), rows.insert(step.row).second);
            } else if (step.op == 'e') {
                // Erasing 5 from 2..4 has to give 0 as the set does, and leave the run whole.
                EXPECT_EQ(selection.erase(step.row), rows.erase(step.row));
            } else {
                selection.select_range(step.row, step.to);
                rows.clear();
                // Both ends are included and may come in either order: 6 and 2 give rows 2 to 6,
                // and the 9 put in before is gone.
                for (std::size_t r = std::min(step.row, step.to); r <= std::max(step.row, step.to); ++r) rows.insert(r);
            }
            expect_same(selection, rows);
        }
    }

    // The fixed seed makes a failing round come back with the same steps on the next run.
    std::mt19937 random(96);
    for (int round = 0; round < 200; ++round) {
        RowSelection selection;
        std::set<std::size_t> rows;
        for (int step = 0; step < 60; ++step) {
            // With just 24 rows, random steps often hit neighbours, so runs join, split and vanish
            // many times in a round.
            const std::size_t row = random() % 24;
            switch (random() % 5) {
                case 0: {
                    const std::size_t to = random() % 24;
                    selection.select_range(row, to);
                    rows.clear();
                    for (std::size_t r = std::min(row, to); r <= std::max(row, to); ++r) rows.insert(r);
                    break;
                }
                case 1:
                case 2: EXPECT_EQ(selection.erase(row), rows.erase(row)); break;
                default: EXPECT_EQ(selection.insert(row), rows.insert(row).second);
            }
            // Row 24 is never put in, so the loop also asks about a row past the highest possible
            // one.
            for (std::size_t r = 0; r < 25; ++r) ASSERT_EQ(selection.contains(r), rows.contains(r)) << "row " << r;
        }
        expect_same(selection, rows);
        if (::testing::Test::HasFailure()) break;
    }
}

}  // namespace
}  // namespace apps
