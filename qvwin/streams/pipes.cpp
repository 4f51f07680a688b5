/*
 * Serves and opens named pipes over Unix stream sockets. On the server side, security_attributes
 * prepares a PipeListener, create_pipe_instance starts listening on first use and hands out claims
 * on the shared socket, and accept_pipe_client takes a client along with its credentials. On the
 * client side, connect_pipe resolves the name and connect_pipe_socket retries until a deadline.
 * Both sides end up with a PipeConnection that owns its descriptor, and the read and write
 * functions turn errno values into Windows error codes.
 */
#include "qvwin/streams/pipes.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "qvwin/base/host_paths.hpp"
#include "qvwin/streams/unix_socket.hpp"
#include "qvwin/base/win_error.hpp"

namespace qvwin {
namespace {

constexpr std::uint32_t kErrorInvalidAcl = 1336;
constexpr std::uint32_t kErrorBadPathname = 161;

std::optional<PipePeer> peer_of(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
    PipePeer peer{cred.pid, cred.uid, cred.gid, {}};
    std::vector<gid_t> groups(64);
    socklen_t glen = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &glen) == 0) {
        // The kernel writes the used length in bytes back to glen, so three 4-byte ids give 12 and
        // the vector shrinks to 3 entries.
        groups.resize(glen / sizeof(gid_t));
        peer.groups = std::move(groups);
    }
    return peer;
}

// Rights that let a trustee read and write the pipe.
bool grants_read_write(std::string_view rights) {
    if (rights == "GA" || rights == "GRGW" || rights == "GWGR" || rights == "FA") return true;
    if (rights.size() > 2 && rights[0] == '0' && (rights[1] == 'x' || rights[1] == 'X')) {
        // Tests the two lowest bits: 0x12019f ends in binary 11 and passes, 0x120089 ends in 01
        // and does not. stoul throws on text that is not hex or is too large, which
        // sddl_socket_mode catches and treats as malformed.
        unsigned long v = std::stoul(std::string(rights.substr(2)), nullptr, 16);
        return (v & 0x3) == 0x3;  // read data and write data
    }
    return false;
}

}  // namespace

// Starts from owner-only access and raises it when an allow entry gives a broad group both read
// and write. In D:P(A;;GA;;;SY)(A;;GRGW;;;IU) the P is skipped, the SY entry leaves 0600 and the
// IU entry makes it 0666. A malformed entry rejects the whole text, even after an earlier one has
// raised the mode.
std::optional<mode_t> sddl_socket_mode(std::string_view sddl) {
    std::size_t dacl = sddl.find("D:");
    if (dacl == std::string_view::npos) return std::nullopt;
    std::string_view aces = sddl.substr(dacl + 2);
    while (!aces.empty() && aces.front() != '(') aces.remove_prefix(1);  // DACL flags such as P
    mode_t mode = 0600;
    while (!aces.empty()) {
        if (aces.front() != '(') return std::nullopt;
        std::size_t end = aces.find(')');
        if (end == std::string_view::npos) return std::nullopt;
        std::string_view ace = aces.substr(1, end - 1);
        aces.remove_prefix(end + 1);
        // type;flags;rights;object;inherit object;sid
        std::string_view f[6];
        // The first five fields each end at a semicolon and the rest is the sid. A;;GA;;;WD gives
        // A, an empty field, GA, two empty fields and WD.
        for (int i = 0; i < 5; ++i) {
            std::size_t semi = ace.find(';');
            if (semi == std::string_view::npos) return std::nullopt;
            f[i] = ace.substr(0, semi);
            ace.remove_prefix(semi + 1);
        }
        f[5] = ace;
        if (f[0] != "A" && f[0] != "D") return std::nullopt;
        if (f[2].empty() || f[5].empty()) return std::nullopt;
        bool ok = true;
        try {
            ok = grants_read_write(f[2]);
        } catch (...) {
            return std::nullopt;
        }
        bool everyone = f[5] == "IU" || f[5] == "WD" || f[5] == "AU" || f[5] == "BU";
        if (f[0] == "A" && ok && everyone) mode = 0666;
    }
    return mode;
}

