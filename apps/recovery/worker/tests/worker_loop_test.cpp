// The loop's own rules: the log form of commands, how long a pass waits, the thumbnail batches,
// the state a worker starts from, the imaging map and the progress read from job replies.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "apps/common/desktop/app_log.hpp"
#include "apps/common/desktop/language_choice.hpp"
#include "apps/common/tests/language_guard.hpp"
#include "apps/common/tests/env_guard.hpp"
#include "apps/common/text/display_format.hpp"
#include "apps/common/text/translation.hpp"
#include "apps/recovery/worker/command_text.hpp"
#include "apps/recovery/worker/disk_imaging.hpp"
#include "apps/recovery/worker/imaging_map.hpp"
#include "apps/recovery/worker/job_following.hpp"
#include "apps/recovery/worker/result_images.hpp"
#include "apps/recovery/worker/tests/worker_harness.hpp"
#include "apps/recovery/worker/worker_handlers.hpp"

namespace apps::testing {
namespace {

DirEntry entry_at(std::string path) {
    DirEntry entry;
    entry.path = std::move(path);
    return entry;
}

TEST(CommandText, NamesEachCommandWithItsPayload) {
    struct Case {
        WorkerCommand command;
        std::string text;
    };
    const Case cases[] = {
        {command::EndSession{}, "EndSession"},
        {command::SelectDisk{2}, "SelectDisk(2)"},
        {command::Sort{4}, "Sort(4)"},
        {command::Grid{true}, "Grid(true)"},
        {command::ClickEntry{7, true, false}, "ClickEntry(7, true, false)"},
        {command::SelectEntry{3, false}, "SelectEntry(3, false)"},
        {command::Start{1, {true, false, false, true, false}},
         "Start { method: 1, categories: [true, false, false, true, false] }"},
        {command::OpenFound{0}, "OpenFound(0)"},
    };
    for (const auto& c : cases) EXPECT_EQ(command_text(c.command), c.text);
}

class WorkerLoop : public BareWorker {};

TEST_F(WorkerLoop, StartsWithTheCommandLineImagesAndDisksDueForListing) {
    Worker none = make_worker();
    EXPECT_FALSE(none.state.selected_disk);
    EXPECT_GE(whole_seconds_since(none, none.state.last_disk_refresh), 60u);

    Worker two = make_worker({"/images/a.img", "/images/b.img"});
    EXPECT_EQ(two.state.selected_disk, "/images/a.img");
    EXPECT_EQ(two.state.image_files, (std::vector<std::string>{"/images/a.img", "/images/b.img"}));
    ASSERT_TRUE(two.state.export_cancel);
}

// The results folder chosen in an earlier session is the results folder again after a start;
// the images of disks made into it, finished or not, are listed once, with its results and not
// among the disks.
TEST_F(WorkerLoop, KeepsTheResultsFolderAndItsImagesAcrossStarts) {
    namespace fs = std::filesystem;
    const fs::path folder = host_.path() / "results";
    const fs::path images = folder / kResultsSubfolder;
    fs::create_directories(images);
    const auto write = [](const fs::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    };
    write(images / "Stick-ab12-4096-image.img", std::string(4096, 'x'));
    write(images / "Stick-ab12-4096-image.map", "0 + 1\n0 0x800 +\n0x800 0x800 -\n");
    // Only half read: listed to be continued.
    write(images / "Other-cd34-4096-image.img", std::string(4096, 'x'));
    write(images / "Other-cd34-4096-image.map", "0 ? 1\n0 0x800 +\n0x800 0x800 /\n");

    answers_.folder = folder.string();
    Worker first = make_worker();
    EXPECT_FALSE(first.state.results_choice) << "nothing kept yet";
    ASSERT_EQ(dispatch_command(first, command::ChooseWorkspace{}), std::nullopt);

    Worker next = make_worker();
    EXPECT_EQ(next.state.results_choice, folder.string());
    EXPECT_TRUE(next.state.image_files.empty());
    const auto mark = updates_.mark();
    update_disk_card(next);
    const auto page = updates_.wait_for<update::ShowDiskList>(mark, {}, 0ms);
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->disks.empty());
    ASSERT_EQ(page->found_results.size(), 2u);
    std::vector<std::string> names;
    for (const auto& entry : page->found_results) names.push_back(entry.display_name.toStdString());
    std::ranges::sort(names);
    std::vector<std::string> expected{format_translated("{0} 的磁盘镜像", "Stick"),
                                      format_translated("{0} 的磁盘镜像（未完成）", "Other")};
    std::ranges::sort(expected);
    EXPECT_EQ(names, expected);
}

// Yesterday's unfinished image of a disk lies in the results folder under the name the disk had
// then (the label of a volume Windows no longer mounts): the Image tool finds it by the disk's
// identity and offers to continue it, not to image the disk again from the start. Another
// disk of the same model keeps its own files.
TEST_F(WorkerLoop, TheImageToolContinuesAnEarlierImageOfTheDisk) {
    namespace fs = std::filesystem;
    const fs::path folder = host_.path() / "results";
    const fs::path images = folder / kResultsSubfolder;
    fs::create_directories(images);
    DiskRecord disk;
    disk.disk_path = "\\\\.\\PhysicalDrive1";
    disk.bsd_name = "PhysicalDrive1";
    disk.device_model = "Foo Disk";
    disk.name = "PHOTOS";
    disk.size_bytes = 0x1000;
    disk.volume_uuid = "1234-ab";
    DiskRecord twin = disk;
    twin.volume_uuid = "9876";
    const std::string yesterday = imaging_file_stem(disk_display_name(disk), disk);
    std::ofstream(images / (yesterday + ".img"), std::ios::binary) << std::string(0x1000, 'x');
    std::ofstream(images / (yesterday + ".map")) << "0x800 ? 1\n0 0x800 +\n0x800 0x800 ?\n";
    const std::string twin_stem = imaging_file_stem(disk_display_name(twin), twin);
    std::ofstream(images / (twin_stem + ".img"), std::ios::binary) << std::string(0x1000, 'x');
    std::ofstream(images / (twin_stem + ".map")) << "0 + 1\n0 0x1000 +\n";

    Worker worker = make_worker();
    worker.state.results_choice = folder.string();
    disk.name = disk.device_model;
    worker.state.disks = {disk};
    pretend_rescue(worker, {disk.disk_path});
    worker.state.engine.rescue->host_share_path = folder.string();
    ASSERT_NE(imaging_file_stem(disk_display_name(disk), disk), yesterday);

    std::optional<ImagingNames> names = imaging_names(worker);
    ASSERT_TRUE(names);
    EXPECT_EQ(names->name, yesterday);
    EXPECT_EQ(names->map_path, images / (yesterday + ".map"));
    refresh_imaging_status(worker);
    auto shown = updates_.all_of<update::ShowImaging>();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back().action, QString::fromUtf8("继续镜像（快速复制）"));
    EXPECT_TRUE(shown.back().has_image);
    EXPECT_DOUBLE_EQ(shown.back().fraction, 0.5);

