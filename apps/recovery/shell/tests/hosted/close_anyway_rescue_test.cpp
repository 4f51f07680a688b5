// "Close anyway" on the real program: the recovery program runs as a child process against the
// rescue engine, its window's contract played by the preloaded test driver. While a copy, a scan
// or an imaging pass runs, a close request asks first; answering "close anyway" ends the process
// within the leaving bound, the engine lets go of the disk, and a copy started again resumes
// from its journal. The disk is a slow FUSE file, so the task is still running when asked.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <time.h>

#include <fstream>
#include <iostream>
#include <random>

#include "apps/common/desktop/settings.hpp"
#include "apps/common/tests/env_guard.hpp"
#include "engine/core/tests/hosted/rescue_engine.hpp"
#include "failing_disk_fs.hpp"
#include "qvwin/disks/disk_claims.hpp"

namespace apps::testing {
namespace {

namespace fs = std::filesystem;
using engine::testing::Child;
using engine::testing::file_text;
using engine::testing::wait_until;
using namespace std::chrono_literals;

// The program waits this long for its threads when leaving (the session's leaving bound), and
// as long again at most for its usage reports to be handed over.
constexpr auto kLeaveBound = 5s;
constexpr auto kExitBound = 2 * kLeaveBound;

constexpr std::size_t kLargeFileBytes = 48u << 20;

// The large file's contents, made once: the test compares against them again at its end.
const std::string& large_file_bytes() {
    static const std::string bytes = [] {
        std::string made(kLargeFileBytes, '\0');
        std::mt19937 random(7);
        for (char& c : made) c = static_cast<char>(random() & 0xFF);
        return made;
    }();
    return bytes;
}

long long monotonic_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

// The disk opened read-only as the disk page does it: results folder, disk, method, start.
const std::vector<std::string> kOpenReadOnly = {
    "rows disks 1", "emit chooseWorkspace", "emit selectDisk 0", "set scanMethod 3", "emit startScan",
    "wait page 2"};

// Into the folder of the large file, both files chosen, recovered to the folder the questions
// are answered with.
const std::vector<std::string> kRecoverTwoFiles = {
    "emit-row openEntry Documents", "emit-row entryClicked large.bin false false",
    "emit-row entryClicked letter.txt true false", "wait selectedCount 2", "emit recoverSelected",
    "wait copying true"};

// A close request while the task runs, the question shown, then "close anyway".
const std::vector<std::string> kCloseAnyway = {"emit closeWindow", "wait closeConfirmOpen true",
                                               "stamp answered", "emit closeAnyway"};

std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

class CloseAnyway : public engine::testing::RescueEngine {
  protected:
    void SetUp() override {
        for (const char* sub : {"run", "local", "results"}) fs::create_directories(host_.path() / sub);
        ::chmod((host_.path() / "run").c_str(), 0700);
        env_.set("LOCALAPPDATA", (host_.path() / "local").string());
        env_.set("XDG_RUNTIME_DIR", (host_.path() / "run").string());
        env_.set("QT_QPA_PLATFORM", "offscreen");
        env_.set("QT_QUICK_BACKEND", "software");
        // Nothing of the program reaches out of the test.
        save_setting_dword(kCheckUpdatesSetting, false);
        save_setting_dword(kTelemetrySetting, false);
    }
    void TearDown() override {
        app_.reset();
        if (disk_ && disk_->ok()) disk_->set_read_delay_ms(0);
        RescueEngine::TearDown();
    }

    // Reads of 8 KiB and more wait 30 ms each: the task's reads crawl, while the 4 KiB reads
    // of the probes that open the disk do not.
    void slow_down_the_disk() { disk_->set_read_delay_ms(30, 8 * 1024); }

    // The sample disk with a large file, served by FUSE as disk 1, and the engine.
    void start_on_disk() {
        const fs::path image =
            make_source("Sample", {{"Documents/letter.txt", "A letter that stays.\n"},
                                   {"Documents/large.bin", large_file_bytes()}},
                        128);
        disk_.emplace(image.string());
        if (!disk_->ok()) GTEST_SKIP() << "needs FUSE";
        fs::create_directories(host_.path() / "disks");
        fs::create_symlink(disk_->file_path(), host_.path() / "disks" / "disk1");
        start_engine();
    }

    // The program started with the driver playing `steps`.
    void start_app(const std::vector<std::string>& steps) {
        const fs::path script = host_.path() / "script.txt";
        log_ = host_.path() / ("driver-" + std::to_string(++runs_) + ".log");
        std::ofstream out(script);
        for (const auto& step : steps) out << step << "\n";
        out.close();
        const char* asan = std::getenv("ASAN_OPTIONS");
        EnvGuard spawn_env;
        spawn_env.set("ASAN_OPTIONS", std::nullopt);
        app_.emplace(KV_RECOVERY_APP, std::vector<std::string>{},
                     std::vector<std::string>{
                         std::string("LD_PRELOAD=") + KV_CONTRACT_DRIVER,
                         "KV_CONTRACT_SCRIPT=" + script.string(), "KV_CONTRACT_LOG=" + log_.string(),
                         "KESTRELVANE_PICK_FOLDER=" + results().string(),
                         // The driver is loaded ahead of the sanitizer's runtime; the window's
                         // scene graph keeps allocations past its end.
                         std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                             "detect_leaks=0:verify_asan_link_order=0"});
        ASSERT_GT(app_->pid(), 0);
    }

