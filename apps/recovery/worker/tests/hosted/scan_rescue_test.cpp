// Scans, partition searches and disk imaging of the worker on the real road: the rescue engine
// with its hosted VM, the guest agent and the recovery program stand-in, on small test disks.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "apps/common/guest/export_record.hpp"
#include "apps/common/tests/env_guard.hpp"
#include "apps/common/tests/language_guard.hpp"
#include "apps/common/text/display_format.hpp"
#include "apps/common/desktop/language_choice.hpp"
#include "apps/common/desktop/local_time.hpp"
#include "apps/recovery/worker/disk_imaging.hpp"
#include "apps/recovery/worker/job_following.hpp"
#include "apps/recovery/worker/result_images.hpp"
#include "apps/recovery/worker/scan_start.hpp"
#include "apps/recovery/worker/worker_handlers.hpp"
#include "engine/core/tests/hosted/rescue_engine.hpp"
#include "failing_disk_fs.hpp"

namespace apps {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using engine::testing::file_text;
using engine::testing::shell_output;

constexpr std::uint64_t kMiB = 1048576;

std::string bytes_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

int run(const std::string& command) { return std::system(command.c_str()); }

// A test disk served by FUSE whose chosen ranges cannot be read.
struct FailingTestDisk {
    fs::path dir;
    std::unique_ptr<vellumd::testing::FailingDiskFs> fs;
    explicit FailingTestDisk(const fs::path& at, std::uint64_t bytes) : dir(at) {
        const fs::path source = dir / "failing-source.img";
        EXPECT_EQ(run("truncate -s " + std::to_string(bytes) + " '" + source.string() + "' && mkfs.ext4 -q -F -L failing '" +
                      source.string() + "' >/dev/null 2>&1"), 0);
        fs = std::make_unique<vellumd::testing::FailingDiskFs>(source.string());
    }
    bool ok() const { return fs && fs->ok(); }
};

class ScanOnARescue : public engine::testing::RescueEngine {
  protected:
    void SetUp() override {
        env_.set("LOCALAPPDATA", (host_.path() / "local").string());
        fs::create_directories(results_);
        worker_.state.results_choice = results_.string();
    }
    void TearDown() override {
        // A job still running is stopped first, so the recovery program cleans up in the guest.
        if (worker_.state.engine.rescue) {
            if (failing_ && failing_->ok()) failing_->fs->set_read_delay_ms(0);
            (void)guest_request(worker_.state.engine, qvproto::GuestOp::jobStatus, {{"action", "cancel"}});
            engine::testing::wait_until([&] { return guest_job_state() != "running"; }, 15s);
        }
        stop_rescue(worker_.state.engine);
        RescueEngine::TearDown();
    }

    template <typename T>
    std::vector<T> posted() const {
        std::vector<T> found;
        for (const auto& u : posts_)
            if (const T* p = std::get_if<T>(&u)) found.push_back(*p);
        return found;
    }
    std::vector<QString> errors() const {
        std::vector<QString> texts;
        for (const auto& e : posted<update::ShowError>()) texts.push_back(e.message);
        return texts;
    }

    // Polls the running job as the loop does until it has ended.
    template <typename Job>
    void follow(std::optional<Job>& job, void (*poll)(Worker&), std::chrono::seconds limit = 120s) {
        const auto until = Clock::now() + limit;
        while (job && Clock::now() < until) {
            poll(worker_);
            std::this_thread::sleep_for(200ms);
        }
        ASSERT_FALSE(job) << "the job did not end";
    }
    void follow_scan() { follow(worker_.state.scan_job, poll_scan_job); }
    void follow_imaging() { follow(worker_.state.imaging_job, poll_imaging_job); }
    std::string guest_job_state() {
        auto status = guest_request(worker_.state.engine, qvproto::GuestOp::jobStatus, {});
        return status ? record_text(reply_form(*status), "state").data() : "(" + status.error() + ")";
    }
    // The language `code` chosen, as the language menu does: the last update of kind K it brought.
    template <typename K>
    std::optional<K> once_chosen(const char* code) {
        current_language = std::string_view(code) == "zh" ? 0U : static_cast<unsigned>(*language_index_for_code(code));
        const std::size_t mark = posts_.size();
        EXPECT_EQ(dispatch_command(worker_, command::RefreshLanguage{}), std::nullopt);
        for (std::size_t i = posts_.size(); i > mark; --i)
            if (const auto* shown = std::get_if<K>(&posts_[i - 1])) return *shown;
        return std::nullopt;
    }
    // The summary the window holds once the language `code` is chosen.
    QString summary_once_chosen(const char* code) {
        const auto shown = once_chosen<update::ShowBrowseMessage>(code);
        return shown ? shown->message : QString();
    }

