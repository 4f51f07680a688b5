// The metadata side file under faults, folders renamed or deleted with handles and metadata
// below them, exclusive creates and creates under a missing folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "engine/letters/item_creation.hpp"
#include "engine/letters/item_removal.hpp"
#include "engine/letters/open_items.hpp"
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

    // The folder is gone in the guest while the letter still knows it.
    ASSERT_EQ(::mkdir((d + "/parent").c_str(), 0755), 0);
    ASSERT_EQ(::stat((d + "/parent").c_str(), &st), 0);
    ASSERT_EQ(f.guest(qvproto::GuestOp::deleteItem, {{"path", std::string(kVolumeRoot) + "/parent"}}).status, 0u);
    errno = 0;
    EXPECT_LT(::open((d + "/parent/child").c_str(), O_WRONLY | O_CREAT, 0644), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(f.guest_stat("parent"), 2u);
}

// Exclusive creates of one name race inside the letter itself: the kernel serialises creates
// of one name on one mount, so the racers here call the letter's create operation directly.
TEST(LetterMetadata, ExclusiveCreatesThatRaceMakeOneWinner) {
    LetterFixture f;
    NEED_LETTER(f);
    auto mount = f.mount();
    ASSERT_TRUE(mount);
    DOKAN_OPTIONS options{};
    options.GlobalContext = reinterpret_cast<std::uint64_t>(&mount->context());
    constexpr int kRacers = 8, kRounds = 12;
    constexpr std::uint32_t kGenericWrite = 0x40000000, kFileCreate = 2, kNonDirectoryFile = 0x40;
    for (int round = 0; round < kRounds; ++round) {
        std::u16string name = u"\\race" + std::u16string(1, static_cast<char16_t>(u'a' + round));
        std::barrier start(kRacers);
        std::atomic<int> won{0}, collided{0};
        std::vector<std::thread> racers;
        for (int i = 0; i < kRacers; ++i) {
            racers.emplace_back([&] {
                DOKAN_FILE_INFO info{};
                info.DokanOptions = &options;
                start.arrive_and_wait();
                NTSTATUS status = letter_create_file(name.c_str(), nullptr, kGenericWrite, 0, 0, kFileCreate,
                                                     kNonDirectoryFile, &info);
                if (status == kStatusSuccess) ++won;
                if (status == kStatusObjectNameCollision) ++collided;
                if (info.Context != 0) {
                    letter_cleanup(name.c_str(), &info);
                    letter_close_file(name.c_str(), &info);
                }
            });
        }
        for (auto& racer : racers) racer.join();
        EXPECT_EQ(won.load(), 1) << "round " << round;
        EXPECT_EQ(collided.load(), kRacers - 1) << "round " << round;
    }
}

// A create as Windows sends it, with no walk of the path before it: one guest request makes the
// file, and a folder that is not there (or is a file) fails it as before, with nothing made; a
// guest that turned read-only refuses it and is reported once.
TEST(LetterMetadata, ACreateWhoseFolderIsMissingOrRefusedFailsAndMakesNothing) {
    LetterFixture f;
    NEED_LETTER(f);
    f.guest_write("plain", "p");
    std::vector<std::string> log;
    std::mutex log_lock;
    LetterSpec spec;
    spec.on_log = [&](const std::string& line) {
        std::lock_guard guard(log_lock);
        log.push_back(line);
    };
    auto mount = f.mount(spec);
    ASSERT_TRUE(mount);
    DOKAN_OPTIONS options{};
    options.GlobalContext = reinterpret_cast<std::uint64_t>(&mount->context());
    constexpr std::uint32_t kGenericWrite = 0x40000000, kFileOpenIf = 3, kFileOverwriteIf = 5, kNonDirectoryFile = 0x40;
    auto create = [&](const std::u16string& name, std::uint32_t disposition) {
        DOKAN_FILE_INFO info{};
        info.DokanOptions = &options;
        NTSTATUS status =
            letter_create_file(name.c_str(), nullptr, kGenericWrite, 0, 0, disposition, kNonDirectoryFile, &info);
        if (info.Context != 0) {
            letter_cleanup(name.c_str(), &info);
            letter_close_file(name.c_str(), &info);
        }
        return status;
    };
    struct Case {
        std::u16string name;
        std::uint32_t disposition;
        NTSTATUS status;
    };
    for (const Case& c : {Case{u"\\gone\\f", kFileOpenIf, kStatusObjectPathNotFound},
                          Case{u"\\gone\\deeper\\f", kFileOverwriteIf, kStatusObjectPathNotFound},
                          Case{u"\\plain\\f", kFileOpenIf, kStatusObjectPathNotFound},
                          Case{u"\\made", kFileOverwriteIf, kStatusSuccess}}) {
        EXPECT_EQ(create(c.name, c.disposition), c.status) << std::string(c.name.begin(), c.name.end());
    }
    EXPECT_EQ(f.guest_stat("gone"), 2u);
    EXPECT_EQ(f.guest_read_all("plain"), "p");
    EXPECT_EQ(f.guest_stat("made"), 0u);

    auto remounted =
        f.guest(qvproto::GuestOp::mountExport, {{"access", "ro"}, {"device", f.device()}, {"session", kSession}});
    ASSERT_EQ(remounted.status, 0u) << remounted.message();
    EXPECT_EQ(create(u"\\refused1", kFileOpenIf), kStatusMediaWriteProtected);
    EXPECT_EQ(create(u"\\refused2", kFileOverwriteIf), kStatusMediaWriteProtected);
    EXPECT_EQ(f.guest_stat("refused1"), 2u);
    std::lock_guard guard(log_lock);
    EXPECT_EQ(std::count(log.begin(), log.end(),
                         "letter s1: the guest refuses writes (EROFS) on a writable letter: its file system driver "
                         "turned ext4 read-only"),
              1);
}

