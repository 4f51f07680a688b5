/*
 * Serves block requests from an image file over a Unix stream socket. One thread accepts
 * connections and hands each to its own worker, which reads 28-byte request headers and, unless
 * silent_ is set, answers them in order. Destruction writes one byte to stop_pipe_ that nobody
 * reads, so the pipe stays readable and stops the accept loop and the workers polling it. lock_
 * guards connections_, the descriptors that workers still own.
 */
#include "qvproto/byte_order.hpp"
#include "nbd_test_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace vellumd::testing {

namespace {

bool read_all(int fd, void* data, std::size_t size) {
    auto* p = static_cast<unsigned char*>(data);
    while (size > 0) {
        ssize_t n = ::recv(fd, p, size, 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the peer closed its end, so a message cut off half-way fails just as an error
        // does.
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool write_all(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
        // MSG_NOSIGNAL turns a vanished peer into an EPIPE failure; a SIGPIPE would by default end
        // the whole test process.
        ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Folds big-endian bytes into an integer: 0x01 0x02 gives 0x0102. More than 8 bytes would shift
// the first ones out.
std::uint64_t be(const unsigned char* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
    return v;
}

using qvproto::put_be;

}  // namespace

NbdTestServer::NbdTestServer(const std::string& socket_path, const std::string& image, bool silent)
    : path_(socket_path), silent_(silent) {
    image_fd_ = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    ::unlink(path_.c_str());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 4) != 0) {
        ::close(listener_);
        listener_ = -1;
    }
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0 || listener_ < 0) return;
    thread_ = std::thread([this] { serve(); });
}

NbdTestServer::~NbdTestServer() {
    if (stop_pipe_[1] >= 0) (void)!::write(stop_pipe_[1], "x", 1);
    // The accept thread goes first, so workers_ can no longer grow. The shutdown then wakes
    // workers blocked inside recv or send, where they do not watch the pipe, and the joins can
    // finish.
    if (thread_.joinable()) thread_.join();
    drop_connections();
    for (auto& worker : workers_) worker.join();
    for (int fd : {listener_, image_fd_, stop_pipe_[0], stop_pipe_[1]}) {
        if (fd >= 0) ::close(fd);
    }
    ::unlink(path_.c_str());
}

void NbdTestServer::drop_connections() {
    std::lock_guard guard(lock_);
    // Only a shutdown: the worker sees the stream end and closes the descriptor itself.
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
}

void NbdTestServer::serve() {
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno == EINTR) continue;
        if ((fds[1].revents & POLLIN) != 0) return;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard guard(lock_);
        connections_.push_back(fd);
        workers_.emplace_back([this, fd] {
            serve_connection(fd);
            std::lock_guard inner(lock_);
            // Erased and closed under one lock, so drop_connections cannot shut down a number the
            // system has since reused.
            std::erase(connections_, fd);
            ::close(fd);
        });
    }
}

void NbdTestServer::serve_connection(int fd) {
    std::vector<unsigned char> data;
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno == EINTR) continue;
        if ((fds[1].revents & POLLIN) != 0) return;
        unsigned char request[28];
        if (!read_all(fd, request, sizeof request) || be(request, 4) != 0x25609513) return;
        if (silent_) continue;
        auto type = static_cast<std::uint16_t>(be(request + 6, 2));
        std::uint64_t offset = be(request + 16, 8);
        auto length = static_cast<std::uint32_t>(be(request + 24, 4));
        unsigned char reply[16];
        put_be(reply, 0x67446698, 4);
        put_be(reply + 4, 0, 4);
        // Bytes 8 to 15 are the client's handle, echoed so it can match the reply to its request.
        std::memcpy(reply + 8, request + 8, 8);
        if (type == 2) return;  // disconnect
        data.resize(length);
        int error = 0;
        if (type == 0) {
            // A read reaching past the end of the image comes back short and is answered with
            // error 5 (EIO).
            if (::pread(image_fd_, data.data(), length, static_cast<off_t>(offset)) != static_cast<ssize_t>(length)) error = 5;
        } else if (type == 1) {
            // The payload leaves the stream before the image is touched, so the next header is
            // still found after a failed pwrite. Such a write is counted in writes_ too.
            if (!read_all(fd, data.data(), length)) return;
            writes_.fetch_add(1);
            if (::pwrite(image_fd_, data.data(), length, static_cast<off_t>(offset)) != static_cast<ssize_t>(length)) error = 5;
        } else if (type == 3) {
            ::fdatasync(image_fd_);
        } else {
            error = 22;
        }
        put_be(reply + 4, static_cast<std::uint64_t>(error), 4);
        if (!write_all(fd, reply, sizeof reply)) return;
        // Data follows the reply header only when the read succeeded.
        if (type == 0 && error == 0 && !write_all(fd, data.data(), length)) return;
    }
}

}  // namespace vellumd::testing
