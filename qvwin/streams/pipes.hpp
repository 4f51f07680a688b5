// Named pipes of the engine.
//
// Stand-in on this OS: `\\.\pipe\NAME` is the Unix stream socket H/pipe/NAME. One listening
// socket serves every instance of a pipe; a pipe instance is a claim on it, and accepting
// takes the next client from its queue (a client that connected before the wait is simply
// first in the queue). The first-instance rule holds: creating the first instance fails
// with access denied while another server answers on the name; a stale socket file left
// by a dead server is replaced. The security descriptor becomes the socket file's mode:
// SYSTEM and Administrators are root, interactive users are everyone else (0666 when they
// are granted access, 0600 otherwise); only root can create instances, as H/pipe is root's.
// The client's process id and user come from SO_PEERCRED at accept. Flushing before a
// disconnect needs nothing: bytes already sent stay readable after the close.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qvproto/byte_stream.hpp"

namespace qvwin {

struct PipePeer {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

class ListeningSocket;

struct PipeListener {
    std::string name;
    std::filesystem::path socket_path;
    mode_t mode = 0600;  // the security descriptor, as a socket file mode
    bool first = true;
    std::shared_ptr<ListeningSocket> socket;
};

// One pipe instance waiting for a client.
class PipeInstance {
public:
    PipeInstance() = default;
    explicit PipeInstance(std::shared_ptr<ListeningSocket> socket) : socket_(std::move(socket)) {}
    bool valid() const { return socket_ != nullptr; }
    // Wakes an accept blocked on this pipe in another thread (the pipe stops serving).
    void shutdown();
    std::shared_ptr<ListeningSocket> socket() const { return socket_; }

private:
    std::shared_ptr<ListeningSocket> socket_;
};

class PipeConnection final : public qvproto::ByteStream {
public:
    PipeConnection() = default;
    PipeConnection(int fd, bool server_side, std::optional<PipePeer> peer);
    PipeConnection(PipeConnection&& other) noexcept;
    PipeConnection& operator=(PipeConnection&& other) noexcept;
    PipeConnection(const PipeConnection&) = delete;
    PipeConnection& operator=(const PipeConnection&) = delete;
    ~PipeConnection() override;

    std::expected<std::size_t, qvproto::IoError> read_some(std::span<std::byte> buffer) override;
    std::expected<std::size_t, qvproto::IoError> write_some(
        std::span<const std::byte> buffer) override;

    bool valid() const { return fd_.load() >= 0; }
    int native_fd() const { return fd_.load(); }
    bool server_side() const { return server_side_; }
    bool flush_on_close = false;
    // Server side only: who connected.
    const std::optional<PipePeer>& peer() const { return peer_; }
    // Ends both directions so a read blocked in another thread returns.
    void shutdown();
    void close();

private:
    std::atomic<int> fd_{-1};
    bool server_side_ = false;
    std::optional<PipePeer> peer_;
};

std::expected<PipeListener, qvproto::IoError> security_attributes(std::string_view pipe_name,
                                                                  std::string_view sddl);
std::expected<PipeInstance, qvproto::IoError> create_pipe_instance(PipeListener& listener);
std::expected<PipeConnection, qvproto::IoError> accept_pipe_client(PipeInstance instance);
std::expected<PipeConnection, qvproto::IoError> connect_pipe(std::string_view pipe_name,
                                                             std::uint32_t limit_ms);
// The same retries on a socket file outside H/pipe (per-user pipes kept in a private folder).
std::expected<PipeConnection, qvproto::IoError> connect_pipe_socket(const std::filesystem::path& path,
                                                                    std::uint32_t limit_ms);
// 0 is the end of the stream (the other side went away).
std::expected<std::size_t, qvproto::IoError> pipe_read(PipeConnection& conn,
                                                       std::span<std::byte> buffer);
// One read that gives up with ERROR_TIMEOUT (1460) when nothing arrives within the limit.
std::expected<std::size_t, qvproto::IoError> pipe_read_within(PipeConnection& conn, std::span<std::byte> buffer,
                                                              std::chrono::milliseconds limit);
std::expected<std::size_t, qvproto::IoError> pipe_write(PipeConnection& conn,
                                                        std::span<const std::byte> bytes);
void pipe_close(PipeConnection& conn);

// Who serves the pipe, as it stood when it began listening (client side only);
// GetNamedPipeServerProcessId with the server's user beside it.
std::optional<PipePeer> pipe_server_peer(const PipeConnection& conn);
// The pipe client's process id (server side only).
std::optional<std::uint32_t> pipe_client_process_id(const PipeConnection& conn);

// The socket file mode that gives an SDDL text's access; none when the text is not SDDL.
std::optional<mode_t> sddl_socket_mode(std::string_view sddl);

}  // namespace qvwin
