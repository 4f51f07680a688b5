// The road a user walks through the real window: the rescue engine in development mode on
// sample disk images, the recovery app on a virtual X display, driven by pointer and key events
// at the places of the window's items, one stretch of the road a case. Every step keeps the
// source image's bytes and leaves a screenshot in build/road-shots.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <QBuffer>
#include <QImage>

#include <fstream>
#include <map>

#include "apps/common/desktop/settings.hpp"
#include "apps/common/qt/tests/qt_app.hpp"
#include "apps/common/tests/env_guard.hpp"
#include "apps/recovery/shell/tests/road/road_window.hpp"
#include "apps/recovery/shell/ui_probe.hpp"
#include "apps/recovery/worker/worker_thread.hpp"
#include "engine/core/tests/hosted/rescue_engine.hpp"
#include "failing_disk_fs.hpp"
#include "apps/recovery/shell/tests/sample_files.hpp"

namespace apps::testing {
namespace {

using engine::testing::file_text;
using engine::testing::sha256_of_file;

std::string numbers_text() {
    std::string text;
    for (int i = 1; i <= 2000; ++i) text += std::to_string(i) + "\n";
    return text;
}

// The files of the sample disk, live and deleted.
const std::map<std::string, std::string>& sample_files() {
    static const std::map<std::string, std::string> files = {
        {"Documents/letter.txt", "A letter that stays.\n"},
        {"Documents/numbers.txt", numbers_text()},
        {"Documents/large.bin", random_bytes(24u << 20, 2463534242u)},
        {"Photos/holiday.jpg", jpeg_bytes(1, 320, 240)},
        {"Documents/deleted-note.txt", "This file will be deleted.\n"},
        {"Photos/deleted-photo.jpg", jpeg_bytes(2, 320, 240)}};
    return files;
}

class WindowRoad : public engine::testing::RescueEngine {
  protected:
    void SetUp() override {
        if (auto why = engine::testing::why_rescues_cannot_run(); !why.empty()) GTEST_SKIP() << why;
        if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "needs Xvfb (xvfb)";
        qt_app();
        for (const char* sub : {"run", "local", "results"}) fs::create_directories(host_.path() / sub);
        ::chmod((host_.path() / "run").c_str(), 0700);
        // The program's update check stays off the network.
        save_setting_dword(kCheckUpdatesSetting, false);
        shots_ = fs::path(KV_BUILD_DIR) / "road-shots";
        fs::create_directories(shots_);
    }
    void TearDown() override {
        // Where a failed stretch stood, for the reader.
        if (HasFailure() && window_ && probe_.connected()) {
            const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
            window_->shoot(shots_ / (std::string("failed-") + test->name() + ".png"));
        }
        stop_app();
        window_.reset();
        display_.reset();
        RescueEngine::TearDown();
        for (const auto& [image, held] : sources_) held.expect_held(engine_log());
    }

    // The sample disk: ext4 with live files, two deleted through debugfs (their blocks stay).
    fs::path sample_disk() {
        std::vector<std::pair<std::string, std::string>> files(sample_files().begin(), sample_files().end());
        const fs::path image = make_source("Sample", files, 96);
        for (const char* gone : {"/Documents/deleted-note.txt", "/Photos/deleted-photo.jpg"}) {
            const std::string command =
                "debugfs -w -R 'rm " + std::string(gone) + "' '" + image.string() + "' >/dev/null 2>&1";
            EXPECT_EQ(std::system(command.c_str()), 0) << command;
        }
        return image;
    }

    // The image as the host's disk `number`; the file its bytes live in (`held`, the image
    // itself unless it is served from another) watched for writes from now on.
    void plug(unsigned number, const fs::path& image, fs::path held = {}) {
        if (held.empty()) held = image;
        fs::create_directories(host_.path() / "disks");
        fs::create_symlink(image, host_.path() / "disks" / ("disk" + std::to_string(number)));
        sources_.emplace(held, engine::testing::SourceUnchanged(held));
        hashes_[held] = sha256_of_file(held);
    }

    // The display, the engine and the app with its probe.
    void start_all() {
        display_.emplace(1280, 820);
        ASSERT_TRUE(display_->ready()) << display_->output();
        window_.emplace(*display_, probe_);
        ASSERT_NO_FATAL_FAILURE(start_engine());
        start_app();
    }
    void start_app() {
        const fs::path probe_path = host_.path() / "run" / "probe";
        env_.set("DISPLAY", display_->name());
        env_.set("QT_QPA_PLATFORM", "xcb");
        env_.set("LANG", "zh_CN.UTF-8");
        env_.set("XDG_RUNTIME_DIR", (host_.path() / "run").string());
        env_.set("LOCALAPPDATA", (host_.path() / "local").string());
        env_.set(kPickFolderVariable, (host_.path() / "results").string());
        env_.set(kUiProbeVariable, probe_path.string());
        env_.set("ASAN_OPTIONS", "detect_leaks=0");
        app_.emplace(KV_RECOVERY_APP, std::vector<std::string>{});
        ASSERT_TRUE(engine::testing::wait_until([&] { return probe_.connect_to(probe_path); }, 60s))
            << app_->output();
        ASSERT_TRUE(window_->wait_visible("sidebar", 60s)) << app_->output();
    }
    void stop_app() {
        if (!app_ || app_->pid() <= 0) return;
        app_->signal(SIGTERM);
        if (!app_->wait_for(10s)) app_.reset();  // killed
    }

