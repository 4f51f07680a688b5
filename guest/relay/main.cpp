// qv-relay <port name> <socket>: in a VM without vsock, carries the guest's streams to the host's
// relay over the console port of that name. The guest's programs connect to the Unix socket
// (KESTRELVANE_VSOCK_RELAY) and speak the relay's request lines through it. It returns once it
// listens and serves on in the background.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "guest/common/port_streams.hpp"

namespace {

constexpr std::size_t kMaxStreams = 128;
constexpr int kFindAttempts = 100;

std::string first_line(const std::string& path) {
    char text[128] = {};
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    std::string line(text, n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!line.empty() && (line.back() == '\n' || line.back() == 0)) line.pop_back();
    return line;
}

// The port's device node, as the console driver names the port; "" when there is none.
std::string port_device(const std::string& name) {
    DIR* dir = ::opendir("/sys/class/virtio-ports");
    if (dir == nullptr) return "";
    std::string device;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        if (first_line(std::string("/sys/class/virtio-ports/") + entry->d_name + "/name") == name) {
            device = std::string("/dev/") + entry->d_name;
            break;
        }
    }
    ::closedir(dir);
    return device;
}

int listen_unix(const char* path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::strcpy(address.sun_path, path);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    ::unlink(path);
    // Only root's programs reach the host.
    const mode_t old = ::umask(077);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::umask(old);
    if (!bound || ::listen(fd, 64) != 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

[[noreturn]] void serve(int port, int listener) {
    guest::PortStreams streams(port, kMaxStreams);
    for (;;) {
        bool accepting = false;
        if (!streams.step(listener, accepting)) {
            // The host's end is not (yet) there: the port hangs up until it is.
            ::usleep(20000);
            continue;
        }
        if (!accepting) continue;
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0 && !streams.open(fd)) ::close(fd);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: qv-relay PORT-NAME SOCKET\n");
        return 64;
    }
    std::string device;
    for (int attempt = 0; attempt < kFindAttempts && device.empty(); ++attempt) {
        device = port_device(argv[1]);
        if (device.empty()) ::usleep(50000);
    }
    if (device.empty()) {
        std::fprintf(stderr, "qv-relay: no console port %s\n", argv[1]);
        return 1;
    }
    int port = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (port < 0) {
        std::fprintf(stderr, "qv-relay: %s: %s\n", device.c_str(), std::strerror(errno));
        return 1;
    }
    int listener = listen_unix(argv[2]);
    if (listener < 0) {
        std::fprintf(stderr, "qv-relay: %s: %s\n", argv[2], std::strerror(errno));
        return 1;
    }
    pid_t child = ::fork();
    if (child < 0) {
        std::fprintf(stderr, "qv-relay: fork: %s\n", std::strerror(errno));
        return 1;
    }
    if (child > 0) return 0;
    ::setsid();
    serve(port, listener);
}
