// The fixture of the road through the real window: the rescue engine in development mode on
// sample disk images, the recovery app on a virtual X display with its probe, the steps' checks
// and screenshots, and the stretches of the road the pointer and the keyboard roads share.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <QBuffer>
#include <QImage>

#include <fstream>
#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "apps/common/desktop/settings.hpp"
#include "apps/common/qt/tests/qt_app.hpp"
#include "apps/common/tests/env_guard.hpp"
#include "apps/recovery/shell/tests/road/accessible_tree.hpp"
#include "apps/recovery/shell/tests/road/road_window.hpp"
#include "apps/recovery/shell/tests/sample_files.hpp"
#include "apps/recovery/shell/ui_probe.hpp"
#include "apps/recovery/worker/worker_thread.hpp"
#include "engine/core/tests/hosted/rescue_engine.hpp"
#include "failing_disk_fs.hpp"

namespace apps::testing {

using engine::testing::file_text;
using engine::testing::sha256_of_file;

inline std::string numbers_text() {
    std::string text;
    for (int i = 1; i <= 2000; ++i) text += std::to_string(i) + "\n";
    return text;
}

// The files of the sample disk, live and deleted.
inline const std::map<std::string, std::string>& sample_files() {
    static const std::map<std::string, std::string> files = {
        {"Documents/letter.txt", "A letter that stays.\n"},
        {"Documents/numbers.txt", numbers_text()},
        {"Documents/large.bin", random_bytes(24u << 20, 2463534242u)},
        {"Photos/holiday.jpg", jpeg_bytes(1, 320, 240)},
        {"Documents/deleted-note.txt", "This file will be deleted.\n"},
        {"Photos/deleted-photo.jpg", jpeg_bytes(2, 320, 240)}};
    return files;
}

// The window's language chosen in the settings, by its name in the list.
inline void choose_language(RoadWindow& w, const char* name) {
    ASSERT_TRUE(w.click("settingsButton"));
    ASSERT_TRUE(w.wait_visible("settingsDialog/language/combo"));
    ASSERT_TRUE(w.click("settingsDialog/language/combo"));
    ASSERT_TRUE(w.click(QString("*~") + QString::fromUtf8(name)));
    ASSERT_TRUE(w.wait([&] {
        auto box = w.item("settingsDialog/language/combo", {"currentText"});
        return box && box->values.value("currentText").toString() == QString::fromUtf8(name);
    }));
    ASSERT_TRUE(w.click("settingsDialog/footer/close"));
    ASSERT_TRUE(w.wait_gone("settingsDialog/language/combo"));
}

// Whether a text is in a script the window's language does not use: Han characters (the source
// language's) in any other window, Cyrillic in a Latin one, and in a Cyrillic one Latin words
// that are not among `names` (texts that never change with the language: names, paths).
enum class Script { Latin, Cyrillic };
inline bool foreign_text(const QString& text, Script script, const std::set<QString>& names) {
    bool han = false, cyrillic = false, latin = false;
    for (const QChar c : text) {
        han = han || (c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF);
        cyrillic = cyrillic || (c.unicode() >= 0x0400 && c.unicode() <= 0x04FF);
        latin = latin || (c.unicode() < 0x80 && c.isLetter());
    }
    if (han) return true;
    if (script == Script::Latin) return cyrillic;
    return latin && !cyrillic && !names.contains(text);
}

class WindowRoad : public engine::testing::RescueEngine {
  protected:
    void SetUp() override {
        if (auto why = engine::testing::why_rescues_cannot_run(); !why.empty()) GTEST_SKIP() << why;
        if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "needs Xvfb (xvfb)";
        qt_app();
        for (const char* sub : {"run", "local", "results"})
            fs::create_directories(host_.path() / sub);
        ::chmod((host_.path() / "run").c_str(), 0700);
        // The program's update check stays off the network.
        save_setting_dword(kCheckUpdatesSetting, false);
        shots_ = fs::path(KV_BUILD_DIR) / "road-shots";
        fs::create_directories(shots_);
    }
    void TearDown() override {
        // A disk left silent would hold the guest's reads, and with them its end.
        if (failing_) failing_->stall_for_ms(0);
        // Where a failed stretch stood, for the reader.
        if (HasFailure() && window_ && probe_.connected()) {
            const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
            window_->shoot(shots_ / (std::string("failed-") + test->name() + ".png"));
        }
        stop_app();
        window_.reset();
        bus_.reset();
        display_.reset();
        RescueEngine::TearDown();
        for (const auto& [image, held] : sources_) held.expect_held(engine_log());
    }

