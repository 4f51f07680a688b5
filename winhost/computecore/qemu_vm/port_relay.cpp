/*
 * Carries the guest's streams between QEMU's one connection and the host relay. The serving thread
 * accepts that connection, removes the listening socket, then steps PortStreams until it is woken
 * to stop or a step fails. For each stream opened, hand_to_relay() makes a socket pair, gives one
 * end to the relay and returns the other.
 */
#include "winhost/computecore/qemu_vm/port_relay.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "guest/common/port_streams.hpp"
#include "winhost/computecore/qemu_vm/host_relay.hpp"

namespace qemu_vm {

bool PortRelay::start() { return socket_.start([this] { serve(); }); }

int PortRelay::hand_to_relay() const {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    const bool handed = relay_hop(relay_path_.c_str(), pair[1]) == 0;
    // Closed whether or not it was handed over: a copy kept here would hide the relay's hang-up
    // from pair[0].
    close(pair[1]);
    if (handed) return pair[0];
    close(pair[0]);
    return -1;
}

void PortRelay::serve() {
    // QEMU connects once, as it starts.
    int port = -1;
    while (port < 0) {
        pollfd fds[2] = {{socket_.wake_fd(), POLLIN, 0}, {socket_.listener(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[0].revents != 0) return;
        if (fds[1].revents != 0) port = accept4(socket_.listener(), nullptr, nullptr, SOCK_CLOEXEC);
    }
    socket_.close_listener();
    unlink(socket_path().c_str());
    {
        guest::PortStreams streams(port, kMaxStreams);
        streams.on_open = [this] { return hand_to_relay(); };
        for (bool stop = false; !stop;)
            if (!streams.step(socket_.wake_fd(), stop)) break;
    }
    close(port);
}

}  // namespace qemu_vm
