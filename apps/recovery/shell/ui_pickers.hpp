// The worker's questions for a folder or a file: asked with the toolkit's dialogs on the UI
// thread while the worker waits for the answer. When the application leaves, every question
// still open counts as cancelled.
//
// Tests name the answer instead: with kPickFolderVariable or kPickFileVariable set, its value is
// the answer (empty: cancelled) and no dialog shows.
#pragma once

#include <memory>

#include "apps/recovery/shell/ui_poster.hpp"
#include "apps/recovery/worker/worker_thread.hpp"

class QQmlEngine;
class QWindow;

namespace apps {

class UiPickers {
  public:
    // `engine` and `parent` must outlive the poster's shut-down.
    UiPickers(UiPoster::Handle handle, QQmlEngine& engine, QWindow& parent);
    ~UiPickers();
    UiPickers(const UiPickers&) = delete;
    UiPickers& operator=(const UiPickers&) = delete;

    // For the worker thread; waits while the user answers.
    WorkerPickers pickers() const;
    // Any thread: every open and later question is answered "cancelled".
    void close();

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace apps
