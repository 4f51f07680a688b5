// Files through a mounted letter, as an ordinary user does them, checked in the guest.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "letter_fixture.hpp"
#include "qvproto/guest_frame.hpp"

namespace letters::testing {
namespace {

using vellumd::testing::run_shell;

std::string letter_path(LetterFixture& f, const std::string& relative = "") {
    return f.drive_dir("D") + (relative.empty() ? "" : "/" + relative);
}

TEST(LetterFiles, AnOrdinaryUserCopiesATreeInAndOutByteEqual) {
    LetterFixture f;
    NEED_LETTER(f);
    auto mount = f.mount();
    ASSERT_TRUE(mount);
    EXPECT_EQ(mount->letter(), "D:\\");
    std::string tree = f.scratch() + "/tree";
    ASSERT_EQ(run_shell("mkdir -p " + tree + "/a/b/c && head -c 3000000 /dev/urandom > " + tree + "/a/big.bin && "
                        "printf hello > " + tree + "/a/b/c/small.txt && : > " + tree + "/empty && "
                        "chmod -R a+rX " + tree),
              0);
    std::string drive = letter_path(f);
    ASSERT_EQ(LetterFixture::run_as(kAppUid, "cp -r " + tree + " " + drive + "/tree && cp -r " + drive + "/tree " + f.user_dir()),
              0);
    EXPECT_EQ(run_shell("diff -r " + tree + " " + f.user_dir() + "/tree"), 0);
    EXPECT_EQ(f.guest_read("tree/a/b/c/small.txt"), "hello");
    std::map<std::string, std::string> big;
    ASSERT_EQ(f.guest_stat("tree/a/big.bin", &big), 0u);
    EXPECT_EQ(big["size"], "3000000");

    // Another user of the machine cannot reach the letter at all.
    EXPECT_NE(LetterFixture::run_as(65533, "ls " + drive + " >/dev/null 2>&1"), 0);
    EXPECT_NE(LetterFixture::run_as(65533, "cat " + drive + "/tree/a/b/c/small.txt >/dev/null 2>&1"), 0);
}

TEST(LetterFiles, RenamesDeletesTruncatesAttributesAndTimesReachTheGuest) {
    LetterFixture f;
    NEED_LETTER(f);
    auto mount = f.mount();
    ASSERT_TRUE(mount);
    std::string d = letter_path(f);
    auto as_user = [&](const std::string& command) { return LetterFixture::run_as(kAppUid, command); };
    ASSERT_EQ(as_user("mkdir " + d + "/dir && printf 0123456789 > " + d + "/dir/f.txt && printf x > " + d + "/gone"), 0);
    ASSERT_EQ(as_user("mv " + d + "/dir/f.txt " + d + "/dir/g.txt && mv " + d + "/dir " + d + "/moved"), 0);
    EXPECT_EQ(f.guest_read("moved/g.txt"), "0123456789");
    EXPECT_EQ(f.guest_stat("dir"), 2u);
    ASSERT_EQ(as_user("truncate -s 4 " + d + "/moved/g.txt && rm " + d + "/gone"), 0);
    EXPECT_EQ(f.guest_read("moved/g.txt"), "0123");
    EXPECT_EQ(f.guest_stat("gone"), 2u);

    // READONLY is the write bits; the times set from the letter are the guest's times.
    ASSERT_EQ(as_user("chmod a-w " + d + "/moved/g.txt && touch -m -d '2001-02-03 04:05:06 UTC' " + d + "/moved"), 0);
    std::map<std::string, std::string> record;
    ASSERT_EQ(f.guest_stat("moved/g.txt", &record), 0u);
    EXPECT_EQ(record["mode"].substr(record["mode"].size() - 3), "444");
    EXPECT_NE(as_user("printf y >> " + d + "/moved/g.txt 2>/dev/null"), 0);
    ASSERT_EQ(f.guest_stat("moved", &record), 0u);
    EXPECT_EQ(record["mtime"].substr(0, record["mtime"].find('.')), "981173106");
    struct stat st {};
    ASSERT_EQ(::stat((d + "/moved").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 981173106);
    ASSERT_EQ(as_user("chmod u+w " + d + "/moved/g.txt && printf y >> " + d + "/moved/g.txt"), 0);
    EXPECT_EQ(f.guest_read("moved/g.txt"), "0123y");

    // A folder that is not empty stays; an empty one goes.
    EXPECT_NE(as_user("rmdir " + d + "/moved 2>/dev/null"), 0);
    ASSERT_EQ(as_user("rm -r " + d + "/moved"), 0);
    EXPECT_EQ(f.guest_stat("moved"), 2u);
}

TEST(LetterFiles, NamesWindowsForbidsRoundTripThroughThePrivateUseArea) {
    LetterFixture f;
    NEED_LETTER(f);
    f.guest_write("what?.txt", "q");
    f.guest_write("a<b>|c", "r");
    auto mount = f.mount();
    ASSERT_TRUE(mount);
    std::string d = letter_path(f);
    // '?' is U+F03F, '<' U+F03C, '>' U+F03E, '|' U+F07C in the names Windows sees.
    std::string question = "what\xEF\x80\xBF.txt";
    std::string angled = "a\xEF\x80\xBC" "b\xEF\x80\xBE\xEF\x81\xBC" "c";
    std::ifstream shown(d + "/" + question);
    std::string content((std::istreambuf_iterator<char>(shown)), {});
    EXPECT_EQ(content, "q");
    ASSERT_EQ(LetterFixture::run_as(kAppUid, "cp '" + d + "/" + angled + "' '" + d + "/copy\xEF\x80\xBA" "x'"), 0);
    EXPECT_EQ(f.guest_read("copy:x"), "r");
    ASSERT_EQ(LetterFixture::run_as(kAppUid, "ls " + d + " > " + f.user_dir() + "/listing"), 0);
    std::ifstream listing(f.user_dir() + "/listing");
    std::string names((std::istreambuf_iterator<char>(listing)), {});
    EXPECT_NE(names.find(question), std::string::npos);
    EXPECT_EQ(names.find("what?"), std::string::npos);
}

TEST(LetterFiles, SideFilesAreUnreachableUnderAnySpelling) {
    LetterFixture f;
    NEED_LETTER(f);
    auto mount = f.mount();
    ASSERT_TRUE(mount);
    std::string d = letter_path(f);
    // Setting an attribute writes the metadata side file.
    ASSERT_EQ(LetterFixture::run_as(kAppUid, "printf 1 > " + d + "/f && chmod a-w " + d + "/f"), 0);
    mount.reset();
    ASSERT_EQ(f.guest_stat(".kestrelvane-winmeta"), 0u);
    mount = f.mount();
    ASSERT_TRUE(mount);
    for (std::string name : {".kestrelvane-winmeta", ".KESTRELVANE-WINMETA", ".Kestrelvane-Streams",
                             ".kestrelvane-streams/x", "sub/../.kestrelvane-winmeta"}) {
        struct stat st {};
        EXPECT_NE(::stat((d + "/" + name).c_str(), &st), 0) << name;
        EXPECT_LT(::open((d + "/" + name).c_str(), O_WRONLY | O_CREAT, 0644), 0) << name;
    }
    EXPECT_NE(::rename((d + "/f").c_str(), (d + "/.kestrelvane-winmeta").c_str()), 0);
    ASSERT_EQ(LetterFixture::run_as(kAppUid, "ls -a " + d + " > " + f.user_dir() + "/listing"), 0);
    std::ifstream listing(f.user_dir() + "/listing");
    std::string names((std::istreambuf_iterator<char>(listing)), {});
    EXPECT_EQ(names.find("kestrelvane"), std::string::npos) << names;
}

TEST(LetterFiles, AReadOnlyLetterRefusesEveryChange) {
    std::string content = vellumd::testing::make_temp_dir("letter-content");
    vellumd::testing::write_file(content + "/kept.txt", "kept");
    run_shell("mkdir " + content + "/folder");
    LetterFixture f(true, content);
    run_shell("rm -rf " + content);
    NEED_LETTER(f);
    auto mount = f.mount();
    ASSERT_TRUE(mount);
    std::string d = letter_path(f);
    std::ifstream kept(d + "/kept.txt");
    std::string text((std::istreambuf_iterator<char>(kept)), {});
    EXPECT_EQ(text, "kept");
    struct Change {
        const char* what;
        std::function<int()> run;
    };
    std::vector<Change> changes = {
        {"create", [&] { return ::open((d + "/new").c_str(), O_WRONLY | O_CREAT, 0644); }},
        {"write", [&] { return ::open((d + "/kept.txt").c_str(), O_WRONLY); }},
        {"mkdir", [&] { return ::mkdir((d + "/dir").c_str(), 0755); }},
        {"unlink", [&] { return ::unlink((d + "/kept.txt").c_str()); }},
        {"rmdir", [&] { return ::rmdir((d + "/folder").c_str()); }},
        {"rename", [&] { return ::rename((d + "/kept.txt").c_str(), (d + "/moved").c_str()); }},
        {"truncate", [&] { return ::truncate((d + "/kept.txt").c_str(), 1); }},
        {"chmod", [&] { return ::chmod((d + "/folder").c_str(), 0500); }},
        {"utimes", [&] { return ::utimensat(AT_FDCWD, (d + "/folder").c_str(), nullptr, 0); }},
    };
    for (auto& change : changes) {
        errno = 0;
        EXPECT_LT(change.run(), 0) << change.what;
        EXPECT_EQ(errno, EROFS) << change.what;
    }
    EXPECT_EQ(f.guest_read("kept.txt"), "kept");
    EXPECT_EQ(f.guest_stat("new"), 2u);
}

}  // namespace
}  // namespace letters::testing
