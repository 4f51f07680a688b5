// Test support: a ByteStream over a file descriptor, and connected socket pairs.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "qvproto/byte_stream.hpp"

namespace qvproto::testing {

// Sole owner of its descriptor: copying is deleted because two owners would close the same number
// twice.
class FdStream final : public ByteStream {
public:
    explicit FdStream(int fd) : fd_(fd) {}
    // The source is left at -1, so its destructor closes nothing.
    FdStream(FdStream&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    FdStream(const FdStream&) = delete;
    FdStream& operator=(const FdStream&) = delete;
    ~FdStream() override { close(); }

    // May be called again, or before the destructor, since -1 marks the descriptor as gone.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Ends our sending side so the peer reads end-of-stream.
    void shutdown_write() { ::shutdown(fd_, SHUT_WR); }
    int fd() const { return fd_; }

    // Returns 0 once the peer has ended its side. A call interrupted by a signal is repeated, not
    // reported.
    std::expected<std::size_t, IoError> read_some(std::span<std::byte> b) override {
        for (;;) {
            ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return std::unexpected(os_error(errno, std::strerror(errno)));
        }
    }
    // May send fewer bytes than given. MSG_NOSIGNAL turns a closed peer into an error return
    // instead of a signal that would end the process.
    std::expected<std::size_t, IoError> write_some(std::span<const std::byte> b) override {
        for (;;) {
            ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return std::unexpected(os_error(errno, std::strerror(errno)));
        }
    }

private:
    int fd_;
};

inline std::pair<FdStream, FdStream> socket_pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
    return {FdStream(fds[0]), FdStream(fds[1])};
}

}  // namespace qvproto::testing