    // A screenshot of this step, and the sources' bytes as they were.
    void step(const std::string& name) {
        const fs::path file = shots_ / (name + ".png");
        EXPECT_EQ(window_->shoot(file), QSize(1240, 780)) << name;
        for (const auto& [image, hash] : hashes_)
            EXPECT_EQ(sha256_of_file(image), hash) << image << " changed by step " << name;
    }

    // A file below the results folder with exactly these bytes.
    bool recovered(const std::string& bytes) const {
        std::error_code ec;
        for (const auto& entry : fs::recursive_directory_iterator(host_.path() / "results", ec))
            if (entry.is_regular_file() && entry.file_size() == bytes.size() && file_text(entry.path()) == bytes)
                return true;
        return false;
    }
    std::size_t report_count() const {
        std::size_t count = 0;
        std::error_code ec;
        for (const auto& entry : fs::recursive_directory_iterator(host_.path() / "results", ec))
            count += entry.path().filename().string().starts_with("report-");
        return count;
    }
    std::string report_text() const {
        std::error_code ec;
        std::string newest;
        fs::path found;
        for (const auto& entry : fs::recursive_directory_iterator(host_.path() / "results", ec)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("report-") && name.ends_with(".txt") && name > newest) {
                newest = name;
                found = entry.path();
            }
        }
        return found.empty() ? "" : file_text(found);
    }

    // The text of the visible file rows of the listing.
    std::vector<std::string> listed_names() {
        std::vector<std::string> names;
        for (const ItemBox& row : window_->items("listing/name", {"text"}))
            names.push_back(row.values.value("text").toString().toStdString());
        return names;
    }
    bool lists(const std::string& name) {
        auto names = listed_names();
        return std::find(names.begin(), names.end(), name) != names.end();
    }
    QString row(const std::string& name) { return "listing/name~" + QString::fromStdString(name); }

    QString text_of(const QString& path, const char* property = "text") {
        auto box = window_->item(path, {property});
        return box ? box->values.value(property).toString() : QString();
    }


    // The welcome window of a first start, dismissed.
    void dismiss_welcome() {
        ASSERT_TRUE(window_->wait_visible("welcomeDialog/start")) << app_->output();
        ASSERT_TRUE(window_->click("welcomeDialog/start"));
        ASSERT_TRUE(window_->wait_main_is("welcomeOpen", false));
        ASSERT_TRUE(window_->wait_gone("welcomeDialog/start"));
    }
    // The first disk of the sidebar picked, its results going to the results folder.
    void pick_disk() {
        ASSERT_TRUE(window_->click("ordinaryDiskRow0/diskItem"));
        // Leaving a result asks first.
        window_->wait([&] { return window_->main("page").toInt() == 0 || window_->main("leaveResultsOpen").toBool(); });
        if (window_->main("leaveResultsOpen").toBool()) {
            ASSERT_TRUE(window_->click("leaveResultsDialog/leave"));
        }
        ASSERT_TRUE(window_->wait_main_is("page", 0));
        ASSERT_TRUE(window_->wait_visible("details/volumesRow"));
        if (!window_->main("resultsFolder").toString().contains("results")) {
            ASSERT_TRUE(window_->click("details/resultsFolderRow/action"));
            ASSERT_TRUE(window_->wait_main("resultsFolder", [](const QJsonValue& v) { return v.toString().contains("results"); }));
        }
    }
    // The method card pressed and the scan started; the scan page shows until `done`.
    void run_method(const QString& card, int method, const std::string& shot) {
        ASSERT_TRUE(window_->click(card));
        ASSERT_TRUE(window_->wait_main_is("scanMethod", method));
        ASSERT_TRUE(window_->click("scanStart/startButton"));
        ASSERT_TRUE(window_->wait_main_is("page", 1, 60s)) << app_->output();
        ASSERT_TRUE(window_->wait_visible("scanPage/progressBar"));
        // The scan page moves: its status changes while the scan runs.
        const QString first = window_->main("scanStatus").toString();
        bool moved = window_->wait([&] {
            return window_->main("scanStatus").toString() != first || window_->main("page").toInt() != 1;
        }, 240s);
        EXPECT_TRUE(moved) << first.toStdString();
        step(shot);
    }
    // Every visible row chosen, Ctrl held for all but the first; how many are chosen. Each click
    // is seen taking effect before the next: under load the list can still be laid out when a
    // row's place is read, and a click that landed beside its row is given again at its new place.
    int select_all_rows() {
        int chosen = 0;
        for (const std::string& name : listed_names()) {
            bool taken = false;
            for (int attempt = 0; attempt < 3 && !taken; ++attempt) {
                // A busy app may take the earlier click after the wait gave up: it counts, and
                // clicking again would take the row out of the selection.
                const int selected = window_->main("selectedCount").toInt();
                if (selected == chosen + 1 && attempt > 0) {
                    taken = true;
                    break;
                }
                if (chosen > 0 && selected != chosen) return -1;
                if (!window_->click(row(name), chosen > 0)) return -1;
                taken = window_->wait_main_is("selectedCount", chosen + 1, 10s);
            }
            if (!taken) return -1;
            ++chosen;
        }
        return chosen;
    }
    // Recovers the selection; true once the report panel shows success.
    bool recover_selection(const std::string& shot) {
        const std::size_t reports = report_count();
        if (!window_->click("actionRow/recoverButton")) return false;
        // An earlier copy's report panel may still show: this copy has ended once its own
        // report is written.
        if (!window_->wait([&] { return report_count() > reports; }, 180s)) return false;
        if (!window_->wait([&] { return !window_->main("copying").toBool(); }, 60s)) return false;
        if (!window_->wait_visible("copyReportPanel", 60s)) return false;
        step(shot);
        return window_->main("copyClean").toBool();
    }


