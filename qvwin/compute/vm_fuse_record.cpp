#include "qvwin/compute/vm_fuse_record.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>
#include <vector>

namespace qvwin {
namespace {

constexpr const char* kControlRoot = "/sys/fs/fuse/connections";
constexpr long kFuseControlMagic = 0x65735543;
constexpr const char* kConnectionRecordName = "/fuse-connections";
constexpr const char* kInitRecordName = "/vm-init";

std::optional<unsigned> parse_number(std::string_view digits) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

bool is_control_file_system(int fd) {
    struct statfs info {};
    return ::fstatfs(fd, &info) == 0 && info.f_type == kFuseControlMagic;
}

// The control folder of a connection is named by its super block's device number, as the
// kernel keeps it (major in the bits above 20).
unsigned connection_number(unsigned major_number, unsigned minor_number) {
    return (major_number << 20) | minor_number;
}

// False when the table cannot be read: a process whose main thread ended has none, while
// threads of it may still wait on its mounts.
bool add_fuse_connections(const std::string& mountinfo, std::set<unsigned>& connections) {
    std::ifstream mounts(mountinfo);
    if (!mounts || mounts.peek() == std::char_traits<char>::eof()) return false;
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string id, parent, device;
        fields >> id >> parent >> device;
        auto dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream after(line.substr(dash + 3));
        std::string type;
        after >> type;
        const bool on_block_device = type == "fuseblk" || type.starts_with("fuseblk.");
        if (!on_block_device && type != "fuse" && !type.starts_with("fuse.")) continue;
        auto colon = device.find(':');
        if (colon == std::string::npos) continue;
        auto major_number = parse_number(std::string_view(device).substr(0, colon));
        auto minor_number = parse_number(std::string_view(device).substr(colon + 1));
        if (!major_number || !minor_number) continue;
        if (!on_block_device && *major_number != 0) continue;
        connections.insert(connection_number(*major_number, *minor_number));
    }
    return true;
}

// The numbers of the pid line `key` ("PPid:", "NSpid:") of a process's status; none when it is
// gone.
std::vector<pid_t> status_numbers(pid_t pid, std::string_view key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::vector<pid_t> numbers;
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with(key)) continue;
        std::istringstream fields(line.substr(key.size()));
        for (pid_t number = 0; fields >> number;) numbers.push_back(number);
        break;
    }
    return numbers;
}

std::vector<pid_t> process_ids() {
    std::vector<pid_t> pids;
    if (DIR* proc = ::opendir("/proc")) {
        while (dirent* entry = ::readdir(proc))
            if (auto pid = parse_number(entry->d_name); pid && *pid > 0)
                pids.push_back(static_cast<pid_t>(*pid));
        ::closedir(proc);
    }
    return pids;
}

// A process's mounts: its own table, or, once its main thread ended, a remaining thread's.
void add_process_connections(pid_t pid, std::set<unsigned>& connections) {
    const std::string process = "/proc/" + std::to_string(pid);
    if (add_fuse_connections(process + "/mountinfo", connections)) return;
    if (DIR* tasks = ::opendir((process + "/task").c_str())) {
        while (dirent* task = ::readdir(tasks)) {
            if (task->d_name[0] == '.') continue;
            if (add_fuse_connections(process + "/task/" + task->d_name + "/mountinfo", connections))
                break;
        }
        ::closedir(tasks);
    }
}

// Whether one of the processes shows the VM's /dev (a file system of the VM folder's own) in its
// mount table: a recorded init whose number another process took since is not the VM's.
bool shows_vm_devices(const std::set<pid_t>& processes, const std::string& vm_dir) {
    struct stat devices {};
    if (::stat((vm_dir + "/dev").c_str(), &devices) != 0) return false;
    const std::string device = " " + std::to_string(major(devices.st_dev)) + ":" +
                               std::to_string(minor(devices.st_dev)) + " ";
    auto shows = [&](const std::string& mountinfo) {
        std::ifstream mounts(mountinfo);
        for (std::string line; std::getline(mounts, line);)
            if (line.find(device) != std::string::npos) return true;
        return false;
    };
    for (pid_t pid : processes) {
        const std::string process = "/proc/" + std::to_string(pid);
        if (shows(process + "/mountinfo")) return true;
        if (DIR* tasks = ::opendir((process + "/task").c_str())) {
            bool found = false;
            while (dirent* task = ::readdir(tasks))
                if (task->d_name[0] != '.' &&
                    shows(process + "/task/" + task->d_name + "/mountinfo")) {
                    found = true;
                    break;
                }
            ::closedir(tasks);
            if (found) return true;
        }
    }
    return false;
}

}  // namespace

