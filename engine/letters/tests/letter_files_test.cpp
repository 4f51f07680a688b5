// Files through a mounted letter, as an ordinary user does them, checked in the guest.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <set>

#include "letter_fixture.hpp"
#include "qvproto/guest_frame.hpp"

namespace letters::testing {
namespace {

using vellumd::testing::run_shell;

// An empty relative path gives the drive's root without a trailing slash, so callers add "/"
// themselves before a name.
std::string letter_path(LetterFixture& f, const std::string& relative = "") {
    return f.drive_dir("D") + (relative.empty() ? "" : "/" + relative);
}

TEST(LetterFiles, AnOrdinaryUserCopiesATreeInAndOutByteEqual) {
    LetterFixture f;
    NEED_LETTER(f);
    auto mount = f.mount();
    ASSERT_TRUE(mount);
    // letter_path always asks for drive D, so the paths used below hold only if the mount was
    // given that letter.
    EXPECT_EQ(mount->letter(), "D:\\");
    std::string tree = f.scratch() + "/tree";
    // The tree has a large random file, a small one three folders down and an empty one. It is
    // made by the test process, so a+rX opens it to the ordinary user; the capital X adds execute
    // to folders without making plain files executable.
    ASSERT_EQ(run_shell("mkdir -p " + tree + "/a/b/c && head -c 3000000 /dev/urandom > " + tree + "/a/big.bin && "
                        "printf hello > " + tree + "/a/b/c/small.txt && : > " + tree + "/empty && "
                        "chmod -R a+rX " + tree),
              0);
    std::string drive = letter_path(f);
    // Both directions run as the ordinary user. The second cp reads back through the letter and
    // lands in user_dir()/tree, which is what the diff compares.
    ASSERT_EQ(LetterFixture::run_as(kAppUid, "cp -r " + tree + " " + drive + "/tree && cp -r " + drive + "/tree " + f.user_dir()),
              0);
    // diff -r also reports names present on one side only, so 0 means the same set of files with
    // the same bytes. The guest is then asked directly, because a round trip through the letter
    // alone would not show what reached the volume.
    EXPECT_EQ(run_shell("diff -r " + tree + " " + f.user_dir() + "/tree"), 0);
    EXPECT_EQ(f.guest_read("tree/a/b/c/small.txt"), "hello");
    std::map<std::string, std::string> big;
    ASSERT_EQ(f.guest_stat("tree/a/big.bin", &big), 0u);
    EXPECT_EQ(big["size"], "3000000");

    // Another user of the machine cannot reach the letter at all.
    EXPECT_NE(LetterFixture::run_as(65533, "ls " + drive + " >/dev/null 2>&1"), 0);
    // A full path is tried as well as the root, because a refused listing does not by itself prove
    // that a known name further down is refused.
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
    // The file is renamed first and its folder second, so moved/g.txt exists in the guest only if
    // both renames arrived and the folder took its content along.
    ASSERT_EQ(as_user("mv " + d + "/dir/f.txt " + d + "/dir/g.txt && mv " + d + "/dir " + d + "/moved"), 0);
    EXPECT_EQ(f.guest_read("moved/g.txt"), "0123456789");
    // guest_stat returns 0 for an item that exists and 2 for a name that is not there, so the old
    // folder name must be gone, not merely copied.
    EXPECT_EQ(f.guest_stat("dir"), 2u);
    ASSERT_EQ(as_user("truncate -s 4 " + d + "/moved/g.txt && rm " + d + "/gone"), 0);
    EXPECT_EQ(f.guest_read("moved/g.txt"), "0123");
    EXPECT_EQ(f.guest_stat("gone"), 2u);

    // READONLY is the write bits; the times set from the letter are the guest's times.
    ASSERT_EQ(as_user("chmod a-w " + d + "/moved/g.txt && touch -m -d '2001-02-03 04:05:06 UTC' " + d + "/moved"), 0);
    std::map<std::string, std::string> record;
    ASSERT_EQ(f.guest_stat("moved/g.txt", &record), 0u);
    // Only the last three characters are compared, so digits in front of the permission bits would
    // not matter. The record must hold a mode of at least three characters for this substr to
    // work.
    EXPECT_EQ(record["mode"].substr(record["mode"].size() - 3), "444");
    // The append has to run as the ordinary user, since root is not held back by missing write
    // bits. It must also leave no "y" behind, which the later read of the file confirms.
    EXPECT_NE(as_user("printf y >> " + d + "/moved/g.txt 2>/dev/null"), 0);
    ASSERT_EQ(f.guest_stat("moved", &record), 0u);
    // The part after the dot is a fraction of a second and is cut off. 981173106 is 2001-02-03
    // 04:05:06 UTC in seconds since 1970. The time was put on the folder, so later writes to g.txt
    // do not disturb it.
    EXPECT_EQ(record["mtime"].substr(0, record["mtime"].find('.')), "981173106");
    struct stat st {};
    ASSERT_EQ(::stat((d + "/moved").c_str(), &st), 0);
    // The same instant must come back through the letter, so the conversion is checked in both
    // directions.
    EXPECT_EQ(st.st_mtim.tv_sec, 981173106);
    ASSERT_EQ(as_user("chmod u+w " + d + "/moved/g.txt && printf y >> " + d + "/moved/g.txt"), 0);
    // "0123" plus one "y": the refused append added nothing, and the one made after u+w arrived
    // once.
    EXPECT_EQ(f.guest_read("moved/g.txt"), "0123y");

    // A folder that is not empty stays; an empty one goes.
    EXPECT_NE(as_user("rmdir " + d + "/moved 2>/dev/null"), 0);
    ASSERT_EQ(as_user("rm -r " + d + "/moved"), 0);
    EXPECT_EQ(f.guest_stat("moved"), 2u);
}

TEST(LetterFiles, NamesWindowsForbidsRoundTripThroughThePrivateUseArea) {
    LetterFixture f;
    NEED_LETTER(f);
    // These names are made in the guest before the mount, so the letter has to translate names it
    // did not create itself.
    f.guest_write("what?.txt", "q");
    f.guest_write("a<b>|c", "r");
    auto mount = f.mount();
    ASSERT_TRUE(mount);
    std::string d = letter_path(f);
    // '?' is U+F03F, '<' U+F03C, '>' U+F03E, '|' U+F07C in the names Windows sees.
    std::string question = "what\xEF\x80\xBF.txt";
    // The literal is split because a hex escape takes in every hex digit that follows: "\xBCb"
    // would be read as one oversized escape. The code points are U+F000 plus the character, so '|'
    // (0x7C) becomes U+F07C, in UTF-8 EF 81 BC.
    std::string angled = "a\xEF\x80\xBC" "b\xEF\x80\xBE\xEF\x81\xBC" "c";
    std::ifstream shown(d + "/" + question);
    // If the file did not open, the iterators yield an empty string and the comparison below
    // fails.
    std::string content((std::istreambuf_iterator<char>(shown)), {});
    EXPECT_EQ(content, "q");
    // This is the other direction: a name created through the letter with U+F03A must become ':'
    // in the guest. A plain ':' in a letter path would name a stream instead, as the overwrite
    // test below uses it.
    ASSERT_EQ(LetterFixture::run_as(kAppUid, "cp '" + d + "/" + angled + "' '" + d + "/copy\xEF\x80\xBA" "x'"), 0);
    EXPECT_EQ(f.guest_read("copy:x"), "r");
    // Writing to a file and not to a terminal makes ls print the name bytes as they are. On a
    // terminal it could show '?' for characters it cannot print, which would spoil the last check.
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
    // The side file must really exist, or the refusals below could simply mean that there was
    // nothing to find.
    ASSERT_EQ(f.guest_stat(".kestrelvane-winmeta"), 0u);
    mount = f.mount();
    ASSERT_TRUE(mount);
    // This copy is the baseline for the comparison at the end, so whatever happens after it must
    // leave the side file byte for byte the same.
    std::string side_file = f.guest_read(".kestrelvane-winmeta");
    // The spellings that go through "sub/.." need a real folder to pass through.
    ASSERT_EQ(::mkdir((d + "/sub").c_str(), 0755), 0);
    // Names shown through the private-use mapping: U+F02E is a ".", U+F000 a NUL byte.
    const std::string dot = "\xEF\x80\xAE", nul = "\xEF\x80\x80";
    // The list varies letter case, paths below the streams folder, a ".." the kernel resolves
    // itself, mapped dots and a mapped NUL at the end of a name. For example, "sub/" + dot + dot +
    // "/.kestrelvane-winmeta" names the side file only once the mapping is undone, so a comparison
    // of the raw name would miss it.
    std::vector<std::string> spellings = {".kestrelvane-winmeta", ".KESTRELVANE-WINMETA", ".Kestrelvane-Streams",
                                          ".kestrelvane-streams/x", "sub/../.kestrelvane-winmeta",
                                          dot + "/.kestrelvane-winmeta", dot + "/.kestrelvane-streams",
                                          "sub/" + dot + dot + "/.kestrelvane-winmeta",
                                          dot + "/" + dot + dot + "/.Kestrelvane-Streams/x",
                                          ".kestrelvane-winmeta" + nul, ".kestrelvane-streams" + nul + "/x"};
    for (const std::string& name : spellings) {
        struct stat st {};
        EXPECT_NE(::stat((d + "/" + name).c_str(), &st), 0) << name;
        // O_CREAT matters here: a reserved name must be refused even where no such item exists
        // yet, not created.
        int fd = ::open((d + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_LT(fd, 0) << name;
        if (fd >= 0) {
            // If an open does get through, the byte is written so that the final comparison also
            // shows whether the side file was damaged. The loop goes on, so every spelling is
            // reported.
            EXPECT_EQ(::write(fd, "x", 1), 1);
            ::close(fd);
        }
    }
    // Renaming onto the side file would replace it without ever opening it, so the plain,
    // mapped-dot and mapped-NUL targets are tried too. The source f exists, so a missing source
    // cannot explain the first refusal.
    EXPECT_NE(::rename((d + "/f").c_str(), (d + "/.kestrelvane-winmeta").c_str()), 0);
    EXPECT_NE(::rename((d + "/f").c_str(), (d + "/" + dot + "/.kestrelvane-winmeta").c_str()), 0);
    EXPECT_NE(::rename((d + "/f").c_str(), (d + "/.kestrelvane-winmeta" + nul).c_str()), 0);
    // Undone, each of these spellings is the root folder, the place where the side file lies. The
    // listing itself must succeed; only the reserved names must be absent.
    for (std::string folder : {std::string(), dot, "sub/" + dot + dot, dot + "/" + dot}) {
        // Without -a, ls would leave out names that begin with a dot and the check would pass for
        // the wrong reason.
        ASSERT_EQ(LetterFixture::run_as(kAppUid, "ls -a '" + d + "/" + folder + "' > " + f.user_dir() + "/listing"), 0)
            << folder;
        std::ifstream listing(f.user_dir() + "/listing");
        std::string names((std::istreambuf_iterator<char>(listing)), {});
        EXPECT_EQ(names.find("kestrelvane"), std::string::npos) << folder << ": " << names;
    }
    mount.reset();
    // The guest is asked after the letter is released, so a change written as late as the unmount
    // would count as well.
    EXPECT_EQ(f.guest_read(".kestrelvane-winmeta"), side_file);
}

// Opening with O_TRUNC is the Windows overwrite: nothing of the old content stays behind.
TEST(LetterFiles, OverwritesLeaveNothingOfTheOldContent) {
    LetterFixture f;
    NEED_LETTER(f);
    // The old content is 16 bytes, longer than every replacement, so a file that was written over
    // but not cut would still show its old tail.
    for (const char* name : {"redirected", "copied", "unpacked", "saved"}) f.guest_write(name, "0123456789abcdef");
    auto mount = f.mount();
    ASSERT_TRUE(mount);
    std::string d = letter_path(f);
    std::string u = f.user_dir();
    auto as_user = [&](const std::string& command) { return LetterFixture::run_as(kAppUid, command); };
    ASSERT_EQ(as_user("printf ab > " + d + "/redirected"), 0);
    ASSERT_EQ(as_user("printf xyz > " + u + "/copied && cp " + u + "/copied " + d + "/copied"), 0);
    ASSERT_EQ(as_user("mkdir " + u + "/tree && printf short > " + u + "/tree/unpacked && tar -cf " + u +
                      "/t.tar -C " + u + "/tree unpacked && tar -xf " + u + "/t.tar -C " + d),
              0);
    // Without O_CREAT the open works only on the existing file, so this has to be an overwrite and
    // cannot turn into a fresh create.
    int fd = ::open((d + "/saved").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "new", 3), 3);
    ::close(fd);
    // A named stream is overwritten the same way.
    ASSERT_EQ(as_user("printf 0123456789 > '" + d + "/redirected:notes' && printf cd > '" + d + "/redirected:notes'"),
              0);
    // This is read after the stream was written twice, so it also shows that overwriting a stream
    // leaves the file's main content alone.
    EXPECT_EQ(f.guest_read("redirected"), "ab");
    EXPECT_EQ(f.guest_read("copied"), "xyz");
    EXPECT_EQ(f.guest_read("unpacked"), "short");
    EXPECT_EQ(f.guest_read("saved"), "new");
    std::ifstream stream(d + "/redirected:notes");
    std::string notes((std::istreambuf_iterator<char>(stream)), {});
    // Ten bytes were replaced by two; a stream that was not cut would read "cd23456789".
    EXPECT_EQ(notes, "cd");
    struct stat st {};
    ASSERT_EQ(::stat((d + "/copied").c_str(), &st), 0);
    // The size seen through the letter must follow as well: 3, not the 16 bytes the file had
    // before.
    EXPECT_EQ(st.st_size, 3);
}

// Windows attributes and times set through the letter touch only the write bits of the mode.
TEST(LetterFiles, TimesAndTheReadOnlyFlagKeepTheOtherModeBits) {
    std::string content = vellumd::testing::make_temp_dir("letter-content");
    vellumd::testing::write_file(content + "/script", "#!/bin/sh\n");
    vellumd::testing::write_file(content + "/secret", "s");
    // The three modes differ on purpose: a lost execute bit shows on script, and access widened to
    // group or others shows on secret and private.
    ASSERT_EQ(run_shell("mkdir " + content + "/private && chmod 0755 " + content + "/script && chmod 0600 " +
                        content + "/secret && chmod 0700 " + content + "/private"),
              0);
    LetterFixture f(false, content);
    // The source folder is deleted as soon as the fixture is built, so the constructor must be
    // finished with it by the time it returns.
    run_shell("rm -rf " + content);
    NEED_LETTER(f);
    auto mount = f.mount();
    ASSERT_TRUE(mount);
    std::string d = letter_path(f);
    // A failed lookup gives "missing", which equals no mode, so it cannot pass for a match. Unlike
    // the earlier test, this one compares the whole mode string.
    auto mode_of = [&](const std::string& name) {
        std::map<std::string, std::string> record;
        return f.guest_stat(name, &record) == 0 ? record["mode"] : std::string("missing");
    };
    auto as_user = [&](const std::string& command) { return LetterFixture::run_as(kAppUid, command); };
    ASSERT_EQ(as_user("touch " + d + "/script " + d + "/private && touch -d '2001-01-01 UTC' " + d + "/secret"), 0);
    EXPECT_EQ(mode_of("script"), "755");
    EXPECT_EQ(mode_of("private"), "700");
    EXPECT_EQ(mode_of("secret"), "600");
    ASSERT_EQ(as_user("chmod a-w " + d + "/secret " + d + "/private"), 0);
    // Only the write bit goes: 600 becomes 400 and, below, 700 becomes 500. Read and execute bits
    // stay as they were.
    EXPECT_EQ(mode_of("secret"), "400");
    EXPECT_EQ(mode_of("private"), "500");
    // The owner may set times on a read-only file, and doing so must not bring the write bit back.
    ASSERT_EQ(as_user("touch " + d + "/secret"), 0);
    EXPECT_EQ(mode_of("secret"), "400");
    ASSERT_EQ(as_user("chmod u+w " + d + "/secret " + d + "/private"), 0);
    // u+w restores the owner's bit alone, 400 to 600. Giving write to everybody would make it 622.
    EXPECT_EQ(mode_of("secret"), "600");
    EXPECT_EQ(mode_of("private"), "700");
    ASSERT_EQ(as_user("printf '#!/bin/sh\\necho hi\\n' > " + d + "/script"), 0);
    // Overwriting replaces the content but not the item's mode, so the script stays executable.
    EXPECT_EQ(mode_of("script"), "755");
    EXPECT_EQ(f.guest_read("script"), "#!/bin/sh\necho hi\n");
}

// POSIX "remove while held, then make again": the new item is not the old one, and the old
// holder's last close deletes only what it held.
TEST(LetterFiles, AnItemRemovedWhileHeldIsGoneForNewOpens) {
    LetterFixture f;
    NEED_LETTER(f);
    f.guest_write("held", "old");
    f.guest_write("log", "old log");
    auto mount = f.mount();
    ASSERT_TRUE(mount);
    std::string d = letter_path(f);
    int old_fd = ::open((d + "/held").c_str(), O_RDONLY);
    ASSERT_GE(old_fd, 0);
    ASSERT_EQ(::unlink((d + "/held").c_str()), 0);
    struct stat st {};
    // errno is cleared first so that ENOENT can only come from this stat.
    errno = 0;
    EXPECT_NE(::stat((d + "/held").c_str(), &st), 0);
    EXPECT_EQ(errno, ENOENT);
    // O_EXCL makes the create fail if the name is still taken, so success proves the name was free
    // although the old item is still open.
    int new_fd = ::open((d + "/held").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(new_fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(new_fd, "new", 3), 3);
    ::close(new_fd);
    char buffer[8] = {};
    // Eight bytes are asked for and three come back, the full length of the old item. The buffer
    // starts as zeros, so the string built from it ends after them.
    EXPECT_EQ(::pread(old_fd, buffer, sizeof buffer, 0), 3);
    EXPECT_EQ(std::string(buffer), "old");
    ::close(old_fd);
    // The old descriptor was closed just before this. That close must delete the old item by
    // identity; a delete by name would hit the new file here.
    EXPECT_EQ(f.guest_read("held"), "new");

    // A log rotated over a name still held: the old holder's last close keeps the renamed file.
    int log_fd = ::open((d + "/log").c_str(), O_RDONLY);
    ASSERT_GE(log_fd, 0);
    ASSERT_EQ(::unlink((d + "/log").c_str()), 0);
    int next_fd = ::open((d + "/log.new").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(next_fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(next_fd, "new log", 7), 7);
    ::close(next_fd);
    // The rename puts a different item under the name whose former item is still held, so the last
    // close of log_fd meets a file that was not created under that name.
    ASSERT_EQ(::rename((d + "/log.new").c_str(), (d + "/log").c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(::pread(log_fd, buffer, sizeof buffer, 0), 7);
    EXPECT_EQ(std::string(buffer, 7), "old log");
    ::close(log_fd);
    EXPECT_EQ(f.guest_read("log"), "new log");
    EXPECT_EQ(f.guest_stat("log.new"), 2u);

    // The same for a folder held open while it is removed and made again.
    ASSERT_EQ(::mkdir((d + "/folder").c_str(), 0755), 0);
    DIR* held = ::opendir((d + "/folder").c_str());
    ASSERT_NE(held, nullptr);
    ASSERT_EQ(::rmdir((d + "/folder").c_str()), 0);
    // The name must be free for a new folder while held still keeps the removed one open.
    ASSERT_EQ(::mkdir((d + "/folder").c_str(), 0755), 0);
    ::closedir(held);
    EXPECT_EQ(f.guest_stat("folder"), 0u);
    mount.reset();
    // The three items are checked again once the letter is released, so a deletion put off until
    // the unmount would be noticed too.
    EXPECT_EQ(f.guest_read("held"), "new");
    EXPECT_EQ(f.guest_read("log"), "new log");
    EXPECT_EQ(f.guest_stat("folder"), 0u);
}

// What the kernel and the letter keep for a second (names, missing names, status, listings
// with their items' status) never hides a change made through the same letter.
TEST(LetterFiles, ChangesThroughTheLetterShowAtOnceThroughIt) {
    LetterFixture f;
    NEED_LETTER(f);
    f.guest_write("dir/a.txt", "first");
    f.guest_write("dir/gone.txt", "gone");
    auto mount = f.mount();
    ASSERT_TRUE(mount);
    std::string d = letter_path(f) + "/dir";
    // A file that does not open gives "<missing>", which keeps it apart from an empty file.
    auto read_all = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return in ? std::string((std::istreambuf_iterator<char>(in)), {}) : std::string("<missing>");
    };
    // A folder that cannot be opened gives an empty set, the same as an empty folder, so the
    // comparisons below expect at least one name.
    auto names = [](const std::string& dir) {
        std::set<std::string> found;
        if (DIR* listing = ::opendir(dir.c_str())) {
            while (dirent* entry = ::readdir(listing)) {
                if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
                    found.insert(entry->d_name);
                }
            }
            ::closedir(listing);
        }
        return found;
    };
    auto size_of = [](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1LL;
    };
    // Everything is looked at first, so every cache holds it.
    EXPECT_EQ(names(d), (std::set<std::string>{"a.txt", "gone.txt"}));
    EXPECT_EQ(read_all(d + "/a.txt"), "first");
    EXPECT_EQ(size_of(d + "/a.txt"), 5);
    // Names that do not exist are looked up as well, so that a remembered "not there" has to give
    // way when new.txt and sub are made.
    EXPECT_EQ(size_of(d + "/new.txt"), -1);
    EXPECT_EQ(size_of(d + "/sub"), -1);

    {
        // The inner scope closes the stream, which flushes it, before the file is read again. The
        // same holds for the other scoped writes below.
        std::ofstream out(d + "/a.txt", std::ios::binary | std::ios::trunc);
        out << "second, longer";
    }
    EXPECT_EQ(read_all(d + "/a.txt"), "second, longer");
    // The size moves from 5 to 14, so a status kept from the first look would show here.
    EXPECT_EQ(size_of(d + "/a.txt"), 14);
    {
        std::ofstream out(d + "/a.txt", std::ios::binary | std::ios::app);
        out << "!";
    }
    EXPECT_EQ(read_all(d + "/a.txt"), "second, longer!");
    ASSERT_EQ(::truncate((d + "/a.txt").c_str(), 6), 0);
    EXPECT_EQ(read_all(d + "/a.txt"), "second");

    {
        std::ofstream out(d + "/new.txt", std::ios::binary);
        out << "made";
    }
    ASSERT_EQ(::mkdir((d + "/sub").c_str(), 0755), 0);
    EXPECT_EQ(read_all(d + "/new.txt"), "made");
    EXPECT_EQ(names(d), (std::set<std::string>{"a.txt", "gone.txt", "new.txt", "sub"}));

    // A move between folders touches both listings: a.txt must vanish from dir and b.txt must
    // appear in sub, with the content and size it had.
    ASSERT_EQ(::rename((d + "/a.txt").c_str(), (d + "/sub/b.txt").c_str()), 0);
    ASSERT_EQ(::unlink((d + "/gone.txt").c_str()), 0);
    EXPECT_EQ(size_of(d + "/a.txt"), -1);
    EXPECT_EQ(read_all(d + "/gone.txt"), "<missing>");
    EXPECT_EQ(read_all(d + "/sub/b.txt"), "second");
    EXPECT_EQ(size_of(d + "/sub/b.txt"), 6);
    EXPECT_EQ(names(d), (std::set<std::string>{"new.txt", "sub"}));
    EXPECT_EQ(names(d + "/sub"), (std::set<std::string>{"b.txt"}));

    // A name removed and made again at once is the new item.
    ASSERT_EQ(::rename((d + "/new.txt").c_str(), (d + "/sub/b.txt").c_str()), 0);
    EXPECT_EQ(read_all(d + "/sub/b.txt"), "made");
    EXPECT_EQ(size_of(d + "/sub/b.txt"), 4);
    EXPECT_EQ(names(d), (std::set<std::string>{"sub"}));
    EXPECT_EQ(f.guest_read("dir/sub/b.txt"), "made");
}

// A create through the letter moves its folder's write time even while the letter still holds the
// folder's earlier status; writing into a file leaves the folder's time alone.
TEST(LetterFiles, ACreateMovesItsFoldersWriteTimeAtOnce) {
    std::string content = vellumd::testing::make_temp_dir("letter-content");
    run_shell("mkdir " + content + "/dir && touch -d @1000000000 " + content + "/dir");
    LetterFixture f(false, content);
    run_shell("rm -rf " + content);
    NEED_LETTER(f);
    auto mount = f.mount();
    ASSERT_TRUE(mount);
    std::string d = letter_path(f) + "/dir";
    auto mtime_of = [](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_mtime) : -1LL;
    };
    // This confirms the starting time and also makes the letter fetch the folder's status, so the
    // create below has an earlier one to overtake.
    ASSERT_EQ(mtime_of(d), 1000000000LL);
    // Taken before the create, it is the lower bound for the new time; the clock read after the
    // check is the upper one. All three are whole seconds.
    const long long before = ::time(nullptr);
    int fd = ::open((d + "/new").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, "made", 4), 4);
    ::close(fd);
    const long long moved = mtime_of(d);
    EXPECT_GE(moved, before);
    EXPECT_LE(moved, static_cast<long long>(::time(nullptr)));
    EXPECT_EQ(f.guest_read("dir/new"), "made");
    // The folder's own time as the guest has it, set far back: a write into the file keeps it.
    ASSERT_EQ(f.guest(qvproto::GuestOp::setItemMeta, {{"path", std::string(kVolumeRoot) + "/dir"}, {"mtime", "1000000000"}})
                  .status,
              0u);
    ::sleep(1);  // the letter's and the kernel's statuses of the folder age out
    ASSERT_EQ(mtime_of(d), 1000000000LL);
    // The open has no O_CREAT, so no name is added to the folder and its time has no reason to
    // move.
    fd = ::open((d + "/new").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, "!", 1), 1);
    ::close(fd);
    EXPECT_EQ(mtime_of(d), 1000000000LL);
    EXPECT_EQ(f.guest_read("dir/new"), "made!");
}

TEST(LetterFiles, AReadOnlyLetterRefusesEveryChange) {
    std::string content = vellumd::testing::make_temp_dir("letter-content");
    vellumd::testing::write_file(content + "/kept.txt", "kept");
    run_shell("mkdir " + content + "/folder");
    // The first argument makes the letter read-only, so the content has to be supplied up front.
    LetterFixture f(true, content);
    run_shell("rm -rf " + content);
    NEED_LETTER(f);
    auto mount = f.mount();
    ASSERT_TRUE(mount);
    std::string d = letter_path(f);
    std::ifstream kept(d + "/kept.txt");
    std::string text((std::istreambuf_iterator<char>(kept)), {});
    EXPECT_EQ(text, "kept");
    // run returns a negative number on failure, as the system calls do, and what labels the case
    // in a failure message. The lambdas refer to the local d, so they must not outlive this test.
    struct Change {
        const char* what;
        std::function<int()> run;
    };
    // Changes to existing items use kept.txt and folder, so a missing name cannot be the cause of
    // a refusal. The O_TRUNC case opens for reading only, yet it must be refused because
    // truncating is a change.
    std::vector<Change> changes = {
        {"create", [&] { return ::open((d + "/new").c_str(), O_WRONLY | O_CREAT, 0644); }},
        {"write", [&] { return ::open((d + "/kept.txt").c_str(), O_WRONLY); }},
        {"mkdir", [&] { return ::mkdir((d + "/dir").c_str(), 0755); }},
        {"unlink", [&] { return ::unlink((d + "/kept.txt").c_str()); }},
        {"rmdir", [&] { return ::rmdir((d + "/folder").c_str()); }},
        {"rename", [&] { return ::rename((d + "/kept.txt").c_str(), (d + "/moved").c_str()); }},
        {"truncate", [&] { return ::truncate((d + "/kept.txt").c_str(), 1); }},
        {"open with O_TRUNC", [&] { return ::open((d + "/kept.txt").c_str(), O_RDONLY | O_TRUNC); }},
        {"chmod", [&] { return ::chmod((d + "/folder").c_str(), 0500); }},
        {"utimes", [&] { return ::utimensat(AT_FDCWD, (d + "/folder").c_str(), nullptr, 0); }},
    };
    for (auto& change : changes) {
        // Without the reset, an EROFS left by the previous case could pass for this one's.
        errno = 0;
        EXPECT_LT(change.run(), 0) << change.what;
        EXPECT_EQ(errno, EROFS) << change.what;
    }
    // The guest is asked as well, since a call could return an error and still have changed
    // something.
    EXPECT_EQ(f.guest_read("kept.txt"), "kept");
    EXPECT_EQ(f.guest_stat("new"), 2u);
}

}  // namespace
}  // namespace letters::testing
