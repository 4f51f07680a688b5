/*
 * Searches a block device for the marks that file systems, RAID, LVM, encryption and partition
 * tables leave on disk, and prints the finds as form-encoded lines. start_signature_scan_job fills
 * a static request and has spawn_job run signature_scan_loop in a child process. The loop reads
 * the device in 1 MiB steps and hands positions 512 bytes apart to classify_signature, which tries
 * every detector on each. Detectors that must recognise backup copies keep their last find in one
 * ScanMemory, so a scan has to move forward with the same object. All lines go through the global
 * output buffer, which must be flushed before the child ends.
 */
#include "guest/agent/jobs/signature_scan.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest/agent/core/frames.hpp"
#include "guest/agent/core/status.hpp"
#include "guest/agent/devices/block_devices.hpp"
#include "guest/agent/jobs/job_kinds.hpp"
#include "guest/agent/jobs/jobs.hpp"
#include "qvproto/byte_order.hpp"
#include "qvproto/guest_replies.hpp"

namespace vellumd {

namespace {

using qvproto::be16;
using qvproto::be32;
using qvproto::be64;
using qvproto::le16;
using qvproto::le32;
using qvproto::le64;

constexpr std::int64_t kChunk = 1 << 20;
// The 4096 bytes beyond the chunk let a position near the chunk's end still have a full 1024-byte
// window in the buffer.
constexpr std::size_t kReadSize = kChunk + 4096;
// One chunk more than 256 MiB, because the threshold is counted from the start of a chunk but
// compared with its end. A report in the chunk at 0 sets the threshold to 257 MiB, and the next
// comes when a chunk ends there, 256 MiB after the reported 1 MiB.
constexpr std::int64_t kProgressEvery = 257LL << 20;
// A multiple of 512, so positions stay sector-aligned after a skipped area.
constexpr std::int64_t kSkipAfterError = 65536;
constexpr std::int64_t kDefaultLength = 16LL << 30;
// All of the low 62 bits are set, so this serves both as an upper limit for sizes and as a mask
// that keeps 64-bit disk values non-negative when they are printed as signed numbers.
constexpr std::int64_t kCap = (1LL << 62) - 1;

// Buffered standard output of the scan child; stdio is avoided in a child forked from a threaded agent.
struct LineOutput {
    char data[65536];
    std::size_t used = 0;

