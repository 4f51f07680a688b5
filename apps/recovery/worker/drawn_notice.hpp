// The window's word that the rows of a post are on the screen, awaited by the worker: the rest of
// a large folder is made once its first rows were drawn, where both would otherwise share the
// processor while the window draws them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace apps {

class DrawnNotice {
  public:
    void drawn() {
        {
            std::lock_guard g(lock_);
            drawn_ = true;
        }
        changed_.notify_all();
    }
    // Whether the rows were drawn within `bound` (a window not shown draws nothing).
    bool wait_for(std::chrono::milliseconds bound) {
        std::unique_lock g(lock_);
        return changed_.wait_for(g, bound, [this] { return drawn_; });
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool drawn_ = false;
};

}  // namespace apps
