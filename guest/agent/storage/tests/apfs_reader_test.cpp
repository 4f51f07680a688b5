// APFS container walks on containers built here from the on-disk layout, good and hostile.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent_harness.hpp"
#include "guest/agent/core/agent.hpp"
#include "guest/agent/storage/apfs_reader.hpp"
#include "guest/agent/storage/apfs_volumes.hpp"

namespace vellumd::testing {
namespace {

// Builds small APFS containers in memory, writes them to image files and checks what
// walk_apfs_container and resolve_apfs_volume make of them. A test hands a list of Volume records
// to volumes(), which lays out the object map, its tree and the volume superblocks, then calls
// superblock() to write and seal the container superblock. Bytes changed after that need another
// seal() if the checksum is still to hold. write() turns the buffer into a file, and walk() runs
// the reader on it and returns status and volumes together.
struct Volume {
    std::uint64_t oid;
    std::string name;
    std::uint16_t role = 0;
    bool encrypted = false;
    bool case_insensitive = true;
    std::uint64_t allocated = 10;
    bool deleted = false;
};

// Holds the whole image as zero-filled bytes, so a field that no method writes reads as 0. The
// methods do no bounds checks: block numbers must stay below the count given to the constructor,
// and volume i takes block 3 + i.
class Container {
public:
    explicit Container(std::size_t block_size = 4096, std::size_t blocks = 16)
        : bs_(block_size), bytes_(block_size * blocks, 0) {}

