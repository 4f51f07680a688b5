/*
 * Speaks QMP to QEMU over a Unix stream socket, one JSON line per message. connect() retries until
 * the socket accepts, then reads the greeting and negotiates capabilities; after that command()
 * sends a line and takes the next line that is not an event as its answer. The lock is held from
 * the send to the reply, so answers pair with commands by order alone. Bytes received past a line
 * stay in pending_ for the next read.
 */
#include "winhost/computecore/qemu_vm/qemu_monitor.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace qemu_vm {
namespace {

constexpr int kReplyWaitMs = 10000;

}  // namespace

QemuMonitor::~QemuMonitor() {
    if (fd_ >= 0) close(fd_);
}

bool QemuMonitor::connect(const std::string& socket_path, pid_t qemu,
                          std::chrono::milliseconds wait) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating NUL must fit too: with Linux's 108-byte sun_path the longest path is 107
    // characters.
    if (socket_path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
        // Signal 0 only tests that the process exists, which an exited but unreaped child still
        // does; waitpid catches that case and takes the exit status here.
        if (kill(qemu, 0) != 0 || waitpid(qemu, nullptr, WNOHANG) == qemu) return false;
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            std::lock_guard guard(lock_);
            fd_ = fd;
            // The greeting, then the capabilities negotiation that every session starts with.
            return read_reply() && send_and_read(R"({"execute":"qmp_capabilities"})");
        }
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

void QemuMonitor::quit() {
    command(R"({"execute":"quit"})");
}

bool QemuMonitor::command(const std::string& text, std::string* reply) {
    std::lock_guard guard(lock_);
    return fd_ >= 0 && send_and_read(text, reply);
}

bool QemuMonitor::send_and_read(const std::string& text, std::string* reply) {
    std::string line = text + "\n";
    if (send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
        return false;
    return read_reply(reply);
}

// One line that is not an event: the greeting, or a command's "return" or "error".
bool QemuMonitor::read_reply(std::string* reply) {
    for (;;) {
        auto end = pending_.find('\n');
        if (end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            // QEMU may send events at any time, also between a command and its reply; they are
            // dropped.
            if (line.find("\"event\"") != std::string::npos) continue;
            if (reply != nullptr) *reply = line;
            return line.find("\"error\"") == std::string::npos;
        }
        pollfd p{fd_, POLLIN, 0};
        // The limit applies to each wait for bytes, so an event or part of a line starts it again.
        int ready = poll(&p, 1, kReplyWaitMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char buffer[1024];
        ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace qemu_vm
