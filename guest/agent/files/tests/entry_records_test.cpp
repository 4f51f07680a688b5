// Listing records of single entries, and the share names the host share takes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>

#include "agent_harness.hpp"
#include "guest/agent/core/frames.hpp"
#include "guest/agent/files/host_share.hpp"
#include "guest/agent/files/listings.hpp"

namespace vellumd {
namespace {

using testing::make_temp_dir;
using testing::run_shell;

// The Windows attribute is read per name below the listed directory; a volume mounted on an entry
// is not entered, so its root's attribute is not reported for the mount point.
TEST(EntryRecords, AttributeOfItemsButNotOfMountPoints) {
    std::string reason = testing::agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    std::string dir = make_temp_dir("xattr");
    // A fresh tmpfs keeps the test independent of whether the temporary directory's own file
    // system takes user attributes.
    ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m"), 0);
    std::string inner = dir + "/m";
    ::mkdir((dir + "/d").c_str(), 0755);
    ::mkdir(inner.c_str(), 0755);
    ::close(::open((dir + "/f").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    ::close(::open((dir + "/plain").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    // Mounted before the attributes are set, so "attrs=2" lands on the root of the inner volume
    // and not on the directory it covers.
    bool mounted = ::mount("tmpfs", inner.c_str(), "tmpfs", 0, "size=1m") == 0;
    auto set = [](const std::string& path, const std::string& text) {
        return ::setxattr(path.c_str(), "user.kestrelvane.dos", text.data(), text.size(), 0) == 0;
    };
    bool ok = set(dir + "/f", "attrs=33&btime=1700000000") && set(dir + "/d", "attrs=16") && set(inner, "attrs=2");
    int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Builds one entry's record as a listing would, from its status and its name below the open
    // directory.
    auto record = [&](const char* name) {
        EntryStatus status;
        ReplyBuffer buffer;
        if (entry_status_at(dirfd, name, status) != 0 || !append_entry_fields(buffer, name, name, status, dirfd, name)) {
            return std::string("failed");
        }
        return std::string(buffer.data, buffer.length);
    };
    // All records are collected before any check, so that a failed assertion cannot leave the
    // mounts behind.
    std::string f = record("f"), d = record("d"), plain = record("plain"), m = record("m");
    ::close(dirfd);
    // The inner mount goes first, as it sits on the outer one.
    if (mounted) ::umount2(inner.c_str(), MNT_DETACH);
    ::umount2(dir.c_str(), MNT_DETACH);
    run_shell("rm -rf '" + dir + "'");
    ASSERT_TRUE(mounted && ok) << "tmpfs with user attributes is needed";
    // The trailing newline in the pattern shows that the attribute ends the record and that 33 is
    // the whole number.
    EXPECT_NE(f.find("&btime=1700000000&dos_attrs=33\n"), std::string::npos) << f;
    // The text for "d" holds no btime, and its attributes must still be reported.
    EXPECT_NE(d.find("&dos_attrs=16\n"), std::string::npos) << d;
    EXPECT_EQ(plain.find("dos_attrs"), std::string::npos) << plain;
    EXPECT_EQ(m.find("dos_attrs"), std::string::npos) << m;
}

TEST(Validators, ShareNames) {
    // The pair 64 and 65 fixes the longest accepted name at 64 characters.
    EXPECT_TRUE(valid_share_name(std::string(64, 's').c_str()));
    EXPECT_FALSE(valid_share_name(std::string(65, 's').c_str()));
    EXPECT_FALSE(valid_share_name(".hidden"));
}

}  // namespace
}  // namespace vellumd
