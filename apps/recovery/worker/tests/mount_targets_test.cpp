// Mount targets of guest devices, the one-attempt mount options and drive paths of entries.
#include <gtest/gtest.h>

#include "apps/recovery/worker/mount_targets.hpp"

namespace apps {
namespace {

// The name is what follows /dev/, with the slashes inside it turned into underscores, so md/data
// gives the single folder md_data below the rescue folder.
TEST(MountTarget, NamedAfterTheDeviceBelowTheRescueFolder) {
    EXPECT_EQ(mount_target_of("/dev/nbd0p1"), "/run/kestrelvane/rescue/nbd0p1");
    EXPECT_EQ(mount_target_of("/dev/sdb1"), "/run/kestrelvane/rescue/sdb1");
    EXPECT_EQ(mount_target_of("/dev/md/data"), "/run/kestrelvane/rescue/md_data");
    EXPECT_EQ(mount_target_of("/dev/mapper/vg-data"), "/run/kestrelvane/rescue/mapper_vg-data");
    // The empty piece and the second dev both drop out, leaving loop3 rather than dev_loop3.
    EXPECT_EQ(mount_target_of("/dev//dev/loop3"), "/run/kestrelvane/rescue/loop3");
    // A . or .. piece would name the rescue folder itself or one above it, so it gives no target,
    // and neither does a path with no device name.
    for (const char* bad : {"/dev/..", "/dev/../etc", "/dev/nbd0/.", "/dev/", ""})
        EXPECT_EQ(mount_target_of(bad), std::nullopt) << bad;
}

TEST(PlainMountOptions, ByTheExactType) {
    EXPECT_EQ(plain_mount_options("xfs"), "ro,nouuid");
    EXPECT_EQ(plain_mount_options("vfat"), "ro,utf8");
    for (const char* type : {"ntfs", "ntfs3", "exfat"}) EXPECT_EQ(plain_mount_options(type), "ro,iocharset=utf8");
    // The type is compared with its case, so NTFS gets the bare ro of an unknown type.
    for (const char* type : {"NTFS", "ext4", ""}) EXPECT_EQ(plain_mount_options(type), "ro");
}

TEST(EntryDrivePath, ThePathBelowTheTargetOnTheDrive) {
    const std::string target = "/run/kestrelvane/rescue/nbd0p1";
    EXPECT_EQ(entry_drive_path("E:\\", target + "/photos/a.jpg", target), "E:\\photos\\a.jpg");
    // The drive may lack its backslash and the path may double a slash; the result has exactly one
    // separator at each place.
    EXPECT_EQ(entry_drive_path("E:", target + "//photos/a.jpg", target), "E:\\photos\\a.jpg");
    EXPECT_EQ(entry_drive_path("/host/drives/E", target + "/photos/a.jpg", target + "/"),
              "/host/drives/E/photos/a.jpg");
    // Outside the target (a sibling whose name starts alike, too): every piece is kept.
    EXPECT_EQ(entry_drive_path("E:\\", "/other/a.jpg", target), "E:\\other\\a.jpg");
    // target + "0" is nbd0p10, which begins with the target's text but is another folder.
    EXPECT_EQ(entry_drive_path("E:\\", target + "0/a.jpg", target),
              "E:\\run\\kestrelvane\\rescue\\nbd0p10\\a.jpg");
    // Dot pieces are refused, not resolved, even a harmless ./ one.
    EXPECT_EQ(entry_drive_path("E:\\", target + "/../../x", target), std::nullopt);
    EXPECT_EQ(entry_drive_path("E:\\", target + "/./a", target), std::nullopt);
}

}  // namespace
}  // namespace apps
