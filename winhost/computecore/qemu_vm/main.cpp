// kestrelvane-qemu-vm: runs one VM for the stand-in Host Compute Service as a real virtual
// machine under QEMU, on the kernel and initrd its document names, and clears up after it. It
// speaks to the library as the hosted VM's launcher does: fd 3 receives "ok" once QEMU runs, or
// an error text; the VM lives while the life pipe (fd 4) is open. QEMU dies with this process.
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
#include <chrono>
#include <cstring>
#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "winhost/computecore/hosted_vm/console_relay.hpp"
#include "winhost/computecore/hosted_vm/launch_args.hpp"
#include "winhost/computecore/hosted_vm/read_only_files.hpp"
#include "winhost/computecore/hosted_vm/share_trees.hpp"
#include "winhost/computecore/hosted_vm/stop_signals.hpp"
#include "winhost/computecore/hosted_vm/vm_folder_cleanup.hpp"
#include "winhost/computecore/qemu_vm/host_relay.hpp"
#include "winhost/computecore/qemu_vm/port_relay.hpp"
#include "winhost/computecore/qemu_vm/qemu_capabilities.hpp"
#include "winhost/computecore/qemu_vm/qemu_command.hpp"
#include "winhost/computecore/qemu_vm/qemu_monitor.hpp"
#include "winhost/computecore/qemu_vm/served_disks.hpp"