std::expected<PipeListener, qvproto::IoError> security_attributes(std::string_view pipe_name,
                                                                  std::string_view sddl) {
    // Only describes the pipe. The listening socket is not opened until create_pipe_instance runs,
    // so a bad descriptor or name fails before that.
    auto mode = sddl_socket_mode(sddl);
    if (!mode) return std::unexpected(win_error(kErrorInvalidAcl));
    auto path = pipe_socket_path(pipe_name);
    if (!path) return std::unexpected(win_error(kErrorBadPathname));
    PipeListener l;
    l.name = std::string(pipe_name);
    l.socket_path = *path;
    l.mode = *mode;
    return l;
}

std::expected<PipeInstance, qvproto::IoError> create_pipe_instance(PipeListener& listener) {
    bool first = listener.first;
    listener.first = false;
    // Later instances share the socket that is already listening. If the first attempt failed,
    // listener.socket is still null, so the next call falls through and tries to listen again.
    if (!first && listener.socket) return PipeInstance(listener.socket);
    std::error_code ec;
    std::filesystem::create_directories(listener.socket_path.parent_path(), ec);
    auto fd = listen_unix(listener.socket_path, listener.mode, SOMAXCONN);
    if (!fd) {
        // Another live server on the name: what the first-instance flag gives.
        if (fd.error() == EADDRINUSE) return std::unexpected(win_error(kErrorAccessDenied));
        return std::unexpected(os_error_from_errno(fd.error()));
    }
    listener.socket = std::make_shared<ListeningSocket>(*fd, listener.socket_path);
    return PipeInstance(listener.socket);
}

void PipeInstance::shutdown() {
    if (socket_) socket_->shutdown();
}

std::expected<PipeConnection, qvproto::IoError> accept_pipe_client(PipeInstance instance) {
    // This shared pointer keeps the listening socket alive while the accept below blocks, even if
    // the listener drops its own reference meanwhile.
    auto socket = instance.socket();
    if (!socket || socket->fd() < 0) return std::unexpected(win_error(6));
    auto fd = accept_unix(socket->fd());
    if (!fd) {
        // On Linux, accept returns EINVAL once the listening socket has been shut down, so this is
        // how a wake-up through PipeInstance::shutdown reaches the caller.
        if (fd.error() == EINVAL) return std::unexpected(win_error(kErrorNoData));
        return std::unexpected(os_error_from_errno(fd.error()));
    }
    PipeConnection conn(*fd, true, peer_of(*fd));
    conn.flush_on_close = true;
    return conn;
}

std::expected<PipeConnection, qvproto::IoError> connect_pipe(std::string_view pipe_name,
                                                             std::uint32_t limit_ms) {
    auto path = pipe_socket_path(pipe_name);
    if (!path) return std::unexpected(win_error(kErrorBadPathname));
    return connect_pipe_socket(*path, limit_ms);
}

std::expected<PipeConnection, qvproto::IoError> connect_pipe_socket(const std::filesystem::path& path,
                                                                    std::uint32_t limit_ms) {
    // The deadline is checked after each attempt, so a limit of 0 still makes one try, which
    // open_pipe_for_reading relies on. It bounds when another attempt may start; it does not cut
    // short a connect in progress.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
        auto fd = connect_unix(path, 500);
        if (fd) return PipeConnection(*fd, false, std::nullopt);
        // No listener behind the name, or a stale socket file: no instance exists.
        std::uint32_t code = fd.error() == ECONNREFUSED || fd.error() == ENOENT
                                 ? kErrorFileNotFound
                             : fd.error() == EAGAIN || fd.error() == ETIMEDOUT
                                 ? kErrorPipeBusy
                                 : win_error_from_errno(fd.error());
        if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(win_error(code));
        // A missing or busy pipe may become available, so both are tried again, the busy one after
        // a shorter pause. Other errors are returned at once, without waiting for the deadline.
        if (code == kErrorFileNotFound) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } else if (code == kErrorPipeBusy) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } else {
            return std::unexpected(win_error(code));
        }
    }
}

PipeConnection::PipeConnection(int fd, bool server_side, std::optional<PipePeer> peer)
    : fd_(fd), server_side_(server_side), peer_(std::move(peer)) {}

