// The "Kestrelvane.Globals" singletons are one engine's objects: QML in each engine of a process
// sees that engine's globals, and an engine ending leaves them to the globals that own them.
#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlEngine>

#include <memory>

#include "apps/recovery/ui/backend/ui_globals.hpp"
#include "test_app.hpp"

namespace apps {
namespace {

// The object QML finds under each singleton's name, by name.
std::unique_ptr<QObject> singletons_seen(QQmlEngine& engine) {
    QQmlComponent component(&engine);
    component.setData("import QtQml\n"
                      "import Kestrelvane.Globals as Globals\n"
                      "QtObject {\n"
                      "    readonly property QtObject translator: Globals.Translator\n"
                      "    readonly property QtObject appInfo: Globals.AppInfo\n"
                      "    readonly property QtObject palette: Globals.Palette\n"
                      "    readonly property QtObject feedback: Globals.Feedback\n"
                      "    readonly property QtObject theme: Globals.Theme\n"
                      "    readonly property QtObject mainWindow: Globals.MainWindow\n"
                      "}\n",
                      QUrl(QStringLiteral("qrc:/singletons_seen.qml")));
    std::unique_ptr<QObject> seen(component.create());
    EXPECT_TRUE(seen) << component.errorString().toStdString();
    return seen;
}

void expect_own(QObject& seen, UiGlobals& globals) {
    const auto at = [&](const char* name) { return seen.property(name).value<QObject*>(); };
    EXPECT_EQ(at("translator"), &globals.translator);
    EXPECT_EQ(at("appInfo"), &globals.app_info);
    EXPECT_EQ(at("palette"), &globals.palette);
    EXPECT_EQ(at("feedback"), &globals.feedback);
    EXPECT_EQ(at("theme"), &globals.theme);
    EXPECT_EQ(at("mainWindow"), &globals.main_window);
}

TEST(UiGlobals, EachEngineSeesItsOwnSingletons) {
    testing::test_app();
    auto first = std::make_unique<QQmlEngine>();
    UiGlobals& first_globals = attach_ui_globals(*first);
    {
        QQmlEngine second;
        UiGlobals& second_globals = attach_ui_globals(second);
        std::unique_ptr<QObject> seen_first = singletons_seen(*first);
        std::unique_ptr<QObject> seen_second = singletons_seen(second);
        ASSERT_TRUE(seen_first && seen_second);
        expect_own(*seen_first, first_globals);
        expect_own(*seen_second, second_globals);
    }
    // The second engine has ended with its globals; the first still serves its own.
    std::unique_ptr<QObject> seen_again = singletons_seen(*first);
    ASSERT_TRUE(seen_again);
    expect_own(*seen_again, first_globals);
    seen_again.reset();
    first.reset();
}

}  // namespace
}  // namespace apps
