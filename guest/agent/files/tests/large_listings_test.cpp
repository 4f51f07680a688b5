// A large folder's listing, whole or page after page: every entry once, in the folder's own order,
// each record with its own entry's status, and an entry whose status cannot be read still listed
// as unreadable.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "agent_harness.hpp"
#include "qvproto/guest_frame.hpp"
#include "unreadable_entries_fs.hpp"

namespace vellumd::testing {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
using Record = std::map<std::string, std::string>;
constexpr auto kListDetailed = static_cast<std::uint16_t>(qvproto::GuestOp::listDirectoryDetailed);
constexpr const char* kFolder = "/run/kestrelvane/vol/f1";

// The folder's records page after page, as a client pages through it.
std::vector<Record> whole_listing(GuestClient& client, const Pairs& keys) {
    std::vector<Record> records;
    std::string offset = "0";
    for (std::size_t page = 0; page <= UnreadableEntriesFs::kEntries; ++page) {
        Pairs pairs = {{"path", kFolder}, {"offset", offset}};
        pairs.insert(pairs.end(), keys.begin(), keys.end());
        Reply reply = client.call(kListDetailed, pairs);
        if (reply.status != 0) {
            ADD_FAILURE() << "page at " << offset << ": " << reply.status << " " << reply.message();
            return records;
        }
        std::vector<Record> got = reply.records();
        const bool more = !got.empty() && got.back().count("more") != 0;
        if (more) {
            offset = got.back()["next_offset"];
            got.pop_back();
        }
        records.insert(records.end(), got.begin(), got.end());
        if (!more) break;
    }
    return records;
}

TEST(LargeListings, EveryEntryOnceInTheFoldersOrderWithItsOwnStatus) {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    UnreadableEntriesFs fs;
    if (!fs.ok()) GTEST_SKIP() << "needs root and /dev/fuse to mount a FUSE file system";
    AgentOptions options;
    options.binds = {{fs.mount_point(), kFolder}};
    AgentProcess agent(options);
    GuestClient client = agent.connect();

    const struct {
        const char* what;
        Pairs keys;
    } cases[] = {
        {"whole records in one page", {}},
        {"brief records in one page", {{"brief", "1"}}},
        {"brief records in pages of 700", {{"brief", "1"}, {"limit", "700"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Record> records = whole_listing(client, c.keys);
        ASSERT_EQ(records.size(), UnreadableEntriesFs::kEntries);
        std::size_t unreadable = 0;
        for (std::size_t position = 0; position < records.size(); ++position) {
            const std::size_t file = UnreadableEntriesFs::file_at(position);
            Record& record = records[position];
            ASSERT_EQ(record["name"], UnreadableEntriesFs::name_of(file)) << "at " << position;
            if (UnreadableEntriesFs::unreadable(file)) {
                ++unreadable;
                EXPECT_EQ(record["type"], "unreadable") << record["name"];
                EXPECT_EQ(record["error"], std::to_string(EIO)) << record["name"];
                EXPECT_EQ(record["path"], std::string(kFolder) + "/" + record["name"]);
            } else {
                EXPECT_EQ(record["type"], "regular") << record["name"];
                EXPECT_EQ(record["size"], std::to_string(UnreadableEntriesFs::size_of(file))) << record["name"];
            }
        }
        EXPECT_EQ(unreadable, 6u);
    }
}

}  // namespace
}  // namespace vellumd::testing
