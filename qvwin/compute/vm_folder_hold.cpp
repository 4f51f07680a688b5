#include "qvwin/compute/vm_folder_hold.hpp"

#include <fcntl.h>
#include <ftw.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <system_error>
#include <utility>

#include "qvwin/base/bounded_call.hpp"
#include "qvwin/base/fd.hpp"
#include "qvwin/compute/vm_fuse_record.hpp"

namespace qvwin {
namespace {

constexpr unsigned kLoopMajor = 7;
constexpr const char* kRecordName = "/loop-devices";
constexpr const char* kBegun = "begun";
constexpr const char* kFailed = "failed";
constexpr const char* kImmutableRecordName = "/immutable-files";
// A step of clearing up after a killed launcher takes milliseconds unless it waits on a FUSE
// connection nobody serves.
constexpr std::chrono::milliseconds kLeftVmStepLimit{5000};
// PF_EXITING in /proc/<pid>/stat's flags: set as a thread starts to end.
constexpr unsigned long kProcessExiting = 0x4;

// An open that may wait without end (a device held by a close that waits on a FUSE connection
// nobody serves, a path on a file system that stopped answering), run under `key` with a bound:
// the same open still out from an earlier clean-up is joined, so a stuck device or file holds one
// thread however many VMs that end name it. Null when it failed, or did not end in time (then
// `*answered` is set false). Without `answered` the open is made here and waited for.
std::shared_ptr<const Fd> open_bounded(const std::string& key, const std::function<int()>& open, bool* answered) {
    if (answered == nullptr) {
        auto opened = std::make_shared<const Fd>(open());
        return opened->get() < 0 ? nullptr : opened;
    }
    auto opened = call_within(key, kLeftVmStepLimit, [open] { return std::make_shared<const Fd>(open()); });
    if (!opened) *answered = false;
    if (!opened || !*opened || (*opened)->get() < 0) return nullptr;
    return *opened;
}

std::string failure(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

int open_folder(const std::string& path) {
    return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// The identity of a file a loop device reads, as the device reports it.
struct BackingFile {
    dev_t device = 0;
    ino_t inode = 0;
};

struct LoopRecord {
    // "loopN" -> the sequence numbers of the bindings the VM had of it: a VM may let a device go
    // and bind it again.
    std::map<std::string, std::set<std::uint64_t>> bindings;
    // "loopN" -> the file of a binding the launcher began for the guest and did not record as
    // made: it died in between, or the binding failed.
    std::map<std::string, BackingFile> begun;
};

// Lines "loopN <sequence>", "loopN begun <device> <inode>" and "loopN failed"; a binding or a
// failure recorded after a begun one of the same device ends it.
LoopRecord recorded_loops(const std::string& vm_dir) {
    LoopRecord record;
    std::ifstream in(vm_dir + kRecordName);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string name, word;
        if (!(fields >> name >> word)) continue;
        if (word == kBegun) {
            BackingFile file;
            if (fields >> file.device >> file.inode) record.begun[name] = file;
            continue;
        }
        if (word == kFailed) {
            record.begun.erase(name);
            continue;
        }
        std::uint64_t sequence = 0;
        if (std::from_chars(word.data(), word.data() + word.size(), sequence).ec != std::errc())
            continue;
        record.bindings[name].insert(sequence);
        record.begun.erase(name);
    }
    return record;
}

// The kernel's name of a loop device open as `fd` ("loop3"), "" for any other file.
std::string loop_name(int fd) {
    struct stat node {};
    if (::fstat(fd, &node) != 0 || !S_ISBLK(node.st_mode) || major(node.st_rdev) != kLoopMajor)
        return {};
    const std::string link = "/sys/dev/block/" + std::to_string(major(node.st_rdev)) + ":" +
                             std::to_string(minor(node.st_rdev));
    std::error_code ec;
    const auto folder = std::filesystem::canonical(link, ec);
    return ec ? std::string() : folder.filename().string();
}

// Whether the bound device (open as `loop`) reads the file `file`. Asked of the device, which
// reads its file's attributes: only once the VM's FUSE connections are aborted.
bool reads_file(int loop, const BackingFile& file) {
    loop_info64 info{};
    return ::ioctl(loop, LOOP_GET_STATUS64, &info) == 0 &&
           static_cast<dev_t>(info.lo_device) == file.device && info.lo_inode == file.inode;
}

// A file's device and inode. A FUSE mount of a guest's own user namespace answers no process of
// the host's for the file's attributes (EACCES): then the device is read without asking (statx
// of nothing) and the inode from the descriptor's fdinfo.
bool file_identity(int fd, dev_t& device, ino_t& inode) {
    struct stat info {};
    if (::fstat(fd, &info) == 0) {
        device = info.st_dev;
        inode = info.st_ino;
        return true;
    }
    struct statx only_device {};
    if (::statx(fd, "", AT_EMPTY_PATH, 0, &only_device) != 0) return false;
    std::ifstream fdinfo("/proc/self/fdinfo/" + std::to_string(fd));
    for (std::string line; std::getline(fdinfo, line);) {
        if (!line.starts_with("ino:")) continue;
        device = makedev(only_device.stx_dev_major, only_device.stx_dev_minor);
        inode = static_cast<ino_t>(std::strtoull(line.c_str() + 4, nullptr, 10));
        return true;
    }
    return false;
}

bool sequence_of(int fd, std::uint64_t& sequence) {
    return ::ioctl(fd, BLKGETDISKSEQ, &sequence) == 0;
}

int remove_entry(const char* path, const struct stat*, int type, FTW*) {
    if (type == FTW_DP)
        ::rmdir(path);
    else
        ::unlink(path);
    return 0;
}

// Not asked of the device: its status query reads the backing file, which fails once the file's
// server is gone.
bool loop_bound(const std::string& name) {
    struct stat folder {};
    return ::stat(("/sys/block/" + name + "/loop").c_str(), &folder) == 0;
}

// A file of a FUSE mount lies on an anonymous device (major 0) named by its connection: recorded
// as the VM's while its server still answers, since a mount the guest made just now may not be
// noted yet when the VM dies, and the loop device waits on it then.
void record_backing_connection(const std::string& vm_dir, dev_t device) {
    if (major(device) != 0) return;
    const int control = open_fuse_control();
    if (control < 0) return;
    if (auto folder = open_fuse_connection_folder(control, minor(device))) {
        record_vm_fuse_connection(vm_dir, folder->identity);
        ::close(folder->fd);
    }
    ::close(control);
}

// The process that took the flock on the file `file` is, as the kernel's lock table names it: 0
// once that process is gone (a child it made may still hold the lock through a descriptor it got).
pid_t lock_taker(const struct stat& file) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        // "1: FLOCK  ADVISORY  WRITE 4242 fe:00:131 0 EOF"; a waiter's line has "->" there.
        std::istringstream fields(line);
        std::string number, kind, advisory, mode, identity;
        long pid = 0;
        if (!(fields >> number >> kind >> advisory >> mode >> pid >> identity) || kind != "FLOCK")
            continue;
        unsigned major_number = 0, minor_number = 0;
        unsigned long inode = 0;
        if (std::sscanf(identity.c_str(), "%x:%x:%lu", &major_number, &minor_number, &inode) != 3)
            continue;
        if (makedev(major_number, minor_number) == file.st_dev && inode == file.st_ino)
            return static_cast<pid_t>(pid > 0 ? pid : 0);
    }
    return 0;
}

// Whether the process lives on: its main thread has not ended, is not ending and was not sent a
// kill. A launcher killed while a thread of it waits in the kernel on one of its VM's FUSE
// connections (nobody serves it any more) ends only once that connection is aborted: until then
// it holds its folder's lock without anyone to act on it. One killed a moment ago may still hold
// it too, with nothing more to do.
bool lives_on(pid_t pid) {
    if (pid <= 0) return false;
    const std::string process = "/proc/" + std::to_string(pid);
    std::ifstream stat(process + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    const auto name_end = text.rfind(')');
    if (name_end == std::string::npos) return false;
    // After the name: state, parent, group, session, terminal, its group, flags.
    std::istringstream fields(text.substr(name_end + 1));
    char state = 0;
    long skipped = 0;
    unsigned long flags = 0;
    if (!(fields >> state >> skipped >> skipped >> skipped >> skipped >> skipped >> flags))
        return false;
    if (state == 'Z' || state == 'X' || (flags & kProcessExiting) != 0) return false;
    std::ifstream status(process + "/status");
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with("SigPnd:") && !line.starts_with("ShdPnd:")) continue;
        const unsigned long long pending = std::strtoull(line.c_str() + 7, nullptr, 16);
        if ((pending & (1ULL << (SIGKILL - 1))) != 0) return false;
    }
    return true;
}

}  // namespace

