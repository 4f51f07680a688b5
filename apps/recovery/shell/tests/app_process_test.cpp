// The program itself, started offscreen: screenshot mode, and two starts meeting over the
// single-instance socket.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/common/desktop/settings.hpp"
#include "apps/recovery/shell/screenshot_mode.hpp"
#include "qvwin/base/tests/test_support.hpp"

namespace apps {
namespace {

// A started program, killed and reaped when dropped.
class Process {
  public:
    Process(const std::vector<std::string>& args, const std::filesystem::path& home) {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
            ::setenv("QT_QUICK_BACKEND", "software", 1);
            ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
            ::setenv("LOCALAPPDATA", (home / "local").c_str(), 1);
            ::setenv("KESTRELVANE_HOST_ROOT", (home / "host").c_str(), 1);
            ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
            std::vector<char*> argv;
            std::string program = KV_RECOVERY_APP;
            argv.push_back(program.data());
            std::vector<std::string> copy = args;
            for (std::string& a : copy) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
    }
    ~Process() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // The exit code, or nothing while it still runs after `seconds`.
    std::optional<int> wait(int seconds) {
        for (int i = 0; i < seconds * 20; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return std::nullopt;
    }

  private:
    pid_t pid_ = -1;
    bool exited_ = false;
};

class AppProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* sub : {"run", "local", "host", "shots"})
            std::filesystem::create_directories(home_.path() / sub);
        ::chmod((home_.path() / "run").c_str(), 0700);
        // The program's update check stays off the network.
        ::setenv("KESTRELVANE_HOST_ROOT", (home_.path() / "host").c_str(), 1);
        save_setting_dword(kCheckUpdatesSetting, false);
        ::unsetenv("KESTRELVANE_HOST_ROOT");
    }
    qvwin::testing::TempDir home_;
};

TEST_F(AppProcess, ScreenshotModeWritesEveryScene) {
    std::filesystem::path shots = home_.path() / "shots";
    Process app({"--shot-dir=" + shots.string(), "--lang", "zh-CN"}, home_.path());
    ASSERT_EQ(app.wait(60), 0);
    for (const QString& name : kScreenshotScenes) {
        std::string scene = name.toStdString();
        QImage picture(QString::fromStdString((shots / (scene + ".png")).string()));
        ASSERT_FALSE(picture.isNull()) << scene;
        EXPECT_EQ(picture.size(), QSize(1240, 780)) << scene;
        // The sidebar heading "磁盘" (x 16, y 32..70): drawn glyphs, not one flat colour.
        QImage heading = picture.copy(16, 40, 40, 22);
        int light = 0;
        for (int y = 0; y < heading.height(); ++y)
            for (int x = 0; x < heading.width(); ++x) light += qGray(heading.pixel(x, y)) > 160;
        EXPECT_GT(light, 20) << scene;
    }
    // No single-instance socket in screenshot mode.
    EXPECT_FALSE(std::filesystem::exists(home_.path() / "run" / "kestrelvane-app-recovery"));
}

TEST_F(AppProcess, SecondStartHandsOverAndAStartWithAFileOpensItsOwn) {
    Process first({}, home_.path());
    std::filesystem::path socket = home_.path() / "run" / "kestrelvane-app-recovery";
    for (int i = 0; i < 300 && !std::filesystem::exists(socket); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(std::filesystem::exists(socket));

    Process second({}, home_.path());
    EXPECT_EQ(second.wait(30), 0);

    std::filesystem::path image = home_.path() / "disk.img";
    std::ofstream(image) << "image";
    Process with_file({image.string()}, home_.path());
    EXPECT_FALSE(with_file.wait(3).has_value());  // runs its own window
    EXPECT_FALSE(first.wait(0).has_value());
}

}  // namespace
}  // namespace apps
