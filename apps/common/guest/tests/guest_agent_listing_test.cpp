// A folder listing made by the real guest agent over a small ext4 volume, read back into the
// records the application shows.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "agent_harness.hpp"
#include "apps/common/guest/guest_listing.hpp"
#include "qvproto/guest_frame.hpp"

namespace apps {
namespace {

using vellumd::testing::AgentOptions;
using vellumd::testing::AgentProcess;
using vellumd::testing::FsImage;

// The path the agent serves the volume under. Requests and the expected entry paths use it, not
// the mount point on the test machine.
constexpr const char* kServed = "/run/kestrelvane/vol/t1";

// Runs where an agent can be started and an image mounted; otherwise the test is skipped with the
// reason given.
TEST(AgentListing, ParsesToEntries) {
    std::string skip = vellumd::testing::agent_skip_reason();
    if (!skip.empty()) GTEST_SKIP() << skip;
    FsImage volume("ext4", 16);
    ASSERT_TRUE(volume.ok());
    const std::string root = volume.mount_point();
    vellumd::testing::write_file(root + "/Beta.txt", "twelve bytes");
    vellumd::testing::write_file(root + "/alpha.jpg", std::string(5000, 'j'));
    // The newline ends a record, "&" splits fields and "%" starts an escape in the reply format,
    // so this name survives only if the agent escapes it.
    vellumd::testing::write_file(root + "/line\nfeed & 100%.txt", "x");
    vellumd::testing::write_file(root + "/.kestrelvane-winmeta", "side");
    ASSERT_EQ(::mkdir((root + "/zdir").c_str(), 0755), 0);
    // The target lies outside the volume; the link has to be listed as an entry of its own and not
    // as a folder.
    ASSERT_EQ(::symlink("../../etc/passwd", (root + "/link").c_str()), 0);
    // The modification time is set by the file system, so it is read back here for the comparison.
    struct stat beta {};
    ASSERT_EQ(::stat((root + "/Beta.txt").c_str(), &beta), 0);

    AgentOptions options;
    // Ties the mounted image to the path that is asked for below.
    options.binds = {{root, kServed}};
    auto agent = std::make_unique<AgentProcess>(options);
    auto client = agent->connect();
    auto reply = client.call(static_cast<std::uint16_t>(qvproto::GuestOp::listDirectoryDetailed),
                             {{"path", kServed}});
    ASSERT_EQ(reply.status, 0u) << reply.body;

    std::vector<GuestRecord> records = parse_guest_records(reply.body);
    std::vector<DirEntry> entries = sorted_dir_entries(records, kServed);
    std::vector<std::string> names;
    for (const DirEntry& e : entries) names.push_back(e.name);
    // Folders first, then names without regard to case; the side file is never shown.
    EXPECT_EQ(names, (std::vector<std::string>{"lost+found", "zdir", "alpha.jpg", "Beta.txt",
                                               "line\nfeed & 100%.txt", "link"}));
    for (const DirEntry& e : entries) EXPECT_EQ(e.path, std::string(kServed) + "/" + e.name);
    // The indices rest on the order checked above: 1 is "zdir", 2 "alpha.jpg", 3 "Beta.txt" and 5
    // "link". "lost+found" at 0 comes from making the ext4 file system.
    EXPECT_TRUE(entries[1].is_dir);
    EXPECT_EQ(entries[1].type, "directory");
    EXPECT_EQ(entries[2].size, 5000u);
    EXPECT_EQ(entries[3].size, 12u);
    // The time is text in whole seconds, without the fraction.
    EXPECT_EQ(entries[3].mtime, std::to_string(beta.st_mtim.tv_sec));
    EXPECT_FALSE(entries[3].error);
    EXPECT_FALSE(entries[5].is_dir);

    std::optional<DirEntry> taken = take_dir_entry_by_name(entries, "Beta.txt");
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->size, 12u);
}

}  // namespace
}  // namespace apps
