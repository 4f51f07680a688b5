// The road a user walks through the real window: the rescue engine in development mode on
// sample disk images, the recovery app on a virtual X display, driven by pointer and key events
// at the places of the window's items, one stretch of the road a case. Every step keeps the
// source image's bytes and leaves a screenshot in build/road-shots.
#include <fcntl.h>
#include <sys/mount.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

#include <QBuffer>
#include <QImage>
#include <QRegularExpression>

#include "apps/common/desktop/language_choice.hpp"
#include "apps/common/export/export_folder.hpp"
#include "apps/common/export/export_folder_lock.hpp"
#include "apps/common/export/export_run.hpp"
#include "apps/common/tests/language_guard.hpp"
#include "apps/common/text/display_format.hpp"
#include "apps/common/text/translation.hpp"
#include "apps/recovery/shell/tests/road/road_fixture.hpp"
#include "apps/recovery/worker/disk_imaging.hpp"
#include "apps/recovery/worker/imaging_map.hpp"
#include "qvwin/base/fd.hpp"
#include "qvwin/base/tests/test_support.hpp"

namespace apps::testing {
namespace {

// What a copy of the file at [at, at + size) of an imaged disk may find unreadable at most: the
// pieces it reads a failed chunk again in that touch an area the imaging map marks unread, as
// [from, to) offsets in the file, neighbours joined.
std::vector<std::pair<std::size_t, std::size_t>> unreadable_pieces(const ImagingMap& map,
                                                                   std::size_t at,
                                                                   std::size_t size) {
    constexpr std::size_t kPiece = kExportPieceBytes;
    std::vector<std::pair<std::size_t, std::size_t>> parts;
    for (const ImagingBlock& block : map.blocks) {
        const std::size_t from = std::max<std::size_t>(block.position, at);
        const std::size_t to = std::min<std::size_t>(block.position + block.size, at + size);
        if (block.state == ImagingBlockState::Finished || from >= to) continue;
        const std::size_t first = (from - at) / kPiece * kPiece;
        const std::size_t last = std::min(size, (to - at + kPiece - 1) / kPiece * kPiece);
        if (!parts.empty() && parts.back().second >= first)
            parts.back().second = std::max(parts.back().second, last);
        else
            parts.emplace_back(first, last);
    }
    return parts;
}

// The window's waiting line for the disk, and the seconds it counts.
const QString kWaitingForDisk = QString::fromUtf8("正在等待磁盘响应");
std::optional<int> seconds_waited(const QString& line) {
    static const QRegularExpression counted(QString::fromUtf8("正在等待磁盘响应…（(\\d+) 秒）"));
    const QRegularExpressionMatch m = counted.match(line);
    if (!m.hasMatch()) return std::nullopt;
    return m.captured(1).toInt();
}

// Once the window's `property` says it waits for the disk (within `within` of asking): its count
// read once a second for `seconds` seconds. The count never goes back and steps at most 3 s.
void expect_counted_wait(RoadWindow& w, const char* property, std::chrono::seconds within, int seconds) {
    const bool said = w.wait([&] { return w.main(property).toString().contains(kWaitingForDisk); }, within);
    std::cout << "[ road     ] " << property << ": " << w.main(property).toString().toStdString() << std::endl;
    ASSERT_TRUE(said) << "the window said nothing of the wait";
    std::vector<int> counts;
    for (int i = 0; i < seconds; ++i) {
        if (auto n = seconds_waited(w.main(property).toString())) counts.push_back(*n);
        std::this_thread::sleep_for(1s);
    }
    std::cout << "[ road     ] counted " << fmt::format("{}", counts) << std::endl;
    ASSERT_GE(counts.size(), static_cast<std::size_t>(seconds - 1)) << "the line stopped counting";
    EXPECT_GE(counts.front(), 5);
    for (std::size_t i = 1; i < counts.size(); ++i)
        EXPECT_TRUE(counts[i] >= counts[i - 1] && counts[i] - counts[i - 1] <= 3)
            << "the count went " << counts[i - 1] << " -> " << counts[i];
}

// Steps 1-3: the first start, the disk's details and a read-only open with a recovery.
TEST_F(WindowRoad, FirstStartDiskDetailsAndReadOnlyRecovery) {
    const fs::path image = sample_disk();
    plug(0, image);
    ASSERT_NO_FATAL_FAILURE(start_all());
    RoadWindow& w = *window_;

    // The welcome window on a first start, dismissed.
    ASSERT_TRUE(w.wait_visible("welcomeDialog/start")) << app_->output();
    // The virtual display has no graphics card: the window repaints only what changed rather
    // than having the processor's OpenGL draw all of it for every frame.
    EXPECT_EQ(w.graphics_api().toStdString(), "software");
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
    ASSERT_NO_FATAL_FAILURE(start_read_only_open());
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

// A deep scan stopped part-way, before it sorted its finds: the results list them as finds,
// counted in their categories.
TEST_F(WindowRoad, AStoppedDeepScanListsItsFindsInTheirCategories) {
    // A dozen photos at the disk's start: the carver's first look, which ends at ten finds, is
    // over quickly, and its finds are written as the disk is read.
    std::map<std::string, std::string> photos;
    for (int i = 1; i <= 12; ++i)
        photos.emplace(fmt::format("Photos/photo-{:02}.jpg", i), jpeg_bytes(10 + i, 320, 240));
    const fs::path disk = fat_disk(photos);
    if (!plug_failing(disk)) GTEST_SKIP() << "needs FUSE";
    ASSERT_NO_FATAL_FAILURE(start_all());
    RoadWindow& w = *window_;
    ASSERT_NO_FATAL_FAILURE(dismiss_welcome());
    ASSERT_NO_FATAL_FAILURE(pick_disk());
    ASSERT_TRUE(w.wait(
        [&] { return w.main("carvePhotos").toBool() && w.main("carveDocuments").toBool(); }));

    std::map<QString, int> chips;
    // What the window, the app and the engine showed, for the reader of a failure.
    const auto seen = [&] {
        std::vector<std::string> counts;
        for (const auto& [label, count] : chips) counts.push_back(fmt::format("{} {}", label.toStdString(), count));
        return fmt::format(
            "page {}, found \"{}\", status \"{}\", files {}, chips [{}], rows [{}]\n--- app log\n{}--- app "
            "output\n{}\n--- engine log\n{}",
            w.main("page").toInt(), w.main("scanFoundText").toString().toStdString(),
            w.main("scanStatus").toString().toStdString(), w.main("files").toInt(), fmt::join(counts, ", "),
            fmt::join(listed_names(), " "), app_log(), app_->output(), engine_log());
    };
    // The carving program in this test's VM (other tests may carve beside it).
    const auto carvers = [&] {
        return engine::testing::vm_processes(host_.path(), [](const std::string& command) {
            return command.find("/.carving/recup ") != std::string::npos;
        });
    };
    // The stop has reached the carver once its stop signal waits for the read it is in (it
    // takes the signal between reads), or once it is gone.
    const auto stop_reached = [&] {
        const std::vector<std::string> found = carvers();
        return found.empty() || std::ranges::any_of(found, [](const std::string& pid) {
                   const std::string status = file_text("/proc/" + pid + "/status");
                   unsigned long long pending = 0;
                   for (const char* key : {"\nSigPnd:", "\nShdPnd:"})
                       if (const auto at = status.find(key); at != std::string::npos)
                           pending |= std::strtoull(status.c_str() + at + std::strlen(key), nullptr, 16);
                   return (pending & (1ULL << (SIGTERM - 1))) != 0;
               });
    };

    // The disk's long reads between its first four MiB (the photos and the carver's first look)
    // and its last MiB (which the carver reads before anything else) are slow, and from the
    // carver's start they wait until its stop has reached it: the files at the disk's start are
    // found while the rest is still unread, however long a busy machine takes to show them and
    // to stop. The wait stays well inside the guest's 30 s bound on a disk read; past it the
    // reads are only slow.
    const auto last_mib = static_cast<long long>(fs::file_size(disk)) - (1 << 20);
    failing_->set_read_delay_ms(400, 8 * 1024, 4 << 20, last_mib);
    ASSERT_TRUE(w.click("deepScanCard"));
    ASSERT_TRUE(w.wait_main_is("scanMethod", 1));
    ASSERT_TRUE(w.click("scanStart/startButton"));
    ASSERT_TRUE(w.wait_main_is("page", 1, 60s)) << seen();
    ASSERT_TRUE(w.wait([&] { return !carvers().empty() || w.main("page").toInt() != 1; }, 120s)) << seen();
    failing_->hold_slow_reads_for_ms(20'000);
    const auto found_on_page = [&] {
        const QString text = w.main("scanFoundText").toString();
        const auto match = QRegularExpression("(\\d+)").match(text);
        return match.hasMatch() ? match.captured(1).toInt() : 0;
    };
    ASSERT_TRUE(w.wait([&] { return found_on_page() >= 12 || w.main("page").toInt() != 1; }, 120s)) << seen();
    ASSERT_EQ(w.main("page").toInt(), 1) << "the scan ended before it was stopped: " << seen();
    ASSERT_TRUE(w.click("scanPage/stopButton")) << seen();
    // Once the carving program has the stop, the job ends as a stop whatever it reads next. The
    // disk goes on holding the read the carver waits in for longer than the guest waits for a
    // stopping job, as a failing disk that retries inside itself does: the finds stay all the same.
    ASSERT_TRUE(engine::testing::wait_until(stop_reached, 60s))
        << "the stop did not reach the carver: " << seen();
    failing_->hold_slow_reads_for_ms(8'000);
    std::this_thread::sleep_for(8s);
    failing_->set_read_delay_ms(0);
    failing_->hold_slow_reads_for_ms(0);
    ASSERT_TRUE(w.wait_main_is("page", 2, 120s)) << seen();

    // The finds stand in the root view, not in a folder of the carver's, and count in their
    // categories.
    ASSERT_TRUE(w.wait_main(
        "files", [](const QJsonValue& v) { return v.toInt() >= 12; }, 30s))
        << seen();
    const int found = w.main("files").toInt();
    const std::vector<std::string> names = listed_names();
    EXPECT_FALSE(names.empty()) << seen();
    EXPECT_TRUE(std::ranges::all_of(names, [](const std::string& name) {
        return name.ends_with(".jpg");
    })) << seen();
    EXPECT_FALSE(lists("jpg")) << "the finds were sorted: the scan ended before it was stopped: " << seen();
    ASSERT_TRUE(w.wait([&] {
        for (const ItemBox& chip : w.items("categoryBar/*", {"label", "count"}))
            if (chip.values.value("label").isString())
                chips[chip.values.value("label").toString()] = chip.values.value("count").toInt();
        return chips.size() >= 2;
    })) << "no category chips: " << seen();
    EXPECT_EQ(chips[QString::fromUtf8("全部")], found) << seen();
    const int photos_found = chips[QString::fromUtf8("照片")];
    EXPECT_GE(photos_found, 12) << seen();
    step("32-stopped-deep-scan-finds");
    ASSERT_TRUE(w.click(QString::fromUtf8("categoryBar/label~照片"))) << seen();
    ASSERT_TRUE(w.wait_main_is("category", 1)) << seen();
    EXPECT_TRUE(w.wait_main_is("files", photos_found)) << seen();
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
        // On a busy machine the copy may end between the question and the answer: a file at its
        // final name is then the whole copy, never a cut-off one.
        bool unfinished = false;
        bool finished = false;
        for (const auto& entry : fs::recursive_directory_iterator(host_.path() / "results")) {
            if (entry.path().filename() == "large.bin") {
                finished = true;
                EXPECT_TRUE(file_text(entry.path()) == sample_files().at("Documents/large.bin"))
                    << "a cut-off copy has its final name";
            }
            unfinished = unfinished || entry.path().filename() == "large.bin.kestrelvane-part";
        }
        EXPECT_NE(unfinished, finished) << "the copy is neither unfinished nor finished, or both";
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
// pass paused and continued, the image used in place of the disk, and a copy from the image that
// reports the range the pass could not read.
TEST_F(WindowRoad, DiskHealthAndImagingOnADiskWithBadRanges) {
    constexpr long long kMiB = 1048576;
    // The video fills the disk from its second MiB on: the range that fails lies within it.
    const std::string video = random_bytes(6u << 20, 53);
    const fs::path source = make_source(
        "failing", {{"Videos/trip.mp4", video}, {"Videos/readme.txt", "Holiday clips.\n"}});
    const std::string disk_bytes = file_text(source);
    const std::size_t video_at = disk_bytes.find(video.substr(0, 4096));
    ASSERT_NE(video_at, std::string::npos);
    ASSERT_EQ(disk_bytes.compare(video_at, video.size(), video), 0)
        << "the video is not in one piece";
    ASSERT_LT(video_at, static_cast<std::size_t>(5 * kMiB));
    ASSERT_GT(video_at + video.size(), static_cast<std::size_t>(5 * kMiB + 64 * 1024));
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
    ASSERT_NO_FATAL_FAILURE(start_read_only_open());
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

    // The image opened read-only and its videos recovered: the video over the unread range is
    // reported with that range, as a copy straight from the disk would report it.
    ASSERT_NO_FATAL_FAILURE(start_read_only_open());
    ASSERT_TRUE(w.wait([&] { return lists("Videos"); }, 120s)) << engine_log() << app_->output();
    ASSERT_TRUE(w.click(row("Videos"), false, true));
    ASSERT_TRUE(w.wait([&] { return lists("trip.mp4") && lists("readme.txt"); }));
    ASSERT_EQ(select_all_rows(), 2);
    EXPECT_FALSE(recover_selection("31-report-of-a-copy-from-the-image"))
        << "a damaged copy looked clean";
    const QString result = w.main("copyResult").toString();
    EXPECT_TRUE(result.contains(QString::fromUtf8("1 个文件有无法读取的区域")))
        << result.toStdString();
    const std::string report = report_text();
    std::ofstream(shots_ / "31-report-of-a-copy-from-the-image.txt") << report;  // for the reader
    EXPECT_NE(report.find("Copied: 1\r\n"), std::string::npos) << report;
    EXPECT_NE(report.find("Copied with unreadable regions (zero-filled): 1\r\n"), std::string::npos)
        << report;
    // The file's line names what of the video the copy could not read: every byte the imaging map
    // beside the image marks unread, the disk's failing range among them, and nothing outside the
    // 64 KiB pieces over them (a failed piece is read again in parts, down to what the guest reads
    // a file in); the copy holds zeros there and the video elsewhere.
    std::optional<ImagingMap> map;
    for (const auto& entry : fs::recursive_directory_iterator(host_.path() / "results"))
        if (entry.path().extension() == ".map") map = read_imaging_map_file(entry.path());
    ASSERT_TRUE(map) << "no imaging map beside the image";
    const auto unread = unreadable_pieces(*map, video_at, video.size());
    const std::size_t failed_from = static_cast<std::size_t>(5 * kMiB) - video_at;
    EXPECT_TRUE(std::ranges::any_of(unread, [&](const auto& range) {
        return range.first <= failed_from && range.second >= failed_from + 64 * 1024;
    })) << "the map does not mark the disk's failing range unread";
    const std::string line_start = "trip.mp4 bad=";
    const std::size_t line_at = report.find(line_start);
    ASSERT_NE(line_at, std::string::npos) << report;
    const std::string listed =
        report.substr(line_at + line_start.size(), report.find("\r\n", line_at) - line_at - line_start.size());
    std::vector<std::pair<std::size_t, std::size_t>> bad;
    for (std::size_t at = 0; at < listed.size();) {
        const std::size_t comma = std::min(listed.find(',', at), listed.size());
        const std::string range = listed.substr(at, comma - at);
        const std::size_t plus = range.find('+');
        ASSERT_NE(plus, std::string::npos) << listed;
        const std::size_t from = std::stoull(range.substr(0, plus));
        bad.emplace_back(from, from + std::stoull(range.substr(plus + 1)));
        at = comma + 1;
    }
    const auto within = [](const auto& ranges, std::size_t from, std::size_t to) {
        return std::ranges::any_of(ranges, [&](const auto& r) { return r.first <= from && to <= r.second; });
    };
    std::string damaged = video;
    for (const auto& [from, to] : bad) {
        EXPECT_TRUE(within(unread, from, to)) << "read again in parts, " << from << "+" << to - from
                                              << " lies outside the pieces over what the map marks unread";
        damaged.replace(from, to - from, std::string(to - from, '\0'));
    }
    for (const ImagingBlock& block : map->blocks) {
        const std::size_t from = std::max<std::size_t>(block.position, video_at);
        const std::size_t to = std::min<std::size_t>(block.position + block.size, video_at + video.size());
        if (block.state == ImagingBlockState::Finished || from >= to) continue;
        EXPECT_TRUE(within(bad, from - video_at, to - video_at)) << "an unread area of the map is not listed";
    }
    EXPECT_TRUE(recovered(damaged));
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

// A folder whose directory block cannot be read: opening it says so and points to the deep
// scan; recovering its parent names it as failed and says the recovery is not complete.
TEST_F(WindowRoad, AnUnreadableFolderIsNeverAnEmptyOne) {
    std::vector<std::pair<std::string, std::string>> files = {
        {"Documents/letter.txt", sample_files().at("Documents/letter.txt")}};
    for (int i = 1; i <= 30; ++i)
        files.emplace_back(fmt::format("Photos/photo-{:02}.jpg", i), jpeg_bytes(40 + i, 160, 120));
    const fs::path image = make_source("brokenfolder", files, 32);
    // Where the folder's one directory block lies.
    const std::string where = engine::testing::shell_output(
        "debugfs -R 'blocks /Photos' '" + image.string() + "' 2>/dev/null; dumpe2fs -h '" +
        image.string() + "' 2>/dev/null | grep '^Block size:'");
    const auto found = QRegularExpression("^(\\d+)\\s.*Block size:\\s+(\\d+)",
                                          QRegularExpression::DotMatchesEverythingOption)
                           .match(QString::fromStdString(where));
    ASSERT_TRUE(found.hasMatch()) << where;
    const long long block_size = found.captured(2).toLongLong();
    if (!plug_failing(image)) GTEST_SKIP() << "needs FUSE";
    failing_->fail_range(found.captured(1).toLongLong() * block_size, block_size);
    ASSERT_NO_FATAL_FAILURE(open_read_only_until("Photos"));
    RoadWindow& w = *window_;
    ASSERT_TRUE(lists("Documents"));

    // Opened, the folder is unreadable, with the reason and where its files can still be found.
    ASSERT_TRUE(w.click(row("Photos"), false, true));
    ASSERT_TRUE(w.wait([&] { return !w.main("errorText").toString().isEmpty(); }, 60s))
        << "the folder opened as " << fmt::format("{}", fmt::join(listed_names(), " "));
    const QString error = w.main("errorText").toString();
    EXPECT_TRUE(error.contains("Photos") && error.contains(QString::fromUtf8("深度扫描")))
        << error.toStdString();
    EXPECT_FALSE(lists("photo-01.jpg"));
    ASSERT_TRUE(w.wait_visible("errorBanner/banner"));
    std::this_thread::sleep_for(500ms);  // the banner drawn
    step("33-unreadable-folder");
    EXPECT_EQ(w.main("errorText").toString(), error) << "the notice went before it was read";

    // Its parent's recovery names the folder as failed and is not complete.
    ASSERT_EQ(select_all_rows(), 2);
    EXPECT_FALSE(recover_selection("34-recovery-with-an-unreadable-folder"));
    const QString result = w.main("copyResult").toString();
    EXPECT_TRUE(result.startsWith(QString::fromUtf8("1 个文件夹读不出来"))) << result.toStdString();
    EXPECT_TRUE(recovered(sample_files().at("Documents/letter.txt")));
    const std::string report = report_text();
    EXPECT_NE(report.find("Failed: 1\r\n"), std::string::npos) << report;
    EXPECT_NE(report.find("[failed] Photos \u2014 "), std::string::npos) << report;
    const std::string journal =
        file_text(host_.path() / "results" / ".kestrelvane-export" / "journal.json");
    EXPECT_NE(journal.find(R"("relativePath":"Photos","localPath":"","size":0,"status":"failed")"),
              std::string::npos)
        << journal;
}

// A second disk the host has mounted stops answering while the window shows the first disk's
// files: the window's disk list keeps it by its label through its refreshes, clicks answer at
// once, and the session stays.
TEST_F(WindowRoad, AMountedDiskThatStallsHoldsNoDiskListNorClick) {
    if (!qvwin::testing::enter_private_mount_namespace()) GTEST_SKIP() << "needs a mount namespace of its own";
    plug(0, sample_disk());
    vellumd::testing::FailingDiskFs other(make_source("Mounted", {{"a.txt", "a"}}).string());
    if (!other.ok()) GTEST_SKIP() << "needs FUSE";
    qvwin::testing::LoopDevice loop(other.file_path(), true);
    ASSERT_TRUE(loop.ok()) << "losetup failed";
    qvwin::testing::Mount mounted(loop.device(), host_.path() / "mnt", "ro");
    ASSERT_TRUE(mounted.ok());
    fs::create_symlink(loop.device(), host_.path() / "disks" / "disk1");
    ASSERT_NO_FATAL_FAILURE(open_read_only_until("Documents"));
    RoadWindow& w = *window_;
    const QString other_name = "ordinaryDiskRow1/diskItem/name";
    ASSERT_TRUE(w.wait([&] { return text_of(other_name).contains("Mounted"); }, 30s)) << text_of(other_name).toStdString();

    other.stall_for_ms(45'000);
    {
        // Its volume's first bytes come from the disk again, not from the host's cache.
        qvwin::Fd device(::open(loop.device().c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(device);
        ASSERT_EQ(::posix_fadvise(device.get(), 0, 0, POSIX_FADV_DONTNEED), 0);
    }
    const auto stalled = std::chrono::steady_clock::now();
    // The window lists the disks every 3 s: clicks between its listings, each answered within
    // a few seconds (a wait on the disk is 45 s).
    for (const auto& [name, selected] : {std::pair{"Documents", 1}, std::pair{"Photos", 2}}) {
        std::this_thread::sleep_for(4s);
        const auto clicked = std::chrono::steady_clock::now();
        ASSERT_TRUE(w.click(row(name), selected > 1));
        EXPECT_TRUE(w.wait_main_is("selectedCount", selected, 5s)) << name << " clicked, still "
                                                                   << w.main("selectedCount").toInt();
        std::cout << "[ road     ] " << name << " selected "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - clicked).count()
                  << " ms after its click" << std::endl;
        EXPECT_TRUE(text_of(other_name).contains("Mounted")) << text_of(other_name).toStdString();
        EXPECT_TRUE(w.main("sessionActive").toBool());
        EXPECT_TRUE(w.main("errorText").toString().isEmpty()) << w.main("errorText").toString().toStdString();
    }
    step("48-a-mounted-disk-stalls-beside-the-session");
    EXPECT_GT(other.reads_held(), 0u) << "nothing read the stalled disk";
    EXPECT_LT(std::chrono::steady_clock::now() - stalled, 40s);
    other.stall_for_ms(0);
}

// A file whose inode cannot be read: the guest marks its entry unreadable, and the window lists
// it with that mark and no size, never as an empty file; the files beside it list as before.
TEST_F(WindowRoad, AnEntryWhoseInodeCannotBeReadIsListedAsUnreadable) {
    std::vector<std::pair<std::string, std::string>> files = {{"Shelf/kept.txt", "kept\n"}};
    for (int i = 1; i <= 40; ++i)
        files.emplace_back(fmt::format("Shelf/photo-{:02}.jpg", i), jpeg_bytes(60 + i, 64, 48));
    const fs::path image = make_source("brokenentry", files, 32);
    // The inode table block of each path, as "block offset" of its inode.
    const auto inode_block = [&](const std::string& path) {
        const std::string where = engine::testing::shell_output(
            "debugfs -R 'imap " + path + "' '" + image.string() + "' 2>/dev/null");
        const auto found = QRegularExpression("located at block (\\d+)").match(QString::fromStdString(where));
        return found.hasMatch() ? found.captured(1).toLongLong() : -1LL;
    };
    const long long block_size = QRegularExpression("Block size:\\s+(\\d+)")
                                     .match(QString::fromStdString(engine::testing::shell_output(
                                         "dumpe2fs -h '" + image.string() + "' 2>/dev/null")))
                                     .captured(1)
                                     .toLongLong();
    ASSERT_GT(block_size, 0);
    // The first photo (a row the window shows without scrolling) whose inode shares its block
    // with neither the folders' nor kept.txt's.
    std::string broken;
    long long broken_block = -1;
    const std::set<long long> kept_blocks = {inode_block("/"), inode_block("/Shelf"), inode_block("/Shelf/kept.txt")};
    for (int i = 1; i <= 40 && broken.empty(); ++i) {
        const std::string name = fmt::format("photo-{:02}.jpg", i);
        const long long block = inode_block("/Shelf/" + name);
        if (block > 0 && !kept_blocks.contains(block)) {
            broken = name;
            broken_block = block;
        }
    }
    ASSERT_FALSE(broken.empty()) << "every photo's inode lies beside a folder's";
    if (!plug_failing(image)) GTEST_SKIP() << "needs FUSE";
    failing_->fail_range(broken_block * block_size, block_size);
    ASSERT_NO_FATAL_FAILURE(open_read_only_until("Shelf"));
    RoadWindow& w = *window_;

    ASSERT_TRUE(w.click(row("Shelf"), false, true));
    ASSERT_TRUE(w.wait([&] { return lists("kept.txt"); }, 60s)) << w.main("errorText").toString().toStdString();
    // The size shown on the row of each name.
    const auto size_of = [&](const std::string& name) {
        const auto named = w.item(row(name));
        if (!named) return QString("(no row)");
        for (const ItemBox& size : w.items("listing/size", {"text"}))
            if (std::abs(size.centre_y() - named->centre_y()) < 8) return size.values.value("text").toString();
        return QString("(no size)");
    };
    ASSERT_TRUE(w.wait([&] { return lists(broken); }, 30s)) << fmt::format("{}", fmt::join(listed_names(), " "));
    EXPECT_EQ(size_of(broken).toStdString(), "—");
    EXPECT_EQ(size_of("kept.txt").toStdString(), format_size(5));
    EXPECT_TRUE(w.main("errorText").toString().isEmpty()) << w.main("errorText").toString().toStdString();
    step("49-an-entry-whose-inode-cannot-be-read");

    // The mark stays in another language.
    ASSERT_NO_FATAL_FAILURE(choose_language(w, "English"));
    LanguageGuard guard;
    current_language = static_cast<unsigned>(*language_index_for_code("en"));
    const QString five_bytes = QString::fromStdString(format_size(5));
    EXPECT_TRUE(w.wait([&] { return size_of("kept.txt") == five_bytes; }, 30s)) << size_of("kept.txt").toStdString();
    EXPECT_EQ(size_of(broken).toStdString(), "—");
    step("50-an-entry-whose-inode-cannot-be-read-en");
}

// The language changed in the settings while a copy runs, while it is paused for a disk that
// stopped answering, after a paused copy was stopped and after a copy another export's lock
// refused: within seconds every text of the window is in the new language (the disk list, the
// status bar, the preview, the bottom line and the copy's own line), without waiting for the copy.
TEST_F(WindowRoad, EveryTextFollowsALanguageChangeDuringAndAfterACopy) {
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 1; i <= 6; ++i)
        files.emplace_back(fmt::format("Shots/shot-{:02}.bin", i), random_bytes(1u << 20, 1700 + i));
    const fs::path image = make_source("lang", files, 32);
    const std::vector<std::size_t> at = places_on_image(image, files);
    ASSERT_FALSE(at.empty()) << "the files do not lie on the image in their order";
    if (!plug_failing(image)) GTEST_SKIP() << "needs FUSE";
    ASSERT_NO_FATAL_FAILURE(open_read_only_until("Shots"));
    RoadWindow& w = *window_;
    // The folder chosen: the preview tells of it, the status bar counts the choice.
    ASSERT_TRUE(w.click(row("Shots")));
    ASSERT_TRUE(w.wait_main_is("selectedCount", 1));
    ASSERT_TRUE(w.wait([&] { return !w.main("previewDetails").toString().isEmpty(); }));
    note_language_neutral_texts();

    // A copy whose first three files come slowly; the disk stops answering at the fourth.
    failing_->set_read_delay_ms(400, 8 * 1024, static_cast<long long>(at[0]), static_cast<long long>(at[3]));
    failing_->fail_range(static_cast<long long>(at[3]), 1LL << 40);
    ASSERT_TRUE(w.click("actionRow/recoverButton"));
    ASSERT_TRUE(w.wait_main_is("copying", true));
    // The slow reads are held while the language changes, so the copy is still running then
    // however long a busy machine takes; the hold stays inside the copy's 30 s bound on a read.
    failing_->hold_slow_reads_for_ms(25'000);
    ASSERT_NO_FATAL_FAILURE(change_language_and_expect_followed("Deutsch", Script::Latin, "70-language-changed-during-a-copy-de"));
    const QString paused_de = QString::fromUtf8("Dateien sind noch nicht vollständig gelesen");
    EXPECT_FALSE(w.main("copyStatus").toString().contains(paused_de)) << "the copy paused before the change";
    failing_->hold_slow_reads_for_ms(0);

    // Paused, waiting for the disk.
    ASSERT_TRUE(w.wait([&] { return w.main("copyStatus").toString().contains(paused_de); }, 180s))
        << w.main("copyStatus").toString().toStdString() << app_->output();
    ASSERT_NO_FATAL_FAILURE(change_language_and_expect_followed("Русский", Script::Cyrillic, "71-language-changed-during-a-paused-copy-ru"));
    EXPECT_TRUE(w.main("copyStatus").toString().contains(QString::fromUtf8("копирование приостановлено")))
        << w.main("copyStatus").toString().toStdString();

    // The paused copy stopped: its last word is told again in the next language.
    ASSERT_TRUE(w.click("copyProgressPanel/stopButton"));
    ASSERT_TRUE(w.wait([&] { return !w.main("copying").toBool(); }, 60s)) << app_->output();
    const QString stopped = w.main("copyResult").toString();
    ASSERT_FALSE(stopped.isEmpty());
    ASSERT_NO_FATAL_FAILURE(change_language_and_expect_followed("Deutsch", Script::Latin, "72-a-stopped-paused-copy-after-a-change-de"));
    EXPECT_NE(w.main("copyResult").toString(), stopped);

    // Another export holds the results folder: the refusal follows a change too.
    failing_->clear_failures();
    failing_->set_read_delay_ms(0);
    const fs::path export_folder = export_folder_path(host_.path() / "results");
    fs::create_directories(export_folder);
    auto held = lock_export_folder(export_folder);
    ASSERT_TRUE(held) << held.error();
    ASSERT_TRUE(w.click("actionRow/recoverButton"));
    ASSERT_TRUE(w.wait([&] { return w.main("copyResult").toString().contains(QString::fromUtf8("Ein anderer Export")); }, 60s))
        << w.main("copyResult").toString().toStdString();
    ASSERT_NO_FATAL_FAILURE(change_language_and_expect_followed("Русский", Script::Cyrillic, "73-an-export-lock-refusal-after-a-change-ru"));
}

// The language changed in the settings while a deep scan runs and while imaging runs: the scan
// page, the imaging window and the disk list are in the new language within seconds.
TEST_F(WindowRoad, EveryTextFollowsALanguageChangeDuringAScanAndImaging) {
    const fs::path disk = fat_disk();
    if (!plug_failing(disk)) GTEST_SKIP() << "needs FUSE";
    ASSERT_NO_FATAL_FAILURE(start_all());
    RoadWindow& w = *window_;
    ASSERT_NO_FATAL_FAILURE(dismiss_welcome());
    ASSERT_NO_FATAL_FAILURE(pick_disk());
    note_language_neutral_texts();

    // A deep scan whose long reads are slow, so it runs through the change.
    failing_->set_read_delay_ms(300, 8 * 1024);
    ASSERT_TRUE(w.click("deepScanCard"));
    ASSERT_TRUE(w.wait_main_is("scanMethod", 1));
    ASSERT_TRUE(w.click("scanStart/startButton"));
    ASSERT_TRUE(w.wait_main_is("page", 1, 60s)) << app_->output();
    ASSERT_TRUE(w.wait([&] { return !w.main("scanProgressText").toString().isEmpty(); }, 60s)) << app_->output();
    ASSERT_NO_FATAL_FAILURE(change_language_and_expect_followed("Deutsch", Script::Latin, "74-language-changed-during-a-deep-scan-de"));
    EXPECT_EQ(w.main("page").toInt(), 1) << "the scan ended before the change";
    ASSERT_TRUE(w.click("scanPage/stopButton"));
    failing_->set_read_delay_ms(0);
    ASSERT_TRUE(w.wait([&] { return w.main("page").toInt() != 1; }, 120s)) << app_->output();

    // Imaging with every read slow, so it runs through the change; its window closed meanwhile
    // (the pass goes on, told in the disk list) and opened again.
    ASSERT_TRUE(w.click("toolImaging"));
    ASSERT_TRUE(w.wait_visible("imagingDialog/start", 60s)) << app_->output();
    failing_->set_read_delay_ms(400);
    ASSERT_TRUE(w.click("imagingDialog/start"));
    ASSERT_TRUE(w.wait_main_is("imagingRunning", true, 60s)) << app_->output();
    // The footer is laid out anew once the pass runs (pause in place of start): the close is
    // clicked where it then stands.
    ASSERT_TRUE(w.wait_visible("imagingDialog/pause", 60s)) << app_->output();
    ASSERT_TRUE(w.click("imagingDialog/footer/close"));
    ASSERT_TRUE(w.wait_main_is("imagingOpen", false)) << app_->output();
    ASSERT_NO_FATAL_FAILURE(change_language_and_expect_followed("Русский", Script::Cyrillic, "75-language-changed-during-imaging-ru"));
    ASSERT_TRUE(w.click("toolImaging"));
    ASSERT_TRUE(w.wait_visible("imagingDialog/pause"));
    expect_texts_in(Script::Cyrillic, "76-the-imaging-window-after-a-change-ru");
    EXPECT_TRUE(w.main("imagingRunning").toBool()) << "the imaging ended before the change";
    ASSERT_TRUE(w.click("imagingDialog/pause"));
    failing_->set_read_delay_ms(0);
    ASSERT_TRUE(w.wait_main_is("imagingRunning", false, 60s));
}

// A lost partition found, opened, and a folder of it opened while the disk stalls, with the
// language changed at each: the found partitions' rows and the search's status line, the opened
// partition's path bar, header and bottom line, and the whole window while the folder waits on
// the disk follow the change within seconds.
TEST_F(WindowRoad, EveryTextFollowsALanguageChangeWhileFindingAndBrowsingAPartition) {
    const fs::path tree = host_.path() / "trees" / "found";
    fs::create_directories(tree / "Docs");
    std::ofstream(tree / "hello.txt") << kLostFileText;
    std::ofstream(tree / "Docs" / "inner.txt") << "inside\n";
    const fs::path image = host_.path() / "images" / "found.img";
    fs::create_directories(image.parent_path());
    const std::string command = "truncate -s 24M '" + image.string() + "' && mkfs.ext4 -q -F -L lost -d '" +
                                tree.string() + "' -E offset=1048576 '" + image.string() + "' 16M >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    if (!plug_failing(image)) GTEST_SKIP() << "needs FUSE";
    ASSERT_NO_FATAL_FAILURE(start_all());
    RoadWindow& w = *window_;
    ASSERT_NO_FATAL_FAILURE(dismiss_welcome());
    ASSERT_NO_FATAL_FAILURE(pick_disk());
    note_language_neutral_texts();
    for (const char* name : {"Docs", "hello.txt", "inner.txt"}) names_.insert(QString::fromUtf8(name));

    // The search's rows and its status line.
    ASSERT_NO_FATAL_FAILURE(run_method("findPartitionsCard", 2, "77-partition-search"));
    const auto found_row = [&] {
        for (const std::string& name : listed_names())
            if (name.starts_with("Ext4") && name.find("lost") != std::string::npos) return name;
        return std::string();
    };
    ASSERT_TRUE(w.wait([&] { return !found_row().empty(); }, 300s)) << engine_log() << app_->output();
    const std::string chinese_row = found_row();
    ASSERT_NO_FATAL_FAILURE(change_language_and_expect_followed("Deutsch", Script::Latin, "78-found-partitions-after-a-change-de"));
    EXPECT_NE(found_row(), chinese_row);
    ASSERT_NO_FATAL_FAILURE(change_language_and_expect_followed("Русский", Script::Cyrillic, "79-found-partitions-after-a-change-ru"));

    // The partition opened: its caption names the path bar, the header and the bottom line.
    ASSERT_TRUE(w.click(row(found_row()), false, true));
    ASSERT_TRUE(w.wait([&] { return lists("Docs"); }, 120s)) << engine_log() << app_->output();
    ASSERT_NO_FATAL_FAILURE(change_language_and_expect_followed("Deutsch", Script::Latin, "80-an-opened-found-partition-after-a-change-de"));

    // A folder opened while the disk stalls: the change is answered while the listing waits.
    failing_->stall_for_ms(40000);
    ASSERT_TRUE(w.click(row("Docs"), false, true));
    ASSERT_TRUE(w.wait_main_is("busy", true, 15s)) << "the window did not wait for the disk";
    ASSERT_NO_FATAL_FAILURE(change_language_and_expect_followed("Русский", Script::Cyrillic, "81-a-folder-waiting-on-the-disk-after-a-change-ru"));
    EXPECT_TRUE(w.main("busy").toBool()) << "the folder came before the change was seen";
    EXPECT_FALSE(lists("inner.txt")) << "the folder came before the change was seen";
    failing_->stall_for_ms(0);
    ASSERT_TRUE(w.wait([&] { return lists("inner.txt"); }, 60s)) << app_->output();
    // The folder's path bar, made while the disk was read, is in the language chosen meanwhile.
    expect_texts_in(Script::Cyrillic, "82-the-folder-once-the-disk-answered-ru");
    EXPECT_TRUE(w.main("errorText").toString().isEmpty()) << w.main("errorText").toString().toStdString();
}

// A disk that fails every read from a point on, still attached, in a German window: the copy
// pauses with its words and the count of files that wait, leaves no file of zeros under its
// name, and once the disk answers again it goes on by itself, so no file is left as zeros.
TEST_F(WindowRoad, ADiskThatStopsAnsweringPausesTheCopyUntilItAnswersAgain) {
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 1; i <= 8; ++i)
        files.emplace_back(fmt::format("Shots/shot-{:02}.bin", i), random_bytes(1u << 20, 700 + i));
    const fs::path image = make_source("silent", files, 32);
    // The disk stops answering at the fourth file: the files lie on it in their names' order.
    const std::vector<std::size_t> at = places_on_image(image, files);
    ASSERT_FALSE(at.empty()) << "the files do not lie on the image in their order";
    if (!plug_failing(image)) GTEST_SKIP() << "needs FUSE";
    ASSERT_NO_FATAL_FAILURE(open_read_only_until("Shots", "Deutsch"));
    RoadWindow& w = *window_;
    ASSERT_TRUE(w.click(row("Shots")));
    ASSERT_TRUE(w.wait_main_is("selectedCount", 1));

    failing_->fail_range(static_cast<long long>(at[3]), 1LL << 40);
    ASSERT_TRUE(w.click("actionRow/recoverButton"));
    // Paused, with the count of files not read whole, waiting for the disk by itself.
    const QString paused = QStringLiteral("5 Dateien sind noch nicht vollständig gelesen");
    ASSERT_TRUE(w.wait([&] { return w.main("copyStatus").toString().contains(paused); }, 180s))
        << w.main("copyStatus").toString().toStdString() << app_->output();
    EXPECT_TRUE(w.main("copying").toBool());
    EXPECT_TRUE(w.main("sessionActive").toBool());
    step("35-disk-stopped-responding-de");
    // Only whole copies have their final names.
    std::map<std::string, std::string> wanted(files.begin(), files.end());
    const auto copies_with_final_names = [&] {
        std::map<std::string, std::string> copies;
        for (const auto& entry : fs::recursive_directory_iterator(host_.path() / "results"))
            if (entry.is_regular_file() && entry.path().filename().string().starts_with("shot-") &&
                entry.path().extension() == ".bin")
                copies["Shots/" + entry.path().filename().string()] = file_text(entry.path());
        return copies;
    };
    auto early = copies_with_final_names();
    EXPECT_EQ(early.size(), 3u);
    for (const auto& [name, bytes] : early)
        EXPECT_TRUE(bytes == wanted[name]) << name << " has a final name but not the file's bytes";

    // The disk answers again: the same copy goes on by itself and ends every file whole.
    failing_->clear_failures();
    ASSERT_TRUE(w.wait([&] { return !w.main("copying").toBool(); }, 180s)) << app_->output();
    ASSERT_TRUE(w.wait_visible("copyReportPanel", 60s));
    step("36-copy-went-on-once-the-disk-answers-de");
    EXPECT_TRUE(w.main("copyClean").toBool()) << w.main("copyResult").toString().toStdString();
    auto copies = copies_with_final_names();
    EXPECT_EQ(copies.size(), 8u);
    for (const auto& [name, bytes] : files) EXPECT_TRUE(copies[name] == bytes) << name;
}

// A bad patch over three photos in a row on a card that answers every other read: the copy does
// not pause, lists the three as unreadable with zeros in their place, and copies every other
// photo whole.
TEST_F(WindowRoad, ABadPatchOverThreePhotosIsListedAndTheCopyGoesOn) {
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 1; i <= 26; ++i)
        files.emplace_back(fmt::format("DCIM/IMG_{:04}.JPG", i), random_bytes(290'000, 1300 + i));
    const fs::path image = make_source("card", files, 32);
    const std::vector<std::size_t> at = places_on_image(image, files);
    ASSERT_FALSE(at.empty()) << "the files do not lie on the image in their order";
    if (!plug_failing(image)) GTEST_SKIP() << "needs FUSE";
    ASSERT_NO_FATAL_FAILURE(open_read_only_until("DCIM"));
    RoadWindow& w = *window_;
    ASSERT_TRUE(w.click(row("DCIM")));
    ASSERT_TRUE(w.wait_main_is("selectedCount", 1));

    // Photos 4 to 6 fail at once; the card answers everywhere else.
    failing_->fail_range(static_cast<long long>(at[3]), static_cast<long long>(at[5] + 290'000 - at[3]));
    const QString paused = QString::fromUtf8("复制已暂停");
    bool said_paused = false;
    ASSERT_TRUE(w.click("actionRow/recoverButton"));
    ASSERT_TRUE(w.wait([&] {
        said_paused = said_paused || w.main("copyStatus").toString().contains(paused);
        return !w.main("copying").toBool() && w.item("copyReportPanel") && w.item("copyReportPanel")->visible;
    }, 180s)) << w.main("copyStatus").toString().toStdString() << app_->output();
    step("60-a-bad-patch-is-listed-and-the-copy-goes-on");
    EXPECT_FALSE(said_paused) << "the copy paused on a card that answers";
    EXPECT_FALSE(w.main("copyClean").toBool());
    EXPECT_TRUE(w.main("sessionActive").toBool());
    const std::string report = report_text();
    for (int i = 0; i < 26; ++i) {
        const auto& [name, bytes] = files[static_cast<std::size_t>(i)];
        const bool bad = i >= 3 && i <= 5;
        if (bad) {
            EXPECT_NE(report.find(fs::path(name).filename().string()), std::string::npos) << name << "\n" << report;
            EXPECT_TRUE(recovered(std::string(bytes.size(), '\0'))) << name << " is not zero-filled";
        } else {
            EXPECT_TRUE(recovered(bytes)) << name;
        }
    }
}

// A second disk that never answers, opened while the first disk's session runs: the window says
// in its language that the disk, by its card's name, does not answer and what to try, with no
// device path nor the guest's words; its card names no file system it never read; and the first
// disk's session goes on. The same once the disk answered a moment ago and then stopped: only a
// read made at the opening counts.
TEST_F(WindowRoad, ADiskThatDoesNotAnswerIsToldByNameAndKeepsTheOtherSession) {
    const fs::path sample = sample_disk();
    const fs::path silent = make_source("silent", {{"a.txt", "never read"}}, 16);
    failing_.emplace(silent.string());
    if (!failing_->ok()) GTEST_SKIP() << "needs FUSE";
    failing_->stall_for_ms(std::numeric_limits<int>::max());
    plug(0, sample);
    plug(1, failing_->file_path(), silent);
    ASSERT_NO_FATAL_FAILURE(start_all());
    RoadWindow& w = *window_;
    ASSERT_NO_FATAL_FAILURE(dismiss_welcome());
    ASSERT_NO_FATAL_FAILURE(choose_language(w, "Deutsch"));
    ASSERT_NO_FATAL_FAILURE(pick_disk());
    ASSERT_NO_FATAL_FAILURE(open_documents());
    const std::string rescues_before = engine_log();
    // A disk of the sidebar chosen, leaving the results shown.
    const auto choose = [&](int number) {
        ASSERT_TRUE(w.click(QString("ordinaryDiskRow%1/diskItem").arg(number)));
        ASSERT_TRUE(w.wait_main_is("leaveResultsOpen", true));
        ASSERT_TRUE(w.click("leaveResultsDialog/leave"));
        ASSERT_TRUE(w.wait_main_is("selectedDisk", number));
        ASSERT_TRUE(w.wait_visible("details/volumesRow"));
    };

    ASSERT_NO_FATAL_FAILURE(choose(1));
    const QString name = text_of("ordinaryDiskRow1/diskItem/name");
    ASSERT_FALSE(name.isEmpty());
    const QString volumes = text_of("details/volumesRow/value");
    std::cout << "[ road     ] card: " << volumes.toStdString() << std::endl;
    EXPECT_FALSE(volumes.contains("Windows")) << volumes.toStdString();
    ASSERT_NO_FATAL_FAILURE(start_read_only_open());
    ASSERT_TRUE(w.wait([&] { return !w.main("errorText").toString().isEmpty(); }, 90s)) << app_->output();
    const QString said = w.main("errorText").toString();
    step("61-a-disk-that-does-not-answer-de");
    std::cout << "[ road     ] said: " << said.toStdString() << std::endl;
    EXPECT_TRUE(said.contains(name)) << said.toStdString();
    EXPECT_TRUE(said.contains(QString::fromUtf8("antwortet nicht"))) << said.toStdString();
    for (const char* foreign : {"/dev", "did not come up", "nbd", "没有"})
        EXPECT_FALSE(said.contains(QString::fromUtf8(foreign))) << said.toStdString();

    // The first disk's session was not ended: it is still open, in its rescue.
    ASSERT_TRUE(w.click("ordinaryDiskRow0/diskItem"));
    ASSERT_TRUE(w.wait_main_is("selectedDisk", 0));
    ASSERT_TRUE(w.wait_visible("details/volumesRow"));
    EXPECT_TRUE(w.main("sessionActive").toBool());
    step("62-the-other-disks-session-stays-de");
    std::string log = engine_log();
    EXPECT_EQ(log.find("Stopping rescue", rescues_before.size()), std::string::npos) << log.substr(rescues_before.size());
    EXPECT_EQ(log.find("replaced", rescues_before.size()), std::string::npos) << log.substr(rescues_before.size());

    // The disk answers: its card tells what its probe read. Then it stops again, within the
    // minute its probe is kept for.
    // A disk of the sidebar chosen, from a page that may show results or not.
    const auto choose_again = [&](int number) {
        ASSERT_TRUE(w.click(QString("ordinaryDiskRow%1/diskItem").arg(number)));
        ASSERT_TRUE(w.wait([&] {
            return w.main("leaveResultsOpen").toBool() || w.main("selectedDisk").toInt() == number;
        }));
        if (w.main("leaveResultsOpen").toBool()) {
            ASSERT_TRUE(w.click("leaveResultsDialog/leave"));
        }
        ASSERT_TRUE(w.wait_main_is("selectedDisk", number));
        ASSERT_TRUE(w.wait_visible("details/volumesRow"));
    };
    failing_->stall_for_ms(0);
    ASSERT_NO_FATAL_FAILURE(choose_again(1));
    ASSERT_TRUE(w.wait([&] { return text_of("details/volumesRow/value") != volumes; }, 60s))
        << text_of("details/volumesRow/value").toStdString();
    failing_->stall_for_ms(std::numeric_limits<int>::max());
    ASSERT_NO_FATAL_FAILURE(choose_again(0));
    ASSERT_TRUE(w.wait_main_is("sessionActive", true));
    ASSERT_NO_FATAL_FAILURE(choose_again(1));
    const std::size_t before_second = engine_log().size();
    ASSERT_NO_FATAL_FAILURE(start_read_only_open());
    ASSERT_TRUE(w.wait([&] {
        return engine_log().find("does not answer reads", before_second) != std::string::npos ||
               engine_log().find("replaced", before_second) != std::string::npos;
    }, 90s)) << engine_log().substr(before_second);
    ASSERT_TRUE(w.wait([&] { return !w.main("errorText").toString().isEmpty(); }, 90s)) << app_->output();
    EXPECT_TRUE(w.main("errorText").toString().contains(QString::fromUtf8("antwortet nicht")))
        << w.main("errorText").toString().toStdString();
    ASSERT_NO_FATAL_FAILURE(choose_again(0));
    EXPECT_TRUE(w.main("sessionActive").toBool());
    // The other disk's words went with its page.
    EXPECT_TRUE(w.wait([&] { return w.main("errorText").toString().isEmpty(); }, 10s))
        << w.main("errorText").toString().toStdString();
    step("62b-a-disk-that-stopped-answering-keeps-the-other-session-de");
    log = engine_log();
    EXPECT_EQ(log.find("Stopping rescue", before_second), std::string::npos) << log.substr(before_second);
    EXPECT_EQ(log.find("replaced", before_second), std::string::npos) << log.substr(before_second);
}

// A disk that stalls for 45 s and then answers, as a dying disk does after its own retries:
// the disk list refreshed meanwhile and the copy's reads that wait through the stall keep the
// session and the disk's link; the copy line says it waits for the disk, no file has a final
// name before it is whole, and the copy goes on by itself to whole copies of every file.
TEST_F(WindowRoad, ADiskThatStallsAndAnswersAgainKeepsTheSessionAndTheCopyGoesOn) {
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 1; i <= 6; ++i)
        files.emplace_back(fmt::format("Shots/shot-{:02}.bin", i), random_bytes(1u << 20, 800 + i));
    const fs::path image = make_source("stalling", files, 32);
    if (!plug_failing(image)) GTEST_SKIP() << "needs FUSE";
    ASSERT_NO_FATAL_FAILURE(open_read_only_until("Shots"));
    RoadWindow& w = *window_;
    ASSERT_TRUE(w.click(row("Shots")));
    ASSERT_TRUE(w.wait_main_is("selectedCount", 1));

    failing_->stall_for_ms(45000);
    const auto stalled = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(5s);  // the worker's disk list is refreshed every 3 s
    ASSERT_TRUE(w.click("actionRow/recoverButton"));
    bool said_waiting = false;
    std::map<std::string, std::string> wanted(files.begin(), files.end());
    const auto whole_or_unnamed = [&] {
        for (const auto& entry : fs::recursive_directory_iterator(host_.path() / "results"))
            if (entry.is_regular_file() && entry.path().extension() == ".bin" &&
                entry.path().filename().string().starts_with("shot-") &&
                file_text(entry.path()) != wanted["Shots/" + entry.path().filename().string()])
                return false;
        return true;
    };
    while (std::chrono::steady_clock::now() < stalled + 44s) {
        if (!said_waiting &&
            w.main("copyStatus").toString().contains(QString::fromUtf8("正在等待磁盘响应"))) {
            said_waiting = true;
            step("37-copy-waits-for-the-stalled-disk");
        }
        ASSERT_TRUE(w.main("sessionActive").toBool()) << w.main("errorText").toString().toStdString();
        ASSERT_TRUE(w.main("errorText").toString().isEmpty()) << w.main("errorText").toString().toStdString();
        ASSERT_TRUE(whole_or_unnamed()) << "a file of zeros has its final name";
        std::this_thread::sleep_for(1s);
    }
    EXPECT_TRUE(said_waiting) << "the copy line said nothing of the wait: "
                              << w.main("copyStatus").toString().toStdString();

    // The disk answers: the copy goes on by itself and ends with every file whole.
    ASSERT_TRUE(w.wait([&] { return !w.main("copying").toBool(); }, 120s))
        << w.main("copyStatus").toString().toStdString() << app_->output();
    ASSERT_TRUE(w.wait_visible("copyReportPanel", 60s));
    step("38-copy-went-on-after-the-stall");
    EXPECT_TRUE(w.main("copyClean").toBool()) << w.main("copyResult").toString().toStdString();
    EXPECT_TRUE(w.main("sessionActive").toBool());
    EXPECT_TRUE(w.main("errorText").toString().isEmpty()) << w.main("errorText").toString().toStdString();
    for (const auto& [name, bytes] : files) EXPECT_TRUE(recovered(bytes)) << name;
}

// A disk that never answers again once a folder's copy starts, before its files are listed: the
// copy pauses within a minute and a half, saying so and which folder waits, keeps the session,
// and gives no file its final name.
TEST_F(WindowRoad, ADiskThatNeverAnswersPausesTheCopyAndSaysWhatWaits) {
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 1; i <= 4; ++i)
        files.emplace_back(fmt::format("Shots/shot-{:02}.bin", i), random_bytes(1u << 20, 900 + i));
    const fs::path image = make_source("silent", files, 32);
    if (!plug_failing(image)) GTEST_SKIP() << "needs FUSE";
    ASSERT_NO_FATAL_FAILURE(open_read_only_until("Shots"));
    RoadWindow& w = *window_;
    ASSERT_TRUE(w.click(row("Shots")));
    ASSERT_TRUE(w.wait_main_is("selectedCount", 1));

    failing_->stall_for_ms(std::numeric_limits<int>::max());
    const auto silent = std::chrono::steady_clock::now();
    ASSERT_TRUE(w.click("actionRow/recoverButton"));
    // The folder's files are not known yet: the pause names the folder.
    const QString paused = QString::fromUtf8("源磁盘没有响应，复制已暂停：还没能列出“Shots”里的文件");
    // The seconds the copy line counts, in its waiting line or its pause.
    const QRegularExpression counted(QString::fromUtf8("(?:（|已等待 )(\\d+) 秒"));
    const auto seconds_shown = [&]() -> std::optional<int> {
        const QRegularExpressionMatch m = counted.match(w.main("copyStatus").toString());
        if (!m.hasMatch()) return std::nullopt;
        return m.captured(1).toInt();
    };
    int waited_before_pause = 0;
    const bool was_paused = w.wait([&] {
        if (w.main("copyStatus").toString().contains(paused)) return true;
        waited_before_pause = std::max(waited_before_pause, seconds_shown().value_or(0));
        return false;
    }, 85s);
    std::cout << "[ road     ] copy line: " << w.main("copyStatus").toString().toStdString() << std::endl;
    ASSERT_TRUE(was_paused) << app_->output();
    std::cout << "[ road     ] paused after "
              << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - silent).count()
              << " s of silence" << std::endl;
    step("39-copy-paused-for-a-disk-that-never-answers");
    // The pause counts on from the wait the copy line already showed, a second at a time.
    std::vector<int> counts;
    for (int i = 0; i < 12; ++i) {
        if (const auto n = seconds_shown()) counts.push_back(*n);
        std::this_thread::sleep_for(1s);
    }
    std::cout << "[ road     ] waited " << waited_before_pause << " s before the pause, then "
              << fmt::format("{}", counts) << std::endl;
    step("39b-the-pause-counts-on-the-wait");
    ASSERT_GE(counts.size(), 10u);
    EXPECT_GE(waited_before_pause, 5);
    EXPECT_GE(counts.front(), waited_before_pause) << "the count restarted at the pause";
    for (std::size_t i = 1; i < counts.size(); ++i)
        EXPECT_TRUE(counts[i] >= counts[i - 1] && counts[i] - counts[i - 1] <= 3)
            << "the count went " << counts[i - 1] << " -> " << counts[i];
    EXPECT_TRUE(w.main("copying").toBool());
    EXPECT_TRUE(w.main("sessionActive").toBool());
    EXPECT_TRUE(w.main("errorText").toString().isEmpty()) << w.main("errorText").toString().toStdString();
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(host_.path() / "results", ec))
        EXPECT_FALSE(entry.is_regular_file() && entry.path().extension() == ".bin")
            << entry.path() << " has its final name with bytes the disk never gave";
    failing_->stall_for_ms(0);
}

// A folder opened while the disk stalls: within seconds the window is busy and the listing's
// line counts the wait a second at a time; the folder's rows come once the disk answers. A file
// previewed while the disk stalls: the pane says it waits (never that the file cannot be
// previewed), past the read's bound too, and nothing calls the file damaged; once the disk
// answers its preview shows.
TEST_F(WindowRoad, AFolderOpenedWhileTheDiskStallsSaysItWaits) {
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 1; i <= 3; ++i)
        files.emplace_back(fmt::format("Shots/shot-{:02}.bin", i), random_bytes(64u << 10, 950 + i));
    files.emplace_back("Shots/notes.txt", "Notes taken on the day.\n");
    const fs::path image = make_source("stalling", files, 32);
    if (!plug_failing(image)) GTEST_SKIP() << "needs FUSE";
    ASSERT_NO_FATAL_FAILURE(open_read_only_until("Shots"));
    RoadWindow& w = *window_;

    failing_->stall_for_ms(20000);
    ASSERT_TRUE(w.click(row("Shots"), false, true));
    const QString waiting = QString::fromUtf8("正在等待磁盘响应");
    const QRegularExpression counted(QString::fromUtf8("（(\\d+) 秒）"));
    const bool said = w.wait([&] { return w.main("listingStatus").toString().contains(waiting); }, 9s);
    std::cout << "[ road     ] listing line: " << w.main("listingStatus").toString().toStdString() << std::endl;
    ASSERT_TRUE(said) << "the window said nothing of the wait";
    EXPECT_TRUE(w.main("busy").toBool());
    std::vector<int> counts;
    for (int i = 0; i < 5; ++i) {
        const QRegularExpressionMatch m = counted.match(w.main("listingStatus").toString());
        if (m.hasMatch()) counts.push_back(m.captured(1).toInt());
        std::this_thread::sleep_for(1s);
    }
    step("45-a-folder-opened-while-the-disk-stalls");
    std::cout << "[ road     ] counted " << fmt::format("{}", counts) << std::endl;
    ASSERT_GE(counts.size(), 4u);
    for (std::size_t i = 1; i < counts.size(); ++i)
        EXPECT_TRUE(counts[i] >= counts[i - 1] && counts[i] - counts[i - 1] <= 3)
            << "the count went " << counts[i - 1] << " -> " << counts[i];

    failing_->stall_for_ms(0);
    ASSERT_TRUE(w.wait([&] { return lists("shot-01.bin"); }, 60s)) << app_->output();
    EXPECT_TRUE(w.wait([&] { return !w.main("busy").toBool(); }, 10s));
    EXPECT_FALSE(w.main("listingStatus").toString().contains(waiting)) << w.main("listingStatus").toString().toStdString();
    EXPECT_TRUE(w.main("errorText").toString().isEmpty()) << w.main("errorText").toString().toStdString();

    // The preview of a file the stalled disk holds.
    failing_->stall_for_ms(45000);
    ASSERT_TRUE(w.click(row("notes.txt")));
    ASSERT_TRUE(w.wait_main_is("previewName", "notes.txt"));
    const QString cannot = QString::fromUtf8("这种文件不能在这里预览");
    const auto title = [&] { return text_of("emptyPreview/emptyTitle"); };
    const auto preview_began = std::chrono::steady_clock::now();
    int seconds_seen = 0;
    while (std::chrono::steady_clock::now() - preview_began < 38s) {
        const QString now = title();
        EXPECT_NE(now, cannot) << "the pane said the file cannot be previewed while the disk stalls";
        EXPECT_FALSE(w.main("errorText").toString().contains(QString::fromUtf8("损坏")))
            << w.main("errorText").toString().toStdString();
        const QRegularExpressionMatch m = counted.match(now);
        if (m.hasMatch()) seconds_seen = std::max(seconds_seen, m.captured(1).toInt());
        std::this_thread::sleep_for(500ms);
    }
    step("45b-a-preview-while-the-disk-stalls");
    std::cout << "[ road     ] preview line: " << title().toStdString() << std::endl;
    EXPECT_GE(seconds_seen, 32) << "the pane stopped counting the wait: " << title().toStdString();
    EXPECT_TRUE(w.main("errorText").toString().isEmpty()) << w.main("errorText").toString().toStdString();
    failing_->stall_for_ms(0);
    EXPECT_TRUE(w.wait([&] { return w.main("previewText").toString().contains("Notes taken"); }, 30s))
        << "the preview was not read again once the disk answered: " << title().toStdString();
}

// A deep scan whose disk stalls part-way: the scan page says it waits for the disk within
// seconds and counts the wait on; once the disk answers the scan ends with its finds.
TEST_F(WindowRoad, ADeepScanWhoseDiskStallsSaysItWaits) {
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 1; i <= 4; ++i)
        files.emplace_back(fmt::format("Photos/photo-{:02}.jpg", i), jpeg_bytes(30 + i, 320, 240));
    const fs::path image = make_source("scanstall", files, 32);
    if (!plug_failing(image)) GTEST_SKIP() << "needs FUSE";
    ASSERT_NO_FATAL_FAILURE(start_all());
    RoadWindow& w = *window_;
    ASSERT_NO_FATAL_FAILURE(dismiss_welcome());
    ASSERT_NO_FATAL_FAILURE(pick_disk());
    ASSERT_TRUE(w.click("deepScanCard"));
    ASSERT_TRUE(w.wait_main_is("scanMethod", 1));
    ASSERT_TRUE(w.click("scanStart/startButton"));
    ASSERT_TRUE(w.wait_main_is("page", 1, 60s)) << app_->output();
    // Slow reads from here on: the scan is part-way through the disk when it stalls.
    const long long served = failing_->bytes_served();
    failing_->set_read_delay_ms(30);
    ASSERT_TRUE(engine::testing::wait_until([&] { return failing_->bytes_served() > served + (1 << 20); }, 120s))
        << app_->output();
    ASSERT_EQ(w.main("page").toInt(), 1) << "the scan ended before the disk stalled";

    failing_->stall_for_ms(20000);
    ASSERT_NO_FATAL_FAILURE(expect_counted_wait(w, "scanStatus", 10s, 5));
    step("63-deep-scan-waits-for-the-disk");
    EXPECT_EQ(w.main("page").toInt(), 1);
    EXPECT_TRUE(w.main("errorText").toString().isEmpty()) << w.main("errorText").toString().toStdString();

    failing_->stall_for_ms(0);
    failing_->set_read_delay_ms(0);
    ASSERT_TRUE(w.wait([&] {
        return w.main("page").toInt() != 1 || !w.main("scanStatus").toString().contains(kWaitingForDisk);
    }, 30s)) << "the line still waits once the disk answers";
    ASSERT_TRUE(w.wait_main_is("page", 2, 240s)) << app_->output();
    EXPECT_TRUE(w.main("errorText").toString().isEmpty()) << w.main("errorText").toString().toStdString();
    // The photos found are listed by their type.
    EXPECT_TRUE(w.wait([&] { return lists("jpg"); }, 30s)) << fmt::format("{}", listed_names());
}

// An imaging pass whose disk stalls part-way: the dialog's running line says it waits for the
// disk within seconds and counts the wait on; once the disk answers the pass ends whole.
TEST_F(WindowRoad, AnImagingPassWhoseDiskStallsSaysItWaits) {
    const fs::path image = make_source("imagestall", {{"Videos/clip.mp4", random_bytes(8u << 20, 77)}}, 32);
    if (!plug_failing(image)) GTEST_SKIP() << "needs FUSE";
    ASSERT_NO_FATAL_FAILURE(open_read_only_until("Videos"));
    RoadWindow& w = *window_;
    ASSERT_TRUE(w.click("toolImaging"));
    ASSERT_TRUE(w.wait_visible("imagingDialog/start"));
    failing_->set_read_delay_ms(20);
    const long long served = failing_->bytes_served();
    ASSERT_TRUE(w.click("imagingDialog/start"));
    ASSERT_TRUE(w.wait_main_is("imagingRunning", true, 60s)) << app_->output();
    ASSERT_TRUE(engine::testing::wait_until([&] { return failing_->bytes_served() > served + 2 * (1 << 20); }, 60s));
    ASSERT_TRUE(w.main("imagingRunning").toBool()) << "the pass ended before the disk stalled";

    failing_->stall_for_ms(20000);
    ASSERT_NO_FATAL_FAILURE(expect_counted_wait(w, "imagingRunningText", 10s, 5));
    step("64-imaging-waits-for-the-disk");
    EXPECT_TRUE(w.main("imagingRunning").toBool());
    EXPECT_TRUE(w.main("errorText").toString().isEmpty()) << w.main("errorText").toString().toStdString();

    failing_->stall_for_ms(0);
    failing_->set_read_delay_ms(0);
    ASSERT_TRUE(w.wait([&] {
        return !w.main("imagingRunning").toBool() ||
               !w.main("imagingRunningText").toString().contains(kWaitingForDisk);
    }, 30s)) << "the line still waits once the disk answers";
    ASSERT_TRUE(w.wait_main_is("imagingRunning", false, 180s)) << app_->output();
    EXPECT_TRUE(w.wait_main_is("imagingCanUse", true)) << w.main("imagingStatus").toString().toStdString();
    EXPECT_TRUE(w.main("errorText").toString().isEmpty()) << w.main("errorText").toString().toStdString();
}

// A partition of a disk with two opened while the disk stalls: the window is busy and the
// listing's line counts the wait; the partition's root comes once the disk answers.
TEST_F(WindowRoad, APartitionOpenedWhileTheDiskStallsSaysItWaits) {
    const fs::path trees = host_.path() / "trees";
    for (const char* part : {"first", "second"}) {
        fs::create_directories(trees / part);
        std::ofstream(trees / part / (std::string(part) + ".txt")) << part << "\n";
    }
    const fs::path image = host_.path() / "images" / "two.img";
    fs::create_directories(image.parent_path());
    const std::string command =
        "truncate -s 32M '" + image.string() + "' && printf 'start=2048,size=30720,type=83\\nstart=32768,size=30720,type=83\\n' | "
        "sfdisk -q '" + image.string() + "' >/dev/null && mkfs.ext4 -q -F -L first -d '" + (trees / "first").string() +
        "' -E offset=1048576 '" + image.string() + "' 15M >/dev/null 2>&1 && mkfs.ext4 -q -F -L second -d '" +
        (trees / "second").string() + "' -E offset=16777216 '" + image.string() + "' 15M >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    if (!plug_failing(image)) GTEST_SKIP() << "needs FUSE";
    ASSERT_NO_FATAL_FAILURE(start_all());
    RoadWindow& w = *window_;
    ASSERT_NO_FATAL_FAILURE(dismiss_welcome());
    ASSERT_NO_FATAL_FAILURE(pick_disk());
    ASSERT_NO_FATAL_FAILURE(start_read_only_open());
    ASSERT_TRUE(w.wait([&] { return listed_names().size() == 2; }, 120s)) << engine_log() << app_->output();
    // The partition labelled "second", wherever the rows' order puts it.
    const std::vector<std::string> names = listed_names();
    const auto labelled = std::ranges::find_if(names, [](const std::string& n) { return n.find("second") != std::string::npos; });
    ASSERT_NE(labelled, names.end()) << fmt::format("{}", fmt::join(names, " | "));
    const std::string second = *labelled;

    failing_->stall_for_ms(20000);
    ASSERT_TRUE(w.click(row(second), false, true));
    ASSERT_NO_FATAL_FAILURE(expect_counted_wait(w, "listingStatus", 10s, 5));
    EXPECT_TRUE(w.main("busy").toBool());
    step("65-a-partition-opened-while-the-disk-stalls");

    failing_->stall_for_ms(0);
    ASSERT_TRUE(w.wait([&] { return lists("second.txt"); }, 60s))
        << fmt::format("{}", fmt::join(listed_names(), " | ")) << "\nerror: "
        << w.main("errorText").toString().toStdString() << "\nlisting: "
        << w.main("listingStatus").toString().toStdString() << "\n" << app_->output();
    EXPECT_TRUE(w.wait([&] { return !w.main("busy").toBool(); }, 10s));
    EXPECT_FALSE(w.main("listingStatus").toString().contains(kWaitingForDisk))
        << w.main("listingStatus").toString().toStdString();
    EXPECT_TRUE(w.main("errorText").toString().isEmpty()) << w.main("errorText").toString().toStdString();
}

// A text file whose bytes the disk cannot give, previewed in a German window: the notice says in
// German that the file cannot be read and may be damaged, without the guest's words or paths,
// and says it in English once English is chosen.
TEST_F(WindowRoad, ADamagedFilesPreviewIsToldInTheWindowsLanguage) {
    std::string note;
    for (int i = 0; note.size() < 8192; ++i) note += "a line of the damaged note " + std::to_string(i) + "\n";
    const fs::path image = make_source("damaged", {{"note.txt", note}}, 32);
    const auto at = file_text(image).find(note.substr(0, 64));
    ASSERT_NE(at, std::string::npos);
    if (!plug_failing(image)) GTEST_SKIP() << "needs FUSE";
    failing_->fail_range(static_cast<long long>(at), 4096);
    ASSERT_NO_FATAL_FAILURE(open_read_only_until("note.txt", "Deutsch"));
    RoadWindow& w = *window_;

    ASSERT_TRUE(w.click(row("note.txt")));
    const QString german = QString::fromUtf8("Die Datei „note.txt“ lässt sich nicht lesen und ist vielleicht beschädigt");
    ASSERT_TRUE(w.wait([&] { return w.main("errorText").toString().startsWith(german); }, 60s))
        << w.main("errorText").toString().toStdString();
    ASSERT_TRUE(w.wait_visible("errorBanner/banner"));
    step("43-damaged-file-preview-de");
    EXPECT_FALSE(w.main("errorText").toString().contains("pread") || w.main("errorText").toString().contains("/run/"))
        << w.main("errorText").toString().toStdString();

    ASSERT_NO_FATAL_FAILURE(choose_language(w, "English"));
    const QString english = QString::fromUtf8("The file “note.txt” cannot be read and may be damaged");
    EXPECT_TRUE(w.wait([&] { return w.main("errorText").toString().startsWith(english); }, 30s))
        << w.main("errorText").toString().toStdString();
    step("44-damaged-file-preview-en");
}

// A results folder on a small file system: its free space is read from the folder itself, and
// a deep scan that cannot fit its results there is not started and leaves nothing listed under
// the found results.
TEST_F(WindowRoad, ADeepScanThatCannotFitItsResultsFolderIsNotStarted) {
    const fs::path image = sample_disk();
    // Plugged without the check that the engine served it: no rescue is to start.
    fs::create_directories(host_.path() / "disks");
    fs::create_symlink(image, host_.path() / "disks" / "disk0");
    const std::string before = sha256_of_file(image);
    // The results folder is an 8 MiB file system of the test's own, gone with the test.
    const fs::path results = host_.path() / "results";
    ASSERT_EQ(::mount("kv-small-results", results.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=8m,mode=0777"), 0)
        << std::strerror(errno);
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{results};
    ASSERT_NO_FATAL_FAILURE(start_all());
    RoadWindow& w = *window_;
    ASSERT_NO_FATAL_FAILURE(dismiss_welcome());
    ASSERT_NO_FATAL_FAILURE(pick_disk());
    const QString note = w.main("resultsFolderNote").toString();
    EXPECT_TRUE(note.startsWith(QString::fromUtf8("可用 ")) && !note.startsWith(QString::fromUtf8("可用 0")))
        << note.toStdString();

    ASSERT_TRUE(w.click("deepScanCard"));
    ASSERT_TRUE(w.wait_main_is("scanMethod", 1));
    ASSERT_TRUE(w.click("scanStart/startButton"));
    const QString refused = QString::fromUtf8("结果文件夹所在的磁盘只剩 ");
    ASSERT_TRUE(w.wait([&] { return w.main("errorText").toString().startsWith(refused); }, 60s))
        << w.main("errorText").toString().toStdString() << app_->output();
    ASSERT_TRUE(w.wait_visible("errorBanner"));
    step("40-deep-scan-refused-for-a-small-results-folder");
    EXPECT_EQ(w.main("page").toInt(), 0);
    EXPECT_FALSE(w.item("foundResultRow0").has_value()) << "a scan that never ran is listed as a result";

    // Told again in a language chosen after it, sizes and all, with no path of the guest's.
    ASSERT_NO_FATAL_FAILURE(choose_language(w, "Deutsch"));
    const QString german = QString::fromUtf8("Auf dem Datenträger für die Ergebnisse sind nur noch ");
    EXPECT_TRUE(w.wait([&] { return w.main("errorText").toString().startsWith(german); }, 30s))
        << w.main("errorText").toString().toStdString();
    const QString told = w.main("errorText").toString();
    EXPECT_FALSE(told.contains(QString::fromUtf8("字节")) || told.contains("/run/") || told.contains("/mnt/"))
        << told.toStdString();
    step("40-deep-scan-refused-for-a-small-results-folder-de");
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(results, ec))
        EXPECT_NE(entry.path().extension(), ".img") << entry.path();
    EXPECT_EQ(sha256_of_file(image), before);
}

// A disk unplugged while the window only shows its files, in a German window: with no click,
// the bottom line drops "opened read-only" and "end session", and the window says in its own
// language that the session ended.
TEST_F(WindowRoad, AnIdleUnplugShowsTheEndedSessionAtOnce) {
    const fs::path image = sample_disk();
    plug(0, image);
    ASSERT_NO_FATAL_FAILURE(start_all());
    RoadWindow& w = *window_;
    ASSERT_NO_FATAL_FAILURE(dismiss_welcome());
    ASSERT_NO_FATAL_FAILURE(choose_language(w, "Deutsch"));
    ASSERT_NO_FATAL_FAILURE(pick_disk());
    ASSERT_NO_FATAL_FAILURE(start_read_only_open());
    ASSERT_TRUE(w.wait([&] { return lists("Documents"); }, 120s)) << engine_log() << app_->output();
    ASSERT_TRUE(w.wait_visible("endSessionSlot"));

    fs::remove(host_.path() / "disks" / "disk0");
    const QString ended = QString::fromUtf8("Der Quelldatenträger wurde getrennt");
    ASSERT_TRUE(w.wait([&] { return w.main("errorText").toString().startsWith(ended); }, 30s))
        << w.main("errorText").toString().toStdString() << engine_log();
    step("42-idle-unplug-ends-the-session-de");
    EXPECT_FALSE(w.main("sessionActive").toBool());
    EXPECT_TRUE(text_of("browseTitle").isEmpty()) << text_of("browseTitle").toStdString();
    EXPECT_TRUE(w.wait_gone("endSessionSlot"));
}

// The engine lost while a German window only shows a disk's files: with no click, the window says
// in German that the session ended, the bottom line drops "opened read-only" and "end session",
// and the engine line is German with no text of the system's in another language.
TEST_F(WindowRoad, AnEngineLostBehindAGermanWindowIsToldInGerman) {
    const fs::path image = sample_disk();
    // Plugged without the block server's summary check: a killed engine writes none.
    fs::create_directories(host_.path() / "disks");
    fs::create_symlink(image, host_.path() / "disks" / "disk0");
    const std::string before = sha256_of_file(image);
    ASSERT_NO_FATAL_FAILURE(open_read_only_until("Documents", "Deutsch"));
    RoadWindow& w = *window_;
    ASSERT_TRUE(w.wait_visible("endSessionSlot"));

    engine_->signal(SIGKILL);
    ASSERT_TRUE(engine_->wait_for(10s));
    const QString ended = QString::fromUtf8("Der Hintergrunddienst wurde beendet, diese Wiederherstellung ist vorbei");
    ASSERT_TRUE(w.wait([&] { return w.main("errorText").toString().startsWith(ended); }, 30s))
        << w.main("errorText").toString().toStdString() << app_->output();
    const QString engine_line = QString::fromUtf8("Der Hintergrunddienst ist nicht bereit: ");
    ASSERT_TRUE(w.wait([&] { return w.main("engineStatus").toString().startsWith(engine_line); }, 30s))
        << w.main("engineStatus").toString().toStdString();
    ASSERT_TRUE(w.wait_visible("engineStatus"));
    step("51-engine-lost-de");
    EXPECT_FALSE(w.main("sessionActive").toBool());
    EXPECT_TRUE(text_of("browseTitle").isEmpty()) << text_of("browseTitle").toStdString();
    EXPECT_TRUE(w.wait_gone("endSessionSlot"));
    const QString line = w.main("engineStatus").toString();
    const bool chinese = std::any_of(line.begin(), line.end(), [](QChar c) {
        return (c.unicode() >= 0x3000 && c.unicode() <= 0x9FFF) || (c.unicode() >= 0xFF00 && c.unicode() <= 0xFFEF);
    });
    EXPECT_FALSE(chinese || line.contains("os error") || line.contains("service")) << line.toStdString();
    EXPECT_EQ(sha256_of_file(image), before);
}

// The app killed outright while it images a disk that has stopped answering, and started again
// at once: the disk it held is its own again, never "in use" by the app while the engine takes
// the old session down; the image stopped part-way is listed by the disk's
// name with how far it got, and choosing it continues the pass from its map. The finished image
// is listed once, by the disk's name, in Chinese and in German.
TEST_F(WindowRoad, AnAppKilledWhileImagingComesBackWithItsDiskAndTheImageToContinue) {
    constexpr long long kMiB = 1048576;
    const fs::path source = make_source("Camera", {{"DCIM/readme.txt", "Holiday pictures.\n"}}, 16);
    if (!plug_failing(source)) GTEST_SKIP() << "needs FUSE";
    ASSERT_NO_FATAL_FAILURE(start_all());
    RoadWindow& w = *window_;
    ASSERT_NO_FATAL_FAILURE(dismiss_welcome());
    ASSERT_NO_FATAL_FAILURE(pick_disk());

    // A pass started on the disk shown, slow enough to be cut off part-way.
    ASSERT_TRUE(w.click("toolImaging"));
    ASSERT_TRUE(w.wait_visible("imagingDialog/start", 120s)) << engine_log() << app_->output();
    failing_->set_read_delay_ms(100);
    ASSERT_TRUE(w.click("imagingDialog/start"));
    ASSERT_TRUE(w.wait_main_is("imagingRunning", true, 60s)) << app_->output();
    // Killed once the pass has written some progress into its map (it does every few seconds).
    const fs::path images = host_.path() / "results" / "Kestrelvane Recovery";
    auto copied = [&] {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(images, ec))
            if (entry.path().extension() == ".map")
                if (auto map = read_imaging_map_file(entry.path())) return imaging_figures(*map).copied;
        return std::uint64_t{0};
    };
    ASSERT_TRUE(engine::testing::wait_until([&] { return copied() > 0; }, 60s));
    ASSERT_LT(copied(), static_cast<std::uint64_t>(16 * kMiB));
    step("43-imaging-before-the-kill");
    // The disk stops answering, as a dying one does, so the engine takes a while to let it go.
    failing_->stall_for_ms(20000);
    ASSERT_TRUE(engine::testing::wait_until([&] { return failing_->reads_held() > 0; }, 30s));
    app_->signal(SIGKILL);
    ASSERT_TRUE(app_->wait_for(10s));
    failing_->set_read_delay_ms(0);

    // Started again at once: the disk is listed as free through the first listings, while the
    // engine may still be letting go of the killed app's session.
    probe_.connect_to("/nonexistent");
    ASSERT_NO_FATAL_FAILURE(start_app());
    ASSERT_TRUE(w.wait_main("disks", [](const QJsonValue& v) { return v.toInt() == 1; }, 30s));
    const auto free_from = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - free_from < 10s) {
        ASSERT_TRUE(w.item("ordinaryDiskRow0/diskItem").has_value())
            << "the app's own disk shows as held by another app "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - free_from).count()
            << " ms after the restart\n"
            << engine_log();
        std::this_thread::sleep_for(250ms);
    }
    // The stall over, the engine has let the disk go.
    ASSERT_TRUE(engine::testing::wait_until([&] { return failing_->reads_held() == 0; }, 40s));
    // Listed with the results, by the disk's name, with how far it got.
    // The disk has no model and no mounted volume: the window names it by its number.
    const QString unfinished = QString::fromStdString(format_translated("{0} 的磁盘镜像（未完成）", "PhysicalDrive0"));
    // The texts of the rows under "找回的文件" (the repeater's rows sit beside it, not in it).
    auto result_texts = [&] {
        QStringList texts;
        for (int row = 0; row < 4; ++row)
            for (const ItemBox& item : w.items(QString("foundResultRow%1/*").arg(row), {"text"}))
                if (item.visible && !item.values.value("text").toString().isEmpty())
                    texts.push_back(item.values.value("text").toString());
        return texts;
    };
    ASSERT_TRUE(w.wait([&] { return result_texts().contains(unfinished); }, 30s))
        << result_texts().join(" | ").toStdString();
    EXPECT_TRUE(result_texts().join(" ").contains(QString::fromUtf8("已复制 "))) << result_texts().join(" | ").toStdString();
    step("44-restart-lists-the-disk-free-and-the-unfinished-image");

    // Chosen, it opens the imaging panel on its disk, which continues from the map.
    ASSERT_TRUE(w.click("foundResultRow0"));
    ASSERT_TRUE(w.wait_visible("imagingDialog/start", 120s)) << engine_log() << app_->output();
    // Which pass comes next is the map's to say: the cut-off pass may have left its fast phases.
    const QString next = text_of("imagingDialog/start");
    EXPECT_TRUE(next == QString::fromUtf8("继续镜像（快速复制）") ||
                next == QString::fromUtf8("精细复制（重试读不出的区域）"))
        << next.toStdString();
    const double before = w.main("imagingProgress").toDouble();
    EXPECT_GT(before, 0.0);
    EXPECT_LT(before, 1.0);
    step("45-the-unfinished-image-continues");
    for (int pass = 0; pass < 3 && !w.main("imagingCanUse").toBool(); ++pass) {
        ASSERT_TRUE(w.click("imagingDialog/start"));
        ASSERT_TRUE(w.wait_main_is("imagingRunning", true, 60s));
        ASSERT_TRUE(w.wait_main_is("imagingRunning", false, 180s));
    }
    ASSERT_TRUE(w.wait_main_is("imagingCanUse", true));
    ASSERT_TRUE(w.click("imagingDialog/close"));
    ASSERT_TRUE(w.wait_main_is("imagingOpen", false));

    // Once, by the disk's name; no file name of the image anywhere in the sidebar.
    const QString finished = QString::fromStdString(format_translated("{0} 的磁盘镜像", "PhysicalDrive0"));
    ASSERT_TRUE(w.wait([&] { return result_texts().contains(finished); }, 30s))
        << result_texts().join(" | ").toStdString();
    EXPECT_EQ(result_texts().count(finished), 1) << result_texts().join(" | ").toStdString();
    EXPECT_FALSE(result_texts().contains(unfinished));
    for (const ItemBox& item : w.items("sidebar/*", {"text"}))
        EXPECT_FALSE(item.values.value("text").toString().contains(".img")) << item.values.value("text").toString().toStdString();
    step("46-the-finished-image-listed-once");
    ASSERT_NO_FATAL_FAILURE(choose_language(w, "Deutsch"));
    ASSERT_TRUE(w.wait_gone("settingsDialog/footer/close"));
    ASSERT_TRUE(w.wait([&] { return result_texts().contains(QString::fromUtf8("PhysicalDrive0 (Abbild)")); }, 30s))
        << result_texts().join(" | ").toStdString();
    step("47-the-finished-image-listed-once-de");
}

// A picture asked for across the screen's edge is the part on the screen, black beyond it: the
// test that asked goes on (and cleans up after itself).
TEST(VirtualDisplayGrab, ABoxAcrossTheScreensEdgeGivesThePartOnTheScreen) {
    VirtualDisplay display(200, 100);
    ASSERT_TRUE(display.ready()) << display.output();
    ItemBox box;
    box.x = 190;
    box.y = 90;
    box.w = box.h = 20;
    const QImage picture = display.grab(box);
    ASSERT_EQ(picture.size(), QSize(20, 20));
    EXPECT_EQ(picture.pixelColor(19, 19), QColor(Qt::black));
    box.x = 300;
    EXPECT_EQ(display.grab(box).size(), QSize(20, 20));
}

// Photos in the grid: each thumbnail, as it arrives, reaches its own tile on the screen while
// the window repaints only what changed.
TEST_F(WindowRoad, EachThumbnailReachesItsOwnTileOnTheScreen) {
    // Twelve photos, each all of one colour of its own.
    std::vector<std::pair<std::string, std::string>> files;
    std::map<QString, QColor> colours;
    for (int i = 0; i < 12; ++i) {
        const QColor colour = QColor::fromHsv(i * 30, 255, 230);
        QImage photo(640, 480, QImage::Format_RGB32);
        photo.fill(colour);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        ASSERT_TRUE(photo.save(&buffer, "JPG", 95));
        const std::string name = fmt::format("photo-{:02}.jpg", i);
        files.emplace_back(name, bytes.toStdString());
        colours[QString::fromStdString(name)] = colour;
    }
    plug(0, make_source("Photos", files, 16));
    ASSERT_NO_FATAL_FAILURE(start_all());
    RoadWindow& w = *window_;
    ASSERT_NO_FATAL_FAILURE(dismiss_welcome());
    ASSERT_NO_FATAL_FAILURE(pick_disk());
    ASSERT_NO_FATAL_FAILURE(start_read_only_open());
    ASSERT_TRUE(w.wait([&] { return lists("photo-00.jpg"); }, 120s)) << engine_log() << app_->output();

    std::optional<ItemBox> grid_button;
    for (const ItemBox& box : w.items("viewSwitch/*", {"wantsGrid"}))
        if (box.values.value("wantsGrid").toBool()) grid_button = box;
    ASSERT_TRUE(grid_button);
    display_->move_to(grid_button->centre_x(), grid_button->centre_y());
    display_->press();
    display_->release();
    ASSERT_TRUE(w.wait_main_is("gridView", true));
    // The pointer away from the tiles, so none is drawn hovered.
    display_->move_to(grid_button->centre_x(), grid_button->centre_y());

    const auto tiles = [&] { return w.items("listing/tile", {"name", "hasThumbnail"}); };
    ASSERT_TRUE(w.wait([&] {
        const auto shown = tiles();
        return shown.size() == colours.size() &&
               std::all_of(shown.begin(), shown.end(), [](const ItemBox& t) { return t.values.value("hasThumbnail").toBool(); });
    }, 60s)) << "not every tile got its thumbnail";
    // The middle of each tile's picture in view on the screen, against its photo's colour.
    const auto grid = w.item("listing");
    ASSERT_TRUE(grid);
    std::size_t checked = 0;
    const auto off_colour = [&] {
        std::vector<std::string> wrong;
        checked = 0;
        for (const ItemBox& tile : tiles()) {
            const QString name = tile.values.value("name").toString();
            ItemBox middle;
            middle.x = tile.x + 8 + 56;
            middle.y = tile.y + 8 + 38;
            middle.w = middle.h = 20;
            if (middle.x < grid->x || middle.y < grid->y || middle.x + middle.w > grid->x + grid->w ||
                middle.y + middle.h > grid->y + grid->h)
                continue;
            ++checked;
            const QColor seen = display_->grab(middle).pixelColor(10, 10);
            const QColor want = colours.at(name);
            if (std::abs(seen.red() - want.red()) > 24 || std::abs(seen.green() - want.green()) > 24 ||
                std::abs(seen.blue() - want.blue()) > 24)
                wrong.push_back(fmt::format("{} shows {} for {}", name.toStdString(), seen.name().toStdString(),
                                            want.name().toStdString()));
        }
        return wrong;
    };
    EXPECT_TRUE(w.wait([&] { return off_colour().empty(); }, 5s)) << fmt::format("{}", off_colour());
    EXPECT_GE(checked, 6u) << "too few tiles in view";
    step("52-photos-in-the-grid");

    // Scrolled to the end by keys: the tiles taken over by other rows show those rows' photos.
    ASSERT_TRUE(w.click("listing/tile"));
    w.key("End");
    ASSERT_TRUE(w.wait([&] {
        for (const ItemBox& tile : tiles())
            if (tile.values.value("name").toString() == QLatin1String("photo-11.jpg"))
                return tile.y + tile.h <= grid->y + grid->h;
        return false;
    }, 10s)) << "the last photo did not come into view";
    EXPECT_TRUE(w.wait([&] { return off_colour().empty(); }, 5s)) << fmt::format("{}", off_colour());
    EXPECT_GE(checked, 6u) << "too few tiles in view";
    step("53-photos-scrolled-to-the-end");
}

}  // namespace
}  // namespace apps::testing
