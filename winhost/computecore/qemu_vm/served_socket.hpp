// A listening Unix socket served by a thread of its own, which a pipe wakes to stop: the part the
// launcher's relays share.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace qemu_vm {

class ServedSocket {
  public:
    explicit ServedSocket(std::string path) : path_(std::move(path)) {}
    ServedSocket(const ServedSocket&) = delete;
    ServedSocket& operator=(const ServedSocket&) = delete;
    // Stops the thread, closes the socket and removes its name.
    ~ServedSocket();

    const std::string& path() const { return path_; }
    // Listens at path() and runs serve on the thread; false with errno set.
    bool start(std::function<void()> serve);
    // Makes wake_fd() readable and waits for the thread to end.
    void stop();

    int listener() const { return listener_; }
    // The thread ends when this turns readable.
    int wake_fd() const { return wake_[0]; }
    // For a socket that takes one connection only.
    void close_listener();

  private:
    const std::string path_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::thread server_;
};

}  // namespace qemu_vm
