// The names of a device standing in for /dev/nbd<index>: the rest of the agent sees only the nbd
// names, whether a loop device (partitions "p<k>") or a virtio disk (partitions "<k>") stands in.
#include <gtest/gtest.h>

#include <string>

#include "guest/agent/devices/block_devices.hpp"

namespace vellumd {
namespace {

std::string sysfs_name(const char* name) {
    char out[kDeviceNameSize];
    sysfs_name_of(name, out);
    return out;
}

std::string agent_name(const char* name) {
    char out[kDeviceNameSize];
    agent_name_of(name, out);
    return out;
}

TEST(StandInNames, EachStandInCarriesTheNbdNamesAndHidesTheDriversOwn) {
    set_nbd_stand_in(2, "vdb");
    set_nbd_stand_in(3, "loop7");
    const struct {
        const char* agent;
        const char* sysfs;
    } pairs[] = {
        {"nbd2", "vdb"}, {"nbd2p1", "vdb1"}, {"nbd2p12", "vdb12"}, {"nbd3", "loop7"}, {"nbd3p2", "loop7p2"},
    };
    for (const auto& pair : pairs) {
        EXPECT_EQ(sysfs_name(pair.agent), pair.sysfs) << pair.agent;
        EXPECT_EQ(agent_name(pair.sysfs), pair.agent) << pair.sysfs;
    }
    // The kernel driver's own devices of those indexes are not shown; others keep their names.
    for (const char* hidden : {"nbd2", "nbd2p1", "nbd3"}) EXPECT_EQ(agent_name(hidden), "") << hidden;
    for (const char* kept : {"vdba", "vdc1", "nbd4", "loop71", "sda1"}) EXPECT_EQ(agent_name(kept), kept) << kept;
    set_nbd_stand_in(2, "");
    set_nbd_stand_in(3, "");
    EXPECT_EQ(agent_name("nbd2"), "nbd2");
    EXPECT_EQ(agent_name("vdb1"), "vdb1");
    EXPECT_EQ(sysfs_name("nbd2p1"), "nbd2p1");
}

}  // namespace
}  // namespace vellumd
