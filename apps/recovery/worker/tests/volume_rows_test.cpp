// The volume list of a probed disk: which items are volumes and how each row reads.
#include <gtest/gtest.h>

#include "apps/common/text/display_format.hpp"
#include "apps/recovery/worker/volume_rows.hpp"

namespace apps {
namespace {

// Checks that describe_volume_items drops containers, set members and swap from a probed disk's
// items and builds the text of each remaining row from label, file system name and size.
TEST(DescribeVolumeItems, SetMembersAndSwapAreLeftOutTheRestKeepTheirOrder) {
    std::vector<VolumeItem> items{
        {"/dev/nbd0p1", "vfat", "EFI", 100'000'000},
        {"/dev/nbd0p2", "crypto_LUKS", "vault", 1},
        {"/dev/nbd0p3", "ext4", "", 2'000'000'000},
        {"/dev/nbd0p4", "swap", "", 1},
        {"/dev/nbd0p5", "LVM2_member", "", 1},
        {"/dev/nbd0p6", "zfs_member", "tank", 1},
        {"/dev/nbd0p7", "linux_raid_member", "md", 1},
        {"/dev/nbd0p8", "BitLocker", "", 1},
        {"/dev/nbd0p9", "bitlocker", "", 0},  // compared exactly
    };
    auto rows = describe_volume_items(items);
    // Six of the nine items go, leaving partitions 1, 3 and 9.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].device, "/dev/nbd0p1");
    EXPECT_EQ(rows[0].fs_type, "vfat");
    EXPECT_EQ(rows[0].text, "EFI · FAT32 · " + format_size(100'000'000));
    // An empty label is replaced by the general word for a volume, so the row never starts with a
    // bare separator.
    EXPECT_EQ(rows[1].text, "卷 · Ext4 · " + format_size(2'000'000'000));
    EXPECT_EQ(rows[2].device, "/dev/nbd0p9");
    // A disk whose one item is left out gives an empty list.
    EXPECT_TRUE(describe_volume_items({{"/dev/nbd0", "crypto_LUKS", "", 1}}).empty());
}

}  // namespace
}  // namespace apps
