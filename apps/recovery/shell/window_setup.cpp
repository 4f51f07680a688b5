/*
 * Fills the globals the QML reads, then builds the top-level window, fits it to its screen and
 * ties its frame signals to the contract. Only create_window can report failure; the two functions
 * after it take the window by reference, so they need its non-null result.
 */
#include "apps/recovery/shell/window_setup.hpp"

#include <QIcon>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QRect>
#include <QScreen>

#include "apps/common/desktop/language_choice.hpp"
#include "apps/common/web/product_info.hpp"
#include "apps/recovery/shell/accessible_items.hpp"
#include "apps/recovery/shell/language_action.hpp"
#include "apps/recovery/ui/backend/main_window.hpp"
#include "apps/recovery/ui/backend/ui_globals.hpp"

namespace apps {

void set_up_globals(UiGlobals& globals) {
    install_common_translation(globals.translator);
    QStringList choices;
    for (const std::string& name : language_choices()) choices << QString::fromStdString(name);
    globals.translator.set_language_choices(choices);
    apply_language_font(globals);
    // The length goes along with the pointer, so the version text need not end in a null
    // character.
    globals.app_info.set_app_version(
        QString::fromUtf8(kAppVersion.data(), static_cast<qsizetype>(kAppVersion.size())));
    install_common_file_icons(globals.app_info);
}

QQuickWindow* create_window(QQmlEngine& engine, QString& error) {
    install_accessible_items();
    QQmlComponent component(&engine,
                            QUrl(QStringLiteral("qrc:/qt/qml/Kestrelvane/Ui/window/AppWindow.qml")));
    QObject* object = component.create();
    auto* window = qobject_cast<QQuickWindow*>(object);
    if (window == nullptr) {
        error = component.errorString();
        // create() hands its object to the caller, so a root that is no QQuickWindow is deleted
        // here; after a failed create() the pointer is null and the delete does nothing.
        delete object;
        return nullptr;
    }
    window->setIcon(QIcon(QStringLiteral(":/qt/qml/Kestrelvane/Ui/assets/logo.svg")));
    return window;
}

void fit_window_to_screen(QQuickWindow& window, QSize usual) {
    const QScreen* screen = window.screen();
    if (screen == nullptr) {
        window.resize(usual);
        return;
    }
    const QRect room = screen->availableGeometry();
    // Lowered before the resize, as a larger minimum would hold the window above the free area.
    window.setMinimumSize(window.minimumSize().boundedTo(room.size()));
    const QSize size = usual.boundedTo(room.size());
    window.resize(size);
    // The free area need not start at 0,0. With 1280x680 free at 0,40 and a usual size of
    // 1200x800, the window becomes 1200x680 at 40,40.
    window.setPosition(room.x() + (room.width() - size.width()) / 2,
                       room.y() + (room.height() - size.height()) / 2);
}

void watch_frames(QQuickWindow& window, MainWindow& contract) {
    FrameWatch& frames = contract.frames();
    // Direct, because a threaded render loop emits these signals off the window's thread, and a
    // queued call would come after the moment it marks. The lambdas hold a reference, so the frame
    // watch must outlive the window's connections.
    QObject::connect(&window, &QQuickWindow::beforeSynchronizing, &window, [&frames] { frames.synchronizing(); },
                     Qt::DirectConnection);
    QObject::connect(&window, &QQuickWindow::frameSwapped, &window, [&frames] { frames.swapped(); },
                     Qt::DirectConnection);
}

}  // namespace apps
