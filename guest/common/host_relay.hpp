// The host's ports in a VM that has no vsock device (QEMU here): the VM's launcher relays each
// stream, reached through the guest's relay (qv-relay) at the Unix socket KESTRELVANE_VSOCK_RELAY.
// A stream opens with one line and is answered "0" or an errno value:
//   "C <port>"  a stream to the host's port (as connect to the host's context id);
//   "L <port>"  the guest listens on its port: the stream stays open and carries a line "<id>"
//               for each connection the host makes;
//   "A <id>"    the stream becomes that connection (as accept);
//   "D ...", "E <port>"  a disk served to the VM's own block layer, plugged in and out
//               (the agent's block_layer_disks.hpp).
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace guest {

inline const char* host_relay() {
    const char* relay = std::getenv("KESTRELVANE_VSOCK_RELAY");
    return relay != nullptr && *relay != 0 ? relay : nullptr;
}

// Reads one line of at most size-1 bytes (without its newline); false at end or error.
inline bool relay_read_line(int fd, char* line, std::size_t size) {
    std::size_t used = 0;
    for (;;) {
        char c;
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ECONNRESET;
            return false;
        }
        if (c == '\n') break;
        if (used + 1 >= size) {
            errno = EPROTO;
            return false;
        }
        line[used++] = c;
    }
    line[used] = 0;
    return true;
}

// A relayed stream opened with the request line, or -1 with errno set (socket_failed: no socket
// could be made at all).
inline int relay_open(const char* relay, const char* request, bool& socket_failed) {
    socket_failed = false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (std::strlen(relay) >= sizeof addr.sun_path) {
        errno = EINVAL;
        return -1;
    }
    std::strcpy(addr.sun_path, relay);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        socket_failed = true;
        return -1;
    }
    char line[64];
    int length = std::snprintf(line, sizeof line, "%s\n", request);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof line) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    char answer[16];
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::write(fd, line, static_cast<std::size_t>(length)) != length ||
        !relay_read_line(fd, answer, sizeof answer)) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    int code = std::atoi(answer);
    if (code != 0) {
        ::close(fd);
        errno = code;
        return -1;
    }
    // A large reply goes to the relay in one round instead of one per socket buffer, each a
    // wake-up of both under emulation. Beyond the system's cap only root may go.
    int bytes = 2 * 1024 * 1024;
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    return fd;
}

inline int relay_connect(const char* relay, unsigned long long port, bool& socket_failed) {
    char request[32];
    std::snprintf(request, sizeof request, "C %llu", port);
    return relay_open(relay, request, socket_failed);
}

inline int relay_listen(const char* relay, unsigned port) {
    char request[32];
    std::snprintf(request, sizeof request, "L %u", port);
    bool socket_failed = false;
    return relay_open(relay, request, socket_failed);
}

// The next connection the host made to a port relay_listen opened; -1 once that ended.
inline int relay_accept(const char* relay, int listening) {
    for (;;) {
        char id[24];
        if (!relay_read_line(listening, id, sizeof id)) return -1;
        char request[32];
        std::snprintf(request, sizeof request, "A %s", id);
        bool socket_failed = false;
        int fd = relay_open(relay, request, socket_failed);
        if (fd >= 0) return fd;
        // The host gave up on that one already: wait for the next.
    }
}

}  // namespace guest
