#include "apps/recovery/shell/app_main.hpp"

#include <QFont>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTimer>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "apps/common/app_log.hpp"
#include "apps/common/language_choice.hpp"
#include "apps/common/qt/desktop_services.hpp"
#include "apps/common/qt/window_helpers.hpp"
#include "apps/common/settings.hpp"
#include "apps/common/startup_args.hpp"
#include "apps/common/translation.hpp"
#include "apps/common/web/telemetry_sender.hpp"
#include "apps/recovery/shell/command_wiring.hpp"
#include "apps/recovery/shell/screenshot_mode.hpp"
#include "apps/recovery/shell/single_instance.hpp"
#include "apps/recovery/shell/ui_poster.hpp"
#include "apps/recovery/ui/ui_globals.hpp"
#include "qvwin/base/known_folders.hpp"

namespace apps {

namespace {

int fail(const QString& reason) {
    std::cerr << "Error: " << reason.toStdString() << std::endl;
    return 1;
}

QString q(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Screenshot mode reads no setting: the language comes from --lang, else the source language.
void choose_screenshot_language(const std::vector<std::string>& args) {
    current_language = 0;
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::optional<std::string> code;
        if (args[i] == "--lang" && i + 1 < args.size()) code = args[i + 1];
        if (args[i].starts_with("--lang=")) code = args[i].substr(7);
        if (!code) continue;
        if (auto index = language_index_for_code(*code))
            current_language = static_cast<unsigned>(*index);
        return;
    }
}

// The globals every start path sets: translation, the language's font, the version.
void set_up_globals(UiGlobals& globals) {
    install_common_translation(globals.translator);
    QStringList choices;
    for (const std::string& name : language_choices()) choices << q(name);
    globals.translator.set_language_choices(choices);
    globals.palette.set_font_family(q(current_language_info().ui_font));
    QFont font(globals.palette.font_family());
    font.setPixelSize(14);
    QGuiApplication::setFont(font);
    select_toolkit_translation();
    globals.app_info.set_app_version(QString::fromLatin1(kAppVersion));
    install_common_file_icons(globals.app_info);
}

QQuickWindow* create_window(QQmlEngine& engine, QString& error) {
    QQmlComponent component(&engine,
                            QUrl(QStringLiteral("qrc:/qt/qml/Kestrelvane/Ui/AppWindow.qml")));
    QObject* object = component.create();
    auto* window = qobject_cast<QQuickWindow*>(object);
    if (window == nullptr) {
        error = component.errorString();
        delete object;
    }
    return window;
}

void read_settings(MainWindow& window) {
    window.set_check_updates(check_updates_enabled());
    window.set_beta(beta_enabled());
    window.set_telemetry(telemetry_enabled());
    std::optional<std::uint32_t> stored = read_setting_dword(kTelemetrySetting);
    window.set_welcome_telemetry(stored ? *stored != 0 : region_outside_eea());
    window.set_welcome_open(welcome_needed());
}

// The title bar and edges only raise callbacks; here they move and size the native window.
void connect_window_handlers(QQuickWindow& window, MainWindow& contract) {
    QObject::connect(&contract, &MainWindow::moveWindow, &window,
                     [&window] { title_bar_pressed(&window); });
    QObject::connect(&contract, &MainWindow::beginResize, &window,
                     [&window](int code) { begin_system_drag(&window, code); });
    QObject::connect(&contract, &MainWindow::minimizeWindow, &window,
                     [&window] { window.showMinimized(); });
    QObject::connect(&contract, &MainWindow::toggleMaximize, &window, [&window] {
        if (window.windowStates() & Qt::WindowMaximized)
            window.showNormal();
        else
            window.showMaximized();
    });
    QObject::connect(&contract, &MainWindow::closeWindow, &window, [&window] { window.close(); });
}

// A running scan, copy or imaging asks first; a second close request while asking closes.
class CloseGuard : public QObject {
  public:
    explicit CloseGuard(MainWindow& contract, QObject* parent)
        : QObject(parent), contract_(contract) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Close) return QObject::eventFilter(watched, event);
        bool task_running =
            contract_.page() == 1 || contract_.copying() || contract_.imaging_running();
        if (task_running && !contract_.close_confirm_open()) {
            contract_.set_close_confirm_open(true);
            event->ignore();
            return true;
        }
        QCoreApplication::quit();
        return false;
    }

  private:
    MainWindow& contract_;
};

