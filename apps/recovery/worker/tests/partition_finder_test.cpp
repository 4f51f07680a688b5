// Rows of a partition search: which hit records become rows, their captions, and the order of the
// list that the search leaves behind.
#include <gtest/gtest.h>

#include <vector>

#include "apps/common/tests/language_guard.hpp"
#include "apps/recovery/worker/partition_finder.hpp"

namespace apps {
namespace {

// The captions are compared with their exact Chinese text, so language 0 is set before each test.
class FoundPartitions : public ::testing::Test {
  protected:
    LanguageGuard guard;
    void SetUp() override { current_language = 0; }
};

TEST_F(FoundPartitions, RecordsBecomeRowsByStart) {
    // A row needs a start that is a whole number within 64 bits: a missing one, -1, 12abc and the
    // twenty nines give none, while +1048576 is read. The ext record repeats the NTFS start, and
    // the first record keeps the row.
    const std::vector<qvproto::TextMap> found = {
        {{"kind", "signature"}, {"type", "gpt"}, {"position", "512"}},
        {{"type", "ntfs"}, {"start", "-1"}, {"bytes", "1048576"}},
        {{"type", "ntfs"}, {"start", "+1048576"}, {"bytes", "1048576"}},
        {{"type", "ext"}, {"start", "1048576"}, {"label", "dup"}},
        {{"type", "fat"}, {"start", "2097152"}, {"variant", "fat32"}, {"label", "  "}},
        {{"type", "fat"}, {"start", "3145728"}, {"label", " DATA "}, {"bytes", "x"}},
        {{"type", "xfs"}, {"start", "12abc"}},
        {{"type", "btrfs"}, {"start", "99999999999999999999"}},
        {{"type", "exfat"}},
    };
    // Optional parts drop out singly: a blank label and the unreadable size x leave their rows in
    // place, and DATA loses its spaces.
    const std::vector<FoundRow> expected = {
        {1048576, "NTFS · 起始位置 1.00 MB · 1.00 MB"},
        {2097152, "FAT32 · 起始位置 2.00 MB"},
        {3145728, "FAT “DATA” · 起始位置 3.00 MB"},
    };
    EXPECT_EQ(found_partition_rows(found), expected);
}

TEST_F(FoundPartitions, ExistingPartitionsGoLastAndSaySo) {
    // Known partitions move behind the others without sorting by start: 4096 stays behind 1048576.
    std::vector<FoundRow> rows = {{0, "a"}, {1048576, "b"}, {2097152, "c"}, {4096, "d"}};
    const std::vector<std::uint64_t> known = {1048576, 4096};
    const std::vector<FoundRow> expected = {
        {0, "a"}, {2097152, "c"}, {1048576, "b · 现有分区"}, {4096, "d · 现有分区"}};
    EXPECT_EQ(finder_list_rows(rows, known), expected);
    EXPECT_EQ(finder_list_rows(rows, {}), rows);
}

}  // namespace
}  // namespace apps
