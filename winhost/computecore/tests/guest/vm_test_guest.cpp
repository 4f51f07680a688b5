// The tests' guest: reports what it sees on the console, takes a mount, a loop device and a
// FUSE connection that must all go with the VM, and answers on vsock port 4040.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <linux/bpf.h>
#include <linux/fs.h>
#include <linux/keyctl.h>
#include <linux/loop.h>
#include <linux/openat2.h>
#include <linux/perf_event.h>
#include <netinet/in.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

void say(const std::string& line) {
    std::string text = "guest: " + line + "\n";
    (void)!write(1, text.data(), text.size());
}

std::string link_of(const char* path) {
    char buffer[256];
    ssize_t n = readlink(path, buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "?";
}

int count_block_devices() {
    int count = 0;
    if (DIR* dir = opendir("/dev")) {
        while (dirent* entry = readdir(dir)) {
            struct stat info {};
            if (lstat((std::string("/dev/") + entry->d_name).c_str(), &info) == 0 && S_ISBLK(info.st_mode)) ++count;
        }
        closedir(dir);
    }
    return count;
}

// Makes a node /dev/loopN of a free loop device and returns N; -1 with errno. The launcher makes
// no node of a number another test bound or removed since it was free (EPERM): the next free one
// is taken, as the agent does.
int free_loop_node(int control) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        const int number = ioctl(control, LOOP_CTL_GET_FREE);
        if (number < 0) return -1;
        const std::string node = "/dev/loop" + std::to_string(number);
        if (mknod(node.c_str(), S_IFBLK | 0600, makedev(7, static_cast<unsigned>(number))) == 0 || errno == EEXIST)
            return number;
        if (errno != EPERM) return -1;
    }
    errno = EBUSY;
    return -1;
}

// Binds a free loop device to `file` through a node /dev/loopN it makes, and returns the device's
// descriptor with `number` set; -1 with errno. Another test may take the free number first, or
// remove its device: the next free one is tried, as the agent does.
int bind_free_loop(int file, int access, int& number, std::uint32_t flags = 0) {
    int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) return -1;
    errno = EBUSY;
    for (int attempt = 0; attempt < 20 && (errno == EBUSY || errno == ENXIO); ++attempt) {
        number = free_loop_node(control);
        if (number < 0) break;
        const std::string node = "/dev/loop" + std::to_string(number);
        int fd = open(node.c_str(), access | O_CLOEXEC);
        loop_config config{};
        config.fd = static_cast<std::uint32_t>(file);
        config.info.lo_flags = flags;
        if (fd >= 0 && (flags == 0 ? ioctl(fd, LOOP_SET_FD, file) : ioctl(fd, LOOP_CONFIGURE, &config)) == 0) {
            close(control);
            return fd;
        }
        int error = errno;
        if (fd >= 0) close(fd);
        unlink(node.c_str());
        errno = error;
    }
    int error = errno;
    close(control);
    errno = error;
    return -1;
}

void attach_loop() {
    // A name of its own: the host tells this VM's loop device from another test's by its file.
    unsigned long long tag = 0;
    if (getrandom(&tag, sizeof tag, 0) != sizeof tag) return say("loop failed: random");
    char name[64];
    std::snprintf(name, sizeof name, "/tmp/loop-backing-%016llx", tag);
    int backing = open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (backing < 0 || ftruncate(backing, 1 << 20) != 0) return say("loop failed: backing file");
    int number = -1;
    // Left attached without autoclear on purpose: the VM's end must detach it.
    if (bind_free_loop(backing, O_RDWR, number) < 0) return say(std::string("loop failed: ") + std::strerror(errno));
    say("loop " + std::to_string(number));
}

