// Ending a session while a disk imaging pass runs: the pass stops, its map stays behind so a
// later pass resumes, and the rescue lets go of the disk. The engine lost or the disk unplugged
// during a scan or an imaging pass ends the session with its own text. The disk is a slow FUSE
// file.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "apps/common/text/translation.hpp"
#include "apps/recovery/worker/scan_start.hpp"

#include "apps/recovery/worker/disk_imaging.hpp"
#include "apps/recovery/worker/imaging_map.hpp"
#include "apps/recovery/worker/tests/hosted/worker_on_engine.hpp"
#include "failing_disk_fs.hpp"
#include "qvwin/disks/disk_claims.hpp"

namespace apps::testing {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> only_map_in(const fs::path& folder) {
    std::error_code ec;
    std::optional<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        if (entry.path().extension() == ".map") found = entry.path();
    return found;
}

class SessionImaging : public WorkerOnEngine {
  protected:
    // An ext4 disk of `mib` MiB labelled `label`, served through FUSE (slowed at will) as disk 1;
    // the results folder on a file system of its own, so the worker sees how much room it has;
    // the engine and the worker started, the disk listed.
    void plug_slow_disk(int mib, const std::string& label) {
        const fs::path source = host_.path() / "slow-source.img";
        ASSERT_EQ(std::system(("truncate -s " + std::to_string(mib) + "M '" + source.string() +
                               "' && mkfs.ext4 -q -F -L " + label + " '" + source.string() + "' >/dev/null 2>&1")
                                  .c_str()),
                  0);
        slow_.emplace(source.string());
        if (!slow_->ok()) GTEST_SKIP() << "needs FUSE";
        plug_disk(1, slow_->file_path());
        results_.emplace(host_.path(), make_source("results", {}, 64), 2, host_.path() / "results");
        ASSERT_TRUE(results_->mounted) << results_->loop;
        start_engine();
        start_worker();
        ASSERT_TRUE(updates_.wait_for<update::ShowDiskList>(
            0, [](const update::ShowDiskList& u) { return u.disks.size() == 2; }));
    }

    std::optional<vellumd::testing::FailingDiskFs> slow_;
    std::optional<engine::testing::MountedTestDisk> results_;
};

enum class Work { Scan, Imaging };
enum class Loss { EngineKilled, DiskUnplugged };

class LossDuringWork : public SessionImaging {
  protected:
    // An engine killed outright leaves its hosted VM running: the test ends the VM it made,
    // found by this test's own host folder in its command line.
    void end_orphaned_vm() {
        const std::string own = (host_.path() / "vm").string() + "/";
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/proc", ec)) {
            const std::string pid = entry.path().filename().string();
            if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream in(entry.path() / "cmdline", std::ios::binary);
            // Streamed whole: a process that ends meanwhile reads as nothing instead of throwing.
            std::ostringstream text;
            text << in.rdbuf();
            const std::string command = text.str();
            if (command.find("kestrelvane-hosted-vm") != std::string::npos && command.find(own) != std::string::npos)
                ::kill(std::stoi(pid), SIGKILL);
        }
    }

    void lose_during(Work work, Loss loss) {
        plug_slow_disk(8, "slow");
        if (IsSkipped() || HasFatalFailure()) return;
        auto& slow = *slow_;
        auto mark = updates_.mark();
        if (work == Work::Imaging) {
            ASSERT_TRUE(open_read_only(0)) << updates_.names_text() << "\n" << engine_log();
            slow.set_read_delay_ms(25);
            const auto served = slow.bytes_served();
            mark = updates_.mark();
            send(command::StartImaging{});
            ASSERT_TRUE(updates_.wait_for<update::ShowImaging>(mark, [](const update::ShowImaging& u) { return u.running; }))
                << updates_.names_text(mark);
            ASSERT_TRUE(engine::testing::wait_until([&] { return slow.bytes_served() > served + 1'048'576; }, 60s));
        } else {
            answers_.folder = (host_.path() / "results").string();
            // Opening the disk probes it in about 300 reads of 4 KiB, which took a minute at the
            // scan's pace: until the scan starts only long reads are slow.
            slow.set_read_delay_ms(200, 64 * 1024);
            send(command::ChooseWorkspace{});
            send(command::SelectDisk{0});
            send(command::Start{kDeepScan, {true, false, false, false, false}});
            // An unplugged disk makes every read of the scan slow, so the scan still reads when
            // the engine notices the loss.
            if (loss == Loss::DiskUnplugged) {
                ASSERT_TRUE(engine::testing::wait_until(
                    [&] { return app_log().find(" startJob ") != std::string::npos; }, 90s))
                    << app_log();
                slow.set_read_delay_ms(200);
            }
            ASSERT_TRUE(updates_.wait_for<update::UpdateScanProgress>(mark, {}, 90s))
                << updates_.names_text(mark) << "\n" << engine_log();
        }

        // Before the loss: the idle disk listing may tell it before the test sees the engine's log.
        mark = updates_.mark();
        if (loss == Loss::EngineKilled) {
            engine_->signal(SIGKILL);
            ASSERT_TRUE(engine_->wait_for(10s));
        } else {
            unplug_disk(1);
            ASSERT_TRUE(engine::testing::wait_until(
                [&] { return engine_log().find("(unplugged)") != std::string::npos; }, 60s))
                << engine_log();
        }
        let_disks_refresh();
        const QString said = ui_text(loss == Loss::EngineKilled
                                         ? "后台服务已停止，这次恢复已结束。请重新扫描磁盘。"
                                         : "要恢复的盘被拔掉了，这次恢复已结束。已经写到结果文件夹里的结果还在（左边“找回的文件”）；接回去后重新扫描。");
        auto error = updates_.wait_for<update::ShowError>(mark, {}, 30s);
        ASSERT_TRUE(error) << updates_.names_text(mark);
        EXPECT_EQ(error->message, said);
        EXPECT_TRUE(updates_.wait_for<update::EndSessionBehind>(mark, {}, 30s)) << updates_.names_text(mark);
        EXPECT_EQ(updates_.all_of<update::ShowError>(mark).size(), 1u) << "no raw engine text beside it";
        if (work == Work::Imaging) {
            // The window stops counting the lost pass as a running task.
            EXPECT_TRUE(updates_.wait_for<update::ShowImaging>(
                mark, [](const update::ShowImaging& u) { return !u.running; }, 30s))
                << updates_.names_text(mark);
        }
        worker_->close();
        if (loss == Loss::EngineKilled) end_orphaned_vm();
        slow.set_read_delay_ms(0);
        engine_.reset();
    }
};

