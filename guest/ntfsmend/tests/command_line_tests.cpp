// The command line as the guest agent and a user meet it: exit codes and the lines that explain them.
#include <gtest/gtest.h>

#include <unistd.h>

#include "ntfs_test_image.hpp"

namespace ntfsmend_test {
namespace {

// Each row pairs an argument line with its exit code and a piece of the output: asking for help
// wins over the other switches and exits 0, while refused arguments or devices exit 8.
TEST(CommandLine, RefusalsAndHelp) {
  struct Case {
    std::string args;
    int exit_code;
    const char* says;
  };
  const Case cases[] = {
      {"-y -h -n", 0, "Usage: ntfsmend [options] <device>"},
      {"-n", 8, "Error: No device specified."},
      {"-x /dev/null", 8, "Unknown option: -x"},
      {"--undo-file", 8, "Unknown option: --undo-file"},
      {"--undo u.undo --repair /dev/null", 8, "Error: --undo cannot be combined with checks or repairs."},
      {"--undo u.undo -n /dev/null", 8, "Error: --undo cannot be combined with checks or repairs."},
      {"--undo u.undo --trim /dev/null", 8, "Error: --undo cannot be combined with checks or repairs."},
      {"--undo u.undo --undo-file v.undo /dev/null", 8, "Error: --undo cannot be combined with checks or repairs."},
      {"-n /nonexistent/volume.img", 8, "Note: This tool requires root privileges"},
  };
  for (const Case& c : cases) {
    ToolResult r = run_tool(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args << "\n" << r.output;
    // Only a substring is sought, so other output around the message does not matter.
    EXPECT_NE(r.output.find(c.says), std::string::npos) << c.args << "\n" << r.output;
  }
}

TEST(CommandLine, DryRunWinsAndWritesNothing) {
  if (!volume_tools_present()) GTEST_SKIP() << "mkntfs is not installed";
  TestVolume v;
  // The whole image is kept, so even a single changed byte shows in the comparisons below.
  const auto before = v.bytes();
  const std::string undo = v.file("never.undo");
  ToolResult r = run_tool("-n -y --undo-file " + undo + " " + v.path());
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("=== DRY RUN MODE - NO CHANGES WILL BE MADE ==="), std::string::npos) << r.output;
  // access returns 0 when the file exists, so any other result means that no undo file was made.
  EXPECT_NE(access(undo.c_str(), F_OK), 0) << "a dry run created the undo file";
  // Comparing inside EXPECT_TRUE keeps a failure from printing image bytes.
  EXPECT_TRUE(v.bytes() == before);

  ToolResult plain = run_tool(v.path());  // scan mode: phase 1 and the summary only
  EXPECT_EQ(plain.exit_code, 0) << plain.output;
  EXPECT_EQ(plain.output.find("2.1 Self-Located MFT Check"), std::string::npos) << plain.output;
  EXPECT_TRUE(v.bytes() == before);

  // With -y and no -n this run may write, so it comes last, after the byte comparisons and the
  // test that the undo file is absent.
  ToolResult trim = run_tool("-y --trim --undo-file " + undo + " " + v.path());
  EXPECT_NE(trim.output.find("Note: --trim is ignored with --undo-file."), std::string::npos) << trim.output;
  EXPECT_EQ(trim.output.find("Free Space TRIM"), std::string::npos) << trim.output;
}

}  // namespace
}  // namespace ntfsmend_test