    unsigned char* block(std::size_t n) { return bytes_.data() + n * bs_; }
    // Stores the low bytes of value, lowest first, whatever the host's byte order: 0x0102 with
    // width 2 becomes 02 01. Width must not exceed 8, because a shift by 64 bits is undefined.
    void put(std::size_t block_number, std::size_t offset, std::uint64_t value, int width) {
        for (int i = 0; i < width; ++i) block(block_number)[offset + i] = static_cast<unsigned char>(value >> (8 * i));
    }
    // Sums the 32-bit words after the first 8 bytes and stores the checksum in those 8 bytes,
    // which the sums skip. A later change to the block makes it stale, so this has to come last.
    void seal(std::size_t n) {
        unsigned char* b = block(n);
        const std::uint64_t mod = 0xFFFFFFFFULL;
        std::uint64_t sum1 = 0, sum2 = 0;
        for (std::size_t i = 8; i + 4 <= bs_; i += 4) {
            std::uint32_t w = b[i] | (b[i + 1] << 8) | (b[i + 2] << 16) | (static_cast<std::uint32_t>(b[i + 3]) << 24);
            sum1 = (sum1 + w) % mod;
            sum2 = (sum2 + sum1) % mod;
        }
        // The two halves are picked so that carrying the same sums on over low and then high ends
        // with both at 0 modulo 2^32 - 1. A block of zeros gets 0xFFFFFFFF twice, which counts as
        // 0 under that modulus.
        std::uint64_t low = mod - ((sum1 + sum2) % mod);
        std::uint64_t high = mod - ((sum1 + low) % mod);
        put(n, 0, (high << 32) | low, 8);
    }
    // Superblock at block n listing the ids; object map at block 1, leaf root at block 2,
    // volume superblocks from block 3.
    void superblock(std::size_t n, std::uint64_t xid, const std::vector<std::uint64_t>& ids, std::int32_t max_volumes = 100) {
        put(n, 16, xid, 8);
        put(n, 24, 1, 4);
        put(n, 32, 0x4253584E, 4);
        put(n, 36, bs_, 4);
        put(n, 160, 1, 8);
        put(n, 180, static_cast<std::uint32_t>(max_volumes), 4);
        // The slot number, not the order of found volumes, becomes the volume's index. An id of 0
        // leaves a gap: with {1025, 1026, 0, 1027} the last volume has index 3.
        for (std::size_t i = 0; i < ids.size(); ++i) put(n, 184 + 8 * i, ids[i], 8);
        seal(n);
    }
    // Each tree entry maps an id and transaction number to the block of a volume superblock.
    // Entries keep the order of the list, so rising ids give sorted keys. None of these blocks is
    // sealed, and the tests still expect their volumes to be found.
    void volumes(const std::vector<Volume>& list, std::uint64_t xid = 1) {
        put(1, 24, 11, 4);
        put(1, 48, 2, 8);
        std::size_t count = list.size();
        put(2, 32, 1 | 2 | 4, 2);
        put(2, 36, count, 4);
        put(2, 40, 0, 2);
        put(2, 42, 4 * count, 2);
        // Keys grow up from the end of the entry table and values grow down from 40 bytes before
        // the block's end. With three volumes and 4096-byte blocks, keys start at 68, 84 and 100,
        // and values at 4040, 4024 and 4008.
        std::size_t key_start = 56 + 4 * count;
        std::size_t value_end = bs_ - 40;
        for (std::size_t i = 0; i < count; ++i) {
            put(2, 56 + 4 * i, 16 * i, 2);
            // Value offsets count backwards from value_end, so the first entry holds 16 and not 0.
            put(2, 58 + 4 * i, 16 * (i + 1), 2);
            put(2, key_start + 16 * i, list[i].oid, 8);
            put(2, key_start + 16 * i + 8, xid, 8);
            std::size_t value = value_end - 16 * (i + 1);
            put(2, value, list[i].deleted ? 1 : 0, 4);
            put(2, value + 8, 3 + i, 8);
            std::size_t v = 3 + i;
            put(v, 32, 0x42535041, 4);
            put(v, 56, list[i].case_insensitive ? 1 : 0, 8);
            put(v, 88, list[i].allocated, 8);
            put(v, 216, 2, 8);
            for (int b = 0; b < 16; ++b) block(v)[240 + b] = static_cast<unsigned char>(0xA0 + b);
            put(v, 264, list[i].encrypted ? 0 : 1, 8);
            // No terminator is copied; the zero bytes already in the block end the name. It has to
            // stay under 260 bytes, as the role field follows at 964.
            std::memcpy(block(v) + 704, list[i].name.data(), list[i].name.size());
            put(v, 964, list[i].role, 2);
        }
    }
    std::string write(const std::string& dir, const std::string& name) const {
        std::string path = dir + "/" + name;
        write_file(path, std::string(bytes_.begin(), bytes_.end()));
        return path;
    }
    std::size_t bs_;
    std::vector<unsigned char> bytes_;
};

struct Walk {
    int status = -1;
    std::vector<ApfsVolumeInfo> volumes;
};

// The reader hands over an allocated array that the caller must free, so the entries are copied
// out first. If it leaves the list null, the loop does not run and free does nothing.
Walk walk(const std::string& path) {
    Walk out;
    ApfsVolumeInfo* list = nullptr;
    int count = 0;
    out.status = walk_apfs_container(path.c_str(), list, count);
    for (int i = 0; i < count; ++i) out.volumes.push_back(list[i]);
    std::free(list);
    return out;
}

const std::vector<Volume> kThree = {
    {1025, "Macintosh HD", 1, false, true, 100}, {1026, "Data", 64, true, false}, {1027, "Updates", 192}};

TEST(ApfsReader, ListsVolumesWithGapsRolesAndFlags) {
    std::string dir = make_temp_dir("apfs");
    Container c;
    c.volumes(kThree);
    c.superblock(0, 1, {1025, 1026, 0, 1027});
    Walk w = walk(c.write(dir, "plain.img"));
    ASSERT_EQ(w.status, 0);
    ASSERT_EQ(w.volumes.size(), 3u);
    EXPECT_EQ(w.volumes[0].index, 0u);
    EXPECT_EQ(w.volumes[2].index, 3u);
    EXPECT_STREQ(w.volumes[0].name, "Macintosh HD");
    EXPECT_EQ(w.volumes[0].used, 100u * 4096);
    EXPECT_EQ(w.volumes[0].encrypted, 0);
    EXPECT_EQ(w.volumes[0].case_sensitive, 0);
    EXPECT_EQ(w.volumes[1].encrypted, 1);
    EXPECT_EQ(w.volumes[1].case_sensitive, 1);
    EXPECT_EQ(w.volumes[1].snapshots, 2u);
    EXPECT_STREQ(w.volumes[0].uuid, "A0A1A2A3-A4A5-A6A7-A8A9-AAABACADAEAF");
    EXPECT_STREQ(apfs_role_name(w.volumes[2].role), "update");
    EXPECT_STREQ(apfs_role_name(3), "other");
    EXPECT_STREQ(apfs_role_name(0), "");
    run_shell("rm -rf '" + dir + "'");
}

TEST(ApfsReader, CheckpointsBlockSizesAndDeletedEntries) {
    std::string dir = make_temp_dir("apfs");
    {  // stale block 0, newer valid superblock in the checkpoint area
        Container c;
        // The mappings carry transaction 5, which is newer than block 0 (3) but older than the
        // checkpoint superblock (7), so they belong to the state that block 10 describes.
        c.volumes(kThree, 5);
        c.superblock(10, 7, {1026});
        c.superblock(0, 3, {1025, 1026, 1027});
        // Block 0 places the checkpoint area at 4 blocks from block 9, that is 9 to 12, which
        // takes in the superblock at block 10. Finding just "Data" shows that block 10 was the one
        // used.
        c.put(0, 104, 4, 4);
        c.put(0, 112, 9, 8);
        c.put(0, 200, 0xFF, 1);  // breaks block 0's checksum
        Walk w = walk(c.write(dir, "checkpoint.img"));
        ASSERT_EQ(w.status, 0);
        ASSERT_EQ(w.volumes.size(), 1u);
        EXPECT_STREQ(w.volumes[0].name, "Data");
    }
    {  // descriptor count with its high bit set: block 0 only
        Container c;
        c.volumes(kThree);
        c.superblock(10, 7, {1026});
        c.superblock(0, 1, {1025, 1026, 1027});
        c.put(0, 104, 0x80000004u, 4);
        c.put(0, 112, 9, 8);
        // The fields above changed after superblock() sealed the block, so it is sealed again.
        // Block 10 is newer and lists one volume; getting three shows that it was not consulted.
        c.seal(0);
        EXPECT_EQ(walk(c.write(dir, "tree.img")).volumes.size(), 3u);
    }
    {
        Container c(8192, 8);
        c.volumes(kThree);
        c.superblock(0, 1, {1025, 1026, 1027});
        Walk w = walk(c.write(dir, "8k.img"));
        ASSERT_EQ(w.volumes.size(), 3u);
        EXPECT_EQ(w.volumes[0].used, 100u * 8192);
    }
    {
        Container c;
        auto list = kThree;
        list[1].deleted = true;
        c.volumes(list);
        c.superblock(0, 1, {1025, 1026, 1027});
        EXPECT_EQ(walk(c.write(dir, "deleted.img")).volumes.size(), 2u);
    }
    run_shell("rm -rf '" + dir + "'");
}

// Damaged or hostile structures: refused or skipped, never read out of bounds (ASan watches).
TEST(ApfsReader, HostileStructures) {
    std::string dir = make_temp_dir("apfs");
    struct Case {
        const char* name;
        void (*damage)(Container&);
        int status;
        std::size_t volumes;
    };
    // A wrong identifier or block size fails the whole walk, while damage further in returns 0
    // with the volumes that can still be reached. One bad entry costs one volume, a bad tree costs
    // all three. The offsets with 4096 written out fit the default block size.
    const Case cases[] = {
        {"not a container", [](Container& c) { c.put(0, 32, 0, 4); }, EMEDIUMTYPE, 0},
        {"block size 3000", [](Container& c) { c.put(0, 36, 3000, 4); }, EMEDIUMTYPE, 0},
        {"block size 2^20", [](Container& c) { c.put(0, 36, 1 << 20, 4); }, EMEDIUMTYPE, 0},
        {"huge key count", [](Container& c) { c.put(2, 36, 0xFFFFFFFFu, 4); }, 0, 0},
        {"table beyond block", [](Container& c) { c.put(2, 40, 0xFFFF, 2); }, 0, 0},
        {"value offset beyond area", [](Container& c) { c.put(2, 58, 0xFFFF, 2); }, 0, 2},
        {"key offset beyond area", [](Container& c) { c.put(2, 56, 0xFFF0, 2); }, 0, 2},
        {"tree root beyond device", [](Container& c) { c.put(1, 48, 0x7FFFFFFFFFFFFFFFULL, 8); }, 0, 0},
        {"object map block huge", [](Container& c) { c.put(0, 160, ~0ULL, 8); }, 0, 0},
        {"volume block huge", [](Container& c) { c.put(2, 4096 - 40 - 16 + 8, ~0ULL >> 1, 8); }, 0, 2},
        {"index node pointing at itself",
         [](Container& c) {
             // Dropping the flag 2 turns the leaf into an index node, and all three values then
             // name block 2, the node itself. The walk has to end and report no volumes.
             c.put(2, 32, 1 | 4, 2);
             c.put(2, 4096 - 40 - 16, 2, 8);
             c.put(2, 4096 - 40 - 32, 2, 8);
             c.put(2, 4096 - 40 - 48, 2, 8);
         },
         0, 0},
        {"negative volume count", [](Container& c) { c.put(0, 180, 0xFFFFFFFFu, 4); }, 0, 3},
        {"checkpoint base negative", [](Container& c) {
             c.put(0, 104, 3, 4);
             c.put(0, 112, ~0ULL, 8);
         }, 0, 3},
        {"checkpoint blocks past the end", [](Container& c) {
             // Adding 65536 to this base overflows a signed 64-bit number, since it lies just 4095
             // below the maximum. The walk must fall back to block 0 and still list three volumes.
             c.put(0, 104, 65536, 4);
             c.put(0, 112, 0x7FFFFFFFFFFFF000ULL, 8);
         }, 0, 3},
    };
    for (const Case& k : cases) {
        Container c;
        c.volumes(kThree);
        c.superblock(0, 1, {1025, 1026, 1027});
        k.damage(c);
        // Sealing after the damage makes the checksum match, so the result comes from the damaged
        // field itself.
        c.seal(0);
        Walk w = walk(c.write(dir, "hostile.img"));
        EXPECT_EQ(w.status, k.status) << k.name;
        EXPECT_EQ(w.volumes.size(), k.volumes) << k.name;
    }
    Container c;
    c.superblock(0, 1, {1});
    std::string whole = c.write(dir, "short.img");
    // A file of 1000 bytes ends inside the first block, which gives EIO rather than the
    // EMEDIUMTYPE of a wrong identifier.
    write_file(whole, read_file(whole).substr(0, 1000));
    EXPECT_EQ(walk(whole).status, EIO);
    EXPECT_EQ(walk(dir + "/missing.img").status, ENOENT);
    run_shell("rm -rf '" + dir + "'");
}

TEST(ApfsReader, VolumeOptionAtMountTime) {
    std::string dir = make_temp_dir("apfs");
    Container c;
    c.volumes(kThree);
    c.superblock(0, 1, {1025, 1026, 0, 1027});
    std::string path = c.write(dir, "c.img");
    struct Case {
        const char* options;
        int status;
        std::string text;
    };
    // Volume 1 is the encrypted one, slot 2 is the gap and slot 3 is plain. So "vol=2,vol=3"
    // succeeding shows that the last vol option wins, as vol=2 alone gives ENOENT.
    const Case cases[] = {
        {"ro", 0, ""},
        {"ro,vol=2,vol=3", 0, ""},
        {"vol=1", EPERM, "encrypted APFS volume: unlock it on a Mac first (" + path + " volume 1 \"Data\")"},
        {"vol=2", ENOENT, "the APFS container on " + path + " has no volume 2"},
        {"vol=100", EINVAL, "invalid APFS volume option vol=100"},
        {"vol=1x", EINVAL, "invalid APFS volume option vol=1x"},
        {"vol=", EINVAL, "invalid APFS volume option vol="},
    };
    for (const Case& k : cases) {
        // reply_text is shared between calls; clearing it keeps one case's message from passing as
        // the next one's.
        reply_text[0] = 0;
        EXPECT_EQ(resolve_apfs_volume(path.c_str(), k.options), k.status) << k.options;
        if (k.status != 0) {
            EXPECT_EQ(std::string(reply_text), k.text);
        }
    }
    EXPECT_EQ(resolve_apfs_volume((dir + "/none").c_str(), "vol=5"), 0);  // the kernel decides
    run_shell("rm -rf '" + dir + "'");
}

}  // namespace
}  // namespace vellumd::testing
