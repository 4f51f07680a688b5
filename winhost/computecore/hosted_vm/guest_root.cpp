#include "winhost/computecore/hosted_vm/guest_root.hpp"

#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "winhost/computecore/hosted_vm/descriptor_passing.hpp"
#include "winhost/computecore/hosted_vm/guest_capabilities.hpp"
#include "winhost/computecore/hosted_vm/raised_rights.hpp"
#include "winhost/computecore/hosted_vm/read_only_files.hpp"

namespace hosted_vm {
namespace {

constexpr const char* host_system_folders[] = {"usr", "bin", "sbin", "lib", "lib32", "lib64", "libx32"};

[[noreturn]] void fail(int error_fd, const std::string& what) {
    std::string text = what + ": " + std::strerror(errno) + "\n";
    (void)!write(error_fd, text.data(), text.size());
    _exit(127);
}

[[noreturn]] void fail_with(int error_fd, const std::string& text) {
    std::string line = text + "\n";
    (void)!write(error_fd, line.data(), line.size());
    _exit(127);
}

void check(bool ok, int error_fd, const std::string& what) {
    if (!ok) fail(error_fd, what);
}

unsigned long kept_flags(const char* path) {
    struct statvfs info {};
    if (statvfs(path, &info) != 0) return 0;
    unsigned long flags = 0;
    if (info.f_flag & ST_NOSUID) flags |= MS_NOSUID;
    if (info.f_flag & ST_NODEV) flags |= MS_NODEV;
    if (info.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
    return flags;
}

void bind(const std::string& from, const std::string& to, bool read_only, int error_fd) {
    check(mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0, error_fd, "bind " + from);
    if (read_only) {
        unsigned long flags = MS_BIND | MS_REMOUNT | MS_RDONLY | kept_flags(to.c_str());
        check(mount(nullptr, to.c_str(), nullptr, flags, nullptr) == 0, error_fd, "read-only " + to);
    }
}

void make_folder(const std::string& path, mode_t mode, int error_fd) {
    check(mkdir(path.c_str(), mode) == 0 || errno == EEXIST, error_fd, "mkdir " + path);
}

// The host id of the guest's root, which owns its writable folders.
uid_t guest_root_id = 0;
// Each tmpfs of the guest holds at most its memory (the VM's memory group bounds them together).
std::string tmpfs_size;

void mount_tmpfs(const std::string& path, const char* options, int error_fd) {
    make_folder(path, 0755, error_fd);
    const std::string owned = std::string(options) + ",uid=" + std::to_string(guest_root_id) +
                              ",gid=" + std::to_string(guest_root_id) + ",size=" + tmpfs_size;
    check(mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, owned.c_str()) == 0, error_fd,
          "tmpfs " + path);
}

// Its own user namespace, whose ids the launcher maps, and a mount namespace owned by it: every
// mount copied into it is locked. Then it is the guest's root, with no capability over the host.
void become_guest_root(int ids_socket, int error_fd) {
    check(unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0, error_fd, "user namespace");
    char made = '1';
    check(write(ids_socket, &made, 1) == 1, error_fd, "user ids");
    char mapped = 0;
    ssize_t n;
    while ((n = read(ids_socket, &mapped, 1)) < 0 && errno == EINTR) {
    }
    if (n != 1 || mapped != '1') fail_with(error_fd, "the guest's user ids were not mapped");
    close(ids_socket);
    check(setresgid(0, 0, 0) == 0 && setgroups(0, nullptr) == 0 && setresuid(0, 0, 0) == 0, error_fd,
          "guest root");
    // The change of ids took the launcher's death signal away. A launcher that died meanwhile is
    // found when its listener cannot be sent.
    check(prctl(PR_SET_PDEATHSIG, SIGKILL) == 0, error_fd, "death signal");
}

// The host's system folders, read-only (cwd is the guest root).
void show_host_system(int error_fd) {
    for (const char* name : host_system_folders) {
        std::string host = std::string("/") + name;
        struct stat host_info {};
        if (lstat(host.c_str(), &host_info) != 0) continue;
        struct stat guest_info {};
        bool in_initrd = lstat(name, &guest_info) == 0;
        if (S_ISLNK(host_info.st_mode)) {
            if (in_initrd) continue;
            char target[4096];
            ssize_t n = readlink(host.c_str(), target, sizeof target - 1);
            check(n > 0, error_fd, "readlink " + host);
            target[n] = '\0';
            check(symlink(target, name) == 0, error_fd, std::string("symlink ") + name);
        } else if (S_ISDIR(host_info.st_mode)) {
            if (!in_initrd) {
                make_folder(name, 0755, error_fd);
                bind(host, name, true, error_fd);
            } else {
                check(S_ISDIR(guest_info.st_mode), error_fd, std::string("initrd ") + name);
                std::string options = std::string("lowerdir=") + name + ":" + host;
                check(mount("overlay", name, "overlay", MS_RDONLY, options.c_str()) == 0, error_fd,
                      std::string("overlay ") + name);
            }
        }
    }
}

// The VM's network namespace has only its loopback device, brought up as a machine's is.
void loopback_up(int error_fd) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    check(fd >= 0, error_fd, "loopback socket");
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    check(ioctl(fd, SIOCGIFFLAGS, &request) == 0, error_fd, "loopback flags");
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    check(ioctl(fd, SIOCSIFFLAGS, &request) == 0, error_fd, "loopback up");
    close(fd);
}

// What /proc and /sys show is the host kernel's; as container runtimes give them: these stay
// read-only (the kernel's settings: core_pattern runs a program as the host's root; sysrq-trigger)
// and these are covered, by an empty read-only folder or the null device (the kernel's memory and
// keys, timers, and in /sys the firmware, the kernel's own controls and every mount point of a
// file system that shows the whole machine: control groups, FUSE connections, BPF, tracing).
constexpr const char* kReadOnlyKernelPaths[] = {"proc/sys", "proc/sysrq-trigger", "proc/bus", "proc/fs",
                                                "proc/irq"};
constexpr const char* kMaskedKernelPaths[] = {
    "proc/kcore",       "proc/keys",         "proc/timer_list", "proc/timer_stats", "proc/latency_stats",
    "proc/sched_debug", "proc/acpi",         "proc/asound",     "proc/scsi",        "proc/kallsyms",
    "proc/kpagecount",  "proc/kpageflags",   "proc/kpagecgroup", "proc/sysvipc",    "proc/config.gz",
    "sys/firmware",     "sys/kernel",        "sys/fs/cgroup",   "sys/fs/fuse",      "sys/fs/bpf",
    "sys/fs/pstore",    "sys/devices/virtual/powercap",
};

void read_only_all_the_way_down(const char* path, int error_fd) {
    mount_attr attributes{};
    attributes.attr_set = MOUNT_ATTR_RDONLY;
    check(mount_setattr(AT_FDCWD, path, AT_RECURSIVE, &attributes, sizeof attributes) == 0, error_fd,
          std::string("read-only ") + path);
}

// The VM's own /proc (of its PID namespace) and a /sys of its own, not the host's with the file
// systems mounted below it; both read-only where they show the host, locked there once the
// guest's user namespace takes over its mounts.
void show_kernel_views(int error_fd) {
    make_folder("proc", 0555, error_fd);
    check(mount("proc", "proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0, error_fd, "proc");
    make_folder("sys", 0555, error_fd);
    check(mount("sysfs", "sys", "sysfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0, error_fd,
          "sysfs");
    for (const char* path : kReadOnlyKernelPaths) {
        if (access(path, F_OK) != 0) continue;
        check(mount(path, path, nullptr, MS_BIND | MS_REC, nullptr) == 0, error_fd, std::string("bind ") + path);
        read_only_all_the_way_down(path, error_fd);
    }
    for (const char* path : kMaskedKernelPaths) {
        struct stat info {};
        if (lstat(path, &info) != 0) continue;
        if (S_ISDIR(info.st_mode)) {
            check(mount("masked", path, "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC,
                        "mode=0555,size=4k,nr_inodes=1") == 0,
                  error_fd, std::string("mask ") + path);
        } else {
            check(mount("dev/null", path, nullptr, MS_BIND, nullptr) == 0, error_fd, std::string("mask ") + path);
            check(mount(nullptr, path, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | kept_flags(path), nullptr) == 0,
                  error_fd, std::string("mask ") + path);
        }
    }
    read_only_all_the_way_down("sys", error_fd);
}

}  // namespace

void enter_guest(const LaunchArgs& args, const ShareTrees& shares, int console_fd, int error_fd,
                 int supervisor_socket, int ids_socket, uid_t root_id) {
    guest_root_id = root_id;
    tmpfs_size = std::to_string(vm_memory_bytes(args));
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    std::string root = args.vm_dir + "/root";
    // A network of its own: the host's loopback services and abstract sockets are not the guest's.
    check(unshare(CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWNET) == 0, error_fd, "unshare");
    loopback_up(error_fd);
    check(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, error_fd, "private mounts");
    check(mount(root.c_str(), root.c_str(), nullptr, MS_BIND, nullptr) == 0, error_fd, "bind root");
    check(chdir(root.c_str()) == 0, error_fd, "chdir root");

    show_host_system(error_fd);
    make_folder("dev", 0755, error_fd);
    bind(args.vm_dir + "/dev", "dev", false, error_fd);
    const std::string shm = "mode=1777,uid=" + std::to_string(root_id) + ",gid=" + std::to_string(root_id) +
                            ",size=" + tmpfs_size;
    check(mount("tmpfs", "dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, shm.c_str()) == 0, error_fd, "dev/shm");
    // Its files are covered with the VM's own null device.
    show_kernel_views(error_fd);
    mount_tmpfs("run", "mode=0755", error_fd);
    mount_tmpfs("tmp", "mode=1777", error_fd);
    // The root is read-only to the guest (a file there, such as /etc/ld.so.preload, would be
    // trusted by every program it runs); these are the folders its tools write.
    for (const char* writable : {"etc", "var", "export", "mnt"})
        mount_tmpfs(writable, "mode=0755", error_fd);
    make_folder("run/hvsock", 0700, error_fd);
    bind(args.vm_dir + "/vsock", "run/hvsock", false, error_fd);
    make_folder("run/plan9", 0755, error_fd);
    for (std::size_t i = 0; i < args.shares.size(); ++i) {
        const Share& share = args.shares[i];
        std::string target = "run/plan9/" + share.name;
        make_folder(target, 0755, error_fd);
        if (auto attached = shares.attach(i, target); !attached) fail_with(error_fd, attached.error());
        if (auto guarded = bind_read_only_files(target, share.read_only_files); !guarded)
            fail_with(error_fd, "Plan9 share " + share.name + ": " + guarded.error());
    }

    check(syscall(SYS_pivot_root, ".", ".") == 0, error_fd, "pivot_root");
    check(umount2(".", MNT_DETACH) == 0, error_fd, "detach the host root");
    check(chdir("/") == 0, error_fd, "chdir /");
    check(mount(nullptr, "/", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | kept_flags("/"),
                nullptr) == 0,
          error_fd, "read-only root");
    const char hostname[] = "kestrelvane-guest";
    sethostname(hostname, sizeof hostname - 1);

    become_guest_root(ids_socket, error_fd);

    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    check(null_fd >= 0, error_fd, "/dev/null");
    int out = console_fd >= 0 ? console_fd : null_fd;
    check(dup2(null_fd, 0) == 0 && dup2(out, 1) == 1 && dup2(out, 2) == 2, error_fd, "console");

    // A VM starts with an empty environment. The one test setting the guest agent reads (its
    // pause between tries on a busy volume, clamped by the agent) is carried over, so tests that
    // keep a volume busy on purpose need not wait out the product's pauses.
    const char* busy_pause = getenv("KESTRELVANE_AGENT_TEST_BUSY_PAUSE_MS");
    const std::string carried_busy_pause = busy_pause != nullptr ? busy_pause : "";
    clearenv();
    if (!carried_busy_pause.empty()) setenv("KESTRELVANE_AGENT_TEST_BUSY_PAUSE_MS", carried_busy_pause.c_str(), 1);
    setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
    setenv("HOME", "/", 1);
    setenv("TERM", "linux", 1);
    setenv("KESTRELVANE_GUEST_CMDLINE", args.cmdline.c_str(), 1);
    setenv("KESTRELVANE_VSOCK_DIR", "/run/hvsock", 1);
    setenv("KESTRELVANE_PLAN9_DIR", "/run/plan9", 1);
    // Every host id reads as the overflow id in the guest's user namespace (guest_ids.hpp); the
    // engine, the one host process that reaches its vsock folder, so too.
    std::string host_peer = "65534";
    if (FILE* overflow = std::fopen("/proc/sys/kernel/overflowuid", "re")) {
        unsigned id = 0;
        if (std::fscanf(overflow, "%u", &id) == 1) host_peer = std::to_string(id);
        std::fclose(overflow);
    }
    setenv("KESTRELVANE_VSOCK_PEER_UID", host_peer.c_str(), 1);

    check(drop_unused_capabilities(), error_fd, "capabilities");
    int listener = forbid_raising_rights();
    check(listener >= 0, error_fd, "file rights");
    check(send_descriptor(supervisor_socket, listener), error_fd, "file rights' listener");
    close(listener);
    close(supervisor_socket);
    char init_name[] = "/init";
    char* init_argv[] = {init_name, nullptr};
    execv(init_name, init_argv);
    fail(error_fd, "exec /init");
}

}  // namespace hosted_vm
