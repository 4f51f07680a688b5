/*
 * Builds the running application and takes it down again. start() creates the window, then the
 * poster that carries updates to the UI thread, the command link, the pickers and the worker that
 * is given their other ends, and after that connects the callbacks and shows the window. Commands
 * travel from callbacks through the link to the worker; results come back through the poster. The
 * copy's stop flag is shared outside that channel. leave() closes these routes before it waits for
 * the threads, and must run after the event loop, while the window still exists.
 */
#include "apps/recovery/shell/app_session.hpp"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTimer>

#include "apps/common/desktop/language_choice.hpp"
#include "apps/common/qt/window_helpers.hpp"
#include "apps/common/desktop/settings.hpp"
#include "apps/common/web/telemetry_sender.hpp"
#include "apps/recovery/shell/app_identity.hpp"
#include "apps/recovery/shell/command_wiring.hpp"
#include "apps/recovery/shell/feedback_actions.hpp"
#include "apps/recovery/shell/helper_requests.hpp"
#include "apps/recovery/shell/language_action.hpp"
#include "apps/recovery/shell/settings_actions.hpp"
#include "apps/recovery/shell/single_instance.hpp"
#include "apps/recovery/shell/ui_pickers.hpp"
#include "apps/recovery/shell/ui_poster.hpp"
#include "apps/recovery/shell/ui_probe.hpp"
#include "apps/recovery/shell/ui_updates.hpp"
#include "apps/recovery/shell/window_setup.hpp"
#include "apps/recovery/ui/backend/ui_globals.hpp"

namespace apps {

namespace {

void read_settings(MainWindow& window) {
    window.set_check_updates(check_updates_enabled());
    window.set_beta(beta_enabled());
    window.set_telemetry(telemetry_enabled());
    std::optional<std::uint32_t> stored = read_setting_dword(kTelemetrySetting);
    // A stored zero is a choice and stays off; only with nothing stored does the region decide the
    // welcome page's preset.
    window.set_welcome_telemetry(stored ? *stored != 0 : region_outside_eea());
    window.set_welcome_open(welcome_needed());
}

// The title bar and edges only raise callbacks; here they move and size the native window.
void connect_window_handlers(QQuickWindow& window, MainWindow& contract) {
    // The window is the context object of these connections, so they end with it and the captured
    // reference is not used after it is gone.
    QObject::connect(&contract, &MainWindow::moveWindow, &window,
                     [&window] { title_bar_pressed(&window); });
    // Only the eight edge codes resize; any other code is no edge and starts nothing.
    QObject::connect(&contract, &MainWindow::beginResize, &window, [&window](int code) {
        if (code >= kHitLeft && code <= kHitBottomRight) begin_system_drag(&window, code);
    });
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
        // Page 1 counts as a running scan. With the question not yet open, the close is ignored
        // and the filter returns true, so the window stays; the next close finds the question open
        // and falls through to quit.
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

// "Close anyway" ends the event loop itself rather than relying on the last window closing.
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
            // The point arrives in physical pixels relative to the window, while Qt events use
            // logical ones: at a ratio of 1.5, x = 300 becomes 200.
            QPointF local = QPointF(*point) / window.devicePixelRatio();
            QPointF global = window.mapToGlobal(local);
            QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton,
                                Qt::NoButton, Qt::NoModifier);
            QCoreApplication::sendEvent(&window, &release);
            // A move without buttons follows the release so that the items under the pointer
            // update their hover state where the drag ended.
            QMouseEvent move(QEvent::MouseMove, local, global, Qt::NoButton, Qt::NoButton,
                             Qt::NoModifier);
            QCoreApplication::sendEvent(&window, &move);
        }
    });
    timer->start(50);
}

}  // namespace

AppSession::AppSession(SessionOptions options)
    : options_(std::move(options)),
      engine_(std::make_unique<QQmlEngine>()),
      copy_cancel_(std::make_shared<std::atomic<bool>>(false)) {}

