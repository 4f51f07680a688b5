/*
 * Opens, connects, accepts and closes Unix stream sockets, handing failures back as errno values.
 * listen_unix only adds the folder and leaves the rest to listen_unix_in_existing_folder, which
 * asks someone_answers before it takes over an occupied path. Returned descriptors belong to the
 * caller. Where one is kept in an atomic, -1 means none, and exchanging it for -1 decides which
 * thread closes it.
 */
#include "qvwin/streams/unix_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace qvwin {
namespace {

bool make_address(const std::filesystem::path& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const std::string& s = path.native();
    // The terminating zero must fit too, so with Linux's 108-byte sun_path the longest path is 107
    // bytes. Cutting a longer one short would name a different file.
    if (s.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
    return true;
}

// Whether a server listens on path. The kernel's socket table answers without connecting,
// so a live server never sees a stray connection from the check.
bool someone_answers(const std::filesystem::path& path) {
    std::ifstream table("/proc/net/unix");
    if (table) {
        std::string line;
        std::getline(table, line);  // column names
        while (std::getline(table, line)) {
            std::istringstream ss(line);
            std::string num, refs, proto, flags, type, state, inode, bound;
            ss >> num >> refs >> proto >> flags >> type >> state >> inode >> bound;
            // The path alone is not enough, because accepted connections are listed under their
            // listener's path as well; the flags pick out the listening socket.
            if (bound == path.string() && flags == "00010000") return true;
        }
        return false;
    }
    SysResult c = connect_unix(path, 1000);
    // Any other error, such as a timeout or a denied permission, counts as an answer, so the
    // caller does not unlink a file that may still be in use.
    if (!c) return c.error() != ECONNREFUSED && c.error() != ENOENT;
    ::close(*c);
    return true;
}

}  // namespace

SysResult listen_unix(const std::filesystem::path& path, mode_t mode, int backlog) {
    std::error_code ec;
    // The error is dropped on purpose: if the folder is still missing, the bind that follows fails
    // and reports it.
    std::filesystem::create_directories(path.parent_path(), ec);
    return listen_unix_in_existing_folder(path, mode, backlog);
}

SysResult listen_unix_in_existing_folder(const std::filesystem::path& path, mode_t mode, int backlog) {
    sockaddr_un addr;
    if (!make_address(path, addr)) return std::unexpected(ENAMETOOLONG);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errno);
    for (int attempt = 0;; ++attempt) {
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
        int err = errno;
        // A stale file is removed once at most. If the second bind also finds the path taken,
        // another server got there in between and keeps it.
        if (err != EADDRINUSE || attempt > 0 || someone_answers(path)) {
            ::close(fd);
            return std::unexpected(err);
        }
        ::unlink(path.c_str());
    }
    // The mode is set before listen, so no client can connect while the file still has its default
    // permissions.
    if (::chmod(path.c_str(), mode) != 0 || ::listen(fd, backlog) != 0) {
        int err = errno;
        ::unlink(path.c_str());
        ::close(fd);
        return std::unexpected(err);
    }
    return fd;
}

SysResult connect_unix(const std::filesystem::path& path, int timeout_ms) {
    sockaddr_un addr;
    if (!make_address(path, addr)) return std::unexpected(ENAMETOOLONG);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(errno);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int n;
        do {
            n = ::poll(&p, 1, timeout_ms);
        } while (n < 0 && errno == EINTR);
        if (n == 0) {
            ::close(fd);
            return std::unexpected(ETIMEDOUT);
        }
        // POLLOUT only says that the attempt is over; SO_ERROR tells whether it succeeded.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            ::close(fd);
            return std::unexpected(err);
        }
        rc = 0;
    }
    if (rc != 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected(err);
    }
    // Non-blocking mode served only the connect; receive_some and send_some rely on recv and send
    // waiting.
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

SysResult accept_unix(int listen_fd) {
    for (;;) {
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return fd;
        // ECONNABORTED concerns one client that gave up, so the listener goes on. Other errors end
        // the loop, including the one a shut-down listener returns.
        if (errno != EINTR && errno != ECONNABORTED) return std::unexpected(errno);
    }
}

ListeningSocket::ListeningSocket(int fd, std::filesystem::path path)
    : fd_(fd), path_(std::move(path)) {
    struct stat st;
    // Device and inode identify this server's own file, so the destructor can tell it from a
    // successor at the same path.
    if (::stat(path_.c_str(), &st) == 0) {
        dev_ = st.st_dev;
        ino_ = st.st_ino;
    }
}

ListeningSocket::~ListeningSocket() {
    int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
    // Only our own socket file goes; a later server may have replaced it.
    struct stat st;
    if (::stat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
        ::unlink(path_.c_str());
}

void ListeningSocket::shutdown() { shutdown_socket(fd_); }

std::expected<std::size_t, int> receive_some(int fd, std::span<std::byte> buffer, std::size_t cap) {
    // One call may move less than asked: a 10-byte buffer with a cap of 4 gets 4 bytes at most.
    // Callers needing more must loop, and 0 for a non-empty request means end of stream.
    std::size_t len = std::min(buffer.size(), cap);
    for (;;) {
        ssize_t n = ::recv(fd, buffer.data(), len, 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(errno);
    }
}

std::expected<std::size_t, int> send_some(int fd, std::span<const std::byte> bytes, std::size_t cap) {
    std::size_t len = std::min(bytes.size(), cap);
    for (;;) {
        // With this flag a vanished peer shows up as EPIPE instead of a signal that would end the
        // process.
        ssize_t n = ::send(fd, bytes.data(), len, MSG_NOSIGNAL);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(errno);
    }
}

void shutdown_socket(const std::atomic<int>& fd) {
    // The number stays in place, so a thread blocked on the descriptor wakes up still holding a
    // valid one that cannot have been reused.
    int held = fd.load();
    if (held >= 0) ::shutdown(held, SHUT_RDWR);
}

void close_socket(std::atomic<int>& fd) {
    // Of two threads closing at once, one gets the descriptor and the other gets -1 and returns.
    // The shutdown comes before the close because closing alone does not wake a thread blocked on
    // the socket.
    int held = fd.exchange(-1);
    if (held < 0) return;
    ::shutdown(held, SHUT_RDWR);
    ::close(held);
}

}  // namespace qvwin
