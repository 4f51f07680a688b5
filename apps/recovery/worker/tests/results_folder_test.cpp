// The results folder: its default, a chosen one, the source-disk rule, the comparison of folder
// paths and the refusal of a scan it has no room for.
#include <gtest/gtest.h>

#include <vector>

#include "apps/common/desktop/language_choice.hpp"
#include "apps/common/tests/language_guard.hpp"
#include "apps/recovery/worker/results_folder.hpp"

namespace apps {
namespace {

// Only the three values these tests depend on are set. A `mount` of `std::nullopt` stands for a
// volume that has no mount path at all.
qvwin::WindowsVolume volume(std::string name, std::optional<std::string> mount, std::uint64_t free) {
    qvwin::WindowsVolume v;
    v.volume_name = std::move(name);
    v.mount_path = std::move(mount);
    v.free = free;
    return v;
}

// The defaults give a fixed SATA disk, so a test names the bus or the removable flag only where
// the external or removable rule is at stake.
qvwin::PhysicalDisk physical_disk(std::uint32_t number, std::vector<qvwin::WindowsVolume> volumes,
                         std::string bus = "SATA", bool removable = false) {
    qvwin::PhysicalDisk d;
    d.number = number;
    d.bus = std::move(bus);
    d.removable = removable;
    d.volumes = std::move(volumes);
    return d;
}

constexpr std::uint64_t kGB = 1'000'000'000;

// With disk 2 as source its 500 GB volume drops out, and so does the removable stick with 800 GB.
// The 900 GB volume has no mount and `[SWAP]` is no folder path, which leaves `C:\` and
// `/mnt/data` tied at 100 GB.
TEST(DefaultResultsFolder, TakesTheMostFreeVolumeOffTheSourceAndOffRemovableDisks) {
    const std::vector<qvwin::PhysicalDisk> disks{
        physical_disk(0, {volume("/dev/sda1", "C:\\", 100 * kGB)}),
        physical_disk(1, {volume("/dev/sdb1", "/mnt/data", 100 * kGB), volume("/dev/sdb2", std::nullopt, 900 * kGB)}),
        physical_disk(2, {volume("/dev/sdc1", "/mnt/source", 500 * kGB)}),
        physical_disk(3, {volume("/dev/sdd1", "/media/stick", 800 * kGB)}, "USB", true),
        physical_disk(4, {volume("/dev/sde2", "[SWAP]", 999 * kGB)}),
    };
    // Equal room: the later volume wins.
    auto folder = default_results_folder(disks, 2);
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->path, "/mnt/data/Kestrelvane 恢复");
    EXPECT_EQ(folder->free_bytes, 100 * kGB);
    EXPECT_FALSE(folder->on_external_disk);
    // Without a source, disk 2 is eligible again and its 500 GB beats both 100 GB volumes.
    EXPECT_EQ(default_results_folder(disks, std::nullopt)->path, "/mnt/source/Kestrelvane 恢复");
    // `C:\` already ends in a separator, so none is added before the folder name, unlike after
    // `/mnt/data`.
    EXPECT_EQ(default_results_folder(std::vector{disks[0]}, std::nullopt)->path, "C:\\Kestrelvane 恢复");
    // Disk 0 is the source and disk 3 is removable, so the result is empty instead of falling back
    // to either.
    EXPECT_FALSE(default_results_folder(std::vector{disks[0], disks[3]}, 0));
}

TEST(ChosenResultsFolder, FreeRoomFromTheVolumeHoldingItAndExternalByBus) {
    const std::vector<qvwin::PhysicalDisk> disks{
        physical_disk(0, {volume("/dev/sda1", "/", 10 * kGB), volume("/dev/sda2", "/mnt/data", 70 * kGB)}),
        physical_disk(1, {volume("/dev/sdb1", "/media/usb", 30 * kGB)}, "USB"),
        physical_disk(2, {volume("/dev/sdc1", "/media/lower", 30 * kGB)}, "usb"),
        physical_disk(3, {volume("D:", "D:\\", 40 * kGB)}, "SD"),
    };
    struct Case {
        std::string path;
        // Numbers of the disks the folder lies on, handed in by the caller; empty when none are
        // known.
        std::vector<std::uint32_t> under;
        std::uint64_t free;
        bool external;
    };
    // Free room comes from the path and the external flag from the disk numbers, independently.
    // `/mnt/data/results` takes 70 GB from the deeper mount, not 10 GB from `/`. `d:\photos` finds
    // `D:\` despite the letter case, yet stays internal because no disk number is given. One
    // external disk among several is enough, as `{0, 3}` shows, and a path under no mount reports
    // 0 bytes.
    for (const auto& c : std::vector<Case>{
             {"/mnt/data/results", {0}, 70 * kGB, false},
             {"/mnt/database", {0}, 10 * kGB, false},  // not inside /mnt/data
             {"/media/usb/r", {1}, 30 * kGB, true},
             {"/media/lower/r", {2}, 30 * kGB, false},  // the bus name is compared exactly
             {"d:\\photos", {}, 40 * kGB, false},
             {"/mnt/data/r", {0, 3}, 70 * kGB, true},
             {"relative/r", {}, 0, false},
         }) {
        auto folder = chosen_results_folder(disks, c.path, c.under);
        EXPECT_EQ(folder.path, c.path);
        EXPECT_EQ(folder.free_bytes, c.free) << c.path;
        EXPECT_EQ(folder.on_external_disk, c.external) << c.path;
    }
    // The removable flag alone makes a disk external, whatever its bus. Disk 5 sits at index 0
    // here, so disks must be found by their number, not their position.
    EXPECT_TRUE(chosen_results_folder(std::vector{physical_disk(5, {}, "NVMe", true)}, "/x", std::vector<std::uint32_t>{5})
                    .on_external_disk);
}

TEST(FolderOnDisk, ByDiskNumberOrByTheSourcesOwnMounts) {
    qvproto::DiskRecord source;
    source.volumes.push_back({std::string("E:\\"), "ntfs", "", 0, 0});
    source.volumes.push_back({std::string("/media/src"), "ext4", "", 0, 0});
    source.volumes.push_back({std::string("[SWAP]"), "swap", "", 0, 0});
    source.volumes.push_back({std::nullopt, "", "", 0, 0});
    const std::vector<std::uint32_t> on_two{2}, unknown{};
    // With no source record, only the disk numbers can decide, and an unknown source number
    // matches nothing.
    EXPECT_TRUE(folder_on_disk("/anywhere", on_two, 2, nullptr));
    EXPECT_FALSE(folder_on_disk("/anywhere", on_two, 3, nullptr));
    EXPECT_FALSE(folder_on_disk("/anywhere", on_two, std::nullopt, nullptr));
    // An empty number list leaves the decision to the source's mounts. Paths are normalised first:
    // letter case of the drive and the `\\?\` prefix don't count, and `/media/other/../src/x`
    // becomes `/media/src/x`.
    for (const char* path : {"E:\\results", "e:\\", "\\\\?\\E:\\r", "/media/src", "/media/src/a/../b",
                             "/media/other/../src/x"})
        EXPECT_TRUE(folder_on_disk(path, unknown, 2, &source)) << path;
    // A match needs whole path components, so `/media/srcx` is outside, as is the parent `/media`.
    // `/media/src/../x` resolves to `/media/x` and leaves the mount.
    for (const char* path : {"F:\\results", "/media/srcx", "/media", "[SWAP]/x", "/media/src/../x"})
        EXPECT_FALSE(folder_on_disk(path, unknown, 2, &source)) << path;
}

TEST(DiskNumberOf, ReadsTheNumberAfterThePrefix) {
    EXPECT_EQ(disk_number_of("PhysicalDrive3"), 3u);
    // One plus sign before the digits is accepted; a second one, as in the list below, is not.
    EXPECT_EQ(disk_number_of("PhysicalDrive+12"), 12u);
    EXPECT_EQ(disk_number_of("PhysicalDrivePhysicalDrive4"), 4u);
    // The whole remainder must be a number that fits 32 bits: 4294967296 is one more than the
    // largest such value. The prefix is matched with its exact letter case.
    for (const char* bad : {"PhysicalDrive", "PhysicalDrive-1", "PhysicalDrive1a", "physicaldrive1",
                            "PhysicalDrive4294967296", "PhysicalDrive++1"})
        EXPECT_EQ(disk_number_of(bad), std::nullopt) << bad;
}

TEST(VolumeLetterText, TheMountPathOfTheNamedVolume) {
    const std::vector<qvwin::PhysicalDisk> disks{
        physical_disk(0, {volume("\\\\?\\Volume{ab}\\", "E:\\", 0), volume("/dev/sdb1", "/media/data/", 0),
                 volume("/dev/sdb2", std::nullopt, 0), volume("/dev/sdb3", "/", 0)}),
    };
    // The volume name matches despite different letter case and a missing final backslash.
    EXPECT_EQ(volume_letter_text(disks, "\\\\?\\volume{AB}"), "E:");
    EXPECT_EQ(volume_letter_text(disks, "/dev/sdb1"), "/media/data");
    // Trailing separators are cut from the other mounts, but the root must keep its only character
    // or the text would be empty.
    EXPECT_EQ(volume_letter_text(disks, "/dev/sdb3"), "/");
    // A volume without a mount and one that isn't listed give the same general wording, so a
    // message never has a gap.
    EXPECT_EQ(volume_letter_text(disks, "/dev/sdb2"), "这块盘");
    EXPECT_EQ(volume_letter_text(disks, "/dev/sdz1"), "这块盘");
}

// A refusal shown again after a change of language says its sizes in that language too.
TEST(ScanRoomRefusal, ItsSizesFollowTheLanguageItIsShownIn) {
    // `current_language` is shared state that outlasts this test, so the guard has to exist before
    // the first assignment.
    LanguageGuard guard;
    current_language = 0;
    const auto refusal = scan_room_refusal(500, 1'000'000);
    ASSERT_TRUE(refusal);
    // Confirms that the Chinese unit is there to begin with; otherwise its absence in the loop
    // would prove nothing.
    ASSERT_NE(refusal->text().find("500 字节"), std::string::npos) << refusal->text();
    // The same refusal object is asked again after each switch. Had it stored the size as finished
    // text when created, 字节 would still appear inside the German or English sentence.
    for (const auto& [code, size] : {std::pair{"de", "500 Byte"}, std::pair{"en", "500 bytes"}}) {
        current_language = static_cast<unsigned>(*language_index_for_code(code));
        const std::string text = refusal->text();
        EXPECT_NE(text.find(size), std::string::npos) << code << ": " << text;
        EXPECT_EQ(text.find("字节"), std::string::npos) << code << ": " << text;
    }
}

}  // namespace
}  // namespace apps
