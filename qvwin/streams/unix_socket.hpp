// Unix stream sockets under the host root: the common ground of pipes and Hyper-V sockets.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>

namespace qvwin {

// Results are errno values; callers map them to Windows or Winsock numbers.
using SysResult = std::expected<int, int>;

// Binds and listens on path, making its folder first when there is none. A socket file that
// still answers is left alone (EADDRINUSE); one that nobody answers on is stale and replaced.
SysResult listen_unix(const std::filesystem::path& path, mode_t mode, int backlog);
// As listen_unix, in a folder someone else made and owns: ENOENT when it is not there.
SysResult listen_unix_in_existing_folder(const std::filesystem::path& path, mode_t mode, int backlog);
// Connects; timeout_ms < 0 waits as long as the system does.
SysResult connect_unix(const std::filesystem::path& path, int timeout_ms);
// accept that retries interruptions; the accepted socket is close-on-exec.
SysResult accept_unix(int listen_fd);

// One recv or send of at most cap bytes, retrying interruptions; errors are errno values.
// Sending never raises SIGPIPE.
std::expected<std::size_t, int> receive_some(int fd, std::span<std::byte> buffer, std::size_t cap);
std::expected<std::size_t, int> send_some(int fd, std::span<const std::byte> bytes, std::size_t cap);
// Shuts down both ways the socket fd holds, if any; the descriptor stays open.
void shutdown_socket(const std::atomic<int>& fd);
// Takes the socket out of fd, shuts it down and closes it.
void close_socket(std::atomic<int>& fd);

// Owns a listening socket file and removes it when the last user lets go.
class ListeningSocket {
public:
    ListeningSocket(int fd, std::filesystem::path path);
    ~ListeningSocket();
    ListeningSocket(const ListeningSocket&) = delete;
    ListeningSocket& operator=(const ListeningSocket&) = delete;
    int fd() const { return fd_.load(); }
    // Wakes every accept blocked on the socket; later accepts fail.
    void shutdown();

private:
    std::atomic<int> fd_;
    std::filesystem::path path_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

}  // namespace qvwin
