// Test support: a socket served by another user (nobody), to check that a client does not
// believe it. Needs root; the child is killed and reaped when the object goes.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace apps::testing {

class OtherUserSocket {
  public:
    // Listens on path as nobody; each client's first line is answered "ok".
    explicit OtherUserSocket(const std::filesystem::path& path) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        child_ = ::fork();
        if (child_ == 0) serve(path, ready[1]);
        char r = 0;
        ready_ = ::read(ready[0], &r, 1) == 1;
        ::close(ready[0]);
        ::close(ready[1]);
    }
    ~OtherUserSocket() {
        if (child_ > 0) {
            ::kill(child_, SIGKILL);
            ::waitpid(child_, nullptr, 0);
        }
    }
    OtherUserSocket(const OtherUserSocket&) = delete;
    OtherUserSocket& operator=(const OtherUserSocket&) = delete;
    bool ready() const { return ready_; }

  private:
    [[noreturn]] static void serve(const std::filesystem::path& path, int ready) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        // Bound as root, listening as nobody: the peer credentials are the listener's.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(1);
        ::chmod(path.c_str(), 0666);
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(1);
        if (::listen(fd, 4) != 0) ::_exit(1);
        (void)!::write(ready, "r", 1);
        for (;;) {
            int client = ::accept(fd, nullptr, nullptr);
            char c;
            while (::read(client, &c, 1) == 1 && c != '\n') {
            }
            (void)!::write(client, "ok\n", 3);
        }
    }

    pid_t child_ = -1;
    bool ready_ = false;
};

}  // namespace apps::testing
