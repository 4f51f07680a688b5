// kestrelvane-hosted-vm: runs one hosted VM for the stand-in Host Compute Service and clears
// up after it. The VM lives while the life pipe (fd 4) is open; when it closes, or on SIGTERM,
// the VM's init is killed, which ends every process of its PID namespace and with them its
// mount namespace; then the VM's loop devices are detached and its folder removed.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "winhost/computecore/hosted_vm/guest_root.hpp"
#include "winhost/computecore/hosted_vm/initrd_unpack.hpp"
#include "winhost/computecore/hosted_vm/launch_args.hpp"
#include "winhost/computecore/hosted_vm/vm_devices.hpp"
#include "winhost/computecore/hosted_vm/vm_folder_cleanup.hpp"

namespace hosted_vm {
namespace {

constexpr int status_fd = 3;
constexpr int life_fd = 4;

void report(const std::string& text) {
    std::string line = text + "\n";
    (void)!write(status_fd, line.data(), line.size());
}

// Owns <vm dir> on the host: on the way out its devices are released and it is removed.
class VmFolder {
public:
    explicit VmFolder(std::string path) : path_(std::move(path)) {}
    VmFolder(const VmFolder&) = delete;
    VmFolder& operator=(const VmFolder&) = delete;
    ~VmFolder() {
        if (devices_) release_vm_devices(path_ + "/dev");
        remove_vm_folder(path_);
    }
    void devices_made() { devices_ = true; }

private:
    std::string path_;
    bool devices_ = false;
};

// COM1: the engine serves the pipe; a VM without a listener writes to nothing, like a
// serial port with nothing attached.
int connect_console(const std::string& socket_path) {
    if (socket_path.empty()) return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket_path.size() >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            shutdown(fd, SHUT_RD);
            return fd;
        }
        close(fd);
        if (std::chrono::steady_clock::now() > deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::expected<void, std::string> prepare_host_side(const LaunchArgs& args, VmFolder& folder) {
    std::string root = args.vm_dir + "/root";
    if (mkdir(root.c_str(), 0755) != 0) return std::unexpected(root + ": " + std::strerror(errno));
    if (auto unpacked = unpack_initrd(args.initrd, root); !unpacked) return unpacked;
    struct stat init {};
    if (stat((root + "/init").c_str(), &init) != 0 || !S_ISREG(init.st_mode) || (init.st_mode & 0111) == 0)
        return std::unexpected("the initrd has no executable /init");
    std::string vsock = args.vm_dir + "/vsock";
    if (mkdir(vsock.c_str(), 0700) != 0) return std::unexpected(vsock + ": " + std::strerror(errno));
    std::string plan9 = args.vm_dir + "/plan9";
    if (mkdir(plan9.c_str(), 0755) != 0) return std::unexpected(plan9 + ": " + std::strerror(errno));
    for (const Share& share : args.shares) {
        if (symlink(share.folder.c_str(), (plan9 + "/" + share.name).c_str()) != 0)
            return std::unexpected("Plan9 share " + share.name + ": " + std::strerror(errno));
    }
    if (auto devices = make_vm_devices(args.vm_dir + "/dev"); !devices) return devices;
    folder.devices_made();
    return {};
}

// Waits for the guest's exec: the pipe closes empty on success, or carries the reason.
std::string guest_start_error(int ready_fd) {
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = read(ready_fd, buffer, sizeof buffer)) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

void hold_vm(pid_t init, int stop_signals) {
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, init, 0));
    pollfd fds[3] = {{life_fd, POLLIN, 0}, {stop_signals, POLLIN, 0}, {pidfd, POLLIN, 0}};
    for (;;) {
        int n = poll(fds, pidfd >= 0 ? 3 : 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || fds[0].revents != 0 || fds[1].revents != 0) {
            kill(init, SIGKILL);
            break;
        }
        if (fds[2].revents != 0) break;
    }
    // init is pid 1 of the namespace: once it is reaped, every process of the VM is gone.
    while (waitpid(init, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (pidfd >= 0) close(pidfd);
}

int run(int argc, char** argv) {
    fcntl(status_fd, F_SETFD, FD_CLOEXEC);
    fcntl(life_fd, F_SETFD, FD_CLOEXEC);
    auto args = parse_launch_args(argc, argv);
    if (!args) {
        report("usage: kestrelvane-hosted-vm --vm-dir DIR --initrd FILE --cmdline TEXT --console SOCKET "
               "[--share NAME FOLDER ro|rw]...");
        return 64;
    }

    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGHUP);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    int stop_signals = signalfd(-1, &stop, SFD_CLOEXEC);

    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(args->vm_dir).parent_path(), ec);
    if (mkdir(args->vm_dir.c_str(), 0755) != 0) {
        report(args->vm_dir + ": " + std::strerror(errno));
        return 1;
    }
    VmFolder folder(args->vm_dir);
    if (auto prepared = prepare_host_side(*args, folder); !prepared) {
        report(prepared.error());
        return 1;
    }

    int console = connect_console(args->console);
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || unshare(CLONE_NEWPID) != 0) {
        report(std::string("cannot make the VM's namespaces: ") + std::strerror(errno));
        return 1;
    }
    pid_t init = fork();
    if (init < 0) {
        report(std::string("fork: ") + std::strerror(errno));
        return 1;
    }
    if (init == 0) {
        close(ready[0]);
        // getppid() reads 0 across the PID namespace, so the parent cannot be checked here.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        enter_guest(*args, console, ready[1]);
    }
    close(ready[1]);
    if (console >= 0) close(console);
    std::string failure = guest_start_error(ready[0]);
    close(ready[0]);
    if (!failure.empty()) {
        while (waitpid(init, nullptr, 0) < 0 && errno == EINTR) {
        }
        report("the hosted VM did not start: " + failure);
        return 1;
    }
    report("ok");
    close(status_fd);
    hold_vm(init, stop_signals);
    return 0;
}

}  // namespace
}  // namespace hosted_vm

int main(int argc, char** argv) { return hosted_vm::run(argc, argv); }

// After the VM's init is gone this process cannot make children in its PID namespace, which
// the leak checker needs at exit; the launcher's few allocations all live until exit anyway.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