AppSession::~AppSession() {
    // Stops updates before the members are destroyed, which also covers a session dropped without
    // leave(). The poster is null when start() failed at the window.
    if (poster_) poster_->shut_down();
}

std::unique_ptr<AppSession> AppSession::start(SessionOptions options, QString& error) {
    std::unique_ptr<AppSession> session(new AppSession(std::move(options)));
    AppSession& s = *session;
    s.globals_ = &attach_ui_globals(*s.engine_);
    UiGlobals& globals = *s.globals_;
    MainWindow& contract = globals.main_window;
    set_up_globals(globals);
    globals.translator.set_language_choice(static_cast<int>(read_language_setting()));
    s.window_.reset(create_window(*s.engine_, error));
    if (!s.window_) return nullptr;

    s.poster_ = std::make_unique<UiPoster>(contract);
    PostUpdate post = update_poster(s.poster_->handle(), globals.feedback);
    // The link copies this sender, and the local one disappears when start() returns; after that
    // the link's copy is the one that close() drops.
    auto [sender, receiver] = CommandChannel::open();
    s.link_ = std::make_shared<CommandLink>(sender);
    s.pickers_ = std::make_unique<UiPickers>(s.poster_->handle(), *s.engine_, *s.window_);
    // The worker gets copies of the start files and the posting function, takes over the receiver
    // and shares the stop flag. The body hands `start` on by move, so it can run only once.
    s.worker_ = std::make_unique<BoundedThread>(
        [body = s.options_.worker,
         start = WorkerStart{std::move(receiver), post, s.pickers_->pickers(),
                             s.options_.start_files, s.copy_cancel_}]() mutable {
            body(std::move(start));
        });

    std::shared_ptr<const CommandLink> link = s.link_;
    connect_language_choice(globals, [link] { link->send(command::RefreshLanguage{}); });
    connect_worker_commands(contract, link, s.copy_cancel_);
    globals.feedback.set_feedback_types(feedback_kind_labels());
    connect_feedback_actions(globals.feedback, globals.translator, s.helpers_, post);
    read_settings(contract);
    connect_settings_actions(contract, globals.translator, link, s.helpers_, post);
    s.helpers_.start([post] { check_for_update_now(post); });

    if (s.options_.instance_server) {
        QQuickWindow* window = s.window_.get();
        // The callback touches the window only inside a posted call, so the work runs on the UI
        // thread whichever thread the wake-up arrives on.
        s.instance_server_ = InstanceServer::start(kAppId, [handle = s.poster_->handle(), window] {
            handle.post([window](MainWindow&) { bring_to_front(*window); });
        });
    }
    connect_close_handling(*s.window_, contract);
    fit_window_to_screen(*s.window_, QSize(1240, 780));
    s.window_->show();
    connect_window_handlers(*s.window_, contract);
    watch_frames(*s.window_, contract);
    start_window_state_timer(*s.window_, contract);
    start_ui_probe_if_asked(*s.window_, contract);
    return session;
}

bool AppSession::leave() {
    // A second start from now on opens its own window instead of waking this one.
    if (instance_server_) instance_server_->stop();
    window_->hide();
    // A copy stops at its next piece; the worker's loop ends once its queue is empty; a
    // question to the user counts as cancelled; nothing reaches the window from now on.
    copy_cancel_->store(true);
    link_->close();
    pickers_->close();
    poster_->shut_down();
    // One deadline covers both waits: with the default bound of 5 seconds, a worker that needs 4
    // leaves 1 for the helpers. Both calls run before the results are combined, so helpers that
    // have ended are joined even when the worker has not.
    auto deadline = std::chrono::steady_clock::now() + options_.leave_bound;
    bool worker_ended = worker_->join_until(deadline);
    bool helpers_ended = helpers_.join_until(deadline);
    return worker_ended && helpers_ended;
}

}  // namespace apps
