/*
 * Fixes the JSON layout of the drive, rescue and disk records, the reading of client details, and
 * the free space figures for XFS and ext volumes. Each record is filled in directly, turned into
 * JSON and compared by member names or whole text, so a renamed, moved or newly added member shows
 * up as a failure. The space functions are plain arithmetic, tested at their edges: rounding, caps
 * and sums that would overflow.
 */
#include <gtest/gtest.h>

#include "qvproto/records.hpp"

namespace qvproto {
namespace {

// Keeps the order in which members were added, which is what the layout tests compare. The value
// must be an object, as the pointer is used unchecked.
std::vector<std::string> member_names(const JsonValue& object) {
    std::vector<std::string> names;
    for (const auto& member : *object.as_object()) names.push_back(member.first);
    return names;
}

TEST(Records, DriveMembersInOrderWithOptionalOnesLeftOut) {
    DriveRecord drive;
    drive.id = "d1";
    drive.owner.bundle_id = "app";
    drive.write_errors = 3;
    // Empty text and false values are still written; only the finder path and the read-only
    // reason, both unset here, are left out.
    EXPECT_EQ(member_names(drive_record_to_json(drive)),
              (std::vector<std::string>{"id", "diskPath", "owner", "state", "readOnly", "guestDevice", "guestPath",
                                        "fileSystem", "label", "detail", "dirty", "writeErrors"}));
    drive.readonly_reason = "dirty log";
    auto names = member_names(drive_record_to_json(drive));
    // Nine members come before the optional ones, so the reason takes index 9 until the finder
    // path is set and moves it to 10.
    EXPECT_EQ(names[9], "readonlyReason");
    drive.finder_path = "E:\\";
    names = member_names(drive_record_to_json(drive));
    EXPECT_EQ(names[9], "finderPath");
    EXPECT_EQ(names[10], "readonlyReason");
    // Inside the raw string the two backslashes are the JSON escape of the single one in the path.
    EXPECT_EQ(write_json(drive_record_to_json(drive)),
              R"({"id":"d1","diskPath":"","owner":{"bundleID":"app","displayName":"","version":"","edition":""},)"
              R"("state":"","readOnly":false,"guestDevice":"","guestPath":"","fileSystem":"","label":"",)"
              R"("finderPath":"E:\\","readonlyReason":"dirty log","detail":"","dirty":false,"writeErrors":3})");
}

TEST(Records, RescueAndDiskLayouts) {
    // The values are given by position, so a reordered field would shift them. The unset one
    // before the finder path adds no member.
    RescueRecord rescue{"r1", {"app", "App", "1", "rescue"}, {"disk2", "disk3"}, "running", "/share", std::nullopt,
                       "F:\\"};
    EXPECT_EQ(write_json(rescue_record_to_json(rescue)),
              R"({"id":"r1","owner":{"bundleID":"app","displayName":"App","version":"1","edition":"rescue"},)"
              R"("sources":["disk2","disk3"],"state":"running","hostSharePath":"/share","finderPath":"F:\\"})");

    DiskRecord disk;
    // 2^40 is exact as a double, so the size is written in full without rounding.
    disk.size_bytes = 1ULL << 40;
    disk.drive_id = "d2";
    // The unset first field is missing from the volume's JSON instead of being written as null.
    disk.volumes.push_back({std::nullopt, "NTFS", "Data", 100, 50});
    disk.partitions.push_back({1048576, 100, "ntfs", "Data", "u"});
    const JsonValue json = disk_record_to_json(disk);
    EXPECT_EQ(member_names(json),
              (std::vector<std::string>{"bsdName", "diskPath", "wholeDisk", "name", "fileSystem", "sizeBytes",
                                        "deviceModel", "volumeUUID", "holder", "holderName", "driveID", "detail",
                                        "busType", "removable", "ejected", "volumes", "partitions"}));
    EXPECT_EQ(write_json(*object_get(json, "sizeBytes")), "1099511627776");
    EXPECT_EQ(write_json(*object_get(json, "volumes")),
              R"([{"fileSystem":"NTFS","label":"Data","sizeBytes":100,"freeBytes":50}])");
    EXPECT_EQ(write_json(*object_get(json, "partitions")),
              R"([{"offset":1048576,"sizeBytes":100,"fileSystem":"ntfs","label":"Data","uuid":"u"}])");
}

TEST(Records, ReadClientInfo) {
    auto only_id = read_client_info(*parse_json(R"({"bundleID":"x","extra":1})"));
    ASSERT_TRUE(only_id);
    EXPECT_EQ(only_id->bundle_id, "x");
    // The joined text is empty only if all three are, so absent optional members read as empty
    // text. The unknown member is ignored.
    EXPECT_EQ(only_id->display_name + only_id->version + only_id->edition, "");
    EXPECT_EQ(read_client_info(*parse_json("{}")).error(), "missing bundleID");
    // A number in place of the text is reported just like an absent member.
    EXPECT_EQ(read_client_info(*parse_json(R"({"bundleID":5})")).error(), "missing bundleID");
    EXPECT_TRUE(is_recovery_edition("recovery"));
    EXPECT_TRUE(is_recovery_edition("rescue"));
    // The match is exact: neither another case nor a trailing space is forgiven.
    EXPECT_FALSE(is_recovery_edition("Recovery"));
    EXPECT_FALSE(is_recovery_edition("rescue "));
}

// The estimate comes in units of 4096 bytes. Less than one unit reserves nothing, a volume of four
// units is reserved whole, and 1 GiB reserves 13276 units, about 54 MB.
TEST(FreeSpace, XfsReservedEstimate) {
    EXPECT_EQ(xfs_reserved_estimate(4095), 0u);
    EXPECT_EQ(xfs_reserved_estimate(16384), 16384u);
    EXPECT_EQ(xfs_reserved_estimate(1ULL << 30), 13276u * 4096);
    EXPECT_LE(xfs_reserved_estimate(~0ULL), ~0ULL);
}

// The file system name ignores case but must match whole, so "xfs2" is left alone, as is
// everything when the flag is false. The last argument is the reserve, with the estimate standing
// in when it is unset.
TEST(FreeSpace, XfsUsableFree) {
    const std::uint64_t gib = 1ULL << 30;
    EXPECT_EQ(xfs_usable_free(gib, gib / 2, "XFS", true, std::nullopt),
              std::make_pair(gib, gib / 2 - xfs_reserved_estimate(gib)));
    EXPECT_EQ(xfs_usable_free(gib, gib / 2, "xfs", false, std::nullopt).second, gib / 2);
    EXPECT_EQ(xfs_usable_free(gib, gib / 2, "xfs2", true, std::nullopt).second, gib / 2);
    // Free space is first capped at the total and then loses the reserve: 2 GiB becomes 1 GiB,
    // less 100.
    EXPECT_EQ(xfs_usable_free(gib, 2 * gib, "xfs", true, 100).second, gib - 100);
    // A reserve larger than the free space gives zero instead of wrapping round to a huge number.
    EXPECT_EQ(xfs_usable_free(gib, 10, "xfs", true, 100).second, 0u);
    // A reserve as large as the whole volume is not used, and the estimate takes its place.
    EXPECT_EQ(xfs_usable_free(gib, gib / 2, "xfs", true, gib).second, gib / 2 - xfs_reserved_estimate(gib));
}

// For ext volumes the figure goes up instead: 50 free becomes 55. It is capped at the total, so 99
// gives 100 and not 104. A volume with nothing free stays at zero, and other file systems keep
// their figure.
TEST(FreeSpace, ExtUsableFree) {
    EXPECT_EQ(ext_usable_free(100, 50, std::nullopt, "EXT4", 5), 55u);
    EXPECT_EQ(ext_usable_free(100, 0, std::nullopt, "EXT4", 5), 0u);
    EXPECT_EQ(ext_usable_free(100, 50, 120, "ext4", 5), 100u);
    EXPECT_EQ(ext_usable_free(100, 99, std::nullopt, "ext3", 5), 100u);
    EXPECT_EQ(ext_usable_free(100, 50, 120, "ntfs", 5), 50u);
    // The sum would pass 2^64 and wrap to a small number, so the cap has to hold without relying
    // on it.
    EXPECT_EQ(ext_usable_free(~0ULL, ~0ULL - 1, std::nullopt, "ext2", 5), ~0ULL);
}

}  // namespace
}  // namespace qvproto
