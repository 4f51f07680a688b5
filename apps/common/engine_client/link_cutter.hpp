// Lets another thread cut a session's engine link, waking a call blocked on it. Once cut, the
// session opens no new link, so the thread that owns the session finishes quickly.
#pragma once

#include <mutex>

namespace apps {

class LinkCutter {
  public:
    LinkCutter() = default;
    LinkCutter(const LinkCutter&) = delete;
    LinkCutter& operator=(const LinkCutter&) = delete;
    ~LinkCutter();

    // Any thread: ends the link in use and every later one.
    void cut();
    bool is_cut() const;
    // The session's thread: the link now in use (its socket stays reachable through a copy
    // of the descriptor, so the link may be dropped meanwhile).
    void watch(int fd);

  private:
    mutable std::mutex mutex_;
    int fd_ = -1;
    bool cut_ = false;
};

}  // namespace apps
