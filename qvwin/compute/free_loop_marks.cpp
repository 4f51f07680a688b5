#include "qvwin/compute/free_loop_marks.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "qvwin/base/bounded_call.hpp"

namespace qvwin {
namespace {

constexpr std::chrono::milliseconds kLookLimit{5000};

// Read from sysfs, not asked of the device: asking a bound device reads its backing file, which
// waits on a FUSE server that stopped answering.
bool bound(const std::filesystem::path& sys_entry) {
    struct stat folder {};
    return ::stat((sys_entry / "loop").c_str(), &folder) == 0;
}

// Whether the free device open as `fd` carried a mark that is now gone.
bool clear_mark(int fd, const std::filesystem::path& sys_entry) {
    std::uint64_t before = 0;
    std::uint64_t after = 0;
    int read_only = 0;
    if (::ioctl(fd, BLKGETDISKSEQ, &before) != 0 || ::ioctl(fd, BLKROGET, &read_only) != 0 || read_only == 0 ||
        bound(sys_entry))
        return false;
    int writable = 0;
    if (::ioctl(fd, BLKROSET, &writable) != 0) return false;
    // Bound by someone between the look and the clear: the mark may be theirs.
    if (bound(sys_entry) || ::ioctl(fd, BLKGETDISKSEQ, &after) != 0 || after != before) {
        int marked = 1;
        ::ioctl(fd, BLKROSET, &marked);
        return false;
    }
    // A mark the kernel keeps from the last read-only binding stays, but the next binding sets
    // that one afresh.
    return ::ioctl(fd, BLKROGET, &read_only) == 0 && read_only == 0;
}

// Whether the free device of `sys_entry` carried a mark that is now gone.
bool clear_free_mark(const std::filesystem::path& sys_entry) {
    const std::string name = sys_entry.filename().string();
    if (bound(sys_entry)) return false;
    const int fd = ::open(("/dev/" + name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const bool cleared = clear_mark(fd, sys_entry);
    ::close(fd);
    return cleared;
}

}  // namespace

std::size_t clear_free_loop_read_only_marks() {
    // Opening a device waits while another task holds it in an open or a last close that waits on
    // a FUSE connection nobody serves: each device is looked at on a thread of its own, and a
    // device still waited on from an earlier look is not asked again.
    const auto deadline = std::chrono::steady_clock::now() + kLookLimit;
    std::vector<BoundedRun<bool>> looks;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/block", ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("loop") || bound(entry.path())) continue;
        looks.push_back(start_bounded("free loop mark " + name, [sys_entry = entry.path()] {
            return clear_free_mark(sys_entry);
        }));
    }
    std::size_t cleared = 0;
    for (const auto& look : looks) cleared += look.wait_until(deadline).value_or(false) ? 1 : 0;
    return cleared;
}

}  // namespace qvwin