    // "\\.\PhysicalDrive1" standing for `file`, listed by the engine.
    void add_test_disk(const fs::path& file) {
        fs::create_directories(host_.path() / "disks");
        fs::create_symlink(file, host_.path() / "disks" / "disk1");
        refresh_disks(worker_);
        worker_.state.selected_disk = "\\\\.\\PhysicalDrive1";
        ASSERT_NE(selected_disk_record(worker_), nullptr) << engine_log();
    }

    // Unmounted only after the engine that reads it has gone.
    std::optional<FailingTestDisk> failing_;
    testing::EnvGuard env_;
    fs::path results_ = host_.path() / "results";
    std::vector<UiUpdateKind> posts_;
    Worker worker_{new_worker_state({}, nullptr, Clock::now()),
                   [this](UiUpdateKind u) { posts_.push_back(std::move(u)); }, {}, [] { return Clock::now(); }, {}};
};

std::string random_ppm_jpeg(const fs::path& dir) {
    std::string pixels;
    for (int i = 0; i < 96 * 64 * 3; ++i) pixels.push_back(static_cast<char>((i * 7919) % 251));
    std::ofstream(dir / "p.ppm", std::ios::binary) << "P6\n96 64\n255\n" << pixels;
    EXPECT_EQ(run("cd '" + dir.string() + "' && cjpeg -quality 90 p.ppm > p.jpg"), 0);
    return file_text(dir / "p.jpg");
}

TEST_F(ScanOnARescue, DeepScanFollowsTheLogAndOpensWhatItFound) {
    SKIP_WITHOUT_RESCUES();
    const fs::path image = make_source("card", {{"keep.txt", "kept"}}, 16);
    const std::string jpeg = random_ppm_jpeg(host_.path());
    std::ofstream(host_.path() / "piece", std::ios::binary) << jpeg;
    ASSERT_EQ(run("dd if='" + (host_.path() / "piece").string() + "' of='" + image.string() +
                  "' bs=1M seek=10 conv=notrunc status=none"), 0);
    start_engine();
    worker_.state.selected_disk = image.string();

    ASSERT_EQ(start_scan(worker_, 1, {true, false, false, false, false}, false), std::nullopt)
        << engine_log();
    auto page = posted<update::StartScanPage>();
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(page[0].title, QString::fromUtf8("正在深度扫描 card.img…"));
    follow_scan();

    bool read_progress = false;
    for (const auto& p : posted<update::UpdateScanProgress>())
        read_progress = read_progress || (p.status_text && p.status_text->startsWith(QString::fromUtf8("已读 ")));
    EXPECT_TRUE(read_progress);
    ASSERT_TRUE(worker_.state.listing) << fmt::format("{}", errors().empty() ? "" : errors().back().toStdString());
    const Listing& listing = *worker_.state.listing;
    ASSERT_EQ(listing.crumbs.size(), 2u);
    EXPECT_EQ(listing.crumbs[1].label, "从 card.img 深度扫描找到的文件");
    ASSERT_EQ(listing.category_rows.size(), 6u);
    ASSERT_EQ(listing.category_rows[1].size(), 1u);
    auto found = read_whole_guest_file(worker_, listing.category_rows[1][0]);
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(bytes_text(*found).substr(0, jpeg.size()), jpeg);
    auto counts = posted<update::ShowFoundItems>();
    ASSERT_EQ(counts.size(), 1u);
    EXPECT_EQ(counts[0].items[0].count, 1);
    EXPECT_EQ(counts[0].items[1].count, 1);
    ASSERT_TRUE(worker_.state.result_file);
    EXPECT_EQ(fs::path(*worker_.state.result_file).parent_path(), results_ / "Kestrelvane Recovery");
    EXPECT_TRUE(fs::path(*worker_.state.result_file).filename().string().starts_with("card.img-carve-"));
}

TEST_F(ScanOnARescue, UndeleteFindsDeletedFiles) {
    SKIP_WITHOUT_RESCUES();
    const fs::path image = host_.path() / "fat.img";
    std::string report;
    for (int i = 0; i < 500; ++i) report += "line " + std::to_string(i) + " of the report\n";
    std::ofstream(host_.path() / "report.txt") << report;
    ASSERT_EQ(run("mkfs.vfat -C '" + image.string() + "' 16384 >/dev/null && mcopy -i '" + image.string() +
                  "' '" + (host_.path() / "report.txt").string() + "' ::/report.txt && mdel -i '" +
                  image.string() + "' ::/report.txt"), 0);
    start_engine();
    worker_.state.selected_disk = image.string();
    ASSERT_EQ(start_scan(worker_, 0, {}, false), std::nullopt) << engine_log();
    follow_scan();
    ASSERT_TRUE(worker_.state.listing) << (errors().empty() ? "" : errors().back().toStdString());
    EXPECT_EQ(worker_.state.listing->crumbs[1].label, "从 fat.img 找回的删除文件");
    bool same = false;
    for (const DirEntry& row : worker_.state.listing->rows) {
        if (row.is_dir) continue;
        auto bytes = read_whole_guest_file(worker_, row);
        same = same || (bytes && bytes_text(*bytes) == report);
    }
    EXPECT_TRUE(same);

    // The result's summary follows a language chosen after it.
    {
        LanguageGuard guard;
        const QString made = posted<update::ShowListing>().back().message;
        const std::uint64_t files = worker_.state.listing->scan_result->files;
        auto summary = [&](std::uint64_t seconds) {
            return ui_text(format_translated("{0}，找到 {1} 个文件。{2}", format_duration(seconds), files, ""));
        };
        std::optional<std::uint64_t> took;
        for (std::uint64_t seconds = 0; seconds < 3600 && !took; ++seconds)
            if (summary(seconds) == made) took = seconds;
        ASSERT_TRUE(took) << made.toStdString();
        const QString german = summary_once_chosen("de");
        EXPECT_EQ(german, summary(*took));  // made now in German
        EXPECT_TRUE(german.contains(QString::fromUtf8("gefunden"))) << german.toStdString();
        EXPECT_EQ(summary_once_chosen("zh"), made);
    }

    // A result that does not open is kept for the retry of the error line, which tries again.
    ScanJob gone;
    gone.mode = "undelete";
    gone.label = "fat.img";
    gone.image_path = std::string(kGuestHostShare) + "/Kestrelvane Recovery/none.img";
    gone.local_image = (results_ / "Kestrelvane Recovery" / "none.img").string();
    ASSERT_EQ(open_scan_results(worker_, gone, true, 3), std::nullopt);
    auto failed = posted<update::ShowResultsError>();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_TRUE(failed[0].message.startsWith(QString::fromUtf8("扫描已经结束，但结果没能打开："))) << failed[0].message.toStdString();
    EXPECT_TRUE(failed[0].message.endsWith(QString::fromStdString("。结果保存在 " + gone.local_image + "。")));
    EXPECT_FALSE(worker_.state.listing);
    ASSERT_TRUE(worker_.state.unopened_result);
    ASSERT_EQ(dispatch_command(worker_, command::ErrorAction{}), std::nullopt);
    EXPECT_EQ(posted<update::StartErrorAction>().size(), 1u);
    EXPECT_EQ(posted<update::ShowResultsError>().size(), 2u);
    EXPECT_TRUE(worker_.state.unopened_result);

    // Its text follows a language chosen after it, and the line keeps its action.
    LanguageGuard guard;
    const auto german = once_chosen<update::RetranslateError>("de");
    ASSERT_TRUE(german) << "the error line was not made again";
    EXPECT_TRUE(german->message.startsWith(
        QString::fromUtf8("Der Scan ist beendet, aber die Ergebnisse ließen sich nicht öffnen: ")))
        << german->message.toStdString();
    EXPECT_TRUE(german->message.endsWith(QString::fromStdString(" Die Ergebnisse liegen in " + gone.local_image + ".")))
        << german->message.toStdString();
}

// A disk whose partition table lists one ext4 volume at 1 MiB while a second one at 12 MiB lost
// its entry.
fs::path disk_with_a_lost_partition(const fs::path& dir) {
    const fs::path disk = dir / "lost.img";
    std::ofstream(dir / "hello.txt") << "hello from the lost partition\n";
    fs::create_directories(dir / "lost-tree");
    fs::copy_file(dir / "hello.txt", dir / "lost-tree" / "hello.txt");
    EXPECT_EQ(run("truncate -s 24M '" + disk.string() + "' && printf 'start=2048, size=16384, type=83\\n' | "
                  "sfdisk -q '" + disk.string() + "' >/dev/null"), 0);
    EXPECT_EQ(run("mkfs.ext4 -q -F -L kept -E offset=1048576 '" + disk.string() + "' 8M >/dev/null 2>&1"), 0);
    EXPECT_EQ(run("mkfs.ext4 -q -F -L lost -d '" + (dir / "lost-tree").string() + "' -E offset=" +
                  std::to_string(12 * kMiB) + " '" + disk.string() + "' 8M >/dev/null 2>&1"), 0);
    return disk;
}

TEST_F(ScanOnARescue, PartitionSearchListsLostPartitionsFirstAndOpensOne) {
    SKIP_WITHOUT_RESCUES();
    const fs::path disk = disk_with_a_lost_partition(host_.path());
    start_engine();
    add_test_disk(disk);
    ASSERT_EQ(start_scan(worker_, 2, {}, false), std::nullopt) << engine_log();
    follow_scan();
    ASSERT_TRUE(worker_.state.listing) << (errors().empty() ? "" : errors().back().toStdString());
    const auto& volumes = worker_.state.listing->volumes;
    ASSERT_FALSE(volumes.empty());
    EXPECT_EQ(volumes.front().offset, 12 * kMiB);
    EXPECT_TRUE(volumes.front().text.text().starts_with("Ext4 “lost” · 起始位置 12.0 MB")) << volumes.front().text;
    EXPECT_EQ(volumes.back().offset, kMiB);
    EXPECT_TRUE(volumes.back().text.text().ends_with(" · 现有分区")) << volumes.back().text;
    EXPECT_EQ(posted<update::ShowPartitionSearchEnd>().size(), 1u);

    ASSERT_EQ(open_offset_partition(worker_, 12 * kMiB, volumes.front().text), std::nullopt);
    bool hello = false;
    for (const DirEntry& row : worker_.state.listing->rows) hello = hello || row.name == "hello.txt";
    EXPECT_TRUE(hello);

    // The first crumb leads back from the opened partition to the list of found ones.
    ASSERT_EQ(dispatch_command(worker_, command::GoCrumb{0}), std::nullopt);
    EXPECT_EQ(posted<update::ShowStatusText>().back().text, QString::fromUtf8("分区查找结果"));
    EXPECT_TRUE(worker_.state.listing->mount_target.empty());
    EXPECT_EQ(worker_.state.listing->volumes.size(), volumes.size());

    // The search's summary follows a language chosen after it.
    LanguageGuard guard;
    current_language = static_cast<unsigned>(*language_index_for_code("en"));
    const QString english =
        ui_text(format_translated("找到 {0} 个可能的分区。双击打开浏览（只读，不会改动分区表）。", volumes.size()));
    current_language = 0;
    EXPECT_EQ(summary_once_chosen("en"), english);
}

// The user asked to open the lost partition while the search ran, and it cannot be opened: its
// superblock fails its checksum (the search matches the signature alone). The failure is shown on
// the disk page, and nothing of the attempt stays: no listing the page does not show, no mount.
TEST_F(ScanOnARescue, AFoundPartitionThatFailsToOpenLeavesNothingBehind) {
    SKIP_WITHOUT_RESCUES();
    const fs::path disk = disk_with_a_lost_partition(host_.path());
    {
        std::fstream image(disk, std::ios::in | std::ios::out | std::ios::binary);
        image.seekp(static_cast<std::streamoff>(12 * kMiB + 1024 + 0x3FC));  // the superblock's checksum
        image.write("\xDE\xAD\xBE\xEF", 4);
    }
    start_engine();
    add_test_disk(disk);
    ASSERT_EQ(start_scan(worker_, 2, {}, false), std::nullopt) << engine_log();
    worker_.state.open_after_stop = 12 * kMiB;  // as OpenFound leaves it
    follow_scan();

    ASSERT_FALSE(errors().empty());
    EXPECT_EQ(errors().back(), QString::fromUtf8("这个分区打不开（文件系统已损坏）"));
    ASSERT_FALSE(posts_.empty());
    EXPECT_TRUE(std::holds_alternative<update::ShowDisksPage>(posts_.back()));
    EXPECT_FALSE(worker_.state.listing);
    EXPECT_TRUE(worker_.state.preview_mounts.empty());
    EXPECT_FALSE(worker_.state.open_after_stop);
    EXPECT_FALSE(worker_.state.scan_job);
}

// Where a road of the worker fails with a text of its own, the user reads that Chinese text and
// not the engine's or the guest's English one: each road made to fail on the real engine, in
// turn, on one disk with two ext4 partitions and an empty tail.
TEST_F(ScanOnARescue, FailuresShowTheWorkersOwnTexts) {
    SKIP_WITHOUT_RESCUES();
    const fs::path disk = host_.path() / "two-ext4.img";
    ASSERT_EQ(run("truncate -s 24M '" + disk.string() + "' && printf 'start=2048, size=16384, type=83\\n"
                  "start=24576, size=16384, type=83\\n' | sfdisk -q '" + disk.string() + "' >/dev/null"), 0);
    for (std::uint64_t at : {kMiB, 12 * kMiB})
        ASSERT_EQ(run("mkfs.ext4 -q -F -E offset=" + std::to_string(at) + " '" + disk.string() +
                      "' 8M >/dev/null 2>&1"), 0);
    start_engine();
    add_test_disk(disk);

    struct Case {
        const char* road;
        std::function<MaybeError()> act;
        const char* text;  // none: the step succeeds and sets up the next
    };
    const Case cases[] = {
        // Its ext4 volumes open read-only with every name, folder and date, and deleted files
        // are found by the deep scan: both roads are named.
        {"undelete without a Windows volume", [&] { return start_scan(worker_, 0, {}, false); },
         "这块盘上没有 FAT、exFAT 或 NTFS "
         "卷，找回误删用不了。还在的文件：用“打开浏览”只读打开，文件名、文件夹和日期都在；"
         "已删除的文件：用“深度扫描”按类型找回。"},
        {"the disk's volumes are listed", [&] { return open_read_only(worker_, false); },
         nullptr},
        {"recovering from the volume list",
         [&] { return dispatch_command(worker_, command::RecoverSelected{}); },
         "先双击打开一个分区或卷，再恢复里面的文件。"},
        {"a place on the disk without a file system",
         [&] { return open_offset_partition(worker_, 20 * kMiB, "x"); },
         "这个分区打不开（文件系统已损坏）"},
        {"using an image that was never made",
         [&] { return dispatch_command(worker_, command::UseImage{}); }, "没有可用的镜像"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.road);
        MaybeError error = c.act();
        if (c.text == nullptr) {
            EXPECT_EQ(error, std::nullopt) << engine_log();
        } else {
            EXPECT_EQ(error, std::optional<std::string>(c.text));
        }
    }
    ASSERT_TRUE(worker_.state.listing);
    EXPECT_EQ(worker_.state.listing->volumes.size(), 2u);
}

TEST_F(ScanOnARescue, PartitionSearchReadsALogOfManyPagesToItsEnd) {
    SKIP_WITHOUT_RESCUES();
    // 4,000 boot sectors, one every 4 KiB: their log lines fill several pages.
    constexpr int kPlanted = 4000;
    const fs::path disk = host_.path() / "many-signatures.img";
    {
        std::ofstream out(disk, std::ios::binary);
        std::string sector(512, '\0');
        sector.replace(3, 8, "NTFS    ");
        sector[0x0B] = 0x00;
        sector[0x0C] = 0x02;  // 512 bytes a sector
        sector[0x29] = 0x08;  // 2048 sectors
        sector[0x1FE] = static_cast<char>(0x55);
        sector[0x1FF] = static_cast<char>(0xAA);
        for (int i = 1; i <= kPlanted; ++i) {
            out.seekp(static_cast<std::streamoff>(i) * 4096);
            out.write(sector.data(), static_cast<std::streamsize>(sector.size()));
        }
    }
    fs::resize_file(disk, 20 * kMiB);
    start_engine();
    add_test_disk(disk);
    ASSERT_EQ(start_scan(worker_, 2, {}, false), std::nullopt) << engine_log();
    follow_scan();
    ASSERT_TRUE(worker_.state.listing) << (errors().empty() ? "" : errors().back().toStdString());
    EXPECT_EQ(worker_.state.listing->volumes.size(), static_cast<std::size_t>(kPlanted));
}

TEST_F(ScanOnARescue, ImagingNamesItsFilesResumesAndServesAsASource) {
    SKIP_WITHOUT_RESCUES();
    FailingTestDisk& failing = failing_.emplace(host_.path(), 16 * kMiB);
    if (!failing.ok()) GTEST_SKIP() << "needs FUSE";
    failing.fs->fail_range(5 * kMiB, 64 * 1024);
    // Opening the disk probes it in some hundreds of small reads: only long reads are slow until
    // the imaging starts.
    failing.fs->set_read_delay_ms(50, 64 * 1024);
    start_engine();
    add_test_disk(failing.fs->file_path());
    // The rescue of the disk comes from a scan start; the imaging works in it.
    ASSERT_EQ(start_scan(worker_, 2, {}, false), std::nullopt) << engine_log();
    // No image to switch to, and a running search: the session stays as it is.
    ASSERT_TRUE(worker_.state.scan_job);
    EXPECT_EQ(use_image(worker_), std::nullopt);
    EXPECT_TRUE(worker_.state.scan_job);
    EXPECT_TRUE(worker_.state.engine.rescue);
    ASSERT_EQ(dispatch_command(worker_, command::CancelScan{}), std::nullopt);
    follow_scan();
    EXPECT_EQ(use_image(worker_), std::optional<std::string>("没有可用的镜像"));
    EXPECT_TRUE(worker_.state.engine.rescue);
    EXPECT_EQ(worker_.state.selected_disk, "\\\\.\\PhysicalDrive1");
    EXPECT_TRUE(errors().empty()) << errors().front().toStdString();

    std::optional<ImagingNames> names = imaging_names(worker_);
    ASSERT_TRUE(names);
    const DiskRecord& disk = *selected_disk_record(worker_);
    EXPECT_NE(names->name.find(export_source_id(disk)), std::string::npos) << names->name;
    EXPECT_EQ(names->image_path, results_ / "Kestrelvane Recovery" / (names->name + ".img"));

    // Every read slow for the first pass, so it is paused part-way.
    failing.fs->set_read_delay_ms(50);
    ASSERT_EQ(start_imaging(worker_), std::nullopt);
    ASSERT_TRUE(worker_.state.imaging_job);
    // The panel speaks of the disk being imaged, wherever the selection goes meanwhile.
    const QString imaged = posted<update::ShowImaging>().back().disk;
    EXPECT_FALSE(imaged.isEmpty());
    worker_.state.selected_disk = "\\\\.\\PhysicalDrive9";
    refresh_imaging_status(worker_);
    EXPECT_EQ(posted<update::ShowImaging>().back().disk, imaged);
    worker_.state.selected_disk = "\\\\.\\PhysicalDrive1";
    ASSERT_TRUE(engine::testing::wait_until([&] { return failing.fs->bytes_served() > static_cast<long long>(2 * kMiB); }, 60s));
    ASSERT_EQ(pause_imaging(worker_), std::nullopt);
    follow_imaging();
    auto paused = read_imaging_map(worker_);
    ASSERT_TRUE(paused);
    EXPECT_EQ(next_imaging_preset(paused), "fast");
    EXPECT_LT(imaging_bytes_in(*paused, ImagingBlockState::Finished), 16 * kMiB);
    const long long served_before = failing.fs->bytes_served();

    failing.fs->set_read_delay_ms(0);
    for (int pass = 0; pass < 3 && next_imaging_preset(read_imaging_map(worker_)) == "fast"; ++pass) {
        ASSERT_EQ(start_imaging(worker_), std::nullopt);
        follow_imaging();
    }
    // The resumed pass read only what the map had not finished.
    EXPECT_LE(failing.fs->bytes_served() - served_before,
              static_cast<long long>(16 * kMiB - imaging_bytes_in(*paused, ImagingBlockState::Finished) + kMiB));
    // The fast pass has left the unreadable area, which it read only in large pieces: the image
    // does not stand in for the disk until the fine copy has read that area sector by sector.
    EXPECT_EQ(next_imaging_preset(read_imaging_map(worker_)), "scrape");
    auto status = posted<update::ShowImaging>().back();
    EXPECT_FALSE(status.can_use);
    EXPECT_EQ(use_image(worker_), std::optional<std::string>("没有可用的镜像"));
    EXPECT_EQ(status.action, QString::fromUtf8("精细复制（重试读不出的区域）"));
    ASSERT_EQ(start_imaging(worker_), std::nullopt);
    follow_imaging();
    auto map = read_imaging_map(worker_);
    ASSERT_TRUE(map);
    EXPECT_EQ(imaging_bytes_in(*map, ImagingBlockState::BadSector), 64u * 1024);
    EXPECT_EQ(imaging_bytes_in(*map, ImagingBlockState::Finished), 16 * kMiB - 64 * 1024);
    EXPECT_TRUE(posted<update::ShowImaging>().back().can_use);

    ASSERT_EQ(use_image(worker_), std::nullopt);
    EXPECT_EQ(worker_.state.selected_disk, names->image_path.string());
    EXPECT_EQ(worker_.state.image_files, std::vector<std::string>{names->image_path.string()});
    EXPECT_FALSE(worker_.state.engine.rescue);
    ASSERT_EQ(open_read_only(worker_, false), std::nullopt) << engine_log();
    ASSERT_TRUE(worker_.state.listing);
    ASSERT_TRUE(worker_.state.engine.rescue);
    EXPECT_EQ(worker_.state.engine.rescue->sources, std::vector<std::string>{names->image_path.string()});
}

// A disk that dropped out during the fast pass: the pass gave up on the rest of the disk in
// large reads and was cut off while still copying. Once the disk is back, the rest is copied by
// a fast pass again, not left to the sector-by-sector pass, and the image is of no use till then.
TEST_F(ScanOnARescue, AFastPassCutOffByADropOutGoesOnAsAFastPass) {
    SKIP_WITHOUT_RESCUES();
    FailingTestDisk& failing = failing_.emplace(host_.path(), 16 * kMiB);
    if (!failing.ok()) GTEST_SKIP() << "needs FUSE";
    failing.fs->fail_range(5 * kMiB, 64 * 1024);
    start_engine();
    add_test_disk(failing.fs->file_path());
    ASSERT_EQ(open_read_only(worker_, false), std::nullopt) << engine_log();
    std::optional<ImagingNames> names = imaging_names(worker_);
    ASSERT_TRUE(names);

    // 11.3 % read before the drop-out; the rest failed in large reads.
    constexpr std::uint64_t kRead = 0x1CE000;
    const std::string source = file_text(failing.dir / "failing-source.img");
    {
        std::ofstream image(names->image_path, std::ios::binary);
        image.write(source.data(), static_cast<std::streamsize>(kRead));
        std::ofstream(names->map_path) << "# current_pos  current_status  current_pass\n"
                                          "0x00FF0000     ?               1\n"
                                          "0x00000000  0x001CE000  +\n"
                                          "0x001CE000  0x00E32000  *\n";
    }
    fs::resize_file(names->image_path, 16 * kMiB);
    refresh_imaging_status(worker_);
    auto status = posted<update::ShowImaging>().back();
    EXPECT_EQ(status.action, QString::fromUtf8("继续镜像（快速复制）"));
    EXPECT_FALSE(status.can_use);

    const long long served_before = failing.fs->bytes_served();
    ASSERT_EQ(start_imaging(worker_), std::nullopt);
    follow_imaging();
    EXPECT_TRUE(errors().empty()) << errors().front().toStdString();
    auto map = read_imaging_map(worker_);
    ASSERT_TRUE(map);
    // The rest was read once, and only the disk's own bad area is left to the fine pass.
    EXPECT_LE(failing.fs->bytes_served() - served_before, static_cast<long long>(16 * kMiB - kRead + kMiB));
    EXPECT_EQ(imaging_bytes_in(*map, ImagingBlockState::Finished), 16 * kMiB - 64 * 1024);
    EXPECT_EQ(next_imaging_preset(map), "scrape");
    const std::string image = file_text(names->image_path);
    ASSERT_EQ(image.size(), source.size());
    EXPECT_TRUE(image.compare(0, 5 * kMiB, source, 0, 5 * kMiB) == 0);
    EXPECT_TRUE(image.compare(5 * kMiB + 64 * 1024, std::string::npos, source, 5 * kMiB + 64 * 1024) == 0);
}

TEST_F(ScanOnARescue, AFileCopiedFromAnImageIsReportedWithTheAreasItsImagingPassCouldNotRead) {
    SKIP_WITHOUT_RESCUES();
    std::string photo(kMiB, '\0');
    std::mt19937 random(53);
    for (char& c : photo) c = static_cast<char>(random());
    const fs::path image =
        make_source("Disk-image", {{"DCIM/photo.jpg", photo}, {"note.txt", "kept"}}, 24);
    // The pass could not read the 64 KiB of the disk that hold the photo's bytes from 768 KiB: the
    // image holds zeros there, and its map marks them.
    constexpr std::size_t kLost = 768 * 1024, kLostBytes = 64 * 1024;
    std::string bytes = file_text(image);
    const std::size_t at = bytes.find(photo.substr(kLost, kLostBytes));
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, kLostBytes, std::string(kLostBytes, '\0'));
    std::ofstream(image, std::ios::binary) << bytes;
    std::ofstream(image.parent_path() / "Disk-image.map")
        << "# Mapfile. Created by the imaging pass\n0x00000000 + 2\n"
        << fmt::format("0x0 {:#x} +\n{:#x} {:#x} -\n{:#x} {:#x} +\n", at, at, kLostBytes,
                       at + kLostBytes, bytes.size() - at - kLostBytes);
    engine::testing::SourceUnchanged unchanged(image);
    start_engine();
    // As the switch to the image leaves it: the image is the source of the next scans.
    worker_.state.image_files = {image.string()};
    worker_.state.selected_disk = image.string();
    ASSERT_EQ(open_read_only(worker_, false), std::nullopt) << engine_log();
    ASSERT_TRUE(worker_.state.listing) << (errors().empty() ? "" : errors().back().toStdString());
    ASSERT_FALSE(worker_.state.listing->mount_target.empty());