    // Repeats partial and interrupted writes. On any other failure the rest is dropped and the
    // buffer emptied, so the scan goes on without its output.
    void flush() {
        std::size_t done = 0;
        while (done < used) {
            ssize_t n = ::write(1, data + done, used - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        used = 0;
    }
    // Flushing first guarantees that the copy fits; a single text longer than the whole buffer is
    // cut to 65536 bytes.
    void put(const char* text, std::size_t n) {
        if (used + n > sizeof data) flush();
        std::size_t take = std::min(n, sizeof data);
        std::memcpy(data + used, text, take);
        used += take;
    }
    void put(const char* text) { put(text, std::strlen(text)); }
    void put_number(long long value) {
        char digits[24];
        int n = std::snprintf(digits, sizeof digits, "%lld", value);
        put(digits, static_cast<std::size_t>(n));
    }
    // Percent-encodes byte by byte, so labels from the disk cannot break a line or add a field: "a
    // b&c" becomes "a%20b%26c". Keys are written as they are and must need no encoding.
    void put_encoded(const char* text) {
        static const char kHex[] = "0123456789ABCDEF";
        for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
            unsigned char c = *p;
            bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '.' || c == '/' || c == '_' || c == '~';
            if (plain) {
                put(reinterpret_cast<const char*>(p), 1);
            } else {
                char escaped[3] = {'%', kHex[c >> 4], kHex[c & 15]};
                put(escaped, 3);
            }
        }
    }
    void pair(const char* key, const char* value) {
        put("&");
        put(key);
        put("=");
        put_encoded(value);
    }
    void pair(const char* key, long long value) {
        put("&");
        put(key);
        put("=");
        put_number(value);
    }
};

LineOutput output;

// Zero would pass the bit test, so low has to be at least 1.
bool power_of_two_between(std::uint64_t value, std::uint64_t low, std::uint64_t high) {
    return value >= low && value <= high && (value & (value - 1)) == 0;
}

// A disk text up to NUL or max bytes, with every byte that is not printable ASCII as "?".
void disk_text(const unsigned char* p, std::size_t max, char* out) {
    // The closing NUL may land at out[max], so the caller's array needs max + 1 bytes, as with
    // label[17] for 16.
    std::size_t i = 0;
    for (; i < max && p[i] != 0; ++i) out[i] = p[i] >= 0x20 && p[i] < 0x7F ? static_cast<char>(p[i]) : '?';
    out[i] = 0;
}

void uuid_text(const unsigned char* p, char (&out)[37]) {
    std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", p[0], p[1],
                  p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10], p[11], p[12], p[13], p[14], p[15]);
}

struct Key {
    const char* name;
    const char* text;  // or, when null, number
    long long number;
};

// A negative start means that the beginning of the volume is not known, and the field is then left
// out.
void append_signature_hit(const char* type, std::int64_t position, std::int64_t start, const Key* keys, int count) {
    output.put("kind=signature");
    output.pair(qvproto::signature_scan::type, type);
    output.pair(qvproto::signature_scan::position, position);
    if (start >= 0) output.pair(qvproto::signature_scan::start, start);
    for (int i = 0; i < count; ++i) {
        if (keys[i].text != nullptr) {
            output.pair(keys[i].name, keys[i].text);
        } else {
            output.pair(keys[i].name, keys[i].number);
        }
    }
    output.put("\n");
}

// The factors come straight from the disk and may be nonsense, so an overflowing product becomes
// kCap instead of wrapping to a small, plausible size.
long long product_or_cap(std::uint64_t a, std::uint64_t b) {
    std::uint64_t p = 0;
    if (__builtin_mul_overflow(a, b, &p) || p > static_cast<std::uint64_t>(kCap)) return kCap;
    return static_cast<long long>(p);
}

// The 16-bit magic is too short to trust alone, so other fields must agree with it. Blocks per
// group must be eight times the block size, as one bitmap block covers a group: log_block 2 means
// 4096-byte blocks and 32768 per group. The superblock lies 1024 bytes into the volume, hence the
// lower limit on position.
int ext_hit(std::int64_t position, const unsigned char* d) {
    std::uint32_t log_block = le32(d + 0x18);
    bool match = le16(d + 0x38) == 0xEF53 && position >= 1024 && le32(d + 0x4C) <= 1 && log_block <= 6 &&
                 le16(d + 0x3A) >= 1 && le16(d + 0x3A) <= 7 && le32(d + 0x00) != 0 &&
                 le32(d + 0x20) == (8192U << log_block);
    // A backup superblock (block group other than 0) is part of a volume found already.
    if (!match || le16(d + 0x5A) != 0) return 0;
    std::uint64_t blocks = le32(d + 0x04);
    // The upper half of the block count is valid only with the 64-bit feature flag; without it
    // those bytes are ignored.
    if ((d[0x60] & 0x80) != 0) blocks |= static_cast<std::uint64_t>(le32(d + 0x150)) << 32;
    char uuid[37];
    char label[17];
    uuid_text(d + 0x68, uuid);
    disk_text(d + 0x78, 16, label);
    Key keys[] = {{qvproto::signature_scan::bytes, nullptr, product_or_cap(blocks, 1ULL << (10 + log_block))}, {"uuid", uuid, 0},
                  {qvproto::signature_scan::label, label, 0}};
    append_signature_hit("ext", position, position - 1024, keys, 3);
    return 1;
}

int btrfs_hit(std::int64_t position, const unsigned char* d) {
    if (std::memcmp(d + 0x40, "_BHRfS_M", 8) != 0) return 0;
    std::uint64_t own = le64(d + 0x30);
    // The superblock records its own byte offset in the volume, so the primary at 64 KiB and a
    // mirror at 64 MiB both lead back to the same start. An offset larger than position cannot be
    // right and leaves the start unknown.
    std::int64_t start = own <= static_cast<std::uint64_t>(position) ? position - static_cast<std::int64_t>(own) : -1;
    char fsid[37];
    char label[257];
    uuid_text(d + 0x20, fsid);
    disk_text(d + 0x12B, 256, label);
    Key keys[] = {{"generation", nullptr, static_cast<long long>(le64(d + 0x48) & kCap)}, {"fsid", fsid, 0},
                  {qvproto::signature_scan::label, label, 0}};
    append_signature_hit("btrfs", position, start, keys, 3);
    return 1;
}

int md_hit(std::int64_t position, const unsigned char* d) {
    if (le32(d) != 0xA92B4EFC) return 0;
    std::uint32_t major = le32(d + 0x04);
    char detail[160];
    char level[16];
    if (major == 1) {
        std::uint64_t sectors = le64(d + 0x90);
        // Version 1 records its own place in sectors: 8 sectors found at byte 4096 give a start of
        // 0. Comparing in sectors first keeps the multiplication by 512 from overflowing.
        std::int64_t start = sectors <= static_cast<std::uint64_t>(position) / 512
                                 ? position - static_cast<std::int64_t>(sectors) * 512
                                 : -1;
        // The level is signed, since md uses negative numbers for some layouts, such as -1 for
        // linear.
        std::snprintf(level, sizeof level, "%d", static_cast<std::int32_t>(le32(d + 0x48)));
        // The chunk size is stored in 512-byte sectors, so halving gives KiB: 1024 becomes 512.
        std::snprintf(detail, sizeof detail, "raid_disks:%u,dev_number:%u,chunk_kib:%u,data_offset:%llu,events:%llu",
                      le32(d + 0x5C), le32(d + 0xA0), le32(d + 0x58) / 2,
                      static_cast<unsigned long long>(le64(d + 0x80)), static_cast<unsigned long long>(le64(d + 0xC8)));
        char name[33];
        disk_text(d + 0x20, 32, name);
        Key keys[] = {{"level", level, 0}, {"detail", detail, 0}, {"name", name, 0}};
        append_signature_hit("md1", position, start, keys, 3);
        return 1;
    }
    if (major == 0 && le32(d + 0x08) == 90) {
        std::snprintf(level, sizeof level, "%d", static_cast<std::int32_t>(le32(d + 0x1C)));
        std::snprintf(detail, sizeof detail, "raid_disks:%u", le32(d + 0x28));
        Key keys[] = {{"level", level, 0}, {"detail", detail, 0}};
        append_signature_hit("md090", position, -1, keys, 2);
        return 1;
    }
    return 0;
}

int lvm_hit(std::int64_t position, const unsigned char* d) {
    if (std::memcmp(d, "LABELONE", 8) != 0 || std::memcmp(d + 0x18, "LVM2 001", 8) != 0) return 0;
    std::uint64_t sector = le64(d + 0x08);
    // The label holds its own sector number, so one found at byte 512 with sector 1 means a start
    // of 0.
    std::int64_t start = sector <= static_cast<std::uint64_t>(position) / 512
                             ? position - static_cast<std::int64_t>(sector) * 512
                             : -1;
    char uuid[33];
    disk_text(d + 0x20, 32, uuid);
    Key keys[] = {{"pv_uuid", uuid, 0}};
    append_signature_hit("lvm2", position, start, keys, 1);
    return 1;
}

int xfs_hit(std::int64_t position, const unsigned char* d) {
    // The block size test weeds out data that merely contains the four letters.
    if (std::memcmp(d, "XFSB", 4) != 0 || !power_of_two_between(be32(d + 0x04), 512, 65536)) return 0;
    char uuid[37];
    char label[13];
    uuid_text(d + 0x20, uuid);
    disk_text(d + 0x6C, 12, label);
    Key keys[] = {{qvproto::signature_scan::bytes, nullptr, product_or_cap(be32(d + 0x04), be64(d + 0x08))}, {"uuid", uuid, 0},
                  {qvproto::signature_scan::label, label, 0}};
    append_signature_hit("xfs", position, position, keys, 3);
    return 1;
}

int gpt_hit(std::int64_t position, const unsigned char* d) {
    if (std::memcmp(d, "EFI PART", 8) != 0 || le32(d + 0x08) != 0x00010000) return 0;
    // The header's own block number lets a reader tell a primary header, at block 1, from a
    // backup. No start is derived, because the header does not state the size of a block.
    Key keys[] = {{"my_lba", nullptr, static_cast<long long>(le64(d + 0x18) & kCap)}};
    append_signature_hit("gpt", position, -1, keys, 1);
    return 1;
}

int luks_hit(std::int64_t position, const unsigned char* d) {
    if (std::memcmp(d, "LUKS\xBA\xBE", 6) != 0) return 0;
    char uuid[41];
    disk_text(d + 0xA8, 40, uuid);
    Key keys[] = {{"version", nullptr, be16(d + 0x06)}, {"uuid", uuid, 0}};
    append_signature_hit("luks", position, position, keys, 2);
    return 1;
}

// Boot-sector families: NTFS, exFAT, BitLocker and FAT share the 0x55AA mark.
int boot_sector_hit(ScanMemory& memory, std::int64_t position, const unsigned char* d) {
    // A master boot record carries this mark too, so each family below needs a further name or
    // geometry test.
    if (d[0x1FE] != 0x55 || d[0x1FF] != 0xAA) return 0;
    const unsigned char* name = d + 0x03;
    if (std::memcmp(name, "NTFS    ", 8) == 0) {
        Key keys[] = {{qvproto::signature_scan::bytes, nullptr, product_or_cap(le64(d + 0x28), le16(d + 0x0B))}};
        append_signature_hit("ntfs", position, position, keys, 1);
        return 1;
    }
    if (std::memcmp(name, "EXFAT   ", 8) == 0) {
        unsigned shift = d[0x6C];
        // exFAT keeps a backup boot region 12 sectors after the first: with shift 9 that is 12 <<
        // 9 = 6144 bytes. A sector at exactly that distance from the last exFAT hit is taken for
        // the copy and not reported.
        if (shift >= 9 && shift <= 12 && memory.last_exfat >= 0 && position - memory.last_exfat == (12LL << shift)) {
            return 0;
        }
        memory.last_exfat = position;
        std::uint64_t sectors = le64(d + 0x48);
        // The shift is an unchecked byte from the disk, and shifting a 64-bit value by 64 or more
        // is undefined, so large values go straight to the cap.
        long long bytes = shift < 63 ? product_or_cap(sectors, 1ULL << shift) : kCap;
        Key keys[] = {{qvproto::signature_scan::bytes, nullptr, bytes}};
        append_signature_hit("exfat", position, position, keys, 1);
        return 1;
    }
    if (std::memcmp(name, "-FVE-FS-", 8) == 0) {
        append_signature_hit("bitlocker", position, position, nullptr, 0);
        return 1;
    }
    std::uint16_t sector_size = le16(d + 0x0B);
    unsigned cluster = d[0x0D];
    // FAT has no magic of its own in this sector, so plausible geometry and one of the type texts
    // below must both be present.
    bool geometry = (sector_size == 512 || sector_size == 1024 || sector_size == 2048 || sector_size == 4096) &&
                    cluster != 0 && (cluster & (cluster - 1)) == 0 && le16(d + 0x0E) != 0;
    if (!geometry) return 0;
    bool fat32 = std::memcmp(d + 0x52, "FAT32   ", 8) == 0;
    if (!fat32 && std::memcmp(d + 0x36, "FAT16   ", 8) != 0 && std::memcmp(d + 0x36, "FAT12   ", 8) != 0) return 0;
    if (fat32) {
        // The boot sector itself says where its copy lies: backup sector 6 with 512-byte sectors
        // gives 3072. The return comes before last_fat32 is set, so the memory still points to the
        // first sector.
        std::int64_t backup_distance = static_cast<std::int64_t>(le16(d + 0x32)) * sector_size;
        if (memory.last_fat32 >= 0 && position - memory.last_fat32 == backup_distance) return 0;
        memory.last_fat32 = position;
    }
    // Small volumes use the 16-bit count; zero there means that the 32-bit field holds it.
    std::uint64_t sectors = le16(d + 0x13) != 0 ? le16(d + 0x13) : le32(d + 0x20);
    char label[12];
    disk_text(d + (fat32 ? 0x47 : 0x2B), 11, label);
    Key keys[] = {{qvproto::signature_scan::bytes, nullptr, product_or_cap(sectors, sector_size)}, {qvproto::signature_scan::label, label, 0},
                  {"variant", fat32 ? "fat32" : "fat16", 0}};
    append_signature_hit("fat", position, position, keys, 3);
    return 1;
}

int hfs_hit(ScanMemory& memory, std::int64_t position, const unsigned char* d) {
    // Two letters match by chance often, so the version must fit them: 4 for "H+", 5 for "HX".
    bool plus = d[0] == 'H' && d[1] == '+' && be16(d + 0x02) == 4;
    bool x = d[0] == 'H' && d[1] == 'X' && be16(d + 0x02) == 5;
    if ((!plus && !x) || position < 1024) return 0;
    std::uint32_t block = be32(d + 0x28);
    std::uint32_t total = be32(d + 0x2C);
    // A volume cannot have more free blocks than blocks in total.
    if (!power_of_two_between(block, 512, 1 << 20) || total == 0 || total < be32(d + 0x30)) return 0;
    if (memory.hfs_end >= 0 && position == memory.hfs_end - 1024) return 0;  // the alternate header
    long long bytes = product_or_cap(block, total);
    // The header lies 1024 bytes into the volume and its alternate 1024 bytes before the end. For
    // a 1 GiB volume at 0, hfs_end is 1073741824 and the alternate is expected at 1073740800.
    memory.hfs_end = position - 1024 + bytes;
    char uuid[17];
    std::snprintf(uuid, sizeof uuid, "%016llx", static_cast<unsigned long long>(be64(d + 0x68)));
    Key keys[] = {{qvproto::signature_scan::bytes, nullptr, bytes}, {"uuid", uuid, 0}, {"variant", plus ? "hfsplus" : "hfsx", 0}};
    append_signature_hit("hfsplus", position, position - 1024, keys, 3);
    return 1;
}

int apfs_hit(ScanMemory& memory, std::int64_t position, const unsigned char* d) {
    if (std::memcmp(d + 0x20, "NXSB", 4) != 0 || le16(d + 0x18) != 1 || le64(d + 0x08) != 1) return 0;
    std::uint32_t block = le32(d + 0x24);
    std::uint64_t count = le64(d + 0x28);
    if (!power_of_two_between(block, 4096, 65536) || count == 0) return 0;
    std::int64_t bytes = 0;
    // A size that does not fit a signed 64-bit number rejects the candidate here, where the other
    // detectors cap it.
    if (__builtin_mul_overflow(static_cast<std::int64_t>(block), count, &bytes)) return 0;
    // A checkpoint copy inside the container found last.
    if (memory.apfs_start >= 0 && memory.apfs_start < position && memory.apfs_end > position &&
        std::memcmp(memory.apfs_uuid, d + 0x48, 16) == 0) {
        return 0;
    }
    memory.apfs_start = position;
    // Limits the length to what can still be added to position without overflowing.
    memory.apfs_end = position + std::min<std::int64_t>(bytes, INT64_MAX - position);
    std::memcpy(memory.apfs_uuid, d + 0x48, 16);
    char uuid[37];
    uuid_text(d + 0x48, uuid);
    Key keys[] = {{qvproto::signature_scan::bytes, nullptr, bytes}, {"uuid", uuid, 0}};
    append_signature_hit("apfs", position, position, keys, 2);
    return 1;
}

int f2fs_hit(ScanMemory& memory, std::int64_t position, const unsigned char* d) {
    if (le32(d) != 0xF2F52010 || position < 1024) return 0;
    std::uint32_t log_sector = le32(d + 0x08);
    std::uint64_t blocks = le64(d + 0x24);
    // The sector and sectors-per-block exponents must add up to 12, as 9 + 3 do for 512-byte
    // sectors in a 4096-byte block. Fewer than 2^51 blocks keeps blocks * 4096 below 2^63, so the
    // size needs no cap.
    bool match = log_sector >= 9 && log_sector <= 12 && log_sector + le32(d + 0x0C) == 12 && le32(d + 0x10) == 12 &&
                 le32(d + 0x14) == 9 && blocks >= 1 && blocks < (1ULL << 51);
    if (!match) return 0;
    if (memory.last_f2fs >= 0 && position - memory.last_f2fs == 4096) return 0;  // the second superblock
    memory.last_f2fs = position;
    char uuid[37];
    uuid_text(d + 0x6C, uuid);
    char label[33];
    std::size_t n = 0;
    // The label is UTF-16, read unit by unit up to a zero or 32 units; each unit outside printable
    // ASCII becomes one "?".
    for (; n < 32; ++n) {
        std::uint16_t unit = le16(d + 0x7C + 2 * n);
        if (unit == 0) break;
        label[n] = unit >= 0x20 && unit < 0x7F ? static_cast<char>(unit) : '?';
    }
    label[n] = 0;
    Key keys[] = {{qvproto::signature_scan::bytes, nullptr, static_cast<long long>(blocks * 4096)}, {"uuid", uuid, 0}, {qvproto::signature_scan::label, label, 0}};
    append_signature_hit("f2fs", position, position - 1024, keys, 3);
    return 1;
}

void write_error_line(int error) {
    // The message is already percent-encoded because put, unlike pair, writes text as it is.
    output.put("kind=error&message=open%20failed%3A%20");
    output.put_number(error);
    output.put("\n");
    output.flush();
}

}  // namespace

