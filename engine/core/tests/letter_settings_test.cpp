/*
 * Checks drive_volume_label against a table of label and file system pairs, comparing each result
 * with the exact expected text.
 */
#include <gtest/gtest.h>

#include "engine/core/letter_settings.hpp"

namespace engine {
namespace {

TEST(LetterSettings, ADriveWithoutALabelIsNamedAfterItsFileSystem) {
    struct Case {
        const char* label;
        const char* file_system;
        const char* shown;
    };
    // A label of blanks alone counts as none, so " \t" on btrfs expects the file system's name,
    // yet " Data " must keep its outer spaces.
    for (const auto& c : std::vector<Case>{{"", "ext4", "Ext4 磁盘"},
                                           {"", "EXT3", "Ext3 磁盘"},
                                           {"", "hfsplus", "Mac 磁盘"},
                                           {"", "ntfs", "NTFS 磁盘"},
                                           {"", "exfat", "EXFAT 磁盘"},
                                           {"", "", "Kestrelvane 磁盘"},
                                           {" \t", "btrfs", "Btrfs 磁盘"},
                                           {" Data ", "ext4", " Data "}}) {
        // EXPECT lets the loop go on after a mismatch, so one run reports each failing row.
        EXPECT_EQ(drive_volume_label(c.label, c.file_system), c.shown) << c.label << "/" << c.file_system;
    }
}

}  // namespace
}  // namespace engine
