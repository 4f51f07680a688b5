/*
 * Asks the file system where a large directory's extents lie, then requests readahead of those
 * ranges on the block device beneath it. That device is found from the directory's st_dev through
 * sysfs, and its node is checked against the number before use. Failures are not reported: the
 * function just returns, and only the head start is lost.
 */
#include "guest/agent/files/directory_prefetch.hpp"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace vellumd {

namespace {

// Smaller folders take a few round trips; a prefetch would only add its own.
constexpr off_t kLargeFolderBytes = 256 * 1024;
constexpr unsigned kExtentsAsked = 64;
// A folder of millions of entries is read on as it comes past this much.
constexpr std::uint64_t kMostBytes = std::uint64_t{64} << 20;

// The device node of a block device number, by its kernel name.
int open_block_device(dev_t device) {
    char path[96];
    std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/uevent", major(device), minor(device));
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[512];
    ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return -1;
    // The read left one byte spare for this terminator, which strstr and strcspn rely on.
    text[n] = 0;
    const char* name = std::strstr(text, "DEVNAME=");
    if (name == nullptr) return -1;
    name += 8;
    std::size_t length = std::strcspn(name, "\n");
    char node[160];
    std::snprintf(node, sizeof node, "/dev/%.*s", static_cast<int>(length), name);
    struct stat st {};
    int dev = ::open(node, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (dev < 0) return -1;
    // The node was found by name alone, so its number must match too, or the physical offsets
    // would be applied to another disk.
    if (::fstat(dev, &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != device) {
        ::close(dev);
        return -1;
    }
    return dev;
}

}  // namespace

void prefetch_directory_blocks(int dfd, const struct stat& self) {
    if (!S_ISDIR(self.st_mode) || self.st_size < kLargeFolderBytes) return;
    alignas(fiemap) unsigned char space[sizeof(fiemap) + kExtentsAsked * sizeof(fiemap_extent)] = {};
    auto* map = reinterpret_cast<fiemap*>(space);
    map->fm_start = 0;
    map->fm_length = FIEMAP_MAX_OFFSET;
    map->fm_extent_count = kExtentsAsked;
    if (::ioctl(dfd, FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents == 0) return;
    int device = open_block_device(self.st_dev);
    if (device < 0) return;
    std::uint64_t asked = 0;
    for (unsigned i = 0; i < map->fm_mapped_extents && asked < kMostBytes; ++i) {
        const fiemap_extent& extent = map->fm_extents[i];
        // These extents have no plain on-disk range at fe_physical; skipping them uses up none of
        // the budget.
        if ((extent.fe_flags & (FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_ENCODED | FIEMAP_EXTENT_DATA_INLINE)) != 0)
            continue;
        // Trims the last extent to the budget: with 60 MiB asked, a 10 MiB extent adds 4 MiB and
        // the loop ends.
        const std::uint64_t length = std::min<std::uint64_t>(extent.fe_length, kMostBytes - asked);
        ::readahead(device, static_cast<off64_t>(extent.fe_physical), length);
        asked += length;
    }
    ::close(device);
}

}  // namespace vellumd
