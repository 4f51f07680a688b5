#include "winhost/computecore/hosted_vm/file_call_supervisor.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/blkpg.h>
#include <linux/fs.h>
#include <linux/limits.h>
#include <linux/loop.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <linux/magic.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qvwin/base/fd.hpp"
#include "winhost/computecore/hosted_vm/descriptor_passing.hpp"
#include "winhost/computecore/hosted_vm/guest_call_list.hpp"
#include "winhost/computecore/hosted_vm/guest_call_record.hpp"
#include "winhost/computecore/hosted_vm/guest_device_mount.hpp"
#include "winhost/computecore/hosted_vm/guest_loop_binding.hpp"
#include "winhost/computecore/hosted_vm/guest_loop_devices.hpp"
#include "winhost/computecore/hosted_vm/raised_rights.hpp"
#include "winhost/computecore/hosted_vm/vm_block_devices.hpp"

namespace hosted_vm {
namespace {

constexpr long kFchmodat2 = 452;
constexpr mode_t kSetIdBits = S_ISUID | S_ISGID;
constexpr std::size_t kValueLimit = 65536;
constexpr std::size_t kPathLimit = 4096;
constexpr unsigned kLoopMajor = 7;

// Whether this worker's folder and umask are its own (FileCallSupervisor::work).
thread_local bool own_folder = false;

using qvwin::Fd;

// One guest call: who made it, and the means to read its memory and take its descriptors.
struct GuestCall {
    const seccomp_notif& notification;
    int pidfd;
    const std::string& vm_dir;
    int listener;
    GuestLoopDevices& loops;
    std::uint64_t tmpfs_limit;

    pid_t pid() const { return static_cast<pid_t>(notification.pid); }
    std::uint64_t arg(int index) const { return notification.data.args[index]; }

    bool read(std::uint64_t address, void* out, std::size_t size) const {
        iovec local{out, size};
        iovec remote{reinterpret_cast<void*>(address), size};
        return process_vm_readv(pid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
    }

    // A text ending in NUL, of at most `limit` bytes; false when it cannot be read or is longer.
    bool read_text(std::uint64_t address, std::size_t limit, std::string& text) const {
        static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        text.clear();
        char chunk[256];
        while (text.size() <= limit) {
            const std::uint64_t at = address + text.size();
            // Never across a page's end in one read: the next page may not be there.
            const std::size_t n =
                std::min(sizeof chunk, page - static_cast<std::size_t>(at % page));
            if (!read(at, chunk, n)) return false;
            if (const void* end = std::memchr(chunk, 0, n)) {
                text.append(chunk, static_cast<std::size_t>(static_cast<const char*>(end) - chunk));
                return text.size() <= limit;
            }
            text.append(chunk, n);
        }
        return false;
    }

    int descriptor(int fd) const {
        return static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, fd, 0));
    }

    // The guest's path, relative to its directory `dirfd` (or its working directory), as a
    // path-only descriptor resolved in the guest's root or beneath that directory, never
    // through a magic link; -1 with errno.
    int open_path(int dirfd, const std::string& path, bool follow) const {
        std::uint64_t resolve = RESOLVE_NO_MAGICLINKS;
        std::string rest = path;
        int base = -1;
        if (!path.empty() && path.front() == '/') {
            base = open(("/proc/" + std::to_string(pid()) + "/root").c_str(),
                        O_PATH | O_DIRECTORY | O_CLOEXEC);
            resolve |= RESOLVE_IN_ROOT;
            const auto first = path.find_first_not_of('/');
            rest = first == std::string::npos ? "." : path.substr(first);
        } else if (dirfd == AT_FDCWD) {
            base = open(("/proc/" + std::to_string(pid()) + "/cwd").c_str(),
                        O_PATH | O_DIRECTORY | O_CLOEXEC);
            resolve |= RESOLVE_BENEATH;
        } else {
            base = descriptor(dirfd);
            resolve |= RESOLVE_BENEATH;
        }
        if (base < 0) return -1;
        Fd held(base);
        if (rest.empty()) {
            errno = ENOENT;
            return -1;
        }
        open_how how{};
        how.flags = O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
        how.resolve = resolve;
        return static_cast<int>(syscall(SYS_openat2, base, rest.c_str(), &how, sizeof how));
    }
};

// The numbers of a field of the caller's /proc status ("Umask:", "CapEff:", "Uid:"), in `base`.
std::vector<std::uint64_t> status_field(pid_t pid, const std::string& field, int base) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::vector<std::uint64_t> values;
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with(field)) continue;
        std::istringstream words(line.substr(field.size()));
        for (std::string word; words >> word;) values.push_back(std::strtoull(word.c_str(), nullptr, base));
        break;
    }
    return values;
}

// This worker thread acts as the caller for file system and capability checks while it lives:
// its file system owner and group, no more capabilities than the caller has in effect on the host
// (none for the guest), and its umask. All of them are the thread's own (the umask after unshare(CLONE_FS)).
// What of the caller's it acts with, read from the host's /proc (so before entering the guest's
// root, where /proc is the guest's).
// The caller's capabilities as the host counts them: a process's in the launcher's own user
// namespace; none of a process in any other (the guest's own, or one it made), whatever it holds
// there.
std::vector<std::uint64_t> host_capabilities(pid_t pid) {
    std::vector<std::uint64_t> effective = status_field(pid, "CapEff:", 16);
    struct stat ours {};
    struct stat theirs {};
    if (stat("/proc/self/ns/user", &ours) != 0 ||
        stat(("/proc/" + std::to_string(pid) + "/ns/user").c_str(), &theirs) != 0 ||
        ours.st_ino != theirs.st_ino || ours.st_dev != theirs.st_dev)
        for (std::uint64_t& value : effective) value = 0;
    return effective;
}

