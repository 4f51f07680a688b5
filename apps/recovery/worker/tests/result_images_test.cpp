// Result image names: made from a source label, and read back from the results folder.
#include <gtest/gtest.h>

#include "apps/common/tests/language_guard.hpp"
#include "apps/recovery/worker/result_images.hpp"

namespace apps {
namespace {

// Display names and captions are compared in Chinese, so language 0 is set before each test.
class ResultImages : public ::testing::Test {
  protected:
    LanguageGuard guard;
    void SetUp() override { current_language = 0; }
};

TEST_F(ResultImages, LabelsBecomeSafeFileNames) {
    // Colon and both slashes become dashes, while other characters a Windows file name cannot hold
    // become underscores.
    EXPECT_EQ(result_label("C:\\a/b"), "C--a-b");
    EXPECT_EQ(result_label("Disk <1>?"), "Disk _1__");
    // NUL is a reserved device name on Windows in any case, so a prefix makes it an ordinary name.
    EXPECT_EQ(result_label("nul"), "_nul");
    EXPECT_EQ(result_image_name("D-1", "undelete", "20260102T030405"),
              "D-1-undelete-20260102T030405.img");
}

TEST_F(ResultImages, NamesReadBack) {
    // The label has a dash of its own, so mode and timestamp are the last two pieces and the rest
    // is the label.
    auto undelete = read_result_entry("/r/Kestrelvane Recovery/D-1-undelete-20260102T030405.img");
    ASSERT_TRUE(undelete);
    EXPECT_EQ(undelete->mode, "undelete");
    EXPECT_EQ(undelete->timestamp, "20260102T030405");
    EXPECT_EQ(undelete->display_name, "从 D-1 找回的删除文件");
    EXPECT_EQ(undelete->caption, "2026/1/2 03:04 · 找回误删");
    EXPECT_EQ(undelete->path, "/r/Kestrelvane Recovery/D-1-undelete-20260102T030405.img");

    // A timestamp of another shape does not refuse the file; the caption shows it as it stands.
    auto carve = read_result_entry("x-carve-abc.img");
    ASSERT_TRUE(carve);
    EXPECT_EQ(carve->display_name, "从 x 深度扫描找到的文件");
    EXPECT_EQ(carve->caption, "abc · 深度扫描");
    EXPECT_TRUE(read_result_entry("x-carve-20260102T030405.IMG"));

    // In turn: an unknown mode, another ending, no label before the mode, and a map file.
    for (const char* not_result : {"x-preview-20260102T030405.img", "x-carve-20260102T030405.IMG.bak",
                                   "carve-20260102T030405.img", "x-image.map"})
        EXPECT_FALSE(read_result_entry(not_result)) << not_result;
}

}  // namespace
}  // namespace apps
