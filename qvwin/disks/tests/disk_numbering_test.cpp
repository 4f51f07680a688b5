// Disk numbers on a made-up machine: stable while a disk is present, one number per device,
// and the system disk found by device whenever it is asked for.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "qvwin/disks/disk_enum.hpp"
#include "qvwin/disks/raw_disk.hpp"
#include "qvwin/disks/tests/fake_machine.hpp"

namespace qvwin {
namespace {

namespace fs = std::filesystem;

std::map<std::uint32_t, std::string> numbering() {
    std::map<std::uint32_t, std::string> out;
    for (const auto& d : list_physical_disks()) out[d.number] = block_name_of_disk(d.number).value_or("image");
    return out;
}

using Numbers = std::map<std::uint32_t, std::string>;

TEST(DiskNumbering, ADiskKeepsItsNumberWhileItIsPresent) {
    testing::TempHostRoot host;
    testing::FakeMachine machine;
    testing::RealDisksShown shown;
    machine.plug("sda", "8:0");
    machine.plug("sdb", "8:16", {{"sdb1", "8:17"}});
    machine.set_mounts({"8:17 / / rw,relatime - ext4 /dev/sdb1 rw"});
    EXPECT_EQ(numbering(), (Numbers{{0, "sda"}, {1, "sdb"}}));
    EXPECT_EQ(system_disk_numbers(), std::vector<std::uint32_t>{1});

    // A lower disk goes, a new one comes: the system disk stays where it was.
    machine.unplug("sda");
    EXPECT_EQ(numbering(), (Numbers{{1, "sdb"}}));
    EXPECT_EQ(system_disk_numbers(), std::vector<std::uint32_t>{1});
    machine.plug("sdc", "8:32");
    machine.plug("sda", "8:0");
    EXPECT_EQ(numbering(), (Numbers{{0, "sda"}, {1, "sdb"}, {2, "sdc"}}));

    // A listed disk takes a free number; a link to a number in use waits until it is free.
    fs::create_directories(host.path() / "disks");
    testing::make_sparse(host.path() / "a.img", 1 << 20);
    testing::make_sparse(host.path() / "b.img", 1 << 20);
    fs::create_symlink(host.path() / "a.img", host.path() / "disks" / "disk1");
    fs::create_symlink(host.path() / "b.img", host.path() / "disks" / "disk5");
    EXPECT_EQ(numbering(), (Numbers{{0, "sda"}, {1, "sdb"}, {2, "sdc"}, {5, "image"}}));
    EXPECT_EQ(system_disk_numbers(), std::vector<std::uint32_t>{1});
    machine.unplug("sda");
    machine.plug("sdd", "8:48");
    EXPECT_EQ(numbering(), (Numbers{{0, "sdd"}, {1, "sdb"}, {2, "sdc"}, {5, "image"}}));
}

TEST(DiskNumbering, ADeviceReachedTwiceIsListedOnce) {
    if (!testing::can_use_loop_devices()) GTEST_SKIP() << "needs root and loop devices";
    testing::TempHostRoot host;
    testing::make_sparse(host.path() / "sda.img", 1 << 20);
    testing::LoopDevice loop(host.path() / "sda.img");
    ASSERT_TRUE(loop.ok()) << "losetup failed";
    struct stat st;
    ASSERT_EQ(::stat(loop.device().c_str(), &st), 0);
    // The made-up machine's disk "sda" is that loop device.
    testing::FakeMachine machine;
    testing::RealDisksShown shown;
    machine.plug("sda", fmt::format("{}:{}", major(st.st_rdev), minor(st.st_rdev)), {{"sda1", "259:77"}});
    machine.set_mounts({"259:77 / / rw - ext4 /dev/sda1 rw"});
    fs::create_directories(host.path() / "disks");
    // Listed before the machine's disk was first seen: the link's number.
    fs::create_symlink(loop.device(), host.path() / "disks" / "disk4");
    fs::create_symlink(loop.device(), host.path() / "disks" / "disk6");
    EXPECT_EQ(numbering(), (Numbers{{4, "sda"}}));
    EXPECT_EQ(system_disk_numbers(), std::vector<std::uint32_t>{4});
    fs::remove(host.path() / "disks" / "disk4");
    fs::remove(host.path() / "disks" / "disk6");
    EXPECT_EQ(numbering(), (Numbers{{0, "sda"}}));
    // Seen first as the machine's disk: it stays there.
    fs::create_symlink(loop.device(), host.path() / "disks" / "disk3");
    EXPECT_EQ(numbering(), (Numbers{{0, "sda"}}));
    EXPECT_EQ(system_disk_numbers(), std::vector<std::uint32_t>{0});
}

}  // namespace
}  // namespace qvwin
