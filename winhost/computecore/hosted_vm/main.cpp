// kestrelvane-hosted-vm: runs one hosted VM for the stand-in Host Compute Service and clears
// up after it. The VM's processes run in control groups of its own (vm_cgroups.hpp). The VM
// lives while the life pipe (fd 4) is open; when it closes, or on SIGTERM, the VM's init is
// killed, which ends every process of its PID namespace and with them its mount namespace; then
// the VM's loop devices are detached (and those the kernel added for it removed) and its folder
// removed.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qvwin/compute/vm_folder_hold.hpp"
#include "qvwin/compute/vm_fuse_record.hpp"
#include "winhost/computecore/hosted_vm/console_relay.hpp"
#include "winhost/computecore/hosted_vm/file_call_supervisor.hpp"
#include "winhost/computecore/hosted_vm/fuse_connections.hpp"
#include "winhost/computecore/hosted_vm/guest_call_record.hpp"
#include "winhost/computecore/hosted_vm/guest_ids.hpp"
#include "winhost/computecore/hosted_vm/guest_loop_devices.hpp"
#include "winhost/computecore/hosted_vm/guest_root.hpp"
#include "winhost/computecore/hosted_vm/initrd_unpack.hpp"
#include "winhost/computecore/hosted_vm/launch_args.hpp"
#include "winhost/computecore/hosted_vm/read_only_files.hpp"
#include "winhost/computecore/hosted_vm/share_trees.hpp"
#include "winhost/computecore/hosted_vm/stop_signals.hpp"
#include "winhost/computecore/hosted_vm/test_gate.hpp"
#include "winhost/computecore/hosted_vm/vm_cgroups.hpp"
#include "winhost/computecore/hosted_vm/vm_devices.hpp"
#include "winhost/computecore/hosted_vm/vm_folder_cleanup.hpp"
#include "winhost/computecore/hosted_vm/vm_look.hpp"