    const fs::path out = host_.path() / "recovered";
    fs::create_directories(out);
    worker_.pickers.choose_folder = [&](const std::string&) {
        return std::optional<std::string>(out.string());
    };
    worker_.state.export_cancel = std::make_shared<std::atomic<bool>>(false);
    ASSERT_EQ(recover_to_folder(worker_, true), std::nullopt);
    auto ends = posted<update::EndCopy>();
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_FALSE(ends[0].clean) << ends[0].result.toStdString();
    EXPECT_EQ(file_text(out / "note.txt"), "kept");
    std::string copied = file_text(out / "DCIM" / "photo.jpg");
    EXPECT_EQ(copied.substr(kLost, kLostBytes), std::string(kLostBytes, '\0'));
    copied.replace(kLost, kLostBytes, photo.substr(kLost, kLostBytes));
    EXPECT_EQ(copied, photo);
    ASSERT_TRUE(worker_.state.last_report);
    const std::string report = file_text(*worker_.state.last_report);
    EXPECT_NE(report.find("Copied with unreadable regions (zero-filled): 1\r\n"), std::string::npos)
        << report;
    EXPECT_NE(report.find("DCIM/photo.jpg bad=786432+65536"), std::string::npos) << report;

    stop_rescue(worker_.state.engine);
    unchanged.expect_held(engine_log());
}

