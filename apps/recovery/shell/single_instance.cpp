#include "apps/recovery/shell/single_instance.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "qvwin/base/fd.hpp"

namespace apps {

namespace {

constexpr int kReadTimeoutSeconds = 2;

// The folder must be ours and closed to everyone else, or a squatter could answer for us.
bool private_folder(const std::filesystem::path& folder) {
    struct stat info {};
    return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
           info.st_uid == ::getuid() && (info.st_mode & 077) == 0;
}

std::optional<sockaddr_un> address_of(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof address.sun_path) return std::nullopt;
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    return address;
}

bool peer_is_us(int fd) {
    ucred cred{};
    socklen_t length = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 &&
           length >= sizeof cred && cred.uid == ::getuid();
}

void set_read_timeout(int fd) {
    timeval timeout{kReadTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

// One line without its "\n", up to 8 KiB; nothing on a time-out or error.
std::optional<std::string> read_line(int fd) {
    std::string line;
    char c = 0;
    while (line.size() < 8192) {
        ssize_t got = ::read(fd, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0 || c == '\n') return line;
        line.push_back(c);
    }
    return line;
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t put = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

qvwin::Fd connect_to(const sockaddr_un& address) {
    qvwin::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return {};
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return {};
    return fd;
}

qvwin::Fd bind_listener(const sockaddr_un& address) {
    qvwin::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return {};
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), 8) != 0)
        return {};
    return fd;
}

void serve(qvwin::Fd listener, std::function<void()> on_show) {
    for (;;) {
        qvwin::Fd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        if (!peer_is_us(client.get())) continue;
        set_read_timeout(client.get());
        std::optional<std::string> line = read_line(client.get());
        if (line && *line == "show") {
            write_all(client.get(), "ok\n");
            on_show();
        }
    }
}

}  // namespace

std::optional<std::filesystem::path> instance_socket_path(std::string_view app_id) {
    std::filesystem::path folder;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime) {
        folder = runtime;
    } else {
        folder = "/tmp/kestrelvane-" + std::to_string(::getuid());
        ::mkdir(folder.c_str(), 0700);
    }
    if (!private_folder(folder)) return std::nullopt;
    return folder / ("kestrelvane-app-" + std::string(app_id));
}

bool notify_running_instance(std::string_view app_id, std::string_view message) {
    std::optional<std::filesystem::path> path = instance_socket_path(app_id);
    if (!path) return false;
    std::optional<sockaddr_un> address = address_of(*path);
    if (!address) return false;
    qvwin::Fd fd = connect_to(*address);
    if (!fd || !peer_is_us(fd.get())) return false;
    set_read_timeout(fd.get());
    if (!write_all(fd.get(), std::string(message) + "\n")) return false;
    std::optional<std::string> answer = read_line(fd.get());
    return answer && *answer == "ok";
}

bool start_instance_server(std::string_view app_id, std::function<void()> on_show) {
    std::optional<std::filesystem::path> path = instance_socket_path(app_id);
    if (!path) return false;
    std::optional<sockaddr_un> address = address_of(*path);
    if (!address) return false;
    qvwin::Fd listener = bind_listener(*address);
    if (!listener && errno == EADDRINUSE) {
        // Left behind by an instance that died: nobody accepts on it any more.
        struct stat info {};
        if (connect_to(*address) || ::lstat(path->c_str(), &info) != 0 || !S_ISSOCK(info.st_mode))
            return false;
        ::unlink(path->c_str());
        listener = bind_listener(*address);
    }
    if (!listener) return false;
    std::thread(serve, std::move(listener), std::move(on_show)).detach();
    return true;
}

}  // namespace apps
