/*
 * Listens on a per-application Unix socket and calls on_show_ when a later start of the program
 * asks for the window. start checks the folder and the socket name before it builds the object,
 * whose constructor launches the thread running serve. That thread handles one client at a time:
 * check the user, read a line, answer, close. stop and serve share leaving_, which tells a
 * deliberate shutdown from an accept error and keeps late clients unanswered.
 */
#include "apps/recovery/shell/single_instance.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "apps/common/desktop/instance_line.hpp"
#include "apps/common/desktop/instance_pipe.hpp"
#include "qvwin/streams/unix_socket.hpp"

namespace apps {

namespace {

// The folder must be ours and closed to everyone else, or a squatter could answer for us.
bool private_folder(const std::filesystem::path& folder) {
    // lstat does not follow links, so a symbolic link to a folder is refused too. The mask demands
    // no rights for group and others: 0700 passes, 0750 leaves 050 and fails.
    struct stat info {};
    return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
           info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

// The kernel supplies the user id, not the client; a failed or short answer counts as a stranger.
bool peer_is_us(int fd) {
    ucred cred{};
    socklen_t length = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 &&
           length >= sizeof cred && cred.uid == ::geteuid();
}

// Clients are served one by one, so without these limits a silent one would block the others and
// the join in stop. The microsecond part has to stay below a million: 1.5 seconds becomes 1 and
// 500000.
void limit_waits(int fd) {
    const auto limit = std::chrono::duration_cast<std::chrono::microseconds>(kInstanceReplyLimit);
    timeval timeout{static_cast<time_t>(limit.count() / 1000000),
                    static_cast<suseconds_t>(limit.count() % 1000000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

// The bytes of one line, "\n" included, or up to the end of the stream; reading stops at the
// limit. Nothing on a time-out or an error.
std::optional<std::string> read_line(int fd) {
    std::string received;
    char c = 0;
    while (received.size() < kInstanceLineLimit) {
        ssize_t got = ::read(fd, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        received.push_back(c);
        if (c == '\n') break;
    }
    return received;
}

}  // namespace

InstanceServer::InstanceServer(std::unique_ptr<qvwin::ListeningSocket> socket,
                               std::function<void()> on_show)
    : socket_(std::move(socket)), on_show_(std::move(on_show)) {
    // Started in the body, once the members that serve uses are initialised.
    thread_ = std::thread([this] { serve(); });
}

InstanceServer::~InstanceServer() { stop(); }

std::unique_ptr<InstanceServer> InstanceServer::start(std::string_view app_id,
                                                      std::function<void()> on_show) {
    const std::filesystem::path folder = instance_runtime_folder();
    std::error_code ec;
    // The umask may leave a new folder at 0755, which private_folder would refuse, hence the
    // chmod. A folder that already exists keeps its mode and is judged as it is.
    if (!std::filesystem::exists(folder, ec)) {
        std::filesystem::create_directories(folder, ec);
        ::chmod(folder.c_str(), 0700);
    }
    if (!private_folder(folder)) return nullptr;
    const std::filesystem::path path = instance_socket_path(app_id);
    // Something that is not a socket holds the name: it is not ours to remove.
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && !S_ISSOCK(info.st_mode)) return nullptr;
    qvwin::SysResult fd = qvwin::listen_unix(path, 0600, 8);
    if (!fd) return nullptr;
    return std::unique_ptr<InstanceServer>(new InstanceServer(
        std::make_unique<qvwin::ListeningSocket>(*fd, path), std::move(on_show)));
}

// The flag is set before the shutdown, so that serve sees it when accept fails. The socket is
// released only after the join because serve still reads its descriptor. Never call this from
// on_show_, which runs on the thread being joined; a repeated call finds nothing left to do.
void InstanceServer::stop() {
    leaving_.store(true);
    if (socket_) socket_->shutdown();
    if (thread_.joinable()) thread_.join();
    socket_.reset();
}

void InstanceServer::serve() {
    for (;;) {
        qvwin::SysResult accepted = qvwin::accept_unix(socket_->fd());
        if (!accepted) {
            if (leaving_.load()) return;
            // This client gave up before it was accepted, which says nothing about the listening
            // socket.
            if (accepted.error() == ECONNABORTED) continue;
            return;
        }
        const int client = *accepted;
        if (!leaving_.load() && peer_is_us(client)) {
            limit_waits(client);
            std::optional<std::string> received = read_line(client);
            std::optional<std::string> message =
                received ? instance_message(*received) : std::nullopt;
            // leaving_ is read again because stop may have begun while the line was awaited.
            // MSG_NOSIGNAL keeps a client that hung up from ending the program with SIGPIPE, and
            // the window is still shown.
            if (message && instance_message_answered(*message) && !leaving_.load()) {
                (void)::send(client, "ok\n", 3, MSG_NOSIGNAL);
                on_show_();
            }
        }
        ::close(client);
    }
}

}  // namespace apps
