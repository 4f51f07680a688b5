/*
 * Builds volume images and loop devices for the mount tests by running the system's tools through
 * the shell. make_volume_image sizes a file and lets the mkfs tool of the type write the file
 * system into it. TestLoop attaches such an image and, when destroyed, clears the device's
 * read-only flag before detaching it. Paths are placed between single quotes in the commands, so
 * they must not contain one.
 */
#include "mount_fixtures.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

namespace vellumd::testing {

namespace {

// Gives the command's standard output without trailing newlines and spaces, or an empty string if
// the pipe could not be opened. Lines longer than the buffer arrive in pieces and are joined
// again.
std::string command_output(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

}  // namespace

bool make_volume_image(const std::string& path, const std::string& fstype, int size_mib, const std::string& label,
                       const std::string& content) {
    std::string quoted = "'" + path + "'";
    // Sets the size without writing data: 32 becomes "truncate -s 32M", and the file takes up
    // space only as mkfs fills it.
    if (run_shell("truncate -s " + std::to_string(size_mib) + "M " + quoted) != 0) return false;
    std::string make;
    if (fstype == "ext4") {
        // -d copies the content folder in while the file system is made, which is why no mount is
        // needed; --rootdir does the same for btrfs.
        make = "mkfs.ext4 -q -F -L " + label + " -d '" + content + "' " + quoted;
    } else if (fstype == "xfs") {
        make = "mkfs.xfs -q -f -L " + label + " " + quoted;  // xfs images start empty
    } else if (fstype == "btrfs") {
        make = "mkfs.btrfs -q -f -L " + label + " --rootdir '" + content + "' " + quoted;
    } else {
        return false;
    }
    return run_shell(make + " >/dev/null 2>&1") == 0;
}

// sha256sum prints the path after the hash; cut drops it, so that results can be compared by
// content alone.
std::string sha256_of(const std::string& path) { return command_output("sha256sum '" + path + "' | cut -d' ' -f1"); }

AgentOptions agent_with(const std::string& fake_bin, const std::vector<std::string>& devices) {
    AgentOptions options;
    options.fake_bin = fake_bin;
    options.devices = devices;
    return options;
}

TestLoop::TestLoop(const std::string& image) : path_(attach_test_loop(image)) {}

TestLoop::~TestLoop() {
    // An empty path means that attaching failed, so there is nothing to reset or detach.
    if (path_.empty()) return;
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        // BLKROSET reads the flag through a pointer, and 0 makes the device writable again.
        int writable = 0;
        ::ioctl(fd, BLKROSET, &writable);  // the mark outlives the detach
        ::close(fd);
    }
    run_shell("losetup -d '" + path_ + "' 2>/dev/null");
}

bool TestLoop::read_only() const {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    // A false result can also mean that the device could not be opened, so check ok() first.
    if (fd < 0) return false;
    int state = 0;
    ::ioctl(fd, BLKROGET, &state);
    ::close(fd);
    return state != 0;
}

}  // namespace vellumd::testing
