#include "winhost/computecore/qemu_vm/host_relay.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "winhost/computecore/hosted_vm/console_relay.hpp"

namespace qemu_vm {
namespace {

constexpr int kLineTimeoutMs = 5000;

bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool send_line(int fd, const std::string& text) {
    std::string line = text + "\n";
    return send_all(fd, line.data(), line.size());
}

// The stream's first line, waited for a bounded time; empty when none came.
std::string read_request(int fd) {
    std::string line;
    while (line.size() < 40) {
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, kLineTimeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return {};
        char c;
        ssize_t n = recv(fd, &c, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {};
        if (c == '\n') return line;
        line += c;
    }
    return {};
}

bool parse_number(std::string_view text, unsigned long long& value) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Answers a request with an errno value and lets its stream go.
void refuse(int stream, int code) {
    send_line(stream, std::to_string(code));
    close(stream);
}

int connect_unix(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// Copies both ways until both sides have ended; each end is passed on as a half close.
void copy_both_ways(int a, int b) {
    bool a_open = true;
    bool b_open = true;
    char buffer[65536];
    while (a_open || b_open) {
        pollfd fds[2] = {{a_open ? a : -1, POLLIN, 0}, {b_open ? b : -1, POLLIN, 0}};
        int ready = poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return;
        for (int side = 0; side < 2; ++side) {
            if (fds[side].revents == 0) continue;
            int from = side == 0 ? a : b;
            int to = side == 0 ? b : a;
            ssize_t n = recv(from, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || !send_all(to, buffer, static_cast<std::size_t>(n))) {
                if (n < 0 || n > 0) return;  // a broken side ends the whole stream
                shutdown(to, SHUT_WR);
                (side == 0 ? a_open : b_open) = false;
            }
        }
    }
}

}  // namespace

HostRelay::~HostRelay() {
    if (server_.joinable()) {
        char stop = 0;
        (void)!write(wake_[1], &stop, 1);
        server_.join();
    }
    for (Listening& listening : listening_) close_listening(listening);
    for (auto& [id, fd] : waiting_) close(fd);
    {
        std::lock_guard lock(joins_mutex_);
        for (int fd : joined_fds_) shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& join : joins_) join.join();
    if (listener_ >= 0) close(listener_);
    for (int fd : wake_)
        if (fd >= 0) close(fd);
    unlink(socket_path().c_str());
}

bool HostRelay::start() {
    if (pipe2(wake_, O_CLOEXEC) != 0) return false;
    listener_ = hosted_vm::listen_at(socket_path());
    if (listener_ < 0) return false;
    server_ = std::thread([this] { serve(); });
    return true;
}

void HostRelay::serve() {
    for (;;) {
        std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
        for (const Listening& listening : listening_) {
            fds.push_back({listening.listener, POLLIN, 0});
            fds.push_back({listening.announce, POLLIN, 0});
        }
        int ready = poll(fds.data(), fds.size(), -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || fds[0].revents != 0) return;
        // Ports first, while the list matches what was polled; walk backwards, as one may be
        // dropped.
        for (std::size_t i = listening_.size(); i-- > 0;) {
            const pollfd& host = fds[2 + 2 * i];
            const pollfd& guest = fds[3 + 2 * i];
            if (guest.revents != 0) {
                // The guest closed its listening stream: the port goes with it.
                close_listening(listening_[i]);
                listening_.erase(listening_.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            if (host.revents != 0) announce(listening_[i]);
        }
        if (fds[1].revents != 0) {
            int hop = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (hop >= 0) {
                // The hop sends the guest's stream as its one descriptor.
                char byte;
                iovec io{&byte, 1};
                alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
                msghdr message{};
                message.msg_iov = &io;
                message.msg_iovlen = 1;
                message.msg_control = control;
                message.msg_controllen = sizeof control;
                ssize_t n = recvmsg(hop, &message, MSG_CMSG_CLOEXEC);
                cmsghdr* header = n > 0 ? CMSG_FIRSTHDR(&message) : nullptr;
                int stream = -1;
                if (header != nullptr && header->cmsg_level == SOL_SOCKET &&
                    header->cmsg_type == SCM_RIGHTS)
                    std::memcpy(&stream, CMSG_DATA(header), sizeof stream);
                close(hop);
                if (stream >= 0) take_stream(stream);
            }
        }
    }
}

void HostRelay::take_stream(int stream) {
    fcntl(stream, F_SETFL, fcntl(stream, F_GETFL) & ~O_NONBLOCK);
    const std::string request = read_request(stream);
    unsigned long long number = 0;
    if (request.size() < 3 || request[1] != ' ' ||
        !parse_number(std::string_view(request).substr(2), number))
        return refuse(stream, EPROTO);
    const std::string port_path = vm_dir_ + "/vsock/" + std::to_string(number);
    switch (request[0]) {
        case 'C': {
            int host = connect_unix(port_path);
            if (host < 0) return refuse(stream, errno);
            return answer_and_join(stream, host);
        }
        case 'L': {
            bool taken = number > 0xffffffffULL ||
                         std::any_of(listening_.begin(), listening_.end(),
                                     [&](const Listening& l) { return l.port == number; });
            int listener = taken ? -1 : hosted_vm::listen_at(port_path);
            if (listener < 0) return refuse(stream, taken ? EADDRINUSE : errno);
            if (!send_line(stream, "0")) {
                close(listener);
                unlink(port_path.c_str());
                close(stream);
                return;
            }
            listening_.push_back(Listening{static_cast<unsigned>(number), listener, stream});
            return;
        }
        case 'A': {
            auto waiting = waiting_.find(number);
            if (waiting == waiting_.end()) return refuse(stream, ECONNABORTED);
            int host = waiting->second;
            waiting_.erase(waiting);
            return answer_and_join(stream, host);
        }
        default:
            return refuse(stream, EPROTO);
    }
}

void HostRelay::answer_and_join(int stream, int host) {
    if (!send_line(stream, "0")) {
        close(host);
        close(stream);
        return;
    }
    join(stream, host);
}

void HostRelay::announce(Listening& listening) {
    int host = accept4(listening.listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (host < 0) return;
    // The listener is non-blocking; the joined stream is not.
    fcntl(host, F_SETFL, fcntl(host, F_GETFL) & ~O_NONBLOCK);
    const unsigned long long id = next_id_++;
    if (!send_line(listening.announce, std::to_string(id))) {
        close(host);
        return;
    }
    waiting_[id] = host;
}

void HostRelay::close_listening(Listening& listening) {
    close(listening.listener);
    close(listening.announce);
    unlink((vm_dir_ + "/vsock/" + std::to_string(listening.port)).c_str());
}

void HostRelay::join(int guest, int host) {
    std::lock_guard lock(joins_mutex_);
    joined_fds_.push_back(guest);
    joined_fds_.push_back(host);
    joins_.emplace_back([this, guest, host] {
        copy_both_ways(guest, host);
        std::lock_guard ended(joins_mutex_);
        std::erase(joined_fds_, guest);
        std::erase(joined_fds_, host);
        close(guest);
        close(host);
    });
}

int relay_hop(const char* relay_path) {
    int relay = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (relay < 0 || std::strlen(relay_path) >= sizeof address.sun_path) return 1;
    std::strcpy(address.sun_path, relay_path);
    if (connect(relay, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
    char byte = 0;
    iovec io{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    const int stream = STDIN_FILENO;
    std::memcpy(CMSG_DATA(header), &stream, sizeof stream);
    return sendmsg(relay, &message, MSG_NOSIGNAL) == 1 ? 0 : 1;
}

}  // namespace qemu_vm