    // A FAT disk with live files and deleted ones (undelete reads FAT, exFAT and NTFS): the
    // deleted files' names and data stay on it.
    fs::path fat_disk() {
        const fs::path files = host_.path() / "trees" / "fat";
        fs::create_directories(files);
        const fs::path disk = host_.path() / "images" / "fat.img";
        fs::create_directories(disk.parent_path());
        std::string command = "mkfs.vfat -n FATSAMPLE -C '" + disk.string() + "' 32768 >/dev/null && mmd -i '" +
                              disk.string() + "' ::/Documents ::/Photos";
        for (const auto& [name, bytes] : sample_files()) {
            if (name == "Documents/large.bin") continue;
            const fs::path local = files / fs::path(name).filename();
            std::ofstream(local, std::ios::binary) << bytes;
            command += " && mcopy -i '" + disk.string() + "' '" + local.string() + "' ::/" + name;
        }
        command += " && mdel -i '" + disk.string() + "' ::/Documents/deleted-note.txt ::/Photos/deleted-photo.jpg";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return disk;
    }

    // A disk whose partition table was wiped: no table, an ext4 volume still at 1 MiB.
    fs::path wiped_disk() {
        const fs::path tree = host_.path() / "trees" / "lost";
        fs::create_directories(tree);
        std::ofstream(tree / "hello.txt") << kLostFileText;
        const fs::path disk = host_.path() / "images" / "wiped.img";
        fs::create_directories(disk.parent_path());
        const std::string command = "truncate -s 24M '" + disk.string() + "' && mkfs.ext4 -q -F -L lost -d '" +
                                    tree.string() + "' -E offset=1048576 '" + disk.string() + "' 16M >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return disk;
    }
    static constexpr const char* kLostFileText = "hello from the lost partition\n";

    // Opened read-only, into its Documents folder.
    void open_documents() {
        ASSERT_TRUE(window_->click("readOnlyCard"));
        ASSERT_TRUE(window_->wait_main_is("scanMethod", 3));
        ASSERT_TRUE(window_->click("scanStart/startButton"));
        ASSERT_TRUE(window_->wait([&] { return lists("Documents"); }, 120s)) << engine_log() << app_->output();
        ASSERT_TRUE(window_->click(row("Documents"), false, true));
        ASSERT_TRUE(window_->wait([&] { return lists("large.bin"); }));
    }

