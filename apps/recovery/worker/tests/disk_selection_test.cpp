// Selecting a disk and the volume list, on a worker whose state the test fills; no engine call
// is made on these paths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/recovery/worker/disk_list.hpp"
#include "apps/recovery/worker/worker_handlers.hpp"

namespace apps {
namespace {

// Builds the least a disk needs for these tests. The number goes into three fields, so 2 gives the
// path \\.\PhysicalDrive2, which row_of() takes as the key. With the holder left at "none",
// selecting the disk is expected to give no warning about another app.
DiskRecord disk_record(int number, std::string holder = "none", std::string holder_name = "") {
    DiskRecord d;
    d.bsd_name = "PhysicalDrive" + std::to_string(number);
    d.disk_path = "\\\\.\\PhysicalDrive" + std::to_string(number);
    d.name = "Disk " + std::to_string(number);
    d.holder = std::move(holder);
    d.holder_name = std::move(holder_name);
    return d;
}

// The handlers run against a plain Worker, and whatever they post lands in `posted` in order.
// `posted` is declared before `worker`, so it is destroyed after it and the callback that appends
// to it never outlives it.
class Selecting : public ::testing::Test {
  protected:
    std::vector<UiUpdateKind> posted;
    Worker worker;

    void SetUp() override {
        worker.post = [this](UiUpdateKind u) { posted.push_back(std::move(u)); };
        worker.now = [] { return Clock::now(); };
    }
    // Covers everything posted since the last clear, so a test that selects twice sees the errors
    // of both selections together.
    std::vector<std::string> errors() const {
        std::vector<std::string> out;
        for (const auto& u : posted)
            if (const auto* e = std::get_if<update::ShowError>(&u)) out.push_back(e->message.toStdString());
        return out;
    }
    // Looks the row up afresh from the current disks, so an index holds only until they change. A
    // missing key gives rows.size(), one past the end, which selects nothing and lets the caller's
    // expectations fail.
    std::size_t row_of(const std::string& key) const {
        auto rows = disk_card_rows(worker);
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (rows[i].key == key) return i;
        return rows.size();
    }
};

TEST_F(Selecting, ADiskHeldByAnotherAppWarnsAndIsSelectedAllTheSame) {
    worker.state.disks = {disk_record(1), disk_record(2, "kestrelvane", "磁盘工具")};
    // An open listing and a chosen result are put in place first, so that the checks below can see
    // the selection drop both.
    worker.state.listing.emplace();
    worker.state.selected_result = 0;

    select_disk(worker, row_of("\\\\.\\PhysicalDrive2"));
    EXPECT_EQ(errors(), std::vector<std::string>{"这块盘正由 磁盘工具 使用，请先在那个 App 里关闭它。"});
    EXPECT_EQ(worker.state.selected_disk, "\\\\.\\PhysicalDrive2");
    EXPECT_FALSE(worker.state.listing);
    EXPECT_FALSE(worker.state.selected_result);
    ASSERT_FALSE(posted.empty());
    EXPECT_TRUE(std::holds_alternative<update::ShowDiskList>(posted.back()));

    posted.clear();
    select_disk(worker, 2);  // past the last row
    EXPECT_TRUE(posted.empty());
    EXPECT_EQ(worker.state.selected_disk, "\\\\.\\PhysicalDrive2");
}

TEST_F(Selecting, AResultsFolderOnTheNewDiskGoesBackToTheDefault) {
    DiskRecord source = disk_record(3);
    source.volumes.push_back({std::string("/media/photos"), "ext4", "photos", 0, 0});
    worker.state.disks = {disk_record(1), source};
    worker.state.results_choice = "/media/photos/results";

    // The disk without volumes goes first as the control: the choice must survive it. Disk 3 has a
    // volume at /media/photos, which contains the chosen /media/photos/results, so only that
    // selection resets it.
    select_disk(worker, row_of("\\\\.\\PhysicalDrive1"));
    EXPECT_EQ(worker.state.results_choice, "/media/photos/results");
    select_disk(worker, row_of("\\\\.\\PhysicalDrive3"));
    EXPECT_FALSE(worker.state.results_choice);
    EXPECT_EQ(errors(), std::vector<std::string>{"之前选的结果文件夹在这块盘上，已改回默认位置。"});
    EXPECT_EQ(selected_disk_number(worker), 3u);
}

TEST_F(Selecting, TheVolumeListSaysWhatItHolds) {
    // The first volume has a device path, while the second has nullopt there and a nonzero number
    // after it. The expected wording follows: volumes on the disk for one, possible partitions for
    // the other.
    VolumeRow volume{std::string("/dev/nbd0p1"), 0, "ext4", "DATA · Ext4 · 1.0 GB"};
    VolumeRow found{std::nullopt, 1048576, "ntfs", "NTFS · 2.0 GB"};
    struct Case {
        std::vector<VolumeRow> volumes;
        std::string message;
    };
    for (const auto& c : std::vector<Case>{
             {{volume, volume}, "这块盘上有 2 个卷。双击打开浏览（只读）。"},
             {{found}, "找到 1 个可能的分区。双击打开浏览（只读，不会改动分区表）。"},
             {{}, "没有找到分区。深度扫描仍能按类型找回文件：点工具栏的“深度扫描”。"},
         }) {
        // Each pass starts from a listing left deep inside a volume, with two crumbs, category 3
        // and a selected row, so every reset has something to undo.
        Listing listing;
        listing.volumes = c.volumes;
        listing.crumbs = {{"U 盘", ""}, {"DATA", "/run/kestrelvane/rescue/other"}};
        listing.mount_target = "/run/kestrelvane/rescue/other";  // not among the preview mounts: nothing to unmount
        listing.category = 3;
        listing.selection = {0};
        worker.state.listing = std::move(listing);
        posted.clear();

        show_volume_list(worker);
        const Listing& shown = *worker.state.listing;
        EXPECT_TRUE(shown.mount_target.empty());
        ASSERT_EQ(shown.crumbs.size(), 1u);
        ASSERT_EQ(shown.rows.size(), c.volumes.size());
        for (std::size_t i = 0; i < shown.rows.size(); ++i) {
            EXPECT_EQ(shown.rows[i].name, c.volumes[i].text);
            EXPECT_EQ(shown.rows[i].path, "");  // a volume is no guest folder
            EXPECT_TRUE(shown.rows[i].is_dir);
        }
        EXPECT_EQ(shown.category, 0u);
        EXPECT_TRUE(shown.selection.empty());
        // Keeps the last ShowListing posted. The pointer reaches into `posted`, so it is good only
        // until the next pass clears that vector.
        const update::ShowListing* listed = nullptr;
        for (const auto& u : posted)
            if (const auto* l = std::get_if<update::ShowListing>(&u)) listed = l;
        ASSERT_NE(listed, nullptr);
        EXPECT_EQ(listed->message.toStdString(), c.message);
    }
}

TEST_F(Selecting, OpeningARowThatIsNotThereDoesNothing) {
    EXPECT_EQ(open_entry(worker, 0), std::nullopt);
    Listing listing;
    listing.volumes = {VolumeRow{std::string("/dev/nbd0p1"), 0, "ext4", "A"}};
    // Two rows against one volume: index 1 is a valid row but has no volume behind it, while index
    // 3 is beyond both.
    listing.rows = {DirEntry{}, DirEntry{}};
    worker.state.listing = std::move(listing);
    EXPECT_EQ(open_entry(worker, 3), std::nullopt);
    EXPECT_EQ(open_entry(worker, 1), std::nullopt);  // a row beyond the volumes
    EXPECT_TRUE(posted.empty());
}

}  // namespace
}  // namespace apps
