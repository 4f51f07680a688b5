// A stream to a port of the host, shared by the guest programs: AF_VSOCK to the host's context
// id in a VM, through the launcher's relay in a VM without vsock, or the Unix socket
// <hosted_dir>/<port> when a hosted VM stands in for one.
#pragma once

#include <linux/vm_sockets.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "guest/common/host_relay.hpp"

namespace guest {

// The connected socket, or -1 with errno set; socket_failed tells that no socket could be made
// at all (as opposed to a refused or failed connect).
inline int connect_host_vsock(unsigned long long port, const char* hosted_dir, bool& socket_failed) {
    socket_failed = false;
    const bool hosted = hosted_dir != nullptr && *hosted_dir != 0;
    if (!hosted) {
        if (const char* relay = host_relay()) return relay_connect(relay, port, socket_failed);
    }
    int fd = ::socket(hosted ? AF_UNIX : AF_VSOCK, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        socket_failed = true;
        return -1;
    }
    int rc;
    if (hosted) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/%llu", hosted_dir, port);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
        sockaddr_vm addr{};
        addr.svm_family = AF_VSOCK;
        addr.svm_cid = VMADDR_CID_HOST;
        addr.svm_port = static_cast<unsigned>(port);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    if (rc == 0) return fd;
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
}

}  // namespace guest
