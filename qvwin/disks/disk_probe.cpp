#include "qvwin/disks/disk_probe.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "qvproto/byte_order.hpp"
#include "qvwin/disks/disk_enum.hpp"
#include "qvwin/disks/fs_signatures.hpp"
#include "qvwin/disks/partition_layout.hpp"

namespace qvwin {
namespace {

using qvproto::le32;
using qvproto::le64;

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// 4096-aligned buffers for the RawDisk's unbuffered handle.
struct AlignedBuffer {
    explicit AlignedBuffer(std::size_t n)
        : data(static_cast<std::uint8_t*>(std::aligned_alloc(4096, n)), &std::free), size(n) {
        std::memset(data.get(), 0, n);
    }
    std::unique_ptr<std::uint8_t, decltype(&std::free)> data;
    std::size_t size;
};

bool read_aligned(RawDisk& disk, std::uint64_t offset, AlignedBuffer& buf) {
    return read_at(disk, disk.handle.get(), offset, buf.data.get(),
                   static_cast<std::uint32_t>(buf.size));
}

std::optional<std::uint64_t> gpt_offset(RawDisk& disk, const std::uint8_t* header,
                                        std::uint32_t s, std::uint32_t number) {
    if (std::memcmp(header, "EFI PART", 8) != 0) return std::nullopt;
    std::uint32_t entry_size = le32(header + 84);
    if (entry_size < 128 || entry_size > 512) return std::nullopt;
    if (number > std::min<std::uint32_t>(le32(header + 80), 128)) return std::nullopt;
    std::uint64_t pos = saturating_mul(le64(header + 72), s);
    std::uint64_t rel = static_cast<std::uint64_t>(number - 1) * entry_size;
    pos = pos > UINT64_MAX - rel ? UINT64_MAX : pos + rel;
    std::uint64_t aligned = pos & ~std::uint64_t{4095};
    AlignedBuffer buf(8192);
    if (!read_aligned(disk, aligned, buf)) return std::nullopt;
    const std::uint8_t* e = buf.data.get() + (pos - aligned);
    static const std::uint8_t kZero[16] = {};
    std::uint64_t start = le64(e + 32);
    if (std::memcmp(e, kZero, 16) == 0 || start == 0) return std::nullopt;
    return saturating_mul(start, s);
}

}  // namespace

std::vector<ProbedPartition> probe_open_disk(int fd) {
    std::uint64_t disk_size = 0;
    std::uint32_t sector = 512;
    struct stat st;
    if (::fstat(fd, &st) == 0) {
        if (S_ISBLK(st.st_mode)) {
            ::ioctl(fd, BLKGETSIZE64, &disk_size);
            int ss = 0;
            if (::ioctl(fd, BLKSSZGET, &ss) == 0 && ss > 512) sector = static_cast<std::uint32_t>(ss);
        } else {
            disk_size = static_cast<std::uint64_t>(st.st_size);
        }
    }
    ReadAt reader = [fd](std::uint64_t offset, std::uint8_t* out, std::size_t len) {
        std::size_t done = 0;
        while (done < len) {
            ssize_t n = ::pread(fd, out + done, len - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    };
    std::vector<ProbedPartition> list;
    if (auto layout = read_drive_layout(reader, disk_size, sector)) {
        for (const auto& e : layout->entries) {
            if (layout->style == PartitionStyle::Gpt) {
                static const std::uint8_t kZero[16] = {};
                if (std::memcmp(e.gpt_type.data(), kZero, 16) == 0) continue;
            } else if (layout->style == PartitionStyle::Mbr) {
                if (e.mbr_type == 0x00 || e.mbr_type == 0x05 || e.mbr_type == 0x0F) continue;
            } else {
                continue;
            }
            if (e.length == 0) continue;
            list.push_back({{}, {}, {}, e.offset, e.length, e.number});
        }
    }
    if (list.empty()) list.push_back({});
    std::vector<std::uint8_t> buffer(kProbeReadSize);
    for (auto& p : list) {
        std::size_t count = 0;
        while (count < buffer.size()) {
            ssize_t n = ::pread(fd, buffer.data() + count, buffer.size() - count,
                                static_cast<off_t>(p.offset + count));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) count = 0;
            if (n <= 0) break;
            count += static_cast<std::size_t>(n);
        }
        if (auto id = identify_file_system(buffer.data(), count)) {
            p.file_system = id->file_system;
            p.label = id->label;
            p.uuid = volume_uuid_text(id->file_system, buffer.data(), count);
        }
    }
    return list;
}

std::optional<std::vector<ProbedPartition>> probe_disk(std::uint32_t disk_number) {
    auto target = physical_drive_target(disk_number);
    if (!target) return std::nullopt;
    Fd fd(::open(target->c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    return probe_open_disk(fd.get());
}

std::optional<std::uint64_t> partition_byte_offset(RawDisk& disk, bool number_given,
                                                   std::uint32_t number) {
    if (!number_given || number == 0) return 0;
    std::uint32_t s = std::max<std::uint32_t>(disk.sector_size, 512);
    AlignedBuffer first(4096);
    if (!read_aligned(disk, 0, first)) return std::nullopt;
    const std::uint8_t* b = first.data.get();
    std::optional<std::uint64_t> gpt;
    if (s < 4005) {
        gpt = gpt_offset(disk, b + s, s, number);
        if (std::memcmp(b + s, "EFI PART", 8) == 0) return gpt;
    } else if (s == 4096) {
        AlignedBuffer second(4096);
        if (read_aligned(disk, 4096, second) &&
            std::memcmp(second.data.get(), "EFI PART", 8) == 0)
            return gpt_offset(disk, second.data.get(), s, number);
    }
    if (number >= 1 && number <= 4 && b[510] == 0x55 && b[511] == 0xAA) {
        const std::uint8_t* e = b + 446 + 16 * (number - 1);
        std::uint32_t lba = le32(e + 8);
        if (e[4] != 0 && lba != 0) return static_cast<std::uint64_t>(lba) * s;
    }
    return std::nullopt;
}

std::uint64_t ext_reserved_bytes(RawDisk& disk, bool number_given, std::uint32_t number) {
    auto offset = partition_byte_offset(disk, number_given, number);
    if (!offset) return 0;
    std::uint64_t aligned = *offset & ~std::uint64_t{4095};
    std::size_t remainder = static_cast<std::size_t>(*offset - aligned);
    AlignedBuffer buf(8192);
    if (!read_aligned(disk, aligned, buf)) return 0;
    return ext_reserved_from_superblock(buf.data.get() + remainder, 8192 - remainder);
}

}  // namespace qvwin
