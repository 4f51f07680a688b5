// The hosted-VM launcher's abort of its VM's FUSE connections, with real FUSE connections: the
// launcher runs in a child of the test with a PID namespace for its "VM", whose one process
// holds a FUSE mount in a mount namespace of its own. Connection numbers are reused at once by
// the next mount anywhere on the machine, so a number the launcher noted can name another VM's
// connection by the time it aborts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "winhost/computecore/hosted_vm/fuse_connections.hpp"

namespace {

constexpr const char* control_root = "/sys/fs/fuse/connections";
constexpr const char* vm_mount_point = "/mnt";
constexpr int kReplyTimeoutMs = 60000;

bool send_all(int fd, const void* data, std::size_t size) {
    return send(fd, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

template <typename T>
std::optional<T> receive(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kReplyTimeoutMs) != 1) return std::nullopt;
    T value{};
    if (recv(fd, &value, sizeof value, MSG_WAITALL) != static_cast<ssize_t>(sizeof value)) return std::nullopt;
    return value;
}

// An aborted connection answers its server's reads with ENODEV; a live one has nothing more to
// read once its INIT request is taken.
bool connection_aborted(int fuse_fd) {
    std::vector<char> buffer(1 << 21);
    while (read(fuse_fd, buffer.data(), buffer.size()) >= 0) {
    }
    return errno == ENODEV;
}

unsigned connection_number_of(int fd, const char* path, int flags) {
    struct statx info {};
    // No request reaches the connection: its server never answers.
    if (statx(fd, path, flags | AT_STATX_DONT_SYNC, STATX_INO, &info) != 0) return 0;
    return (info.stx_dev_major << 20) | info.stx_dev_minor;
}

// A FUSE connection of this process that no mount table shows: its mount is attached nowhere
// and lives as long as this object, as another VM's file does after a lazy unmount while a
// loop device still writes to it.
class HiddenFuseConnection {
public:
    HiddenFuseConnection() {
        fuse_ = open("/dev/fuse", O_RDWR | O_NONBLOCK | O_CLOEXEC);
        int context = fsopen("fuse", FSOPEN_CLOEXEC);
        if (fuse_ < 0 || context < 0) {
            if (context >= 0) close(context);
            return;
        }
        const std::string fd_text = std::to_string(fuse_);
        const bool configured =
            fsconfig(context, FSCONFIG_SET_STRING, "fd", fd_text.c_str(), 0) == 0 &&
            fsconfig(context, FSCONFIG_SET_STRING, "rootmode", "40000", 0) == 0 &&
            fsconfig(context, FSCONFIG_SET_STRING, "user_id", "0", 0) == 0 &&
            fsconfig(context, FSCONFIG_SET_STRING, "group_id", "0", 0) == 0 &&
            fsconfig(context, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0;
        if (configured) mount_ = fsmount(context, FSMOUNT_CLOEXEC, 0);
        close(context);
        if (mount_ >= 0) number_ = connection_number_of(mount_, "", AT_EMPTY_PATH);
    }
    HiddenFuseConnection(HiddenFuseConnection&& other) noexcept
        : fuse_(std::exchange(other.fuse_, -1)), mount_(std::exchange(other.mount_, -1)), number_(other.number_) {}
    HiddenFuseConnection& operator=(HiddenFuseConnection&&) = delete;
    ~HiddenFuseConnection() {
        if (mount_ >= 0) close(mount_);
        if (fuse_ >= 0) close(fuse_);
    }

    bool ok() const { return number_ != 0; }
    unsigned number() const { return number_; }
    bool aborted() const { return connection_aborted(fuse_); }

private:
    int fuse_ = -1;
    int mount_ = -1;
    unsigned number_ = 0;
};

// A hidden connection with the given number, taken as soon as it is free; none when another
// mount on the machine took the number first. Numbers are handed out lowest first, so the
// lower free ones are held until the wanted one comes.
std::optional<HiddenFuseConnection> hidden_connection_numbered(unsigned wanted) {
    std::vector<HiddenFuseConnection> lower;
    for (;;) {
        HiddenFuseConnection connection;
        if (!connection.ok() || connection.number() > wanted) return std::nullopt;
        if (connection.number() == wanted) return connection;
        lower.push_back(std::move(connection));
    }
}

// The VM's one process: mounts a FUSE file system in its own mount namespace, sends its
// connection number, then answers 'c' (is the connection aborted?) and 'u' (unmount it).
[[noreturn]] void run_vm_process(int channel) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int fuse = open("/dev/fuse", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    const std::string options = "fd=" + std::to_string(fuse) + ",rootmode=40000,user_id=0,group_id=0";
    unsigned number = 0;
    if (fuse >= 0 && unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        mount("kvtest", vm_mount_point, "fuse", MS_NOSUID | MS_NODEV, options.c_str()) == 0)
        number = connection_number_of(AT_FDCWD, vm_mount_point, AT_SYMLINK_NOFOLLOW);
    send_all(channel, &number, sizeof number);
    while (auto command = receive<char>(channel)) {
        if (*command == 'c') {
            const char aborted = connection_aborted(fuse) ? 'y' : 'n';
            send_all(channel, &aborted, 1);
        } else if (*command == 'u') {
            // Unmounted here, so the number is free once the answer is sent.
            const char done = umount2(vm_mount_point, 0) == 0 ? 'k' : 'f';
            send_all(channel, &done, 1);
        }
    }
    _exit(0);
}

// The launcher: 'n' notes, 'a' aborts, 'c' and 'u' go to the VM's process. Without
// `host_control` the host's control file system is out of its sight and it mounts its own.
[[noreturn]] void run_launcher(int channel, bool host_control) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        _exit(1);
    if (!host_control) umount2(control_root, MNT_DETACH);
    int vm[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, vm) != 0) _exit(1);
    pid_t vm_process = fork();
    if (vm_process < 0) _exit(1);
    if (vm_process == 0) {
        close(vm[0]);
        run_vm_process(vm[1]);
    }
    close(vm[1]);
    hosted_vm::VmFuseConnections connections("", vm_process);
    auto number = receive<unsigned>(vm[0]);
    if (!number || !send_all(channel, &*number, sizeof *number)) _exit(1);
    while (auto command = receive<char>(channel)) {
        if (*command == 'n' || *command == 'a') {
            if (*command == 'n') connections.note();
            else connections.abort();
            if (!send_all(channel, "k", 1)) break;
            continue;
        }
        auto answer = send_all(vm[0], &*command, 1) ? receive<char>(vm[0]) : std::nullopt;
        if (!answer || !send_all(channel, &*answer, 1)) break;
    }
    close(vm[0]);
    kill(vm_process, SIGKILL);
    waitpid(vm_process, nullptr, 0);
    _exit(0);
}