    // The sample disk: ext4 with live files, two deleted through debugfs (their blocks stay).
    fs::path sample_disk() {
        std::vector<std::pair<std::string, std::string>> files(sample_files().begin(),
                                                               sample_files().end());
        const fs::path image = make_source("Sample", files, 96);
        for (const char* gone : {"/Documents/deleted-note.txt", "/Photos/deleted-photo.jpg"}) {
            const std::string command = "debugfs -w -R 'rm " + std::string(gone) + "' '" +
                                        image.string() + "' >/dev/null 2>&1";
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
        const auto source = sources_.emplace(held, engine::testing::SourceUnchanged(held)).first;
        // A large image takes seconds to hash: its bytes as they were are hashed once.
        hashes_[held] = source->second.hash();
    }

    // The display, the engine and the app with its probe.
    void start_all() {
        display_.emplace(1280, 820);
        ASSERT_TRUE(display_->ready()) << display_->output();
        if (accessible_) {
            // The app's accessibility on for the reader, on a bus of the test's own. The AT-SPI bus
            // it starts puts its socket in the runtime folder (else one path in the user's cache
            // that every other run shares), so it is set first.
            env_.set("XDG_RUNTIME_DIR", (host_.path() / "run").string());
            bus_.emplace();
            ASSERT_FALSE(bus_->address().empty()) << "no session bus";
            env_.set("DBUS_SESSION_BUS_ADDRESS", bus_->address());
            env_.set("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
        }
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
        window_->settle();
        const fs::path file = shots_ / (name + ".png");
        EXPECT_EQ(window_->shoot(file), QSize(1240, 780)) << name;
        for (const auto& [image, hash] : hashes_)
            EXPECT_EQ(sha256_of_file(image), hash) << image << " changed by step " << name;
    }

    // A file below the results folder with exactly these bytes.
    bool recovered(const std::string& bytes) const {
        std::error_code ec;
        for (const auto& entry : fs::recursive_directory_iterator(host_.path() / "results", ec))
            if (entry.is_regular_file() && entry.file_size() == bytes.size() &&
                file_text(entry.path()) == bytes)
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

    // Where each file's bytes start on `image`, in the files' order; empty unless every file's
    // first block is found and the files lie on the image in their order.
    static std::vector<std::size_t> places_on_image(
        const fs::path& image, const std::vector<std::pair<std::string, std::string>>& files) {
        const std::string disk_bytes = file_text(image);
        std::vector<std::size_t> at;
        for (const auto& [name, bytes] : files) at.push_back(disk_bytes.find(bytes.substr(0, 4096)));
        if (!std::ranges::is_sorted(at) || at.empty() || at.back() == std::string::npos) return {};
        return at;
    }

    // `image` plugged as disk 0 through a FUSE file whose reads fail or wait as the test tells
    // `failing_`; false where this machine has no FUSE.
    bool plug_failing(const fs::path& image) {
        failing_.emplace(image.string());
        if (!failing_->ok()) return false;
        plug(0, failing_->file_path(), image);
        return true;
    }
    // The window started on the plugged disks (in `language` when one is named), the welcome
    // dismissed, the first disk opened read-only until its listing shows `row`.
    void open_read_only_until(const std::string& row, const char* language = nullptr) {
        ASSERT_NO_FATAL_FAILURE(start_all());
        ASSERT_NO_FATAL_FAILURE(dismiss_welcome());
        if (language) {
            ASSERT_NO_FATAL_FAILURE(choose_language(*window_, language));
        }
        ASSERT_NO_FATAL_FAILURE(pick_disk());
        ASSERT_NO_FATAL_FAILURE(start_read_only_open());
        ASSERT_TRUE(window_->wait([&] { return lists(row); }, 120s)) << engine_log() << app_->output();
    }

    // The texts of the window shown in Chinese that have no Han character: names and paths, which
    // stay as they are in every language.
    void note_language_neutral_texts() {
        for (const ItemBox& item : window_->items("*", {"text"})) {
            const QString text = item.values.value("text").toString();
            if (!foreign_text(text, Script::Latin, {})) names_.insert(text);
        }
    }
    // The language chosen in the settings as a user does; within a few seconds no visible text
    // is left in another script (see `expect_texts_in`).
    void change_language_and_expect_followed(const char* language, Script script, const std::string& shot) {
        ASSERT_NO_FATAL_FAILURE(choose_language(*window_, language));
        expect_texts_in(script, shot);
    }
    // Within a few seconds no visible text of the window, nor the copy's line, the status bar or
    // the bottom line, is in a script other than the language's; the step's picture then.
    void expect_texts_in(Script script, const std::string& shot) {
        RoadWindow& w = *window_;
        const auto not_followed = [&] {
            std::vector<std::string> found;
            for (const ItemBox& item : w.items("*", {"text", "objectName"})) {
                const QString text = item.values.value("text").toString();
                if (foreign_text(text, script, names_))
                    found.push_back(item.values.value("objectName").toString().toStdString() + ": " +
                                    text.toStdString());
            }
            // The copy's line while it runs, its result once it ended.
            const bool copying = w.main("copying").toBool();
            for (const char* property :
                 {copying ? "copyStatus" : "copyResult", "statusLine", "listingStatus", "browseTitle"}) {
                const QString text = w.main(property).toString();
                if (foreign_text(text, script, names_)) found.push_back(std::string(property) + ": " + text.toStdString());
            }
            return found;
        };
        std::vector<std::string> left;
        const bool followed = w.wait([&] { return (left = not_followed()).empty(); }, 8s);
        step(shot);
        EXPECT_TRUE(followed) << shot << ":\n" << fmt::format("{}", fmt::join(left, "\n"));
    }

    // The app's own log (its commands and guest requests, with their times).
    std::string app_log() const {
        std::error_code ec;
        for (const auto& entry : fs::recursive_directory_iterator(host_.path() / "local", ec))
            if (entry.path().filename() == "app.log") return file_text(entry.path());
        return "";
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
        window_->wait([&] {
            return window_->main("page").toInt() == 0 || window_->main("leaveResultsOpen").toBool();
        });
        if (window_->main("leaveResultsOpen").toBool()) {
            ASSERT_TRUE(window_->click("leaveResultsDialog/leave"));
        }
        ASSERT_TRUE(window_->wait_main_is("page", 0));
        ASSERT_TRUE(window_->wait_visible("details/volumesRow"));
        if (!window_->main("resultsFolder").toString().contains("results")) {
            ASSERT_TRUE(window_->click("details/resultsFolderRow/action"));
            ASSERT_TRUE(window_->wait_main("resultsFolder", [](const QJsonValue& v) {
                return v.toString().contains("results");
            }));
        }
    }
    // The read-only card pressed and the opening started.
    void start_read_only_open() {
        ASSERT_TRUE(window_->click("readOnlyCard"));
        ASSERT_TRUE(window_->wait_main_is("scanMethod", 3));
        ASSERT_TRUE(window_->click("scanStart/startButton"));
    }
    // The method card pressed and the scan started; the scan page shows until `done`.
    void run_method(const QString& card, int method, const std::string& shot) {
        ASSERT_TRUE(window_->click(card));
        ASSERT_TRUE(window_->wait_main_is("scanMethod", method));
        const int disk_page = window_->main("page").toInt();
        ASSERT_TRUE(window_->click("scanStart/startButton"));
        // The scan page, or what follows it: a short scan on a busy machine can come and go
        // between two looks.
        ASSERT_TRUE(window_->wait([&] { return window_->main("page").toInt() != disk_page; }, 60s))
            << "still on page " << disk_page << "; " << window_->main("errorText").toString().toStdString()
            << app_->output();
        // A short scan may be over before its bar is seen; the page then has moved on.
        ASSERT_TRUE(window_->wait([&] {
            auto bar = window_->item("scanPage/progressBar");
            return (bar && bar->visible && bar->w > 0 && bar->h > 0) ||
                   window_->main("page").toInt() != 1;
        }, 30s)) << app_->output();
        // The scan page moves: its status changes while the scan runs.
        const QString first = window_->main("scanStatus").toString();
        bool moved = window_->wait(
            [&] {
                return window_->main("scanStatus").toString() != first ||
                       window_->main("page").toInt() != 1;
            },
            240s);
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
    // deleted files' names and data stay on it. `more` files are added to its folders.
    fs::path fat_disk(const std::map<std::string, std::string>& more = {}) {
        const fs::path files = host_.path() / "trees" / "fat";
        fs::create_directories(files);
        const fs::path disk = host_.path() / "images" / "fat.img";
        fs::create_directories(disk.parent_path());
        std::string command = "mkfs.vfat -n FATSAMPLE -C '" + disk.string() +
                              "' 32768 >/dev/null && mmd -i '" + disk.string() +
                              "' ::/Documents ::/Photos";
        std::map<std::string, std::string> all = sample_files();
        all.erase("Documents/large.bin");
        all.insert(more.begin(), more.end());
        for (const auto& [name, bytes] : all) {
            const fs::path local = files / fs::path(name).filename();
            std::ofstream(local, std::ios::binary) << bytes;
            command += " && mcopy -i '" + disk.string() + "' '" + local.string() + "' ::/" + name;
        }
        command += " && mdel -i '" + disk.string() +
                   "' ::/Documents/deleted-note.txt ::/Photos/deleted-photo.jpg";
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
        const std::string command =
            "truncate -s 24M '" + disk.string() + "' && mkfs.ext4 -q -F -L lost -d '" +
            tree.string() + "' -E offset=1048576 '" + disk.string() + "' 16M >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return disk;
    }
    static constexpr const char* kLostFileText = "hello from the lost partition\n";

    // Opened read-only, into its Documents folder.
    void open_documents() {
        ASSERT_NO_FATAL_FAILURE(start_read_only_open());
        ASSERT_TRUE(window_->wait([&] { return lists("Documents"); }, 120s))
            << engine_log() << app_->output();
        ASSERT_TRUE(window_->click(row("Documents"), false, true));
        ASSERT_TRUE(window_->wait([&] { return lists("large.bin"); }));
    }

    // The window as a screen reader reads it, on every view the test names; none when the tree
    // keeps every rule. The tree read goes to `read` when one is given, for the view's other looks.
    std::vector<std::string> view_faults(const std::string& view, const QString& dialog = {},
                                         std::vector<AccessibleNode>* read = nullptr) {
        AccessibleReader reader(host_.path());
        std::vector<AccessibleNode> nodes = reader.tree(app_->pid());
        // A dialog just made may reach the reader a moment after the window shows it.
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!dialog.isEmpty() && find_node(nodes, dialog, "dialog") == nullptr &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(300ms);
            nodes = reader.tree(app_->pid());
        }
        if (read != nullptr) *read = nodes;
        if (nodes.empty()) return {view + ": no tree: " + reader.error()};
        // The tree as read, beside the screenshots.
        std::ofstream(shots_ / ("tree-" + view + ".txt")) << tree_text(nodes);
        std::vector<std::string> faults = tree_faults(nodes, dialog);
        for (std::string& fault : faults) fault = view + ": " + fault;
        return faults;
    }
    std::vector<AccessibleNode> accessible_tree() {
        return AccessibleReader(host_.path()).tree(app_->pid());
    }
    std::optional<bool> accessible_act(const QString& name, const char* action) {
        return AccessibleReader(host_.path()).act(app_->pid(), name, action);
    }

    bool accessible_ = false;
    std::optional<SessionBus> bus_;
    fs::path shots_;
    EnvGuard env_;
    std::optional<VirtualDisplay> display_;
    std::optional<engine::testing::Child> app_;
    ProbeClient probe_;
    std::optional<RoadWindow> window_;
    std::optional<vellumd::testing::FailingDiskFs> failing_;
    std::map<fs::path, engine::testing::SourceUnchanged> sources_;
    std::map<fs::path, std::string> hashes_;
    std::set<QString> names_;  // texts seen that never change with the language
};

}  // namespace apps::testing