TEST_F(LossDuringWork, EngineKilledMidScan) {
    SKIP_WITHOUT_RESCUES();
    lose_during(Work::Scan, Loss::EngineKilled);
}

TEST_F(LossDuringWork, DiskUnpluggedMidScan) {
    SKIP_WITHOUT_RESCUES();
    lose_during(Work::Scan, Loss::DiskUnplugged);
}

TEST_F(LossDuringWork, EngineKilledMidImaging) {
    SKIP_WITHOUT_RESCUES();
    lose_during(Work::Imaging, Loss::EngineKilled);
}

TEST_F(LossDuringWork, DiskUnpluggedMidImaging) {
    SKIP_WITHOUT_RESCUES();
    lose_during(Work::Imaging, Loss::DiskUnplugged);
}

TEST_F(SessionImaging, EndSessionStopsThePassAndKeepsItsMap) {
    SKIP_WITHOUT_RESCUES();
    plug_slow_disk(8, "slow");
    if (IsSkipped() || HasFatalFailure()) return;
    auto& slow = *slow_;
    ASSERT_TRUE(open_read_only(0)) << updates_.names_text() << "\n" << engine_log();

    slow.set_read_delay_ms(25);
    const auto served = slow.bytes_served();
    auto mark = updates_.mark();
    send(command::StartImaging{});
    ASSERT_TRUE(updates_.wait_for<update::ShowImaging>(mark, [](const update::ShowImaging& u) { return u.running; }))
        << updates_.names_text(mark) << " "
        << updates_.wait_for<update::ShowError>(mark, {}, 0ms).value_or(update::ShowError{}).message.toStdString();
    ASSERT_TRUE(engine::testing::wait_until([&] { return slow.bytes_served() > served + 1'048'576; }, 60s));

    mark = updates_.mark();
    send(command::EndSession{});
    ASSERT_TRUE(updates_.wait_for<update::EndSessionDone>(mark, {}, 60s)) << updates_.names_text(mark);
    // The disk list the ending shows comes after its done; one sent before the ending was handled
    // may still show the session.
    std::optional<update::ShowDiskList> page;
    ASSERT_TRUE(engine::testing::wait_until([&] {
        bool done = false;
        for (const auto& u : updates_.since(mark)) {
            done = done || std::holds_alternative<update::EndSessionDone>(u);
            const auto* list = std::get_if<update::ShowDiskList>(&u);
            if (done && list != nullptr) {
                page = *list;
                return true;
            }
        }
        return false;
    })) << updates_.names_text(mark);
    EXPECT_FALSE(page->session_active) << updates_.names_text(mark);
    EXPECT_TRUE(no_vm_left());
    EXPECT_TRUE(engine::testing::wait_until([] { return qvwin::read_claim("disk1").empty(); }));
    EXPECT_TRUE(updates_.all_of<update::ShowError>(mark).empty()) << updates_.names_text(mark);
    // The window hears that no pass runs any more: a later close does not ask about one.
    const auto panels = updates_.all_of<update::ShowImaging>(mark);
    ASSERT_FALSE(panels.empty()) << updates_.names_text(mark);
    EXPECT_FALSE(panels.back().running);
    EXPECT_TRUE(panels.back().running_text.isEmpty());

    const auto map = only_map_in(host_.path() / "results" / "Kestrelvane Recovery");
    ASSERT_TRUE(map) << "the pass's map stays";
    auto read = read_imaging_map_file(*map);
    ASSERT_TRUE(read);
    EXPECT_EQ(next_imaging_preset(read), "fast") << "the pass resumes where it stopped";
    worker_->close();
    slow.set_read_delay_ms(0);
    engine_.reset();
}

