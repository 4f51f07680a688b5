/*
 * Runs the program from its arguments to its exit code, along one of two paths. With a screenshot
 * folder given, it builds the window and its globals, starts the screenshot run and returns,
 * without a session, a single-instance check or telemetry calls. Otherwise it sets the language,
 * lets a running instance take over when there are no files to open, and hands the rest to
 * AppSession. The folder name is set before either path. After the event loop the session and the
 * telemetry sender are stopped against time limits, and the process skips its clean-up if one of
 * them did not finish.
 */
#include "apps/recovery/shell/app_main.hpp"

#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickWindow>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "apps/common/base/heap_reuse.hpp"
#include "apps/common/desktop/app_log.hpp"
#include "apps/common/desktop/instance_pipe.hpp"
#include "apps/common/desktop/language_choice.hpp"
#include "apps/common/desktop/startup_args.hpp"
#include "apps/common/text/translation.hpp"
#include "apps/common/web/product_info.hpp"
#include "apps/common/web/telemetry.hpp"
#include "apps/common/web/telemetry_sender.hpp"
#include "apps/recovery/shell/app_identity.hpp"
#include "apps/recovery/shell/app_session.hpp"
#include "apps/recovery/shell/scene_backend.hpp"
#include "apps/recovery/shell/screenshot_mode.hpp"
#include "apps/recovery/shell/window_setup.hpp"
#include "apps/recovery/ui/backend/ui_globals.hpp"
#include "qvwin/base/known_folders.hpp"

namespace apps {

namespace {

int fail(const QString& reason) {
    std::cerr << "Error: " << reason.toStdString() << std::endl;
    return 1;
}

// While the toolkit starts, a fatal failure of its own (no usable display, no platform plugin)
// ends the program like any other start-up error: "Error: " with the reason, exit code 1.
class StartupFailureGuard {
  public:
    // Qt takes a plain function pointer, so the handler being replaced is kept in a static member;
    // two guards alive at once would overwrite each other's.
    StartupFailureGuard() { previous_ = qInstallMessageHandler(&StartupFailureGuard::handle); }
    ~StartupFailureGuard() { release(); }
    StartupFailureGuard(const StartupFailureGuard&) = delete;
    StartupFailureGuard& operator=(const StartupFailureGuard&) = delete;
    // Called once the window exists, after which Qt messages go to the earlier handler again; the
    // flag keeps the destructor from restoring it a second time.
    void release() {
        if (!active_) return;
        qInstallMessageHandler(previous_);
        active_ = false;
    }

  private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
        if (type != QtFatalMsg) {
            if (previous_ != nullptr) previous_(type, context, text);
            return;
        }
        std::fprintf(stderr, "Error: %s\n", text.toLocal8Bit().constData());
        std::fflush(nullptr);
        // Ends the process without destructors or exit handlers, since the application object may
        // be only half built here.
        std::_Exit(1);
    }
    static inline QtMessageHandler previous_ = nullptr;
    bool active_ = true;
};

// Screenshot mode reads no setting: the language comes from --lang, else the source language.
void choose_screenshot_language(const std::vector<std::string>& args) {
    current_language = 0;
    // Starts at 1 to skip the program name. The first --lang with a value decides: "--lang=de"
    // yields "de" after its 7 leading characters, an unknown code leaves index 0, and a final
    // --lang without a value is passed over.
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

int run_screenshot_mode(int& argc, char** argv, const std::vector<std::string>& args,
                        const std::string& folder) {
    choose_screenshot_language(args);
    StartupFailureGuard startup;
    QGuiApplication app(argc, argv);
    QQmlEngine engine;
    UiGlobals& globals = attach_ui_globals(engine);
    set_up_globals(globals);
    QObject::connect(&globals.translator, &Translator::languageChosen, &globals.translator,
                     [&globals](int choice) {
                         // Row 0 leaves the language index as it is; row 3 selects index 2.
                         if (choice > 0) current_language = static_cast<unsigned>(choice - 1);
                         globals.translator.set_language(globals.translator.language() + 1);
                     });
    QString error;
    std::unique_ptr<QQuickWindow> window(create_window(engine, error));
    if (!window) return fail(error);
    startup.release();
    start_screenshot_run(*window, globals.main_window, QString::fromStdString(folder));
    int code = app.exec();
    return code == 0 ? 0 : fail(QStringLiteral("the event loop ended with %1").arg(code));
}

}  // namespace

int app_main(int argc, char** argv) {
    keep_heap_for_reuse();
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

    StartupFailureGuard startup;
    QGuiApplication app(argc, argv);
    choose_scene_backend();
    SessionOptions options;
    options.start_files = std::move(files);
    QString error;
    std::unique_ptr<AppSession> session = AppSession::start(std::move(options), error);
    if (!session) return fail(error);
    startup.release();
    record_app_launch(kRecoveryAppKey);

    int code = app.exec();
    record_app_quit();
    // Fixed before leave() so that the time the session takes counts against the sender's five
    // seconds as well.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool ended = session->leave();
    // The call stands left of && so that the sender is stopped even when the session did not end
    // in time.
    ended = stop_telemetry_sender(deadline) && ended;
    int exit_code = code == 0 ? 0 : fail(QStringLiteral("the event loop ended with %1").arg(code));
    if (!ended) {
        // A thread still busy (a call that does not come back) may use what the clean-up
        // would free; the process ends without it.
        append_log("leaving before every thread ended");
        std::fflush(nullptr);
        std::_Exit(exit_code);
    }
    return exit_code;
}

}  // namespace apps
