// The export on real file systems: a target that ignores case.
#include <string_view>

#include "export_fixture.hpp"

namespace apps::testing {
namespace {

constexpr std::uint64_t kMebibyte = 1048576;

class ExportOnDisk : public ExportTest {};

TEST_F(ExportOnDisk, NamesAnNtfsTargetTakesForOneKeepFilesOfTheirOwn) {
    if (!qvwin::testing::enter_private_mount_namespace() || !qvwin::testing::have_tool("mkntfs") ||
        !qvwin::testing::have_tool("mount.lowntfs-3g") || !std::filesystem::exists("/dev/fuse"))
        GTEST_SKIP() << "needs root, FUSE, mkntfs and lowntfs-3g";
    std::filesystem::path image = dir.path() / "ntfs.img";
    qvwin::testing::make_sparse(image, 16 * kMebibyte);
    ASSERT_EQ(qvwin::testing::run("mkntfs -F -Q -q " + image.string()), 0);
    target = dir.path() / "ntfs";
    qvwin::testing::Mount volume("-t lowntfs-3g " + image.string(), target, "ignore_case");
    ASSERT_TRUE(volume.ok());
    // Upper and lower case with a final sigma, and a folder named as the export's own.
    source.files = {{"/data/\u039a\u039f\u03a3\u039c\u039f\u03a3.txt", {"upper"}},
                    {"/data/\u03ba\u03bf\u03c3\u03bc\u03bf\u03c3.txt", {"lower"}},
                    {"/data/.KESTRELVANE-EXPORT/journal.json", {"the source's own"}}};
    auto summary = run({"/data/\u039a\u039f\u03a3\u039c\u039f\u03a3.txt",
                        "/data/\u03ba\u03bf\u03c3\u03bc\u03bf\u03c3.txt", "/data/.KESTRELVANE-EXPORT"});
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->copied_count, 3u);
    EXPECT_EQ(local("\u039a\u039f\u03a3\u039c\u039f\u03a3.txt"), "upper");
    EXPECT_EQ(local("\u03ba\u03bf\u03c3\u03bc\u03bf\u03c3 (1).txt"), "lower");
    EXPECT_EQ(local(".KESTRELVANE-EXPORT (1)/journal.json"), "the source's own");
    EXPECT_TRUE(journal().starts_with("{\"version\":1,"));
}

}  // namespace
}  // namespace apps::testing
