// What each partition of a disk holds, recognised from its first bytes without mounting.
// The partition table is read from the disk itself (the drive-layout query's stand-in).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qvwin/disks/raw_disk.hpp"

namespace qvwin {

struct ProbedPartition {
    std::string file_system;
    std::string label;
    std::string uuid;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint32_t number = 0;
};

// None when the disk cannot be opened.
std::optional<std::vector<ProbedPartition>> probe_disk(std::uint32_t disk_number);
// The same on an already open disk (an image or a device).
std::vector<ProbedPartition> probe_open_disk(int fd);
std::optional<std::uint64_t> partition_byte_offset(RawDisk& disk, bool number_given,
                                                   std::uint32_t number);
std::uint64_t ext_reserved_bytes(RawDisk& disk, bool number_given, std::uint32_t number);

}  // namespace qvwin
