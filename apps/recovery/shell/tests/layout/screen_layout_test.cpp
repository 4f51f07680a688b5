// Every screenshot scene (pages, dialogs, windows over the page) and a few states no scene shows,
// in every language at the smallest window, at the usual one and below the smallest: nothing cut
// without an ellipsis, nothing under another element, nothing outside the window, every list that
// scrolls with its scroll bar in sight. A case per language, so ctest spreads them. The pictures
// at the smallest size and below it stay in the build folder (screenshots/layout/<language>/ and
// its below/) for a reader to look at.
#include <gtest/gtest.h>

#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "apps/common/qt/ui_text.hpp"
#include "apps/common/qt/window_capture.hpp"
#include "apps/common/text/translation.hpp"
#include "apps/recovery/shell/screenshot_mode.hpp"
#include "apps/recovery/shell/tests/layout/contrast_walk.hpp"
#include "apps/recovery/shell/tests/layout/layout_walk.hpp"
#include "apps/recovery/shell/tests/test_app.hpp"
#include "apps/recovery/shell/window_setup.hpp"
#include "apps/recovery/ui/backend/main_window.hpp"
#include "apps/recovery/ui/backend/ui_globals.hpp"
#include "apps/recovery/worker/scan_start.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace apps {
namespace {

// The smallest size the window asks for, the usual one, and one below the smallest: on a screen
// too small for it (1366x768 at 150 %, less the task bar) the window shrinks to fit the screen.
constexpr QSize kSizes[] = {{1000, 640}, {1240, 780}, {900, 480}};
constexpr QSize kBelowSmallest = kSizes[2];

// States no screenshot scene shows, each over the scene named: the banners over the results
// page, a notice while the settings window is open, the low-space warning after the scan's
// subtitle, no disk yet, a text line with no break.
struct ExtraState {
    const char* name;
    const char* scene;
    void (*set)(MainWindow&);
};

void both_banners(MainWindow& window) {
    window.set_update_version(QStringLiteral("27.2.0"));
    window.set_error_text(ui_tr(
        "要恢复的盘被拔掉了，这次恢复已结束。已经写到结果文件夹里的结果还在（左边“找回的文件”）；接回去后重新扫描。"));
}

const ExtraState kExtraStates[] = {
    {"rec-browse-banners", "rec-browse", both_banners},
    {"rec-copying-banners", "rec-copying", both_banners},
    {"rec-settings-not-stored", "rec-settings",
     [](MainWindow& window) { window.set_error_text(ui_tr("设置没能保存。")); }},
    {"rec-scan-running-low-space", "rec-scan-running",
     [](MainWindow& window) {
         constexpr std::uint64_t kGb = 1'000'000'000;
         window.set_scan_subtitle(QString::fromStdString(
             scan_detail_text("carve", {true, true, false, false, false}, tr("相机 SD 卡"),
                              "D:\\Kestrelvane", 9 * kGb, 64 * kGb)));
     }},
    {"disk-no-disk-yet", "disk-none", [](MainWindow& window) { window.disks()->set_rows({}); }},
    {"rec-preview-text-unbroken", "rec-preview-text",
     [](MainWindow& window) {
         window.set_preview_text(QStringLiteral("x").repeated(400) + QStringLiteral("\nend"));
     }},
};

// The scenes and the extra states, by name, each with what sets it up.
std::vector<std::pair<QString, std::function<void(MainWindow&)>>> all_states() {
    std::vector<std::pair<QString, std::function<void(MainWindow&)>>> states;
    for (const QString& name : kScreenshotScenes)
        states.emplace_back(name, [name](MainWindow& window) { demo_data(window, name); });
    for (const ExtraState& extra : kExtraStates)
        states.emplace_back(QString::fromUtf8(extra.name), [extra](MainWindow& window) {
            demo_data(window, QString::fromUtf8(extra.scene));
            extra.set(window);
        });
    return states;
}

// The pictures' folder of a case (screenshots/<kind>/<language>), with the case's language set.
std::filesystem::path case_shots(std::size_t language, const char* kind) {
    current_language = static_cast<unsigned>(language);
    const std::filesystem::path shots =
        std::filesystem::path(KV_BUILD_DIR) / "screenshots" / kind / std::string(kLanguages[language].code);
    std::filesystem::create_directories(shots);
    return shots;
}

// The real window over the demo globals, shown.
struct ShownWindow {
    ShownWindow() : globals(attach_ui_globals(engine)) {
        set_up_globals(globals);
        window.reset(create_window(engine, error));
        if (window) window->show();
    }
    QQmlEngine engine;
    UiGlobals& globals;
    QString error;
    std::unique_ptr<QQuickWindow> window;
};

// A few frames: sizes that follow a text's measured width settle in later ones.
void settle(QQuickWindow& window) {
    for (int frame = 0; frame < 3; ++frame) {
        QCoreApplication::processEvents();
        (void)window.grabWindow();
    }
    QCoreApplication::processEvents();
}

class ScreenLayout : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ScreenLayout, EverySceneFitsAtEachSize) {
#if defined(__SANITIZE_ADDRESS__)
    // The scene graph of a shown window keeps a few allocations past its end.
    __lsan_disable();
#endif
    testing::test_app();
    const std::string code(kLanguages[GetParam()].code);
    const std::filesystem::path shots = case_shots(GetParam(), "layout");
    {
        ShownWindow shown;
        ASSERT_TRUE(shown.window) << shown.error.toStdString();
        QQuickWindow* window = shown.window.get();
        UiGlobals& globals = shown.globals;
        const QString unnamed_start = ui_tr_format("开始{0}", "");
        for (const QSize size : kSizes) {
            // As on a screen smaller than the window's smallest size (see fit_window_to_screen).
            window->setMinimumSize(window->minimumSize().boundedTo(size));
            window->resize(size);
            for (const auto& [name, set_up] : all_states()) {
                set_up(globals.main_window);
                settle(*window);
                if (size == kSizes[0] || size == kBelowSmallest) {
                    const std::filesystem::path folder = size == kSizes[0] ? shots : shots / "below";
                    std::filesystem::create_directories(folder);
                    const QString path = QString::fromStdString(
                        (folder / (name.toStdString() + ".png")).string());
                    ASSERT_TRUE(capture_window(*window, path)) << path.toStdString();
                } else {
                    (void)window->grabWindow();
                }
                const std::vector<std::string> faults =
                    testing::layout_faults(*window, size == kBelowSmallest);
                std::string list;
                for (const std::string& fault : faults) list += "\n  " + fault;
                EXPECT_TRUE(faults.empty())
                    << name.toStdString() << " in " << code << " at " << size.width() << "x"
                    << size.height() << ":" << list;
                // The start button names its method in every scene that shows it.
                const std::vector<QString> in_sight = testing::texts_in_sight(*window);
                EXPECT_EQ(std::find(in_sight.begin(), in_sight.end(), unnamed_start), in_sight.end())
                    << name.toStdString() << " in " << code << ": the start button names no method";
                // The results page's status line is read without scrolling the page, unless
                // banners or a copy's panels take the room.
                const auto* status = window->findChild<QQuickItem*>(QStringLiteral("statusLine"));
                if (status != nullptr && status->isVisible() &&
                    !status->property("text").toString().isEmpty() && !name.contains(QLatin1String("banners")) &&
                    !name.contains(QLatin1String("copying")) && !name.contains(QLatin1String("report")) &&
                    !testing::under_scrim(*window, status)) {
                    EXPECT_TRUE(testing::wholly_in_sight(*window, status))
                        << name.toStdString() << " in " << code << " at " << size.width() << "x"
                        << size.height() << ": the status line is out of sight";
                }
                // A setting that could not be stored is said where the reader looks: in the
                // settings window, not under it.
                if (name == QLatin1String("rec-settings-not-stored")) {
                    const std::vector<QString> seen = testing::texts_in_sight(*window);
                    EXPECT_NE(std::find(seen.begin(), seen.end(), ui_tr("设置没能保存。")), seen.end())
                        << "the notice is out of sight in " << code << " at " << size.width();
                }
            }
        }
    }
#if defined(__SANITIZE_ADDRESS__)
    __lsan_enable();
#endif
}