// The launcher child as the test drives it; it ends with its VM when the test is done.
class Launcher {
public:
    explicit Launcher(bool host_control) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(pair[0]);
            run_launcher(pair[1], host_control);
        }
        close(pair[1]);
        channel_ = pair[0];
        if (pid_ > 0) vm_connection_ = receive<unsigned>(channel_).value_or(0);
    }
    Launcher(const Launcher&) = delete;
    Launcher& operator=(const Launcher&) = delete;
    ~Launcher() {
        if (channel_ >= 0) close(channel_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // The number of the VM's FUSE connection; 0 when the VM could not mount it.
    unsigned vm_connection() const { return vm_connection_; }
    // Sends a command and returns the answer ('k' when done); 0 when the launcher is gone.
    char ask(char command) {
        if (!send_all(channel_, &command, 1)) return 0;
        return receive<char>(channel_).value_or(0);
    }

private:
    int channel_ = -1;
    pid_t pid_ = -1;
    unsigned vm_connection_ = 0;
};

std::string why_fuse_cannot_run() {
    if (geteuid() != 0) return "needs root";
    if (access("/dev/fuse", R_OK | W_OK) != 0) return "needs /dev/fuse";
    HiddenFuseConnection probe;
    if (!probe.ok()) return std::string("cannot mount a FUSE file system here: ") + std::strerror(errno);
    return "";
}

class FuseConnectionAbort : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (auto why = why_fuse_cannot_run(); !why.empty()) GTEST_SKIP() << why;
    }
};

TEST_P(FuseConnectionAbort, TheVmsOwnConnectionIsAborted) {
    Launcher launcher(GetParam());
    ASSERT_NE(launcher.vm_connection(), 0u) << "the VM's FUSE mount failed";
    ASSERT_EQ(launcher.ask('n'), 'k');
    EXPECT_EQ(launcher.ask('c'), 'n');
    ASSERT_EQ(launcher.ask('a'), 'k');
    EXPECT_EQ(launcher.ask('c'), 'y');
}

// The VM's connection is noted, then ends while the VM runs on; a new connection elsewhere
// takes its number, hidden from every mount table. The launcher's abort must leave it alone.
TEST_P(FuseConnectionAbort, ANewConnectionWithANotedNumberIsLeftAlone) {
    // Another mount on the machine may take the freed number first; the case is then set up again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        Launcher launcher(GetParam());
        const unsigned number = launcher.vm_connection();
        ASSERT_NE(number, 0u) << "the VM's FUSE mount failed";
        ASSERT_EQ(launcher.ask('n'), 'k');
        ASSERT_EQ(launcher.ask('u'), 'k');
        auto other = hidden_connection_numbered(number);
        if (!other) continue;
        ASSERT_EQ(launcher.ask('a'), 'k');
        EXPECT_FALSE(other->aborted()) << "connection " << number << " of another owner was aborted";
        return;
    }
    FAIL() << "the freed connection number was taken by other mounts every time";
}

INSTANTIATE_TEST_SUITE_P(ControlFileSystem, FuseConnectionAbort, ::testing::Values(true, false),
                         [](const auto& row) { return row.param ? "TheHosts" : "ItsOwn"; });

}  // namespace