namespace hosted_vm {
namespace {

constexpr int status_fd = 3;
constexpr int life_fd = 4;
// How often the VM's FUSE connections are noted while it runs.
constexpr int kFuseNoteIntervalMs = 1000;

void report(const std::string& text) {
    std::string line = text + "\n";
    (void)!write(status_fd, line.data(), line.size());
}

// Owns <vm dir> on the host: on the way out its devices are released, then it is removed.
class VmFolderWithDevices : public VmFolder {
public:
    using VmFolder::VmFolder;
    VmFolderWithDevices(const VmFolderWithDevices&) = delete;
    VmFolderWithDevices& operator=(const VmFolderWithDevices&) = delete;
    ~VmFolderWithDevices() {
        if (!devices_) return;
        release_vm_devices(path());
        remove_added_loops(path());
    }
    void devices_made() { devices_ = true; }

private:
    bool devices_ = false;
};

// What the guest's root makes and uses there on the host: its socket folder, its /dev (where the
// launcher makes its disks' nodes for it) and the loop control device.
std::expected<void, std::string> give_to_guest_root(const std::string& vm_dir, uid_t root) {
    for (const std::string& path : {vm_dir + "/vsock", vm_dir + "/dev", vm_dir + "/dev/loop-control"})
        if (lchown(path.c_str(), root, root) != 0 && errno != ENOENT)
            return std::unexpected(path + ": " + std::strerror(errno));
    return {};
}

std::expected<void, std::string> prepare_host_side(const LaunchArgs& args,
                                                   VmFolderWithDevices& folder, ShareTrees& shares,
                                                   ImmutableFiles& immutable, const GuestIds& ids) {
    std::string root = args.vm_dir + "/root";
    if (mkdir(root.c_str(), 0755) != 0) return std::unexpected(root + ": " + std::strerror(errno));
    if (auto unpacked = unpack_initrd(args.initrd, root, ids.root()); !unpacked) return unpacked;
    struct stat init {};
    if (stat((root + "/init").c_str(), &init) != 0 || !S_ISREG(init.st_mode) || (init.st_mode & 0111) == 0)
        return std::unexpected("the initrd has no executable /init");
    std::string vsock = args.vm_dir + "/vsock";
    if (mkdir(vsock.c_str(), 0700) != 0) return std::unexpected(vsock + ": " + std::strerror(errno));
    if (auto made = shares.make(args.shares, ids.root(), ids.root()); !made) return made;
    for (std::size_t i = 0; i < args.shares.size(); ++i)
        if (auto marked = immutable.mark(shares.tree(i), args.shares[i].folder, args.shares[i].read_only_files); !marked)
            return std::unexpected("Plan9 share " + args.shares[i].name + ": " + marked.error());
    if (auto devices = make_vm_devices(args.vm_dir + "/dev"); !devices) return devices;
    folder.devices_made();
    return give_to_guest_root(args.vm_dir, ids.root());
}

// The guest's user namespace made (it says so over `socket`): its ids are mapped, and it is told
// to go on. A guest that failed before says nothing, and its reason comes on the ready pipe.
void map_guest_ids(int socket, pid_t init, const GuestIds& ids, const VmCgroups& groups) {
    char made = 0;
    ssize_t n;
    while ((n = read(socket, &made, 1)) < 0 && errno == EINTR) {
    }
    if (n != 1) return;
    auto entered = groups.enter(init);
    if (!entered) report(entered.error());
    char mapped = entered && ids.map(init) ? '1' : '0';
    (void)!write(socket, &mapped, 1);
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

// The host end of each Plan9 share's vsock port: the guest's share helper connects there before
// it mounts; the share itself is in place already, so a connection is let go at once. The
// sockets are the guest root's, which may connect only to what it may write.
std::vector<int> serve_share_ports(const LaunchArgs& args, uid_t guest_root) {
    std::vector<int> listeners;
    for (const Share& share : args.shares) {
        const std::string path = args.vm_dir + "/vsock/" + std::to_string(share.port);
        int fd = listen_at(path);
        if (fd >= 0 && lchown(path.c_str(), guest_root, guest_root) == 0) listeners.push_back(fd);
        else if (fd >= 0) close(fd);
    }
    return listeners;
}

// Whether the process whose /proc/<pid>/stat is open as `stat` has ended its main thread (a
// zombie, or gone). It is this launcher's child, not yet waited for: its number is still its own.
bool main_thread_ended(int stat) {
    char text[512];
    const ssize_t n = stat >= 0 ? pread(stat, text, sizeof text - 1, 0) : -1;
    if (n <= 0) return stat >= 0;
    text[n] = 0;
    const char* name_end = std::strrchr(text, ')');
    return name_end != nullptr && name_end[1] == ' ' && (name_end[2] == 'Z' || name_end[2] == 'X');
}

// Waits until init is gone. init of a PID namespace ends only after every process of it: one
// waiting in the kernel on a FUSE connection of the VM that was not aborted yet (its mount came
// or went just then) is let go by aborting again what the remaining processes and loop devices
// show.
void wait_for_init(pid_t init, int pidfd, VmFuseConnections& fuse_connections) {
    for (;;) {
        pollfd p{pidfd, POLLIN, 0};
        int n = pidfd >= 0 ? poll(&p, 1, kFuseNoteIntervalMs) : 1;
        if (n < 0 && errno == EINTR) continue;
        if (n != 0) break;
        // What was noted first: looking at loop devices may wait on a connection not aborted yet.
        fuse_connections.abort_without_waiting();
        fuse_connections.abort();
    }
    while (waitpid(init, nullptr, 0) < 0 && errno == EINTR) {
    }
}

void hold_vm(pid_t init, int stop_signals, ConsoleRelay* console,
             const std::vector<int>& share_ports, const std::string& vm_dir, VmLook& look, GuestLoopDevices& loops) {
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, init, 0));
    // init's own state: its main thread may end while other threads of it still wait in the kernel
    // (in fsync on a loop device over its own FUSE file), and then neither its pidfd nor a wait
    // tells of its end, which never comes by itself.
    const std::string init_stat = "/proc/" + std::to_string(init) + "/stat";
    int init_state = open(init_stat.c_str(), O_RDONLY | O_CLOEXEC);
    // Readable (POLLPRI) whenever the guest's mount table changes: a FUSE mount is noted at
    // once, not only at the next interval.
    const std::string mount_table = "/proc/" + std::to_string(init) + "/mountinfo";
    int mounts = open(mount_table.c_str(), O_RDONLY | O_CLOEXEC);
    VmFuseConnections fuse_connections(vm_dir + "/dev", init, vm_dir);
    look.watch(fuse_connections);
    auto next_loop_look = std::chrono::steady_clock::now();
    for (;;) {
        if (main_thread_ended(init_state)) break;
        std::vector<pollfd> fds = {{life_fd, POLLIN, 0}, {stop_signals, POLLIN, 0}, {pidfd, POLLIN, 0},
                                   {console ? console->listener() : -1, POLLIN, 0},
                                   {console ? console->output() : -1, POLLIN, 0}, {mounts, POLLPRI, 0}};
        for (int port : share_ports) fds.push_back({port, POLLIN, 0});
        int n = poll(fds.data(), fds.size(), kFuseNoteIntervalMs);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || fds[0].revents != 0 || fds[1].revents != 0) {
            // Requests to the VM's own FUSE servers would keep tasks of it waiting in the kernel.
            fuse_connections.abort_without_waiting();
            kill(init, SIGKILL);
            break;
        }
        if (fds[3].revents != 0) console->accept_reader();
        if (fds[4].revents != 0) console->pump();
        for (std::size_t i = 6; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            int connection = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0) close(connection);
        }
        if (fds[5].revents != 0) look.look_again();
        // The VM's bindings that cleared themselves go as they would on the guest's own kernel,
        // at most a look later.
        if (const auto now = std::chrono::steady_clock::now(); now >= next_loop_look) {
            loops.let_go_unused(init);
            next_loop_look = now + std::chrono::milliseconds(kFuseNoteIntervalMs);
        }
        if (pidfd >= 0 && fds[2].revents != 0) break;
    }
    if (mounts >= 0) close(mounts);
    if (init_state >= 0) close(init_state);
    if (console) console->hand_over(kConsoleHandOverMs);
    // A guest that ended on its own: what is left of it may wait on its dead FUSE servers.
    fuse_connections.abort_without_waiting();
    look.stop();
    fuse_connections.abort();
    wait_for_init(init, pidfd, fuse_connections);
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

    int stop_signals = block_stop_signals();

    VmFolderWithDevices folder(args->vm_dir);
    if (std::string failed = folder.make(); !failed.empty()) {
        report(failed);
        return 1;
    }
    GuestIds ids;
    if (auto taken = ids.take(); !taken) {
        report(taken.error());
        return 1;
    }
    VmCgroups groups;
    if (auto made = groups.make(ids.slot(), vm_memory_bytes(*args)); !made) {
        report(made.error());
        return 1;
    }
    if (const std::string missing = groups.missing(); !missing.empty())
        std::fprintf(stderr,
                     "hosted VM: the kernel has no cgroup v1 %s controller: the launcher's checks alone judge them\n",
                     missing.c_str());
    GuestLoopDevices loops(args->vm_dir, groups);
    ShareTrees shares;
    ImmutableFiles immutable(args->vm_dir);
    if (auto prepared = prepare_host_side(*args, folder, shares, immutable, ids); !prepared) {
        report(prepared.error());
        return 1;
    }

    const std::vector<int> share_ports = serve_share_ports(*args, ids.root());
    std::unique_ptr<ConsoleRelay> console;
    int guest_output = -1;
    if (int listener = serve_console(args->console); listener >= 0) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(listener);
            report(std::string("console pipe: ") + std::strerror(errno));
            return 1;
        }
        console = std::make_unique<ConsoleRelay>(listener, out[0]);
        guest_output = out[1];
    }
    int ready[2];
    int supervision[2];
    int user_ids[2];
    if (pipe2(ready, O_CLOEXEC) != 0 ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, supervision) != 0 ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, user_ids) != 0) {
        report(std::string("cannot make the VM's namespaces: ") + std::strerror(errno));
        return 1;
    }
    // Before the guest's filter is made from it.
    load_guest_call_record();
    FileCallSupervisor supervisor;
    supervisor.start(supervision[0], args->vm_dir, loops, vm_memory_bytes(*args));
    VmLook look(kFuseNoteIntervalMs);
    if (unshare(CLONE_NEWPID) != 0) {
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
        close(supervision[0]);
        close(user_ids[0]);
        // getppid() reads 0 across the PID namespace, so the parent cannot be checked here.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        enter_guest(*args, shares, guest_output, ready[1], supervision[1], user_ids[1], ids.root());
    }
    // Before the guest mounts anything: whoever clears up after a killed launcher finds the
    // VM's processes, and what they mounted, from here.
    qvwin::record_vm_init(args->vm_dir, init);
    close(ready[1]);
    close(supervision[1]);
    close(user_ids[1]);
    if (guest_output >= 0) close(guest_output);
    map_guest_ids(user_ids[0], init, ids, groups);
    close(user_ids[0]);
    std::string failure = guest_start_error(ready[0]);
    close(ready[0]);
    if (!failure.empty()) {
        while (waitpid(init, nullptr, 0) < 0 && errno == EINTR) {
        }
        report("the hosted VM did not start: " + failure);
        return 1;
    }
    hold_at_test_gate("KESTRELVANE_HCS_TEST_HOLD_BEFORE_ANSWER");
    report("ok");
    close(status_fd);
    hold_vm(init, stop_signals, console.get(), share_ports, args->vm_dir, look, loops);
    loops.close_all();
    for (int port : share_ports) close(port);
    console.reset();
    if (!args->console.empty()) unlink(args->console.c_str());
    return 0;
}

}  // namespace
}  // namespace hosted_vm

int main(int argc, char** argv) { return hosted_vm::run(argc, argv); }

// After the VM's init is gone this process cannot make children in its PID namespace, which
// the leak checker needs at exit; the launcher's few allocations all live until exit anyway.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