// Every text of every scene, in Chinese and English at the usual size, against what is drawn
// behind it: 4.5:1, or 3:1 for large text. The pictures stay in screenshots/contrast/<language>/.
class ScreenContrast : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ScreenContrast, EveryTextStandsOutFromWhatIsBehindIt) {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_disable();
#endif
    testing::test_app();
    const std::string code(kLanguages[GetParam()].code);
    const std::filesystem::path shots = case_shots(GetParam(), "contrast");
    {
        ShownWindow shown;
        ASSERT_TRUE(shown.window) << shown.error.toStdString();
        QQuickWindow* window = shown.window.get();
        UiGlobals& globals = shown.globals;
        window->setMinimumSize(window->minimumSize().boundedTo(kSizes[1]));
        window->resize(kSizes[1]);
        for (const auto& [name, set_up] : all_states()) {
            set_up(globals.main_window);
            settle(*window);
            const QImage frame = window->grabWindow();
            frame.save(QString::fromStdString((shots / (name.toStdString() + ".png")).string()));
            const std::vector<std::string> faults = testing::contrast_faults(*window, frame);
            std::string list;
            for (const std::string& fault : faults) list += "\n  " + fault;
            EXPECT_TRUE(faults.empty()) << name.toStdString() << " in " << code << ":" << list;
        }
    }
#if defined(__SANITIZE_ADDRESS__)
    __lsan_enable();
#endif
}