pid_t recorded_vm_init(const std::string& vm_dir) {
    std::ifstream in(vm_dir + kInitRecordName);
    pid_t init = 0;
    return in >> init ? init : 0;
}

int open_fuse_control() {
    int host = ::open(kControlRoot, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (host >= 0 && is_control_file_system(host)) return host;
    if (host >= 0) ::close(host);
    int context = ::fsopen("fusectl", FSOPEN_CLOEXEC);
    if (context < 0) return -1;
    int mounted = -1;
    if (::fsconfig(context, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0)
        mounted = ::fsmount(context, FSMOUNT_CLOEXEC, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC);
    ::close(context);
    return mounted;
}

std::optional<OpenConnectionFolder> open_fuse_connection_folder(int control, unsigned number) {
    const std::string name = std::to_string(number);
    const int folder = ::openat(control, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return std::nullopt;
    struct stat info {};
    if (::fstat(folder, &info) != 0) {
        ::close(folder);
        return std::nullopt;
    }
    return OpenConnectionFolder{folder, FuseConnectionFolder{number, info.st_dev, info.st_ino}};
}

void abort_fuse_connection(int folder) {
    // Opened through the folder whose identity was checked, so it is that connection's.
    int fd = ::openat(folder, "abort", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    (void)!::write(fd, "1", 1);
    ::close(fd);
}

std::set<pid_t> vm_process_ids(pid_t init) {
    std::set<pid_t> vm;
    const std::vector<pid_t> init_numbers = status_numbers(init, "NSpid:");
    if (init_numbers.size() < 2 || init_numbers.back() != 1) return vm;
    std::map<pid_t, pid_t> parents;
    for (pid_t pid : process_ids())
        if (const auto parent = status_numbers(pid, "PPid:"); !parent.empty())
            parents[pid] = parent.front();
    vm.insert(init);
    // Down the VM's tree a generation at a time, until no process joins.
    for (bool grown = true; grown;) {
        grown = false;
        for (const auto& [pid, parent] : parents)
            if (vm.contains(parent) && vm.insert(pid).second) grown = true;
    }
    return vm;
}

std::set<unsigned> fuse_connections_mounted(const std::set<pid_t>& vm, bool inside) {
    std::set<unsigned> connections;
    if (inside) {
        for (pid_t pid : vm) add_process_connections(pid, connections);
        return connections;
    }
    for (pid_t pid : process_ids())
        if (!vm.contains(pid)) add_process_connections(pid, connections);
    return connections;
}

void record_vm_fuse_connection(const std::string& vm_dir, const FuseConnectionFolder& connection) {
    std::ofstream(vm_dir + kConnectionRecordName, std::ios::app)
        << connection.number << ' ' << connection.device << ' ' << connection.inode << '\n';
}

void record_vm_init(const std::string& vm_dir, pid_t init) {
    std::ofstream(vm_dir + kInitRecordName) << init << '\n';
}

std::size_t abort_recorded_fuse_connections(const std::string& vm_dir) {
    std::ifstream in(vm_dir + kConnectionRecordName);
    std::set<FuseConnectionFolder> recorded;
    FuseConnectionFolder connection;
    while (in >> connection.number >> connection.device >> connection.inode) recorded.insert(connection);
    // The VM's processes that are left: each waits on its own FUSE connections until they end.
    const pid_t init = recorded_vm_init(vm_dir);
    std::set<pid_t> vm = init > 0 ? vm_process_ids(init) : std::set<pid_t>();
    if (!shows_vm_devices(vm, vm_dir)) vm.clear();
    const std::set<unsigned> mounted = fuse_connections_mounted(vm, true);
    if (recorded.empty() && mounted.empty()) return 0;
    const int control = open_fuse_control();
    if (control < 0) return 0;
    // A connection of the VM that a mount outside it uses (a loop device of the VM over a file of
    // the host's) is not the VM's to end. Without the VM's processes every mount is outside.
    const std::set<unsigned> outside = fuse_connections_mounted(vm, false);
    std::size_t aborted = 0;
    std::set<unsigned> done;
    for (const FuseConnectionFolder& noted : recorded) {
        auto folder = open_fuse_connection_folder(control, noted.number);
        if (!folder) continue;
        if (folder->identity == noted && !outside.contains(noted.number)) {
            abort_fuse_connection(folder->fd);
            done.insert(noted.number);
            ++aborted;
        }
        ::close(folder->fd);
    }
    for (unsigned number : mounted) {
        if (done.contains(number) || outside.contains(number)) continue;
        auto folder = open_fuse_connection_folder(control, number);
        if (!folder) continue;
        abort_fuse_connection(folder->fd);
        ::close(folder->fd);
        ++aborted;
    }
    ::close(control);
    return aborted;
}

}  // namespace qvwin
