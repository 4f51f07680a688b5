// Threads that the application waits for when it leaves, but never for long: a thread that has
// not ended within the bound is let go, and the caller knows it must not run the process's
// clean-up while that thread may still use it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace apps {

class BoundedThread {
  public:
    explicit BoundedThread(std::move_only_function<void()> body);
    ~BoundedThread();  // waits no time: an unjoined thread is let go
    BoundedThread(const BoundedThread&) = delete;
    BoundedThread& operator=(const BoundedThread&) = delete;

    bool ended() const;
    // True when the thread ended by the deadline and was joined.
    bool join_until(std::chrono::steady_clock::time_point deadline);

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable ended_signal;
        bool ended = false;
    };
    std::shared_ptr<State> state_;
    std::thread thread_;
};

// The short-lived helper threads (update check, feedback, data erasure), started from the UI
// thread; ended ones are dropped as new ones start.
class HelperThreads {
  public:
    void start(std::move_only_function<void()> body);
    // True when every thread ended by the deadline.
    bool join_until(std::chrono::steady_clock::time_point deadline);

  private:
    std::vector<std::unique_ptr<BoundedThread>> threads_;
};

}  // namespace apps
