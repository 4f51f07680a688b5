// The program itself, started offscreen: screenshot mode, and two starts meeting over the
// single-instance socket.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>

#include <chrono>
#include <fstream>
#include <map>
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
    // `platform` names the toolkit's platform; `errors` receives the standard error stream.
    Process(const std::vector<std::string>& args, const std::filesystem::path& home,
            const char* platform = "offscreen", const std::filesystem::path& errors = {}) {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setenv("QT_QPA_PLATFORM", platform, 1);
            if (!errors.empty()) {
                int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                ::dup2(fd, 2);
            }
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

// The recovery app's single-instance socket in a runtime folder, whatever the user's suffix.
bool instance_socket_in(const std::filesystem::path& folder) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        if (entry.path().filename().string().starts_with("kestrelvane-app-recovery-") &&
            entry.is_socket())
            return true;
    return false;
}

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

// Every scene in Chinese, and the disk page's scenes in both languages, kept in the build folder
// for review. One run per language: a run draws every scene.
TEST_F(AppProcess, ScreenshotModeWritesEverySceneAndTheDiskPageInBothLanguages) {
    const std::filesystem::path root = std::filesystem::path(KV_BUILD_DIR) / "screenshots";
    const char* disk_scenes[] = {"disk-none",     "disk-method-0", "disk-method-1",
                                 "disk-method-2", "disk-held",     "disk-banners"};
    std::map<std::string, QImage> chinese;
    for (const char* language : {"zh-CN", "en"}) {
        std::filesystem::path shots = root / language;
        std::filesystem::create_directories(shots);
        for (const QString& name : kScreenshotScenes)
            std::filesystem::remove(shots / (name.toStdString() + ".png"));
        Process app({"--shot-dir=" + shots.string(), "--lang", language}, home_.path());
        ASSERT_EQ(app.wait(90), 0) << language;
        if (std::string(language) == "zh-CN") {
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
        }
        for (const char* scene : disk_scenes) {
            QImage picture(QString::fromStdString((shots / (std::string(scene) + ".png")).string()));
            ASSERT_FALSE(picture.isNull()) << language << " " << scene;
            EXPECT_EQ(picture.size(), QSize(1240, 780)) << scene;
            if (std::string(language) == "zh-CN")
                chinese[scene] = picture;
            else
                EXPECT_NE(picture, chinese[scene]) << "the same picture in both languages: " << scene;
        }
    }
    // One method card selected per scene: the three pictures differ.
    EXPECT_NE(chinese["disk-method-0"], chinese["disk-method-2"]);
    // No single-instance socket in screenshot mode.
    EXPECT_FALSE(instance_socket_in(home_.path() / "run"));
}

// Without a display the program says why and ends with 1, rather than aborting.
TEST_F(AppProcess, NoUsableDisplayEndsWithAnError) {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    std::filesystem::path errors = home_.path() / "errors.txt";
    Process app({}, home_.path(), "xcb", errors);
    ASSERT_EQ(app.wait(60), 1);
    std::ifstream in(errors);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Error: "), std::string::npos) << text;
}

TEST_F(AppProcess, SecondStartHandsOverAndAStartWithAFileOpensItsOwn) {
    Process first({}, home_.path());
    for (int i = 0; i < 300 && !instance_socket_in(home_.path() / "run"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(instance_socket_in(home_.path() / "run"));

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
