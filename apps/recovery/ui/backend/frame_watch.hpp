// Work that waits for the window's next frame to be on the screen: what is asked before a frame is
// synchronised runs once that frame was swapped, on whichever thread draws it.
#pragma once

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace apps {

class FrameWatch {
  public:
    // `done` runs after the first frame made from the window's state of now.
    void after_next_frame(std::function<void()> done) {
        std::lock_guard g(lock_);
        waiting_.push_back(std::move(done));
    }
    // The window takes its items' state for a frame.
    void synchronizing() {
        std::lock_guard g(lock_);
        for (auto& done : waiting_) synced_.push_back(std::move(done));
        waiting_.clear();
    }
    // That frame is on the screen.
    void swapped() {
        std::vector<std::function<void()>> ready;
        {
            std::lock_guard g(lock_);
            ready.swap(synced_);
        }
        for (auto& done : ready) done();
    }

  private:
    std::mutex lock_;
    std::vector<std::function<void()>> waiting_;
    std::vector<std::function<void()>> synced_;
};

}  // namespace apps
