// APFS container reading: the newest valid container superblock, its object map and the
// volume superblocks, with every offset taken from the disk bounded before use.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vellumd {

inline constexpr int kMaxApfsVolumes = 100;

struct ApfsVolumeInfo {
    std::uint32_t index;
    char name[256];
    std::uint16_t role;
    int encrypted;
    int case_sensitive;
    std::uint64_t used;
    std::uint64_t snapshots;
    char uuid[37];
};

bool apfs_checksum_ok(const unsigned char* block, std::size_t block_size);
// Role number to the probe's role text.
const char* apfs_role_name(std::uint16_t role);

// Walks the container on an open device. 0 with a malloc'd list (freed by the caller, may be
// empty); 12; a read status (22, 5 or the read error); 124 when block 0 is not a container.
int walk_apfs_fd(int fd, ApfsVolumeInfo*& volumes, int& count);
// The same on a device path; the open error (5 when none) when it cannot be opened.
int walk_apfs_container(const char* device, ApfsVolumeInfo*& volumes, int& count);

}  // namespace vellumd