    // A disk with no earlier image gets its own new names.
    worker.state.disks.front().volume_uuid = "5555";
    names = imaging_names(worker);
    ASSERT_TRUE(names);
    EXPECT_EQ(names->name, imaging_file_stem(disk.device_model, worker.state.disks.front()));
}

// The window closing closes the channel: a copy under way is asked to stop before the engine
// link is cut under it, so it ends as stopped rather than as a source that stopped answering.
TEST_F(WorkerLoop, TheChannelClosingStopsACopy) {
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    {
        WorkerRun run(updates_, answers_, clock_, {}, {}, cancel);
        EXPECT_FALSE(cancel->load());
        ASSERT_TRUE(run.close());
    }
    EXPECT_TRUE(cancel->load());
}

// A notice in the error line, then another language chosen: the notice is made again in that
// language, whether it was made in a language other than the source or carries an argument
// that is itself a text of the tables.
TEST_F(WorkerLoop, ANoticeShownFollowsTheLanguageChosenAfterIt) {
    LanguageGuard guard;
    auto language = [](const char* code) {
        return code == std::string_view("zh") ? 0U : static_cast<unsigned>(*language_index_for_code(code));
    };
    struct Case {
        const char* made_in;
        const char* shown_in;
        std::function<void(Worker&)> prepare;
        WorkerCommand command;
        std::function<std::string()> expected;
    };
    const Case cases[] = {
        {"de", "en",
         [](Worker& worker) {
             worker.state.listing = listing_with({{"disk", ""}});
             worker.state.listing->volumes.emplace_back();
         },
         command::RecoverAll{},
         [] { return std::string(tr("先双击打开一个分区或卷，再恢复里面的文件。")); }},
        {"zh", "de",
         [](Worker& worker) {
             DirEntry program;
             program.name = "setup.exe";
             program.path = "/run/x/setup.exe";
             worker.state.listing = listing_with({{"disk", ""}, {"files", "/run/x"}}, {program});
             worker.state.listing->focus = 0;
         },
         command::OpenPreview{},
         [] { return format_translated("没能打开：{0}", tr("这类文件可能会运行程序，为了安全不在这里打开")); }},
    };
    for (const auto& c : cases) {
        current_language = language(c.made_in);
        // A session the worker believes it holds, with no disk listing due to look for it.
        WorkerRun run(updates_, answers_, clock_, {}, [&](Worker& worker) {
            pretend_rescue(worker, {"/images/a.img"});
            worker.state.last_disk_refresh = worker.now();
            c.prepare(worker);
        });
        auto mark = updates_.mark();
        run.send(c.command);
        auto shown = updates_.wait_for<update::ShowError>(mark);
        ASSERT_TRUE(shown) << c.made_in << ": " << updates_.names_text(mark);

        current_language = language(c.shown_in);
        const std::string expected = ui_text(c.expected()).toStdString();
        mark = updates_.mark();
        run.send(command::RefreshLanguage{});
        shown = updates_.wait_for<update::ShowError>(mark);
        ASSERT_TRUE(shown) << c.shown_in << ": " << updates_.names_text(mark);
        EXPECT_EQ(shown->message.toStdString(), expected) << c.made_in << " to " << c.shown_in;
        ASSERT_TRUE(run.close());
    }
}

