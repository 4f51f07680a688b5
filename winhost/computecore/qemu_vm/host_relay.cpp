/*
 * Joins streams from the guest with Unix sockets on the host, one per port under <vm_dir>/vsock.
 * relay_hop() passes a stream's descriptor to the relay, accept_hop() takes it in as pending,
 * read_request() gathers its one request line and take_request() acts on it. A host connection to
 * a listening port is announced to the guest by an id and waits until a request names that id.
 * serve() does all this on one thread, so its lists need no lock; bytes are copied on a thread per
 * join, with joins_mutex_ over what those threads share.
 */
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
#include <iterator>
#include <string_view>

#include "winhost/computecore/hosted_vm/console_relay.hpp"
#include "winhost/computecore/hosted_vm/descriptor_passing.hpp"

namespace qemu_vm {
namespace {

constexpr auto kLineTime = std::chrono::seconds(1);
// The limit is checked before the newline is looked at, so the longest request accepted is 63
// characters.
constexpr std::size_t kLineLimit = 64;

bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // A peer that has closed gives an error here instead of a SIGPIPE, and a partial send goes
        // round again with the rest.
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

bool parse_number(std::string_view text, unsigned long long& value) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be digits that fit: "12x" stops before the end, and "", "-1" and an
    // overflow fail too.
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Answers a request with an errno value and lets its stream go.
void refuse(int stream, int code) {
    send_line(stream, std::to_string(code));
    close(stream);
}

// Copies both ways until both sides have ended; each end is passed on as a half close.
void copy_both_ways(int a, int b) {
    bool a_open = true;
    bool b_open = true;
    char buffer[65536];
    while (a_open || b_open) {
        // poll skips a descriptor of -1. An ended side left in the set would be reported on every
        // round and keep the loop spinning.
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
                // n above 0 gets here only when send_all failed, so 0, a clean end, is the one
                // case that goes on to the half close.
                if (n < 0 || n > 0) return;  // a broken side ends the whole stream
                shutdown(to, SHUT_WR);
                (side == 0 ? a_open : b_open) = false;
            }
        }
    }
}

}  // namespace

HostRelay::~HostRelay() {
    // Stopped before the lists are touched, as serve() uses them without a lock.
    socket_.stop();
    for (Listening& listening : listening_) close_listening(listening);
    for (auto& [id, fd] : waiting_) close(fd);
    for (const Pending& pending : pending_) close(pending.stream);
    {
        std::lock_guard lock(joins_mutex_);
        // Ends the copying threads' polls and reads. They close the descriptors themselves and
        // need joins_mutex_ for it, so the lock is dropped before they are joined.
        for (int fd : joined_fds_) shutdown(fd, SHUT_RDWR);
    }
    for (Join& join : joins_) join.thread.join();
}

bool HostRelay::start() { return socket_.start([this] { serve(); }); }