    fs::path shots_;
    EnvGuard env_;
    std::optional<VirtualDisplay> display_;
    std::optional<engine::testing::Child> app_;
    ProbeClient probe_;
    std::optional<RoadWindow> window_;
    std::optional<vellumd::testing::FailingDiskFs> failing_;
    std::map<fs::path, engine::testing::SourceUnchanged> sources_;
    std::map<fs::path, std::string> hashes_;
};


// Steps 1-3: the first start, the disk's details and a read-only open with a recovery.
TEST_F(WindowRoad, FirstStartDiskDetailsAndReadOnlyRecovery) {
    const fs::path image = sample_disk();
    plug(0, image);
    ASSERT_NO_FATAL_FAILURE(start_all());
    RoadWindow& w = *window_;

    // The welcome window on a first start, dismissed.
    ASSERT_TRUE(w.wait_visible("welcomeDialog/start")) << app_->output();
    step("01-welcome");
    ASSERT_TRUE(w.click("welcomeDialog/start"));
    ASSERT_TRUE(w.wait_main_is("welcomeOpen", false));
    ASSERT_TRUE(w.wait_gone("welcomeDialog/start"));

    // The settings window: English, then back to Chinese.
    ASSERT_TRUE(w.click("settingsButton"));
    ASSERT_TRUE(w.wait_visible("settingsDialog/language/combo"));
    const QString chinese_title = text_of("settingsDialog/header/title");
    ASSERT_FALSE(chinese_title.isEmpty());
    ASSERT_TRUE(w.click("settingsDialog/language/combo"));
    ASSERT_TRUE(w.click("*~English"));
    ASSERT_TRUE(w.wait([&] { return text_of("settingsDialog/header/title") == "Settings"; }))
        << text_of("settingsDialog/header/title").toStdString();
    EXPECT_TRUE(w.wait([&] { return text_of("settingsDialog/language/combo", "currentText") == "English"; }))
        << "the language list shows " << text_of("settingsDialog/language/combo", "currentText").toStdString();
    step("02-settings-english");
    ASSERT_TRUE(w.click("settingsDialog/language/combo"));
    ASSERT_TRUE(w.click("*~简体中文"));
    ASSERT_TRUE(w.wait([&] { return text_of("settingsDialog/header/title") == chinese_title; }));
    step("03-settings-chinese");
    ASSERT_TRUE(w.click("settingsDialog/footer/close"));
    ASSERT_TRUE(w.wait_gone("settingsDialog/language/combo"));

    // The sample disk in the sidebar: its size and volume in the details; the results folder.
    ASSERT_TRUE(w.click("ordinaryDiskRow0/diskItem", false));
    ASSERT_TRUE(w.wait_visible("details/volumesRow"));
    ASSERT_TRUE(w.wait([&] { return !text_of("details/totalRow", "valueText").isEmpty(); }));
    const QString volumes = text_of("details/volumesRow", "valueText");
    const QString capacity = text_of("details/totalRow", "valueText");
    EXPECT_TRUE(capacity.contains("MB")) << capacity.toStdString();
    EXPECT_FALSE(volumes.isEmpty());
    ASSERT_TRUE(w.click("details/resultsFolderRow/action"));
    ASSERT_TRUE(w.wait_main("resultsFolder", [&](const QJsonValue& v) { return v.toString().contains("results"); }))
        << w.main("resultsFolder").toString().toStdString();
    step("04-disk-details");

    // Opened read-only: a folder browsed, a picture and a text previewed.
    ASSERT_TRUE(w.click("readOnlyCard"));
    ASSERT_TRUE(w.wait_main_is("scanMethod", 3));
    ASSERT_TRUE(w.click("scanStart/startButton"));
    ASSERT_TRUE(w.wait([&] { return lists("Photos") && lists("Documents"); }, 120s))
        << engine_log() << app_->output();
    EXPECT_EQ(w.main("page").toInt(), 2);
    step("05-read-only-open");
    ASSERT_TRUE(w.click(row("Photos"), false, true));
    ASSERT_TRUE(w.wait([&] { return lists("holiday.jpg"); }));
    ASSERT_TRUE(w.click(row("holiday.jpg")));
    ASSERT_TRUE(w.wait_main_is("previewIsImage", true));
    ASSERT_TRUE(w.wait_visible("previewBox/imagePreview"));
    step("06-picture-preview");
    ASSERT_TRUE(w.click("navigationRow/upButton"));
    ASSERT_TRUE(w.wait([&] { return lists("Documents"); }));
    ASSERT_TRUE(w.click(row("Documents"), false, true));
    ASSERT_TRUE(w.wait([&] { return lists("letter.txt") && lists("large.bin"); }));
    ASSERT_TRUE(w.click(row("letter.txt")));
    ASSERT_TRUE(w.wait_main("previewText", [](const QJsonValue& v) { return v.toString().contains("A letter that stays."); }));
    step("07-text-preview");

    // Three files recovered: the copy panel moves, the report panel shows success.
    ASSERT_TRUE(w.click(row("numbers.txt"), true));
    ASSERT_TRUE(w.click(row("large.bin"), true));
    ASSERT_TRUE(w.wait_main_is("selectedCount", 3));
    w.stalls();
    ASSERT_TRUE(w.click("actionRow/recoverButton"));
    ASSERT_TRUE(w.wait_visible("copyProgressPanel/progressBar", 60s));
    step("08-copying");
    // The progress panel follows the copied bytes until the report panel takes its place.
    double furthest = 0;
    ASSERT_TRUE(w.wait([&] {
        furthest = std::max(furthest, w.main("copyProgress").toDouble());
        auto report = w.item("copyReportPanel");
        return report && report->visible;
    }, 120s)) << app_->output();
    EXPECT_GT(furthest, 0.0);
    EXPECT_TRUE(w.main("copyClean").toBool()) << w.main("copyResult").toString().toStdString();
    EXPECT_TRUE(w.main("copyReportReady").toBool());
    step("09-copy-report");
    for (const char* name : {"Documents/letter.txt", "Documents/numbers.txt", "Documents/large.bin"})
        EXPECT_TRUE(recovered(sample_files().at(name))) << name;
    const std::string report = report_text();
    EXPECT_NE(report.find("Completed: yes"), std::string::npos) << report;
    EXPECT_EQ(report.find("Verification: none"), std::string::npos) << report;
    EXPECT_NE(report.find("Verification mismatches: 0"), std::string::npos) << report;
    EXPECT_NE(report.find("Copied: 3"), std::string::npos) << report;
    std::cout << "[ road     ] stalls while copying: "
              << QJsonDocument(w.stalls()).toJson(QJsonDocument::Compact).toStdString() << std::endl;
}

// Steps 4-5: undelete, then a deep scan for pictures only; what they find is recovered.
TEST_F(WindowRoad, UndeleteAndDeepScanForPictures) {
    const fs::path image = fat_disk();
    plug(0, image);
    ASSERT_NO_FATAL_FAILURE(start_all());
    RoadWindow& w = *window_;
    ASSERT_NO_FATAL_FAILURE(dismiss_welcome());
    ASSERT_NO_FATAL_FAILURE(pick_disk());

    ASSERT_NO_FATAL_FAILURE(run_method("recoverDeletedCard", 0, "10-undelete-scanning"));
    ASSERT_TRUE(w.wait_main_is("page", 2, 300s)) << engine_log() << app_->output();
    // The deleted files, listed where they were; everything found recovered.
    ASSERT_TRUE(w.wait([&] { return lists("Documents") || lists("deleted-note.txt"); }, 30s));
    if (lists("Documents")) {
        ASSERT_TRUE(w.click(row("Documents"), false, true));
        ASSERT_TRUE(w.wait([&] { return lists("deleted-note.txt"); }, 30s));
        step("11-undelete-results");
        ASSERT_TRUE(w.click("navigationRow/upButton"));
        ASSERT_TRUE(w.wait([&] { return lists("Documents"); }));
    } else {
        step("11-undelete-results");
    }
    ASSERT_GE(select_all_rows(), 1);
    EXPECT_TRUE(recover_selection("12-undelete-recovered"));
    EXPECT_TRUE(recovered(sample_files().at("Documents/deleted-note.txt")));
    EXPECT_TRUE(recovered(sample_files().at("Photos/deleted-photo.jpg")));

    // A deep scan with only pictures ticked.
    ASSERT_NO_FATAL_FAILURE(pick_disk());
    auto ticked = [&](const char* tick) {
        auto box = w.item(tick, {"checked"});
        return box && box->values.value("checked").toBool();
    };
    for (const char* tick : {"videosTick", "musicTick", "documentsTick", "archivesTick"}) {
        if (ticked(tick)) {
            ASSERT_TRUE(w.click(tick));
        }
    }
    if (!ticked("photosTick")) {
        ASSERT_TRUE(w.click("photosTick"));
    }
    ASSERT_TRUE(w.wait([&] {
        return w.main("carvePhotos").toBool() && !w.main("carveVideos").toBool() && !w.main("carveMusic").toBool() &&
               !w.main("carveDocuments").toBool() && !w.main("carveArchives").toBool();
    }));
    w.stalls();
    ASSERT_NO_FATAL_FAILURE(run_method("deepScanCard", 1, "13-deep-scan-scanning"));
    std::cout << "[ road     ] stalls while deep scanning: "
              << QJsonDocument(w.stalls()).toJson(QJsonDocument::Compact).toStdString() << std::endl;
    ASSERT_TRUE(w.wait_main_is("page", 2, 300s)) << engine_log() << app_->output();
    // Found pictures are listed by type.
    ASSERT_TRUE(w.wait([&] { return lists("jpg"); }, 30s));
    ASSERT_TRUE(w.click(row("jpg"), false, true));
    // The rows of the folder of types go once the jpg folder's own are laid out.
    ASSERT_TRUE(w.wait([&] { return listed_names().size() >= 2 && !lists("jpg"); }, 30s));
    step("14-deep-scan-results");
    ASSERT_GE(select_all_rows(), 2);
    EXPECT_TRUE(recover_selection("15-pictures-recovered"));
    EXPECT_TRUE(recovered(sample_files().at("Photos/holiday.jpg")));
    EXPECT_TRUE(recovered(sample_files().at("Photos/deleted-photo.jpg")));
}

// Step 6: a disk with a wiped partition table; the lost partition is found and opened.
TEST_F(WindowRoad, FindsAndOpensALostPartition) {
    const fs::path image = wiped_disk();
    plug(0, image);
    ASSERT_NO_FATAL_FAILURE(start_all());
    RoadWindow& w = *window_;
    ASSERT_NO_FATAL_FAILURE(dismiss_welcome());
    ASSERT_NO_FATAL_FAILURE(pick_disk());
    step("16-wiped-disk");
    ASSERT_NO_FATAL_FAILURE(run_method("findPartitionsCard", 2, "17-partition-search"));
    // The found partitions are listed as rows of the results: the lost one at 1 MiB.
    std::string found;
    ASSERT_TRUE(w.wait([&] {
        for (const std::string& name : listed_names())
            if (name.starts_with("Ext4") && name.find("lost") != std::string::npos) found = name;
        return !found.empty();
    }, 300s)) << engine_log() << app_->output();
    step("18-partition-found");
    ASSERT_TRUE(w.click(row(found), false, true));
    ASSERT_TRUE(w.wait([&] { return lists("hello.txt"); }, 120s)) << engine_log() << app_->output();
    step("19-partition-opened");
    ASSERT_TRUE(w.click(row("hello.txt")));
    EXPECT_TRUE(w.wait_main("previewText", [](const QJsonValue& v) { return v.toString() == kLostFileText; }));
}

// Step 8: the session ended; the window closed while a copy runs; a restart resumes the copy.
TEST_F(WindowRoad, ClosingDuringACopyEndsInTimeAndARestartResumes) {
    const fs::path image = sample_disk();
    plug(0, image);
    ASSERT_NO_FATAL_FAILURE(start_all());
    RoadWindow& w = *window_;
    ASSERT_NO_FATAL_FAILURE(dismiss_welcome());
    ASSERT_NO_FATAL_FAILURE(pick_disk());
    ASSERT_NO_FATAL_FAILURE(open_documents());

    // The session ended from its button: back to the disk page, the disk given back.
    ASSERT_TRUE(w.click("endSessionSlot"));
    ASSERT_TRUE(w.wait_main_is("endSessionOpen", true));
    step("20-end-session");
    ASSERT_TRUE(w.click("endSessionDialog/confirm"));
    ASSERT_TRUE(w.wait_main_is("page", 0, 60s));
    ASSERT_TRUE(w.wait_main_is("endSessionOpen", false));

    // Opened again; the large file copied, and the window closed while it copies.
    ASSERT_NO_FATAL_FAILURE(pick_disk());
    ASSERT_NO_FATAL_FAILURE(open_documents());
    ASSERT_TRUE(w.click(row("large.bin")));
    ASSERT_TRUE(w.wait_main_is("selectedCount", 1));
    ASSERT_TRUE(w.click("actionRow/recoverButton"));
    ASSERT_TRUE(w.wait_main("copyProgress", [](const QJsonValue& v) { return v.toDouble() > 0; }, 120s));
    ASSERT_TRUE(w.click("titleBar/close"));
    ASSERT_TRUE(w.wait_visible("closeWindowDialog/closeAnyway"));
    step("21-close-while-copying");
    const bool copying_when_closed = w.main("copying").toBool();
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(w.click("closeWindowDialog/closeAnyway"));
    auto ended = app_->wait_for(20s);
    ASSERT_TRUE(ended) << "the app still runs 20 s after 仍然关闭";
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    std::cout << "[ road     ] the app ended " << took.count() << " ms after 仍然关闭 (exit " << ended->exit_code << ")"
              << std::endl;
    EXPECT_EQ(ended->exit_code, 0) << ended->output;
    EXPECT_LT(took, 10s);
    // The engine lets the disk go: its block server ends.
    EXPECT_TRUE(engine::testing::wait_until([&] { return engine_log().find(": NBD ended after ") != std::string::npos; }, 60s))
        << engine_log();
    const fs::path journal = host_.path() / "results" / ".kestrelvane-export" / "journal.json";
    if (copying_when_closed) {
        EXPECT_TRUE(fs::exists(journal)) << "no journal to resume from";
        // The unfinished file does not have its own name, and the close is no disk fault.
        EXPECT_EQ(file_text(journal).find("device unresponsive"), std::string::npos) << file_text(journal);
        bool unfinished = false;
        for (const auto& entry : fs::recursive_directory_iterator(host_.path() / "results")) {
            EXPECT_NE(entry.path().filename(), "large.bin") << "a cut-off copy has its final name";
            unfinished = unfinished || entry.path().filename() == "large.bin.kestrelvane-part";
        }
        EXPECT_TRUE(unfinished);
    }

    // A restart: the same file to the same folder ends the copy from its journal.
    probe_.connect_to("/nonexistent");
    ASSERT_NO_FATAL_FAILURE(start_app());
    ASSERT_NO_FATAL_FAILURE(pick_disk());
    ASSERT_NO_FATAL_FAILURE(open_documents());
    ASSERT_TRUE(w.click(row("large.bin")));
    ASSERT_TRUE(w.wait_main_is("selectedCount", 1));
    EXPECT_TRUE(recover_selection("22-copy-resumed"));
    EXPECT_TRUE(recovered(sample_files().at("Documents/large.bin")));
    int copies = 0;
    for (const auto& entry : fs::recursive_directory_iterator(host_.path() / "results"))
        copies += entry.path().filename() == "large.bin";
    EXPECT_EQ(copies, 1);
}

// Step 7: the disk tools on a disk with an unreadable range: a read test's verdict, an imaging
// pass paused and continued, and the image used in place of the disk.
TEST_F(WindowRoad, DiskHealthAndImagingOnADiskWithBadRanges) {
    constexpr long long kMiB = 1048576;
    const fs::path source = host_.path() / "failing-source.img";
    ASSERT_EQ(std::system(("truncate -s 16M '" + source.string() + "' && mkfs.ext4 -q -F -L failing '" +
                           source.string() + "' >/dev/null 2>&1").c_str()), 0);
    // Unmounted only after the engine that reads it has gone: made before it, dropped after.
    failing_.emplace(source.string());
    if (!failing_->ok()) GTEST_SKIP() << "needs FUSE";
    failing_->fail_range(5 * kMiB, 64 * 1024);
    // Opening the disk probes it in some hundreds of reads of 4 KiB: those are answered at once;
    // the read test's long reads are slow, so it is seen running.
    failing_->set_read_delay_ms(20, 8 * 1024);
    plug(0, failing_->file_path(), source);
    ASSERT_NO_FATAL_FAILURE(start_all());
    RoadWindow& w = *window_;
    ASSERT_NO_FATAL_FAILURE(dismiss_welcome());
    ASSERT_NO_FATAL_FAILURE(pick_disk());

    // The disk tools serve an open session: the disk opened read-only first.
    ASSERT_TRUE(w.click("readOnlyCard"));
    ASSERT_TRUE(w.wait_main_is("scanMethod", 3));
    ASSERT_TRUE(w.click("scanStart/startButton"));
    ASSERT_TRUE(w.wait_main_is("page", 2, 120s)) << engine_log() << app_->output();
    ASSERT_TRUE(w.wait_main_is("sessionActive", true));

    // The read test: a verdict once it ends.
    ASSERT_TRUE(w.click("toolDiagnose"));
    // The tool starts the read test as it opens the dialog.
    ASSERT_TRUE(w.wait_visible("healthDialog/diagnose"));
    ASSERT_TRUE(w.wait_main_is("healthTesting", true));
    step("23-read-test-running");
    ASSERT_TRUE(w.wait_main_is("healthTesting", false, 180s)) << app_->output();
    const QString verdict = w.main("healthVerdict").toString();
    EXPECT_FALSE(verdict.isEmpty());
    EXPECT_FALSE(w.main("healthState").toString().isEmpty());
    std::cout << "[ road     ] read test verdict: " << verdict.toStdString() << " ("
              << w.main("healthState").toString().toStdString() << ")" << std::endl;
    step("24-read-test-verdict");
    ASSERT_TRUE(w.click("healthDialog/close"));
    ASSERT_TRUE(w.wait_gone("healthDialog/diagnose"));

    // Imaging: a pass started, paused part-way, continued to its end, the image used.
    ASSERT_TRUE(w.click("toolImaging"));
    ASSERT_TRUE(w.wait_visible("imagingDialog/start"));
    // Every read slow for the first pass, so it is paused part-way.
    failing_->set_read_delay_ms(20);
    const long long served = failing_->bytes_served();
    ASSERT_TRUE(w.click("imagingDialog/start"));
    ASSERT_TRUE(w.wait_main_is("imagingRunning", true, 60s)) << app_->output();
    ASSERT_TRUE(engine::testing::wait_until([&] { return failing_->bytes_served() > served + 2 * kMiB; }, 60s));
    ASSERT_TRUE(w.click("imagingDialog/pause"));
    ASSERT_TRUE(w.wait_main_is("imagingRunning", false, 60s));
    EXPECT_LT(w.main("imagingProgress").toDouble(), 1.0);
    step("25-imaging-paused");
    failing_->set_read_delay_ms(0);
    for (int pass = 0; pass < 3 && !w.main("imagingCanUse").toBool(); ++pass) {
        ASSERT_TRUE(w.click("imagingDialog/start"));
        ASSERT_TRUE(w.wait_main_is("imagingRunning", true, 60s));
        ASSERT_TRUE(w.wait_main_is("imagingRunning", false, 180s));
    }
    ASSERT_TRUE(w.wait_main_is("imagingCanUse", true));
    step("26-imaging-done");
    ASSERT_TRUE(w.click("imagingDialog/useImage"));
    ASSERT_TRUE(w.wait_main_is("imagingOpen", false, 60s));
    // The image stands in for the disk: its name shows in the window.
    auto image_named = [&] {
        for (const ItemBox& item : w.items("*", {"text"}))
            if (item.values.value("text").toString().contains(".img")) return true;
        return false;
    };
    EXPECT_TRUE(w.wait(image_named, 60s));
    step("27-image-in-use");
}

// Two disks, the second failing: a copy's report from the first goes with its session, and the
// disk tools act on the disk shown, with no session on it first.
TEST_F(WindowRoad, ReportsAndDiskToolsFollowTheDiskShown) {
    constexpr long long kMiB = 1048576;
    const fs::path sample = sample_disk();
    const fs::path source = host_.path() / "failing-source.img";
    ASSERT_EQ(std::system(("truncate -s 16M '" + source.string() + "' && mkfs.ext4 -q -F -L failing '" +
                           source.string() + "' >/dev/null 2>&1").c_str()), 0);
    failing_.emplace(source.string());
    if (!failing_->ok()) GTEST_SKIP() << "needs FUSE";
    failing_->fail_range(5 * kMiB + 256 * 1024, 64 * 1024);
    plug(0, sample);
    plug(1, failing_->file_path(), source);
    ASSERT_NO_FATAL_FAILURE(start_all());
    RoadWindow& w = *window_;
    ASSERT_NO_FATAL_FAILURE(dismiss_welcome());

    // A copy from the first disk, its report shown; then its session ended.
    ASSERT_NO_FATAL_FAILURE(pick_disk());
    ASSERT_NO_FATAL_FAILURE(open_documents());
    ASSERT_TRUE(w.click(row("large.bin")));
    ASSERT_TRUE(w.wait_main_is("selectedCount", 1));
    EXPECT_TRUE(recover_selection("28-report-of-the-first-disk"));
    ASSERT_FALSE(w.main("copyResult").toString().isEmpty());
    ASSERT_TRUE(w.click("endSessionSlot"));
    ASSERT_TRUE(w.wait_main_is("endSessionOpen", true));
    ASSERT_TRUE(w.click("endSessionDialog/confirm"));
    ASSERT_TRUE(w.wait_main_is("page", 0, 60s));
    EXPECT_TRUE(w.wait_main_is("copyResult", QString())) << "the report stayed after its session";

    // The failing disk shown without a session: its read test reads it and names it.
    ASSERT_TRUE(w.click("ordinaryDiskRow1/diskItem"));
    ASSERT_TRUE(w.wait_main_is("selectedDisk", 1));
    ASSERT_TRUE(w.wait_main_is("sessionActive", false));
    ASSERT_TRUE(w.click("toolDiagnose"));
    ASSERT_TRUE(w.wait_visible("healthDialog/diagnose"));
    ASSERT_TRUE(w.wait_main_is("healthTesting", false, 180s)) << app_->output();
    const QString tested = w.main("healthDisk").toString();
    std::cout << "[ road     ] read test of " << tested.toStdString() << ": "
              << w.main("healthVerdict").toString().toStdString() << " ("
              << w.main("healthState").toString().toStdString() << ")" << std::endl;
    EXPECT_NE(w.main("healthState").toString(), "ok") << "the failing disk read as healthy";
    // The verdict drawn before its picture is taken.
    ASSERT_TRUE(w.wait_gone("healthDialog/testProgress"));
    std::this_thread::sleep_for(500ms);
    step("29-read-test-of-the-disk-shown");
    ASSERT_TRUE(w.click("healthDialog/close"));
    ASSERT_TRUE(w.wait_gone("healthDialog/diagnose"));

    // Imaging offered for the same disk.
    ASSERT_TRUE(w.click("toolImaging"));
    ASSERT_TRUE(w.wait_visible("imagingDialog/start"));
    EXPECT_EQ(w.main("imagingDisk").toString(), tested);
    EXPECT_TRUE(w.main("imagingCanStart").toBool());
    std::this_thread::sleep_for(500ms);  // the dialog drawn
    step("30-imaging-of-the-disk-shown");
}

}  // namespace
}  // namespace apps::testing
