// Unix stream sockets under the host root: the common ground of pipes and Hyper-V sockets.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <expected>
#include <filesystem>

namespace qvwin {

// Results are errno values; callers map them to Windows or Winsock numbers.
using SysResult = std::expected<int, int>;

// Binds and listens on path. A socket file that still answers is left alone (EADDRINUSE);
// one that nobody answers on is stale and replaced.
SysResult listen_unix(const std::filesystem::path& path, mode_t mode, int backlog);
// Connects; timeout_ms < 0 waits as long as the system does.
SysResult connect_unix(const std::filesystem::path& path, int timeout_ms);
// accept that retries interruptions; the accepted socket is close-on-exec.
SysResult accept_unix(int listen_fd);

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