TEST_F(ScanOnARescue, ARunningJobIsAdoptedAndACancelLeavesNothingRunning) {
    SKIP_WITHOUT_RESCUES();
    // Empty and sparse: a deep scan of it runs for several seconds.
    const fs::path image = host_.path() / "big.img";
    ASSERT_EQ(run("truncate -s 2G '" + image.string() + "'"), 0);
    // Earlier results hold the names of this second and the next ones: the scan takes a free one
    // and leaves them as they are.
    const fs::path results_sub = results_ / std::string(kResultsSubfolder);
    fs::create_directories(results_sub);
    std::vector<fs::path> earlier;
    for (int ahead = 0; ahead < 3; ++ahead) {
        earlier.push_back(results_sub / result_image_name("big.img", "carve", local_timestamp(ahead)));
        std::ofstream(earlier.back()) << "an earlier result";
    }
    start_engine();
    worker_.state.selected_disk = image.string();
    ASSERT_EQ(start_scan(worker_, 1, {true, true, true, true, true}, false), std::nullopt) << engine_log();
    const std::string first_image = worker_.state.scan_job->image_path;
    for (const fs::path& name : earlier) {
        EXPECT_NE(fs::path(first_image).filename(), name.filename());
        EXPECT_EQ(fs::file_size(name), std::string_view("an earlier result").size());
    }
    // The worker loses track of the job, as a worker that started again would have.
    worker_.state.scan_job.reset();
    ASSERT_EQ(guest_job_state(), "running");

    ASSERT_EQ(start_scan(worker_, 1, {true, false, false, false, false}, false), std::nullopt) << engine_log();
    ASSERT_TRUE(worker_.state.scan_job) << (errors().empty() ? "" : errors().back().toStdString());
    EXPECT_EQ(worker_.state.scan_job->image_path, first_image);
    poll_scan_job(worker_);
    ASSERT_TRUE(worker_.state.scan_job);

    ASSERT_EQ(dispatch_command(worker_, command::CancelScan{}), std::nullopt);
    follow_scan();
    EXPECT_EQ(guest_job_state(), "cancelled");
    EXPECT_EQ(errors().back(), QString::fromUtf8("扫描已停止，还没有找到文件。"));
    EXPECT_FALSE(worker_.state.listing);
    // Only this test's VM counts: other tests on the machine may be carving at the same time.
    auto recovering = [&] {
        return engine::testing::vm_processes(host_.path(), [](const std::string& command) {
            return command.find("kestrelvane/kestrelvane-recover ") != std::string::npos ||
                   command.starts_with("photorec ");
        });
    };
    EXPECT_TRUE(engine::testing::wait_until([&] { return recovering().empty(); }, 10s))
        << ::testing::PrintToString(recovering());
}

