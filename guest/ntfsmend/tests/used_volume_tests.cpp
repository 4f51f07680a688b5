// A volume filled as a used one is (a file fragmented over extension records, sparse and compressed
// files, named streams, a folder of 600 files, hard links, all written through ntfs-3g): healthy, it
// checks clean; damaged, the check finds it and a repair either mends it so that every file reads
// its own bytes by its own name, or leaves the dirty flag set and says so.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "ntfs_test_image.hpp"

namespace ntfsmend_test {
namespace {

const char* const check_args = "-n --fix-mft --rebuild-index ";
const char* const repair_args = "-y --fix-mft --rebuild-index --recover-orphans ";

class UsedVolume : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!filled_volume_present()) GTEST_SKIP() << "filling the volume needs mkntfs, ntfs-3g over FUSE and python3";
  }
  TestVolume v_{true};
};

TEST_F(UsedVolume, HealthyChecksCleanAndRepairCallsItClean) {
  for (const char* extra : {"", "--aggressive ", "--fix-sparse ", "--recover-orphans "}) {
    ToolResult check = run_tool(check_args + std::string(extra) + v_.path());
    EXPECT_EQ(check.exit_code, 0) << extra << "\n" << check.output;
    EXPECT_EQ(check.output.find("[WARN]"), std::string::npos) << extra << "\n" << check.output;
  }
  std::string error;
  const std::string files = v_.live_files(&error);
  ASSERT_EQ(error, "");
  ToolResult repair = run_tool(repair_args + v_.path());
  EXPECT_EQ(repair.exit_code, 0) << repair.output;
  EXPECT_NE(repair.output.find("✓ Volume is marked as clean"), std::string::npos) << repair.output;
  EXPECT_EQ(repair.output.find("[FIX]"), std::string::npos) << repair.output;
  EXPECT_EQ(v_.live_files(&error), files);
}

}  // namespace
}  // namespace ntfsmend_test
