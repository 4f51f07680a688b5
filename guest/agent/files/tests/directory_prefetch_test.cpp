// A large folder's blocks are asked of its disk before the folder is read: once asked, they are in
// the disk's cache, where the file system's one-by-one reads of the folder find them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent_harness.hpp"
#include "guest/agent/files/directory_prefetch.hpp"
#include "mount_fixtures.hpp"

namespace vellumd::testing {
namespace {

// The test's folder, and its mounts below, gone with the test however it ends.
struct TestFolder {
    std::string path = make_temp_dir("prefetch");
    // An empty path means the folder was never made, and there is nothing to remove.
    ~TestFolder() {
        if (!path.empty()) run_shell("rm -rf '" + path + "'");
    }
};

// Unmounts only what it mounted: status keeps the result of the mount, and the destructor acts on
// 0 alone.
struct MountedImage {
    std::string dir;
    int status;
    MountedImage(const std::string& image, std::string at, const std::string& options)
        : dir(std::move(at)), status(mount_image(image, dir, options)) {}
    ~MountedImage() {
        if (status == 0) run_shell("umount '" + dir + "'");
    }
};

struct Range {
    std::uint64_t start, length;
};

// Asks the file system where the folder's blocks lie, as byte ranges on the device. At most 32
// extents are returned; a failed ioctl gives an empty list, which the test rejects.
std::vector<Range> folder_extents(int dfd) {
    // The extents follow the header in the same memory, so the buffer holds both and takes the
    // header's alignment. Zeroing it also sets the start offset and flags to 0.
    alignas(fiemap) unsigned char space[sizeof(fiemap) + 32 * sizeof(fiemap_extent)] = {};
    auto* map = reinterpret_cast<fiemap*>(space);
    map->fm_length = FIEMAP_MAX_OFFSET;
    map->fm_extent_count = 32;
    std::vector<Range> ranges;
    if (::ioctl(dfd, FS_IOC_FIEMAP, map) != 0) return ranges;
    for (unsigned i = 0; i < map->fm_mapped_extents; ++i)
        ranges.push_back({map->fm_extents[i].fe_physical, map->fm_extents[i].fe_length});
    return ranges;
}

// Pages of the ranges not in the device's cache.
std::size_t pages_missing(const std::string& device, const std::vector<Range>& ranges) {
    int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
    // SIZE_MAX stands for "could not tell"; being nonzero, it can never pass for a fully cached
    // folder.
    if (fd < 0) return SIZE_MAX;
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    std::size_t missing = 0;
    for (const Range& range : ranges) {
        // mmap needs an offset on a page boundary. With 4096-byte pages, a range at 5120 is mapped
        // from 4096 and its length grows by 1024 to keep the same end.
        const std::uint64_t start = range.start / page * page;
        const std::size_t length = range.start + range.length - start;
        // Mapping reads nothing by itself, and the view is never touched, so the measurement does
        // not bring in the pages it counts.
        void* view = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(start));
        if (view == MAP_FAILED) {
            missing = SIZE_MAX;
            break;
        }
        std::vector<unsigned char> resident((length + page - 1) / page);
        if (::mincore(view, length, resident.data()) != 0) missing = SIZE_MAX;
        // The lowest bit of each byte tells whether that page is in memory.
        for (unsigned char r : resident) missing += (r & 1) == 0 ? 1 : 0;
        ::munmap(view, length);
        if (missing == SIZE_MAX) break;
    }
    ::close(fd);
    return missing;
}

// Asks findmnt for the source, since the image file is mounted through a block device whose name
// is not known beforehand. The result is empty on failure.
std::string device_mounted_at(const std::string& dir) {
    std::string device;
    if (FILE* p = ::popen(("findmnt -n -o SOURCE --target '" + dir + "'").c_str(), "r")) {
        char line[256] = "";
        if (std::fgets(line, sizeof line, p) != nullptr) device = line;
        ::pclose(p);
    }
    while (!device.empty() && device.back() == '\n') device.pop_back();
    return device;
}

TEST(DirectoryPrefetch, ALargeFoldersBlocksReachTheDisksCache) {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    // Declared before the mounts so that it is destroyed after them: the volume is unmounted
    // before rm runs on the folder.
    TestFolder folder;
    const std::string& dir = folder.path;
    ASSERT_FALSE(dir.empty());
    const std::string image = dir + "/vol.img", at = dir + "/m";
    ASSERT_EQ(run_shell("mkdir '" + dir + "/files' '" + at + "'"), 0);
    ASSERT_TRUE(make_volume_image(image, "ext4", 64, "prefetch", dir + "/files"));
    {
        // 8000 long names: a folder of some 500 KiB, made by the kernel (indexed, as a camera's).
        MountedImage writable(image, at, "");
        ASSERT_EQ(writable.status, 0);
        ASSERT_EQ(run_shell("mkdir '" + at + "/big' && cd '" + at + "/big' && seq -f " +
                            "'picture-of-a-long-holiday-by-the-sea-%05g.jpg' 1 8000 | xargs touch"),
                  0);
    }
    // Mounted again, the folder's blocks are cold: the device's cache went with the last mount.
    MountedImage mounted(image, at, "ro");
    ASSERT_EQ(mounted.status, 0);
    const std::string device = device_mounted_at(at);
    int dfd = ::open((at + "/big").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dfd, 0);
    struct stat self {};
    ASSERT_EQ(::fstat(dfd, &self), 0);
    // Each 46-character name takes 56 bytes in an ext4 directory, 8 of them header and the sum
    // rounded up to a multiple of 4. So 8000 names need about 448,000 bytes, well over the 262,144
    // asked for here.
    ASSERT_GE(self.st_size, 256 * 1024);
    const std::vector<Range> extents = folder_extents(dfd);
    ASSERT_FALSE(extents.empty());
    // Without cold pages at the start, the check at the end would pass even if the prefetch did
    // nothing.
    ASSERT_GT(pages_missing(device, extents), 0u) << "the folder's blocks were cached before the prefetch";

    prefetch_directory_blocks(dfd, self);
    std::size_t missing = SIZE_MAX;
    // The reads may finish after the call returns, so the cache is polled every 20 ms for up to 10
    // seconds. The count is taken before the clock is looked at, so at least one measurement is
    // made.
    for (auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         (missing = pages_missing(device, extents)) != 0 && std::chrono::steady_clock::now() < limit;)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(missing, 0u) << "pages of the folder still not read from " << device;
    ::close(dfd);
}

}  // namespace
}  // namespace vellumd::testing