// Whether the caller runs in a user namespace other than the launcher's, where the kernel judges
// what it may do as that namespace's (never as the host's root).
bool in_own_user_namespace(pid_t pid) {
    struct stat ours {};
    struct stat theirs {};
    return stat("/proc/self/ns/user", &ours) == 0 &&
           stat(("/proc/" + std::to_string(pid) + "/ns/user").c_str(), &theirs) == 0 &&
           (ours.st_ino != theirs.st_ino || ours.st_dev != theirs.st_dev);
}

struct CallerState {
    explicit CallerState(pid_t pid)
        : effective(host_capabilities(pid)),
          mask(status_field(pid, "Umask:", 8)),
          // Real, effective, saved and file system ids: the last counts for files.
          uids(status_field(pid, "Uid:", 10)),
          gids(status_field(pid, "Gid:", 10)) {}
    bool read() const {
        return effective.size() == 1 && mask.size() == 1 && uids.size() == 4 && gids.size() == 4;
    }
    std::vector<std::uint64_t> effective, mask, uids, gids;
};

class ActingAsCaller {
  public:
    explicit ActingAsCaller(pid_t pid) : ActingAsCaller(CallerState(pid)) {}
    explicit ActingAsCaller(const CallerState& caller) {
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        const auto& effective = caller.effective;
        const auto& mask = caller.mask;
        const auto& uids = caller.uids;
        const auto& gids = caller.gids;
        if (syscall(SYS_capget, &header_, saved_) != 0 || !caller.read()) return;
        fsuid_ = static_cast<uid_t>(syscall(SYS_setfsuid, static_cast<uid_t>(uids[3])));
        fsgid_ = static_cast<gid_t>(syscall(SYS_setfsgid, static_cast<gid_t>(gids[3])));
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        lowered[0].effective &= static_cast<std::uint32_t>(effective[0]);
        lowered[1].effective &= static_cast<std::uint32_t>(effective[0] >> 32);
        umask_ = umask(static_cast<mode_t>(mask[0] & 0777));
        acting_ = syscall(SYS_capset, &header_, lowered) == 0;
    }
    ActingAsCaller(const ActingAsCaller&) = delete;
    ActingAsCaller& operator=(const ActingAsCaller&) = delete;
    ~ActingAsCaller() {
        if (fsuid_ == static_cast<uid_t>(-1)) return;
        syscall(SYS_setfsgid, fsgid_);
        syscall(SYS_setfsuid, fsuid_);
        syscall(SYS_capset, &header_, saved_);
        umask(umask_);
    }
    bool acting() const { return acting_; }

  private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2] = {};
    uid_t fsuid_ = static_cast<uid_t>(-1);
    gid_t fsgid_ = static_cast<gid_t>(-1);
    mode_t umask_ = 0;
    bool acting_ = false;
};

int failed() {
    return errno != 0 ? -errno : -EIO;
}

// Done as the caller (its owner and no capability of the host's), with the set-id bits taken off.
// The caller's files are found before the worker acts as the caller: with no capability of the
// host's, it may no longer look into the guest's processes.
int change_mode(const GuestCall& call) {
    const long number = call.notification.data.nr;
    const int mode_arg = number == SYS_fchmod || number == SYS_chmod ? 1 : 2;
    const auto mode = static_cast<mode_t>(call.arg(mode_arg) & 07777 & ~kSetIdBits);
    if (number == SYS_fchmod) {
        Fd file(call.descriptor(static_cast<int>(call.arg(0))));
        if (file.get() < 0) return -EBADF;
        const ActingAsCaller as_caller(call.pid());
        if (!as_caller.acting()) return -EPERM;
        return fchmod(file.get(), mode) == 0 ? 0 : failed();
    }
    const int dirfd = number == SYS_chmod ? AT_FDCWD : static_cast<int>(call.arg(0));
    const std::uint64_t flags = number == kFchmodat2 ? call.arg(3) : 0;
    std::string path;
    if (!call.read_text(call.arg(number == SYS_chmod ? 0 : 1), kPathLimit, path))
        return -ENAMETOOLONG;
    Fd target(path.empty() && (flags & AT_EMPTY_PATH) != 0
                  ? call.descriptor(dirfd)
                  : call.open_path(dirfd, path, (flags & AT_SYMLINK_NOFOLLOW) == 0));
    if (target.get() < 0) return failed();
    const ActingAsCaller as_caller(call.pid());
    if (!as_caller.acting()) return -EPERM;
    return syscall(kFchmodat2, target.get(), "", mode, AT_EMPTY_PATH) == 0 ? 0 : failed();
}

int set_attribute(const GuestCall& call) {
    const long number = call.notification.data.nr;
    std::string name;
    if (!call.read_text(call.arg(1), XATTR_NAME_MAX, name)) return -ERANGE;
    // Root's own names: on the host they would be trusted as root's (overlay metadata, labels).
    if (name.starts_with("trusted.") || name.starts_with("security.")) return -EPERM;
    const std::uint64_t size = call.arg(3);
    if (size > kValueLimit) return -E2BIG;
    std::string value(size, '\0');
    if (size > 0 && !call.read(call.arg(2), value.data(), size)) return -EFAULT;
    const int flags = static_cast<int>(call.arg(4));
    const CallerState caller(call.pid());
    if (number == SYS_fsetxattr) {
        Fd file(call.descriptor(static_cast<int>(call.arg(0))));
        if (file.get() < 0) return -EBADF;
        const ActingAsCaller as_caller(caller);
        if (!as_caller.acting()) return -EPERM;
        return fsetxattr(file.get(), name.c_str(), value.data(), size, flags) == 0 ? 0 : failed();
    }
    std::string path;
    if (!call.read_text(call.arg(0), kPathLimit, path)) return -ENAMETOOLONG;
    Fd target(call.open_path(AT_FDCWD, path, number == SYS_setxattr));
    if (target.get() < 0) return failed();
    struct stat info {};
    // No attribute of the user's own kind goes on a link.
    if (fstat(target.get(), &info) != 0 || S_ISLNK(info.st_mode)) return -EPERM;
    // A path-only descriptor takes no attribute itself; its link in /proc/self/fd leads to the
    // file.
    const std::string file = "/proc/self/fd/" + std::to_string(target.get());
    const ActingAsCaller as_caller(caller);
    if (!as_caller.acting()) return -EPERM;
    return setxattr(file.c_str(), name.c_str(), value.data(), size, flags) == 0 ? 0 : failed();
}

