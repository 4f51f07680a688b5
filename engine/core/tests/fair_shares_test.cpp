// How bounded resources are shared between OS users, and what a storage probe shows a drive's app.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "engine/core/client_limits.hpp"
#include "engine/core/probe_records.hpp"
#include "engine/core/user_accounts.hpp"
#include "engine/core/user_shares.hpp"
#include "qvwin/base/tests/test_support.hpp"

namespace engine {
namespace {

constexpr uid_t kRoot = 0;
constexpr uid_t kAlice = 1000;
constexpr uid_t kBob = 1001;

// Takes one unit at a time until refused: how many each user got, in order of asking.
std::vector<std::uint64_t> taken_in_turn(const ShareRules& rules, const std::vector<uid_t>& users) {
    UserShares shares(rules);
    std::vector<std::uint64_t> got;
    for (uid_t user : users) {
        std::uint64_t n = 0;
        while (n < rules.total && shares.take(user, 1)) ++n;
        got.push_back(n);
    }
    return got;
}

TEST(FairShares, NoUserTakesWhatIsKeptForRootAndForUsersWithNoneOpen) {
    struct Case {
        const char* what;
        ShareRules rules;
        std::vector<uid_t> users;
        std::vector<std::uint64_t> got;
    };
    const std::vector<Case> cases{
        {"connections: four users, then a fifth, then root", kConnectionRules,
         {kAlice, kBob, 1002, 1003, 1004, kRoot}, {64, 64, 64, 48, 4, 32}},
        {"connections: however many users hold theirs, the next gets its floor and root its part", kConnectionRules,
         {kAlice, kBob, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009, 1010, 1011, kRoot},
         {64, 64, 64, 48, 4, 4, 4, 4, 4, 4, 4, 4, 32}},
        {"drives: one user leaves one for a newcomer and one for root", kDriveRules, {kAlice, kBob, kRoot}, {6, 1, 1}},
        {"drives: root takes all", kDriveRules, {kRoot, kAlice}, {8, 0}},
        {"rescues: one each", kRescueRules, {kAlice, kAlice, kBob, kRoot}, {1, 0, 1, 0}},
        {"watchers", kWatcherRules, {kAlice, kBob, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009, 1010, kRoot},
         {8, 8, 8, 8, 8, 8, 8, 8, 8, 4, 2, 8}},
    };
    for (const auto& c : cases) EXPECT_EQ(taken_in_turn(c.rules, c.users), c.got) << c.what;
}

TEST(FairShares, RequestBytesGoBackWhenTheHoldGoesAndRootKeepsItsPart) {
    auto shares = std::make_shared<UserShares>(request_byte_rules(256u << 20));
    {
        ShareHold flood(shares, kAlice);
        EXPECT_TRUE(flood.grow(64u << 20));
        EXPECT_FALSE(flood.grow(1));
        ShareHold second(shares, kBob);
        EXPECT_TRUE(second.grow(64u << 20));
        ShareHold third(shares, 1002);
        EXPECT_TRUE(third.grow(32u << 20));
        EXPECT_FALSE(third.grow(1)) << "past what is kept for newcomers and root";
        ShareHold newcomer(shares, 1003);
        EXPECT_TRUE(newcomer.grow(8u << 20));
        ShareHold root(shares, kRoot);
        EXPECT_TRUE(root.grow(64u << 20));
        EXPECT_EQ(shares->held(), (232u << 20));
    }
    EXPECT_EQ(shares->held(), 0u);
    EXPECT_EQ(shares->held_by(kAlice), 0u);
}

// Uids of one login's subordinate ranges count as that login's; a range of root's, or of an owner
// that is not known, is an account of its own and never root; lines that are not ranges count
// for nothing.
TEST(SubordinateRanges, EachRangeCountsAsItsOwnersAccountAndNoneAsRoot) {
    const auto login = [](const std::string& name, uid_t& uid) {
        if (name != "alice") return false;
        uid = kAlice;
        return true;
    };
    const auto ranges = parse_subordinate_ranges(
        "alice:100000:65536\n"
        "1001:165536:10\n"
        "root:200000:65536\n"
        "nobody-here:300000:5\n"
        "# a comment:1:2\n"
        "bob:0:10\nbob:400000:0\nbob:x:1\nbroken line\n\n"
        "1002:500000:1",
        login);
    std::vector<std::string> seen;
    for (const auto& r : ranges) seen.push_back(fmt::format("{}+{}->{}", r.first, r.count, r.account));
    EXPECT_EQ(seen, (std::vector<std::string>{"100000+65536->1000", "165536+10->1001", "200000+65536->200000",
                                              "300000+5->300000", "500000+1->1002"}));

    qvwin::testing::TempDir folder;
    const auto file = folder.path() / "subuid";
    std::ofstream(file) << "1001:165536:10\n";
    UserAccounts accounts({file, folder.path() / "absent"});
    for (const auto& [uid, account] : std::vector<std::pair<uid_t, uid_t>>{
             {0, 0}, {1001, 1001}, {165535, 165535}, {165536, 1001}, {165545, 1001}, {165546, 165546}})
        EXPECT_EQ(accounts.account_of(uid), account) << uid;
}

// A uid with a login of its own is its own account, also inside another login's range; the
// machine's own database decides (nobody, 65534, is a login on every Debian system), beside a
// database given for the cases it cannot show.
TEST(SubordinateRanges, AUidWithALoginOfItsOwnIsItsOwnAccountInsideAnotherLoginsRange) {
    qvwin::testing::TempDir folder;
    const auto file = folder.path() / "subuid";
    std::ofstream(file) << "1001:165536:10\n65000:65500:100\n";
    const auto given_logins = [](uid_t uid) { return uid == 1001 || uid == 165540; };
    UserAccounts given({file}, given_logins);
    UserAccounts machine({file});
    struct Case {
        const char* what;
        UserAccounts& accounts;
        uid_t uid;
        uid_t account;
    };
    const Case cases[] = {
        {"a login inside another login's range", given, 165540, 165540},
        {"a uid without a login in the same range", given, 165541, 1001},
        {"the range's owner", given, 1001, 1001},
        {"root", given, 0, 0},
        {"nobody inside a range, by the machine's database", machine, 65534, 65534},
        {"a uid outside every range, by the machine's database", machine, 170000, 170000},
    };
    for (const Case& c : cases) EXPECT_EQ(c.accounts.account_of(c.uid), c.account) << c.what;
    // Seeded uids of the range: each is the owner's unless it has a login.
    std::uint64_t seed = 0x5eed105;
    for (int i = 0; i < 32; ++i) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        const auto uid = static_cast<uid_t>(65500 + (seed >> 33) % 100);
        EXPECT_EQ(machine.account_of(uid), uid_has_login(uid) ? uid : 65000u) << uid;
    }
}

// The drive slots taken in turn, each user asking for up to `wants` (root's holdings included):
// a user holding none gets the free slot whoever holds the others, root too; the part kept for
// root is the slot root holds, never one more.
TEST(FairShares, AUserHoldingNoDriveGetsTheFreeSlotAlsoWhileRootHoldsOne) {
    struct Step {
        uid_t user;
        std::uint64_t wants;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::vector<std::uint64_t> got;
    };
    constexpr std::uint64_t kAll = 8;
    const std::vector<Case> cases{
        {"a user takes six, root one, a newcomer the last", {{kAlice, kAll}, {kRoot, 1}, {kBob, kAll}}, {6, 1, 1}},
        {"root one first, then a user and a newcomer", {{kRoot, 1}, {kAlice, kAll}, {kBob, kAll}, {1002, kAll}},
         {1, 6, 1, 0}},
        {"root two: its part is taken, the newcomer still gets the last",
         {{kRoot, 2}, {kAlice, kAll}, {kBob, kAll}}, {2, 5, 1}},
        {"without root, one is kept for it", {{kAlice, kAll}, {kBob, kAll}, {1002, kAll}, {kRoot, kAll}},
         {6, 1, 0, 1}},
    };
    for (const auto& c : cases) {
        UserShares shares(kDriveRules);
        std::vector<std::uint64_t> got;
        for (const Step& step : c.steps) {
            std::uint64_t n = 0;
            while (n < step.wants && shares.take(step.user, 1)) ++n;
            got.push_back(n);
        }
        EXPECT_EQ(got, c.got) << c.what;
    }
}

TEST(ProbeRecords, ADrivesAppSeesItsOwnUsersDevicesAndWhatIsBuiltOnThemAlone) {
    const std::string body =
        "kind=block&class=disk&name=nbd0&size=100&id_label=MINE\n"
        "kind=block&class=part&name=nbd0p1&parent=nbd0&id_type=zfs_member&id_label=tank\n"
        "kind=apfs&volume=mine\n"
        "kind=block&class=disk&name=nbd1&size=200&id_label=THEIRS&id_uuid=1234\n"
        "kind=apfs&volume=theirs\n"
        "kind=block&class=part&name=nbd1p1&parent=nbd1&id_type=zfs_member&id_label=secret\n"
        "kind=block&class=dm&name=dm-0&slaves=nbd0p1\n"
        "kind=block&class=md&name=md0&slaves=nbd0,nbd1\n"
        "kind=block&class=dm&name=dm-1&slaves=md0\n"
        "kind=pv&pv_name=/dev/nbd0&vg_name=vgmine\n"
        "kind=pv&pv_name=/dev/nbd1&vg_name=vgtheirs\n"
        "kind=lv&vg_name=vgmine&lv_name=a\n"
        "kind=lv&vg_name=vgtheirs&lv_name=b\n"
        "kind=zpool&pool_name=tank\n"
        "kind=zpool&pool_name=secret\n"
        "kind=zfs&dataset_name=tank/home\n"
        "kind=zfs&dataset_name=secret/home\n"
        "kind=summary&block_count=7&access_policy=readwrite&root_device=\n";
    EXPECT_EQ(own_probe_records(body, {"nbd0"}),
              "kind=block&class=disk&name=nbd0&size=100&id_label=MINE\n"
              "kind=block&class=part&name=nbd0p1&parent=nbd0&id_type=zfs_member&id_label=tank\n"
              "kind=apfs&volume=mine\n"
              "kind=block&class=dm&name=dm-0&slaves=nbd0p1\n"
              "kind=pv&pv_name=/dev/nbd0&vg_name=vgmine\n"
              "kind=lv&vg_name=vgmine&lv_name=a\n"
              "kind=zpool&pool_name=tank\n"
              "kind=zfs&dataset_name=tank/home\n"
              "kind=summary&block_count=3&access_policy=readwrite&root_device=\n");
    // An array over two drives of one user is that user's.
    const std::string both = own_probe_records(body, {"nbd0", "nbd1"});
    EXPECT_NE(both.find("name=md0"), std::string::npos);
    EXPECT_NE(both.find("name=dm-1"), std::string::npos);
    EXPECT_NE(both.find("block_count=7"), std::string::npos);
}

}  // namespace
}  // namespace engine