// Takes the descriptor out of the source and leaves -1 there, so a single connection closes it.
PipeConnection::PipeConnection(PipeConnection&& o) noexcept
    : flush_on_close(o.flush_on_close),
      fd_(o.fd_.exchange(-1)),
      server_side_(o.server_side_),
      peer_(std::move(o.peer_)) {}

PipeConnection& PipeConnection::operator=(PipeConnection&& o) noexcept {
    if (this != &o) {
        // The descriptor held so far is closed before the new one is stored, as nothing else would
        // close it.
        close();
        fd_ = o.fd_.exchange(-1);
        server_side_ = o.server_side_;
        flush_on_close = o.flush_on_close;
        peer_ = std::move(o.peer_);
    }
    return *this;
}

PipeConnection::~PipeConnection() { close(); }

void PipeConnection::shutdown() { shutdown_socket(fd_); }

void PipeConnection::close() { close_socket(fd_); }

std::expected<std::size_t, qvproto::IoError> PipeConnection::read_some(std::span<std::byte> b) {
    return pipe_read(*this, b);
}

std::expected<std::size_t, qvproto::IoError> PipeConnection::write_some(
    std::span<const std::byte> b) {
    return pipe_write(*this, b);
}

std::expected<std::size_t, qvproto::IoError> pipe_read(PipeConnection& conn,
                                                       std::span<std::byte> buffer) {
    if (!conn.valid()) return std::unexpected(win_error(6));
    auto got = receive_some(conn.native_fd(), buffer, 0xFFFFFFFFu);
    if (got) return *got;
    std::uint32_t code = win_error_from_errno(got.error());
    // A peer that has gone away is the normal end of a pipe, so these errors become a count of 0.
    // Others stay errors.
    if (code == kErrorBrokenPipe || code == kErrorPipeNotConnected || got.error() == EPIPE) return 0;
    return std::unexpected(win_error(code));
}

std::expected<std::size_t, qvproto::IoError> pipe_read_within(PipeConnection& conn, std::span<std::byte> buffer,
                                                              std::chrono::milliseconds limit) {
    if (!conn.valid()) return std::unexpected(win_error(6));
    pollfd p{conn.native_fd(), POLLIN, 0};
    // The deadline is fixed before the loop so that signals cannot extend the wait: with a limit
    // of 100 ms and an interruption after 40, the next poll gets at most 60.
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Clamped at 0 because poll takes a negative timeout as a wait without end.
        int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(rest.count(), 0)));
        // A hang-up or socket error also makes poll return a positive count; the pipe_read below
        // turns it into an end of stream or an error.
        if (n > 0) break;
        if (n == 0) return std::unexpected(win_error(kErrorTimeout));
        if (errno != EINTR) return std::unexpected(os_error_from_errno(errno));
    }
    return pipe_read(conn, buffer);
}

// Unlike pipe_read, this reports a vanished peer as an error, because the bytes could not be
// delivered.
std::expected<std::size_t, qvproto::IoError> pipe_write(PipeConnection& conn,
                                                        std::span<const std::byte> bytes) {
    if (!conn.valid()) return std::unexpected(win_error(6));
    auto sent = send_some(conn.native_fd(), bytes, 0xFFFFFFFFu);
    if (!sent) return std::unexpected(os_error_from_errno(sent.error()));
    return *sent;
}

void pipe_close(PipeConnection& conn) { conn.close(); }

std::optional<PipePeer> pipe_server_peer(const PipeConnection& conn) {
    // A server-side connection gets nothing here, since its other end is the client, already
    // available from peer().
    if (conn.server_side() || !conn.valid()) return std::nullopt;
    return peer_of(conn.native_fd());
}

std::optional<std::uint32_t> pipe_client_process_id(const PipeConnection& conn) {
    // pid_t is signed, so the check also stops a negative value from turning into a large unsigned
    // id.
    if (!conn.server_side() || !conn.peer() || conn.peer()->pid <= 0) return std::nullopt;
    return static_cast<std::uint32_t>(conn.peer()->pid);
}

}  // namespace qvwin
