// Feeds arbitrary bytes to the APFS container walk as the contents of a device.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "guest/agent/storage/apfs_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static int fd = memfd_create("apfs", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, 0) != 0) return 0;
    // Input bytes fill the first blocks; the rest of a small device reads as zeros.
    if (ftruncate(fd, static_cast<off_t>(size) + 65536) != 0) return 0;
    if (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
    vellumd::ApfsVolumeInfo* volumes = nullptr;
    int count = 0;
    if (vellumd::walk_apfs_fd(fd, volumes, count) == 0) {
        for (int i = 0; i < count; ++i) {
            if (volumes[i].name[255] != 0 || volumes[i].uuid[36] != 0) std::abort();
        }
    }
    std::free(volumes);
    return 0;
}
