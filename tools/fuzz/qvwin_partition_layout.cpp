// The input is a whole disk; its first byte picks the sector size.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qvwin/disks/partition_layout.hpp"

// Serves the bytes after the first as a disk through a bounds-checked reader; a read past the end
// fails rather than coming back short.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::uint32_t sector = (data[0] & 1) ? 4096 : 512;
    const std::uint8_t* disk = data + 1;
    std::size_t disk_size = size - 1;
    qvwin::ReadAt reader = [&](std::uint64_t off, std::uint8_t* out, std::size_t len) {
        // Testing off first keeps the subtraction from wrapping: with 1000 bytes, 20 at offset 990
        // exceed the 10 left.
        if (off > disk_size || len > disk_size - off) return false;
        if (len != 0) std::memcpy(out, disk + off, len);
        return true;
    };
    auto layout = qvwin::read_drive_layout(reader, disk_size, sector);
    if (layout && layout->entries.size() > qvwin::kMaxLayoutEntries) __builtin_trap();
    return 0;
}
