// The signature scan job: reads a disk and logs one form record per file-system, RAID, LVM,
// encryption or partition-table structure found at a 512-byte-aligned position.
#pragma once

#include <cstddef>
#include <cstdint>

#include "guest/agent/core/agent.hpp"

namespace vellumd {

struct ScanRequest {
    char device[kPathSize];
    std::int64_t start;
    std::int64_t length;  // 0: to the end of the device
    int max_hits;
};

// Remembered finds, so that the backup copies of one volume are not reported again.
struct ScanMemory {
    std::int64_t last_exfat = -1;
    std::int64_t last_fat32 = -1;
    std::int64_t last_f2fs = -1;
    std::int64_t hfs_end = -1;
    std::int64_t apfs_start = -1;
    std::int64_t apfs_end = -1;
    unsigned char apfs_uuid[16] = {};
};

// Writes the finds at position (data holds at least 1024 bytes from there) to standard output.
int classify_signature(ScanMemory& memory, std::int64_t position, const unsigned char* data);
// The job's child: 0 after a scan, 1 when the device cannot be opened or the buffer not allocated.
int signature_scan_loop(void* request);

}  // namespace vellumd
