/*
 * Turns the raw sectors of a disk into a list of partitions in bytes. Sector 0 decides the path:
 * without the 55 AA signature the disk is Raw with no entries, a slot of type 0xEE leads to the
 * GPT headers, and anything else is read as MBR slots plus the extended chain. Reads are bounded
 * by one Reader, which scales block numbers by the sector size. An empty result means unreadable
 * or malformed, which callers must keep apart from a Raw layout.
 */
#include "qvwin/disks/partition_layout.hpp"

#include <cstring>
#include <set>

#include "qvproto/byte_order.hpp"

namespace qvwin {
namespace {

using qvproto::le32;
using qvproto::le64;

// Caps the buffer before it is allocated, since entry count and size come from the disk.
constexpr std::size_t kMaxGptEntryBytes = 4 << 20;
constexpr std::size_t kMaxExtendedChain = 256;

bool is_extended(std::uint8_t type) { return type == 0x05 || type == 0x0F; }

bool mul_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
    return __builtin_mul_overflow(a, b, &out);
}

struct Reader {
    const ReadAt& read;
    std::uint64_t disk_size;
    std::uint32_t sector;

    // len is in bytes, while lba counts sectors. The offset is compared first so that the
    // subtraction cannot wrap below zero.
    bool sector_at(std::uint64_t lba, std::vector<std::uint8_t>& out, std::size_t len) {
        std::uint64_t offset;
        if (mul_overflows(lba, sector, offset)) return false;
        if (offset > disk_size || len > disk_size - offset) return false;
        out.assign(len, 0);
        return read(offset, out.data(), len);
    }
};

// One MBR slot as an entry; false when it lies outside the disk.
bool mbr_entry(Reader& r, const std::uint8_t* slot, std::uint64_t base_lba, std::uint32_t number,
               LayoutEntry& out) {
    // Slot starts are relative to base_lba: 0 for the four main slots, the sector of its own table
    // for a logical partition. The sum is 64-bit, so it does not wrap at 32 bits.
    std::uint64_t start_lba = base_lba + le32(slot + 8);
    std::uint64_t offset, length;
    if (mul_overflows(start_lba, r.sector, offset) ||
        mul_overflows(le32(slot + 12), r.sector, length))
        return false;
    // Only the start is checked; the length may still reach past the disk end.
    if (offset >= r.disk_size) return false;
    out.offset = offset;
    out.length = length;
    out.number = number;
    out.mbr_type = slot[4];
    return true;
}

std::optional<DriveLayout> read_extended_chain(Reader& r, std::uint64_t ext_lba,
                                               DriveLayout layout) {
    std::set<std::uint64_t> seen;
    std::uint64_t ebr_lba = ext_lba;
    std::uint32_t number = 5;
    std::vector<std::uint8_t> ebr;
    for (;;) {
        // A sector seen twice is a loop; the cap also bounds a chain that never repeats.
        if (!seen.insert(ebr_lba).second || seen.size() > kMaxExtendedChain) return std::nullopt;
        if (!r.sector_at(ebr_lba, ebr, 512)) return std::nullopt;
        if (ebr[510] != 0x55 || ebr[511] != 0xAA) break;  // the chain ends here
        const std::uint8_t* logical = ebr.data() + 446;
        const std::uint8_t* next = ebr.data() + 462;
        if (logical[4] != 0 && le32(logical + 12) != 0) {
            LayoutEntry e;
            if (!mbr_entry(r, logical, ebr_lba, number, e)) return std::nullopt;
            layout.entries.push_back(e);
            // Counts used slots only, so an empty table in the chain takes no number.
            ++number;
            if (layout.entries.size() > kMaxLayoutEntries) return std::nullopt;
        }
        if (!is_extended(next[4]) || le32(next + 8) == 0) break;
        // Links count from the start of the extended partition, not from the current table: with
        // ext_lba 2048 and a link of 10240, the next table is at 12288.
        ebr_lba = ext_lba + le32(next + 8);
    }
    return layout;
}

std::optional<DriveLayout> read_mbr(Reader& r, const std::vector<std::uint8_t>& mbr) {
    DriveLayout layout;
    layout.style = PartitionStyle::Mbr;
    std::optional<std::uint64_t> ext_lba;
    for (std::uint32_t i = 0; i < 4; ++i) {
        const std::uint8_t* slot = mbr.data() + 446 + 16 * i;
        if (slot[4] == 0) continue;
        LayoutEntry e;
        if (!mbr_entry(r, slot, 0, is_extended(slot[4]) ? 0 : i + 1, e)) return std::nullopt;
        layout.entries.push_back(e);
        // Only the first extended slot is followed, though each one is listed.
        if (is_extended(slot[4]) && !ext_lba) ext_lba = le32(slot + 8);
    }
    if (!ext_lba) return layout;
    return read_extended_chain(r, *ext_lba, std::move(layout));
}

std::optional<DriveLayout> read_gpt_at(Reader& r, std::uint64_t header_lba) {
    std::vector<std::uint8_t> h;
    if (!r.sector_at(header_lba, h, 512)) return std::nullopt;
    if (std::memcmp(h.data(), "EFI PART", 8) != 0) return std::nullopt;
    std::uint32_t header_size = le32(h.data() + 12);
    // 92 bytes cover the last field used here (offset 88, four bytes); 512 is all that was read.
    if (header_size < 92 || header_size > 512) return std::nullopt;
    std::uint32_t stored_crc = le32(h.data() + 16);
    std::vector<std::uint8_t> copy(h.begin(), h.begin() + header_size);
    // The header's checksum is computed with its own field set to zero.
    std::memset(copy.data() + 16, 0, 4);
    if (crc32(copy.data(), copy.size()) != stored_crc) return std::nullopt;
    // A header must name the sector it was read from, so a primary copied to the end of the disk
    // does not pass as the backup.
    if (le64(h.data() + 24) != header_lba) return std::nullopt;
    std::uint64_t entries_lba = le64(h.data() + 72);
    std::uint32_t count = le32(h.data() + 80);
    std::uint32_t entry_size = le32(h.data() + 84);
    if (entry_size < 128 || entry_size > 512 || entry_size % 8 != 0) return std::nullopt;
    // Widened before multiplying, so that a huge count cannot wrap past the cap; 128 entries of
    // 128 bytes give 16384.
    std::uint64_t array_bytes = static_cast<std::uint64_t>(count) * entry_size;
    if (count == 0 || array_bytes > kMaxGptEntryBytes) return std::nullopt;
    std::vector<std::uint8_t> entries;
    if (!r.sector_at(entries_lba, entries, static_cast<std::size_t>(array_bytes)))
        return std::nullopt;
    if (crc32(entries.data(), entries.size()) != le32(h.data() + 88)) return std::nullopt;

    DriveLayout layout;
    layout.style = PartitionStyle::Gpt;
    static const std::uint8_t kZero[16] = {};
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* e = entries.data() + static_cast<std::size_t>(i) * entry_size;
        // A zero type marks an unused entry. It still takes up its index: with entries 0 and 2 in
        // use, the numbers are 1 and 3.
        if (std::memcmp(e, kZero, 16) == 0) continue;
        std::uint64_t first = le64(e + 32), last = le64(e + 40);
        if (last < first) return std::nullopt;
        LayoutEntry out;
        // The last sector is inclusive: 2048 to 4095 is 2048 sectors, or 1048576 bytes at 512
        // each.
        std::uint64_t sectors = last - first + 1;
        if (mul_overflows(first, r.sector, out.offset) ||
            mul_overflows(sectors, r.sector, out.length) || out.offset >= r.disk_size)
            return std::nullopt;
        out.number = i + 1;
        std::memcpy(out.gpt_type.data(), e, 16);
        layout.entries.push_back(out);
        if (layout.entries.size() > kMaxLayoutEntries) return std::nullopt;
    }
    return layout;
}

}  // namespace

