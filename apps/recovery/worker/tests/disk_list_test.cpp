// The disk page: its rows, the default selection, the card of a disk or an image, and the
// records kept for the disks of the worker's own rescue.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <fstream>

#include "apps/common/text/display_format.hpp"
#include "apps/common/text/translation.hpp"
#include "apps/recovery/worker/disk_imaging.hpp"
#include "apps/recovery/worker/disk_list.hpp"
#include "apps/recovery/worker/kept_images.hpp"
#include "apps/recovery/worker/result_images.hpp"
#include "apps/recovery/worker/tests/worker_harness.hpp"
#include "apps/recovery/worker/worker_handlers.hpp"

namespace apps::testing {
namespace {

// Gives a worker hand-made disk records, image files and results folders, and checks the disk page
// built from them. Most tests fill worker.state first, call update_disk_card and then read the
// newest ShowDiskList; the page is a snapshot, so a later change of the state needs another call.
// The last test goes through take_disk_listing instead, which swaps in remembered records for the
// disks of the worker's own rescue. pretend_rescue marks disks as sources of that rescue without
// an engine, and listed_disk makes a free disk of 1,000,000,000 bytes unless a test changes it.
DiskRecord listed_disk(unsigned number, std::string holder = "none", std::string name = "") {
    DiskRecord d;
    d.bsd_name = "PhysicalDrive" + std::to_string(number);
    d.disk_path = "\\\\.\\PhysicalDrive" + std::to_string(number);
    d.name = name.empty() ? "Disk " + std::to_string(number) : name;
    d.holder = std::move(holder);
    d.size_bytes = 1'000'000'000;
    return d;
}

std::vector<std::string> names_of(const std::vector<DiskRow>& rows) {
    std::vector<std::string> names;
    for (const auto& row : rows) names.push_back(row.entry.display_name.toStdString());
    return names;
}

class DiskPage : public BareWorker {
  protected:
    // With no page posted the test is marked as failed, yet an empty page is returned so that
    // back() is never called on an empty list.
    update::ShowDiskList last_page() {
        auto pages = updates_.all_of<update::ShowDiskList>();
        EXPECT_FALSE(pages.empty());
        return pages.empty() ? update::ShowDiskList{} : pages.back();
    }
    // A missing card comes back as one with a telling name, so a comparison fails with a readable
    // text and an empty optional is not dereferenced.
    DiskDetails card(const update::ShowDiskList& page) {
        if (page.disk_details) return *page.disk_details;
        DiskDetails none;
        none.name = QStringLiteral("(no card)");
        return none;
    }
};

TEST_F(DiskPage, DisksHeldByAnotherAppComeLastInEngineOrder) {
    Worker worker = make_worker({"/images/card.img"});
    worker.state.disks = {listed_disk(1, "kestrelvane", "Held A"), listed_disk(2), listed_disk(3, "kestrelvane", "Held B"),
                          listed_disk(4, "windows")};
    const auto rows = disk_card_rows(worker);
    // Disks 2 and 4 come first, then the image, then the two held disks in the order the engine
    // listed them. The disk held by Windows stays among the usable ones, as Windows can be asked
    // to let it go.
    EXPECT_EQ(names_of(rows),
              (std::vector<std::string>{"Disk 2", "Disk 4", "card.img", "Held A", "Held B"}));
    EXPECT_TRUE(rows[3].held_by_other_app);
    EXPECT_TRUE(rows[3].entry.unavailable);
    EXPECT_TRUE(rows[3].entry.other_disk);
    EXPECT_FALSE(rows[1].held_by_other_app) << "Windows holding a disk is no other app";
    // No such image file exists, so its size shows as 0; the row is kept all the same.
    EXPECT_EQ(rows[2].entry.detail_text.toStdString(),
              format_translated("磁盘镜像 · {0}", format_size(0)));
}

TEST_F(DiskPage, AVanishedSelectionMovesToTheFirstFreeDiskUnlessAScanRuns) {
    Worker worker = make_worker();
    worker.state.disks = {listed_disk(1, "kestrelvane"), listed_disk(2), listed_disk(3)};
    // Disk 9 is not in the list, so the selection has to move. Disk 1 is listed first but is held
    // by another app, which leaves disk 2 as the first free one.
    worker.state.selected_disk = "\\\\.\\PhysicalDrive9";
    update_disk_card(worker);
    EXPECT_EQ(worker.state.selected_disk, "\\\\.\\PhysicalDrive2");
    // The page gives a row index and not a disk number: disk 2 is row 0 because the held disk 1 is
    // sorted to the end.
    EXPECT_EQ(last_page().selected_disk, 0);
    EXPECT_EQ(card(last_page()).name, "Disk 2");

    worker.state.selected_disk = "\\\\.\\PhysicalDrive9";
    // During a scan the selection still names the scan's source, so it must stay even when the
    // disk drops out of the list. The page then has no row to mark and no card to show.
    worker.state.scan_job = ScanJob{};
    update_disk_card(worker);
    EXPECT_EQ(worker.state.selected_disk, "\\\\.\\PhysicalDrive9");
    EXPECT_FALSE(last_page().selected_disk);
    EXPECT_FALSE(last_page().disk_details);

    Worker held = make_worker();
    // When every disk is held by another app nothing is selected, rather than a disk the user
    // cannot scan.
    held.state.disks = {listed_disk(1, "kestrelvane"), listed_disk(2, "kestrelvane")};
    update_disk_card(held);
    EXPECT_FALSE(held.state.selected_disk);
    EXPECT_FALSE(last_page().selected_disk);
    EXPECT_FALSE(last_page().disk_details);
}

TEST_F(DiskPage, CardTellsWhoHoldsTheDiskAndHowItIsAttached) {
    struct Case {
        std::string holder;
        std::string bus;
        bool rescue;
        std::string kind, badge, note_title, note;
    };
    const std::string local = std::string(tr("本地磁盘"));
    const Case cases[] = {
        {"none", "", false, local, "ro", std::string(tr("提示")),
         format_translated("结果不能放在这块{0}上", local)},
        {"windows", "USB", false, std::string(tr("由 Windows 使用")), "warn", std::string(tr("扫描前")),
         format_translated("需要 Windows 先让出 {0}", "Explorer")},
        {"kestrelvane", "", false, format_translated("由 {0} 使用", "Explorer"), "warn",
         std::string(tr("提示")), std::string(tr("请先在那个 App 里关闭它"))},
        // While the own rescue holds it, the engine sees another holder; the card does not.
        {"kestrelvane", "", true, local, "ro", std::string(tr("提示")),
         format_translated("结果不能放在这块{0}上", local)},
    };
    for (const auto& c : cases) {
        Worker worker = make_worker();
        DiskRecord d = listed_disk(3, c.holder);
        // The holder's name is set in every case, also for a free disk and for the own rescue,
        // where the expected texts leave it out.
        d.holder_name = "Explorer";
        d.bus_type = c.bus;
        worker.state.disks = {d};
        worker.state.selected_disk = d.disk_path;
        // The source is written in lower case while the listing says PhysicalDrive3. Paths are
        // matched without regard to case; otherwise the app would show its own disk as held by
        // someone else.
        if (c.rescue) pretend_rescue(worker, {"\\\\.\\physicaldrive3"});
        update_disk_card(worker);
        const auto page = last_page();
        EXPECT_EQ(card(page).kind.toStdString(), c.kind) << c.holder;
        EXPECT_EQ(card(page).access_state.toStdString(), c.badge) << c.holder;
        EXPECT_EQ(card(page).note_title.toStdString(), c.note_title) << c.holder;
        EXPECT_EQ(card(page).note.toStdString(), c.note) << c.holder;
        // PhysicalDrive3 is Windows disk 3; "read-only access" unless Windows holds it.
        EXPECT_EQ(card(page).connection.toStdString(),
                  format_translated("{0} · 磁盘 {1}{2}", c.bus.empty() ? std::string(tr("本机")) : c.bus, 3,
                                    c.holder == "windows" ? "" : std::string(tr(" · 只读接入"))))
            << c.holder;
        EXPECT_EQ(page.session_active, c.rescue);
    }
}

TEST_F(DiskPage, CardShowsTheFirstFileSystemAndTheUsage) {
    Worker worker = make_worker();
    DiskRecord d = listed_disk(1);
    // The first volume has no file system, so the volume line takes the second, on E:. Usage adds
    // up all the volumes: (100 - 0) + (600 - 200) = 500 used and 0 + 200 = 200 free, and the
    // volume of size 0 adds nothing.
    d.volumes = {{std::nullopt, "", "", 100, 0},
                 {std::string("E:\\"), "ntfs", "", 0, 0},
                 {std::nullopt, "ext4", "data", 600, 200}};
    worker.state.disks = {d};
    worker.state.selected_disk = d.disk_path;
    update_disk_card(worker);
    auto page = last_page();
    EXPECT_EQ(card(page).volume_line.toStdString(),
              "E:\\ · NTFS · " + format_size(d.size_bytes)) << "a volume of size 0 shows the disk's size";
    EXPECT_EQ(card(page).capacity.toStdString(), format_size(d.size_bytes));
    EXPECT_EQ(card(page).used.toStdString(), format_size(500));
    EXPECT_EQ(card(page).free.toStdString(), format_size(200));
    // The fraction is taken over the 700 bytes that the volumes cover, not over the size of the
    // whole disk, which is what the capacity shows.
    EXPECT_DOUBLE_EQ(page.disk_details->used_fraction, 500.0 / 700.0);
    EXPECT_TRUE(page.disk_details->usage_known);

    // A volume without a size tells nothing about the disk, so the line says that no partition was
    // read yet.
    worker.state.disks[0].volumes = {{std::nullopt, "", "", 0, 0}};
    update_disk_card(worker);
    page = last_page();
    EXPECT_EQ(card(page).volume_line.toStdString(),
              format_translated("还没有读到分区 · {0}", format_size(d.size_bytes)))
        << "nothing was read of the disk: no file system is named";
    // Now a partition is known although Windows gives no usable volume for it. The line changes to
    // a file system that Windows does not know, and the size still comes from the disk.
    worker.state.disks[0].partitions = {{0, d.size_bytes, "ext4", "data", ""}};
    update_disk_card(worker);
    page = last_page();
    EXPECT_EQ(card(page).volume_line.toStdString(),
              format_translated("Windows 不认识的文件系统 · {0}", format_size(d.size_bytes)));
    EXPECT_EQ(card(page).capacity.toStdString(), format_size(d.size_bytes));
    EXPECT_DOUBLE_EQ(page.disk_details->used_fraction, 0.0);
    // A fraction of 0.0 could also mean an empty disk; usage_known is what tells the two apart.
    EXPECT_FALSE(page.disk_details->usage_known);
}

TEST_F(DiskPage, ImageCardNamesTheFileAndItsSize) {
    const auto image = std::filesystem::path(host_.path()) / "photos.img";
    std::ofstream(image) << std::string(4096, 'x');
    // The first image is a real file of 4096 bytes, the second does not exist. With no disks
    // listed and nothing selected, the first image becomes the selection.
    Worker worker = make_worker({image.string(), "/missing/other.img"});
    update_disk_card(worker);
    auto page = last_page();
    EXPECT_EQ(page.selected_disk, 0);
    EXPECT_EQ(card(page).name, "photos.img");
    EXPECT_EQ(card(page).volume_line.toStdString(), image.string());
    EXPECT_EQ(card(page).capacity.toStdString(), format_size(4096));
    EXPECT_EQ(card(page).access_state, "ro");
    EXPECT_EQ(card(page).note.toStdString(), std::string(tr("镜像文件只读打开，不会被改动")));
    ASSERT_EQ(page.disks.size(), 2u);
    EXPECT_EQ(page.disks[1].detail_text.toStdString(), format_translated("磁盘镜像 · {0}", format_size(0)));
}

// A results folder lists the disk images made into it after its results, each once and by its
// disk's name and date: a finished one is picked as a disk (and then listed among the disks
// only), one stopped part-way shows how far it got. A disk plugged in names its own image; an
// unplugged one is named as its file keeps it.
TEST_F(DiskPage, AResultsFoldersDiskImagesAreListedOnceByTheirDisksNames) {
    namespace fs = std::filesystem;
    const fs::path folder = host_.path() / "results";
    const fs::path sub = folder / kResultsSubfolder;
    fs::create_directories(sub);
    // This one is the result of a scan, told from a disk image by its name: label D-1, then the
    // mode carve, then the time.
    std::ofstream(sub / "D-1-carve-20261214T101500.img") << "x";
    DiskRecord stick = listed_disk(1, "none", "PHOTOS");
    stick.device_model = "Foo";
    stick.size_bytes = 4096;
    // The stem is made by the same function that names real image files, so the listing can match
    // this file to the plugged-in disk.
    const std::string stick_stem = imaging_file_stem("PHOTOS", stick);
    const fs::path image = sub / (stick_stem + ".img");
    std::ofstream(image) << std::string(4096, 'x');
    // Half of the 4096 bytes are copied and the other 0x800 are bad sectors. No area is left
    // untried, so the image is listed without the unfinished mark.
    std::ofstream(sub / (stick_stem + ".map")) << "0 + 1\n0 0x800 +\n0x800 0x800 -\n";
    // Stopped a quarter in, of a disk not plugged in now; older than the finished one.
    const fs::path half = sub / "Old-Card-Bar-8192-image.img";
    std::ofstream(half) << std::string(8192, 'x');
    // 0x800 of 0x2000 bytes are copied, that is 2048 of 8192, which gives the 25.0% expected
    // below. The rest has not been tried, so the image is unfinished.
    std::ofstream(sub / "Old-Card-Bar-8192-image.map") << "0x800 ? 1\n0 0x800 +\n0x800 0x1800 ?\n";
    // Only the map's time is moved back by an hour. It puts the unfinished image behind the
    // finished one in the list; files written this close together could otherwise share a time.
    fs::last_write_time(sub / "Old-Card-Bar-8192-image.map",
                        fs::last_write_time(sub / (stick_stem + ".map")) - std::chrono::hours(1));
    // An image with no map (its pass killed before it wrote one) has nothing to show or resume.
    std::ofstream(sub / "Empty-Baz-4096-image.img") << std::string(4096, 'x');

    Worker worker = make_worker();
    // The choice is the parent folder, while the files lie in kResultsSubfolder below it.
    worker.state.results_choice = folder.string();
    // Listed bare, as while a rescue holds it: the image keeps the name the disk had.
    worker.state.disks = {stick};
    // With the name gone from the record, PHOTOS can only come from the image's file name.
    worker.state.disks[0].name.clear();
    update_disk_card(worker);
    auto page = last_page();
    // Four .img files are in the folder but three are listed, as the one without a map is left
    // out.
    ASSERT_EQ(page.found_results.size(), 3u);
    EXPECT_EQ(page.found_results[0].display_name.toStdString(), result_title("carve", "D-1"));
    EXPECT_EQ(page.found_results[1].display_name.toStdString(), format_translated("{0} 的磁盘镜像", "PHOTOS"));
    const std::string finished = page.found_results[1].detail_text.toStdString();
    EXPECT_TRUE(finished.ends_with(" · " + format_size(4096))) << finished;
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(finished.front()))) << "begins with its date: " << finished;
    EXPECT_EQ(page.found_results[2].display_name.toStdString(),
              format_translated("{0} 的磁盘镜像（未完成）", "Old Card"));
    EXPECT_TRUE(page.found_results[2].detail_text.toStdString().ends_with(" · " + format_translated("已复制 {0}%", "25.0")))
        << page.found_results[2].detail_text.toStdString();

