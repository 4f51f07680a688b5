#include "qvwin/compute/vm_fuse_record.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string_view>

namespace qvwin {
namespace {

constexpr const char* kControlRoot = "/sys/fs/fuse/connections";
constexpr long kFuseControlMagic = 0x65735543;
constexpr const char* kConnectionRecordName = "/fuse-connections";
constexpr const char* kNamespaceRecordName = "/pid-namespace";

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

std::string link_text(const std::string& path) {
    char target[256];
    ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

std::string recorded_pid_namespace(const std::string& vm_dir) {
    std::ifstream in(vm_dir + kNamespaceRecordName);
    std::string text;
    std::getline(in, text);
    return text;
}

}  // namespace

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

std::set<unsigned> fuse_connections_mounted(const std::string& pid_namespace, bool inside) {
    std::set<unsigned> connections;
    if (pid_namespace.empty() && inside) return connections;
    if (DIR* proc = ::opendir("/proc")) {
        while (dirent* entry = ::readdir(proc)) {
            std::string name = entry->d_name;
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string process = "/proc/" + name;
            const std::string space = link_text(process + "/ns/pid");
            if (!space.empty() && (space == pid_namespace) != inside) continue;
            if (!space.empty() && add_fuse_connections(process + "/mountinfo", connections)) continue;
            // Its main thread ended: the threads left are asked one by one.
            if (DIR* tasks = ::opendir((process + "/task").c_str())) {
                while (dirent* task = ::readdir(tasks)) {
                    if (task->d_name[0] == '.') continue;
                    const std::string thread = process + "/task/" + task->d_name;
                    const std::string thread_space = link_text(thread + "/ns/pid");
                    if (thread_space.empty() || (thread_space == pid_namespace) != inside) continue;
                    if (add_fuse_connections(thread + "/mountinfo", connections)) break;
                }
                ::closedir(tasks);
            }
        }
        ::closedir(proc);
    }
    return connections;
}

void record_vm_fuse_connection(const std::string& vm_dir, const FuseConnectionFolder& connection) {
    std::ofstream(vm_dir + kConnectionRecordName, std::ios::app)
        << connection.number << ' ' << connection.device << ' ' << connection.inode << '\n';
}

void record_vm_pid_namespace(const std::string& vm_dir, const std::string& pid_namespace) {
    std::ofstream(vm_dir + kNamespaceRecordName) << pid_namespace << '\n';
}

std::size_t abort_recorded_fuse_connections(const std::string& vm_dir) {
    std::ifstream in(vm_dir + kConnectionRecordName);
    std::set<FuseConnectionFolder> recorded;
    FuseConnectionFolder connection;
    while (in >> connection.number >> connection.device >> connection.inode) recorded.insert(connection);
    if (recorded.empty()) return 0;
    const int control = open_fuse_control();
    if (control < 0) return 0;
    // A connection of the VM that a mount outside it uses (a loop device of the VM over a file of
    // the host's) is not the VM's to end. Without the VM's namespace every mount is outside.
    const std::set<unsigned> outside = fuse_connections_mounted(recorded_pid_namespace(vm_dir), false);
    std::size_t aborted = 0;
    for (const FuseConnectionFolder& noted : recorded) {
        auto folder = open_fuse_connection_folder(control, noted.number);
        if (!folder) continue;
        if (folder->identity == noted && !outside.contains(noted.number)) {
            abort_fuse_connection(folder->fd);
            ++aborted;
        }
        ::close(folder->fd);
    }
    ::close(control);
    return aborted;
}

}  // namespace qvwin
