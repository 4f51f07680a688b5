// A disk's partition table read from its bytes: MBR (with the extended chain) or GPT.
// Pure: every read goes through the caller's reader, which answers only whole ranges.
//
// The layout carries what the platform's drive-layout query gives: the style and, per
// entry, offset, length, number and type. Numbers follow the guest's device names
// (MBR slots 1-4, logical partitions from 5; GPT entry index + 1), so a number matches the
// partition the utility VM sees. MBR extended entries are listed with number 0.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace qvwin {

enum class PartitionStyle : std::uint32_t { Mbr = 0, Gpt = 1, Raw = 2 };

// Room the layout query has: more entries than this and the query fails.
inline constexpr std::size_t kMaxLayoutEntries = 128;

struct LayoutEntry {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint32_t number = 0;
    std::uint8_t mbr_type = 0;
    std::array<std::uint8_t, 16> gpt_type{};
};

struct DriveLayout {
    PartitionStyle style = PartitionStyle::Raw;
    std::vector<LayoutEntry> entries;
};

// Reads exactly len bytes at offset into out; false when that cannot be done.
using ReadAt = std::function<bool(std::uint64_t offset, std::uint8_t* out, std::size_t len)>;

// None when the table cannot be read or is malformed: an extended chain that loops or runs
// past the disk, a GPT whose headers are both invalid (signature, CRCs, entry size outside
// 128-512, entry array outside the disk), partitions starting beyond the disk end, or more
// entries than the query has room for.
std::optional<DriveLayout> read_drive_layout(const ReadAt& read, std::uint64_t disk_size,
                                             std::uint32_t sector_size);

std::uint32_t crc32(const std::uint8_t* bytes, std::size_t count, std::uint32_t crc = 0);

}  // namespace qvwin