// The engine line shown, then another language chosen before the next disk listing (as while a
// copy holds the worker): the line is made again in that language at once.
TEST_F(WorkerLoop, TheEngineLineFollowsTheLanguageChosenAfterIt) {
    LanguageGuard guard;
    current_language = 0;
    WorkerRun run(updates_, answers_, clock_, {}, [](Worker& worker) {
        refresh_disks(worker);
        worker.state.last_disk_refresh = worker.now() + std::chrono::hours(1);
    });
    auto shown = updates_.wait_for<update::ShowEngineNotReady>(0);
    ASSERT_TRUE(shown) << updates_.names_text();
    const std::string chinese = shown->text.toStdString();
    ASSERT_TRUE(chinese.starts_with("后台服务未就绪：")) << chinese;

    for (const char* code : {"de", "ru"}) {
        current_language = static_cast<unsigned>(*language_index_for_code(code));
        const auto mark = updates_.mark();
        run.send(command::RefreshLanguage{});
        shown = updates_.wait_for<update::ShowEngineNotReady>(mark, {}, 10s);
        ASSERT_TRUE(shown) << code << ": " << updates_.names_text(mark);
        const std::string prefix(tr("后台服务未就绪：{0}").substr(0, tr("后台服务未就绪：{0}").find("{0}")));
        EXPECT_TRUE(shown->text.toStdString().starts_with(prefix)) << code << ": " << shown->text.toStdString();
        EXPECT_NE(shown->text.toStdString(), chinese) << code;
    }
    ASSERT_TRUE(run.close());
}

TEST_F(WorkerLoop, WaitsLongUnlessThumbnailsAreDueWithoutAScan) {
    Worker worker = make_worker();
    EXPECT_EQ(command_wait(worker.state), std::chrono::milliseconds(500));
    worker.state.thumbnail_queue.push_back(entry_at("/v/a.jpg"));
    EXPECT_EQ(command_wait(worker.state), std::chrono::milliseconds(10));
    worker.state.scan_job = ScanJob{};
    EXPECT_EQ(command_wait(worker.state), std::chrono::milliseconds(500));
    worker.state.scan_job.reset();
    worker.state.imaging_job = ImagingJob{};
    EXPECT_EQ(command_wait(worker.state), std::chrono::milliseconds(10));
}