    // The unfinished image's disk is not plugged in: nothing is started, the user is told why.
    EXPECT_EQ(dispatch_command(worker, command::SelectResult{2}),
              format_translated("接上 {0} 后，就能接着做这个镜像。", "Old Card"));
    // The command answered with a text for the user, and no imaging pass may start for a disk that
    // is not there.
    EXPECT_FALSE(worker.state.imaging_job);

    // Index 1 is the finished image. It is handled like an image the user added: it joins
    // image_files and becomes the selected disk, so neither a selected result nor a scan is left
    // behind.
    ASSERT_EQ(dispatch_command(worker, command::SelectResult{1}), std::nullopt);
    EXPECT_EQ(worker.state.selected_disk, image.string());
    EXPECT_EQ(worker.state.image_files, std::vector<std::string>{image.string()});
    EXPECT_FALSE(worker.state.selected_result);
    EXPECT_FALSE(worker.state.scan_job);
    page = last_page();
    ASSERT_EQ(page.disks.size(), 2u);
    // Row 0 is the stick itself and row 1 its image. No result is marked any more, which the page
    // gives as -1.
    EXPECT_EQ(page.selected_disk, 1);
    EXPECT_EQ(page.selected_result, -1);
    EXPECT_EQ(page.disks[1].display_name.toStdString(), format_translated("{0} 的磁盘镜像", "PHOTOS"));
    EXPECT_EQ(card(page).name.toStdString(), format_translated("{0} 的磁盘镜像", "PHOTOS"));
    EXPECT_EQ(card(page).volume_line.toStdString(), image.string()) << "the file stays named on its card";
    // Now among the disks, it leaves the results' list.
    ASSERT_EQ(page.found_results.size(), 2u);
    // The unfinished image moved up from index 2 to 1, so an index is good only for the page it
    // was read from.
    EXPECT_EQ(page.found_results[1].display_name.toStdString(),
              format_translated("{0} 的磁盘镜像（未完成）", "Old Card"));
}

