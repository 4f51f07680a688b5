// Every screenshot scene (pages, dialogs, windows over the page) in every language at the smallest
// window and at the usual one: nothing cut without an ellipsis, nothing under another element,
// nothing outside the window, every list that scrolls with its scroll bar in sight. A case per
// language, so ctest spreads them. The pictures at the smallest size stay in the build folder
// (screenshots/layout/<language>/) for a reader to look at.
#include <gtest/gtest.h>

#include <QQmlEngine>
#include <QQuickWindow>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

#include "apps/common/qt/window_capture.hpp"
#include "apps/common/text/translation.hpp"
#include "apps/recovery/shell/screenshot_mode.hpp"
#include "apps/recovery/shell/tests/layout/layout_walk.hpp"
#include "apps/recovery/shell/tests/test_app.hpp"
#include "apps/recovery/shell/window_setup.hpp"
#include "apps/recovery/ui/backend/ui_globals.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace apps {
namespace {

constexpr QSize kSizes[] = {{1000, 640}, {1240, 780}};

class ScreenLayout : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ScreenLayout, EverySceneFitsAtBothSizes) {
#if defined(__SANITIZE_ADDRESS__)
    // The scene graph of a shown window keeps a few allocations past its end.
    __lsan_disable();
#endif
    testing::test_app();
    const std::size_t language = GetParam();
    const std::string code(kLanguages[language].code);
    current_language = static_cast<unsigned>(language);
    const std::filesystem::path shots =
        std::filesystem::path(KV_BUILD_DIR) / "screenshots" / "layout" / code;
    std::filesystem::create_directories(shots);
    {
        QQmlEngine engine;
        UiGlobals& globals = attach_ui_globals(engine);
        set_up_globals(globals);
        QString error;
        std::unique_ptr<QQuickWindow> window(create_window(engine, error));
        ASSERT_TRUE(window) << error.toStdString();
        window->show();
        for (const QSize size : kSizes) {
            window->resize(size);
            for (const QString& name : kScreenshotScenes) {
                demo_data(globals.main_window, name);
                // A few frames: sizes that follow a text's measured width settle in later ones.
                for (int frame = 0; frame < 3; ++frame) {
                    QCoreApplication::processEvents();
                    (void)window->grabWindow();
                }
                QCoreApplication::processEvents();
                if (size == kSizes[0]) {
                    const QString path = QString::fromStdString(
                        (shots / (name.toStdString() + ".png")).string());
                    ASSERT_TRUE(capture_window(*window, path)) << path.toStdString();
                } else {
                    (void)window->grabWindow();
                }
                const std::vector<std::string> faults = testing::layout_faults(*window);
                std::string list;
                for (const std::string& fault : faults) list += "\n  " + fault;
                EXPECT_TRUE(faults.empty())
                    << name.toStdString() << " in " << code << " at " << size.width() << "x"
                    << size.height() << ":" << list;
            }
        }
    }
#if defined(__SANITIZE_ADDRESS__)
    __lsan_enable();
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Languages, ScreenLayout, ::testing::Range<std::size_t>(0, kLanguageCount),
    [](const ::testing::TestParamInfo<std::size_t>& param) {
        std::string name(kLanguages[param.param].code);
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

}  // namespace
}  // namespace apps
