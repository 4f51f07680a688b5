// The running instance's side of the single-instance pipe: it serves the socket that
// `notify_running_instance` (apps/common/desktop/instance_pipe) connects to. A client of our
// own uid that sends "show" gets "ok\n" and the window comes to the front; once leaving
// begins nobody is answered any more.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

namespace qvwin {
class ListeningSocket;
}

namespace apps {

class InstanceServer {
  public:
    ~InstanceServer();
    InstanceServer(const InstanceServer&) = delete;
    InstanceServer& operator=(const InstanceServer&) = delete;

    // Serves the application's socket on a thread of its own; `on_show` runs on that thread
    // for every "show" and must only post to the UI. Nothing when another live instance owns
    // the socket, the runtime folder is not private to this user, or the socket cannot be made.
    static std::unique_ptr<InstanceServer> start(std::string_view app_id,
                                                 std::function<void()> on_show);

    // Stops answering: the socket goes, a client being served gets no answer, the thread ends.
    void stop();

  private:
    InstanceServer(std::unique_ptr<qvwin::ListeningSocket> socket, std::function<void()> on_show);
    void serve();

    std::unique_ptr<qvwin::ListeningSocket> socket_;
    std::function<void()> on_show_;
    std::atomic<bool> leaving_{false};
    std::thread thread_;
};

}  // namespace apps