// Returns how many detectors matched, as one position can satisfy several. The operands of + have
// no fixed order, which is harmless for the count because the detectors with memory each use
// different fields. The caller must supply at least 555 readable bytes, the end of the Btrfs
// label.
int classify_signature(ScanMemory& memory, std::int64_t position, const unsigned char* data) {
    return ext_hit(position, data) + btrfs_hit(position, data) + md_hit(position, data) + lvm_hit(position, data) +
           xfs_hit(position, data) + gpt_hit(position, data) + luks_hit(position, data) +
           boot_sector_hit(memory, position, data) + hfs_hit(memory, position, data) +
           apfs_hit(memory, position, data) + f2fs_hit(memory, position, data);
}

int signature_scan_loop(void* argument) {
    const auto& request = *static_cast<const ScanRequest*>(argument);
    int fd = ::open(request.device, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        write_error_line(errno);
        return 1;
    }
    // Seeking to the end gives the size of a block device, for which stat reports no length.
    std::int64_t size = ::lseek(fd, 0, SEEK_END);
    std::int64_t end = size;
    if (request.length > 0) end = std::min(size, request.start + request.length);
    void* memory_block = nullptr;
    if (::posix_memalign(&memory_block, 4096, kReadSize) != 0) return 1;
    auto* buffer = static_cast<unsigned char*>(memory_block);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    ScanMemory memory;
    // Rounded down to a sector, so a start of 1000 begins at 512; the end is still counted from
    // the requested start.
    std::int64_t position = request.start / 512 * 512;
    // Starting the threshold here makes the first chunk that is read report progress at once.
    std::int64_t threshold = position;
    long long hits = 0;
    long long read_errors = 0;
    // The limit is tested only between chunks, so the count can end above max_hits.
    while (position < end && hits < request.max_hits) {
        // Bounded by the device size and not by end, so a signature just before end is still seen
        // with its whole window.
        auto want = static_cast<std::size_t>(std::min<std::int64_t>(size - position, kReadSize));
        ssize_t got;
        while ((got = ::pread(fd, buffer, want, position)) < 0 && errno == EINTR) {
        }
        std::int64_t next;
        if (got < 0) {
            int error = errno;
            output.put("kind=read_error");
            output.pair(qvproto::signature_scan::position, position);
            output.pair(qvproto::signature_scan::error, error);
            output.put("\n");
            ++read_errors;
            // Steps over 64 KiB, not a whole chunk, so the readable data around a bad spot is
            // still examined.
            next = position + kSkipAfterError;
        } else if (got < 1024) {
            break;
        } else {
            // Stopping 1024 bytes short of what was read keeps detectors away from stale bytes of
            // an earlier read.
            std::int64_t last = std::min<std::int64_t>(got - 1024, kChunk);
            for (std::int64_t k = 0; k <= last && position + k < end; k += 512) {
                hits += classify_signature(memory, position + k, buffer + k);
            }
            ::posix_fadvise(fd, position, got, POSIX_FADV_DONTNEED);
            next = position + kChunk;
            if (next >= threshold) {
                output.put("kind=progress");
                output.pair(qvproto::signature_scan::position, std::min(next, end));
                output.pair(qvproto::signature_scan::end, end);
                output.pair(qvproto::signature_scan::hits, hits);
                output.put("\n");
                // Hit and error lines wait in the buffer, so this flush is what delivers them
                // during a long scan.
                output.flush();
                threshold = position + kProgressEvery;
            }
        }
        position = next;
    }
    output.put("kind=done");
    output.pair(qvproto::signature_scan::position, std::min(position, end));
    output.pair(qvproto::signature_scan::end, end);
    output.pair(qvproto::signature_scan::hits, hits);
    output.pair(qvproto::signature_scan::read_errors, read_errors);
    // Set when the count reached the limit, so the reader knows that the list may be incomplete.
    output.pair(qvproto::signature_scan::truncated, hits >= request.max_hits ? 1 : 0);
    output.put("\n");
    output.flush();
    std::free(memory_block);
    ::close(fd);
    return 0;
}

