// Block-device attributes read from sysfs.
#include <gtest/gtest.h>

#include <cerrno>

#include "guest/agent/devices/block_devices.hpp"

namespace vellumd {
namespace {

TEST(BlockAttributes, AMissingDeviceReadsAsEmptyText) {
    char attr[64];
    EXPECT_EQ(read_block_attr("no-such-device-kv", "serial", attr, sizeof attr), ENOENT);
    EXPECT_STREQ(attr, "");
}

}  // namespace
}  // namespace vellumd
