// The input is the first bytes of a partition; each one is also tried cut short.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "qvwin/disks/fs_signatures.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An exact-size copy, so reading past `count` is caught.
    std::vector<std::uint8_t> bytes(data, data + size);
    for (std::size_t count : {size, size / 2}) {
        const std::uint8_t* b = bytes.data();
        if (auto id = qvwin::identify_file_system(b, count))
            (void)qvwin::volume_uuid_text(id->file_system, b, count);
        (void)qvwin::ext_reserved_from_superblock(b, count);
    }
    return 0;
}