// The measure itself, on pairs whose ratios are known.
TEST(ContrastMeasure, GivesTheKnownRatiosAndBounds) {
    struct Case {
        const char* a;
        const char* b;
        double ratio;
    };
    const Case cases[] = {{"#000000", "#FFFFFF", 21.0}, {"#FFFFFF", "#FFFFFF", 1.0},
                          {"#767676", "#FFFFFF", 4.54}, {"#E3A03C", "#FFFFFF", 2.24}};
    for (const Case& c : cases)
        EXPECT_NEAR(testing::contrast_ratio(QColor(c.a), QColor(c.b)), c.ratio, 0.01) << c.a << " on " << c.b;
    EXPECT_EQ(testing::contrast_needed(12, QFont::Normal), 4.5);
    EXPECT_EQ(testing::contrast_needed(18, QFont::Bold), 4.5);
    EXPECT_EQ(testing::contrast_needed(19, QFont::Bold), 3.0);
    EXPECT_EQ(testing::contrast_needed(24, QFont::Normal), 3.0);
}

void check_window_fits_screen();

// On a screen smaller than the usual window (the test platform's screen is smaller than
// 1240x780, as a 1280x800 screen at 125 % is), the window opens inside the screen's free area and
// its smallest size lets it stay there.
TEST(WindowOnScreen, OpensInsideTheScreenItOpensOn) {
#if defined(__SANITIZE_ADDRESS__)
    // The scene graph of a shown window keeps a few allocations past its end.
    __lsan_disable();
#endif
    testing::test_app();
    check_window_fits_screen();
#if defined(__SANITIZE_ADDRESS__)
    __lsan_enable();
#endif
}

void check_window_fits_screen() {
    QQmlEngine engine;
    UiGlobals& globals = attach_ui_globals(engine);
    set_up_globals(globals);
    QString error;
    std::unique_ptr<QQuickWindow> window(create_window(engine, error));
    ASSERT_TRUE(window) << error.toStdString();
    ASSERT_NE(window->screen(), nullptr);
    const QRect room = window->screen()->availableGeometry();
    ASSERT_TRUE(room.width() < 1240 || room.height() < 780) << "the screen holds the usual window";
    fit_window_to_screen(*window, QSize(1240, 780));
    window->show();
    QCoreApplication::processEvents();
    EXPECT_TRUE(room.contains(window->geometry())) << window->width() << "x" << window->height();
    EXPECT_LE(window->minimumWidth(), room.width());
    EXPECT_LE(window->minimumHeight(), room.height());
    EXPECT_EQ(window->size(), QSize(1240, 780).boundedTo(room.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Languages, ScreenLayout, ::testing::Range<std::size_t>(0, kLanguageCount),
    [](const ::testing::TestParamInfo<std::size_t>& param) {
        std::string name(kLanguages[param.param].code);
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

// Chinese, the program's own language, and English.
INSTANTIATE_TEST_SUITE_P(
    Languages, ScreenContrast, ::testing::Values<std::size_t>(0, 2),
    [](const ::testing::TestParamInfo<std::size_t>& param) {
        std::string name(kLanguages[param.param].code);
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

}  // namespace
}  // namespace apps