// The mount a descriptor lies on (its fdinfo's mnt_id); 0 when it cannot be told.
std::uint64_t mount_of(int fd) {
    Fd info(open(("/proc/self/fdinfo/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC));
    char text[512] = {};
    if (info.get() < 0 || read(info.get(), text, sizeof text - 1) <= 0) return 0;
    const char* line = std::strstr(text, "mnt_id:");
    return line == nullptr ? 0 : std::strtoull(line + 7, nullptr, 10);
}

// A path's folder and last name, as mknod and bind take them; false for a last name that names
// no new entry ("", "." or "..").
bool split_last(const std::string& path, std::string& parent, std::string& name) {
    const auto slash = path.find_last_of('/');
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    return !name.empty() && name != "." && name != "..";
}

// Whether a descriptor lies in a share: the shares are the guest's idmapped mounts, and every
// mount made from one stays idmapped. A mount the caller's table does not show (a detached one)
// counts as a share.
bool in_share(pid_t pid, int fd) {
    const std::uint64_t id = mount_of(fd);
    if (id == 0) return true;
    std::ifstream table("/proc/" + std::to_string(pid) + "/mountinfo");
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::uint64_t mount = 0;
        std::string parent, device, root, point, options;
        fields >> mount >> parent >> device >> root >> point >> options;
        if (mount == id) return ("," + options + ",").find(",idmapped,") != std::string::npos;
    }
    return true;
}

// A block device node, made only right in the guest's /dev (its disks' nodes): in a share it
// would be the host's, also where the guest has mounted a share over its /dev. Only of a device
// the VM may use: any other would be the host's disk in the guest's hands.
int make_node(const GuestCall& call) {
    const bool at = call.notification.data.nr == SYS_mknodat;
    std::string path;
    if (!call.read_text(call.arg(at ? 1 : 0), kPathLimit, path)) return -ENAMETOOLONG;
    const auto mode = static_cast<mode_t>(call.arg(at ? 2 : 1)) & ~kSetIdBits;
    const auto device = static_cast<dev_t>(call.arg(at ? 3 : 2));
    std::string parent, name;
    if (!split_last(path, parent, name)) return -EEXIST;
    Fd folder(call.open_path(at ? static_cast<int>(call.arg(0)) : AT_FDCWD, parent, true));
    if (folder.get() < 0) return failed();
    Fd dev(open(("/proc/" + std::to_string(call.pid()) + "/root/dev").c_str(),
                O_PATH | O_DIRECTORY | O_CLOEXEC));
    const std::uint64_t dev_mount = dev.get() < 0 ? 0 : mount_of(dev.get());
    if (dev_mount == 0 || mount_of(folder.get()) != dev_mount || in_share(call.pid(), folder.get()))
        return -EPERM;
    const CallerState caller(call.pid());
    if (!caller.read()) return -EPERM;
    const auto owner = static_cast<uid_t>(caller.uids[3]);
    const auto group = static_cast<gid_t>(caller.gids[3]);
    // A free loop device is no one's yet: its node is a placeholder until the VM binds it.
    if (const int free = free_loop_number(device); free >= 0)
        return call.loops.make_placeholder(folder.get(), name, mode, static_cast<unsigned>(free), owner, group);
    if (!vm_may_use_device(device, call.vm_dir)) return -EPERM;
    // With the host's power (no user namespace but the host's makes a device node), owned by the
    // caller, who opens it.
    if (mknodat(folder.get(), name.c_str(), mode, device) != 0) return failed();
    if (fchownat(folder.get(), name.c_str(), owner, group, AT_SYMLINK_NOFOLLOW) != 0) return failed();
    call.loops.node_made(device, folder.get(), name);
    return 0;
}

// Binding a socket: a Unix socket bound to a path makes a file, which in a share would be the
// host's (EPERM there). Every bind comes here, as the filter cannot tell the socket's family nor
// the address from the registers; each is done on the guest's socket with the address as read.
int bind_socket(const GuestCall& call) {
    Fd socket(call.descriptor(static_cast<int>(call.arg(0))));
    if (socket.get() < 0) return -EBADF;
    sockaddr_storage address{};
    if (call.arg(2) > sizeof address) return -EINVAL;
    const auto length = static_cast<socklen_t>(call.arg(2));
    if (length > 0 && !call.read(call.arg(1), &address, length)) return -EFAULT;
    int domain = 0;
    socklen_t size = sizeof domain;
    if (getsockopt(socket.get(), SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0) return failed();
    if (!own_folder) return -EPERM;
    const auto& local = reinterpret_cast<const sockaddr_un&>(address);
    constexpr std::size_t kPathAt = offsetof(sockaddr_un, sun_path);
    // Not a Unix socket, an unnamed one or an abstract name: no file is made.
    if (domain != AF_UNIX || length <= kPathAt || local.sun_path[0] == 0) {
        const ActingAsCaller as_caller(call.pid());
        if (!as_caller.acting()) return -EPERM;
        return bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0 ? 0 : failed();
    }
    const std::string path(local.sun_path, strnlen(local.sun_path, length - kPathAt));
    std::string parent, name;
    if (!split_last(path, parent, name)) return -EEXIST;
    Fd folder(call.open_path(AT_FDCWD, parent, true));
    if (folder.get() < 0) return failed();
    if (in_share(call.pid(), folder.get())) return -EPERM;
    int result = 0;
    {
        const ActingAsCaller as_caller(call.pid());
        if (!as_caller.acting()) return -EPERM;
        // Bound by its last name from inside the folder judged: what was judged is where it is
        // made. (The socket's own name reads as that last name.)
        if (fchdir(folder.get()) != 0) return failed();
        sockaddr_un at{};
        at.sun_family = AF_UNIX;
        std::memcpy(at.sun_path, name.data(), std::min(name.size(), sizeof at.sun_path - 1));
        result = bind(socket.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0 ? 0 : failed();
    }
    // Out of the guest's folder again, which would otherwise stay busy (as the launcher, which
    // may enter "/" where the caller may not).
    (void)!chdir("/");
    return result;
}

// File systems that show or steer the whole machine, not the VM: every FUSE connection (fusectl:
// any user's can be aborted), the host's devices and kernel settings (sysfs; proc's /proc/sys),
// tracing, security and BPF state (debugfs, tracefs, securityfs, bpf), every process's control
// groups (cgroup, cgroup2), kernel objects and firmware (configfs, pstore, efivarfs), and the
// interpreters of every program (binfmt_misc). The guest has its /proc and /sys from the start.
constexpr std::string_view kMachineFileSystems[] = {
    "fusectl", "sysfs",   "proc",     "debugfs",  "tracefs",  "securityfs",  "bpf",
    "cgroup",  "cgroup2", "configfs", "pstore",   "efivarfs", "binfmt_misc",
};
// statvfs's flag for nosymfollow, which this C library does not name.
constexpr unsigned long kStNoSymFollow = 0x2000;
// What a remount of one mount may only add, never take away.
constexpr std::pair<unsigned long, unsigned long> kNarrowingFlags[] = {
    {MS_RDONLY, ST_RDONLY}, {MS_NOSUID, ST_NOSUID},           {MS_NODEV, ST_NODEV},
    {MS_NOEXEC, ST_NOEXEC}, {MS_NOSYMFOLLOW, kStNoSymFollow},
};
constexpr std::size_t kMountDataLimit = 4095;
constexpr std::size_t kTypeLimit = 64;

// What the guest was refused for not being on the lists, said once per launcher on its error
// output (the engine's log), so a road that needs a new call fails with the call's name.
void say_refused(const std::string& what) {
    static std::mutex mutex;
    static std::set<std::string> said;
    {
        std::lock_guard lock(mutex);
        if (!said.insert(what).second) return;
    }
    std::fprintf(stderr, "hosted guest: refused %s\n", what.c_str());
}

// The launcher's own mount namespace, to which a worker returns.
int launcher_mounts = -1;

// This worker in the caller's mount namespace, root and folder while it lives, so that a path
// means what it means to the guest and a mount made is where the guest's own would be.
class InCallersMounts {
  public:
    explicit InCallersMounts(pid_t pid) {
        const std::string proc = "/proc/" + std::to_string(pid);
        Fd mounts(open((proc + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC));
        Fd root(open((proc + "/root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        Fd folder(open((proc + "/cwd").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!own_folder || launcher_mounts < 0 || mounts.get() < 0 || root.get() < 0 || folder.get() < 0 ||
            setns(mounts.get(), CLONE_NEWNS) != 0)
            return;
        moved_ = true;
        entered_ = fchdir(root.get()) == 0 && chroot(".") == 0 && fchdir(folder.get()) == 0;
    }
    InCallersMounts(const InCallersMounts&) = delete;
    InCallersMounts& operator=(const InCallersMounts&) = delete;
    ~InCallersMounts() {
        // Back in the launcher's, at its root; a worker that cannot go back judges no more calls.
        if (moved_ && setns(launcher_mounts, CLONE_NEWNS) != 0) own_folder = false;
    }
    bool entered() const { return entered_; }

  private:
    bool moved_ = false;
    bool entered_ = false;
};

// The answer that lets the guest's call run as the guest made it: the kernel judges it as its
// user namespace's, where it holds no power over the host.
constexpr int kLetThrough = INT_MIN;

// Whether a tmpfs's options bound it within `limit` bytes: each size they set ("size=" in bytes
// with a k, m, g or t suffix or as a share of the machine's memory, "nr_blocks=" in pages) is
// above 0 (which reads as no bound) and within the limit, and a new mount (`is_new`) sets one.
bool tmpfs_bounded(const std::string& data, std::uint64_t limit, bool is_new) {
    static const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    static const std::uint64_t memory = page * static_cast<std::uint64_t>(sysconf(_SC_PHYS_PAGES));
    bool sized = false;
    std::istringstream words(data);
    for (std::string word; std::getline(words, word, ',');) {
        const bool in_pages = word.starts_with("nr_blocks=");
        if (!in_pages && !word.starts_with("size=")) continue;
        const std::string value = word.substr(word.find('=') + 1);
        char* end = nullptr;
        errno = 0;
        const unsigned long long number = std::strtoull(value.c_str(), &end, 10);
        if (end == value.c_str() || errno != 0 || value.front() == '-') return false;
        long double bytes = static_cast<long double>(number) * (in_pages ? page : 1);
        switch (*end) {
            case 0: break;
            case 'k': case 'K': bytes *= 1ull << 10; break;
            case 'm': case 'M': bytes *= 1ull << 20; break;
            case 'g': case 'G': bytes *= 1ull << 30; break;
            case 't': case 'T': bytes *= 1ull << 40; break;
            case '%': if (in_pages) return false; bytes = static_cast<long double>(memory) * number / 100; break;
            default: return false;
        }
        if (*end != 0 && end[1] != 0) return false;
        if (bytes <= 0 || bytes > static_cast<long double>(limit)) return false;
        sized = true;
    }
    return sized || !is_new;
}

// A remount changes what is mounted: one mount's flags (with MS_BIND) may only be narrowed, which
// the kernel also holds the guest to (every mount it was given is locked); the file system's own
// options of a disk of the VM's are changed here, with the host's power its user namespace lacks,
// and never without nodev; any other file system's the kernel lets the guest change only where it
// made it itself (the host's file systems are the whole machine's: read-only for the guest would
// be read-only for all). Judged on the mount the guest names.
int remount_for_guest(const GuestCall& call, const std::string& target, unsigned long flags,
                      const char* data) {
    Fd mounted;
    {
        const InCallersMounts in_callers(call.pid());
        if (!in_callers.entered()) return -EPERM;
        mounted = Fd(open(target.c_str(), O_PATH | O_CLOEXEC));
        if (mounted.get() < 0) return failed();
    }
    // A tmpfs's pages are the host's memory: a new size must bound it as a new mount's must.
    struct statfs kind {};
    if (fstatfs(mounted.get(), &kind) != 0) return failed();
    if (kind.f_type == TMPFS_MAGIC && (flags & MS_BIND) == 0 &&
        !tmpfs_bounded(data != nullptr ? data : "", call.tmpfs_limit, false))
        return -EINVAL;
    // Judged from the launcher's side, where the VM's records and the host's devices are.
    struct statvfs now {};
    struct stat root {};
    if (fstatvfs(mounted.get(), &now) != 0 || fstat(mounted.get(), &root) != 0) return failed();
    if ((flags & MS_BIND) != 0) {
        for (const auto& [flag, state] : kNarrowingFlags)
            if ((now.f_flag & state) != 0 && (flags & flag) == 0) return -EPERM;
        return kLetThrough;
    }
    if (!vm_may_use_device(root.st_dev, call.vm_dir)) return kLetThrough;
    if ((flags & MS_NODEV) == 0) return -EPERM;
    const InCallersMounts in_callers(call.pid());
    if (!in_callers.entered()) return -EPERM;
    // A mount's root is a folder: from inside it, "." is that mount.
    if (fchdir(mounted.get()) != 0) return failed();
    return mount(nullptr, ".", nullptr, flags, data) == 0 ? 0 : failed();
}

// Whether a file system type needs a block device (no "nodev" before it in /proc/filesystems):
// only the host's user namespace mounts one. An unknown type counts as one.
bool needs_block_device(const std::string& type) {
    std::ifstream types("/proc/filesystems");
    const std::string base = type.substr(0, type.find('.'));
    for (std::string line; std::getline(types, line);) {
        const auto tab = line.find('\t');
        if (tab != std::string::npos && line.substr(tab + 1) == base) return !line.starts_with("nodev");
    }
    return true;
}

// A guest's id as the host knows it, through the caller's map (/proc/<pid>/uid_map or gid_map);
// false for an id the map does not hold.
bool host_id(pid_t pid, const char* map, const std::string& text, std::uint64_t& id) {
    char* end = nullptr;
    const std::uint64_t inside = std::strtoull(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != 0) return false;
    std::ifstream lines("/proc/" + std::to_string(pid) + "/" + map);
    for (std::uint64_t first = 0, outside = 0, count = 0; lines >> first >> outside >> count;) {
        if (inside < first || inside - first >= count) continue;
        id = outside + (inside - first);
        return true;
    }
    return false;
}

// A FUSE mount's options as the launcher makes it: its connection is the launcher's own
// (`connection`; the guest's descriptor number, whose place it takes, in `guest_fd`), its owner
// the guest's ids as the host knows them.
bool fuse_options_for_launcher(pid_t pid, std::string& data, int connection, int& guest_fd) {
    std::string rewritten;
    std::istringstream words(data);
    guest_fd = -1;
    for (std::string word; std::getline(words, word, ',');) {
        const auto equals = word.find('=');
        const std::string key = word.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : word.substr(equals + 1);
        std::uint64_t id = 0;
        if (key == "fd") {
            char* end = nullptr;
            const long number = std::strtol(value.c_str(), &end, 10);
            if (end == value.c_str() || *end != 0 || number < 0 || number > INT32_MAX) return false;
            guest_fd = static_cast<int>(number);
            word = "fd=" + std::to_string(connection);
        } else if (key == "user_id" || key == "group_id") {
            if (!host_id(pid, key == "user_id" ? "uid_map" : "gid_map", value, id)) return false;
            word = key + "=" + std::to_string(id);
        }
        rewritten += (rewritten.empty() ? "" : ",") + word;
    }
    data = rewritten;
    return guest_fd >= 0;
}

// Whether the guest's descriptor is closed on exec (its fdinfo's flags).
bool closed_on_exec(pid_t pid, int fd) {
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
    for (std::string line; std::getline(info, line);)
        if (line.starts_with("flags:")) return (std::strtoul(line.c_str() + 6, nullptr, 8) & O_CLOEXEC) != 0;
    return false;
}

// Puts `fd` in the guest's place of its descriptor `guest_fd`, keeping that one's close-on-exec.
bool replace_guest_descriptor(const GuestCall& call, int guest_fd, int fd) {
    seccomp_notif_addfd given{};
    given.id = call.notification.id;
    given.flags = SECCOMP_ADDFD_FLAG_SETFD;
    given.srcfd = static_cast<std::uint32_t>(fd);
    given.newfd = static_cast<std::uint32_t>(guest_fd);
    given.newfd_flags = closed_on_exec(call.pid(), guest_fd) ? O_CLOEXEC : 0;
    return ioctl(call.listener, SECCOMP_IOCTL_NOTIF_ADDFD, &given) >= 0;
}

// A file system on one of the VM's block devices, or FUSE, mounted here (guest_device_mount.hpp)
// and attached where the guest asked, in its mount namespace, root and folder. FUSE's connection
// is the launcher's own /dev/fuse, put in the place of the guest's descriptor before the mount:
// the guest's server serves it under the same number.
int mount_on_host_side(const GuestCall& call, const std::string& source, const std::string& target,
                       const std::string& type, unsigned long flags, std::string data) {
    const std::string_view family = std::string_view(type).substr(0, type.find('.'));
    const bool fuse = family == "fuse" || family == "fuseblk";
    std::string source_text = source;
    Fd node;
    if (needs_block_device(type)) {
        node = Fd(call.open_path(AT_FDCWD, source, true));
        if (node.get() < 0) return failed();
        struct stat info {};
        if (fstat(node.get(), &info) != 0) return failed();
        if (!S_ISBLK(info.st_mode)) return -ENOTBLK;
        if (!vm_may_use_device(info.st_rdev, call.vm_dir)) return -EPERM;
        // The node as the launcher holds it: the guest cannot put another in its place meanwhile.
        source_text = "/proc/self/fd/" + std::to_string(node.get());
    }
    Fd users;
    if (fuse) {
        Fd connection(open("/dev/fuse", O_RDWR | O_CLOEXEC));
        if (connection.get() < 0) return failed();
        int guest_fd = -1;
        if (!fuse_options_for_launcher(call.pid(), data, connection.get(), guest_fd)) return -EINVAL;
        if (!replace_guest_descriptor(call, guest_fd, connection.get())) return failed();
        flags |= MS_NOSUID | MS_NODEV;
        Fd mounted;
        if (int made = mount_detached_for_guest(type, source_text, flags, data, -1, mounted); made != 0) return made;
        const InCallersMounts in_callers(call.pid());
        if (!in_callers.entered()) return -EPERM;
        return move_mount(mounted.get(), "", AT_FDCWD, target.c_str(), MOVE_MOUNT_F_EMPTY_PATH) == 0 ? 0 : failed();
    }
    // The blocks ext2, 3 and 4 keep for root are the guest root's on a disk of its own, as on a
    // machine of its own: it is their root there.
    if (type == "ext2" || type == "ext3" || type == "ext4") {
        std::uint64_t root_user = 0;
        std::uint64_t root_group = 0;
        if (!host_id(call.pid(), "uid_map", "0", root_user) || !host_id(call.pid(), "gid_map", "0", root_group))
            return -EPERM;
        std::string kept;
        std::istringstream words(data);
        for (std::string word; std::getline(words, word, ',');)
            if (!word.starts_with("resuid=") && !word.starts_with("resgid=")) kept += (kept.empty() ? "" : ",") + word;
        data = kept + (kept.empty() ? "" : ",") + "resuid=" + std::to_string(root_user) +
               ",resgid=" + std::to_string(root_group);
    }
    users = Fd(open(("/proc/" + std::to_string(call.pid()) + "/ns/user").c_str(), O_RDONLY | O_CLOEXEC));
    if (users.get() < 0) return failed();
    Fd mounted;
    if (int made = mount_detached_for_guest(type, source_text, flags, data, users.get(), mounted); made != 0)
        return made;
    const InCallersMounts in_callers(call.pid());
    if (!in_callers.entered()) return -EPERM;
    return move_mount(mounted.get(), "", AT_FDCWD, target.c_str(), MOVE_MOUNT_F_EMPTY_PATH) == 0 ? 0 : failed();
}

// Every mount the guest makes of a new file system or a remount comes here (binds and moves of
// what it sees keep their flags and need no judging). Not any type that shows the whole machine,
// nor one off the guest's list; a file system on a block device is mounted here, as only the
// host's root may, and so is FUSE (mount_on_host_side); any other the kernel mounts as the guest
// asked, judged as its user namespace's (the type read here could be another by then: the
// kernel's judgement is the wall, the lists a second one). A remount as remount_for_guest allows.
int mount_for_guest(const GuestCall& call) {
    // Only a guest in a user namespace of its own is ever let through.
    if (!in_own_user_namespace(call.pid())) return -EPERM;
    auto flags = static_cast<unsigned long>(call.arg(3));
    if ((flags & MS_MGC_MSK) == MS_MGC_VAL) flags &= ~MS_MGC_MSK;
    std::string target, source, type, data;
    if (!call.read_text(call.arg(1), kPathLimit, target)) return -EFAULT;
    const bool has_data = call.arg(4) != 0;
    if (has_data && !call.read_text(call.arg(4), kMountDataLimit, data)) return -EINVAL;
    if ((flags & MS_REMOUNT) != 0) return remount_for_guest(call, target, flags, has_data ? data.c_str() : nullptr);
    if (!call.read_text(call.arg(2), kTypeLimit, type)) return -ENODEV;
    if (std::ranges::find(kMachineFileSystems, type) != std::end(kMachineFileSystems)) return -EPERM;
    if (!guest_mount_type_listed(type)) {
        if (!recording_guest_calls()) {
            say_refused("mount type " + type);
            return -EPERM;
        }
        record_mount_type(type);
    }
    const std::string_view family = std::string_view(type).substr(0, type.find('.'));
    // Its pages are the host's memory, bounded by the VM's group as well where the kernel has one.
    if (type == "tmpfs" && !tmpfs_bounded(data, call.tmpfs_limit, true)) {
        say_refused("tmpfs without a size within " + std::to_string(call.tmpfs_limit) + " bytes");
        return -EINVAL;
    }
    if (!needs_block_device(type) && family != "fuse") return kLetThrough;
    if (call.arg(0) != 0 && !call.read_text(call.arg(0), kPathLimit, source)) return -EFAULT;
    return mount_on_host_side(call, source, target, type, flags, data);
}

// Block device requests the kernel answers only for the host's root (CAP_SYS_ADMIN in its first
// user namespace): the read-only mark, dropping the device's cache, its partitions, and a read-only
// loop device's direct reads of its file. Done here on a copy of the guest's descriptor, of a
// device the VM may use.
int block_request_for_guest(const GuestCall& call) {
    Fd device(call.descriptor(static_cast<int>(call.arg(0))));
    if (device.get() < 0) return -EBADF;
    struct stat node {};
    if (fstat(device.get(), &node) != 0) return failed();
    if (!S_ISBLK(node.st_mode)) return -ENOTTY;
    if (!vm_may_use_device(node.st_rdev, call.vm_dir)) return -EPERM;
    const auto request = static_cast<unsigned>(call.arg(1));
    if (request == BLKFLSBUF) return ioctl(device.get(), BLKFLSBUF, 0) == 0 ? 0 : failed();
    if (request == LOOP_SET_DIRECT_IO) {
        if (major(node.st_rdev) != kLoopMajor) return -ENOTTY;
        return ioctl(device.get(), LOOP_SET_DIRECT_IO, static_cast<unsigned long>(call.arg(2))) == 0 ? 0 : failed();
    }
    if (request == BLKROSET) {
        int read_only = 0;
        if (!call.read(call.arg(2), &read_only, sizeof read_only)) return -EFAULT;
        return ioctl(device.get(), BLKROSET, &read_only) == 0 ? 0 : failed();
    }
    blkpg_ioctl_arg change{};
    blkpg_partition partition{};
    if (!call.read(call.arg(2), &change, sizeof change)) return -EFAULT;
    if (change.datalen < static_cast<int>(sizeof partition) ||
        !call.read(reinterpret_cast<std::uint64_t>(change.data), &partition, sizeof partition))
        return -EFAULT;
    change.data = &partition;
    change.datalen = sizeof partition;
    return ioctl(device.get(), BLKPG, &change) == 0 ? 0 : failed();
}

// Binding a loop device to a file: made here on copies of the guest's descriptors, so it is
// recorded as the VM's before the guest goes on. On a placeholder of a free device
// (guest_loop_devices.hpp) the launcher opens the device itself, as the guest opened the
// placeholder, binds it, and puts it in the guest's descriptor's place. The same request number
// on any other file is refused: let through, it would run on whatever the guest's descriptor
// names by then.
int bind_loop(const GuestCall& call) {
    const int guest_loop = static_cast<int>(call.arg(0));
    Fd loop(call.descriptor(guest_loop));
    if (loop.get() < 0) return -EBADF;
    struct stat node {};
    if (fstat(loop.get(), &node) != 0) return failed();
    struct stat placeholder = node;
    const bool through_placeholder = S_ISREG(node.st_mode);
    int number = -1;
    if (through_placeholder) {
        number = call.loops.placeholder_number(node);
        if (number < 0) return -EPERM;
        const int access = fcntl(loop.get(), F_GETFL) & O_ACCMODE;
        loop = Fd(open(("/dev/loop" + std::to_string(number)).c_str(), access | O_CLOEXEC));
        if (loop.get() < 0) return failed();
        if (fstat(loop.get(), &node) != 0) return failed();
    }
    if (!S_ISBLK(node.st_mode) || major(node.st_rdev) != kLoopMajor) return -EPERM;
    if (number < 0) {
        number = free_loop_number(node.st_rdev);
        if (number < 0) return -EBUSY;
    }
    const auto request = static_cast<unsigned>(call.arg(1));
    loop_config config{};
    int guest_backing = static_cast<int>(call.arg(2));
    if (request == LOOP_CONFIGURE) {
        if (!call.read(call.arg(2), &config, sizeof config)) return -EFAULT;
        guest_backing = static_cast<int>(config.fd);
    }
    Fd backing(call.descriptor(guest_backing));
    if (backing.get() < 0) return -EBADF;
    const CallerState caller(call.pid());
    if (!caller.read()) return -EPERM;
    const int bound = bind_guest_loop(call.vm_dir, loop.get(), request, backing.get(),
                                      request == LOOP_CONFIGURE ? &config : nullptr,
                                      static_cast<uid_t>(caller.uids[1]), static_cast<gid_t>(caller.gids[1]));
    if (bound != 0) return bound;
    call.loops.bound(static_cast<unsigned>(number), loop.get(), through_placeholder ? &placeholder : nullptr);
    if (through_placeholder && !replace_guest_descriptor(call, guest_loop, loop.get())) return failed();
    return 0;
}

// A loop device's detach: the VM lets go of it first (guest_loop_devices.hpp), so the kernel
// frees it only once it is no longer the VM's. Done on a copy of the guest's descriptor.
int clear_loop(const GuestCall& call) {
    Fd loop(call.descriptor(static_cast<int>(call.arg(0))));
    if (loop.get() < 0) return -EBADF;
    struct stat node {};
    if (fstat(loop.get(), &node) != 0) return failed();
    if (!S_ISBLK(node.st_mode) || major(node.st_rdev) != kLoopMajor) return S_ISREG(node.st_mode) ? -ENXIO : -ENOTTY;
    if (vm_may_use_device(node.st_rdev, call.vm_dir)) {
        const int number = loop_number(node.st_rdev);
        if (number >= 0) call.loops.let_go(static_cast<unsigned>(number));
    }
    return ioctl(loop.get(), LOOP_CLR_FD, 0) == 0 ? 0 : failed();
}

// A free loop device's number, taken in the guest's place on a copy of its loop-control
// descriptor (guest_loop_devices.hpp).
int take_free_loop(const GuestCall& call) {
    Fd control(call.descriptor(static_cast<int>(call.arg(0))));
    if (control.get() < 0) return -EBADF;
    struct stat node {};
    struct stat host {};
    if (fstat(control.get(), &node) != 0 || stat("/dev/loop-control", &host) != 0) return failed();
    if (!S_ISCHR(node.st_mode) || node.st_rdev != host.st_rdev) return -ENOTTY;
    return call.loops.take_free_number(control.get());
}

// Whether the filter hands this call to the launcher to be done in the guest's place
// (raised_rights.cpp), rather than letting it through once listed.
bool judged_here(const seccomp_notif& notification) {
    const auto arg = [&](int index) { return notification.data.args[index]; };
    switch (notification.data.nr) {
        case SYS_chmod:
        case SYS_fchmod:
            return (arg(1) & kSetIdBits) != 0;
        case SYS_fchmodat:
        case kFchmodat2:
            return (arg(2) & kSetIdBits) != 0;
        case SYS_setxattr:
        case SYS_lsetxattr:
        case SYS_fsetxattr:
        case SYS_bind:
            return true;
        case SYS_mknod:
            return (arg(1) & S_IFMT) == S_IFBLK;
        case SYS_mknodat:
            return (arg(2) & S_IFMT) == S_IFBLK;
        case SYS_mount: {
            auto flags = static_cast<unsigned long>(arg(3));
            if ((flags & MS_MGC_MSK) == MS_MGC_VAL) flags &= ~MS_MGC_MSK;
            constexpr unsigned long kKeepsFlags = MS_BIND | MS_MOVE | MS_SHARED | MS_PRIVATE | MS_SLAVE | MS_UNBINDABLE;
            return (flags & MS_REMOUNT) != 0 || (flags & kKeepsFlags) == 0;
        }
        case SYS_ioctl:
            return std::ranges::find(kIoctlsDoneByLauncher, static_cast<std::uint32_t>(arg(1))) !=
                   std::end(kIoctlsDoneByLauncher);
        default:
            return false;
    }
}

// A call or an ioctl request not on the lists (guest_call_list.hpp): refused, and said; when
// recording, written down and then answered as the filter would a listed one. True when
// answered here.
bool answered_as_unlisted(int listener, const seccomp_notif& notification, seccomp_notif_resp& response) {
    const long number = notification.data.nr;
    const auto request = static_cast<std::uint32_t>(notification.data.args[1]);
    const bool call_listed = guest_system_call_listed(number);
    const bool request_listed = number != SYS_ioctl || guest_ioctl_listed(request);
    if (call_listed && request_listed) return false;
    if (recording_guest_calls()) {
        if (!call_listed) record_system_call(number);
        if (!request_listed) record_ioctl(request);
        if (judged_here(notification)) return false;
        response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    } else if (!call_listed) {
        say_refused("system call " + std::string(system_call_name(number)) + " (" + std::to_string(number) + ")");
        response.error = -ENOSYS;
    } else {
        char text[64];
        std::snprintf(text, sizeof text, "ioctl 0x%08x", request);
        say_refused(text);
        response.error = -EPERM;
    }
    ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
    return true;
}

void answer(int listener, const seccomp_notif& notification, const std::string& vm_dir, GuestLoopDevices& loops,
            std::uint64_t tmpfs_limit) {
    seccomp_notif_resp response{};
    response.id = notification.id;
    // Needs nothing of the caller's.
    if (answered_as_unlisted(listener, notification, response)) return;
    // The caller is a thread (its id is the notification's pid), which stands for it only while
    // its call is still waiting.
    constexpr unsigned kPidfdThread = O_EXCL;
    Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, notification.pid, kPidfdThread)));
    std::uint64_t id = notification.id;
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) != 0) return;
    const GuestCall call{notification, pidfd.get(), vm_dir, listener, loops, tmpfs_limit};
    int result = -ENOSYS;
    errno = 0;
    if (pidfd.get() >= 0) switch (notification.data.nr) {
            case SYS_chmod:
            case SYS_fchmod:
            case SYS_fchmodat:
            case kFchmodat2:
                result = change_mode(call);
                break;
            case SYS_setxattr:
            case SYS_lsetxattr:
            case SYS_fsetxattr:
                result = set_attribute(call);
                break;
            case SYS_mknod:
            case SYS_mknodat:
                result = make_node(call);
                break;
            case SYS_bind:
                result = bind_socket(call);
                break;
            case SYS_ioctl: {
                const auto request = static_cast<std::uint32_t>(notification.data.args[1]);
                if (request == LOOP_SET_FD || request == LOOP_CONFIGURE) result = bind_loop(call);
                else if (request == LOOP_CLR_FD) result = clear_loop(call);
                else if (request == LOOP_CTL_GET_FREE) result = take_free_loop(call);
                else result = block_request_for_guest(call);
                break;
            }
            case SYS_mount:
                result = mount_for_guest(call);
                break;
            default:
                break;
        }
    if (result == kLetThrough) {
        response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    } else if (result < 0) {
        response.error = result;
    } else {
        response.val = result;
    }
    ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
}

}  // namespace

FileCallSupervisor::~FileCallSupervisor() {
    if (receiver_.joinable()) {
        char stop = 0;
        (void)!write(wake_[1], &stop, 1);
        // A listener that never came: the receiver waits for it no longer.
        shutdown(socket_, SHUT_RDWR);
        receiver_.join();
    }
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    queued_.notify_all();
    for (std::thread& worker : workers_) worker.join();
    if (listener_ >= 0) close(listener_);
    if (socket_ >= 0) close(socket_);
    for (int fd : wake_)
        if (fd >= 0) close(fd);
}

void FileCallSupervisor::start(int socket, const std::string& vm_dir, GuestLoopDevices& loops,
                               std::uint64_t tmpfs_limit) {
    socket_ = socket;
    loops_ = &loops;
    tmpfs_limit_ = tmpfs_limit;
    // Its workers leave the launcher's working folder.
    vm_dir_ = std::filesystem::absolute(vm_dir).string();
    if (launcher_mounts < 0) launcher_mounts = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (pipe2(wake_, O_CLOEXEC) != 0) return;
    for (int i = 0; i < kWorkers; ++i) workers_.emplace_back([this] { work(); });
    receiver_ = std::thread([this] { receive(); });
}

void FileCallSupervisor::receive() {
    listener_ = receive_descriptor(socket_);
    if (listener_ < 0) return;
    for (;;) {
        pollfd fds[2] = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
        int ready = poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        // The guest's last process gone (its filter with it), or the launcher ending.
        if (ready < 0 || fds[0].revents != 0 || (fds[1].revents & (POLLHUP | POLLERR)) != 0) return;
        if ((fds[1].revents & POLLIN) == 0) continue;
        seccomp_notif notification{};
        if (ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, &notification) != 0) continue;
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(notification);
        }
        queued_.notify_one();
    }
}

void FileCallSupervisor::work() {
    // A folder of its own to bind from and a umask of its own, shared with no other thread.
    own_folder = unshare(CLONE_FS) == 0;
    for (;;) {
        seccomp_notif notification{};
        {
            std::unique_lock lock(mutex_);
            queued_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            notification = queue_.front();
            queue_.pop_front();
        }
        answer(listener_, notification, vm_dir_, *loops_, tmpfs_limit_);
    }
}

}  // namespace hosted_vm
