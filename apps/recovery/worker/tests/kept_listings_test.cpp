#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/recovery/worker/kept_listings.hpp"

namespace apps {
namespace {

std::vector<DirEntry> rows_of(const std::string& folder, std::size_t count) {
    std::vector<DirEntry> rows(count);
    for (std::size_t i = 0; i < count; ++i) {
        rows[i].name = "IMG_" + std::to_string(100000 + i) + ".JPG";
        rows[i].path = folder + "/" + rows[i].name;
        rows[i].size = i;
    }
    return rows;
}

TEST(KeptListings, BelowARootPieceByPiece) {
    struct Case {
        const char* path;
        const char* root;
        bool below;
    };
    for (const Case& c : {Case{"/run/r/nbd0", "/run/r/nbd0", true}, Case{"/run/r/nbd0/DCIM", "/run/r/nbd0", true},
                          Case{"/run/r/nbd0/DCIM", "/run/r/nbd0/", true}, Case{"/run/r/nbd0p1", "/run/r/nbd0", false},
                          Case{"/run/r/nbd0p1/DCIM", "/run/r/nbd0", false}, Case{"/run/r", "/run/r/nbd0", false},
                          Case{"/anything", "/", true}})
        EXPECT_EQ(path_at_or_below(c.path, c.root), c.below) << c.path << " under " << c.root;
}

// The rows come back as they were left, once; what does not fit goes, the least recently left
// first, and its memory takes the next listing.
TEST(KeptListings, KeptWithinTheirMemoryTheLeastRecentlyLeftGoingFirst) {
    const std::size_t folder_bytes = rows_bytes(rows_of("/v/a", 1000));
    KeptListings kept(2 * folder_bytes + folder_bytes / 2);
    std::vector<DirEntry> spare;
    kept.keep("/v/a", rows_of("/v/a", 1000), spare);
    kept.keep("/v/b", rows_of("/v/b", 1000), spare);
    EXPECT_EQ(kept.size(), 2u);
    EXPECT_TRUE(spare.empty());
    kept.keep("/v/c", rows_of("/v/c", 1000), spare);
    EXPECT_EQ(kept.size(), 2u);
    EXPECT_FALSE(kept.take("/v/a")) << "the least recently left stayed";
    EXPECT_GE(spare.capacity(), 1000u);
    EXPECT_TRUE(spare.empty());
    auto b = kept.take("/v/b");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->rows, rows_of("/v/b", 1000));
    EXPECT_FALSE(kept.take("/v/b")) << "taken twice";
    EXPECT_LE(kept.bytes(), 2 * folder_bytes + folder_bytes / 2);

    // A folder larger than all the room is not kept; its memory goes to the spare.
    std::vector<DirEntry> small_spare;
    kept.keep("/v/huge", rows_of("/v/huge", 3000), small_spare);
    EXPECT_FALSE(kept.take("/v/huge"));
    EXPECT_GE(small_spare.capacity(), 3000u);
}

// Rows with room for many more are kept in room of their size; the room takes the next listing.
TEST(KeptListings, ALargeListingsRoomIsNotKept) {
    KeptListings kept;
    std::vector<DirEntry> rows = rows_of("/v/a", 100);
    rows.reserve(100000);
    std::vector<DirEntry> spare;
    kept.keep("/v/a", std::move(rows), spare);
    EXPECT_GE(spare.capacity(), 100000u);
    auto back = kept.take("/v/a");
    ASSERT_TRUE(back);
    EXPECT_LE(back->rows.capacity(), 200u);
    EXPECT_EQ(back->rows, rows_of("/v/a", 100));
}

TEST(KeptListings, FoldersGoWithTheirVolume) {
    KeptListings kept;
    std::vector<DirEntry> spare;
    for (const char* folder : {"/run/r/nbd0", "/run/r/nbd0/DCIM", "/run/r/nbd0p1/DCIM"})
        kept.keep(folder, rows_of(folder, 10), spare);
    kept.forget_below("/run/r/nbd0");
    EXPECT_FALSE(kept.take("/run/r/nbd0"));
    EXPECT_FALSE(kept.take("/run/r/nbd0/DCIM"));
    EXPECT_TRUE(kept.take("/run/r/nbd0p1/DCIM"));
    kept.keep("/run/r/nbd0p1/DCIM", rows_of("/run/r/nbd0p1/DCIM", 10), spare);
    kept.clear();
    EXPECT_EQ(kept.size(), 0u);
    EXPECT_EQ(kept.bytes(), 0u);
}

}  // namespace
}  // namespace apps
