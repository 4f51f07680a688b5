// The running application of a normal start: the main window with its globals and handlers, the
// worker, the helper threads and the single-instance service. Leaving stops them in order: the
// window goes out of sight, the copy stops, the command channel closes, open questions count as
// cancelled, updates are dropped from then on, and the threads are waited for, within a bound.
#pragma once

#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apps/recovery/shell/bounded_thread.hpp"
#include "apps/recovery/shell/command_link.hpp"
#include "apps/recovery/shell/single_instance.hpp"
#include "apps/recovery/worker/worker_thread.hpp"

class QQmlEngine;
class QQuickWindow;

namespace apps {

class UiGlobals;
class UiPickers;
class UiPoster;

struct SessionOptions {
    std::vector<std::string> start_files;
    std::function<void(WorkerStart)> worker = run_worker;
    bool instance_server = true;
    std::chrono::milliseconds leave_bound{5000};
};

class AppSession {
  public:
    // Needs the application object; nothing and the toolkit's error when the window cannot be
    // made or shown.
    static std::unique_ptr<AppSession> start(SessionOptions options, QString& error);
    ~AppSession();
    AppSession(const AppSession&) = delete;
    AppSession& operator=(const AppSession&) = delete;

    QQuickWindow& window() { return *window_; }
    UiGlobals& globals() { return *globals_; }

    // After the event loop. True when every thread ended within the bound; when not, the
    // process must end without its clean-up, which a thread still running may use.
    bool leave();

  private:
    explicit AppSession(SessionOptions options);

    SessionOptions options_;
    std::unique_ptr<QQmlEngine> engine_;
    UiGlobals* globals_ = nullptr;
    std::unique_ptr<QQuickWindow> window_;
    std::unique_ptr<UiPoster> poster_;
    std::shared_ptr<CommandLink> link_;
    std::shared_ptr<std::atomic<bool>> copy_cancel_;
    std::unique_ptr<UiPickers> pickers_;
    HelperThreads helpers_;
    std::unique_ptr<BoundedThread> worker_;
    std::unique_ptr<InstanceServer> instance_server_;
};

}  // namespace apps