int start_signature_scan_job(RequestContext& request, GuestReply& reply) {
    const char* device = form_value(request, "device");
    if (!is_block_device(device) || std::strlen(device) >= kPathSize) {
        set_reply_text("signature_scan requires a block device");
        return EINVAL;
    }
    static ScanRequest scan;  // read by the child after fork; startJob runs under request_lock
    std::memset(&scan, 0, sizeof scan);
    std::snprintf(scan.device, sizeof scan.device, "%s", device);
    long long start = 0;
    // An unreadable start falls back to the beginning of the device.
    scan.start = parse_byte_number(form_value(request, "start"), start) ? start : 0;
    const char* length_text = form_text(request, "length");
    long long length = kDefaultLength;
    if (length_text != nullptr) {
        // A negative length becomes 0, which the loop takes as "to the end of the device". A
        // missing or unreadable one keeps the default of 16 GiB.
        bool negative = length_text[0] == '-';
        long long magnitude = 0;
        if (parse_byte_number(negative ? length_text + 1 : length_text, magnitude)) length = negative ? 0 : magnitude;
    }
    scan.length = length;
    // Defaults to 20000 and is held to 1..200000, so the loop's limit is never zero.
    scan.max_hits = static_cast<int>(parse_int_clamped(form_value(request, "max_hits"), 20000, 1, 200000));
    int rc = spawn_job("signature_scan", device, nullptr, signature_scan_loop, &scan, nullptr, 0);
    if (rc != 0) return rc;
    record_job_device(device);
    set_reply_text("signature scan started on %s", device);
    return reply_message(reply, "job started");
}

}  // namespace vellumd