std::expected<int, std::string> make_held_vm_folder(const std::string& vm_dir) {
    const std::string parent = std::filesystem::path(vm_dir).parent_path().string();
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    const int vms = open_folder(parent);
    if (vms < 0) return std::unexpected(failure(parent));
    ::flock(vms, LOCK_SH);
    std::expected<int, std::string> held = std::unexpected(std::string());
    if (::mkdir(vm_dir.c_str(), 0700) != 0) {
        held = std::unexpected(failure(vm_dir));
    } else if (int fd = open_folder(vm_dir); fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        held = std::unexpected(failure(vm_dir + " (lock)"));
        if (fd >= 0) ::close(fd);
        ::rmdir(vm_dir.c_str());
    } else {
        held = fd;
    }
    ::close(vms);
    return held;
}

void remove_vm_folder(const std::string& vm_dir) {
    ::nftw(vm_dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

int hold_vm_folders_against_new(const std::string& vms_dir) {
    const int vms = open_folder(vms_dir);
    if (vms >= 0) ::flock(vms, LOCK_EX);
    return vms;
}

bool vm_folder_held(const std::string& vm_dir) {
    const int fd = open_folder(vm_dir);
    if (fd < 0) return false;
    struct stat folder {};
    const bool locked =
        ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK && ::fstat(fd, &folder) == 0;
    ::close(fd);
    return locked && lives_on(lock_taker(folder));
}

pid_t vm_folder_lock_taker(const std::string& vm_dir) {
    struct stat folder {};
    return ::stat(vm_dir.c_str(), &folder) == 0 ? lock_taker(folder) : 0;
}

bool record_vm_loop_binding_begun(const std::string& vm_dir, int loop, int backing) {
    const std::string name = loop_name(loop);
    dev_t device = 0;
    ino_t inode = 0;
    if (name.empty() || !file_identity(backing, device, inode)) return false;
    // Its FUSE connection first: telling the file from the device's answer waits on that
    // connection until it is aborted.
    record_backing_connection(vm_dir, device);
    std::ofstream(vm_dir + kRecordName, std::ios::app)
        << name << ' ' << kBegun << ' ' << device << ' ' << inode << '\n';
    return true;
}

void record_vm_loop_binding(const std::string& vm_dir, int loop) {
    const std::string name = loop_name(loop);
    std::uint64_t sequence = 0;
    if (name.empty() || !sequence_of(loop, sequence)) return;
    std::ofstream(vm_dir + kRecordName, std::ios::app) << name << ' ' << sequence << '\n';
}

void record_vm_loop_binding_failed(const std::string& vm_dir, int loop) {
    const std::string name = loop_name(loop);
    if (name.empty()) return;
    std::ofstream(vm_dir + kRecordName, std::ios::app) << name << ' ' << kFailed << '\n';
}

bool vm_loop_binding(const std::string& vm_dir, const std::string& name) {
    const int fd = ::open(("/dev/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::uint64_t now = 0;
    const bool ours = loop_bound(name) && sequence_of(fd, now) &&
                      recorded_loops(vm_dir).bindings[name].contains(now);
    ::close(fd);
    return ours;
}

namespace {

std::size_t release_loops(const std::string& vm_dir, bool* answered) {
    std::size_t released = 0;
    auto record = recorded_loops(vm_dir);
    for (const auto& [name, file] : record.begun) record.bindings[name];
    for (const auto& [name, bindings] : record.bindings) {
        const auto device = open_bounded("open /dev/" + name, [path = "/dev/" + name] {
            return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        }, answered);
        if (!device) continue;
        const int fd = device->get();
        // While this descriptor is open the device cannot be let go, so its binding stays the one
        // the sequence number names.
        std::uint64_t now = 0;
        const bool bound = loop_bound(name);
        const auto begun = record.begun.find(name);
        // A free device has no user to spoil: its mark goes whoever let it go. (Opening a free
        // device may count as a binding change too, so its sequence number says nothing more.)
        if (sequence_of(fd, now) &&
            ((bound && bindings.contains(now)) ||
             (bound && begun != record.begun.end() && reads_file(fd, begun->second)) ||
             (!bound && !bindings.empty() && now > *bindings.rbegin()))) {
            int writable = 0;
            ::ioctl(fd, BLKROSET, &writable);
            if (bound) ::ioctl(fd, LOOP_CLR_FD, 0);
            ++released;
        }
    }
    return released;
}

std::size_t release_files(const std::string& vm_dir, bool* answered);

}  // namespace

std::size_t release_recorded_loops(const std::string& vm_dir) { return release_loops(vm_dir, nullptr); }

std::vector<LeftVm> release_left_vms(const std::vector<std::string>& vm_dirs) {
    std::vector<LeftVm> left(vm_dirs.size());
    // A loop device or a source of one VM may lie on another's FUSE file system: every VM's
    // connections go before anything of any of them is opened. Each step of a folder runs under
    // the folder's name, so a folder whose step still waits from an earlier clean-up is waited on
    // again, never asked again.
    auto deadline = std::chrono::steady_clock::now() + kLeftVmStepLimit;
    std::vector<BoundedRun<std::size_t>> aborts;
    for (const std::string& vm_dir : vm_dirs)
        aborts.push_back(start_bounded("abort FUSE connections of " + vm_dir,
                                       [vm_dir] { return abort_recorded_fuse_connections(vm_dir); }));
    std::vector<std::size_t> aborted;
    for (const auto& run : aborts) {
        auto connections = run.wait_until(deadline);
        if (!connections) return left;
        aborted.push_back(*connections);
    }
    deadline = std::chrono::steady_clock::now() + kLeftVmStepLimit;
    // A step whose open of a device or file did not answer has not finished either.
    std::vector<BoundedRun<std::optional<std::pair<std::size_t, std::size_t>>>> releases;
    for (const std::string& vm_dir : vm_dirs)
        releases.push_back(start_bounded("release loop devices and files of " + vm_dir,
                                         [vm_dir]() -> std::optional<std::pair<std::size_t, std::size_t>> {
                                             bool answered = true;
                                             const std::size_t loops = release_loops(vm_dir, &answered);
                                             const std::size_t files = release_files(vm_dir, &answered);
                                             if (!answered) return std::nullopt;
                                             return std::pair(loops, files);
                                         }));
    for (std::size_t i = 0; i < vm_dirs.size(); ++i) {
        left[i].connections = aborted[i];
        const auto ran = releases[i].wait_until(deadline);
        if (!ran || !*ran) continue;
        const auto& released = *ran;
        left[i].loops = released->first;
        left[i].files = released->second;
        left[i].finished = true;
    }
    return left;
}

void record_immutable_file(const std::string& vm_dir, int fd, const std::string& host_path) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return;
    // One line a file; a path with a line break in it cannot be recorded, nor released later.
    if (host_path.find('\n') != std::string::npos) return;
    std::ofstream(vm_dir + kImmutableRecordName, std::ios::app)
        << info.st_dev << ' ' << info.st_ino << ' ' << host_path << '\n';
}

std::size_t release_recorded_immutable_files(const std::string& vm_dir) { return release_files(vm_dir, nullptr); }

namespace {

std::size_t release_files(const std::string& vm_dir, bool* answered) {
    std::size_t released = 0;
    std::ifstream in(vm_dir + kImmutableRecordName);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        dev_t device = 0;
        ino_t inode = 0;
        std::string path;
        if (!(fields >> device >> inode) || !std::getline(fields >> std::ws, path)) continue;
        // Whatever the path leads to now is looked at before it is opened: only the file recorded
        // is, and nothing else found at its name (a device node, a FIFO) is opened at all.
        const auto file = open_bounded("open " + path, [path, device, inode] {
            const int found = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
            if (found < 0) return -1;
            struct stat info {};
            const bool same = ::fstat(found, &info) == 0 && S_ISREG(info.st_mode) && info.st_dev == device &&
                              info.st_ino == inode;
            const int opened = same ? ::open(("/proc/self/fd/" + std::to_string(found)).c_str(),
                                             O_RDONLY | O_NONBLOCK | O_CLOEXEC)
                                    : -1;
            ::close(found);
            return opened;
        }, answered);
        if (!file) continue;
        const int fd = file->get();
        struct stat info {};
        int flags = 0;
        if (::fstat(fd, &info) == 0 && info.st_dev == device && info.st_ino == inode &&
            ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL) != 0) {
            flags &= ~FS_IMMUTABLE_FL;
            if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0) ++released;
        }
    }
    return released;
}

}  // namespace

}  // namespace qvwin