    // The clock reading of the driver's stamp, once written.
    std::optional<long long> stamp(const std::string& label, std::chrono::seconds limit = 90s) {
        std::optional<long long> found;
        wait_until(
            [&] {
                std::istringstream lines(file_text(log_));
                bool broken = false;
                for (std::string line; std::getline(lines, line);) {
                    if (line.starts_with("stamp " + label + " ")) found = std::stoll(line.substr(7 + label.size()));
                    broken = broken || line.starts_with("no callback") || line.starts_with("unknown step");
                }
                return found.has_value() || broken || !app_running();
            },
            limit);
        return found;
    }
    bool app_running() const { return app_ && app_->pid() > 0 && ::kill(app_->pid(), 0) == 0; }
    std::string diagnosis() const { return "driver:\n" + file_text(log_) + "\napp:\n" + (app_ ? app_->output() : ""); }

    // Answers the question once the driver got there; the program must then end, cleanly,
    // within the bound.
    void expect_close_anyway_ends_the_program() {
        const auto answered = stamp("answered");
        ASSERT_TRUE(answered) << diagnosis() << "\n" << engine_log();
        auto finished = app_->wait_for(kExitBound + 30s);
        const long long ended = monotonic_ns();
        ASSERT_TRUE(finished) << "the program did not end\n" << diagnosis();
        const auto took = std::chrono::nanoseconds(ended - *answered);
        EXPECT_EQ(finished->exit_code, 0) << finished->output;
        EXPECT_LT(took, kExitBound) << "the program ended "
                                    << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                    << " ms after close anyway";
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
        RecordProperty("exit_ms", static_cast<int>(ms));
        std::cout << "the program ended " << ms << " ms after close anyway\n";
    }

    void expect_the_disk_let_go() {
        EXPECT_TRUE(wait_until([] { return qvwin::read_claim("disk1").empty(); }, 60s))
            << "the engine still holds the disk\n" << engine_log();
    }

    fs::path results() const { return host_.path() / "results"; }

    std::vector<fs::path> copies_named(const std::string& name) const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::recursive_directory_iterator(results()))
            if (entry.is_regular_file() && entry.path().filename() == name) found.push_back(entry.path());
        return found;
    }

    EnvGuard env_;
    std::optional<vellumd::testing::FailingDiskFs> disk_;
    std::optional<Child> app_;
    fs::path log_;
    int runs_ = 0;
};

TEST_F(CloseAnyway, DuringACopyEndsTheProgramAndTheCopyResumesAfterARestart) {
    SKIP_WITHOUT_RESCUES();
    ASSERT_NO_FATAL_FAILURE(start_on_disk());
    if (IsSkipped()) return;
    slow_down_the_disk();
    ASSERT_NO_FATAL_FAILURE(
        start_app(joined({kOpenReadOnly, kRecoverTwoFiles, {"above copyProgress 0.3"}, kCloseAnyway})));
    ASSERT_NO_FATAL_FAILURE(expect_close_anyway_ends_the_program());
    expect_the_disk_let_go();
    // The copy was cut short: the large file is not there whole.
    for (const auto& copy : copies_named("large.bin")) EXPECT_NE(fs::file_size(copy), kLargeFileBytes);

    // Started again: the same files to the same folder; the copy takes up where it stopped.
    // Nothing is asked during this run, so the disk answers at full speed.
    disk_->set_read_delay_ms(0);
    const long long served_before = disk_->bytes_served();
    ASSERT_NO_FATAL_FAILURE(start_app(joined(
        {kOpenReadOnly, kRecoverTwoFiles, {"wait copying false", "stamp copied", "emit closeWindow"}})));
    ASSERT_TRUE(stamp("copied")) << diagnosis() << "\n" << engine_log();
    auto finished = app_->wait_for(kExitBound + 30s);
    ASSERT_TRUE(finished) << "no task runs: the window closes at once\n" << diagnosis();
    EXPECT_EQ(finished->exit_code, 0) << finished->output;
    EXPECT_LT(disk_->bytes_served() - served_before, static_cast<long long>(kLargeFileBytes))
        << "the copy read the whole file again";
    const auto large = copies_named("large.bin");
    const auto letter = copies_named("letter.txt");
    ASSERT_EQ(large.size(), 1u);
    ASSERT_EQ(letter.size(), 1u);
    EXPECT_TRUE(file_text(large.front()) == large_file_bytes()) << "the resumed copy differs";
    EXPECT_EQ(file_text(letter.front()), "A letter that stays.\n");
    expect_the_disk_let_go();
}

TEST_F(CloseAnyway, DuringADeepScanEndsTheProgramAndTheDiskIsLetGo) {
    SKIP_WITHOUT_RESCUES();
    ASSERT_NO_FATAL_FAILURE(start_on_disk());
    if (IsSkipped()) return;
    slow_down_the_disk();
    ASSERT_NO_FATAL_FAILURE(start_app(joined(
        {{"rows disks 1", "emit chooseWorkspace", "emit selectDisk 0", "set scanMethod 1", "emit startScan",
          "wait page 1"},
         kCloseAnyway})));
    ASSERT_NO_FATAL_FAILURE(expect_close_anyway_ends_the_program());
    expect_the_disk_let_go();
}

TEST_F(CloseAnyway, DuringAnImagingPassEndsTheProgramAndTheDiskIsLetGo) {
    SKIP_WITHOUT_RESCUES();
    ASSERT_NO_FATAL_FAILURE(start_on_disk());
    if (IsSkipped()) return;
    slow_down_the_disk();
    ASSERT_NO_FATAL_FAILURE(start_app(joined(
        {kOpenReadOnly,
         {"emit openImaging", "wait imagingOpen true", "emit startImaging", "wait imagingRunning true"},
         kCloseAnyway})));
    ASSERT_NO_FATAL_FAILURE(expect_close_anyway_ends_the_program());
    expect_the_disk_let_go();
}

}  // namespace
}  // namespace apps::testing
