#include "qvwin/disks/fs_signatures.hpp"

#include <cstring>

#include "qvproto/byte_order.hpp"

namespace qvwin {
namespace {

using qvproto::le16;
using qvproto::le32;
using qvproto::le64;
using qvproto::be64;

bool has(const std::uint8_t* b, std::size_t n, std::size_t offset, const char* text,
         std::size_t len) {
    return n >= offset + len && std::memcmp(b + offset, text, len) == 0;
}

bool fat32_text(const std::uint8_t* b, std::size_t n) { return has(b, n, 82, "FAT32   ", 8); }
bool raid_at_4096(const std::uint8_t* b, std::size_t n) {
    return n >= 4100 && le32(b + 4096) == 0xA92B4EFC;
}

std::string ext_name(const std::uint8_t* b, std::size_t n) {
    if (n >= 1124 && (le16(b + 1120) & 0x2C0) != 0) return "ext4";
    if (n >= 1120 && (b[1116] & 0x04) != 0) return "ext3";
    return "ext2";
}

Identified named(const char* name, std::string label = {}) { return {name, std::move(label)}; }

}  // namespace

std::string utf8_lossy(const std::uint8_t* b, std::size_t n) {
    std::string out;
    std::size_t i = 0;
    auto bad = [&] {
        out += "\xEF\xBF\xBD";
        ++i;
    };
    while (i < n) {
        std::uint8_t c = b[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            bad();
            continue;
        }
        if (i + len > n) {
            bad();
            continue;
        }
        bool ok = true;
        for (std::size_t k = 1; k < len; ++k) {
            if ((b[i + k] & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (b[i + k] & 0x3F);
        }
        if (ok && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
                   (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))))
            ok = false;
        if (!ok) {
            bad();
            continue;
        }
        out.append(reinterpret_cast<const char*>(b + i), len);
        i += len;
    }
    return out;
}

std::string trim_white(std::string s) {
    auto white = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    std::size_t a = 0;
    while (a < s.size() && white(s[a])) ++a;
    std::size_t z = s.size();
    while (z > a && white(s[z - 1])) --z;
    return s.substr(a, z - a);
}

std::string read_label(const std::uint8_t* b, std::size_t n, std::size_t offset,
                       std::size_t length) {
    if (n < offset + length) return {};
    std::size_t used = 0;
    while (used < length && b[offset + used] != 0) ++used;
    return trim_white(utf8_lossy(b + offset, used));
}

std::string uuid_at(const std::uint8_t* b, std::size_t n, std::size_t offset) {
    if (n < offset + 16) return {};
    bool zero = true;
    for (std::size_t i = 0; i < 16; ++i) zero = zero && b[offset + i] == 0;
    if (zero) return {};
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(hex[b[offset + i] >> 4]);
        out.push_back(hex[b[offset + i] & 15]);
    }
    return out;
}

std::string serial_text(const std::uint8_t* b, std::size_t n, std::size_t offset) {
    if (n < offset + 4) return {};
    std::uint32_t v = le32(b + offset);
    if (v == 0) return {};
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (int shift = 28; shift >= 0; shift -= 4) {
        out.push_back(hex[(v >> shift) & 15]);
        if (shift == 16) out.push_back('-');
    }
    return out;
}