std::uint32_t crc32(const std::uint8_t* bytes, std::size_t count, std::uint32_t crc) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    // Inverting here undoes the inversion at the end, so passing an earlier result as crc
    // continues the checksum over the next block of bytes.
    crc = ~crc;
    for (std::size_t i = 0; i < count; ++i) crc = table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

std::optional<DriveLayout> read_drive_layout(const ReadAt& read, std::uint64_t disk_size,
                                             std::uint32_t sector_size) {
    // A power of two shares no bit with itself minus one: 4096 passes, 1536 does not.
    if (sector_size < 512 || sector_size > 65536 || (sector_size & (sector_size - 1)) != 0)
        return std::nullopt;
    Reader r{read, disk_size, sector_size};
    std::vector<std::uint8_t> mbr;
    if (!r.sector_at(0, mbr, 512)) return std::nullopt;
    if (mbr[510] != 0x55 || mbr[511] != 0xAA) return DriveLayout{};
    bool protective = false;
    for (int i = 0; i < 4; ++i) protective = protective || mbr[446 + 16 * i + 4] == 0xEE;
    if (!protective) return read_mbr(r, mbr);
    if (auto gpt = read_gpt_at(r, 1)) return gpt;
    // This is a sector count, so the backup header sits one below it: 1048576 bytes at 512 give
    // 2048, and sector 2047 is read.
    std::uint64_t last_lba = disk_size / sector_size;
    if (last_lba < 2) return std::nullopt;
    return read_gpt_at(r, last_lba - 1);
}

}  // namespace qvwin