// The app gone in the middle of a pass (its worker's link cut, as when the process dies) and
// started again: the image stopped part-way is listed with the results by the disk's name and
// how far it got; choosing it opens the imaging panel on the disk, where the pass continues from
// its map. The finished image is then listed once, by the disk's name, and never by its file.
TEST_F(SessionImaging, AnImageStoppedByARestartIsListedAndContinuesFromItsMap) {
    SKIP_WITHOUT_RESCUES();
    plug_slow_disk(32, "Camera");
    if (IsSkipped() || HasFatalFailure()) return;
    auto& slow = *slow_;
    ASSERT_TRUE(open_read_only(0)) << updates_.names_text() << "\n" << engine_log();

    // A pass cut off once its map holds some progress (it is written every few seconds), at whatever
    // moment of the tool's rewriting of its map that falls.
    slow.set_read_delay_ms(200);
    auto mark = updates_.mark();
    send(command::StartImaging{});
    ASSERT_TRUE(updates_.wait_for<update::ShowImaging>(mark, [](const update::ShowImaging& u) { return u.running; }))
        << updates_.names_text(mark);
    const fs::path images = host_.path() / "results" / "Kestrelvane Recovery";
    auto copied = [&] {
        auto map_file = only_map_in(images);
        auto map = map_file ? read_imaging_map_file(*map_file) : std::nullopt;
        return map ? imaging_figures(*map).copied : 0;
    };
    ASSERT_TRUE(engine::testing::wait_until([&] { return copied() > 0; }, 60s));
    worker_->close();
    slow.set_read_delay_ms(0);
    ASSERT_LT(copied(), 32u << 20);

    // Started again: the image is listed with the results, not among the disks.
    worker_.reset();
    const auto restart = updates_.mark();
    start_worker();
    auto listed = updates_.wait_for<update::ShowDiskList>(restart, [&](const update::ShowDiskList& u) {
        return u.disks.size() == 2 && u.found_results.size() == 1;
    });
    const auto map_now = only_map_in(images);
    ASSERT_TRUE(listed) << updates_.names_text(restart) << "\nmap: "
                        << (map_now ? engine::testing::file_text(*map_now) : std::string("none"));
    // Named as the window names the disk (no model, no mounted volume: by its number).
    const std::string disk_name = listed->disks[0].display_name.toStdString();
    EXPECT_EQ(disk_name, "PhysicalDrive1");
    EXPECT_EQ(listed->found_results[0].display_name.toStdString(),
              format_translated("{0} 的磁盘镜像（未完成）", disk_name));
    const QString caption = listed->found_results[0].detail_text;
    EXPECT_TRUE(caption.contains(QString::fromUtf8(" · 已复制 ")) && caption.endsWith('%')) << caption.toStdString();

    mark = updates_.mark();
    send(command::SelectResult{0});
    ASSERT_TRUE(updates_.wait_for<update::OpenImaging>(mark, {}, 90s)) << updates_.names_text(mark) << "\n"
                                                                         << engine_log();
    auto panel = updates_.wait_for<update::ShowImaging>(mark, {}, 0ms);
    ASSERT_TRUE(panel);
    // Which pass comes next is the map's to say: the cut-off pass may have left its fast phases.
    EXPECT_TRUE(panel->action == QString::fromUtf8("继续镜像（快速复制）") ||
                panel->action == QString::fromUtf8("精细复制（重试读不出的区域）"))
        << panel->action.toStdString();
    EXPECT_TRUE(panel->has_image && panel->can_start);
    EXPECT_GT(panel->fraction, 0.0);
    EXPECT_LT(panel->fraction, 1.0);
    EXPECT_TRUE(updates_.all_of<update::ShowError>(mark).empty()) << updates_.names_text(mark);

    for (int pass = 0; pass < 3; ++pass) {
        mark = updates_.mark();
        send(command::StartImaging{});
        auto ended = updates_.wait_for<update::ShowImaging>(
            mark, [](const update::ShowImaging& u) { return !u.running && u.has_image; }, 120s);
        ASSERT_TRUE(ended) << updates_.names_text(mark);
        if (ended->can_use) break;
    }
    const std::string finished = format_translated("{0} 的磁盘镜像", disk_name);
    mark = updates_.mark();
    let_disks_refresh();
    auto once = updates_.wait_for<update::ShowDiskList>(mark, [&](const update::ShowDiskList& u) {
        return u.found_results.size() == 1 && u.found_results[0].display_name.toStdString() == finished;
    }, 30s);
    ASSERT_TRUE(once) << updates_.names_text(mark);
    EXPECT_EQ(once->disks.size(), 2u) << "the image is not also among the disks";
    worker_->close();
    engine_.reset();
}

}  // namespace
}  // namespace apps::testing
