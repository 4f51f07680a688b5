#include "winhost/computecore/qemu_vm/port_relay.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "guest/common/port_streams.hpp"
#include "winhost/computecore/hosted_vm/console_relay.hpp"
#include "winhost/computecore/qemu_vm/host_relay.hpp"

namespace qemu_vm {

PortRelay::~PortRelay() {
    if (server_.joinable()) {
        char stop = 0;
        (void)!write(wake_[1], &stop, 1);
        server_.join();
    }
    if (listener_ >= 0) close(listener_);
    for (int fd : wake_)
        if (fd >= 0) close(fd);
    unlink(socket_path().c_str());
}

bool PortRelay::start() {
    if (pipe2(wake_, O_CLOEXEC) != 0) return false;
    listener_ = hosted_vm::listen_at(socket_path());
    if (listener_ < 0) return false;
    server_ = std::thread([this] { serve(); });
    return true;
}

int PortRelay::hand_to_relay() const {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    const bool handed = relay_hop(relay_path_.c_str(), pair[1]) == 0;
    close(pair[1]);
    if (handed) return pair[0];
    close(pair[0]);
    return -1;
}

void PortRelay::serve() {
    // QEMU connects once, as it starts.
    int port = -1;
    while (port < 0) {
        pollfd fds[2] = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[0].revents != 0) return;
        if (fds[1].revents != 0) port = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    close(listener_);
    listener_ = -1;
    unlink(socket_path().c_str());
    {
        guest::PortStreams streams(port, kMaxStreams);
        streams.on_open = [this] { return hand_to_relay(); };
        for (bool stop = false; !stop;)
            if (!streams.step(wake_[0], stop)) break;
    }
    close(port);
}

}  // namespace qemu_vm
