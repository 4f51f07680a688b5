/*
 * Tests how a disk or image path becomes a claim id, and how a claim on that id is created, read,
 * released and cleaned up. The id tests compare fixed results, including the hash function on its
 * own. The claim tests follow a key in the registry through its life: a holder that releases it, a
 * holder killed while owning it, a key written without create_claim, and a bulk delete.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <variant>

#include "qvwin/disks/disk_claims.hpp"
#include "qvwin/registry/registry.hpp"
#include "qvwin/base/siphash.hpp"
#include "qvwin/base/tests/temp_host_root.hpp"

namespace qvwin {
namespace {

// GoogleTest builds a new fixture for each test. The key path belongs to claim id "disk4", so
// tests can check the stored key separately from what read_claim reports.
class DiskClaimsTest : public ::testing::Test {
protected:
    testing::TempHostRoot host;
    const std::string key = "SOFTWARE\\Kestrelvane\\Disks\\disk4";
};

TEST(ClaimId, PhysicalDrivesAndImagePaths) {
    struct Case {
        const char* path;
        const char* id;
    };
    // The paired rows differ only in letter case and must give the same id.
    const Case cases[] = {
        {"\\\\.\\PHYSICALDRIVE12", "disk12"},
        {"\\\\.\\PhysicalDrive12", "disk12"},
        {"C:\\Images\\Disk.img", "img-40665a832e308bf6"},
        {"c:\\images\\DISK.IMG", "img-40665a832e308bf6"},
        {"C:\\IMG\\D367.VHDX", "img-00bb169ff8bafac7"},  // leading zeros kept
        {"/images/disk.img", "img-a842943045e50d0d"},
    };
    for (const auto& c : cases) EXPECT_EQ(claim_id(c.path), c.id) << c.path;
}

TEST(ClaimId, SipHashKnownValues) {
    // Reference values of SipHash-1-3 with zero keys.
    const std::uint8_t ff[] = {0xFF};
    EXPECT_EQ(siphash13(0, 0, ff), 0x30406ea523c53defULL);
    // Nine bytes: one full eight-byte SipHash word and a one-byte tail. The 0xFF also shows that
    // high bytes are hashed as unsigned values.
    const std::string s = "abcdefgh\xff";
    EXPECT_EQ(siphash13(0, 0, {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}),
              0x5cd7657fa7f96c16ULL);
}

// A symbolic link and a path through ".." must both lead to the id of the file they reach, or one
// image could be claimed twice.
TEST_F(DiskClaimsTest, OneImageHasOneIdWhateverItsSpelling) {
    auto dir = host.path() / "images";
    std::filesystem::create_directories(dir / "sub");
    std::ofstream(dir / "a.img") << "x";
    std::filesystem::create_symlink(dir / "a.img", dir / "link.img");
    std::string id = claim_id((dir / "a.img").string());
    EXPECT_EQ(claim_id((dir / "link.img").string()), id);
    EXPECT_EQ(claim_id((dir / "sub" / ".." / "a.img").string()), id);
}

TEST_F(DiskClaimsTest, ClaimAndRelease) {
    ClaimHolder me{"disk", "app.one", "App One"};
    auto first = create_claim("disk4", me);
    ASSERT_TRUE(std::holds_alternative<DiskClaim>(first));
    EXPECT_EQ(read_claim("disk4"), me);

    // A second claimer is told who holds the disk; the key is left as it was.
    auto second = create_claim("disk4", ClaimHolder{"rescue", "app.two", "App Two"});
    ASSERT_TRUE(std::holds_alternative<ClaimHolder>(second));
    EXPECT_EQ(std::get<ClaimHolder>(second), me);
    EXPECT_EQ(read_claim("disk4"), me);

    release_claim(std::get<DiskClaim>(first));
    EXPECT_FALSE(hklm_key_exists(key));
    EXPECT_TRUE(read_claim("disk4").empty());
    auto again = create_claim("disk4", ClaimHolder{"rescue", "app.two", "App Two"});
    EXPECT_TRUE(std::holds_alternative<DiskClaim>(again));
}

TEST_F(DiskClaimsTest, ClaimOfAKilledHolderIsStale) {
    // The pipe lets the parent wait until the child's claim exists; without it, read_claim could
    // run too early.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto claim = create_claim("disk4", ClaimHolder{"disk", "app.one", "App One"});
        char ok = std::holds_alternative<DiskClaim>(claim) ? 'y' : 'n';
        (void)::write(ready[1], &ok, 1);
        // The child stays alive holding its claim, and SIGKILL later ends it without running any
        // destructor or release.
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = 0;
    // The parent has closed its own write end, so a child that dies early makes this read return 0
    // instead of blocking forever.
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(ok, 'y');
    EXPECT_EQ(read_claim("disk4").owner, "app.one");  // alive
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    EXPECT_TRUE(hklm_key_exists(key));  // left behind until someone reads it
    // Reading is what cleans up: this call finds the holder dead, returns an empty holder and
    // removes the key, as the next check confirms.
    EXPECT_TRUE(read_claim("disk4").empty());
    EXPECT_FALSE(hklm_key_exists(key));
    EXPECT_TRUE(read_claim("disk4").empty());
    EXPECT_TRUE(std::holds_alternative<DiskClaim>(create_claim("disk4", ClaimHolder{"rescue", "b", "B"})));
}

TEST_F(DiskClaimsTest, KeyWithoutEngineIsReadAsStored) {
    // Unlike the killed holder's key, this one survives being read, and its owner fields come back
    // as written.
    ASSERT_TRUE(create_volatile_key(key, {{"Engine", ""}, {"Owner", "o"}, {"OwnerName", "O"}}));
    EXPECT_EQ(read_claim("disk4"), (ClaimHolder{"", "o", "O"}));
    EXPECT_TRUE(hklm_key_exists(key));
}

TEST_F(DiskClaimsTest, DeleteAllClaims) {
    auto a = create_claim("disk1", ClaimHolder{"disk", "a", "A"});
    auto b = create_claim("img-0000000000000001", ClaimHolder{"rescue", "b", "B"});
    // Both claims are still held in a and b here, so the keys must go without their holders
    // releasing them. The check is on the parent key, which covers disk and image ids alike.
    delete_all_claims();
    EXPECT_FALSE(hklm_key_exists("SOFTWARE\\Kestrelvane\\Disks"));
}

}  // namespace
}  // namespace qvwin
