// The export on real file systems: a target that ignores case, and a copy interrupted before
// the kernel wrote its pages out.
#include <set>
#include <string_view>

#include "export_fixture.hpp"

namespace apps::testing {
namespace {

constexpr std::uint64_t kMebibyte = 1048576;
constexpr std::size_t kBlock = 1024;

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

TEST_F(ExportOnDisk, ProgressIsJournaledOnlyOnceItIsOnTheDisk) {
    if (!qvwin::testing::enter_private_mount_namespace() || !qvwin::testing::can_use_loop_devices() ||
        !qvwin::testing::have_tool("mkfs.ext2"))
        GTEST_SKIP() << "needs root, loop devices and mkfs.ext2";
    std::string bytes = pattern_bytes(4 * kMebibyte, 7);
    struct Case {
        const char* name;
        std::function<void()> interrupt;
    };
    std::vector<Case> cases = {
        {"stop", [&] {
             source.on_read = [&](std::string_view, std::uint64_t offset) {
                 if (offset == 2 * kMebibyte) cancel->store(true);
             };
         }},
        {"pause", [&] { source.faults = {{"/vol/f.bin", 3 * kMebibyte, 1, kReadDeviceBusy}}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cancel->store(false);
        source = ScriptedSource();
        source.files = {{"/vol/f.bin", {bytes}}};
        c.interrupt();
        // The image's pages change only when the file system on it writes its own out.
        std::filesystem::path image = dir.path() / (std::string(c.name) + ".img");
        qvwin::testing::make_sparse(image, 32 * kMebibyte);
        ASSERT_EQ(qvwin::testing::run("mkfs.ext2 -q -F " + image.string()), 0);
        qvwin::testing::LoopDevice loop(image);
        ASSERT_TRUE(loop.ok());
        target = dir.path() / c.name;
        qvwin::testing::Mount volume(loop.device(), target);
        ASSERT_TRUE(volume.ok());
        (void)run({"/vol"});

        std::uint64_t journaled = 0;
        auto parsed = qvproto::parse_json(journal());
        ASSERT_TRUE(parsed);
        const auto* records = qvproto::object_get(*parsed, "records")->as_object();
        ASSERT_EQ(records->size(), 1u);
        journaled = record_from_json(records->front().first, records->front().second)->bytes_copied;
        EXPECT_EQ(journaled, 3 * kMebibyte);
        std::string on_disk = read_text(image);
        std::set<std::string_view> blocks;
        for (std::size_t at = 0; at + kBlock <= on_disk.size(); at += kBlock)
            blocks.insert(std::string_view(on_disk).substr(at, kBlock));
        std::size_t missing = 0;
        for (std::size_t at = 0; at < journaled; at += kBlock)
            missing += !blocks.contains(std::string_view(bytes).substr(at, kBlock));
        EXPECT_EQ(missing, 0u) << "of " << journaled / kBlock << " journaled blocks";
    }
}

}  // namespace
}  // namespace apps::testing