TEST_F(WorkerLoop, WorksThumbnailsOffFourAPass) {
    Worker worker = make_worker();
    // Rows no longer listed are dropped without a read, and still count.
    for (int i = 0; i < 10; ++i)
        worker.state.thumbnail_queue.push_back(entry_at("/v/" + std::to_string(i)));
    std::vector<std::size_t> left;
    while (!worker.state.thumbnail_queue.empty()) {
        make_thumbnails(worker);
        left.push_back(worker.state.thumbnail_queue.size());
    }
    EXPECT_EQ(left, (std::vector<std::size_t>{6, 2, 0}));
    EXPECT_TRUE(updates_.since().empty());
}

TEST_F(WorkerLoop, EmptiesAnOverfullThumbnailCache) {
    Worker worker = make_worker();
    for (int i = 0; i <= 2000; ++i) worker.state.thumbnail_cache["/v/" + std::to_string(i)] = {};
    worker.state.thumbnail_queue.push_back(entry_at("/gone"));
    make_thumbnails(worker);
    EXPECT_TRUE(worker.state.thumbnail_cache.empty());
}

TEST_F(WorkerLoop, ANameWithALineFeedCannotForgeALogLine) {
    EnvGuard env;
    env.set("LOCALAPPDATA", (host_.path() / "local").string());
    Worker worker = make_worker();
    const std::string forged = "/v/a.jpg\n2026-01-01 00:00:00 command EndSession";
    DirEntry row = entry_at(forged);
    row.name = "a.jpg\n2026-01-01 00:00:00 command EndSession";
    row.size = 10;
    worker.state.listing = listing_with({{"v", "/v"}}, {row});
    worker.state.thumbnail_queue.push_back(row);
    make_thumbnails(worker);  // no engine: the read fails and is logged with the name
    std::ifstream in(*app_data_dir() / "app.log");
    std::string line;
    bool logged = false;
    while (std::getline(in, line)) {
        EXPECT_FALSE(line.starts_with("2026-01-01")) << "a forged line: " << line;
        logged = logged || line.find("thumbnail /v/a.jpg\\x0A2026-01-01") != std::string::npos;
    }
    EXPECT_TRUE(logged);
}

TEST(ImagingMap, ReadsTheStatusLineAndTheBlocks) {
    const auto map = parse_imaging_map(
        "# Mapfile. Created by the imaging tool\n# current_pos  current_status  current_pass\n"
        "0x00100000     +               1\n"
        "#      pos        size  status\n"
        "0x00000000  0x00100000  +\n0x00100000  0x00000200  -\n0x00100200  0x00000400  ?\n"
        "0x00100600  0x00000600  +\n");
    ASSERT_TRUE(map);
    EXPECT_EQ(map->current_position, 0x100000u);
    EXPECT_EQ(map->current_status, '+');
    EXPECT_EQ(map->blocks.size(), 4u);
    EXPECT_EQ(imaging_bytes_in(*map, ImagingBlockState::Finished), 0x100600u);
    EXPECT_EQ(imaging_bytes_in(*map, ImagingBlockState::BadSector), 0x200u);
    EXPECT_EQ(imaging_bytes_in(*map, ImagingBlockState::NotTried), 0x400u);

    for (const char* broken : {"", "# only a comment\n", "not a number +\n"})
        EXPECT_FALSE(parse_imaging_map(broken)) << broken;
    EXPECT_FALSE(read_imaging_map_file("/nonexistent/disk.map"));
}

class ScanProgressLines : public ::testing::Test {
  protected:
    ScanJob job_at(double seconds_ago, std::uint64_t source_bytes = 0) {
        ScanJob job;
        job.started = now_ - std::chrono::milliseconds(static_cast<std::int64_t>(seconds_ago * 1000));
        job.source_bytes = source_bytes;
        return job;
    }
    Clock::time_point now_ = Clock::now();
};

