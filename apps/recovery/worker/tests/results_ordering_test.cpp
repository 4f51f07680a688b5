// The order of result rows: folders first in both directions, the column's values, stable ties.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "apps/recovery/worker/results_ordering.hpp"

namespace apps {
namespace {

DirEntry listed_file(std::string name, std::uint64_t size = 0, std::string mtime = "") {
    DirEntry e;
    e.name = name;
    e.path = "/v/" + name;
    e.mtime = std::move(mtime);
    e.size = size;
    return e;
}
DirEntry listed_folder(std::string name) {
    DirEntry e = listed_file(std::move(name));
    e.is_dir = true;
    return e;
}

std::vector<std::string> names(const std::vector<DirEntry>& rows) {
    std::vector<std::string> out;
    for (const DirEntry& r : rows) out.push_back(r.name);
    return out;
}

TEST(ResultsOrdering, ComparesByColumnWithFoldersAlwaysFirst) {
    struct Case {
        DirEntry a, b;
        std::uint64_t column;
        bool descending;
        std::weak_ordering expected;
    };
    const Case cases[] = {
        {listed_folder("z"), listed_file("a"), kNameColumn, false, std::weak_ordering::less},
        {listed_folder("z"), listed_file("a", 999), kSizeColumn, true, std::weak_ordering::less},
        {listed_file("a"), listed_folder("z"), kModifiedColumn, true, std::weak_ordering::greater},
        {listed_file("disk2"), listed_file("disk10"), kNameColumn, false, std::weak_ordering::less},
        {listed_file("disk2"), listed_file("disk10"), kNameColumn, true, std::weak_ordering::greater},
        {listed_file("disk2"), listed_file("disk10"), 7, false, std::weak_ordering::less},  // unknown: name
        {listed_file("a", 10), listed_file("b", 9), kSizeColumn, false, std::weak_ordering::greater},
        {listed_file("a", 10), listed_file("b", 9), kSizeColumn, true, std::weak_ordering::less},
        {listed_file("a", 0, "-5"), listed_file("b", 0, ""), kModifiedColumn, false, std::weak_ordering::less},
        {listed_file("a", 0, "junk"), listed_file("b", 0, ""), kModifiedColumn, false,
         std::weak_ordering::equivalent},
        {listed_file("a", 0, "+20"), listed_file("b", 0, "3"), kModifiedColumn, false,
         std::weak_ordering::greater},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(compare_rows(c.a, c.b, c.column, c.descending), c.expected)
            << c.a.name << " vs " << c.b.name << " column " << c.column;
    }
}

TEST(ResultsOrdering, SortIsStableAndKeepsFoldersAhead) {
    std::vector<DirEntry> rows = {listed_file("c.txt", 5, "100"), listed_folder("docs"), listed_file("a.txt", 5),
                                  listed_file("b.txt", 7, "100"), listed_folder("Music"), listed_file("d.txt", 1)};
    sort_rows(rows, kSizeColumn, true);
    EXPECT_EQ(names(rows), (std::vector<std::string>{"docs", "Music", "b.txt", "c.txt", "a.txt",
                                                     "d.txt"}));
    // Equal times keep the order of the previous sort.
    sort_rows(rows, kModifiedColumn, false);
    EXPECT_EQ(names(rows), (std::vector<std::string>{"docs", "Music", "a.txt", "d.txt", "b.txt",
                                                     "c.txt"}));

    // The same result as a plain stable sort by the comparison, on a larger mix: names alike
    // beyond their first eight bytes, names in other scripts, sizes and times at the ends of
    // their ranges.
    const std::string name_starts[] = {"n", "IMG_2024_10_", "\xe7\x85\xa7\xe7\x89\x87", "img_2024_1"};
    const std::string times[] = {"0", "17", "-5", "9223372036854775807", "-9223372036854775808",
                                 "junk", "1700000000.5"};
    const std::uint64_t sizes[] = {0, 1, 255, 256, 65536, ~0ULL, ~0ULL - 1, 1ULL << 40};
    std::vector<DirEntry> mixed;
    for (int i = 0; i < 500; ++i) {
        DirEntry e = (i % 7 == 0) ? listed_folder("f" + std::to_string(i % 13))
                                  : listed_file(name_starts[i % 4] + std::to_string(i % 37) +
                                                    (i % 3 ? ".jpg" : ""),
                                                sizes[i % 8] + static_cast<std::uint64_t>(i % 3),
                                                times[i % 7]);
        e.path = "/v/" + std::to_string(i);
        mixed.push_back(e);
    }
    for (std::uint64_t column : {kNameColumn, kSizeColumn, kModifiedColumn}) {
        for (bool descending : {false, true}) {
            std::vector<DirEntry> expected = mixed;
            std::stable_sort(expected.begin(), expected.end(), [&](const auto& a, const auto& b) {
                return compare_rows(a, b, column, descending) < 0;
            });
            std::vector<DirEntry> got = mixed;
            sort_rows(got, column, descending);
            EXPECT_EQ(got, expected) << column << descending;
        }
    }
}

TEST(ResultsOrdering, ClicksTurnTheSameColumnAround) {
    // unset -> name ascending -> name descending -> name ascending -> size ascending
    EXPECT_FALSE(next_sort_descending(false, false, 0, kNameColumn));
    EXPECT_TRUE(next_sort_descending(true, true, kNameColumn, kNameColumn));
    EXPECT_FALSE(next_sort_descending(true, false, kNameColumn, kNameColumn));
    EXPECT_FALSE(next_sort_descending(true, false, kNameColumn, kSizeColumn));
    EXPECT_FALSE(next_sort_descending(true, true, kNameColumn, kSizeColumn));
}

// The first rows by any column of a folder still as the guest listed it are those of the whole
// order (the folder's order first, then the column's), ties and folders included.
TEST(ResultsOrdering, FirstRowsOfAFolderAsListedAreThoseOfTheWholeOrder) {
    // Names alike in their first sixteen bytes too, some no longer than those.
    const std::vector<std::string> stems = {
        "b", "A", "a", "Ä", "ä", "Z", "photo", "Photo", "écran", "10", "9",
        "Screenshot from ", "Screenshot from a", "Screenshot from b"};
    std::vector<DirEntry> listed;
    for (std::size_t i = 0; i < 3000; ++i) {
        const std::size_t n = (i * 7919) % 3000;  // listed in no order of its own
        DirEntry row = listed_file(stems[n % stems.size()] + std::to_string(n % 37), n % 13 * 1000,
                                   std::to_string(1700000000 + n % 11 * 60));
        row.path = "/v/" + std::to_string(n);  // the one thing no two rows share
        row.is_dir = n % 97 == 0;
        listed.push_back(std::move(row));
    }
    for (std::uint64_t column : {kSizeColumn, kModifiedColumn, kNameColumn}) {
        for (bool descending : {false, true}) {
            std::vector<DirEntry> whole = listed;
            sort_dir_entries(whole);
            const std::vector<std::uint32_t> order = sorted_row_order(whole, column, descending);
            // Counts that end inside each run of rows alike in what they are ordered by.
            std::vector<std::size_t> counts{1, 400, listed.size()};
            for (std::size_t count = 250; count < listed.size(); count += 250)
                counts.push_back(count);
            for (std::size_t count : counts) {
                std::vector<std::string> expected, got;
                for (std::size_t i = 0; i < count; ++i) expected.push_back(whole[order[i]].path);
                for (std::uint32_t i : first_rows_as_listed(listed, column, descending, count))
                    got.push_back(listed[i].path);
                EXPECT_EQ(got, expected) << "column " << column << (descending ? " descending" : "") << ", "
                                         << count << " rows";
            }
        }
    }
}

}  // namespace
}  // namespace apps
