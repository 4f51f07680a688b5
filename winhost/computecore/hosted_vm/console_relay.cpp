/*
 * Carries console output from one descriptor to at most one connected reader at a time. pump()
 * appends what it reads to pending_, and send_pending() empties that into client_ if there is one,
 * so text gathers while nobody reads. The relay owns all three descriptors and marks a closed
 * client_ or output_ with -1.
 */
#include "winhost/computecore/hosted_vm/console_relay.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

namespace hosted_vm {

int listen_at(const std::string& socket_path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket_path.size() >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    // A socket file left at this path would make bind fail with EADDRINUSE.
    unlink(socket_path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    chmod(socket_path.c_str(), 0600);
    return fd;
}

int serve_console(const std::string& socket_path) {
    if (socket_path.empty()) return -1;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(socket_path).parent_path(), ec);
    return listen_at(socket_path);
}

ConsoleRelay::~ConsoleRelay() {
    if (client_ >= 0) close(client_);
    if (output_ >= 0) close(output_);
    if (listener_ >= 0) close(listener_);
}

void ConsoleRelay::accept_reader() {
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // The newest reader wins: an earlier one is cut off here.
    if (client_ >= 0) close(client_);
    client_ = fd;
    shutdown(client_, SHUT_RD);
    send_pending();
}

bool ConsoleRelay::pump() {
    char buffer[16384];
    ssize_t n = read(output_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) {
        close(output_);
        output_ = -1;
        return false;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
    // The oldest bytes go first: 1,048,000 held plus 16,384 read is 1,064,384, so 15,808 are cut
    // from the front to leave 1,048,576.
    if (pending_.size() > kBacklog) pending_.erase(0, pending_.size() - kBacklog);
    send_pending();
    return true;
}

void ConsoleRelay::drain() {
    while (output_ >= 0) {
        pollfd p{output_, POLLIN, 0};
        // The zero timeout takes only what is already there. A hang-up also wakes poll, so pump()
        // then meets the end and closes the output.
        if (poll(&p, 1, 0) <= 0 || !pump()) break;
    }
}

void ConsoleRelay::hand_over(int wait_ms) {
    drain();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    // A reader that fails midway leaves client_ at -1 with text still pending, so the wait goes on
    // for another under the same deadline.
    while (client_ < 0 && !pending_.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        pollfd p{listener_, POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        accept_reader();
    }
}

void ConsoleRelay::send_pending() {
    if (client_ < 0) return;
    while (!pending_.empty()) {
        ssize_t n = send(client_, pending_.data(), pending_.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Whatever was not sent stays in pending_ for the next reader.
            close(client_);
            client_ = -1;
            return;
        }
        pending_.erase(0, static_cast<std::size_t>(n));
    }
}

}  // namespace hosted_vm
