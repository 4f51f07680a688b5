// The metadata side file under faults, folders renamed or deleted with handles and metadata
// below them, exclusive creates and creates under a missing folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "letter_fixture.hpp"
#include "qvproto/guest_frame.hpp"

namespace letters::testing {
namespace {

int as_user(const std::string& command) { return LetterFixture::run_as(kAppUid, command); }

bool writable(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 0200) != 0;
}

TEST(LetterMetadata, ACorruptSideFileKeepsItsGoodLinesAndAnUnreadableOneIsNeverOverwritten) {
    LetterFixture f;
    NEED_LETTER(f);
    f.guest_write("kept", "k");
    f.guest_write("other", "o");
    f.guest_write(".kestrelvane-winmeta", "garbage without a path\n%zz&&==\nd=1&h=1&p=kept\nd=0&p=kept\n");
    auto mount = f.mount();
    ASSERT_TRUE(mount);
    std::string d = f.drive_dir("D");
    // The first good line for a path wins: kept is READONLY.
    EXPECT_FALSE(writable(d + "/kept"));
    EXPECT_TRUE(writable(d + "/other"));
    ASSERT_EQ(as_user("chmod a-w " + d + "/other"), 0);
    mount.reset();
    std::string saved = f.guest_read(".kestrelvane-winmeta");
    EXPECT_NE(saved.find("p=kept"), std::string::npos) << saved;
    EXPECT_NE(saved.find("p=other"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("garbage"), std::string::npos) << saved;

    // A side file that cannot be read (here a folder) is left alone: changes still work.
    ASSERT_EQ(f.guest(qvproto::GuestOp::deleteItem, {{"path", std::string(kVolumeRoot) + "/.kestrelvane-winmeta"}}).status, 0u);
    ASSERT_EQ(f.guest(qvproto::GuestOp::createDirectory,
                      {{"path", std::string(kVolumeRoot) + "/.kestrelvane-winmeta"}, {"recursive", "0"}})
                  .status,
              0u);
    mount = f.mount();
    ASSERT_TRUE(mount);
    ASSERT_EQ(as_user("chmod u+w " + d + "/kept && touch -d '2010-01-01 UTC' " + d + "/kept"), 0);
    EXPECT_TRUE(writable(d + "/kept"));
    mount.reset();
    std::map<std::string, std::string> record;
    ASSERT_EQ(f.guest_stat(".kestrelvane-winmeta", &record), 0u);
    EXPECT_EQ(record["kind"], "directory");
}

TEST(LetterMetadata, ASaveThatFailsHalfWayLeavesTheOldSideFile) {
    LetterFixture f;
    NEED_LETTER(f);
    auto mount = f.mount();
    ASSERT_TRUE(mount);
    std::string d = f.drive_dir("D");
    ASSERT_EQ(as_user("printf 1 > " + d + "/one && printf 2 > " + d + "/two && chmod a-w " + d + "/one"), 0);
    mount.reset();
    std::string before = f.guest_read(".kestrelvane-winmeta");
    ASSERT_NE(before.find("p=one"), std::string::npos);
    // The folder the new text is written into first is a file now: the save cannot finish.
    ASSERT_EQ(f.guest(qvproto::GuestOp::deleteItem,
                      {{"path", std::string(kVolumeRoot) + "/.kestrelvane-streams"}, {"recursive", "1"}})
                  .status,
              0u);
    f.guest_write(".kestrelvane-streams", "in the way");
    mount = f.mount();
    ASSERT_TRUE(mount);
    ASSERT_EQ(as_user("chmod a-w " + d + "/two"), 0);
    mount.reset();
    EXPECT_EQ(f.guest_read(".kestrelvane-winmeta"), before);
}

TEST(LetterMetadata, HandlesAndMetadataFollowARenamedFolderAndGoWithADeletedOne) {
    LetterFixture f;
    NEED_LETTER(f);
    auto mount = f.mount();
    ASSERT_TRUE(mount);
    std::string d = f.drive_dir("D");
    ASSERT_EQ(as_user("mkdir -p " + d + "/dir/sub " + d + "/doomed && printf x > " + d + "/dir/sub/open.txt && "
                      "printf y > " + d + "/dir/ro && chmod a-w " + d + "/dir/ro && printf z > " + d +
                      "/doomed/old && touch -d '2000-01-01 UTC' " + d + "/doomed/old"),
              0);
    int fd = ::open((d + "/dir/sub/open.txt").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::rename((d + "/dir").c_str(), (d + "/renamed").c_str()), 0);
    ASSERT_EQ(::pwrite(fd, "after", 5, 1), 5);
    ::close(fd);
    EXPECT_EQ(f.guest_read("renamed/sub/open.txt"), "xafter");
    EXPECT_EQ(f.guest_stat("dir"), 2u);
    EXPECT_FALSE(writable(d + "/renamed/ro"));
    ASSERT_EQ(as_user("rm -rf " + d + "/doomed"), 0);
    mount.reset();
    std::string saved = f.guest_read(".kestrelvane-winmeta");
    EXPECT_NE(saved.find("p=renamed/ro"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("p=dir/"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("doomed"), std::string::npos) << saved;
}

TEST(LetterMetadata, ExclusiveCreatesNeverTruncateAndMissingParentsAreNotMade) {
    LetterFixture f;
    NEED_LETTER(f);
    auto mount = f.mount();
    ASSERT_TRUE(mount);
    std::string d = f.drive_dir("D");
    // The letter has just seen the name missing; the guest makes it meanwhile.
    struct stat st {};
    ASSERT_NE(::stat((d + "/race").c_str(), &st), 0);
    f.guest_write("race", "theirs");
    errno = 0;
    EXPECT_LT(::open((d + "/race").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644), 0);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(f.guest_read("race"), "theirs");

    std::atomic<int> won{0};
    std::vector<std::thread> racers;
    for (int i = 0; i < 6; ++i) {
        racers.emplace_back([&] {
            int fd = ::open((d + "/once").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd >= 0) {
                ++won;
                EXPECT_EQ(::write(fd, "w", 1), 1);
                ::close(fd);
            }
        });
    }
    for (auto& racer : racers) racer.join();
    EXPECT_EQ(won.load(), 1);
    EXPECT_EQ(f.guest_read("once"), "w");

    // The folder is gone in the guest while the letter still knows it.
    ASSERT_EQ(::mkdir((d + "/parent").c_str(), 0755), 0);
    ASSERT_EQ(::stat((d + "/parent").c_str(), &st), 0);
    ASSERT_EQ(f.guest(qvproto::GuestOp::deleteItem, {{"path", std::string(kVolumeRoot) + "/parent"}}).status, 0u);
    errno = 0;
    EXPECT_LT(::open((d + "/parent/child").c_str(), O_WRONLY | O_CREAT, 0644), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(f.guest_stat("parent"), 2u);
}

}  // namespace
}  // namespace letters::testing
