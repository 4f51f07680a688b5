/*
 * Opens stream sockets addressed by a VM id and a service id, using hvsock_path to turn the pair
 * into a socket file. Listening, accepting and connecting each wrap a descriptor in an HvSocket,
 * whose virtual read and write calls go through hvsock_recv and hvsock_send. The Unix helpers
 * report errno values, which are translated into socket errors before they reach the caller. A
 * listening socket also holds a shared ListeningSocket, which decides how it closes.
 */
#include "qvwin/streams/hvsock.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qvwin/base/host_paths.hpp"
#include "qvwin/streams/unix_socket.hpp"
#include "qvwin/base/win_error.hpp"

namespace qvwin {
namespace {

// Writes the first three GUID fields little-endian and copies the last eight bytes unchanged, so a
// data1 of 0x00000BB8 becomes B8 0B 00 00. p must have room for 16 bytes.
void put_guid(std::uint8_t* p, const GUID& g) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(g.data1 >> (8 * i));
    p[4] = static_cast<std::uint8_t>(g.data2);
    p[5] = static_cast<std::uint8_t>(g.data2 >> 8);
    p[6] = static_cast<std::uint8_t>(g.data3);
    p[7] = static_cast<std::uint8_t>(g.data3 >> 8);
    std::memcpy(p + 8, g.data4.data(), 8);
}

}  // namespace

// The family 34 is stored as 22 00 in hex. Bytes 2 and 3 keep the zeros of the initialiser, the VM
// id fills bytes 4 to 19 and the service id bytes 20 to 35.
std::array<std::uint8_t, 36> hvsock_address(const GUID& vm_id, const GUID& service_id) {
    std::array<std::uint8_t, 36> a{};
    a[0] = static_cast<std::uint8_t>(kAfHyperV);
    a[1] = static_cast<std::uint8_t>(kAfHyperV >> 8);
    put_guid(a.data() + 4, vm_id);
    put_guid(a.data() + 20, service_id);
    return a;
}

std::filesystem::path hvsock_path(const GUID& vm_id, const GUID& service_id) {
    auto port = vsock_port_of(service_id);
    if (port) return vsock_socket_path(format_guid(vm_id), *port);
    return host_root() / "vm" / format_guid(vm_id) / "vsock" / format_guid(service_id);
}

HvSocket::HvSocket(int fd) : fd_(fd) {}

// Exchanging in -1 leaves the source without a descriptor, so its destructor cannot close the one
// that moved here.
HvSocket::HvSocket(HvSocket&& o) noexcept
    : fd_(o.fd_.exchange(-1)), listening_(std::move(o.listening_)) {}

// The self check must come before close(), or assigning a socket to itself would close the
// descriptor it is meant to keep.
HvSocket& HvSocket::operator=(HvSocket&& o) noexcept {
    if (this != &o) {
        close();
        fd_ = o.fd_.exchange(-1);
        listening_ = std::move(o.listening_);
    }
    return *this;
}

HvSocket::~HvSocket() { close(); }

void HvSocket::shutdown() { shutdown_socket(fd_); }

void HvSocket::close() {
    if (listening_) {
        // The listening socket file is removed with its owner.
        listening_->shutdown();
        // ListeningSocket was given this same descriptor in hvsock_listen, so here it is only
        // forgotten. Passing it to close_socket as well would give one descriptor two owners.
        fd_ = -1;
        listening_.reset();
        return;
    }
    close_socket(fd_);
}

std::expected<std::size_t, qvproto::IoError> HvSocket::read_some(std::span<std::byte> b) {
    return hvsock_recv(*this, b);
}

std::expected<std::size_t, qvproto::IoError> HvSocket::write_some(std::span<const std::byte> b) {
    return hvsock_send(*this, b);
}

std::expected<HvSocket, qvproto::IoError> hvsock_listen(const GUID& vm_id,
                                                        const GUID& service_id) {
    auto path = hvsock_path(vm_id, service_id);
    // The VM's vsock folder is its launcher's, private and removed with the VM: a VM that is gone
    // has none, and making it again would leave it behind.
    auto fd = listen_unix_in_existing_folder(path, 0600, 2);
    if (!fd) return std::unexpected(socket_error_from_errno(fd.error()));
    // The folder belongs to the ids the VM's guest runs as on the host, which connect only to a
    // socket they may write: the socket is theirs too.
    struct stat folder {};
    if (::stat(path.parent_path().c_str(), &folder) == 0 && ::lchown(path.c_str(), folder.st_uid, folder.st_gid) != 0) {
        // errno is saved first because close and unlink may overwrite it. No object owns the
        // descriptor or the file yet, so both are undone by hand.
        const int error = errno;
        ::close(*fd);
        ::unlink(path.c_str());
        return std::unexpected(socket_error_from_errno(error));
    }
    HvSocket s(*fd);
    s.listening_ = std::make_shared<ListeningSocket>(*fd, path);
    return s;
}

std::expected<HvSocket, qvproto::IoError> hvsock_accept(HvSocket& listening) {
    int fd = listening.native_fd();
    // A default-constructed, closed or moved-from socket has descriptor -1 and is turned away
    // here, before any accept is tried.
    if (fd < 0) return std::unexpected(qvproto::os_error(static_cast<int>(kWsaENotConn),
                                                         "not connected"));
    auto got = accept_unix(fd);
    if (!got) return std::unexpected(socket_error_from_errno(got.error()));
    return HvSocket(*got);
}

std::expected<HvSocket, qvproto::IoError> hvsock_connect(const GUID& vm_id,
                                                         const GUID& service_id,
                                                         std::uint32_t timeout_ms) {
    auto fd = connect_unix(hvsock_path(vm_id, service_id), static_cast<int>(timeout_ms));
    if (!fd) return std::unexpected(socket_error_from_errno(fd.error()));
    return HvSocket(*fd);
}

void set_socket_timeouts(HvSocket& socket, std::uint32_t ms) {
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. A value
    // of 0 gives a zero timeval, which the socket options take as no timeout.
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    ::setsockopt(socket.native_fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(socket.native_fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool hvsock_readable_within(HvSocket& socket, std::uint32_t ms) {
    pollfd waiting{socket.native_fd(), POLLIN, 0};
    if (waiting.fd < 0) return true;  // the read that follows says why
    int ready;
    do {
        ready = ::poll(&waiting, 1, static_cast<int>(ms));
    } while (ready < 0 && errno == EINTR);
    // Only a timeout returns 0. A poll failure counts as readable too, so that the receive which
    // follows reports the error.
    return ready != 0;
}

std::expected<std::size_t, qvproto::IoError> hvsock_recv(HvSocket& socket,
                                                         std::span<std::byte> buffer) {
    auto got = receive_some(socket.native_fd(), buffer, 0x7FFFFFFF);
    if (!got) return std::unexpected(socket_error_from_errno(got.error()));
    return *got;
}

std::expected<std::size_t, qvproto::IoError> hvsock_send(HvSocket& socket,
                                                         std::span<const std::byte> bytes) {
    auto sent = send_some(socket.native_fd(), bytes, 0x7FFFFFFF);
    if (!sent) return std::unexpected(socket_error_from_errno(sent.error()));
    return *sent;
}

}  // namespace qvwin