// Right after a change the old free-space figure says nothing: when the guest cannot answer
// then, the question fails; without a change the last answer stands.
TEST(LetterMetadata, FreeSpaceAfterAChangeIsNeverAnOldFigure) {
    LetterFixture f;
    NEED_LETTER(f);
    std::string folder = std::string(kVolumeRoot) + "/served";
    auto make_folder = [&] {
        return f.guest(qvproto::GuestOp::createDirectory, {{"path", folder}, {"recursive", "0"}}).status;
    };
    auto remove_folder = [&] {
        return f.guest(qvproto::GuestOp::deleteItem, {{"path", folder}, {"recursive", "1"}}).status;
    };
    ASSERT_EQ(make_folder(), 0u);
    LetterSpec spec;
    spec.root = folder;
    auto mount = f.mount(spec);
    ASSERT_TRUE(mount);
    std::string d = f.drive_dir("D");
    struct statvfs before {}, after {};
    ASSERT_EQ(::statvfs(d.c_str(), &before), 0);
    ASSERT_GT(before.f_blocks, 0u);
    ASSERT_EQ(remove_folder(), 0u);
    ASSERT_EQ(::statvfs(d.c_str(), &after), 0);
    EXPECT_EQ(after.f_blocks, before.f_blocks);
    EXPECT_EQ(after.f_bavail, before.f_bavail);

    ASSERT_EQ(make_folder(), 0u);
    ASSERT_EQ(as_user("printf changed > " + d + "/file"), 0);
    ASSERT_EQ(remove_folder(), 0u);
    errno = 0;
    EXPECT_NE(::statvfs(d.c_str(), &after), 0);
    EXPECT_EQ(errno, ENOENT);
}

