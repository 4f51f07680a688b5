// The program itself, started offscreen: screenshot mode, and two starts meeting over the
// single-instance socket.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>
#include <QQmlEngine>
#include <QQuickWindow>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apps/common/desktop/settings.hpp"
#include "apps/common/qt/window_capture.hpp"
#include "apps/common/desktop/language_choice.hpp"
#include "apps/common/text/translation.hpp"
#include "apps/recovery/shell/screenshot_mode.hpp"
#include "apps/recovery/shell/tests/test_app.hpp"
#include "apps/recovery/shell/window_setup.hpp"
#include "apps/recovery/ui/backend/ui_globals.hpp"
#include "qvwin/base/tests/test_support.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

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

const char* const kDiskScenes[] = {"disk-none",     "disk-method-0", "disk-method-1",
                                   "disk-method-2", "disk-held",     "disk-banners"};

QImage picture_of(const std::filesystem::path& folder, const std::string& scene) {
    return QImage(QString::fromStdString((folder / (scene + ".png")).string()));
}

// A fresh folder for the pictures of a run in `language`, kept in the build folder for review.
std::filesystem::path shot_folder(const char* language) {
    const std::filesystem::path shots =
        std::filesystem::path(KV_BUILD_DIR) / "screenshots" / language;
    std::filesystem::create_directories(shots);
    for (const QString& name : kScreenshotScenes)
        std::filesystem::remove(shots / (name.toStdString() + ".png"));
    return shots;
}

// Every scene in Chinese. Each language is a case of its own, so the two runs go side by side.
TEST_F(AppProcess, ScreenshotModeWritesEverySceneInChinese) {
    const std::filesystem::path shots = shot_folder("zh-CN");
    Process app({"--shot-dir=" + shots.string(), "--lang", "zh-CN"}, home_.path());
    ASSERT_EQ(app.wait(90), 0);
    for (const QString& name : kScreenshotScenes) {
        const std::string scene = name.toStdString();
        QImage picture = picture_of(shots, scene);
        ASSERT_FALSE(picture.isNull()) << scene;
        EXPECT_EQ(picture.size(), QSize(1240, 780)) << scene;
        // The sidebar heading "磁盘" (x 16, y 32..70): drawn glyphs, not one flat colour.
        QImage heading = picture.copy(16, 40, 40, 22);
        int light = 0;
        for (int y = 0; y < heading.height(); ++y)
            for (int x = 0; x < heading.width(); ++x) light += qGray(heading.pixel(x, y)) > 160;
        EXPECT_GT(light, 20) << scene;
    }
    // One method card selected per scene: the pictures differ.
    EXPECT_NE(picture_of(shots, "disk-method-0"), picture_of(shots, "disk-method-2"));
    // No single-instance socket in screenshot mode.
    EXPECT_FALSE(instance_socket_in(home_.path() / "run"));
}

// The disk page's scenes in English differ from the same scenes in Chinese. The Chinese pictures
// are drawn here, by the window and scene code the program runs, while the program runs.
TEST_F(AppProcess, ScreenshotModeDrawsTheDiskPageInEnglish) {
    const std::filesystem::path shots = shot_folder("en");
    Process app({"--shot-dir=" + shots.string(), "--lang", "en"}, home_.path());

#if defined(__SANITIZE_ADDRESS__)
    // The scene graph of a shown window keeps a few allocations past its end.
    __lsan_disable();
#endif
    testing::test_app();
    const std::filesystem::path chinese = home_.path() / "zh-CN";
    {
        current_language = static_cast<unsigned>(language_index_for_code("zh-CN").value());
        QQmlEngine engine;
        UiGlobals& globals = attach_ui_globals(engine);
        set_up_globals(globals);
        QString error;
        std::unique_ptr<QQuickWindow> window(create_window(engine, error));
        ASSERT_TRUE(window) << error.toStdString();
        int frames = 0;
        QObject::connect(window.get(), &QQuickWindow::frameSwapped, [&frames] { ++frames; });
        window->resize(1240, 780);
        window->show();
        for (const char* scene : kDiskScenes) {
            demo_data(globals.main_window, QString::fromUtf8(scene));
            window->update();
            const int before = frames;
            ASSERT_TRUE(testing::settle([&] { return frames > before; })) << scene;
            ASSERT_TRUE(capture_window(
                *window,
                QString::fromStdString((chinese / (std::string(scene) + ".png")).string())))
                << scene;
        }
    }
#if defined(__SANITIZE_ADDRESS__)
    __lsan_enable();
#endif

    ASSERT_EQ(app.wait(90), 0);
    for (const char* scene : kDiskScenes) {
        QImage picture = picture_of(shots, scene);
        ASSERT_FALSE(picture.isNull()) << scene;
        EXPECT_EQ(picture.size(), QSize(1240, 780)) << scene;
        QImage in_chinese = picture_of(chinese, scene);
        ASSERT_EQ(in_chinese.size(), picture.size()) << scene;
        EXPECT_NE(picture, in_chinese) << "the same picture in both languages: " << scene;
    }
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