namespace qemu_vm {
namespace {

constexpr int status_fd = 3;
constexpr int life_fd = 4;
constexpr auto kMonitorWait = std::chrono::seconds(30);
constexpr auto kQuitWait = std::chrono::seconds(3);

// Sends one line to the starter. The result is dropped because there is nobody else to tell, and
// each path through run() calls this once at most.
void report(const std::string& text) {
    std::string line = text + "\n";
    (void)!write(status_fd, line.data(), line.size());
}

// The emulator: KESTRELVANE_QEMU when set, else qemu-system-x86_64 on PATH.
std::string qemu_program() {
    // An empty variable counts as unset. The result may be a bare name, since start_qemu() runs it
    // with execvp, which searches PATH.
    const char* named = std::getenv("KESTRELVANE_QEMU");
    return named != nullptr && *named != 0 ? named : "qemu-system-x86_64";
}

// QEMU's own messages, kept for the reason of a failed start.
std::string read_file(const std::string& path) {
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    // The size is tested before each read, so short reads can take the text past 16384, to 16383 +
    // 4096 = 20479 bytes at most.
    ssize_t n;
    while (text.size() < 16384 && (n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, n);
    close(fd);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// QEMU serves each share from its idmapped copy, attached at <shares>/<name> only in QEMU's own
// mount namespace, with the share's read-only files bound read-only over themselves there.
bool attach_shares(const hosted_vm::LaunchArgs& args, const hosted_vm::ShareTrees& trees,
                   const std::string& shares) {
    if (args.shares.empty()) return true;
    // The new namespace starts with the old one's propagation settings. Making the whole tree
    // private keeps the mounts below from spreading back to the host.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        dprintf(2, "a mount namespace for QEMU: %s\n", std::strerror(errno));
        return false;
    }
    for (std::size_t i = 0; i < args.shares.size(); ++i) {
        const hosted_vm::Share& share = args.shares[i];
        const std::string target = shares + "/" + share.name;
        // The index pairs each share with its copy, so args.shares must keep the order that
        // prepare_shares() gave to trees.make(). Error text goes to descriptor 2, by now the
        // errors file that run() reads for its report.
        if (auto attached = trees.attach(i, target); !attached) {
            dprintf(2, "%s\n", attached.error().c_str());
            return false;
        }
        if (auto bound = hosted_vm::bind_read_only_files(target, share.read_only_files); !bound) {
            dprintf(2, "Plan9 share %s: %s\n", share.name.c_str(), bound.error().c_str());
            return false;
        }
    }
    return true;
}

// The folders the shares are attached at in QEMU's namespace, and their idmapped copies.
std::expected<void, std::string> prepare_shares(const hosted_vm::LaunchArgs& args,
                                                hosted_vm::ShareTrees& trees,
                                                hosted_vm::ImmutableFiles& immutable,
                                                const std::string& shares) {
    if (args.shares.empty()) return {};
    if (mkdir(shares.c_str(), 0700) != 0)
        return std::unexpected(shares + ": " + std::strerror(errno));
    for (const hosted_vm::Share& share : args.shares) {
        const std::string at = shares + "/" + share.name;
        if (mkdir(at.c_str(), 0700) != 0) return std::unexpected(at + ": " + std::strerror(errno));
    }
    // The copies must exist before the marking loop, which works on trees.tree(i).
    if (auto made = trees.make(args.shares); !made) return made;
    for (std::size_t i = 0; i < args.shares.size(); ++i)
        if (auto marked = immutable.mark(trees.tree(i), args.shares[i].folder, args.shares[i].read_only_files); !marked)
            return std::unexpected("Plan9 share " + args.shares[i].name + ": " + marked.error());
    return {};
}

// The parent gets the child's pid, or -1 when fork fails. The child never returns: it becomes QEMU
// or exits with 126 or 127, its reason in the errors file once descriptor 2 points there.
pid_t start_qemu(const hosted_vm::LaunchArgs& args, const hosted_vm::ShareTrees& trees,
                 const std::string& shares, const std::vector<std::string>& command,
                 int console_out, const std::string& errors_path) {
    std::vector<char*> argv;
    for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid != 0) return pid;
    // The setting survives execvp and fires when the thread that called fork ends, so this must be
    // called from a thread that lives as long as the VM, as the one in hold_vm() does.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    sigset_t none;
    sigemptyset(&none);
    // A signal mask passes through fork and exec; without this QEMU would start with whatever
    // signals this process has blocked.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int in = open("/dev/null", O_RDONLY);
    int errors = open(errors_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int out = console_out >= 0 ? console_out : open("/dev/null", O_WRONLY);
    if (in < 0 || errors < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
        dup2(errors, 2) < 0)
        _exit(127);
    if (!attach_shares(args, trees, shares)) _exit(126);
    // Must precede execvp, since the bounding set limits what an exec grants.
    if (!keep_share_capabilities()) {
        dprintf(2, "dropping QEMU's capabilities: %s\n", std::strerror(errno));
        _exit(126);
    }
    execvp(argv[0], argv.data());
    dprintf(2, "cannot run %s: %s\n", argv[0], std::strerror(errno));
    _exit(127);
}

void hold_vm(pid_t qemu, int stop_signals, hosted_vm::ConsoleRelay* console, QemuMonitor& monitor) {
    // The descriptor turns readable when QEMU exits. If the call fails it is -1, and the loop asks
    // waitpid instead whenever poll returns, which takes a second at the latest.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, qemu, 0));
    bool ended = false;
    while (!ended) {
        // poll skips negative descriptors and leaves their revents 0, so a missing console or
        // pidfd needs no list of its own.
        std::vector<pollfd> fds = {{life_fd, POLLIN, 0},
                                   {stop_signals, POLLIN, 0},
                                   {pidfd, POLLIN, 0},
                                   {console ? console->listener() : -1, POLLIN, 0},
                                   {console ? console->output() : -1, POLLIN, 0}};
        int n = poll(fds.data(), fds.size(), 1000);
        if (n < 0 && errno == EINTR) continue;
        // poll reports a hang-up even if only POLLIN was asked for, so closing the far end of the
        // life pipe ends the VM just as a byte on it does.
        if (n < 0 || fds[0].revents != 0 || fds[1].revents != 0) break;
        if (fds[3].revents != 0) console->accept_reader();
        if (fds[4].revents != 0) console->pump();
        if (pidfd >= 0 && fds[2].revents != 0) ended = true;
        // This call reaps QEMU, so it returns at once and nothing below uses a pid that the system
        // may give away again.
        if (pidfd < 0 && waitpid(qemu, nullptr, WNOHANG) == qemu) return;
    }
    if (!ended) {
        // Terminate: the monitor's quit, then a kill if QEMU does not go in time.
        monitor.quit();
        pollfd p{pidfd, POLLIN, 0};
        // kQuitWait becomes 3000 ms. A result of 0 (time is up) or -1 (an error) leads to the
        // kill; without a pidfd there is nothing to wait on, so the kill follows the quit
        // directly.
        if (pidfd < 0 ||
            poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kQuitWait).count())) <= 0)
            kill(qemu, SIGKILL);
    }
    if (console) console->hand_over(hosted_vm::kConsoleHandOverMs);
    while (waitpid(qemu, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (pidfd >= 0) close(pidfd);
}

// Returns 64 for wrong arguments, 1 when the VM did not start and 0 once it has ended.
int run(int argc, char** argv) {
    // Without this QEMU would inherit both pipes, and the status pipe's reader would not see it
    // end while QEMU lives.
    fcntl(status_fd, F_SETFD, FD_CLOEXEC);
    fcntl(life_fd, F_SETFD, FD_CLOEXEC);
    auto args = hosted_vm::parse_launch_args(argc, argv);
    if (!args || args->kernel.empty()) {
        report(
            "usage: kestrelvane-qemu-vm --vm-dir DIR --kernel FILE --initrd FILE --cmdline TEXT "
            "--console SOCKET "
            "[--memory MB] [--processors N] [--share NAME FOLDER ro|rw PORT]...");
        return 64;
    }

    int stop_signals = hosted_vm::block_stop_signals();
    // A write to a pipe or socket whose reader has gone then fails with EPIPE instead of killing
    // this process and the VM with it.
    signal(SIGPIPE, SIG_IGN);

    // Declared before the relays, shares and monitor so that it is destroyed after them; their
    // sockets and files lie in this folder.
    hosted_vm::VmFolder folder(args->vm_dir);
    if (std::string failed = folder.make(); !failed.empty()) {
        report(failed);
        return 1;
    }
    const std::string vsock = args->vm_dir + "/vsock";
    if (mkdir(vsock.c_str(), 0700) != 0) {
        report(vsock + ": " + std::strerror(errno));
        return 1;
    }
    // Connected once QEMU runs; the guest cannot ask for a disk before.
    QemuMonitor monitor;
    ServedDisks served_disks(args->vm_dir, monitor);
    // Its handler refers to served_disks, so it is declared later and destroyed first.
    HostRelay relay(args->vm_dir);
    relay.set_disk_requests(
        [&served_disks](int stream, const std::string& request) { served_disks.take(stream, request); });
    if (!relay.start()) {
        report(std::string("the relay socket: ") + std::strerror(errno));
        return 1;
    }
    PortRelay port_relay(args->vm_dir, relay.socket_path());
    // QEMU connects to this socket as it starts, so it must be listening before start_qemu().
    if (!port_relay.start()) {
        report(std::string("the relay port's socket: ") + std::strerror(errno));
        return 1;
    }

    std::unique_ptr<hosted_vm::ConsoleRelay> console;
    int console_out = -1;
    // Without a listener the VM still runs: console stays null and console_out -1, which sends
    // QEMU's output to /dev/null.
    if (int listener = hosted_vm::serve_console(args->console); listener >= 0) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(listener);
            report(std::string("console pipe: ") + std::strerror(errno));
            return 1;
        }
        console = std::make_unique<hosted_vm::ConsoleRelay>(listener, out[0]);
        console_out = out[1];
    }
    const QemuPaths paths{qemu_program(), port_relay.socket_path(), args->vm_dir + "/monitor",
                          args->vm_dir + "/plan9"};
    hosted_vm::ShareTrees trees;
    hosted_vm::ImmutableFiles immutable(args->vm_dir);
    if (auto prepared = prepare_shares(*args, trees, immutable, paths.shares); !prepared) {
        if (console_out >= 0) close(console_out);
        report(prepared.error());
        return 1;
    }
    const std::string errors_path = args->vm_dir + "/qemu-errors";
    pid_t qemu = start_qemu(*args, trees, paths.shares, qemu_command(*args, paths), console_out,
                            errors_path);
    // Leaves QEMU as the pipe's only writer, so the reading end sees the end of the output when
    // QEMU exits.
    if (console_out >= 0) close(console_out);
    if (qemu < 0) {
        report(std::string("fork: ") + std::strerror(errno));
        return 1;
    }
    if (!monitor.connect(paths.monitor, qemu, kMonitorWait)) {
        kill(qemu, SIGKILL);
        // Reaping first means QEMU has written all it will before the errors file is read.
        while (waitpid(qemu, nullptr, 0) < 0 && errno == EINTR) {
        }
        std::string reason = read_file(errors_path);
        report("the VM did not start: " + (reason.empty() ? std::string("QEMU ended") : reason));
        return 1;
    }
    report("ok");
    close(status_fd);
    hold_vm(qemu, stop_signals, console.get(), monitor);
    console.reset();
    if (!args->console.empty()) unlink(args->console.c_str());
    return 0;
}

}  // namespace
}  // namespace qemu_vm

int main(int argc, char** argv) {
    return qemu_vm::run(argc, argv);
}
