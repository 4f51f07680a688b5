// The clipboard and the toolkit's own translations.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QCoreApplication>

#include "apps/common/qt/desktop_services.hpp"
#include "apps/common/text/translation.hpp"
#include "qt_app.hpp"

namespace apps {
namespace {

TEST(DesktopServices, ClipboardTakesTheText) {
    testing::qt_app();
    EXPECT_TRUE(copy_to_clipboard("恢复到 D:\\Recovered\n第二行"));
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "恢复到 D:\\Recovered\n第二行");
}

TEST(DesktopServices, ToolkitTranslationFollowsTheLanguage) {
    testing::qt_app();
    unsigned saved = current_language;
    for (unsigned language : {2u, 5u, 0u}) {
        current_language = language;
        select_toolkit_translation();  // a code without a toolkit translation leaves its own texts
        select_toolkit_translation();
    }
    current_language = saved;
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "OK").toStdString(), "OK");
}

}  // namespace
}  // namespace apps
