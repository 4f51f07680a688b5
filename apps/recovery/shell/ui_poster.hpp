// Carries updates from any thread to the main window on the UI thread, in the order posted.
// Once shut down (before the window goes) every queued and later update is dropped.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

namespace apps {

class MainWindow;

using UiUpdate = std::function<void(MainWindow&)>;

class UiPoster {
  public:
    // Created on the UI thread; `window` must outlive the poster or its shut_down.
    explicit UiPoster(MainWindow& window);
    ~UiPoster();
    UiPoster(const UiPoster&) = delete;
    UiPoster& operator=(const UiPoster&) = delete;

    // What threads hold: posting through it is safe after the poster is gone.
    class Handle {
      public:
        void post(UiUpdate update) const;

      private:
        friend class UiPoster;
        struct State;
        explicit Handle(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    Handle handle() const { return Handle(state_); }
    void post(UiUpdate update) const { handle().post(std::move(update)); }
    // On the UI thread: drops what is queued and everything posted from now on.
    void shut_down();

  private:
    std::shared_ptr<Handle::State> state_;
};

}  // namespace apps
