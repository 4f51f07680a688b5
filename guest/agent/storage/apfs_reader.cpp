/*
 * Reads an APFS container directly from a block device and lists its volumes. walk_apfs_container
 * opens the device and passes the descriptor to walk_apfs_fd, which picks a container superblock,
 * resolves volume ids to blocks through omap_lookup and decodes those blocks with fill_volume.
 * Byte ranges are bounded in read_full, and block numbers are checked against the limit in
 * Container before they are multiplied. One walk shares two buffers: one holds the chosen
 * superblock, the other is overwritten by each later block read, so a value must be taken out of
 * it before the next read.
 */
#include "guest/agent/storage/apfs_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest/agent/core/pread_full.hpp"
#include "qvproto/byte_order.hpp"

namespace vellumd {

namespace {

using qvproto::le16;
using qvproto::le32;
using qvproto::le64;

constexpr std::uint32_t kContainerMagic = 0x4253584E;  // "NXSB"
constexpr std::uint32_t kVolumeMagic = 0x42535041;     // "APSB"
constexpr std::uint32_t kObjectMapType = 11;
constexpr std::size_t kMaxBlockSize = 65536;
constexpr std::uint64_t kMaxOffset = 0x7FFFFFFFFFFFFFFFULL;
// Bounds the descent, so a damaged tree whose child pointers form a loop still ends.
constexpr int kMaxTreeNodes = 8;

// Reads exactly count bytes at offset: 22 when the range passes 2^63 - 1, 5 at the device end.
int read_full(int fd, unsigned char* buffer, std::size_t count, std::uint64_t offset) {
    // The offset is tested first so that the subtraction cannot wrap, and the sum offset + count
    // is never formed.
    if (offset > kMaxOffset || count > kMaxOffset - offset) return EINVAL;
    return pread_full(fd, buffer, count, static_cast<off_t>(offset));
}

struct Container {
    int fd;
    std::size_t block_size;
    std::uint64_t max_block;  // largest block whose byte offset fits in 63 bits
    std::uint64_t xid;
};

// Comparing with a precomputed quotient avoids an overflowing product. With 4096-byte blocks the
// limit is 2^51 - 1, and read_full still checks the end of the range.
bool block_addressable(const Container& c, std::uint64_t block) { return block <= c.max_block; }

int read_block(const Container& c, std::uint64_t block, unsigned char* buffer) {
    if (!block_addressable(c, block)) return EINVAL;
    return read_full(c.fd, buffer, c.block_size, block * c.block_size);
}

bool valid_block_size(std::uint32_t size) {
    // A power of two has a single bit set, so size & (size - 1) is 0: 8192 passes, 12288 does not.
    // The upper bound keeps a block within the fixed buffers.
    return size >= 4096 && size <= kMaxBlockSize && (size & (size - 1)) == 0;
}

// Finds the physical block of the object map entry for oid at the container's xid; 0 when none.
std::uint64_t omap_lookup(const Container& c, std::uint64_t omap_block, std::uint64_t oid, unsigned char* node) {
    // The caller's node buffer is reused for the object map and then for each tree node, so its
    // earlier contents are lost. Read errors and malformed nodes give 0, the same as a missing
    // entry.
    if (read_block(c, omap_block, node) != 0) return 0;
    if ((le32(node + 24) & 0xFFFF) != kObjectMapType) return 0;
    std::uint64_t block = le64(node + 48);
    if (block < 1 || !block_addressable(c, block)) return 0;
    for (int depth = 0; depth < kMaxTreeNodes; ++depth) {
        if (read_block(c, block, node) != 0) return 0;
        std::uint16_t flags = le16(node + 32);
        std::uint32_t key_count = le32(node + 36);
        std::size_t toc_offset = le16(node + 40);
        std::size_t toc_length = le16(node + 42);
        bool root = (flags & 1) != 0;
        bool leaf = (flags & 2) != 0;
        if ((flags & 4) == 0 || key_count == 0) return 0;
        // Keys are counted forward from the end of the table of contents, values backward from
        // value_end. A root node also ends in a 40-byte trailer. For a 4096-byte root with table
        // offset 0 and length 64, keys start at 120, values end at 4056 and the area between is
        // 3936 bytes.
        std::size_t key_start = 56 + toc_offset + toc_length;
        std::size_t value_end = c.block_size - (root ? 40 : 0);
        // Without the first test value_area would wrap below zero. The second keeps the 4-byte
        // table entries inside the table for the loop below.
        if (key_start > value_end || toc_length < 4ULL * key_count) return 0;
        std::size_t value_area = value_end - key_start;
        bool chosen = false;
        std::size_t chosen_value = 0;
        std::uint64_t best_xid = 0;
        for (std::uint32_t i = 0; i < key_count; ++i) {
            const unsigned char* entry = node + 56 + toc_offset + 4ULL * i;
            std::size_t key_offset = le16(entry);
            std::size_t value_offset = le16(entry + 2);
            // An entry whose 16-byte key would run past the value end is skipped, while the rest
            // of the node stays usable.
            if (key_start + key_offset + 16 > value_end) continue;
            std::uint64_t key_oid = le64(node + key_start + key_offset);
            std::uint64_t key_xid = le64(node + key_start + key_offset + 8);
            if (leaf) {
                // A leaf needs the exact oid and takes its highest xid that is not newer than the
                // container. With container xid 50 and entries at 40, 48 and 55, the one at 48
                // wins.
                if (key_oid != oid || key_xid > c.xid || (chosen && key_xid < best_xid)) continue;
            } else if (key_oid > oid || (key_oid == oid && key_xid > c.xid)) {
                // In an inner node the last key not above the pair (oid, xid) is kept, which
                // relies on the keys being sorted, because later matches simply replace earlier
                // ones.
                continue;
            }
            chosen = true;
            best_xid = key_xid;
            chosen_value = value_offset;
        }
        if (!chosen) return 0;
        std::size_t minimum = leaf ? 16 : 8;
        // The offset counts back from value_end, so it must be at least as long as the value read:
        // 16 bytes in a leaf, 8 for a child pointer. The upper bound keeps the value from starting
        // before the key area.
        if (chosen_value < minimum || chosen_value > value_area) return 0;
        const unsigned char* value = node + value_end - chosen_value;
        if (leaf) {
            if ((le32(value) & 1) != 0) return 0;
            return le64(value + 8);
        }
        block = le64(value);
        if (block == 0 || !block_addressable(c, block)) return 0;
    }
    return 0;
}

void format_uuid(const unsigned char* bytes, char (&out)[37]) {
    static const char kHex[] = "0123456789ABCDEF";
    std::size_t o = 0;
    for (int i = 0; i < 16; ++i) {
        // Dashes go before bytes 4, 6, 8 and 10, so 32 digits, 4 dashes and the terminator fill
        // the 37 characters exactly.
        if (i == 4 || i == 6 || i == 8 || i == 10) out[o++] = '-';
        out[o++] = kHex[bytes[i] >> 4];
        out[o++] = kHex[bytes[i] & 15];
    }
    out[o] = 0;
}

void fill_volume(ApfsVolumeInfo& v, std::uint32_t index, const unsigned char* sb, std::size_t block_size) {
    std::memset(&v, 0, sizeof v);
    v.index = index;
    // The name on disk may fill its field without a terminator, so 255 bytes are copied and the
    // last one is set.
    std::memcpy(v.name, sb + 704, 255);
    v.name[255] = 0;
    v.role = le16(sb + 964);
    // Both this flag and the next are inverted: a set bit 0 means unencrypted here and
    // case-insensitive there.
    v.encrypted = (le64(sb + 264) & 1) == 0 ? 1 : 0;
    v.case_sensitive = (le64(sb + 56) & 1) == 0 ? 1 : 0;
    v.used = le64(sb + 88) * block_size;
    v.snapshots = le64(sb + 216);
    format_uuid(sb + 240, v.uuid);
}

// Frees both blocks on each return path of the walk. Either pointer may be null after a failed
// allocation, which walk_apfs_fd checks; copying is deleted because it would free them twice.
struct Buffers {
    unsigned char* a = static_cast<unsigned char*>(std::malloc(kMaxBlockSize));
    unsigned char* b = static_cast<unsigned char*>(std::malloc(kMaxBlockSize));
    Buffers() = default;
    Buffers(const Buffers&) = delete;
    Buffers& operator=(const Buffers&) = delete;
    ~Buffers() {
        std::free(a);
        std::free(b);
    }
};

}  // namespace

// Computes a Fletcher-style sum over the 32-bit words after the first 8 bytes, which hold the
// stored checksum. A zero-filled block is rejected: both sums stay 0, so low and high become
// 0xFFFFFFFF and differ from the stored 0.
bool apfs_checksum_ok(const unsigned char* block, std::size_t block_size) {
    if (block_size < 8) return false;
    const std::uint64_t mod = 0xFFFFFFFFULL;
    std::uint64_t sum1 = 0;
    std::uint64_t sum2 = 0;
    for (std::size_t i = 8; i + 4 <= block_size; i += 4) {
        sum1 = (sum1 + le32(block + i)) % mod;
        sum2 = (sum2 + sum1) % mod;
    }
    std::uint64_t low = mod - ((sum1 + sum2) % mod);
    std::uint64_t high = mod - ((sum1 + low) % mod);
    return ((high << 32) | low) == le64(block);
}

// The number is matched as a whole, not bit by bit, so a combination such as 3 gives "other".
const char* apfs_role_name(std::uint16_t role) {
    switch (role) {
        case 0: return "";
        case 1: return "system";
        case 2: return "user";
        case 4: return "recovery";
        case 8: return "vm";
        case 16: return "preboot";
        case 32: return "installer";
        case 64: return "data";
        case 128: return "baseband";
        case 192: return "update";
        case 256: return "xart";
        case 320: return "hardware";
        case 384: return "backup";
        case 448: return "sidecar";
        case 512: return "enterprise";
        case 640: return "reserved10";
        case 704: return "prelogin";
        default: return "other";
    }
}

int walk_apfs_fd(int fd, ApfsVolumeInfo*& volumes, int& count) {
    volumes = nullptr;
    count = 0;
    auto* list = static_cast<ApfsVolumeInfo*>(std::calloc(kMaxApfsVolumes, sizeof(ApfsVolumeInfo)));
    Buffers buffers;
    if (list == nullptr || buffers.a == nullptr || buffers.b == nullptr) {
        std::free(list);
        return ENOMEM;
    }
    unsigned char* super = buffers.a;
    unsigned char* scratch = buffers.b;
    // The block size is not known yet, so the smallest valid size is read first; a larger block is
    // read again in full below.
    int rc = read_full(fd, super, 4096, 0);
    if (rc == 0 && le32(super + 32) != kContainerMagic) rc = EMEDIUMTYPE;
    std::uint32_t block_size = rc == 0 ? le32(super + 36) : 0;
    if (rc == 0 && !valid_block_size(block_size)) rc = EMEDIUMTYPE;
    if (rc == 0 && block_size > 4096) rc = read_full(fd, super, block_size, 0);
    if (rc != 0) {
        std::free(list);
        return rc;
    }
    Container c{fd, block_size, kMaxOffset / block_size, 0};

    // Block 0 may be older than the copies in the descriptor area. Its xid counts only when its
    // checksum matches; otherwise the comparison starts from 0. If no copy wins, block 0 stays in
    // use.
    std::uint64_t best_xid = apfs_checksum_ok(super, block_size) ? le64(super + 16) : 0;
    auto descriptor_count = static_cast<std::int32_t>(le32(super + 104));
    auto descriptor_base = static_cast<std::int64_t>(le64(super + 112));
    // Read as signed, a value with its top bit set turns negative and the descriptor scan is
    // skipped.
    if (descriptor_count >= 1 && descriptor_count <= 65536 && descriptor_base >= 0) {
        for (std::int32_t k = 0; k < descriptor_count; ++k) {
            auto block = static_cast<std::uint64_t>(descriptor_base) + static_cast<std::uint64_t>(k);
            if (!block_addressable(c, block) || read_block(c, block, scratch) != 0) continue;
            if (le32(scratch + 32) != kContainerMagic || le32(scratch + 36) != block_size) continue;
            std::uint64_t xid = le64(scratch + 16);
            if (xid <= best_xid || !apfs_checksum_ok(scratch, block_size)) continue;
            best_xid = xid;
            std::memcpy(super, scratch, block_size);
        }
    }

    c.xid = le64(super + 16);
    std::uint64_t omap_block = le64(super + 160);
    auto max_volumes = static_cast<std::int32_t>(le32(super + 180));
    int wanted = max_volumes >= 1 && max_volumes <= kMaxApfsVolumes ? max_volumes : kMaxApfsVolumes;
    std::uint64_t ids[kMaxApfsVolumes];
    // The last id ends at byte 984, inside even a 4096-byte block.
    for (int i = 0; i < kMaxApfsVolumes; ++i) ids[i] = le64(super + 184 + 8 * i);
    for (int i = 0; i < wanted && count < kMaxApfsVolumes; ++i) {
        if (ids[i] == 0) continue;
        std::uint64_t block = omap_lookup(c, omap_block, ids[i], scratch);
        if (block == 0 || read_block(c, block, scratch) != 0 || le32(scratch + 32) != kVolumeMagic) continue;
        // The index is the slot in the id table, not the position in the list. If slot 1 is empty,
        // the volumes found in slots 0 and 2 keep indexes 0 and 2.
        fill_volume(list[count++], static_cast<std::uint32_t>(i), scratch, block_size);
    }
    volumes = list;
    return 0;
}

int walk_apfs_container(const char* device, ApfsVolumeInfo*& volumes, int& count) {
    volumes = nullptr;
    count = 0;
    errno = 0;
    int fd = ::open(device, O_RDONLY | O_CLOEXEC);
    // errno was cleared before the open, so a zero here is replaced by EIO and a failure cannot
    // look like success.
    if (fd < 0) return errno != 0 ? errno : EIO;
    int rc = walk_apfs_fd(fd, volumes, count);
    ::close(fd);
    return rc;
}

}  // namespace vellumd