void HostRelay::serve() {
    for (;;) {
        reap_joins();
        // The order is fixed: wake, listener, two entries per port, then the pending streams. With
        // 3 ports those take 2 to 7 and first_pending is 8.
        std::vector<pollfd> fds{{socket_.wake_fd(), POLLIN, 0}, {socket_.listener(), POLLIN, 0}};
        for (const Listening& listening : listening_) {
            fds.push_back({listening.listener, POLLIN, 0});
            fds.push_back({listening.announce, POLLIN, 0});
        }
        const std::size_t first_pending = fds.size();
        auto now = std::chrono::steady_clock::now();
        int timeout = -1;
        for (const Pending& pending : pending_) {
            fds.push_back({pending.stream, POLLIN, 0});
            // Rounded up, so that 0.4 ms left waits 1 ms rather than polling with 0 until the
            // deadline.
            auto left =
                std::chrono::ceil<std::chrono::milliseconds>(pending.deadline - now).count();
            // A deadline already past counts as 0, since a negative timeout would make poll wait
            // without end.
            timeout = timeout < 0
                          ? static_cast<int>(std::max<long long>(left, 0))
                          : std::min(timeout, static_cast<int>(std::max<long long>(left, 0)));
        }
        // Finished joins are reaped at least this often while nothing else happens.
        if (!joins_.empty() && (timeout < 0 || timeout > 1000)) timeout = 1000;
        int ready = poll(fds.data(), fds.size(), timeout);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || fds[0].revents != 0) return;
        // Requests first, while the list matches what was polled; a request may add a listener.
        now = std::chrono::steady_clock::now();
        std::vector<Pending> still;
        for (std::size_t i = 0; i < pending_.size(); ++i) {
            Pending& pending = pending_[i];
            // True means the stream was answered or handed on, so it leaves the list. A partial
            // line falls through to the deadline, which new bytes do not extend.
            if (fds[first_pending + i].revents != 0 && read_request(pending)) continue;
            if (now >= pending.deadline) {
                refuse(pending.stream, EPROTO);
                continue;
            }
            still.push_back(std::move(pending));
        }
        pending_ = std::move(still);
        // Ports next; walk backwards, as one may be dropped.
        const std::size_t polled_ports = (first_pending - 2) / 2;
        // Ports added by the requests above have no entry in fds and wait for the next round: with
        // 2 ports polled, first_pending is 6 and polled_ports (6 - 2) / 2 = 2, even if a third now
        // exists.
        for (std::size_t i = std::min(polled_ports, listening_.size()); i-- > 0;) {
            const pollfd& host = fds[2 + 2 * i];
            const pollfd& guest = fds[3 + 2 * i];
            if (guest.revents != 0) {
                // The guest closed its listening stream: the port goes with it.
                close_listening(listening_[i]);
                // Moves only later ports, which were already visited, so i still matches fds for
                // the rest.
                listening_.erase(listening_.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            if (host.revents != 0) announce(listening_[i]);
        }
        // Comes last because it may add to pending_, and the request loop above expects a polled
        // entry for each pending stream.
        if (fds[1].revents != 0) accept_hop();
    }
}

void HostRelay::accept_hop() {
    int hop = accept4(socket_.listener(), nullptr, nullptr, SOCK_CLOEXEC);
    if (hop < 0) return;
    // The hop sends the guest's stream as its one descriptor, at once.
    timeval limit{1, 0};
    // This thread serves every port, so a hop that connects and sends nothing may hold it up for a
    // second at most.
    setsockopt(hop, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const int stream = hosted_vm::receive_descriptor(hop);
    close(hop);
    if (stream < 0) return;
    // The copying threads and send_all rely on blocking calls; a non-blocking stream would fail
    // with EAGAIN and be taken for broken.
    fcntl(stream, F_SETFL, fcntl(stream, F_GETFL) & ~O_NONBLOCK);
    if (pending_.size() >= kMaxPending) return refuse(stream, EAGAIN);
    pending_.push_back(Pending{stream, {}, std::chrono::steady_clock::now() + kLineTime});
}

bool HostRelay::read_request(Pending& pending) {
    // A byte at a time: what follows the line belongs to the joined stream.
    for (;;) {
        char c;
        // The stream itself blocks, so the flag is needed here. On false the characters read so
        // far stay in pending.line for the next round.
        ssize_t n = recv(pending.stream, &c, 1, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        if (n <= 0 || pending.line.size() >= kLineLimit) {
            refuse(pending.stream, EPROTO);
            return true;
        }
        if (c == '\n') {
            take_request(pending.stream, pending.line);
            return true;
        }
        pending.line += c;
    }
}

// Takes over the stream: it is closed with an errno value, handed to disk_requests_, joined to a
// host socket or kept as a port's announce stream. A request is a letter, a space and a number, so
// "C 5000" connects to <vm_dir>/vsock/5000.
void HostRelay::take_request(int stream, const std::string& request) {
    unsigned long long number = 0;
    if (request.size() > 2 && (request[0] == 'D' || request[0] == 'E') && request[1] == ' ') {
        if (!disk_requests_) return refuse(stream, EPROTO);
        // Never one of the guest's own listeners: those are answered by the guest through us.
        const std::string_view rest = std::string_view(request).substr(2);
        // Only the first word is the port; with no second space, find gives npos and substr takes
        // everything.
        if (!parse_number(rest.substr(0, rest.find(' ')), number)) return refuse(stream, EPROTO);
        for (const Listening& listening : listening_)
            if (listening.port == number) return refuse(stream, EADDRINUSE);
        return disk_requests_(stream, request);
    }
    if (request.size() < 3 || request[1] != ' ' ||
        !parse_number(std::string_view(request).substr(2), number))
        return refuse(stream, EPROTO);
    const std::string port_path = vm_dir_ + "/vsock/" + std::to_string(number);
    if (request[0] == 'C' || request[0] == 'A') {
        std::lock_guard lock(joins_mutex_);
        // Threads that have finished but are not reaped yet do not count towards the limit. The
        // lock ends with this block, as join() takes it again.
        auto live = std::count_if(joins_.begin(), joins_.end(),
                                  [](const Join& join) { return !join.done->load(); });
        if (static_cast<std::size_t>(live) >= kMaxJoined) return refuse(stream, EAGAIN);
    }
    switch (request[0]) {
        case 'C': {
            int host = connect_unix(port_path);
            if (host < 0) return refuse(stream, errno);
            return answer_and_join(stream, host);
        }
        case 'L': {
            struct stat existing {};
            // The port is kept as an unsigned, where 4294967376 would wrap to 80. lstat makes even
            // a dangling link count as taken.
            bool taken = number > 0xffffffffULL || lstat(port_path.c_str(), &existing) == 0;
            if (!taken && listening_.size() >= kMaxListening) return refuse(stream, EAGAIN);
            int listener = taken ? -1 : hosted_vm::listen_at(port_path);
            if (listener < 0) return refuse(stream, taken ? EADDRINUSE : errno);
            if (!send_line(stream, "0")) {
                close(listener);
                // Without this the leftover socket file would make the port look taken to the next
                // request.
                unlink(port_path.c_str());
                close(stream);
                return;
            }
            // The request's stream stays open: ids of new connections are written to it, and its
            // end closes the port.
            listening_.push_back(Listening{static_cast<unsigned>(number), listener, stream});
            return;
        }
        case 'A': {
            auto waiting = waiting_.find(number);
            if (waiting == waiting_.end()) return refuse(stream, ECONNABORTED);
            int host = waiting->second;
            // Each id can be claimed once; from here the join owns the descriptor and no longer
            // waiting_.
            waiting_.erase(waiting);
            return answer_and_join(stream, host);
        }
        default:
            return refuse(stream, EPROTO);
    }
}

void HostRelay::answer_and_join(int stream, int host) {
    // Sent before the copying thread starts, so the answer comes ahead of any byte from the host.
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
    if (waiting_.size() >= kMaxWaiting) {
        close(host);
        return;
    }
    const unsigned long long id = next_id_++;
    // The guest claims the connection with "A" and this id on a new stream. Storing it after the
    // send is early enough, as that request is read on this same thread.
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
    // Listed before the thread starts, so the destructor can shut down every stream that is being
    // copied.
    joined_fds_.push_back(guest);
    joined_fds_.push_back(host);
    auto done = std::make_shared<std::atomic<bool>>(false);
    joins_.push_back(Join{std::thread([this, guest, host, done] {
                              copy_both_ways(guest, host);
                              std::lock_guard ended(joins_mutex_);
                              // Unlisted and closed under one lock, so the destructor cannot shut
                              // down a number that was closed and given to another file.
                              std::erase(joined_fds_, guest);
                              std::erase(joined_fds_, host);
                              close(guest);
                              close(host);
                              // Set last, so that reap_joins() has next to nothing left to wait
                              // for when it joins the thread.
                              done->store(true);
                          }),
                          done});
}

void HostRelay::reap_joins() {
    std::list<Join> finished;
    {
        std::lock_guard lock(joins_mutex_);
        for (auto it = joins_.begin(); it != joins_.end();) {
            // Taken before the splice, after which the iterator belongs to the other list.
            auto next = std::next(it);
            if (it->done->load()) finished.splice(finished.end(), joins_, it);
            it = next;
        }
    }
    // Joined with the lock released, so other joins can start and end meanwhile.
    for (Join& join : finished) join.thread.join();
}

int connect_unix(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Leaves room for the closing NUL: with Linux's 108-byte sun_path the longest path is 107
    // characters.
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // close may change errno, which take_request() sends to the guest as the reason.
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// The sending end of accept_hop(): passes the stream's descriptor over a short connection and
// returns 0, or 1 on failure. The caller's own descriptor stays open.
int relay_hop(const char* relay_path, int stream) {
    int relay = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (relay < 0 || std::strlen(relay_path) >= sizeof address.sun_path) return 1;
    std::strcpy(address.sun_path, relay_path);
    if (connect(relay, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
    const bool sent = hosted_vm::send_descriptor(relay, stream);
    close(relay);
    return sent ? 0 : 1;
}

}  // namespace qemu_vm