// The disk's name as an image's file keeps it, for a disk that is not plugged in.
TEST(KeptImages, TheDisksNameIsReadBackFromTheFileName) {
    // The name may contain dashes itself, so the known parts have to be found from the end: image,
    // an optional volume id, the size, the model. SD-card-SD64G-64021856256-image leaves SD-card,
    // whose dash is read as a space. The id 1234 is all digits; taken for the size, it would make
    // 500107862016 the model and leave the real model in the name. An empty model keeps its place
    // between two dashes, and a stem without these parts is all name.
    const struct {
        std::string_view stem;
        std::string_view name;
    } cases[] = {
        {"PHOTOS-Foo-4096-image", "PHOTOS"},
        {"SD-card-SD64G-64021856256-image", "SD card"},
        {"Backup-WD_Elements-500107862016-6F1A22C4-image", "Backup"},
        {"Backup-WD_Elements-500107862016-1234-image", "Backup"},
        {"NoModel--4096-image", "NoModel"},
        {"odd-image", "odd"},
    };
    for (const auto& c : cases) EXPECT_EQ(disk_name_in_stem(c.stem), c.name) << c.stem;
}

TEST_F(DiskPage, OwnRescueDisksKeepTheRecordSeenWhileTheyWereFree) {
    Worker worker = make_worker();
    DiskRecord free_one = listed_disk(1);
    free_one.volumes = {{std::string("E:\\"), "ntfs", "photos", 500, 100}};
    // Both disks are free in this first listing, so both records are remembered, the volumes of
    // disk 1 included.
    take_disk_listing(worker, {free_one, listed_disk(2)});
    ASSERT_EQ(worker.state.disk_memory.size(), 2u);

    // The rescue takes disk 1 from Windows; the engine now lists it bare and held.
    pretend_rescue(worker, {"\\\\.\\PHYSICALDRIVE1", "\\\\.\\PhysicalDrive2"});
    // The same disk as the engine lists it during the rescue: held, and with no volumes. Shown
    // like this, the card would lose its file system and blame another app.
    DiskRecord taken = listed_disk(1, "kestrelvane");
    taken.holder_name = "Kestrelvane";
    DiskRecord never_seen = listed_disk(5, "kestrelvane");
    take_disk_listing(worker, {taken, never_seen});
    ASSERT_EQ(worker.state.disks.size(), 2u);
    // The remembered record replaces the listed one as a whole, so the holder, its name and the
    // volumes are those from before the rescue.
    EXPECT_EQ(worker.state.disks[0].holder, "none");
    EXPECT_TRUE(worker.state.disks[0].holder_name.empty());
    ASSERT_EQ(worker.state.disks[0].volumes.size(), 1u);
    EXPECT_EQ(worker.state.disks[0].volumes[0].label, "photos");
    EXPECT_EQ(worker.state.disks[1].holder, "kestrelvane") << "a disk never seen free shows as listed";
    // The count stays at 2 for two reasons: disk 5 is held and is not added, and disk 2 is not
    // forgotten although this listing lacks it.
    EXPECT_EQ(worker.state.disk_memory.size(), 2u) << "held and own disks are not remembered";
    const auto rows = disk_card_rows(worker);
    EXPECT_FALSE(rows[0].held_by_other_app);
    EXPECT_TRUE(rows[1].held_by_other_app) << "disk 5 is no source of the rescue";
}

}  // namespace
}  // namespace apps::testing
