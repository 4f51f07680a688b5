/*
 * Builds small disk images in memory and checks what the parsers read from them: file system
 * signatures, labels, identifiers, the space ext reserves, and MBR and GPT partition tables. The
 * put helpers write fields at fixed offsets into a zeroed byte vector, and the builders for ext,
 * MBR and GPT are layered on them. Signature and superblock parsers get a pointer and a count of
 * valid bytes, while the partition parser pulls its data through a read callback. Many failing
 * cases start from a valid image and break one thing.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "qvwin/disks/fs_signatures.hpp"
#include "qvwin/disks/partition_layout.hpp"

namespace qvwin {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writing past the end grows the buffer, with zeros in any gap. An empty write returns early
// because an empty vector may hand over a null pointer, which memcpy must not get even for zero
// bytes; gpt_disk does this when it is asked for no entries.
void put(Bytes& b, std::size_t at, const void* data, std::size_t n) {
    if (n == 0) return;
    if (b.size() < at + n) b.resize(at + n);
    std::memcpy(b.data() + at, data, n);
}
void put_text(Bytes& b, std::size_t at, const char* text) { put(b, at, text, std::strlen(text)); }
// The integer helpers copy the value in the machine's own byte order, so they give the
// little-endian fields of these formats only on a little-endian machine.
void put16(Bytes& b, std::size_t at, std::uint16_t v) { put(b, at, &v, 2); }
void put32(Bytes& b, std::size_t at, std::uint32_t v) { put(b, at, &v, 4); }
void put64(Bytes& b, std::size_t at, std::uint64_t v) { put(b, at, &v, 8); }

struct SignatureCase {
    const char* name;
    std::size_t size;
    void (*fill)(Bytes&);
    const char* fs;
    const char* label;
};

// Some rows carry two signs at once to pin the order of the checks: LUKS wins over an ext magic in
// the same image, and the 0x40 feature bit at 1120 makes ext4 even when the journal bit at 1116 is
// set. Padded labels are expected back trimmed.
const SignatureCase kSignatures[] = {
    {"luks", 4096, [](Bytes& b) { put(b, 0, "LUKS\xBA\xBE", 6); }, "crypto_LUKS", ""},
    {"bitlocker", 512, [](Bytes& b) { put_text(b, 3, "-FVE-FS-"); }, "BitLocker", ""},
    {"xfs", 512, [](Bytes& b) { put_text(b, 0, "XFSB"); put_text(b, 108, "xlabel"); }, "xfs", "xlabel"},
    {"apfs", 512, [](Bytes& b) { put_text(b, 32, "NXSB"); }, "apfs", ""},
    {"ntfs", 512, [](Bytes& b) { put_text(b, 3, "NTFS    "); }, "ntfs", ""},
    {"refs", 512, [](Bytes& b) { put(b, 3, "ReFS\0\0\0\0", 8); }, "refs", ""},
    {"exfat", 512, [](Bytes& b) { put_text(b, 3, "EXFAT   "); }, "exfat", ""},
    {"btrfs", 70000, [](Bytes& b) { put_text(b, 65600, "_BHRfS_M"); put_text(b, 65835, " bt "); }, "btrfs", "bt"},
    {"ext2", 2048, [](Bytes& b) { put16(b, 1080, 0xEF53); put_text(b, 1144, "e2"); }, "ext2", "e2"},
    {"ext3", 2048, [](Bytes& b) { put16(b, 1080, 0xEF53); b[1116] = 0x04; }, "ext3", ""},
    {"ext4 wins over ext3", 2048, [](Bytes& b) { put16(b, 1080, 0xEF53); b[1116] = 0x04; put16(b, 1120, 0x40); }, "ext4", ""},
    {"f2fs", 2048, [](Bytes& b) { put32(b, 1024, 0xF2F52010); }, "f2fs", ""},
    {"hfsplus", 2048, [](Bytes& b) { put16(b, 1024, 0x2B48); }, "hfsplus", ""},
    {"hfsx", 2048, [](Bytes& b) { put16(b, 1024, 0x5848); }, "hfsplus", ""},
    {"md 1.2", 8192, [](Bytes& b) { put32(b, 4096, 0xA92B4EFC); put_text(b, 4128, "host:md0"); }, "linux_raid_member", "host:md0"},
    {"md at 0", 512, [](Bytes& b) { put32(b, 0, 0xA92B4EFC); put_text(b, 32, "set"); }, "linux_raid_member", "set"},
    {"lvm at 512", 2048, [](Bytes& b) { put_text(b, 512, "LABELONE"); put_text(b, 536, "LVM2 001"); }, "LVM2_member", ""},
    {"zfs little-endian", 140000, [](Bytes& b) { put64(b, 131072, 0x00BAB10C); }, "zfs_member", ""},
    {"zfs big-endian", 140000, [](Bytes& b) { const std::uint8_t be[8] = {0, 0, 0, 0, 0, 0xBA, 0xB1, 0x0C}; put(b, 131072, be, 8); }, "zfs_member", ""},
    {"swap", 4096, [](Bytes& b) { put_text(b, 4086, "SWAPSPACE2"); }, "swap", ""},
    {"fat32", 512, [](Bytes& b) { put_text(b, 82, "FAT32   "); put_text(b, 71, "EFI        "); }, "vfat", "EFI"},
    {"fat16", 512, [](Bytes& b) { put_text(b, 54, "FAT16   "); put_text(b, 43, "STICK      "); }, "vfat", "STICK"},
    {"luks before ext", 4096, [](Bytes& b) { put(b, 0, "LUKS\xBA\xBE", 6); put16(b, 1080, 0xEF53); }, "crypto_LUKS", ""},
};

TEST(FileSystemSignatures, RecogniseEachSignatureInTableOrder) {
    for (const auto& c : kSignatures) {
        // A fresh zeroed buffer for each row keeps one row's magic from being found in the next.
        Bytes b(c.size, 0);
        c.fill(b);
        auto id = identify_file_system(b.data(), b.size());
        ASSERT_TRUE(id) << c.name;
        EXPECT_EQ(id->file_system, c.fs) << c.name;
        EXPECT_EQ(id->label, c.label) << c.name;
    }
}

TEST(FileSystemSignatures, NothingIsReadBeyondTheValidCount) {
    Bytes blank(kProbeReadSize, 0);
    EXPECT_FALSE(identify_file_system(blank.data(), blank.size()));
    // The magic lies beyond the valid bytes: not recognised.
    Bytes b(4096, 0);
    // The ten letters take bytes 4086 to 4095, so a count of 4095 cuts off just the last one.
    put_text(b, 4086, "SWAPSPACE2");
    EXPECT_FALSE(identify_file_system(b.data(), 4095));
    Bytes e(2048, 0);
    put16(e, 1080, 0xEF53);
    put_text(e, 1144, "cut");
    // With 1100 valid bytes the magic at 1080 is inside, but the feature fields at 1116 and 1120
    // are not, so the answer falls back to plain ext2.
    auto id = identify_file_system(e.data(), 1100);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->file_system, "ext2");
    EXPECT_EQ(id->label, "");  // the label field is not within the count
}

TEST(FileSystemSignatures, IdentifierTexts) {
    Bytes b(8192, 0);
    for (int i = 0; i < 16; ++i) b[1128 + i] = static_cast<std::uint8_t>(0xA0 + i);
    EXPECT_EQ(volume_uuid_text("ext4", b.data(), b.size()), "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf");
    EXPECT_EQ(volume_uuid_text("xfs", b.data(), b.size()), "");  // all zero
    put64(b, 72, 0x00C0FFEE12345678ULL);
    EXPECT_EQ(volume_uuid_text("ntfs", b.data(), b.size()), "00C0FFEE12345678");
    put32(b, 100, 0x1234ABCD);
    EXPECT_EQ(volume_uuid_text("exfat", b.data(), b.size()), "1234-ABCD");
    // Both FAT serial fields are filled. Until the FAT32 text is written at 82, the one at 39 is
    // used, and its leading zeros are kept; afterwards the one at 67 is used.
    put32(b, 67, 0xDEADBEEF);
    put32(b, 39, 0x0000BEEF);
    EXPECT_EQ(volume_uuid_text("vfat", b.data(), b.size()), "0000-BEEF");
    put_text(b, 82, "FAT32   ");
    EXPECT_EQ(volume_uuid_text("vfat", b.data(), b.size()), "DEAD-BEEF");
    put_text(b, 168, "6d1e7c9a-0000-4000-8000-00000000abcd");
    EXPECT_EQ(volume_uuid_text("crypto_LUKS", b.data(), b.size()),
              "6d1e7c9a-0000-4000-8000-00000000abcd");
    put32(b, 4096, 0xA92B4EFC);
    // One non-zero byte is enough for an identifier to count as present.
    b[4112] = 0x11;
    EXPECT_EQ(volume_uuid_text("linux_raid_member", b.data(), b.size()),
              "11000000-0000-0000-0000-000000000000");
    // The serial at 100 needs bytes up to 103 and the identifier at 1128 needs 1144 valid bytes.
    // Both places hold non-zero data, so the empty text comes from the short count alone.
    EXPECT_EQ(serial_text(b.data(), 102, 100), "");
    EXPECT_EQ(uuid_at(b.data(), 1143, 1128), "");
}

TEST(FileSystemSignatures, LabelsAreCutTrimmedAndRepaired) {
    Bytes b(64, 0);
    // The literal is split because the hex escape would otherwise take in the c as another digit.
    // The invalid byte 0xFF comes back as the three-byte UTF-8 replacement character.
    put_text(b, 0, "  ab\xFF" "c  ");
    EXPECT_EQ(read_label(b.data(), b.size(), 0, 16), "ab\xEF\xBF\xBD" "c");
    put(b, 20, "x\0y", 3);
    EXPECT_EQ(read_label(b.data(), b.size(), 20, 3), "x");
    // The field needs bytes 20 to 22 but only 22 bytes are valid, so the label is empty, not a
    // shortened "x".
    EXPECT_EQ(read_label(b.data(), 22, 20, 3), "");
}

// Builds just the superblock fields the reserved-space calculation needs. The block size is 1024
// shifted left by log_block. Without with_64bit the upper 32 bits of both counts are lost.
Bytes ext_superblock(std::uint32_t log_block, std::uint64_t blocks, std::uint64_t reserved,
                     bool with_64bit) {
    Bytes b(8192, 0);
    put16(b, 1080, 0xEF53);
    put32(b, 1048, log_block);
    put32(b, 1028, static_cast<std::uint32_t>(blocks));
    put32(b, 1032, static_cast<std::uint32_t>(reserved));
    if (with_64bit) {
        put32(b, 1120, 0x80);
        put16(b, 1278, 64);
        put32(b, 1360, static_cast<std::uint32_t>(blocks >> 32));
        put32(b, 1364, static_cast<std::uint32_t>(reserved >> 32));
    }
    return b;
}

TEST(ExtReserved, FromSuperblock) {
    // Blocks are 1024 << 2 = 4096 bytes, and 13107 * 4096 = 53686272.
    auto b = ext_superblock(2, 262144, 13107, false);
    EXPECT_EQ(ext_reserved_from_superblock(b.data(), b.size()), 53686272u);
    // Values that make no sense give 0: here every block is reserved, and below the block size
    // shift is 17.
    b = ext_superblock(2, 100, 100, false);
    EXPECT_EQ(ext_reserved_from_superblock(b.data(), b.size()), 0u);
    b = ext_superblock(17, 100, 1, false);
    EXPECT_EQ(ext_reserved_from_superblock(b.data(), b.size()), 0u);
    // The low halves of both counts are zero here, so the result depends wholly on the high halves
    // at 1360 and 1364.
    b = ext_superblock(0, 0x200000000ULL, 0x100000000ULL, true);
    EXPECT_EQ(ext_reserved_from_superblock(b.data(), b.size()), 0x100000000ULL * 1024);
    // Short views never read the high halves.
    EXPECT_EQ(ext_reserved_from_superblock(b.data(), 1300), 0u);
}

// ---- partition layouts ----

struct Disk {
    Bytes bytes;
    ReadAt reader() {
        return [this](std::uint64_t off, std::uint8_t* out, std::size_t len) {
            if (off > bytes.size() || len > bytes.size() - off) return false;
            std::memcpy(out, bytes.data() + off, len);
            return true;
        };
    }
    // The size of the vector is the disk size. The reader keeps a pointer to this Disk, so the
    // Disk must outlive it. A read that does not fit entirely inside fails without copying
    // anything.
    std::optional<DriveLayout> layout(std::uint32_t sector = 512) {
        return read_drive_layout(reader(), bytes.size(), sector);
    }
};

// sector_at is a byte offset, while lba and count are in sectors and stored as given. Each call
// also writes the 0x55 0xAA mark, so filling one slot makes the sector a valid table. The sector
// must already lie inside the buffer, which is not grown for it.
void mbr_slot(Bytes& b, std::size_t sector_at, int slot, std::uint8_t type, std::uint32_t lba,
              std::uint32_t count) {
    std::size_t at = sector_at + 446 + 16 * static_cast<std::size_t>(slot);
    b[at + 4] = type;
    put32(b, at + 8, lba);
    put32(b, at + 12, count);
    b[sector_at + 510] = 0x55;
    b[sector_at + 511] = 0xAA;
}

Disk mbr_with_logicals() {
    Disk d{Bytes(4 << 20, 0)};
    mbr_slot(d.bytes, 0, 0, 0x83, 2048, 1024);
    mbr_slot(d.bytes, 0, 1, 0x05, 4096, 4096);
    // EBR 1 at 4096: logical at +64; next EBR at extended + 2048.
    mbr_slot(d.bytes, 4096 * 512, 0, 0x83, 64, 512);
    // The two start fields count from different places: a link to the next EBR counts from the
    // extended partition (4096 + 2048 = 6144), a logical partition from its own EBR (6144 + 64).
    // EBR 2 leaves this slot empty, which ends the chain.
    mbr_slot(d.bytes, 4096 * 512, 1, 0x05, 2048, 1024);
    // EBR 2 at 6144: the last logical.
    mbr_slot(d.bytes, 6144 * 512, 0, 0x07, 64, 512);
    return d;
}

TEST(PartitionLayout, MbrWithExtendedChain) {
    auto d = mbr_with_logicals();
    auto l = d.layout();
    ASSERT_TRUE(l);
    EXPECT_EQ(l->style, PartitionStyle::Mbr);
    // The extended partition is listed as well, but with number 0. Logical partitions count from
    // 5, however few primary slots are in use.
    ASSERT_EQ(l->entries.size(), 4u);
    EXPECT_EQ(l->entries[0].number, 1u);
    EXPECT_EQ(l->entries[0].offset, 2048u * 512);
    EXPECT_EQ(l->entries[1].mbr_type, 0x05);
    EXPECT_EQ(l->entries[1].number, 0u);
    EXPECT_EQ(l->entries[2].number, 5u);
    EXPECT_EQ(l->entries[2].offset, (4096u + 64) * 512);
    EXPECT_EQ(l->entries[3].number, 6u);
    EXPECT_EQ(l->entries[3].offset, (6144u + 64) * 512);
    EXPECT_EQ(l->entries[3].mbr_type, 0x07);
}

TEST(PartitionLayout, MalformedMbrTablesFail) {
    auto loop = mbr_with_logicals();
    mbr_slot(loop.bytes, 6144 * 512, 1, 0x05, 0 + 1, 1);  // EBR 2 points at...
    // Slot 1's start field is at 446 + 16 + 8 in the sector. Counted from the extended partition,
    // 2048 gives 4096 + 2048 = 6144, the very sector that holds EBR 2.
    put32(loop.bytes, 6144 * 512 + 446 + 16 + 8, 2048);   // ...itself: a loop
    EXPECT_FALSE(loop.layout());

    auto past_end = mbr_with_logicals();
    put32(past_end.bytes, 4096 * 512 + 446 + 16 + 8, 0x00F00000);  // next EBR beyond the disk
    EXPECT_FALSE(past_end.layout());

    Disk primary_past_end{Bytes(1 << 20, 0)};
    // The start, sector 65536, is far past the 2048 sectors of this disk.
    mbr_slot(primary_past_end.bytes, 0, 0, 0x83, 0x10000, 8);
    EXPECT_FALSE(primary_past_end.layout());

    // A readable disk with no table is a success with the raw style and no entries; the disk of
    // 100 bytes below, shorter than one sector, is an error.
    Disk blank{Bytes(1 << 20, 0)};
    auto raw = blank.layout();
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->style, PartitionStyle::Raw);
    EXPECT_TRUE(raw->entries.empty());

    Disk tiny{Bytes(100, 0)};
    EXPECT_FALSE(tiny.layout());
}

// A GPT disk with `used` partitions of 2048 sectors; entries at LBA 2.
Disk gpt_disk(std::uint32_t count, std::uint32_t entry_size, std::uint32_t used) {
    Disk d{Bytes(8 << 20, 0)};
    mbr_slot(d.bytes, 0, 0, 0xEE, 1, 0xFFFFFFFF);
    Bytes entries(static_cast<std::size_t>(count) * entry_size, 0);
    for (std::uint32_t i = 0; i < used; ++i) {
        std::size_t e = static_cast<std::size_t>(i) * entry_size;
        entries[e] = 0xAF;  // some non-zero type GUID
        // First and last sector are both inclusive: partition i covers 16 sectors from 2048 + 16 *
        // i.
        put64(entries, e + 32, 2048 + i * 16);
        put64(entries, e + 40, 2048 + i * 16 + 15);
    }
    put(d.bytes, 1024, entries.data(), entries.size());
    Bytes h(92, 0);
    put_text(h, 0, "EFI PART");
    put32(h, 8, 0x00010000);
    put32(h, 12, 92);
    put64(h, 24, 1);
    put64(h, 72, 2);
    put32(h, 80, count);
    put32(h, 84, entry_size);
    // The order matters: the header checksum covers the table checksum at 88, so that one goes in
    // first, and it is taken while its own field at 16 is still zero. The table checksum covers
    // unused entries too.
    put32(h, 88, crc32(entries.data(), entries.size()));
    put32(h, 16, crc32(h.data(), h.size()));
    put(d.bytes, 512, h.data(), h.size());
    return d;
}

TEST(PartitionLayout, GptEntriesNumberedByIndex) {
    auto d = gpt_disk(128, 128, 3);
    auto l = d.layout();
    ASSERT_TRUE(l);
    EXPECT_EQ(l->style, PartitionStyle::Gpt);
    ASSERT_EQ(l->entries.size(), 3u);
    EXPECT_EQ(l->entries[2].number, 3u);
    // The third entry has index 2, so it starts at 2048 + 2 * 16 sectors, and its number is the
    // index plus one.
    EXPECT_EQ(l->entries[2].offset, (2048u + 32) * 512);
    EXPECT_EQ(l->entries[2].length, 16u * 512);
}

TEST(PartitionLayout, MalformedGptFails) {
    struct Case {
        const char* name;
        std::uint32_t count, size, used;
    };
    // gpt_disk computes matching checksums for each case, so a bad checksum is not what makes
    // these fail.
    for (auto c : {Case{"entry size below 128", 128, 64, 1}, Case{"entry size above 512", 4, 1024, 1},
                   Case{"entry count past the disk", 0x10000, 128, 1},
                   Case{"no entries", 0, 128, 0}, Case{"more than the query holds", 256, 128, 129}}) {
        auto d = gpt_disk(c.count, c.size, c.used);
        EXPECT_FALSE(d.layout()) << c.name;
    }
    auto bad_crc = gpt_disk(128, 128, 1);
    // The changed byte belongs to the first entry's last sector. The header still matches its own
    // checksum, so only the table checksum can catch this.
    bad_crc.bytes[1024 + 40] ^= 1;  // entry changed after the CRC was taken
    EXPECT_FALSE(bad_crc.layout());
    // 128 used entries is the most that is accepted; the case with 129 above is the first beyond
    // it.
    auto exactly_full = gpt_disk(128, 128, 128);
    auto l = exactly_full.layout();
    ASSERT_TRUE(l);
    EXPECT_EQ(l->entries.size(), 128u);
}

}  // namespace
}  // namespace qvwin
