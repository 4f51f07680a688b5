// A large folder's listing, whole or page after page: every entry once, in the folder's own order,
// each record with its own entry's status, and an entry whose status cannot be read still listed
// as unreadable.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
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
constexpr auto kPing = static_cast<std::uint16_t>(qvproto::GuestOp::ping);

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
        {"brief records in pages of 100, each read on one thread", {{"brief", "1"}, {"limit", "100"}}},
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

// On a disk that answers each status read only after a while, as a cold one does, the reads of a
// page's statuses, and of the entries a client names, wait side by side: more than the two
// threads of a warm page.
TEST(LargeListings, ColdStatusesAreReadSeveralAtOnce) {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    UnreadableEntriesFs fs(std::chrono::milliseconds(3));
    if (!fs.ok()) GTEST_SKIP() << "needs root and /dev/fuse to mount a FUSE file system";
    AgentOptions options;
    options.binds = {{fs.mount_point(), kFolder}};
    AgentProcess agent(options);
    GuestClient client = agent.connect();

    std::vector<Record> records = whole_listing(client, {{"brief", "1"}});
    ASSERT_EQ(records.size(), UnreadableEntriesFs::kEntries);
    EXPECT_EQ(records[0]["size"], std::to_string(UnreadableEntriesFs::size_of(UnreadableEntriesFs::file_at(0))));
    EXPECT_GT(fs.take_most_in_flight(), 2u) << "a page's status reads waited one after another";

    std::string names;
    for (std::size_t file = 0; file < 400; ++file)
        names += (names.empty() ? "" : "/") + UnreadableEntriesFs::name_of(file);
    Reply named = client.call(kListDetailed, {{"path", kFolder}, {"names", names}});
    ASSERT_EQ(named.status, 0u) << named.message();
    std::vector<Record> got = named.records();
    ASSERT_EQ(got.size(), 400u);
    EXPECT_EQ(got[7]["size"], std::to_string(UnreadableEntriesFs::size_of(7)));
    EXPECT_EQ(got[123]["type"], "unreadable");
    EXPECT_GT(fs.take_most_in_flight(), 2u) << "the named entries' status reads waited one after another";
}

// A folder of `count` empty files named prefix and a number.
void make_folder(const std::filesystem::path& folder, const std::string& prefix, int count) {
    std::filesystem::create_directories(folder);
    for (int i = 0; i < count; ++i) std::ofstream(folder / (prefix + std::to_string(i)));
}

// The next page of a brief listing is made while the client reads the last one: a folder gone or
// put in another's place between two pages is listed as it is when the page is asked for.
TEST(LargeListings, NextPageIsOfTheFolderAsItIsWhenAskedFor) {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    const std::filesystem::path host = make_temp_dir("pages");
    ASSERT_FALSE(host.empty());
    struct RemoveHost {
        std::filesystem::path path;
        ~RemoveHost() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    } remove_host{host};
    AgentOptions options;
    options.binds = {{host.string(), "/run/kestrelvane/vol/p1"}};
    AgentProcess agent(options);
    GuestClient client = agent.connect();
    const std::string folder = "/run/kestrelvane/vol/p1/photos";

    const struct {
        const char* what;
        bool replaced;
    } cases[] = {{"gone", false}, {"replaced", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        make_folder(host / "photos", "old-", 600);
        Reply first = client.call(kListDetailed, {{"path", folder}, {"brief", "1"}, {"limit", "250"}});
        ASSERT_EQ(first.status, 0u) << first.message();
        std::vector<Record> records = first.records();
        ASSERT_EQ(records.size(), 251u);
        ASSERT_EQ(records.back()["next_offset"], "250");
        // Answered after the connection made the next page.
        ASSERT_EQ(client.call(kPing).status, 0u);

        std::filesystem::rename(host / "photos", host / "photos-before");
        if (c.replaced) make_folder(host / "photos", "new-", 600);
        Reply second =
            client.call(kListDetailed, {{"path", folder}, {"brief", "1"}, {"limit", "250"}, {"offset", "250"}});
        if (c.replaced) {
            ASSERT_EQ(second.status, 0u) << second.message();
            records = second.records();
            ASSERT_EQ(records.size(), 251u);
            for (std::size_t i = 0; i + 1 < records.size(); ++i)
                EXPECT_EQ(records[i]["name"].rfind("new-", 0), 0u) << records[i]["name"];
        } else {
            EXPECT_EQ(second.status, static_cast<std::uint32_t>(ENOENT)) << second.body;
        }
        std::filesystem::remove_all(host / "photos");
        std::filesystem::remove_all(host / "photos-before");
    }
}

}  // namespace
}  // namespace vellumd::testing