// A deep scan whose carving program dies mid-way: the job fails, its result image goes with it so
// it is never listed as a result, and the user reads the worker's own words, without the guest's
// line or paths, in the window's language.
TEST_F(ScanOnARescue, AScanWhoseCarverDiesLeavesNoResultAndSaysSoInTheUsersWords) {
    SKIP_WITHOUT_RESCUES();
    // Empty and sparse: a deep scan of it runs for several seconds.
    const fs::path disk = host_.path() / "big.img";
    ASSERT_EQ(run("truncate -s 2G '" + disk.string() + "'"), 0);
    start_engine();
    worker_.state.selected_disk = disk.string();
    ASSERT_EQ(start_scan(worker_, kDeepScan, {true, true, true, true, true}, false), std::nullopt) << engine_log();
    ASSERT_TRUE(worker_.state.scan_job) << (errors().empty() ? "" : errors().back().toStdString());
    const fs::path image = worker_.state.scan_job->local_image;
    ASSERT_TRUE(fs::exists(image));

    // Only this test's VM counts: other tests on the machine may be carving at the same time.
    auto carvers = [&] {
        return engine::testing::vm_processes(host_.path(), [](const std::string& command) {
            return command.find("/.carving/recup ") != std::string::npos;
        });
    };
    std::vector<std::string> found;
    ASSERT_TRUE(engine::testing::wait_until([&] { return !(found = carvers()).empty(); }, 60s)) << engine_log();
    ASSERT_EQ(found.size(), 1u) << ::testing::PrintToString(found);
    ASSERT_EQ(guest_job_state(), "running");
    ASSERT_EQ(::kill(std::stoi(found[0]), SIGKILL), 0) << found[0];
    follow_scan();
    EXPECT_EQ(guest_job_state(), "failed");
    EXPECT_TRUE(engine::testing::wait_until([&] { return carvers().empty(); }, 10s));

    // No result: no image left in the results folder, none listed, none opened.
    EXPECT_FALSE(fs::exists(image));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(results_ / std::string(kResultsSubfolder)))
        left.push_back(entry.path().filename().string());
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
    EXPECT_TRUE(list_previous_results(worker_).empty());
    update_disk_card(worker_);
    ASSERT_FALSE(posted<update::ShowDiskList>().empty());
    EXPECT_TRUE(posted<update::ShowDiskList>().back().found_results.empty());
    EXPECT_FALSE(worker_.state.listing);
    EXPECT_FALSE(worker_.state.result_file);
    EXPECT_FALSE(worker_.state.scan_job);

    ASSERT_FALSE(errors().empty());
    const QString shown = errors().back();
    EXPECT_EQ(shown, QString::fromUtf8("扫描失败（1），详细原因已写进日志。"));
    LanguageGuard guard;
    const auto german = once_chosen<update::ShowError>("de");
    ASSERT_TRUE(german) << "the message was not made again";
    EXPECT_EQ(german->message, QString::fromUtf8("Scan fehlgeschlagen (1); die Einzelheiten stehen im Protokoll."));
    for (const QString& text : {shown, german->message})
        for (const char* guest : {"/run/kestrelvane", "/dev/", "status"})
            EXPECT_FALSE(text.contains(QString::fromUtf8(guest))) << text.toStdString();
}

}  // namespace
}  // namespace apps