std::optional<Identified> identify_file_system(const std::uint8_t* b, std::size_t n) {
    if (n >= 6 && has(b, n, 0, "LUKS\xBA\xBE", 6)) return named("crypto_LUKS");
    if (has(b, n, 3, "-FVE-FS-", 8)) return named("BitLocker");
    if (has(b, n, 0, "XFSB", 4)) return named("xfs", read_label(b, n, 108, 12));
    if (has(b, n, 32, "NXSB", 4)) return named("apfs");
    if (has(b, n, 3, "NTFS    ", 8)) return named("ntfs");
    if (has(b, n, 3, "ReFS\0\0\0\0", 8)) return named("refs");
    if (has(b, n, 3, "EXFAT   ", 8)) return named("exfat");
    if (has(b, n, 65600, "_BHRfS_M", 8)) return named("btrfs", read_label(b, n, 65835, 256));
    if (n >= 1082 && le16(b + 1080) == 0xEF53) {
        std::string name = ext_name(b, n);
        return Identified{name, read_label(b, n, 1144, 16)};
    }
    if (n >= 1028 && le32(b + 1024) == 0xF2F52010) return named("f2fs");
    if (n >= 1026 && (le16(b + 1024) == 0x2B48 || le16(b + 1024) == 0x5848))
        return named("hfsplus");
    if (raid_at_4096(b, n)) return named("linux_raid_member", read_label(b, n, 4128, 32));
    if (n >= 4 && le32(b) == 0xA92B4EFC)
        return named("linux_raid_member", read_label(b, n, 32, 32));
    for (std::size_t at : {0u, 512u, 1024u, 1536u}) {
        if (n >= at + 32 && has(b, n, at, "LABELONE", 8) && has(b, n, at + 24, "LVM2 001", 8))
            return named("LVM2_member");
    }
    if (n >= 131080 && (le64(b + 131072) == 0x00BAB10C || be64(b + 131072) == 0x00BAB10C))
        return named("zfs_member");
    if (n >= 4096 && has(b, n, 4086, "SWAPSPACE2", 10)) return named("swap");
    if (n >= 90 && fat32_text(b, n)) return named("vfat", read_label(b, n, 71, 11));
    if (n >= 58 && has(b, n, 54, "FAT1", 4)) return named("vfat", read_label(b, n, 43, 11));
    return std::nullopt;
}

std::string volume_uuid_text(const std::string& fs, const std::uint8_t* b, std::size_t n) {
    if (fs == "xfs") return uuid_at(b, n, 32);
    if (fs == "apfs") return uuid_at(b, n, 72);
    if (fs == "ext2" || fs == "ext3" || fs == "ext4") return uuid_at(b, n, 1128);
    if (fs == "btrfs") return uuid_at(b, n, 65568);
    if (fs == "linux_raid_member") return raid_at_4096(b, n) ? uuid_at(b, n, 4112) : uuid_at(b, n, 16);
    if (fs == "ntfs") {
        if (n < 80 || le64(b + 72) == 0) return {};
        static const char* hex = "0123456789ABCDEF";
        std::uint64_t v = le64(b + 72);
        std::string out;
        for (int shift = 60; shift >= 0; shift -= 4) out.push_back(hex[(v >> shift) & 15]);
        return out;
    }
    if (fs == "exfat") return serial_text(b, n, 100);
    if (fs == "vfat") return n >= 90 && fat32_text(b, n) ? serial_text(b, n, 67) : serial_text(b, n, 39);
    if (fs == "crypto_LUKS") return read_label(b, n, 168, 40);
    return {};
}

std::uint64_t ext_reserved_from_superblock(const std::uint8_t* b, std::size_t n) {
    if (n <= 1081 || le16(b + 1080) != 0xEF53) return 0;
    if (n < 1052) return 0;
    std::uint32_t log_block = le32(b + 1048);
    if (log_block > 16) return 0;
    std::uint64_t blocks = le32(b + 1028);
    std::uint64_t reserved = le32(b + 1032);
    if (n >= 1280 && (le32(b + 1120) & 0x80) != 0 && le16(b + 1278) >= 64) {
        // The high halves lie beyond byte 1280; read them only when they are there.
        if (n >= 1368) {
            blocks |= static_cast<std::uint64_t>(le32(b + 1360)) << 32;
            reserved |= static_cast<std::uint64_t>(le32(b + 1364)) << 32;
        }
    }
    if (reserved >= blocks) return 0;
    std::uint64_t block_size = 1024ULL << log_block;
    if (reserved > UINT64_MAX / block_size) return UINT64_MAX;
    return reserved * block_size;
}

}  // namespace qvwin