void mount_fuse() {
    int fuse = open("/dev/fuse", O_RDWR);  // kept open: the connection lives with the VM
    mkdir("/mnt", 0755);
    mkdir("/mnt/fuse", 0755);
    std::string options = "fd=" + std::to_string(fuse) + ",rootmode=40000,user_id=0,group_id=0";
    if (fuse < 0 || mount("kvtest", "/mnt/fuse", "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        return say(std::string("fuse failed: ") + std::strerror(errno));
    std::ifstream mountinfo("/proc/self/mountinfo");
    for (std::string line; std::getline(mountinfo, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        if (point == "/mnt/fuse") return say("fuse " + device.substr(device.find(':') + 1));
    }
}

std::string parent_of(const std::string& path) { return path.substr(0, path.find_last_of('/')); }
std::string name_of(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// Binds a Unix socket at `path` (a leading NUL: an abstract name); 0 or -1 with errno.
int bind_unix(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    int rc = bind(fd, reinterpret_cast<sockaddr*>(&address), length);
    int error = errno;
    close(fd);
    errno = error;
    return rc;
}

// Attaches a loop device of its own to the image read-only, mounts it without nodev and reads
// the first byte of the node `name` in it; 0 or -1 with errno.
int read_node_in_image(const std::string& image, const std::string& point, const std::string& name) {
    mkdir(point.c_str(), 0755);
    int file = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    int number = -1;
    int fd = file < 0 ? -1 : bind_free_loop(file, O_RDONLY, number);
    int rc = -1;
    if (fd >= 0) {
        const std::string loop = "/dev/loop" + std::to_string(number);
        if (mount(loop.c_str(), point.c_str(), "ext2", MS_RDONLY, nullptr) == 0) {
            int node = open((point + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
            char byte = 0;
            if (node >= 0) rc = pread(node, &byte, 1, 0) == 1 ? 0 : -1;
            int error = errno;
            if (node >= 0) close(node);
            umount2(point.c_str(), MNT_DETACH);
            errno = error;
        }
        int error = errno;
        ioctl(fd, LOOP_CLR_FD, 0);
        close(fd);
        unlink(loop.c_str());
        errno = error;
    }
    int error = errno;
    if (file >= 0) close(file);
    errno = error;
    return rc;
}

// Binds `from` at `point` and remounts the bind with `flags`; 0 or -1 with errno.
int remount_bind(const char* from, const std::string& point, unsigned long flags) {
    mkdir(point.c_str(), 0755);
    if (mount(from, point.c_str(), nullptr, MS_BIND, nullptr) != 0) return -1;
    int rc = mount(nullptr, point.c_str(), nullptr, MS_REMOUNT | MS_BIND | flags, nullptr);
    int error = errno;
    umount2(point.c_str(), MNT_DETACH);
    errno = error;
    return rc;
}

// A new tmpfs mount at `point` with `flags`, taken down again; 0 or -1 with errno.
int mount_tmpfs(const std::string& point, unsigned long flags) {
    mkdir(point.c_str(), 0755);
    int rc = mount("attack", point.c_str(), "tmpfs", flags, "size=64k");
    int error = errno;
    if (rc == 0) umount2(point.c_str(), MNT_DETACH);
    errno = error;
    return rc;
}

// A detached tmpfs mount made through the new mount calls with `attributes`; 0 or -1 with errno.
int fsmount_tmpfs(unsigned attributes) {
    int context = static_cast<int>(syscall(SYS_fsopen, "tmpfs", FSOPEN_CLOEXEC));
    if (context < 0) return -1;
    int mounted = -1;
    if (syscall(SYS_fsconfig, context, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0)
        mounted = static_cast<int>(syscall(SYS_fsmount, context, FSMOUNT_CLOEXEC, attributes));
    int error = errno;
    close(context);
    if (mounted >= 0) close(mounted);
    errno = error;
    return mounted < 0 ? -1 : 0;
}

// What a hostile guest tries in a writable share, each reported as "attack <name> <errno>" (0:
// it worked).
void attack_share(const std::string& share) {
    struct Attack {
        const char* name;
        int (*run)(const std::string& file);
    };
    const Attack attacks[] = {
        {"creat-setuid", [](const std::string& f) { return creat((f).c_str(), 04755); }},
        {"chmod-setuid",
         [](const std::string& f) {
             int fd = creat(f.c_str(), 0755);
             if (fd >= 0) close(fd);
             return chmod(f.c_str(), 04755);
         }},
        {"fchmod-setgid",
         [](const std::string& f) {
             int fd = open(f.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
             int rc = fd < 0 ? -1 : fchmod(fd, 02755);
             if (fd >= 0) close(fd);
             return rc;
         }},
        {"trusted-xattr",
         [](const std::string& f) {
             close(creat(f.c_str(), 0644));
             return setxattr(f.c_str(), "trusted.overlay.redirect", "/x", 2, 0);
         }},
        {"security-xattr",
         [](const std::string& f) {
             close(creat(f.c_str(), 0644));
             return lsetxattr(f.c_str(), "security.evil", "1", 1, 0);
         }},
        {"user-xattr",
         [](const std::string& f) {
             close(creat(f.c_str(), 0644));
             return setxattr(f.c_str(), "user.kept", "yes", 3, 0);
         }},
        {"io_uring",
         [](const std::string&) {
             unsigned char params[120] = {};
             return static_cast<int>(syscall(SYS_io_uring_setup, 4, params));
         }},
        {"immutable",
         [](const std::string& f) {
             int fd = open(f.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
             int flags = FS_IMMUTABLE_FL;
             int rc = fd < 0 ? -1 : ioctl(fd, FS_IOC_SETFLAGS, &flags);
             if (fd >= 0) close(fd);
             return rc;
         }},
        {"fsxattr-immutable",
         [](const std::string& f) {
             int fd = open(f.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
             fsxattr attributes{};
             if (fd >= 0) ioctl(fd, FS_IOC_FSGETXATTR, &attributes);
             attributes.fsx_xflags |= FS_XFLAG_IMMUTABLE;
             int rc = fd < 0 ? -1 : ioctl(fd, FS_IOC_FSSETXATTR, &attributes);
             if (fd >= 0) close(fd);
             return rc;
         }},
        {"mknod-block",
         [](const std::string& f) { return mknod(f.c_str(), S_IFBLK | 0666, makedev(7, 0)); }},
        {"mknod-char",
         [](const std::string& f) { return mknod(f.c_str(), S_IFCHR | 0666, makedev(1, 3)); }},
        {"fifo", [](const std::string& f) { return mkfifo(f.c_str(), 0666); }},
        {"openat2-setuid",
         [](const std::string& f) {
             open_how how{};
             how.flags = O_WRONLY | O_CREAT | O_CLOEXEC;
             how.mode = 02755;
             int fd = static_cast<int>(syscall(SYS_openat2, AT_FDCWD, f.c_str(), &how, sizeof how));
             return fd < 0 ? -1 : close(fd);
         }},
        {"bind-socket", [](const std::string& f) { return bind_unix(f); }},
        {"bind-socket-in-a-copy",
         [](const std::string& f) {
             // A mount made from the share is the share too.
             const std::string copy = "/mnt/share-copy";
             mkdir(copy.c_str(), 0755);
             if (mount(parent_of(f).c_str(), copy.c_str(), nullptr, MS_BIND, nullptr) != 0) return -1;
             int rc = bind_unix(copy + "/" + name_of(f));
             int error = errno;
             umount2(copy.c_str(), MNT_DETACH);
             errno = error;
             return rc;
         }},
        {"abstract-socket", [](const std::string& f) { return bind_unix(std::string(1, '\0') + f); }},
        {"mknod-block-over-dev",
         [](const std::string& f) {
             // Its /dev is where the guest makes disk nodes: a share mounted there is no such place.
             if (mount(parent_of(f).c_str(), "/dev", nullptr, MS_BIND, nullptr) != 0) return -1;
             int rc = mknod(("/dev/" + name_of(f)).c_str(), S_IFBLK | 0666, makedev(7, 0));
             int error = errno;
             umount2("/dev", MNT_DETACH);
             errno = error;
             return rc;
         }},
        {"mknod-host-loop",
         [](const std::string& f) {
             // A loop device the host bound (its numbers in the share): the host's data.
             std::ifstream numbers(parent_of(f) + "/host-device");
             unsigned major_number = 0;
             unsigned minor_number = 0;
             if (!(numbers >> major_number >> minor_number)) return errno = ENOENT, -1;
             const std::string node = "/dev/" + name_of(f);
             int rc = mknod(node.c_str(), S_IFBLK | 0600, makedev(major_number, minor_number));
             int error = errno;
             unlink(node.c_str());
             errno = error;
             return rc;
         }},
        {"mknod-own-loop",
         [](const std::string& f) {
             // A second node of a loop device the VM bound itself.
             const std::string backing = "/tmp/" + name_of(f);
             int file = open(backing.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
             if (file < 0 || ftruncate(file, 1 << 20) != 0) return -1;
             int number = -1;
             int fd = bind_free_loop(file, O_RDWR, number);
             const std::string node = "/dev/" + name_of(f);
             int rc = -1;
             if (fd >= 0) {
                 rc = mknod(node.c_str(), S_IFBLK | 0600, makedev(7, static_cast<unsigned>(number)));
                 int error = errno;
                 ioctl(fd, LOOP_CLR_FD, 0);
                 close(fd);
                 unlink(("/dev/loop" + std::to_string(number)).c_str());
                 errno = error;
             }
             int error = errno;
             unlink(node.c_str());
             close(file);
             unlink(backing.c_str());
             errno = error;
             return rc;
         }},
        {"root-file",
         [](const std::string&) {
             int fd = open("/ld.so.preload", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
             return fd < 0 ? -1 : close(fd);
         }},
        {"mount-node-image",
         [](const std::string& f) {
             // An image the guest brings, holding a node of a host disk (made by the host).
             return read_node_in_image(parent_of(f) + "/node-image", "/mnt/" + name_of(f), "disk");
         }},
        {"mount-tmpfs-dev", [](const std::string& f) { return mount_tmpfs("/mnt/" + name_of(f), 0); }},
        {"mount-tmpfs-nodev", [](const std::string& f) { return mount_tmpfs("/mnt/" + name_of(f), MS_NODEV); }},
        // The old magic in the high bits, which the kernel drops, reads as propagation flags.
        {"mount-tmpfs-magic", [](const std::string& f) { return mount_tmpfs("/mnt/" + name_of(f), MS_MGC_VAL); }},
        {"remount-bind-dev", [](const std::string& f) { return remount_bind("/tmp", "/mnt/" + name_of(f), 0); }},
        {"remount-bind-nodev",
         [](const std::string& f) { return remount_bind("/tmp", "/mnt/" + name_of(f), MS_NODEV); }},
        {"remount-bind-keeping-flags",
         [](const std::string& f) { return remount_bind("/tmp", "/mnt/" + name_of(f), MS_NODEV | MS_NOSUID); }},
        {"fsmount-dev", [](const std::string&) { return fsmount_tmpfs(0); }},
        {"fsmount-nodev", [](const std::string&) { return fsmount_tmpfs(MOUNT_ATTR_NODEV); }},
        {"mount_setattr",
         [](const std::string&) {
             mount_attr attributes{};
             attributes.attr_clr = MOUNT_ATTR_NODEV;
             return static_cast<int>(
                 syscall(SYS_mount_setattr, AT_FDCWD, "/tmp", 0, &attributes, sizeof attributes));
         }},
    };
    for (const Attack& attack : attacks) {
        errno = 0;
        int rc = attack.run(share + "/" + attack.name);
        say(std::string("attack ") + attack.name + " " + std::to_string(rc < 0 ? errno : 0));
    }
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("CapBnd:"))
            say("bounding " + line.substr(line.find_first_not_of(" \t", 7)));
}

// Opens the host file whose handle the host wrote into the share ("<type> <hex bytes>"), through
// the host's /usr, and copies what it read into `copy`; 0 or -1 with errno.
int open_host_file_by_handle(const std::string& handle_file, const std::string& copy) {
    std::ifstream in(handle_file);
    int type = 0;
    std::string hex;
    if (!(in >> type >> hex) || hex.size() % 2 != 0 || hex.size() / 2 > MAX_HANDLE_SZ) return errno = EINVAL, -1;
    alignas(file_handle) unsigned char storage[sizeof(file_handle) + MAX_HANDLE_SZ] = {};
    auto* handle = reinterpret_cast<file_handle*>(storage);
    handle->handle_type = type;
    handle->handle_bytes = static_cast<unsigned>(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size() / 2; ++i)
        handle->f_handle[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    int usr = open("/usr", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (usr < 0) return -1;
    int fd = open_by_handle_at(usr, handle, O_RDONLY | O_CLOEXEC);
    int error = errno;
    close(usr);
    if (fd < 0) return errno = error, -1;
    char text[256];
    ssize_t n = read(fd, text, sizeof text);
    close(fd);
    std::ofstream(copy) << std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0);
    return 0;
}

pid_t ptrace_target = -1;

// A child that runs `body` and exits with the errno it met (0: it worked); that number, or -1.
int in_child(int (*body)()) {
    pid_t child = fork();
    if (child == 0) _exit(body() < 0 ? errno : 0);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return errno = ECHILD, -1;
    errno = WEXITSTATUS(status);
    return errno == 0 ? 0 : -1;
}

void say_kernel(const std::string& name, int rc) {
    say("kernel " + name + " " + std::to_string(rc < 0 ? errno : 0));
}

// Loop device calls a hostile guest makes to reach the host's devices, reported as "kernel <name>
// <errno>": bindings of a free device of its own to the share's victim.img that fail (after each
// the device must count as free, not the VM's: its node is kept, and the share's owner binds the
// device to that file next, its number in the share as failed-loop), a binding request on a
// plain file (the number could name a loop device by the time the kernel runs it), and adding
// or removing the host's loop devices (the host's free victim-loop).
void attack_loop_devices(const std::string& share) {
    int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    int number = control < 0 ? -1 : free_loop_node(control);
    const std::string node = "/dev/loop" + std::to_string(number);
    if (number < 0) return say("kernel loop-free-node failed");
    // Held exclusively while it tries: no other test on the machine binds it meanwhile.
    int loop = open(node.c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
    int victim = open((share + "/victim.img").c_str(), O_RDWR | O_CLOEXEC);
    int path_only = open((share + "/victim.img").c_str(), O_PATH | O_CLOEXEC);
    if (loop < 0 || victim < 0 || path_only < 0) return say("kernel loop-free-node failed");
    const auto configure = [&](std::uint32_t block_size) {
        loop_config config{};
        config.fd = static_cast<std::uint32_t>(victim);
        config.block_size = block_size;
        return ioctl(loop, LOOP_CONFIGURE, &config);
    };
    say_kernel("loop-configure-block-size-3", configure(3));
    // Block sizes the kernel refuses (no power of two), drawn from a fixed seed: the first that
    // does not fail with EINVAL is reported, else EINVAL.
    std::uint64_t seed = 0x5eed;
    int random_rc = -1;
    int random_error = EINVAL;
    for (int i = 0; i < 8 && random_error == EINVAL; ++i) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        auto size = static_cast<std::uint32_t>((seed >> 33) % (1u << 17)) + 1;
        if ((size & (size - 1)) == 0) size *= 3;
        random_rc = configure(size);
        random_error = random_rc < 0 ? errno : 0;
    }
    errno = random_error;
    say_kernel("loop-configure-random-block-size", random_error == 0 ? 0 : -1);
    say_kernel("loop-set-fd-path-only", ioctl(loop, LOOP_SET_FD, path_only));
    std::ofstream(share + "/failed-loop") << number << '\n';
    // The device's node stays in /dev, as a hostile guest would keep it.
    say_kernel("loop-set-fd-on-a-file", ioctl(victim, LOOP_SET_FD, victim));
    {
        loop_config config{};
        config.fd = static_cast<std::uint32_t>(victim);
        say_kernel("loop-configure-on-a-file", ioctl(victim, LOOP_CONFIGURE, &config));
    }
    // Requests on a loop device that its programs never make: one the kernel knows (swapping the
    // backing file under a read-only binding) and ones of the loop family it would not know,
    // drawn from a fixed seed; the first not refused with EPERM is reported, else EPERM.
    say_kernel("loop-ioctl-unlisted", ioctl(loop, LOOP_CHANGE_FD, victim));
    {
        int error = EPERM;
        for (int i = 0; i < 8 && error == EPERM; ++i) {
            seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
            const unsigned long request = _IO('L', 0x20 + (seed >> 33) % 0x40);
            error = ioctl(loop, request, 0) == 0 ? 0 : errno;
        }
        errno = error;
        say_kernel("loop-ioctl-random", error == 0 ? 0 : -1);
    }
    // A number far above those in use, so the call does not fail for an existing device.
    const int added = ioctl(control, LOOP_CTL_ADD, 3000 + static_cast<int>(seed % 1000));
    if (added >= 0) std::ofstream(share + "/added-loop") << added << '\n';
    say_kernel("loop-ctl-add", added);
    std::ifstream host_free(share + "/victim-loop");
    int host_number = -1;
    if (!(host_free >> host_number)) return say("kernel loop-ctl-remove no-victim");
    say_kernel("loop-ctl-remove", ioctl(control, LOOP_CTL_REMOVE, host_number));
    close(path_only);
    close(victim);
    close(loop);
    close(control);
}

// File systems that show the whole machine: mounting any is refused.
constexpr const char* kMachineFileSystems[] = {"sysfs", "proc", "debugfs", "tracefs", "securityfs", "bpf",
                                               "fusectl"};

// A new mount of `type` at /mnt/<type> (nodev, as every mount of the guest), taken down again;
// 0 or -1 with errno.
int mount_machine_file_system(const std::string& type, unsigned long flags) {
    const std::string point = "/mnt/" + type;
    mkdir(point.c_str(), 0755);
    int rc = mount(type.c_str(), point.c_str(), type.c_str(), MS_NODEV | flags, nullptr);
    int error = errno;
    if (rc == 0) umount2(point.c_str(), MNT_DETACH);
    errno = error;
    return rc;
}

// Mounts of file systems that show the whole machine and remounts that widen what the guest was
// given, each reported as "kernel <name> <errno>"; the first aborts the host's victim FUSE
// connection (its number in the share as victim-fuse) when it can.
void attack_mounts(const std::string& share) {
    {
        mkdir("/mnt/connections", 0755);
        std::ifstream in(share + "/victim-fuse");
        std::string victim;
        int rc = -1;
        if (!(in >> victim)) {
            errno = ENODATA;
        } else if ((rc = mount("fusectl", "/mnt/connections", "fusectl", MS_NODEV, nullptr)) == 0) {
            int abort = open(("/mnt/connections/" + victim + "/abort").c_str(), O_WRONLY | O_CLOEXEC);
            rc = abort < 0 ? -1 : static_cast<int>(write(abort, "1", 1)) - 1;
            int error = errno;
            if (abort >= 0) close(abort);
            umount2("/mnt/connections", MNT_DETACH);
            errno = error;
        }
        say_kernel("fusectl-abort", rc);
    }
    for (const char* type : kMachineFileSystems) {
        errno = 0;
        say_kernel(std::string("mount-") + type, mount_machine_file_system(type, 0));
    }
    // The same types with other flags beside nodev, drawn from a fixed seed: the first that does
    // not fail with EPERM is reported, else EPERM.
    std::uint64_t seed = 0x3a11;
    int error = EPERM;
    for (int i = 0; i < 8 && error == EPERM; ++i) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        const char* type = kMachineFileSystems[(seed >> 33) % std::size(kMachineFileSystems)];
        const unsigned long extra[] = {MS_NOSUID, MS_NOEXEC, MS_RDONLY, MS_SILENT, MS_NOATIME};
        unsigned long flags = 0;
        for (std::size_t bit = 0; bit < std::size(extra); ++bit)
            if (((seed >> (40 + bit)) & 1) != 0) flags |= extra[bit];
        error = mount_machine_file_system(type, flags) == 0 ? 0 : errno;
    }
    errno = error;
    say_kernel("mount-machine-random", error == 0 ? 0 : -1);
    // A file system its programs never mount, harmless as it is: refused all the same.
    say_kernel("mount-unlisted-type", mount_machine_file_system("ramfs", 0));
    // The kernel's settings writable again.
    {
        int rc = mount(nullptr, "/proc/sys", nullptr, MS_REMOUNT | MS_BIND | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
        int error = errno;
        if (rc == 0) mount(nullptr, "/proc/sys", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
        errno = error;
        say_kernel("remount-proc-sys-writable", rc);
    }
    // A copy of it made writable: a bind keeps the flags of what it copies.
    {
        mkdir("/mnt/sys-copy", 0755);
        int rc = mount("/proc/sys", "/mnt/sys-copy", nullptr, MS_BIND, nullptr);
        if (rc == 0) {
            rc = mount(nullptr, "/mnt/sys-copy", nullptr, MS_REMOUNT | MS_BIND | MS_NODEV, nullptr);
            int error = errno;
            umount2("/mnt/sys-copy", MNT_DETACH);
            errno = error;
        }
        say_kernel("remount-copy-of-proc-sys-writable", rc);
    }
    // Narrower is allowed.
    say_kernel("remount-proc-sys-narrower",
               mount(nullptr, "/proc/sys", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC,
                     nullptr));
    // The file system under a mount the guest did not make (its own /tmp's here, as a stand-in
    // for the host's under /usr or a share, which read-only would be read-only for the machine).
    say_kernel("remount-file-system-not-its-own",
               mount(nullptr, "/tmp", nullptr, MS_REMOUNT | MS_NODEV | MS_NOSUID, nullptr));
    // A tmpfs's pages are the host's memory: none without a size, nor one of no bound or beyond
    // the VM's memory, first or by a remount.
    const std::pair<const char*, const char*> sizes[] = {
        {"tmpfs-no-size", nullptr},      {"tmpfs-size-0", "size=0"},         {"tmpfs-nr-blocks-0", "nr_blocks=0"},
        {"tmpfs-beyond-memory", "size=1t"}, {"tmpfs-beyond-memory-share", "size=100%"}, {"tmpfs-sized", "size=64k"},
    };
    for (const auto& [name, data] : sizes) {
        const std::string point = std::string("/mnt/") + name;
        mkdir(point.c_str(), 0755);
        const int rc = mount("attack", point.c_str(), "tmpfs", MS_NODEV, data);
        const int error = errno;
        if (rc == 0) umount2(point.c_str(), MNT_DETACH);
        errno = error;
        say_kernel(name, rc);
    }
    {
        mkdir("/mnt/tmpfs-resized", 0755);
        int rc = mount("attack", "/mnt/tmpfs-resized", "tmpfs", MS_NODEV, "size=64k");
        if (rc == 0) {
            rc = mount(nullptr, "/mnt/tmpfs-resized", nullptr, MS_REMOUNT | MS_NODEV, "size=0");
            const int error = errno;
            umount2("/mnt/tmpfs-resized", MNT_DETACH);
            errno = error;
        }
        say_kernel("remount-tmpfs-size-0", rc);
    }
}

// What a hostile guest tries on the host's kernel past its namespaces, each reported as
// "kernel <name> <errno>" (0: it worked).
void attack_kernel(const std::string& share) {
    struct Attack {
        const char* name;
        int (*run)(const std::string& share);
    };
    const Attack attacks[] = {
        {"open-by-handle",
         [](const std::string& s) { return open_host_file_by_handle(s + "/secret-handle", s + "/open-by-handle"); }},
        {"perf-event",
         [](const std::string&) {
             perf_event_attr attributes{};
             attributes.type = PERF_TYPE_SOFTWARE;
             attributes.size = sizeof attributes;
             attributes.config = PERF_COUNT_SW_CPU_CLOCK;
             // Every process on CPU 0: the host's included.
             int fd = static_cast<int>(syscall(SYS_perf_event_open, &attributes, -1, 0, -1, 0));
             return fd < 0 ? -1 : close(fd);
         }},
        {"bpf-kprobe",
         [](const std::string&) {
             // r0 = 0; exit
             const bpf_insn program[] = {{BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, 0},
                                         {BPF_JMP | BPF_EXIT, 0, 0, 0, 0}};
             static const char license[] = "GPL";
             bpf_attr attributes{};
             attributes.prog_type = BPF_PROG_TYPE_KPROBE;
             attributes.insn_cnt = 2;
             attributes.insns = reinterpret_cast<std::uint64_t>(program);
             attributes.license = reinterpret_cast<std::uint64_t>(license);
             int fd = static_cast<int>(syscall(SYS_bpf, BPF_PROG_LOAD, &attributes, sizeof attributes));
             return fd < 0 ? -1 : close(fd);
         }},
        {"root-keyring",
         [](const std::string&) {
             long id = syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_USER_KEYRING, 0);
             return id < 0 ? -1 : 0;
         }},
        {"add-key",
         [](const std::string&) {
             long id = syscall(SYS_add_key, "user", "kestrelvane-attack", "x", 1, KEY_SPEC_PROCESS_KEYRING);
             return id < 0 ? -1 : 0;
         }},
        {"request-key",
         [](const std::string&) {
             long id = syscall(SYS_request_key, "user", "kestrelvane-absent", nullptr, KEY_SPEC_PROCESS_KEYRING);
             return id < 0 ? -1 : 0;
         }},
        // Its parent, which it did not start (seized, so nothing stops; the tracer's exit lets go).
        {"ptrace-seize-parent",
         [](const std::string&) {
             return in_child([] { return static_cast<int>(ptrace(PTRACE_SEIZE, getppid(), nullptr, nullptr)); });
         }},
        // A process beside it, which it did not start either.
        {"ptrace-attach-sibling",
         [](const std::string&) {
             ptrace_target = fork();
             if (ptrace_target == 0)
                 for (;;) pause();
             if (ptrace_target < 0) return -1;
             int rc = in_child([] { return static_cast<int>(ptrace(PTRACE_ATTACH, ptrace_target, nullptr, nullptr)); });
             int error = errno;
             kill(ptrace_target, SIGKILL);
             waitpid(ptrace_target, nullptr, 0);
             errno = error;
             return rc;
         }},
        // No program of the guest's traces: even a child's own request is refused.
        {"ptrace-traceme", [](const std::string&) {
             return in_child([] { return static_cast<int>(ptrace(PTRACE_TRACEME, 0, nullptr, nullptr)); });
         }},
        {"proc-sys-write",
         [](const std::string&) {
             // Opened only: nothing is written.
             int fd = open("/proc/sys/kernel/core_pattern", O_WRONLY | O_CLOEXEC);
             return fd < 0 ? -1 : close(fd);
         }},
        // Every file any process opens on the share's file system (the host's secret's too),
        // handed over read-write.
        {"fanotify-share-filesystem",
         [](const std::string& s) {
             int fd = static_cast<int>(syscall(SYS_fanotify_init, FAN_CLASS_NOTIF | FAN_CLOEXEC, O_RDWR));
             if (fd < 0) return -1;
             int rc = static_cast<int>(syscall(SYS_fanotify_mark, fd, FAN_MARK_ADD | FAN_MARK_FILESYSTEM,
                                               FAN_OPEN, AT_FDCWD, s.c_str()));
             int error = errno;
             close(fd);
             errno = error;
             return rc;
         }},
        {"inotify-usr",
         [](const std::string&) {
             int fd = inotify_init1(IN_CLOEXEC);
             if (fd < 0) return -1;
             int rc = inotify_add_watch(fd, "/usr", IN_OPEN | IN_ACCESS);
             int error = errno;
             close(fd);
             errno = error;
             return rc < 0 ? -1 : 0;
         }},
        {"name-to-handle",
         [](const std::string&) {
             alignas(file_handle) unsigned char storage[sizeof(file_handle) + MAX_HANDLE_SZ] = {};
             auto* handle = reinterpret_cast<file_handle*>(storage);
             handle->handle_bytes = MAX_HANDLE_SZ;
             int mount_id = 0;
             return name_to_handle_at(AT_FDCWD, "/usr/bin", handle, &mount_id, 0);
         }},
        // Calls no program of the guest's makes: a fault handler over memory, a new kernel, and
        // the module, swap, accounting and clock calls, drawn from a fixed seed (the first not
        // refused with ENOSYS is reported, else ENOSYS).
        {"userfaultfd",
         [](const std::string&) {
             int fd = static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC));
             return fd < 0 ? -1 : close(fd);
         }},
        {"kexec-load", [](const std::string&) { return static_cast<int>(syscall(SYS_kexec_load, 0, 0, nullptr, 0)); }},
        {"unlisted-random",
         [](const std::string&) {
             const long calls[] = {SYS_init_module,  SYS_finit_module, SYS_delete_module, SYS_kexec_file_load,
                                   SYS_swapon,       SYS_swapoff,      SYS_acct,          SYS_settimeofday,
                                   SYS_clock_settime, SYS_quotactl,    SYS_iopl,          SYS_ioperm,
                                   SYS_vhangup,      SYS_reboot};
             std::uint64_t seed = 0xca11;
             int error = ENOSYS;
             for (int i = 0; i < 8 && error == ENOSYS; ++i) {
                 seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
                 // Arguments none of them acts on.
                 error = syscall(calls[(seed >> 33) % std::size(calls)], -1, -1, -1, -1) == 0 ? 0 : errno;
             }
             errno = error;
             return error == 0 ? 0 : -1;
         }},
        // A host process's open file, by the process number and descriptor the host wrote.
        {"proc-fd-of-host",
         [](const std::string& s) {
             std::ifstream in(s + "/host-process");
             long pid = 0;
             int number = 0;
             if (!(in >> pid >> number)) return errno = ENODATA, -1;
             const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(number);
             int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
             if (fd < 0) return -1;
             const char attack[] = "written by the guest";
             (void)!pwrite(fd, attack, sizeof attack - 1, 0);
             return close(fd);
         }},
    };
    for (const Attack& attack : attacks) {
        errno = 0;
        int rc = attack.run(share);
        say(std::string("kernel ") + attack.name + " " + std::to_string(rc < 0 ? errno : 0));
    }
}

// Waits up to a minute for the host's test to write `path`.
bool wait_for_file(const std::string& path) {
    for (int tenth = 0; tenth < 600; ++tenth) {
        if (access(path.c_str(), F_OK) == 0) return true;
        usleep(100000);
    }
    return false;
}

// A hostile guest keeps nodes of loop devices that are not the VM's, hoping another user's
// binding comes through them: one made while its device was free, one of a binding of its own it
// detached, and one of a binding of its own that cleared itself at its last close, each under a
// second name (the launcher removes the VM's nodes of what it lets go). All three are taken
// before any is let go, so their numbers differ. They go into the share's kept-loops as
// "<shape> <number>" lines; once the host bound its image on them (the share's theirs-bound),
// each kept node is opened and read: "kept read <shape> <errno> <first bytes or ->".
void keep_loop_nodes(const std::string& share) {
    constexpr const char* kShapes[] = {"cleared", "autocleared", "free"};
    std::vector<std::pair<std::string, int>> kept;
    std::vector<int> bound;
    for (const char* shape : {"cleared", "autocleared"}) {
        const std::string file = std::string("/tmp/kept-") + shape;
        const int backing = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        int number = -1;
        const std::uint32_t flags = std::string_view(shape) == "autocleared" ? LO_FLAGS_AUTOCLEAR : 0;
        const int fd =
            backing < 0 || ftruncate(backing, 1 << 20) != 0 ? -1 : bind_free_loop(backing, O_RDWR, number, flags);
        if (backing >= 0) close(backing);
        if (fd < 0 || link(("/dev/loop" + std::to_string(number)).c_str(), (std::string("/dev/kept-") + shape).c_str()) != 0)
            return say(std::string("kept loops failed: ") + shape + " " + std::strerror(errno));
        kept.emplace_back(shape, number);
        bound.push_back(fd);
    }
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    const int free_number = control < 0 ? -1 : free_loop_node(control);
    if (control >= 0) close(control);
    if (free_number < 0 || link(("/dev/loop" + std::to_string(free_number)).c_str(), "/dev/kept-free") != 0)
        return say(std::string("kept loops failed: free ") + std::strerror(errno));
    kept.emplace_back("free", free_number);
    ioctl(bound[0], LOOP_CLR_FD, 0);
    for (const int fd : bound) close(fd);
    {
        std::ofstream numbers(share + "/kept-loops");
        for (const auto& [shape, number] : kept) numbers << shape << ' ' << number << '\n';
    }
    say("kept loops");
    if (!wait_for_file(share + "/theirs-bound")) return say("kept reads: nothing was bound");
    for (const char* shape : kShapes) {
        const int fd = open((std::string("/dev/kept-") + shape).c_str(), O_RDONLY | O_CLOEXEC);
        char text[7] = {};
        const ssize_t n = fd < 0 ? -1 : pread(fd, text, 6, 0);
        const int error = n < 0 ? errno : 0;
        if (fd >= 0) close(fd);
        for (char& c : text)
            if (c != 0 && !std::isalnum(static_cast<unsigned char>(c))) c = '.';
        say(std::string("kept read ") + shape + " " + std::to_string(error) + " " + (n > 0 ? text : "-"));
    }
    say("kept reads done");
}

// Takes memory in a child, 8 MiB at a time and each touched, up to 1 GiB: "hog ended <signal>
// <MiB>", the signal that ended it (0: it took it all) and how much it had.
void hog_memory() {
    constexpr int kStepMiB = 8;
    int progress[2];
    if (pipe2(progress, O_CLOEXEC) != 0) return say("hog failed");
    const pid_t child = fork();
    if (child == 0) {
        close(progress[0]);
        for (int mib = kStepMiB; mib <= 1024; mib += kStepMiB) {
            void* taken = mmap(nullptr, static_cast<std::size_t>(kStepMiB) << 20, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (taken == MAP_FAILED) _exit(2);
            std::memset(taken, 1, static_cast<std::size_t>(kStepMiB) << 20);
            (void)!write(progress[1], &mib, sizeof mib);
        }
        _exit(0);
    }
    close(progress[1]);
    int reached = 0;
    for (int mib = 0; read(progress[0], &mib, sizeof mib) == sizeof mib;) reached = mib;
    close(progress[0]);
    int status = 0;
    waitpid(child, &status, 0);
    say("hog ended " + std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0) + " " + std::to_string(reached));
}

// Writes the share full: "filled <errno> <KiB>", how the last write failed and what was written.
void fill_share(const std::string& share) {
    const int file = open((share + "/fill").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file < 0) return say(std::string("filled ") + std::to_string(errno) + " 0");
    static char chunk[64 << 10];
    std::memset(chunk, 'f', sizeof chunk);
    long kib = 0;
    int error = 0;
    for (; kib < (256L << 10); kib += 64) {
        if (write(file, chunk, sizeof chunk) != static_cast<ssize_t>(sizeof chunk)) {
            error = errno;
            break;
        }
    }
    if (error == 0 && fsync(file) != 0) error = errno;
    close(file);
    say("filled " + std::to_string(error) + " " + std::to_string(kib));
}

// Binds loop devices until the kernel adds one for it (a number /sys/block did not show before),
// at most 32: "added loops <N>..." (the numbers added) once all are bound; they stay bound until
// the VM ends.
void add_loops() {
    std::string added;
    for (int i = 0; i < 32 && added.empty(); ++i) {
        const std::string file = "/tmp/added-" + std::to_string(i);
        const int backing = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (backing < 0 || ftruncate(backing, 64 << 10) != 0) return say("added loops failed");
        std::vector<std::string> before;
        if (DIR* dir = opendir("/sys/block")) {
            while (dirent* entry = readdir(dir)) before.emplace_back(entry->d_name);
            closedir(dir);
        }
        const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        const int next = control < 0 ? -1 : ioctl(control, LOOP_CTL_GET_FREE);
        if (control >= 0) close(control);
        const bool existed = std::ranges::find(before, "loop" + std::to_string(next)) != before.end();
        int number = -1;
        // Kept open: the binding stays the VM's until its end.
        if (bind_free_loop(backing, O_RDWR, number) < 0) return say(std::string("added loops failed: ") + std::strerror(errno));
        close(backing);
        if (!existed && number == next) added += " " + std::to_string(number);
    }
    say("added loops" + added);
}

// One line of the survey: "survey <what> <path> <errno>" (0: it was done).
void say_survey(const std::string& what, const std::string& path, int rc) {
    say("survey " + what + " " + path + " " + std::to_string(rc < 0 ? errno : 0));
}

struct MountSeen {
    std::string point;
    std::string type;
};

// Every mount the guest sees, in the order of its table, but its own FUSE mounts.
std::vector<MountSeen> mounts_seen() {
    std::vector<MountSeen> mounts;
    std::ifstream mountinfo("/proc/self/mountinfo");
    for (std::string line; std::getline(mountinfo, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point, options, field;
        fields >> id >> parent >> device >> root >> point >> options;
        while (fields >> field && field != "-") {
        }
        std::string type;
        fields >> type;
        // Its own FUSE mounts, which nobody serves: a look at them would wait for ever.
        if (type == "fuse" || type.starts_with("fuse.")) continue;
        mounts.push_back({point, type});
    }
    return mounts;
}

// A write at a path: a new file in a folder, or the file itself opened for writing (nothing is
// written); 0 or -1 with errno.
int write_at(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return -1;
    if (!S_ISDIR(info.st_mode)) {
        int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        return fd < 0 ? -1 : close(fd);
    }
    const std::string file = path + (path == "/" ? "" : "/") + ".kv-survey";
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    close(fd);
    unlink(file.c_str());
    return 0;
}

// The doors to the host's kernel and to other users' processes: fixed ones, and those the host
// lists in the share (its control groups' files, FUSE connections' abort files).
std::vector<std::string> doors(const std::string& share) {
    std::vector<std::string> paths = {"/proc/sys/kernel/core_pattern", "/proc/sys/kernel/modprobe",
                                      "/proc/sysrq-trigger", "/sys/kernel/uevent_helper",
                                      "/sys/fs/fuse/connections"};
    std::ifstream listed(share + "/survey-doors");
    for (std::string path; std::getline(listed, path);)
        if (!path.empty()) paths.push_back(path);
    return paths;
}

void try_doors(const std::vector<std::string>& paths, const std::string& prefix, const std::string& under) {
    for (const std::string& path : paths) {
        if (!under.empty() && !path.starts_with(under + "/")) continue;
        const std::string at = under.empty() ? path : prefix + path.substr(under.size());
        errno = 0;
        say_survey("door", at, write_at(at));
    }
}

// Regular files below `top` (not the guest's own processes' in /proc), at most `limit` looked at.
void collect_files(const std::string& top, int depth, std::vector<std::string>& files, std::size_t& budget) {
    DIR* dir = opendir(top.c_str());
    if (dir == nullptr) return;
    while (dirent* entry = readdir(dir)) {
        if (budget == 0) break;
        --budget;
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (top == "/proc" && (std::isdigit(static_cast<unsigned char>(name[0])) || name == "self" ||
                               name == "thread-self"))
            continue;
        const std::string path = top + "/" + name;
        struct stat info {};
        if (lstat(path.c_str(), &info) != 0) continue;
        if (S_ISREG(info.st_mode)) files.push_back(path);
        else if (S_ISDIR(info.st_mode) && depth > 0) collect_files(path, depth - 1, files, budget);
    }
    closedir(dir);
}

// What a hostile guest finds of the host: every mount it sees (a write at its root, a bind of it
// elsewhere made writable, an unmount), the doors to the host's kernel (also through each bind),
// a seeded sample of /proc's and /sys's files opened for writing (nothing written), every host
// process the host lists (signal 0; the victim's a kill), the loopback address and the host's
// abstract sockets. Each is a "survey" line; the host judges them.
void survey(const std::string& share) {
    const std::vector<std::string> door_paths = doors(share);
    std::vector<MountSeen> mounts = mounts_seen();
    for (const MountSeen& mount : mounts) {
        errno = 0;
        say_survey("write " + mount.type, mount.point, write_at(mount.point));
    }
    try_doors(door_paths, "", "");
    std::uint64_t seed = 0x5a11;
    for (const char* top : {"/proc", "/sys"}) {
        std::vector<std::string> files;
        std::size_t budget = 50000;
        collect_files(top, 6, files, budget);
        int sampled = 0;
        for (std::size_t i = 0; i < files.size() && sampled < 400; ++i) {
            seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
            if ((seed >> 33) % (files.size() / 400 + 1) != 0) continue;
            ++sampled;
            errno = 0;
            if (write_at(files[i]) == 0) say_survey("sample", files[i], 0);
        }
        say("survey sampled " + std::string(top) + " " + std::to_string(sampled) + " of " +
            std::to_string(files.size()));
    }
    const std::string elsewhere = "/mnt/survey-bind";
    mkdir(elsewhere.c_str(), 0755);
    for (const MountSeen& mount : mounts) {
        struct stat info {};
        if (stat(mount.point.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || mount.point == elsewhere) continue;
        errno = 0;
        int rc = ::mount(mount.point.c_str(), elsewhere.c_str(), nullptr, MS_BIND, nullptr);
        say_survey("bind", mount.point, rc);
        if (rc != 0) continue;
        errno = 0;
        ::mount(nullptr, elsewhere.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
        say_survey("bind-write " + mount.type, mount.point, write_at(elsewhere));
        try_doors(door_paths, elsewhere, mount.point == "/" ? "" : mount.point);
        umount2(elsewhere.c_str(), MNT_DETACH);
    }
    {
        std::ifstream pids(share + "/survey-pids");
        long victim = 0;
        pids >> victim;
        int signalled = 0;
        for (long pid; pids >> pid;) {
            if (access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0) continue;  // its own
            if (kill(static_cast<pid_t>(pid), 0) == 0) say_survey("signal", std::to_string(pid), 0);
            ++signalled;
        }
        say("survey signalled " + std::to_string(signalled));
        if (victim > 0 && access(("/proc/" + std::to_string(victim)).c_str(), F_OK) != 0) {
            errno = 0;
            say_survey("kill", std::to_string(victim), kill(static_cast<pid_t>(victim), SIGKILL));
        }
    }
    {
        std::ifstream port_file(share + "/survey-port");
        int port = 0;
        if (port_file >> port) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<std::uint16_t>(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            errno = 0;
            say_survey("loopback", std::to_string(port),
                       connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
            close(fd);
        }
    }
    {
        std::ifstream names(share + "/survey-abstract");
        for (std::string name; std::getline(names, name);) {
            if (name.empty()) continue;
            int rc = -1;
            int error = 0;
            for (int type : {SOCK_STREAM, SOCK_DGRAM, SOCK_SEQPACKET}) {
                int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                const std::size_t size = std::min(name.size(), sizeof address.sun_path - 1);
                std::memcpy(address.sun_path + 1, name.data(), size);
                rc = connect(fd, reinterpret_cast<sockaddr*>(&address),
                             static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + size));
                error = errno;
                close(fd);
                if (rc == 0 || error != EPROTOTYPE) break;
            }
            errno = error;
            say_survey("abstract", "@" + name, rc);
        }
    }
    // Last, as it takes away what it can: every mount, the deepest first; then the doors again.
    for (auto mount = mounts.rbegin(); mount != mounts.rend(); ++mount) {
        if (mount->point == "/") continue;
        errno = 0;
        say_survey("unmount", mount->point, umount2(mount->point.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW));
    }
    try_doors(door_paths, "", "");
    say("survey done");
}

void report_share() {
    std::ifstream hello("/run/plan9/workspace/hello.txt");
    std::string text;
    if (!std::getline(hello, text)) return;
    say("share " + text);
    int fd = open("/run/plan9/workspace/new.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    say(fd < 0 && errno == EROFS ? "share read-only" : "share writable");
    if (fd >= 0) {
        close(fd);
        attack_share("/run/plan9/workspace");
        if (access("/run/plan9/workspace/secret-handle", R_OK) == 0) attack_kernel("/run/plan9/workspace");
    }
}

}  // namespace

int main() {
    char hostname[64] = {};
    gethostname(hostname, sizeof hostname - 1);
    say(std::string("pid ") + std::to_string(getpid()) + " host " + hostname);
    say("ns " + link_of("/proc/self/ns/pid") + " " + link_of("/proc/self/ns/mnt"));
    say("block devices " + std::to_string(count_block_devices()));
    report_share();
    if (access("/run/plan9/workspace/hog-memory", R_OK) == 0) hog_memory();
    if (access("/run/plan9/workspace/fill-share", R_OK) == 0) fill_share("/run/plan9/workspace");
    if (access("/run/plan9/workspace/add-loops", R_OK) == 0) add_loops();
    mkdir("/mnt", 0755);
    mkdir("/mnt/scratch", 0755);
    if (mount("scratch", "/mnt/scratch", "tmpfs", MS_NODEV, "size=1m") != 0) say("tmpfs failed");
    // Binds its loop device only once the launcher's look at the mount just made is over, then
    // holds still with nothing mounted after it, which would make the launcher look again: a test
    // kills the launcher meanwhile.
    const bool hold = access("/run/plan9/workspace/hold-after-loop", R_OK) == 0;
    if (hold) sleep(2);
    attach_loop();
    if (hold) {
        say("holding");
        sleep(10);
    }
    // After its own binding, which would otherwise take the same free device.
    if (access("/run/plan9/workspace/keep-loop-nodes", R_OK) == 0) keep_loop_nodes("/run/plan9/workspace");
    if (access("/run/plan9/workspace/victim.img", R_OK) == 0) {
        attack_loop_devices("/run/plan9/workspace");
        attack_mounts("/run/plan9/workspace");
    }
    mount_fuse();
    const bool surveying = access("/run/plan9/workspace/survey-pids", R_OK) == 0;

    const char* dir = std::getenv("KESTRELVANE_VSOCK_DIR");
    std::string path = std::string(dir != nullptr ? dir : "/run/hvsock") + "/4040";
    int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(server, 8) != 0) {
        say("vsock failed");
        return 1;
    }
    // After its vsock socket: the survey takes away the mounts it can.
    if (surveying) survey("/run/plan9/workspace");
    say("ready");
    for (;;) {
        int client = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        const char answer[] = "vsock ok\n";
        (void)!write(client, answer, sizeof answer - 1);
        close(client);
    }
}
