// A check reads the records once for every phase that only counts what they hold; a verbose check,
// like a repair, reads them phase by phase. On a damaged volume both must count alike.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "guest/ntfsmend/attribute_walk.hpp"
#include "guest/ntfsmend/ntfs_bytes.hpp"
#include "ntfs_test_image.hpp"

namespace ntfsmend_test {
namespace {

using namespace ntfsmend;

// The counting phases' figures, in the order they print them.
std::vector<std::string> counts_of(const std::string& output) {
  static const std::regex figures(
      "Records scanned: \\d+|Unique security IDs in use: \\d+|Maximum security ID: \\d+|"
      "orphaned security descriptors: \\d+|Found \\d+ security ID references \\(max ID: \\d+\\)|"
      "Valid security IDs in use: \\d+|Scanned \\d+ records, marked \\d+ clusters|Total mismatches: \\d+|"
      "\\d+ MFT records unreadable, \\d+ records in use but free|Found \\d+ sparse files|Issues found: \\d+");
  std::vector<std::string> out;
  for (std::sregex_iterator it(output.begin(), output.end(), figures), end; it != end; ++it) out.push_back(it->str());
  return out;
}

TEST(SharedRecordPass, ACheckCountsAsAVerboseCheckDoes) {
  if (!volume_tools_present()) GTEST_SKIP() << "mkntfs is not installed";
  TestVolume v;
  const uint64_t alpha = v.record_named("alpha.txt"), beta = v.record_named("beta.txt"),
                 child = v.record_named("child.txt");
  ASSERT_NE(alpha * beta * child, 0u);
  v.set_bit_of(0, alpha, false, attr_bitmap);  // in use, free in the $MFT bitmap
  v.patch(v.mft_offset() + beta * v.record_size(), {'B', 'A', 'A', 'D'});  // unreadable
  v.edit_mft_record(child, [](uint8_t* r, uint32_t size) {
    uint8_t* data = find_attribute(r, size, attr_data, true, 0);
    ASSERT_NE(data, nullptr);
    put_u16(data + 0x0C, static_cast<uint16_t>(get_u16(data + 0x0C) | attr_flag_sparse));
    put_u64(data + 0x28, 0);  // allocated less than its data
  });

  const std::string args = "-n --fix-mft --rebuild-index --sd-cleanup --rebuild-bitmap --fix-sparse ";
  ToolResult shared = run_tool(args + v.path());
  ToolResult verbose = run_tool("-v " + args + v.path());
  EXPECT_EQ(shared.exit_code, 1) << shared.output;
  EXPECT_EQ(verbose.exit_code, shared.exit_code) << verbose.output;
  const std::vector<std::string> counts = counts_of(shared.output);
  ASSERT_EQ(counts.size(), 11u) << shared.output;
  EXPECT_EQ(counts, counts_of(verbose.output)) << shared.output << "\n---- verbose:\n" << verbose.output;
  // The damage shows in the figures: the unreadable and the unlisted record, and the sparse file.
  EXPECT_NE(shared.output.find("1 MFT records unreadable, 1 records in use but free"), std::string::npos);
  EXPECT_NE(shared.output.find("Found 1 sparse files"), std::string::npos);
}

}  // namespace
}  // namespace ntfsmend_test
