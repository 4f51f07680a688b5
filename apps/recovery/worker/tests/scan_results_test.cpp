// Opening a result image without the guest: the attached device from the reply, the counting of
// what the result holds, and the page's texts.
#include <gtest/gtest.h>

#include <map>

#include "apps/common/tests/language_guard.hpp"
#include "apps/recovery/worker/scan_results.hpp"

namespace apps {
namespace {

// Checks what the results page works out from guest replies: the device an image was attached to,
// the files and bytes a result holds, their split into categories, the rows of the root view and
// the closing messages. Folder listings come from lister, an in-memory tree, so the counting runs
// without a guest and a missing folder acts as a failed listing. Counts feed the later steps:
// count_result_files fills a ResultCount, which category_counts and result_root_rows then read.
// The language is set to 0 for the Chinese texts.
class ScanResults : public ::testing::Test {
  protected:
    LanguageGuard guard;
    void SetUp() override { current_language = 0; }
};

DirEntry found_file(std::string path, std::uint64_t size) {
    DirEntry e;
    // The name has to be taken before the path is moved away on the next line. A path without a
    // slash would become the name as a whole, since npos + 1 is 0.
    e.name = path.substr(path.rfind('/') + 1);
    e.path = std::move(path);
    e.size = size;
    return e;
}
DirEntry found_folder(std::string path) {
    DirEntry e = found_file(std::move(path), 0);
    e.is_dir = true;
    return e;
}

// A guest tree of folders; listing a folder it lacks fails.
FolderLister lister(std::map<std::string, std::vector<DirEntry>> tree, int* calls = nullptr) {
    // The lambda owns the tree but only points at the counter, so the counter has to outlive the
    // lister.
    return [tree = std::move(tree), calls](std::string_view path)
               -> std::expected<std::vector<DirEntry>, std::string> {
        // Counted before the lookup, so failed listings count too.
        if (calls != nullptr) ++*calls;
        auto it = tree.find(std::string(path));
        if (it == tree.end()) return std::unexpected("list " + std::string(path) + " failed");
        return it->second;
    };
}

TEST_F(ScanResults, DeviceOfTheAttachedImage) {
    const std::string mine = "/run/kestrelvane/host-share/Kestrelvane Recovery/a.img";
    struct Case {
        std::string body;
        std::optional<std::string> device;
    };
    // A line whose path is the wanted one wins over earlier lines, and a device listed with
    // another path is never taken. A device given without a path is accepted, as with loop5; in
    // the fourth case the matching line has no device, so loop6 from the line without a path is
    // used.
    const Case cases[] = {
        {"kind=image&device=/dev/loop3&path=/x/b.img\nkind=image&device=/dev/loop4&path=" + mine + "\n",
         "/dev/loop4"},
        {"kind=image&device=/dev/loop3&path=/x/b.img\r\n", std::nullopt},
        {"message=attached&device=/dev/loop5", "/dev/loop5"},
        {"kind=image&path=" + mine + "\nkind=image&device=/dev/loop6\n", "/dev/loop6"},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(result_image_device(c.body, mine), c.device) << c.body;
}

TEST_F(ScanResults, UndeleteWalkStopsAt20000Files) {
    std::vector<DirEntry> many;
    for (int i = 0; i < 15000; ++i) many.push_back(found_file("/m/a/f" + std::to_string(i), 1));
    std::vector<DirEntry> more = many;
    // Character 3 is the folder letter: "/m/a/f0" becomes "/m/b/f0", which gives the second folder
    // 15000 files of its own.
    for (DirEntry& e : more) e.path.replace(3, 1, "b");
    int calls = 0;
    auto list = lister({{"/m", {found_folder("/m/a"), found_folder("/m/b"), found_file("/m/top", 10)}},
                        {"/m/a", many}, {"/m/b", more}}, &calls);
    auto count = count_result_files("undelete", "/m", {}, list);
    ASSERT_TRUE(count);
    // The tree holds 30001 files, so the walk has to stop partway through a folder's rows. The
    // three listings are the root and both subfolders.
    EXPECT_EQ(count->files, 20000u);
    EXPECT_EQ(category_counts("undelete", *count), std::vector<std::uint64_t>{20000});
    EXPECT_EQ(calls, 3);

    auto small = count_result_files("undelete", "/m", {},
                                    lister({{"/m", {found_folder("/m/d"), found_file("/m/x", 5)}}, {"/m/d", {found_file("/m/d/y", 7)}}}));
    ASSERT_TRUE(small);
    EXPECT_EQ(small->files, 2u);
    EXPECT_EQ(small->bytes, 12u);

    // One folder that cannot be listed fails the whole count with that folder's message; no
    // partial count comes back.
    auto broken = count_result_files("undelete", "/m", {}, lister({{"/m", {found_folder("/m/gone")}}}));
    EXPECT_EQ(broken.error(), "list /m/gone failed");
}

TEST_F(ScanResults, DeepScanFoldersSortIntoCategories) {
    std::vector<DirEntry> root = {found_folder("/m/jpg"), found_folder("/m/pdf"), found_folder("/m/other"), found_file("/m/report.txt", 9)};
    auto list = lister({{"/m/jpg", {found_file("/m/jpg/f1.jpg", 100), found_file("/m/jpg/f2.jpg", 50)}},
                        {"/m/pdf", {found_file("/m/pdf/f3.pdf", 10)}},
                        {"/m/other", {found_file("/m/other/f4", 1)}}});
    // The root rows are handed in, and the lister has no "/m", so listing the root again would
    // fail here.
    auto count = count_result_files("carve", "/m", root, list);
    ASSERT_TRUE(count);
    // Two jpg files, one pdf and one in "other" make 4 files and 100 + 50 + 10 + 1 = 161 bytes;
    // report.txt, lying directly in the root, is not counted.
    EXPECT_EQ(count->files, 4u);
    EXPECT_EQ(count->bytes, 161u);
    // The first number is the total and the rest are the categories. They add up to 3, not 4,
    // because the file in "other" belongs to none of them.
    EXPECT_EQ(category_counts("carve", *count), (std::vector<std::uint64_t>{4, 2, 0, 0, 1, 0}));
    // The categories carry no total in front, so index 3 here is the number at index 4 above.
    EXPECT_EQ(count->categories[3].front().path, "/m/pdf/f3.pdf");
}

// A deep scan stopped before it sorted leaves its finds in passes below the unsorted folder:
// they count, sort by their own type and stand in the root view in place of that folder.
TEST_F(ScanResults, UnsortedFindsOfAStoppedDeepScanAreFinds) {
    std::vector<DirEntry> root = {found_folder("/m/jpg"), found_folder("/m/.carving")};
    auto list =
        lister({{"/m/jpg", {found_file("/m/jpg/f1.jpg", 100)}},
                {"/m/.carving",
                 {found_folder("/m/.carving/recup.2"), found_folder("/m/.carving/recup.1")}},
                {"/m/.carving/recup.1",
                 {found_file("/m/.carving/recup.1/f9.PDF", 7),
                  found_file("/m/.carving/recup.1/f2.jpg", 20)}},
                {"/m/.carving/recup.2",
                 {found_file("/m/.carving/recup.2/f5.mp3", 3),
                  found_file("/m/.carving/recup.2/f6.bin", 1)}}});
    auto count = count_result_files("carve", "/m", root, list);
    ASSERT_TRUE(count);
    EXPECT_EQ(count->files, 5u);
    EXPECT_EQ(count->bytes, 131u);
    // The type is read from the extension whatever its case, so f9.PDF counts beside the mp3 and
    // the two jpg files, while f6.bin appears only in the total of 5.
    EXPECT_EQ(category_counts("carve", *count), (std::vector<std::uint64_t>{5, 2, 0, 1, 1, 0}));
    std::vector<std::string> shown;
    for (const DirEntry& row : result_root_rows(root, *count)) shown.push_back(row.name);
    // The loose finds follow the folder in name order, although recup.2 was listed first and
    // f9.PDF came before f2.jpg. f1.jpg is missing because it is reached through its own folder.
    EXPECT_EQ(shown, (std::vector<std::string>{"jpg", "f2.jpg", "f5.mp3", "f6.bin", "f9.PDF"}));
    // A sorted result keeps its root as it is.
    ResultCount sorted;
    EXPECT_EQ(result_root_rows({found_folder("/m/jpg")}, sorted).size(), 1u);
}

TEST_F(ScanResults, PageTexts) {
    struct Case {
        std::string mode;
        bool finished;
        std::uint64_t files;
        std::string message, title;
    };
    const Case cases[] = {
        {"undelete", true, 3, "5 秒，找到 3 个文件。", "找回误删完成"},
        {"carve", true, 0, "5 秒，没有找到文件。可以试试“深度扫描”，它按文件类型逐块查找。", "深度扫描完成"},
        {"carve", false, 2, "扫描已停止，下面是已找到的 2 个文件。", "深度扫描已停止"},
        {"undelete", false, 0, "扫描已停止，没有找到文件。", "找回误删已停止"},
    };
    for (const Case& c : cases) {
        // The last argument is the elapsed seconds, which show only in the messages of a finished
        // scan.
        ResultMessages texts = result_messages(c.mode, c.finished, c.files, 5);
        EXPECT_EQ(texts.message.text(), c.message);
        EXPECT_EQ(texts.page_title, c.title);
    }
}

}  // namespace
}  // namespace apps
