/*
 * Runs a caller's function on a thread beside a listening Unix socket and a wake pipe; the
 * destructor joins that thread before closing the descriptors it uses.
 */
#include "winhost/computecore/qemu_vm/served_socket.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "winhost/computecore/hosted_vm/console_relay.hpp"

namespace qemu_vm {

ServedSocket::~ServedSocket() {
    stop();
    close_listener();
    for (int fd : wake_)
        if (fd >= 0) close(fd);
    unlink(path_.c_str());
}

bool ServedSocket::start(std::function<void()> serve) {
    if (pipe2(wake_, O_CLOEXEC) != 0) return false;
    listener_ = hosted_vm::listen_at(path_);
    if (listener_ < 0) return false;
    server_ = std::thread(std::move(serve));
    return true;
}

void ServedSocket::stop() {
    // After a failed start() or an earlier stop() there is no thread to wake.
    if (!server_.joinable()) return;
    char stop = 0;
    (void)!write(wake_[1], &stop, 1);
    server_.join();
}

void ServedSocket::close_listener() {
    if (listener_ >= 0) close(listener_);
    listener_ = -1;
}

}  // namespace qemu_vm