void connect_close_handling(QQuickWindow& window, MainWindow& contract) {
    window.installEventFilter(new CloseGuard(contract, &window));
    QObject::connect(&contract, &MainWindow::closeAnyway, &window, [&window] {
        window.hide();
        QCoreApplication::quit();
    });
}

void bring_to_front(QQuickWindow& window) {
    if (window.windowStates() & Qt::WindowMinimized) window.showNormal();
    window.show();
    window.raise();
    window.requestActivate();
}

// Keeps `maximized` equal to the native state, and ends the press that started a system move
// or resize, whose button release the window never sees.
void start_window_state_timer(QQuickWindow& window, MainWindow& contract) {
    auto* timer = new QTimer(&window);
    QObject::connect(timer, &QTimer::timeout, &window, [&window, &contract] {
        contract.set_maximized(window.windowStates() & Qt::WindowMaximized);
        if (std::optional<QPoint> point = drag_release_point(&window)) {
            QPointF local = QPointF(*point) / window.devicePixelRatio();
            QPointF global = window.mapToGlobal(local);
            QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton,
                                Qt::NoButton, Qt::NoModifier);
            QCoreApplication::sendEvent(&window, &release);
            QMouseEvent move(QEvent::MouseMove, local, global, Qt::NoButton, Qt::NoButton,
                             Qt::NoModifier);
            QCoreApplication::sendEvent(&window, &move);
        }
    });
    timer->start(50);
}

int run_screenshot_mode(int& argc, char** argv, const std::vector<std::string>& args,
                        const std::string& folder) {
    choose_screenshot_language(args);
    QGuiApplication app(argc, argv);
    QQmlEngine engine;
    UiGlobals& globals = attach_ui_globals(engine);
    set_up_globals(globals);
    QObject::connect(&globals.translator, &Translator::languageChosen, &globals.translator,
                     [&globals](int choice) {
                         if (choice > 0) current_language = static_cast<unsigned>(choice - 1);
                         globals.translator.set_language(globals.translator.language() + 1);
                     });
    QString error;
    std::unique_ptr<QQuickWindow> window(create_window(engine, error));
    if (!window) return fail(error);
    start_screenshot_run(*window, globals.main_window, q(folder));
    int code = app.exec();
    return code == 0 ? 0 : fail(QStringLiteral("the event loop ended with %1").arg(code));
}

}  // namespace

int app_main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    // The log and every file of the application go under the local data folder.
    if (std::getenv("LOCALAPPDATA") == nullptr)
        ::setenv("LOCALAPPDATA", qvwin::local_app_data_folder().c_str(), 1);
    set_app_folder_name(kAppFolder);

    if (std::optional<std::string> folder = screenshot_dir_arg(args))
        return run_screenshot_mode(argc, argv, args, *folder);

    init_language(args);
    std::vector<std::string> files = startup_files(args);
    // A start with files always opens its own window.
    if (files.empty() && notify_running_instance(kAppId, "show")) return 0;

    QGuiApplication app(argc, argv);
    QQmlEngine engine;
    UiGlobals& globals = attach_ui_globals(engine);
    MainWindow& contract = globals.main_window;
    set_up_globals(globals);
    globals.translator.set_language_choice(static_cast<int>(read_language_setting()));

    QString error;
    std::unique_ptr<QQuickWindow> window(create_window(engine, error));
    if (!window) return fail(error);
    UiPoster poster(contract);
    // The worker takes the receiving end once it exists; until then commands wait unread.
    auto [commands, worker_commands] = CommandChannel::open();
    auto copy_cancel = std::make_shared<std::atomic<bool>>(false);
    connect_worker_commands(contract, commands, copy_cancel);

    read_settings(contract);
    QQuickWindow* raw_window = window.get();
    start_instance_server(kAppId, [handle = poster.handle(), raw_window] {
        handle.post([raw_window](MainWindow&) { bring_to_front(*raw_window); });
    });
    connect_close_handling(*window, contract);
    window->resize(1240, 780);
    window->show();
    connect_window_handlers(*window, contract);
    start_window_state_timer(*window, contract);

    int code = app.exec();
    window->hide();
    // A copy in progress stops at its next piece; updates still queued or posted from now on
    // find no window.
    copy_cancel->store(true);
    poster.shut_down();
    window.reset();
    return code == 0 ? 0 : fail(QStringLiteral("the event loop ended with %1").arg(code));
}

}  // namespace apps