// Names asked for one after another in a folder (a copy of many files into it) are answered
// from one listing of the folder: what the letter makes there is found at once, what the guest
// makes behind its back within the caches' second.
TEST(LetterMetadata, AListedFolderNeverHidesWhatIsMadeInIt) {
    LetterFixture f;
    NEED_LETTER(f);
    f.guest_write("dir/old", "o");
    f.guest_write("dir/a & b=%41+ \xe4\xb8\xad", "e");
    auto mount = f.mount();
    ASSERT_TRUE(mount);
    DOKAN_OPTIONS options{};
    options.GlobalContext = reinterpret_cast<std::uint64_t>(&mount->context());
    constexpr std::uint32_t kGenericWrite = 0x40000000, kDeleteAccess = 0x10000, kFileOpen = 1, kFileCreate = 2,
                            kFileOverwriteIf = 5, kDirectoryFile = 0x1, kNonDirectoryFile = 0x40;
    // Opens the name, runs `with` on the open handle, and closes it.
    auto open = [&](const std::u16string& name, std::uint32_t disposition, std::uint32_t kind,
                    const std::function<void(DOKAN_FILE_INFO&)>& with = {}) {
        DOKAN_FILE_INFO info{};
        info.DokanOptions = &options;
        NTSTATUS status = letter_create_file(name.c_str(), nullptr, kGenericWrite | kDeleteAccess, 0, 0, disposition,
                                             kind, &info);
        if (info.Context != 0) {
            if (with) with(info);
            letter_cleanup(name.c_str(), &info);
            letter_close_file(name.c_str(), &info);
        }
        return status;
    };
    int asked = 0;
    auto list_by_misses = [&] {
        for (int i = 0; i < 8; ++i) {
            const std::string number = std::to_string(asked++);
            std::u16string name = u"\\dir\\missing" + std::u16string(number.begin(), number.end());
            ASSERT_EQ(open(name, kFileOpen, kNonDirectoryFile), kStatusObjectNameNotFound);
        }
    };
    list_by_misses();
    EXPECT_EQ(open(u"\\dir\\old", kFileOpen, kNonDirectoryFile), kStatusSuccess);
    // Names the listing's text must spell out with escapes are read back as they are.
    EXPECT_EQ(open(u"\\dir\\a & b=%41+ \u4e2d", kFileOpen, kNonDirectoryFile), kStatusSuccess);
    // The listing answers: a name the guest makes behind the letter's back is not seen yet.
    f.guest_write("dir/late", "l");
    EXPECT_EQ(open(u"\\dir\\late", kFileOpen, kNonDirectoryFile), kStatusObjectNameNotFound);
    EXPECT_EQ(open(u"\\dir\\new", kFileOverwriteIf, kNonDirectoryFile), kStatusSuccess);
    EXPECT_EQ(open(u"\\dir\\new", kFileOpen, kNonDirectoryFile), kStatusSuccess);
    list_by_misses();
    EXPECT_EQ(open(u"\\dir\\sub", kFileCreate, kDirectoryFile), kStatusSuccess);
    EXPECT_EQ(open(u"\\dir\\sub", kFileOpen, kDirectoryFile), kStatusSuccess);
    list_by_misses();
    EXPECT_EQ(open(u"\\dir\\old", kFileOpen, kNonDirectoryFile,
                   [](DOKAN_FILE_INFO& info) {
                       EXPECT_EQ(letter_move_file(u"\\dir\\old", u"\\dir\\moved", 0, &info), kStatusSuccess);
                   }),
              kStatusSuccess);
    EXPECT_EQ(open(u"\\dir\\moved", kFileOpen, kNonDirectoryFile), kStatusSuccess);

    list_by_misses();
    f.guest_write("dir/behind", "b");
    const auto written = std::chrono::steady_clock::now();
    while (open(u"\\dir\\behind", kFileOpen, kNonDirectoryFile) != kStatusSuccess &&
           std::chrono::steady_clock::now() - written < std::chrono::seconds(5)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - written, std::chrono::seconds(2));
}

// A side file over the 2 MiB the letter reads counts as unreadable: its head is used, nothing
// is saved, so the file is never cut to what was read.
TEST(LetterMetadata, ASideFileOverTheCapIsUsedButNeverRewritten) {
    std::string content = vellumd::testing::make_temp_dir("letter-content");
    vellumd::testing::write_file(content + "/kept", "k");
    vellumd::testing::write_file(content + "/other", "o");
    std::string side = "d=1&h=1&p=kept\n";
    for (int i = 0; side.size() <= 3 * 1024 * 1024; ++i) side += "d=2&h=1&p=padding/" + std::to_string(i) + "\n";
    side += "d=1&h=1&p=other\n";
    vellumd::testing::write_file(content + "/.kestrelvane-winmeta", side);
    LetterFixture f(false, content);
    vellumd::testing::run_shell("rm -rf " + content);
    NEED_LETTER(f);
    auto mount = f.mount();
    ASSERT_TRUE(mount);
    std::string d = f.drive_dir("D");
    EXPECT_FALSE(writable(d + "/kept"));
    EXPECT_TRUE(writable(d + "/other"));
    ASSERT_EQ(as_user("chmod a-w " + d + "/other && printf n > " + d + "/new && chmod a-w " + d + "/new"), 0);
    EXPECT_FALSE(writable(d + "/other"));
    mount.reset();
    EXPECT_TRUE(f.guest_read_all(".kestrelvane-winmeta") == side) << "the side file was rewritten";
}

}  // namespace
}  // namespace letters::testing