TEST_F(ScanProgressLines, RecoverJobShowsShareLeftTimeAndFinds) {
    struct Case {
        std::string what;
        std::string tail;
        double seconds;
        std::uint64_t source_bytes;
        std::string progress;
        std::optional<float> fraction;
        std::string found;
    };
    const Case cases[] = {
        {"half way, too early for a time", "[progress] read=500 total=1000 files=3 bytes=2048\n", 5, 0,
         format_translated("已读 {0} / {1}（{2}%）", format_size(500), format_size(1000), 50), 0.5f,
         format_translated("已找到 {0} 个文件（{1}）", 3, format_size(2048))},
        {"half way after 20 s: 20 s left", "x\n[progress] read=500 total=1000 files=3 bytes=0\nlater line",
         20, 0,
         format_translated("已读 {0} / {1}（{2}%）", format_size(500), format_size(1000), 50) +
             format_translated(" · 剩余约 {0}", format_remaining(20)),
         0.5f, format_translated("已找到 {0} 个文件（{1}）", 3, format_size(0))},
        {"all read: 100 % without a share", "[progress] read=1000 total=1000 files=9 bytes=1\n", 60, 0,
         format_translated("已读 {0} / {1}（{2}%）", format_size(1000), format_size(1000), 100),
         std::nullopt, format_translated("已找到 {0} 个文件（{1}）", 9, format_size(1))},
        {"no total: the source size counts", "[progress] read=250 files=0\n", 1, 1000,
         format_translated("已读 {0} / {1}（{2}%）", format_size(250), format_size(1000), 25), 0.25f,
         format_translated("已找到 {0} 个文件（{1}）", 0, format_size(0))},
        {"no total and no size: only the finds", "[progress] read=250 files=2\n", 30, 0, "",
         std::nullopt, format_translated("已找到 {0} 个文件（{1}）", 2, format_size(0))},
        {"no progress line", "starting\n", 30, 0, "", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        ScanJob job = job_at(c.seconds, c.source_bytes);
        const auto shown = recover_progress(job, c.tail, now_);
        EXPECT_EQ(shown.progress, c.progress) << c.what;
        EXPECT_EQ(shown.fraction, c.fraction) << c.what;
        EXPECT_EQ(shown.found, c.found) << c.what;
    }
}

TEST_F(ScanProgressLines, PartitionSearchPagesMoveTheOffsetAndCollectHits) {
    ScanJob job = job_at(1);
    const std::string page =
        "kind=signature&offset=1048576&type=ext4\nkind=progress&position=256&end=1024\n"
        "kind=other\nkind=progress&position=512&end=1024\nkind=signature&offset=20";
    // While the job runs, the unfinished last line waits for the next page.
    auto shown = read_log_page(job, {{"log_page", page}, {"log_page_bytes", std::to_string(page.size())}},
                               false);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->progress, format_translated("已检查 {0} / {1}", format_size(512), format_size(1024)));
    EXPECT_EQ(shown->fraction, 0.5f);
    ASSERT_EQ(job.found.size(), 1u);
    EXPECT_EQ(job.found[0].at("offset"), "1048576");
    EXPECT_EQ(job.log_offset, page.rfind('\n') + 1);

    // A page without a progress line still moves on and changes nothing shown.
    ScanJob quiet = job_at(1);
    EXPECT_FALSE(read_log_page(quiet, {{"log_page", "kind=signature&offset=5\n"}}, false));
    EXPECT_EQ(quiet.log_offset, 24u);
    EXPECT_EQ(quiet.found.size(), 1u);

    // Once the job ended, the page counts whole; its stated length wins when it reads.
    struct Case {
        std::optional<std::string> bytes;
        std::uint64_t advance;
    };
    for (const auto& c : {Case{"+7", 7}, Case{"7", 7}, Case{std::nullopt, 5}, Case{"", 5},
                          Case{"-7", 5}, Case{"seven", 5}}) {
        ScanJob ended = job_at(1);
        qvproto::TextMap reply{{"log_page", "kind="}};
        if (c.bytes) reply["log_page_bytes"] = *c.bytes;
        (void)read_log_page(ended, reply, true);
        EXPECT_EQ(ended.log_offset, c.advance) << c.bytes.value_or("(missing)");
    }

    // A page that starts where the guest trimmed the log reads as no text: paging goes past
    // it instead of asking for the same page for ever.
    for (bool job_ended : {false, true}) {
        ScanJob trimmed = job_at(1);
        trimmed.log_offset = 4096;
        (void)read_log_page(trimmed, {{"log_page", ""}, {"log_page_bytes", "8192"}}, job_ended);
        EXPECT_EQ(trimmed.log_offset, 4096u + 8192u);
    }
}

}  // namespace
}  // namespace apps::testing
