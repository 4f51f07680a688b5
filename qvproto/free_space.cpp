// Usable free space of XFS and ext volumes: what a user can still write, not what the file
// system reports as free.
#include <algorithm>
#include <limits>

#include "qvproto/records.hpp"

namespace qvproto {
namespace {

// The sum wraps when a is within b - 1 of the type's maximum, and b must not be 0. Block counts
// here stay below 2^52, so neither happens.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Blocks of a tree over n records with fan-out f, down to a single root.
std::uint64_t tree(std::uint64_t n, std::uint64_t f) {
    // The n records count as the lowest level and each pass adds the level above: tree(100, 45) is
    // 100 + 3 + 1 = 104. The fan-out must be at least 2, or g stops shrinking and the loop does
    // not end.
    std::uint64_t total = n;
    std::uint64_t g = n;
    for (;;) {
        const std::uint64_t l = ceil_div(g, f);
        total += l;
        if (g <= f) return total;
        g = l;
    }
}

}  // namespace

std::uint64_t xfs_reserved_estimate(std::uint64_t size) {
    const std::uint64_t blocks = size / 4096;
    if (blocks == 0) return 0;
    // One group for each 1 TiB of 4096-byte blocks, rounded up, but at least 4.
    const std::uint64_t groups = std::max<std::uint64_t>(ceil_div(blocks, 268435456), 4);
    std::uint64_t t1 = 0, t2 = 0, t3 = 0;
    if (blocks >= groups) {
        const std::uint64_t per = blocks / groups;
        t1 = t2 = t3 = 1;
        // For 1 GiB, per is 65536: t2 is 800, t3 is 394 and t1 is 67. Four groups of 1269 blocks,
        // then 8192 and 8 more, make 13276 blocks, about 52 MiB.
        if (per >= 85) t2 = std::max(tree(ceil_div(per, 84), 45), per / 100);
        if (per >= 169) t3 = tree(ceil_div(per, 168), 252);
        if (per >= 1009) t1 = tree(ceil_div(ceil_div(per, 8), 126), 126);
    }
    const std::uint64_t total_blocks = groups * (t1 + t2 + t3 + 8) + std::min<std::uint64_t>(size / 81920, 8192) + 8;
    if (total_blocks > std::numeric_limits<std::uint64_t>::max() / 4096) return size;
    return std::min(total_blocks * 4096, size);
}

std::pair<std::uint64_t, std::uint64_t> xfs_usable_free(std::uint64_t total, std::uint64_t free,
                                                         std::string_view file_system, bool apply,
                                                         std::optional<std::uint64_t> reserved) {
    std::uint64_t usable = std::min(free, total);
    if (apply && file_system.size() == 3 && ascii_lower(file_system) == "xfs" && total != 0) {
        // A reserve of 0, or one not below the volume's size, is ignored in favour of the
        // estimate.
        const std::uint64_t r =
            (reserved && *reserved > 0 && *reserved < total) ? *reserved : xfs_reserved_estimate(total);
        // Clamped at 0, as the unsigned difference would wrap.
        usable = r > usable ? 0 : usable - r;
    }
    return {total, usable};
}

std::uint64_t ext_usable_free(std::uint64_t total, std::uint64_t available, std::optional<std::uint64_t> free,
                              std::string_view file_system, std::uint64_t root_reserved) {
    const std::string name = ascii_lower(file_system);
    if ((name == "ext2" || name == "ext3" || name == "ext4") && total != 0) {
        // A known free count wins over the sum below and ignores root_reserved.
        if (free) return std::min(*free, total);
        if (root_reserved > 0 && root_reserved < total && available > 0) {
            // The sum saturates instead of wrapping, then is capped: with total 1000 and
            // root_reserved 50, available 900 gives 950 and 980 gives 1000. An available of 0
            // stays 0, without the reserve added.
            const std::uint64_t sum = available > std::numeric_limits<std::uint64_t>::max() - root_reserved
                                          ? std::numeric_limits<std::uint64_t>::max()
                                          : available + root_reserved;
            return std::min(sum, total);
        }
    }
    return std::min(available, total);
}

}  // namespace qvproto
