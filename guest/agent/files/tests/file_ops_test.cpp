// File operations of the real agent on ext4, xfs and btrfs images, the host share, and escapes.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include "agent_harness.hpp"
#include "qvproto/guest_frame.hpp"

namespace vellumd::testing {
namespace {

using qvproto::GuestOp;
// The client's call, call_raw and send_frame are given the operation as a 16-bit number, so the
// tests name the enum value and convert it here.
constexpr auto op(GuestOp o) { return static_cast<std::uint16_t>(o); }
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Hashes on the test's side with OpenSSL, so the digest the agent returns is compared with one the
// agent had no part in. The result is 64 lower-case hex digits.
std::string sha256_hex(const std::string& data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    // Two digits for each of 32 bytes and one terminator. Each snprintf writes its two digits and
    // a NUL, the next one overwrites that NUL, and the last NUL lands in hex[64].
    char hex[65];
    for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

// Images and one agent serving them, made once for the whole program.
struct Served {
    std::unique_ptr<FsImage> ext4, xfs, btrfs;
    std::string share, unmounted;
    // Stays null when an image could not be made; ready() rests on this alone.
    std::unique_ptr<AgentProcess> agent;

    // Builds the file systems first and starts the agent last, so everything it is to serve is in
    // place when it starts. Any failed image ends the constructor early, with the object still
    // valid to destroy.
    Served() {
        ext4 = std::make_unique<FsImage>("ext4", 32);
        xfs = std::make_unique<FsImage>("xfs", 300);
        btrfs = std::make_unique<FsImage>("btrfs", 128);
        share = make_temp_dir("share");
        unmounted = make_temp_dir("plain");
        // Leaving without an agent makes the suites skip instead of fail on a machine that cannot
        // make or mount one of these file systems.
        if (!ext4->ok() || !xfs->ok() || !btrfs->ok()) return;
        std::string nested = ext4->mount_point() + "/nested";
        ::mkdir(nested.c_str(), 0755);
        // A second file system inside the ext4 volume. ServedPaths uses it to show that neither a
        // read nor a recursive delete crosses a mount, and later compares the text of f, so this
        // content and that test must agree.
        run_shell("mount -t tmpfs tmpfs '" + nested + "' && echo inner > '" + nested + "/f'");
        AgentOptions options;
        // Each pair is a host directory and the path under which the agent serves it. The last
        // parts d1, x1 and b1 are the suite's parameters, and host_dir() maps them back to the
        // host side.
        options.binds = {{ext4->mount_point(), "/run/kestrelvane/vol/d1"},
                         {xfs->mount_point(), "/run/kestrelvane/vol/x1"},
                         {btrfs->mount_point(), "/run/kestrelvane/vol/b1"},
                         {share, "/run/kestrelvane/host-share"}};
        // Gives the agent a folder among the volumes that holds a file but has no volume mounted
        // on it. Requests below it must be refused with ENOTCONN, even for the file that is really
        // there.
        options.run_files = {{"/run/kestrelvane/vol/empty/.keep", ""}};
        agent = std::make_unique<AgentProcess>(options);
    }
    // The order matters: the agent goes first, as it serves these directories, then the tmpfs
    // inside ext4. The images are destroyed only after this body, and a file system still mounted
    // below ext4 would keep it busy.
    ~Served() {
        agent.reset();
        // The constructor may have stopped before the nested mount was made, so the image is
        // checked first and the complaint of umount is dropped.
        if (ext4 && ext4->ok()) run_shell("umount '" + ext4->mount_point() + "/nested' 2>/dev/null");
        run_shell("rm -rf '" + share + "' '" + unmounted + "'");
    }
    bool ready() const { return agent != nullptr; }
    // Gives the host side of a volume's root. Every name other than d1 and x1 falls through to
    // btrfs, so a new volume needs its own line here, or its tests would look at the wrong disk.
    std::string host_dir(const std::string& volume) const {
        if (volume == "d1") return ext4->mount_point();
        if (volume == "x1") return xfs->mount_point();
        return btrfs->mount_point();
    }
};

// Null until the first test that needs it. ServedEnvironment sets it back to null after deleting,
// so a later get_served() would build a new set instead of using a dead one.
Served* served = nullptr;

// Ties the shared object's end to the end of the test run. GoogleTest calls TearDown after the
// last test, also when tests failed; if no test built the object, deleting null does nothing.
class ServedEnvironment : public ::testing::Environment {
public:
    void TearDown() override {
        delete served;
        served = nullptr;
    }
};
// Registered while globals are set up, before the tests run. GoogleTest owns the environment and
// deletes it, so nothing here may; the variable exists only to make the call happen.
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new ServedEnvironment);

// Builds on first use, so a run whose tests are all skipped makes no images. A set that failed to
// build is kept and not tried again: each later test finds ready() false and skips too. There is
// no lock, so call it from the test thread only.
Served& get_served() {
    if (served == nullptr) served = new Served();
    return *served;
}

// Runs each test once for a volume name. A test acts through the agent with guest_ paths and
// checks, or prepares, the same files directly with host_ paths, so the agent's replies are not
// the only evidence of what it did.
class FileOps : public ::testing::TestWithParam<std::string> {
protected:
    // Asks whether the agent can run here before touching get_served(), which would otherwise make
    // and mount images for nothing. A skip in SetUp keeps the test body from running, so the
    // bodies can rely on all the members being set.
    void SetUp() override {
        std::string reason = agent_skip_reason();
        if (!reason.empty()) GTEST_SKIP() << reason;
        if (!get_served().ready()) GTEST_SKIP() << "could not make the test file systems";
        volume_ = GetParam();
        host_ = get_served().host_dir(volume_);
        guest_ = "/run/kestrelvane/vol/" + volume_;
        // Both paths are still the volume's root here and gain "/t" just below. Tests share one
        // mounted volume, so the folder is emptied before each of them; for d1 the guest path ends
        // up as /run/kestrelvane/vol/d1/t.
        run_shell("rm -rf '" + host_ + "/t' && mkdir '" + host_ + "/t'");
        host_ += "/t";
        guest_ += "/t";
    }
    // Connects on first use and then keeps that one connection for the rest of the test, so
    // consecutive requests share whatever the agent remembers about it. Tests that need a
    // connection without a past, or with a socket timeout, make their own.
    GuestClient& client() {
        if (!client_) client_ = std::make_unique<GuestClient>(get_served().agent->connect());
        return *client_;
    }
    Reply call(GuestOp o, const Pairs& pairs) { return client().call(op(o), pairs); }
    // Sends a write as the agent expects it: the encoded keys, a blank line, then the payload
    // bytes as they are. The payload is not escaped and may itself contain blank lines.
    Reply write(const std::string& path, const std::string& payload, const Pairs& extra = {}) {
        Pairs pairs = {{"path", path}};
        pairs.insert(pairs.end(), extra.begin(), extra.end());
        return client().call_raw(op(GuestOp::writeFile), encode_form(pairs) + "\n\n" + payload);
    }
    // The volume's name, and its test folder as the host and as the agent see it. Use the name,
    // not guest_, to address the volume's root.
    std::string volume_, host_, guest_;
    // GoogleTest makes a new fixture object for each test, so the connection is closed with it and
    // no test inherits another's.
    std::unique_ptr<GuestClient> client_;
};

TEST_P(FileOps, WriteReadAndHash) {
    // The payload has a blank line of its own. Only the first one in the request may end the keys;
    // splitting at a later one would lose the first part of the file.
    std::string payload = "line one\n\nline two after a blank line";
    Reply w = write(guest_ + "/new/deep/a.txt", payload);
    ASSERT_EQ(w.status, 0u) << w.message();
    EXPECT_EQ(w.form()["message"], "file written");
    EXPECT_EQ(w.form()["last_output"],
              "wrote " + std::to_string(payload.size()) + " bytes to " + guest_ + "/new/deep/a.txt at offset 0");
    EXPECT_EQ(read_file(host_ + "/new/deep/a.txt"), payload);
    // The write had to make two folders on the way. They get 0755 and the file 0644, whatever
    // umask the agent was started with.
    struct stat st {};
    ASSERT_EQ(::stat((host_ + "/new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(::stat((host_ + "/new/deep/a.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // The first line is "line one": offset 5 is the "o", and three bytes from there are "one".
    Reply r = call(GuestOp::readFile, {{"path", guest_ + "/new/deep/a.txt"}, {"offset", "5"}, {"length", "3"}});
    ASSERT_EQ(r.status, 0u);
    EXPECT_EQ(r.flags, 2u);
    EXPECT_EQ(r.body, "one");
    // Starting past the end of the file yields no bytes; the offset is not pulled back to the end
    // or the start.
    EXPECT_EQ(call(GuestOp::readFile, {{"path", guest_ + "/new/deep/a.txt"}, {"offset", "999"}, {"length", "3"}}).body,
              "");
    // A number followed by letters counts as no length at all. It must not be read as 12.
    EXPECT_EQ(call(GuestOp::readFile, {{"path", guest_ + "/new/deep/a.txt"}, {"length", "12abc"}}).message(),
              "read_file requires positive length");

    // Bytes that tell every place apart: a whole piece from inside a page, and the end of the file.
    std::string big(2 * 1048576 + 10, '\0');
    // The product is computed in 64 bits, as i is a size_t, and the cast keeps eight bits of the
    // shifted result.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
    write_file(host_ + "/big", big);
    // One reply carries at most 1 MiB, however much is asked for. The caller has to ask again from
    // the next offset for the rest.
    EXPECT_EQ(call(GuestOp::readFile, {{"path", guest_ + "/big"}, {"length", "5000000"}}).body, big.substr(0, 1048576));
    // Offset 4097 is one byte into the second 4096-byte page and still has a full 1 MiB after it.
    // The other offset leaves only 1000 bytes, so the reply must be that short tail; substr cuts
    // the expected text the same way.
    for (std::size_t offset : {std::size_t{4097}, big.size() - 1000}) {
        Reply piece = call(GuestOp::readFile,
                           {{"path", guest_ + "/big"}, {"offset", std::to_string(offset)}, {"length", "1048576"}});
        ASSERT_EQ(piece.status, 0u) << piece.message();
        // Compared inside EXPECT_TRUE so that a mismatch prints the offset and not two strings of
        // up to 1 MiB each.
        EXPECT_TRUE(piece.body == big.substr(offset, 1048576)) << offset;
    }
    // Without a length the hash runs to the end of the file. The 1 MiB limit of a read does not
    // apply, and the byte count shows it.
    auto h = call(GuestOp::hashFile, {{"path", guest_ + "/big"}}).form();
    EXPECT_EQ(h["digest"], sha256_hex(big));
    EXPECT_EQ(h["bytes"], std::to_string(big.size()));
    EXPECT_EQ(h["algorithm"], "sha256");

    write_file(host_ + "/fifty", std::string(50, 'f'));
    // The range is cut at the end of the file: 50 bytes less the offset of 10 leaves 40, though
    // 100 were asked for. The count tells the caller how much was really hashed.
    auto ranged = call(GuestOp::hashFile, {{"path", guest_ + "/fifty"}, {"offset", "10"}, {"length", "100"}}).form();
    EXPECT_EQ(ranged["bytes"], "40");
    EXPECT_EQ(ranged["digest"], sha256_hex(std::string(40, 'f')));
    // For a hash a negative offset counts as the start, so all 50 bytes are covered. A write with
    // a negative offset is refused instead.
    auto negative = call(GuestOp::hashFile, {{"path", guest_ + "/fifty"}, {"offset", "-3"}}).form();
    EXPECT_EQ(negative["bytes"], "50");
    write_file(host_ + "/empty", "");
    // An empty file is no error; it has the digest of no bytes.
    EXPECT_EQ(call(GuestOp::hashFile, {{"path", guest_ + "/empty"}}).form()["digest"], sha256_hex(""));
}

// A brief request's success reply is its message and path alone; its failure still says why, and
// the next request without the flag gets the status key set again.
TEST_P(FileOps, ABriefRequestIsAnsweredWithoutTheStatusKeySet) {
    const std::string file = guest_ + "/brief.txt";
    const std::uint32_t brief = qvproto::kGuestFlagBrief;
    struct Case {
        const char* what;
        GuestOp operation;
        std::string body;
        std::uint32_t flags;
        const char* message;
    };
    // The order is part of the test: the first case makes the 11-byte file that truncate cuts to 5
    // and flush then syncs. The exclusive case uses a name of its own, so it does not meet that
    // file.
    const Case cases[] = {
        {"write", GuestOp::writeFile, encode_form({{"path", file}}) + "\n\nsmall file\n",
         qvproto::kGuestFlagRaw | brief, "file written"},
        {"exclusive create", GuestOp::writeFile,
         encode_form({{"exclusive", "1"}, {"path", guest_ + "/brief-new.txt"}}) + "\n\n", qvproto::kGuestFlagRaw | brief,
         "file written"},
        {"truncate", GuestOp::truncateFile, encode_form({{"path", file}, {"size", "5"}}), qvproto::kGuestFlagForm | brief,
         "file truncated"},
        {"flush", GuestOp::setItemMeta, encode_form({{"path", file}, {"sync", "1"}}), qvproto::kGuestFlagForm | brief,
         "item synced"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reply reply = client().call_raw(op(c.operation), c.body, c.flags);
        ASSERT_EQ(reply.status, 0u) << reply.message();
        auto form = reply.form();
        EXPECT_EQ(form["message"], c.message);
        EXPECT_EQ(form.count("path"), 1u);
        // Two keys in all, so any further key in a brief reply fails here, whatever its name.
        EXPECT_EQ(form.size(), 2u) << reply.body;
        // The same request without the flag, on the same connection: the whole reply.
        Reply full = client().call_raw(op(c.operation), c.body, c.flags & ~brief);
        // The brief request has just made the file, so repeating the exclusive create must find
        // the name taken. That refusal is expected and has no success reply to check.
        if (c.operation == GuestOp::writeFile && full.status == EEXIST) continue;
        ASSERT_EQ(full.status, 0u) << full.message();
        EXPECT_EQ(full.form().count("last_output"), 1u) << full.body;
        EXPECT_EQ(full.form().count("prepared"), 1u);
    }
    // Both writes ran before both truncates, so the five bytes left of "small file" are the final
    // content.
    EXPECT_EQ(read_file(host_ + "/brief.txt"), "small");
    // The file exists from the cases above, so this create must fail. The brief flag shortens only
    // success: the message and the reason key still come.
    Reply taken = client().call_raw(op(GuestOp::writeFile),
                                    encode_form({{"exclusive", "1"}, {"path", file}}) + "\n\n",
                                    qvproto::kGuestFlagRaw | brief);
    EXPECT_EQ(taken.status, static_cast<std::uint32_t>(EEXIST));
    EXPECT_NE(taken.message(), "");
    EXPECT_EQ(taken.form()["reason"], "itemExists");
}

TEST_P(FileOps, WriteOffsetsAndTruncation) {
    write_file(host_ + "/f", std::string(8192, 'a'));
    // truncate has no effect with an offset other than 0: two bytes change in the middle, and the
    // 4094 after them stay. Cutting the file there would leave 4098 bytes.
    ASSERT_EQ(write(guest_ + "/f", "BB", {{"offset", "4096"}, {"truncate", "1"}}).status, 0u);
    std::string after = read_file(host_ + "/f");
    EXPECT_EQ(after.size(), 8192u);
    EXPECT_EQ(after.substr(4096, 2), "BB");
    // From offset 0 the same key does empty the file, also when the payload has no bytes to write.
    ASSERT_EQ(write(guest_ + "/f", "", {{"truncate", "1"}}).status, 0u);
    EXPECT_EQ(read_file(host_ + "/f"), "");
    // The body starts with the separator, so the keys are empty and "path=x" is payload. It must
    // not be taken for the missing path.
    EXPECT_EQ(client().call_raw(op(GuestOp::writeFile), "\n\npath=x").message(), "write_file requires path");
    EXPECT_EQ(client().call_raw(op(GuestOp::writeFile), "path=x").message(),
              "write_file requires metadata and payload separator");
    EXPECT_EQ(write(guest_ + "/f", "x", {{"offset", "-1"}}).status, EINVAL);

    // The file is empty at this point, since the refused write above added nothing. Growing it
    // fills the new range with zero bytes.
    Reply t = call(GuestOp::truncateFile, {{"path", guest_ + "/f"}, {"size", "100"}});
    ASSERT_EQ(t.status, 0u);
    EXPECT_EQ(read_file(host_ + "/f"), std::string(100, '\0'));
    // Truncate opens an existing file and never makes one, unlike a write.
    Reply missing = call(GuestOp::truncateFile, {{"path", guest_ + "/missing"}, {"size", "1"}});
    EXPECT_EQ(missing.status, ENOENT);
    EXPECT_EQ(missing.message(), "open " + guest_ + "/missing failed: No such file or directory");
    // A missing size is refused and not read as 0, which would empty the file.
    EXPECT_EQ(call(GuestOp::truncateFile, {{"path", guest_ + "/f"}}).message(), "truncate_file requires path and size");
}

// parents=0 makes no folder: a missing one (or a file in its place) fails the write, and nothing
// is left behind; in a folder that is there it writes as always.
TEST_P(FileOps, AWriteWithoutParentsMakesNoFolder) {
    write_file(host_ + "/plain", "p");
    struct Case {
        std::string path;
        std::uint32_t status;
    };
    // The first two paths lack one and two folders. In the third a regular file stands where the
    // folder should be, which the kernel reports as ENOTDIR and not ENOENT.
    for (const Case& c : {Case{"/gone/f", ENOENT}, Case{"/gone/deeper/f", ENOENT}, Case{"/plain/f", ENOTDIR}}) {
        Reply w = write(guest_ + c.path, "data", {{"parents", "0"}});
        EXPECT_EQ(w.status, c.status) << c.path;
        EXPECT_EQ(w.message(), "open " + guest_ + c.path + " failed: " + std::strerror(static_cast<int>(c.status)));
    }
    struct stat st {};
    // One check covers both missing paths, as each of them would have had to make /gone first.
    EXPECT_NE(::stat((host_ + "/gone").c_str(), &st), 0);
    Reply made = write(guest_ + "/f", "data", {{"parents", "0"}});
    ASSERT_EQ(made.status, 0u) << made.message();
    EXPECT_EQ(read_file(host_ + "/f"), "data");
}

TEST_P(FileOps, CreateMoveAndDelete) {
    EXPECT_EQ(call(GuestOp::createDirectory, {{"path", guest_ + "/a/b/c"}}).status, 0u);
    EXPECT_TRUE(::access((host_ + "/a/b/c").c_str(), F_OK) == 0);
    // Creating a folder that already exists succeeds even without recursive, and so does naming
    // the volume's own root. Callers that need to know whether they made it use exclusive.
    EXPECT_EQ(call(GuestOp::createDirectory, {{"path", guest_ + "/a/b/c"}, {"recursive", "0"}}).status, 0u);
    EXPECT_EQ(call(GuestOp::createDirectory, {{"path", "/run/kestrelvane/vol/" + volume_}, {"recursive", "0"}}).status,
              0u);
    write_file(host_ + "/a/file", "data");
    // Neither z nor z/y exists, so a move makes the missing folders of its destination, as a write
    // does.
    Reply moved = call(GuestOp::moveItem, {{"source", guest_ + "/a/file"}, {"destination", guest_ + "/z/y/file2"}});
    ASSERT_EQ(moved.status, 0u) << moved.message();
    EXPECT_EQ(moved.form()["path"], guest_ + "/z/y/file2");
    EXPECT_EQ(read_file(host_ + "/z/y/file2"), "data");
    // The share is a different file system, so a rename cannot reach it. The agent hands EXDEV
    // back and does not copy, and the source must still be there afterwards.
    Reply cross = call(GuestOp::moveItem, {{"source", guest_ + "/z/y/file2"},
                                           {"destination", "/run/kestrelvane/host-share/file2"}});
    EXPECT_EQ(cross.status, EXDEV);
    EXPECT_TRUE(::access((host_ + "/z/y/file2").c_str(), F_OK) == 0);

    // The file was moved away, but b/c is still inside, so a plain delete must fail and leave the
    // tree for the recursive one below.
    Reply not_empty = call(GuestOp::deleteItem, {{"path", guest_ + "/a"}});
    EXPECT_EQ(not_empty.status, ENOTEMPTY);
    EXPECT_EQ(call(GuestOp::deleteItem, {{"path", guest_ + "/a"}, {"recursive", "1"}}).status, 0u);
    EXPECT_FALSE(::access((host_ + "/a").c_str(), F_OK) == 0);
    // A volume's root is refused as a target of delete; it is a mount point and not an item in the
    // volume.
    EXPECT_EQ(call(GuestOp::deleteItem, {{"path", "/run/kestrelvane/vol/" + volume_}}).status, EINVAL);
}

// exclusive=1 on a write, a folder's create or a move: a name that is taken (by a file or a folder)
// fails the request with 17 and the reason "itemExists" and keeps the item whole; a free name is
// made. Without it, the request acts on what is there, as it always has.
TEST_P(FileOps, AnExclusiveCreateOrMoveNeverTakesANameThatIsThere) {
    enum class Op { write, folder, move };
    enum class There { nothing, file, folder };
    const std::string old = "old bytes that must stay";
    int n = 0;
    // Three operations over three starting states, each exclusive and plain, make 18 cases. Each
    // uses a fresh name, n0 to n17, so no case sees what an earlier one left.
    for (Op o : {Op::write, Op::folder, Op::move}) {
        for (There there : {There::nothing, There::file, There::folder}) {
            for (bool exclusive : {true, false}) {
                const std::string name = "/n" + std::to_string(n++);
                // n was advanced just above, and the exclusive case comes first in each pair. So
                // exclusive creates run with recursive=0 and plain ones with recursive=1.
                const bool recursive = n % 2 == 0;
                SCOPED_TRACE("op " + std::to_string(static_cast<int>(o)) + " over " +
                             std::to_string(static_cast<int>(there)) + (exclusive ? " exclusive" : " plain"));
                if (there == There::file) write_file(host_ + name, old);
                if (there == There::folder) ::mkdir((host_ + name).c_str(), 0755);
                Pairs extra;
                if (exclusive) extra.emplace_back("exclusive", "1");
                Reply r;
                if (o == Op::write) {
                    // Keeps the write to the file alone; the test folder is already there.
                    extra.emplace_back("parents", "0");
                    r = write(guest_ + name, "NEW", extra);
                } else if (o == Op::folder) {
                    Pairs pairs{{"path", guest_ + name}, {"recursive", recursive ? "1" : "0"}};
                    pairs.insert(pairs.end(), extra.begin(), extra.end());
                    r = call(GuestOp::createDirectory, pairs);
                } else {
                    write_file(host_ + name + ".src", "moved");
                    Pairs pairs{{"source", guest_ + name + ".src"}, {"destination", guest_ + name}};
                    pairs.insert(pairs.end(), extra.begin(), extra.end());
                    r = call(GuestOp::moveItem, pairs);
                }
                struct stat st {};
                // lstat looks at the name itself and would not follow a link, so it tells what now
                // stands there.
                const bool there_now = ::lstat((host_ + name).c_str(), &st) == 0;
                if (there == There::nothing) {
                    ASSERT_EQ(r.status, 0u) << r.message();
                    ASSERT_TRUE(there_now);
                    // Only the folder operation may leave a directory at a free name; a write and
                    // a move leave a file.
                    EXPECT_EQ(S_ISDIR(st.st_mode), o == Op::folder);
                    continue;
                }
                if (exclusive) {
                    EXPECT_EQ(r.status, static_cast<std::uint32_t>(EEXIST)) << r.message();
                    EXPECT_EQ(r.form()["reason"], "itemExists");
                    ASSERT_TRUE(there_now);
                    EXPECT_EQ(S_ISDIR(st.st_mode), there == There::folder);
                    if (there == There::file) {
                        EXPECT_EQ(read_file(host_ + name), old);
                    }
                    // A refused move must leave both ends alone: the item at the destination,
                    // checked above, and the source.
                    if (o == Op::move) {
                        EXPECT_EQ(read_file(host_ + name + ".src"), "moved");
                    }
                    continue;
                }
                // The older form: what the kernel does with the name that is there.
                if (there == There::folder) {
                    // Creating a folder over a folder counts as done. Opening a directory for
                    // writing and renaming a file over one both end in EISDIR.
                    EXPECT_EQ(r.status, o == Op::folder ? 0u : static_cast<std::uint32_t>(EISDIR)) << r.message();
                } else if (o == Op::write) {
                    EXPECT_EQ(r.status, 0u);
                    // Without truncate the three new bytes replace the first three and the rest
                    // stays: "NEW bytes that must stay".
                    EXPECT_EQ(read_file(host_ + name), "NEW" + old.substr(3));
                } else if (o == Op::folder) {
                    EXPECT_EQ(r.status, 0u);
                } else {
                    EXPECT_EQ(r.status, 0u);
                    // A plain move replaces the file at the destination, as rename does.
                    EXPECT_EQ(read_file(host_ + name), "moved");
                }
            }
        }
    }
}

// The folder gets 4098 entries: n0 to n4096 and sub. That is two more than one page of details
// holds, so the first reply must stop and the second must continue without loss or repeat.
TEST_P(FileOps, ListingsAndItemStatus) {
    // Sizes tell the entries apart: each record must carry its own entry's status.
    for (int i = 0; i < 4097; ++i) write_file(host_ + "/n" + std::to_string(i), std::string(i % 97, 'x'));
    ::mkdir((host_ + "/sub").c_str(), 0755);
    // The target does not exist, so the link can be described only by reading the link itself.
    ASSERT_EQ(::symlink("target/elsewhere", (host_ + "/sub/ln").c_str()), 0);
    // The agent keeps DOS attributes and the creation time in this extended attribute as form
    // text. Only n1 gets one, so a value showing up on another entry means records were mixed up.
    std::string attrs = "attrs=33&btime=1700000000";
    ASSERT_EQ(::setxattr((host_ + "/n1").c_str(), "user.kestrelvane.dos", attrs.data(), attrs.size(), 0), 0);

    Reply first = call(GuestOp::listDirectoryDetailed, {{"path", guest_}});
    ASSERT_EQ(first.status, 0u);
    auto records = first.records();
    // 4096 entries and one closing record that says there is more and where to go on.
    ASSERT_EQ(records.size(), 4097u);
    EXPECT_EQ(records.back()["more"], "1");
    EXPECT_EQ(records.back()["next_offset"], "4096");
    // The plain listing is asked for the same number of entries, so that its comma-separated names
    // can be compared with the detailed page one for one.
    auto listed = call(GuestOp::listDirectory, {{"path", guest_}, {"limit", "4096"}}).form();
    std::vector<std::string> in_order;
    // Stops before the last record, which carries paging keys and no entry.
    for (std::size_t i = 0; i + 1 < records.size(); ++i) {
        auto& record = records[i];
        in_order.push_back(record["name"]);
        // The other names are "n" and a number, from which the expected size is worked out: n100
        // has 100 % 97 = 3 bytes. "sub" has no number, and std::stoi would throw on it.
        if (record["name"] == "sub") continue;
        EXPECT_EQ(record["size"], std::to_string(std::stoi(record["name"].substr(1)) % 97)) << record["name"];
        EXPECT_EQ(record["dos_attrs"], record["name"] == "n1" ? "33" : "") << record["name"];
    }
    std::string joined;
    for (const std::string& name : in_order) joined += (joined.empty() ? "" : ",") + name;
    EXPECT_EQ(joined, listed["entries"]);  // the folder's own order
    // Sent on the connection that read the first page, where the agent may go on from where it
    // stopped. The fresh connection below has to find the position from the offset alone.
    Reply second = call(GuestOp::listDirectoryDetailed, {{"path", guest_}, {"offset", "4096"}});
    auto rest = second.records();
    ASSERT_EQ(rest.size(), 2u);  // one entry left, no paging line
    EXPECT_EQ(rest.back().count("more"), 0u);
    // Paging from a fresh connection (no saved position) gives the same page.
    GuestClient other = get_served().agent->connect();
    auto fresh = other.call(op(GuestOp::listDirectoryDetailed), {{"path", guest_}, {"offset", "4096"}}).records();
    ASSERT_EQ(fresh.size(), 2u);
    EXPECT_EQ(fresh[0]["name"], rest[0]["name"]);
    EXPECT_EQ(fresh[1]["name"], rest[1]["name"]);

    auto names = call(GuestOp::listDirectory, {{"path", guest_}}).form();
    // 200 names is the default page of the plain listing, and count tells how many were returned,
    // not how many exist. A limit of 0 is raised to 1.
    EXPECT_EQ(names["count"], "200");
    EXPECT_EQ(call(GuestOp::listDirectory, {{"path", guest_}, {"limit", "0"}}).form()["count"], "1");
    EXPECT_EQ(call(GuestOp::listDirectory, {{"path", guest_ + "/sub"}}).form()["entries"], "ln");

    auto n1 = call(GuestOp::statItem, {{"path", guest_ + "/n1"}}).records();
    ASSERT_EQ(n1.size(), 1u);
    EXPECT_EQ(n1[0]["dos_attrs"], "33");
    EXPECT_EQ(n1[0]["btime"], "1700000000");
    EXPECT_EQ(n1[0]["type"], "regular");
    // The mode comes as octal digits without a leading zero, the same form in which setItemMeta
    // takes it.
    EXPECT_EQ(n1[0]["mode"], "644");
    auto ln = call(GuestOp::statItem, {{"path", guest_ + "/sub/ln"}}).records();
    EXPECT_EQ(ln[0]["type"], "symlink");
    EXPECT_EQ(ln[0]["link"], "target/elsewhere");
    // kind only separates directories from everything else, so a link is a "file" there; type is
    // the key that names it a link.
    EXPECT_EQ(ln[0]["kind"], "file");
    auto root = call(GuestOp::statItem, {{"path", "/run/kestrelvane/vol/" + volume_}}).records();
    // The root's name is the last part of the path it is served under.
    EXPECT_EQ(root[0]["name"], volume_);
    EXPECT_EQ(root[0]["kind"], "directory");
    auto slash = call(GuestOp::statItem, {{"path", guest_ + "/sub/"}}).records();
    // With a trailing slash the name comes back as the whole path that was sent, not as "sub".
    EXPECT_EQ(slash[0]["name"], guest_ + "/sub/");
    EXPECT_EQ(call(GuestOp::statItem, {{"path", guest_ + "/gone"}}).status, ENOENT);
}

// A large folder's names come alone, cheaply, in the directory's own order and pages; then the
// details of the entries the caller names, in its order, however long the list of names.
TEST_P(FileOps, NamesAloneThenTheDetailsOfNamedEntries) {
    // The long prefix makes 300 names add up to about 8300 characters when joined, well past the
    // 4096 the check below asks for.
    auto name_of = [](int i) { return "a-name-longer-than-most-" + std::to_string(i); };
    for (int i = 0; i < 300; ++i) write_file(host_ + "/" + name_of(i), std::string(i % 97, 'x'));
    ::mkdir((host_ + "/sub").c_str(), 0755);
    ASSERT_EQ(::symlink("n5", (host_ + "/ln").c_str()), 0);
    std::string attrs = "attrs=33";
    ASSERT_EQ(::setxattr((host_ + "/" + name_of(1)).c_str(), "user.kestrelvane.dos", attrs.data(), attrs.size(), 0),
              0);

    // 300 files, sub and ln make 302 entries: a full page of 200 with a paging record, then 102
    // without one.
    for (const char* offset : {"0", "200"}) {
        const Pairs page = {{"path", guest_}, {"limit", "200"}, {"offset", offset}};
        Pairs names_only = page;
        names_only.emplace_back("details", "0");
        auto detailed = call(GuestOp::listDirectoryDetailed, page).records();
        auto names = call(GuestOp::listDirectoryDetailed, names_only).records();
        ASSERT_EQ(names.size(), detailed.size()) << offset;
        const bool first_page = std::string(offset) == "0";
        EXPECT_EQ(names.back().count("more"), first_page ? 1u : 0u);
        if (first_page) {
            EXPECT_EQ(names.back()["next_offset"], "200");
        }
        for (std::size_t i = 0; i < names.size(); ++i) {
            // The paging record has no name or kind to compare.
            if (names[i].count("more") != 0) continue;
            EXPECT_EQ(names[i]["name"], detailed[i]["name"]);
            EXPECT_EQ(names[i]["kind"], detailed[i]["kind"]) << names[i]["name"];
            EXPECT_EQ(names[i].size(), 2u) << names[i]["name"];  // name and kind alone
        }
    }

    // Names past one form value's room, with some that name nothing here or leave the folder.
    std::vector<std::string> asked;
    // Asked for from 299 down to 0, so the records can match only if the agent keeps the caller's
    // order and not the folder's. Position i therefore holds file 299 - i, and the five other
    // names take positions 300 to 304.
    for (int i = 299; i >= 0; --i) asked.push_back(name_of(i));
    for (const char* other : {"sub", "ln", "gone", "..", "."}) asked.push_back(other);
    std::string joined;
    // A slash separates the names because it is the one printable character a file name cannot
    // contain, so no name needs extra quoting.
    for (const std::string& name : asked) joined += (joined.empty() ? "" : "/") + name;
    ASSERT_GT(joined.size(), 4096u);
    auto named = call(GuestOp::listDirectoryDetailed, {{"path", guest_}, {"names", joined}}).records();
    // Each name gets its record, also those that cannot be read, so a caller can match the reply
    // to its list by position.
    ASSERT_EQ(named.size(), asked.size());
    for (std::size_t i = 0; i < asked.size(); ++i) {
        EXPECT_EQ(named[i]["name"], asked[i]);
        EXPECT_EQ(named[i]["path"], guest_ + "/" + asked[i]);
    }
    // Position 0 is file 299, with 299 % 97 = 8 bytes. Position 298 is file 1, the only one with
    // the attribute.
    EXPECT_EQ(named[0]["size"], std::to_string(299 % 97));
    EXPECT_EQ(named[298]["dos_attrs"], "33");
    EXPECT_EQ(named[300]["kind"], "directory");
    EXPECT_EQ(named[301]["type"], "symlink");
    EXPECT_EQ(named[301]["link"], "n5");
    // The last three are "gone", ".." and ".". The dot names are answered like a missing entry, so
    // a list of names cannot describe the folder itself or its parent.
    for (std::size_t i = 302; i < asked.size(); ++i) {
        EXPECT_EQ(named[i]["type"], "unreadable") << asked[i];
        EXPECT_EQ(named[i]["error"], std::to_string(ENOENT)) << asked[i];
    }

    // Paged as a directory is: limit records, then where the next page starts.
    const std::string three = name_of(3) + "/" + name_of(2) + "/" + name_of(1);
    auto page = call(GuestOp::listDirectoryDetailed, {{"path", guest_}, {"names", three}, {"limit", "2"}}).records();
    ASSERT_EQ(page.size(), 3u);
    EXPECT_EQ(page[1]["name"], name_of(2));
    EXPECT_EQ(page[2]["next_offset"], "2");
    // The offset counts in the list of names and not in the folder: skipping two of the three
    // leaves the one asked for last.
    auto last = call(GuestOp::listDirectoryDetailed, {{"path", guest_}, {"names", three}, {"offset", "2"}}).records();
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0]["name"], name_of(1));
}

// Brief records carry what ordering by size or time needs, the same values as the whole records,
// page by page; nothing the whole record reads besides the status (attribute, link target).
TEST_P(FileOps, BriefRecordsHoldTheWholeRecordsSizesAndTimes) {
    for (int i = 0; i < 150; ++i) write_file(host_ + "/f" + std::to_string(i), std::string(i * 7 % 113, 'x'));
    ::mkdir((host_ + "/sub").c_str(), 0755);
    ASSERT_EQ(::symlink("f5", (host_ + "/ln").c_str()), 0);
    ASSERT_EQ(::mkfifo((host_ + "/pipe").c_str(), 0644), 0);
    // Names the records must escape.
    const std::vector<std::string> odd = {"a b&c=d", "100%+x", "\xc3\xa9t\xc3\xa9", "bad\xff\x01", "new\nline"};
    for (const std::string& name : odd) write_file(host_ + "/" + name, "odd");
    struct timeval old_times[2] = {{1500000000, 0}, {1500000000, 0}};
    ASSERT_EQ(::utimes((host_ + "/f3").c_str(), old_times), 0);
    // f1 gets a creation time that differs from its real times, so a brief record that used it for
    // mtime would not match.
    std::string attrs = "attrs=33&btime=1400000000";
    ASSERT_EQ(::setxattr((host_ + "/f1").c_str(), "user.kestrelvane.dos", attrs.data(), attrs.size(), 0), 0);

    std::map<std::string, std::map<std::string, std::string>> whole;
    for (auto& record : call(GuestOp::listDirectoryDetailed, {{"path", guest_}}).records()) whole[record["name"]] = record;
    // 150 files, sub, ln and pipe make 153, and the odd names come on top. Keyed by name, two
    // entries decoded to the same text would leave the map too small.
    ASSERT_EQ(whole.size(), 153u + odd.size());
    for (const std::string& name : odd) EXPECT_EQ(whole.count(name), 1u) << name;
    std::size_t seen = 0;
    // There are 158 entries, so the pages hold 100 and 58, and only the first ends with a paging
    // record.
    for (const char* offset : {"0", "100"}) {
        auto page = call(GuestOp::listDirectoryDetailed,
                         {{"path", guest_}, {"brief", "1"}, {"limit", "100"}, {"offset", offset}})
                        .records();
        for (auto& record : page) {
            if (record.count("more") != 0) {
                EXPECT_EQ(record["next_offset"], "100");
                continue;
            }
            ++seen;
            // Must come before the lookup below: operator[] would add an empty record for an
            // unknown name, and the comparison of seen with whole.size() at the end would no
            // longer mean anything.
            ASSERT_EQ(whole.count(record["name"]), 1u) << record["name"];
            const auto& full = whole[record["name"]];
            EXPECT_EQ(record.size(), 5u) << record["name"];  // name, kind, type, size, mtime
            for (const char* key : {"kind", "type", "size", "mtime"})
                EXPECT_EQ(record[key], full.at(key)) << record["name"] << " " << key;
        }
    }
    // Equal counts show that the two brief pages covered the folder.
    EXPECT_EQ(seen, whole.size());
    EXPECT_EQ(whole["f3"]["mtime"], "1500000000");
    EXPECT_EQ(whole["ln"]["type"], "symlink");
    EXPECT_EQ(whole["pipe"]["type"], "other");
    EXPECT_EQ(whole["sub"]["kind"], "directory");
}

TEST_P(FileOps, SetItemMeta) {
    write_file(host_ + "/m", "x");
    // The time may have a fraction: ".5" becomes 500000000 nanoseconds. The mode is read as octal,
    // so "600" gives 0600.
    ASSERT_EQ(call(GuestOp::setItemMeta, {{"path", guest_ + "/m"}, {"mtime", "1700000000.5"}, {"mode", "600"},
                                          {"btime", "1600000000"}, {"dos_attrs", "1"}})
                  .status,
              0u);
    struct stat st {};
    ASSERT_EQ(::stat((host_ + "/m").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 500000000);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Only dos_attrs is sent now. The creation time from the first request must survive, so the
    // agent has to merge the new key into the stored text and not write it anew.
    ASSERT_EQ(call(GuestOp::setItemMeta, {{"path", guest_ + "/m"}, {"dos_attrs", "32"}}).status, 0u);
    // An attribute's value has no terminator of its own. The zeroed buffer, read one byte short,
    // supplies it for the comparison below.
    char text[128] = {};
    ASSERT_GT(::getxattr((host_ + "/m").c_str(), "user.kestrelvane.dos", text, sizeof text - 1), 0);
    EXPECT_STREQ(text, "attrs=32&btime=1600000000");
    // A symbolic link gets its own times; its target keeps its mode.
    ASSERT_EQ(::symlink("m", (host_ + "/l").c_str()), 0);
    ASSERT_EQ(call(GuestOp::setItemMeta, {{"path", guest_ + "/l"}, {"mtime", "1000"}, {"mode", "777"}}).status, 0u);
    // lstat reads the link's own time, while stat on m below shows that 777 did not reach the
    // target, which still has the 0600 set at the start.
    ASSERT_EQ(::lstat((host_ + "/l").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000);
    ASSERT_EQ(::stat((host_ + "/m").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The volume's root takes times as well.
    ASSERT_EQ(call(GuestOp::setItemMeta, {{"path", "/run/kestrelvane/vol/" + volume_}, {"mtime", "1500000000"}}).status,
              0u);
    // host_dir() is used because host_ points to the test folder inside the volume, not to its
    // root.
    ASSERT_EQ(::stat(get_served().host_dir(volume_).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
}

// A flush through a drive letter is `sync=1`: it is answered once the item (or its volume) is on
// its disk, and changes nothing else it is sent with.
TEST_P(FileOps, SyncKeyFlushesInsteadOfChanging) {
    write_file(host_ + "/s", "x");
    struct stat before {};
    ASSERT_EQ(::stat((host_ + "/s").c_str(), &before), 0);
    struct Case {
        std::string path;
        std::vector<std::pair<std::string, std::string>> keys;
        std::uint32_t status;
        std::string message;
    } cases[] = {
        {guest_ + "/s", {{"mtime", "1000"}}, 0, "item synced"},
        {guest_, {{"volume", "1"}}, 0, "volume synced"},
        {guest_ + "/gone", {}, ENOENT, ""},
    };
    for (const auto& c : cases) {
        auto pairs = c.keys;
        // Path and sync go in front of each case's own keys. The first case also asks for an mtime
        // of 1000, which the flush must ignore.
        pairs.insert(pairs.begin(), {{"path", c.path}, {"sync", "1"}});
        Reply r = call(GuestOp::setItemMeta, pairs);
        EXPECT_EQ(r.status, c.status) << c.path;
        // Only the status is compared for the missing item.
        if (c.status == 0) {
            EXPECT_EQ(r.message(), c.message) << c.path;
        }
    }
    struct stat after {};
    ASSERT_EQ(::stat((host_ + "/s").c_str(), &after), 0);
    // The file was written just now, so a changed mtime would show as 1000 here.
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
}

// Numbers too long for 64 bits are capped or saturated, never wrapped.
TEST_P(FileOps, LongDigitStringsAreCapped) {
    write_file(host_ + "/f", "data");
    const std::string huge = "18446744073709551615";  // wraps to -1 in 64 bits
    // The offset must count as far past the end and give an empty reply. Wrapped to -1 it would no
    // longer be a position after the data.
    Reply far = call(GuestOp::readFile, {{"path", guest_ + "/f"}, {"offset", huge}, {"length", "4"}});
    EXPECT_EQ(far.status, 0u) << far.message();
    EXPECT_EQ(far.body, "");
    // As a length the same number means as much as there is: all four bytes. A wrapped, negative
    // length would hash something else or fail.
    auto hashed = call(GuestOp::hashFile, {{"path", guest_ + "/f"}, {"length", huge}}).form();
    EXPECT_EQ(hashed["bytes"], "4");
    EXPECT_EQ(hashed["digest"], sha256_hex("data"));
    // Times saturate: the file system keeps its latest (earliest) time.
    ASSERT_EQ(call(GuestOp::setItemMeta, {{"path", guest_ + "/f"}, {"mtime", huge}}).status, 0u);
    struct stat st {};
    ASSERT_EQ(::stat((host_ + "/f").c_str(), &st), 0);
    // The latest time differs between file systems, so the test asks only for one in the future,
    // and below for one before 1970. A wrapped value would be -1 in the first case and 1 in the
    // second, and both checks would catch it.
    EXPECT_GT(st.st_mtim.tv_sec, ::time(nullptr));
    ASSERT_EQ(call(GuestOp::setItemMeta, {{"path", guest_ + "/f"}, {"mtime", "-" + huge}}).status, 0u);
    ASSERT_EQ(::stat((host_ + "/f").c_str(), &st), 0);
    EXPECT_LT(st.st_mtim.tv_sec, 0);
}

// A pipe or device node is refused at once, never waited on; a directory keeps its own status.
TEST_P(FileOps, ReadsRefuseItemsThatAreNotRegularFiles) {
    ASSERT_EQ(::mkfifo((host_ + "/fifo").c_str(), 0644), 0) << std::strerror(errno);
    // Device 1, 3 is the null device on Linux. Reading it would succeed with no bytes, so only a
    // refusal shows that the agent looked at the type first.
    ASSERT_EQ(::mknod((host_ + "/null").c_str(), S_IFCHR | 0644, ::makedev(1, 3)), 0);
    ::mkdir((host_ + "/dir").c_str(), 0755);
    // Opening a pipe that has no writer can block forever. The five-second limit on this
    // connection turns an agent stuck there into a failed reply instead of a test run that never
    // ends.
    GuestClient c = get_served().agent->connect();
    timeval tv{5, 0};
    ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (const char* name : {"fifo", "null"}) {
        std::string path = guest_ + "/" + name;
        for (GuestOp o : {GuestOp::readFile, GuestOp::hashFile}) {
            Reply r = c.call(op(o), {{"path", path}, {"length", "16"}, {"timeout_ms", "1000"}});
            EXPECT_EQ(r.status, ENOENT) << name;
            // The status is the same as for a missing item, so the message is what tells the two
            // apart.
            EXPECT_EQ(r.message(), path + " is not a regular file") << name;
        }
    }
    EXPECT_EQ(c.call(op(GuestOp::readFile), {{"path", guest_ + "/dir"}, {"length", "16"}}).status, EISDIR);
    EXPECT_EQ(c.call(op(GuestOp::hashFile), {{"path", guest_ + "/dir"}}).status, EISDIR);
}

// A client may send its next reads before the replies arrive: each is answered, in order, also
// when one between them fails.
TEST_P(FileOps, ReadsSentAheadAreAnsweredInOrder) {
    write_file(host_ + "/ahead", "0123456789");
    ::mkdir((host_ + "/ahead-dir").c_str(), 0755);
    GuestClient c = get_served().agent->connect();
    timeval tv{5, 0};
    ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The first read takes "234" from the middle. The second names a folder and fails. The third
    // asks for nine bytes at 7, where only "789" is left.
    const Pairs requests[] = {{{"path", guest_ + "/ahead"}, {"offset", "2"}, {"length", "3"}},
                              {{"path", guest_ + "/ahead-dir"}, {"length", "3"}},
                              {{"path", guest_ + "/ahead"}, {"offset", "7"}, {"length", "9"}}};
    std::uint32_t id = 1;
    // All three go out before any reply is read, each with its own id from 1 up.
    for (const Pairs& pairs : requests) {
        ASSERT_TRUE(c.send_frame(op(GuestOp::readFile), encode_form(pairs), qvproto::kGuestFlagForm, id++));
    }
    Reply first, second, third;
    ASSERT_TRUE(c.read_reply(first));
    ASSERT_TRUE(c.read_reply(second));
    ASSERT_TRUE(c.read_reply(third));
    // The bodies differ, so a reply that came out of turn shows up here, and the failure in the
    // middle must not cost the third request its answer.
    EXPECT_EQ(first.status, 0u);
    EXPECT_EQ(first.body, "234");
    EXPECT_EQ(second.status, EISDIR);
    EXPECT_EQ(third.status, 0u);
    EXPECT_EQ(third.body, "789");
}

// A read file must not stay open behind its reply: the connection may say nothing more for a
// long time, and an open file keeps its volume from being unmounted.
TEST_P(FileOps, AFileReadIsNotKeptOpenAfterItsReply) {
    write_file(host_ + "/read-once", "contents");
    // Device and inode identify the file whatever path it was opened by; the agent's path for it
    // differs from the host's.
    struct stat file {};
    ASSERT_EQ(::stat((host_ + "/read-once").c_str(), &file), 0);
    // The connection stays open until the test ends, so a file closed only with its connection
    // would still be found below.
    GuestClient c = get_served().agent->connect();
    ASSERT_TRUE(c.send_frame(op(GuestOp::readFile), encode_form({{"path", guest_ + "/read-once"}, {"length", "8"}}),
                             qvproto::kGuestFlagForm, 1));
    Reply reply;
    ASSERT_TRUE(c.read_reply(reply));
    ASSERT_EQ(reply.body, "contents");
    // Goes through the agent's open descriptors in /proc. stat follows each entry to the open file
    // itself; one that closes in the meantime fails to stat and is passed over.
    auto held = [&] {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(
                 "/proc/" + std::to_string(get_served().agent->agent_pid()) + "/fd", ec)) {
            struct stat st {};
            if (::stat(entry.path().c_str(), &st) == 0 && st.st_dev == file.st_dev && st.st_ino == file.st_ino)
                return true;
        }
        return false;
    };
    EXPECT_FALSE(held());
}

// The function names each instance after its volume, as in Filesystems/FileOps.SetItemMeta/d1, so
// a failure tells which file system it happened on.
INSTANTIATE_TEST_SUITE_P(Filesystems, FileOps, ::testing::Values("d1", "x1", "b1"),
                         [](const auto& p) { return std::string(p.param); });

// A class of its own lets these tests reuse the fixture and run for d1 alone: they name that
// volume in their paths, and only it has the nested mount.
class ServedPaths : public FileOps {};

TEST_P(ServedPaths, NothingOutsideTheVolumeCanBeReached) {
    std::string root = get_served().host_dir("d1");
    // Builds one link for each way out: an absolute target, a relative one that climbs far above
    // the root, and one with a name the agent itself could use. The last link stays inside the
    // volume and must go on working.
    run_shell("cd '" + root + "' && rm -rf esc && mkdir -p esc/sub && echo inside > esc/sub/file.txt && "
              "ln -sfn /etc esc/etc-link && ln -sfn ../../../../../../.. esc/up && "
              "ln -sfn /etc/passwd esc/.kestrelvane-winmeta && ln -sfn sub/file.txt esc/rel-inside");
    std::string base = "/run/kestrelvane/vol/d1/esc";
    // EACCES stands for a path refused by its text, ENOTCONN for a well-formed one with no volume
    // behind it, and EXDEV for one stopped while it is opened. "sub/../sub/file.txt" would end
    // inside the volume but is still refused, because of its "..".
    struct Case {
        std::string path;
        std::uint32_t status;  // 0 = readable
    } cases[] = {
        {base + "/rel-inside", 0},
        {base + "/etc-link/passwd", EXDEV},
        {base + "/up/etc/passwd", EXDEV},
        {base + "/.kestrelvane-winmeta", EXDEV},
        {base + "/sub/../sub/file.txt", EACCES},
        {"/run/kestrelvane/vol/d1/../../../../etc/passwd", EACCES},
        {"/run/kestrelvane/vol/d1/nested/f", EXDEV},
        {"/run/kestrelvane/vol/", EACCES},
        {"/run/kestrelvane/vol/" + std::string(32, 'a') + "/x", EACCES},
        {"/run/kestrelvane/vol/d.1/x", EACCES},
        {"/run/kestrelvane/vol/nosuch/x", ENOTCONN},
        {"/run/kestrelvane/vol/empty/.keep", ENOTCONN},
        {"/etc/passwd", EACCES},
        {"/run/kestrelvane/export-source/x", ENOTCONN},
        {"/proc/fs/ntfs3/.x/label", EACCES},
        {"/proc/fs/ntfs3/sdb1/other", EACCES},
        {"relative/path", EINVAL},
    };
    for (const auto& c : cases) {
        Reply r = call(GuestOp::readFile, {{"path", c.path}, {"length", "100"}});
        if (c.status == 0) {
            EXPECT_EQ(r.status, 0u) << c.path << ": " << r.message();
            // The text proves that the inner link was followed to its target; status 0 alone would
            // not.
            EXPECT_EQ(r.body, "inside\n");
        } else if (c.status == EXDEV) {
            // The kernel names the refusal: EXDEV for a mount crossing, ELOOP or EXDEV for a way out.
            EXPECT_TRUE(r.status == EXDEV || r.status == ELOOP) << c.path << ": " << r.status << " " << r.message();
        } else {
            EXPECT_EQ(r.status, c.status) << c.path << ": " << r.message();
        }
    }
    EXPECT_EQ(call(GuestOp::readFile, {{"path", base + "/sub/../x"}, {"length", "1"}}).message(),
              base + "/sub/../x: \"..\" is not allowed");
    // The message names the folder with no volume and not the file asked for.
    EXPECT_EQ(call(GuestOp::readFile, {{"path", "/run/kestrelvane/vol/empty/x"}, {"length", "1"}}).message(),
              "/run/kestrelvane/vol/empty: no volume is mounted there");
    // Writing through a link never reaches its target; deleting the link removes the link only.
    EXPECT_NE(write(base + "/etc-link/kv-test", "x").status, 0u);
    EXPECT_NE(::access("/etc/kv-test", F_OK), 0);
    EXPECT_EQ(call(GuestOp::deleteItem, {{"path", base + "/etc-link"}}).status, 0u);
    EXPECT_EQ(::access("/etc/passwd", F_OK), 0);
    // A tree with another file system below it stops at the mount.
    Reply nested = call(GuestOp::deleteItem, {{"path", "/run/kestrelvane/vol/d1/nested"}, {"recursive", "1"}});
    EXPECT_NE(nested.status, 0u);
    // Read from the host after the refused delete: a delete that went into the mount before
    // failing would have removed this file.
    EXPECT_EQ(read_file(root + "/nested/f"), "inner\n");
}

// Reads through a link that another thread keeps switching between a folder inside the volume and
// /etc. If the agent checked the path first and opened it afterwards, the link could change in
// between; any success must therefore carry the inside text.
TEST_P(ServedPaths, SymlinkSwappedDuringUseNeverLeaks) {
    std::string root = get_served().host_dir("d1");
    run_shell("cd '" + root + "' && rm -rf swap && mkdir -p swap/real && echo inside > swap/real/passwd");
    std::atomic<bool> stop{false};
    // Each new link is made under another name and renamed over the old one. rename replaces in
    // one step, so after the first round flip always exists and points at one of the two targets.
    std::thread flipper([&] {
        std::string link = root + "/swap/flip", tmp = root + "/swap/flip.tmp";
        while (!stop.load()) {
            ::symlink("/etc", tmp.c_str());
            ::rename(tmp.c_str(), link.c_str());
            ::symlink("real", tmp.c_str());
            ::rename(tmp.c_str(), link.c_str());
        }
    });
    int inside = 0;
    for (int i = 0; i < 300; ++i) {
        Reply r = call(GuestOp::readFile, {{"path", "/run/kestrelvane/vol/d1/swap/flip/passwd"}, {"length", "4096"}});
        // A refusal is fine, as the link may point to /etc at that moment; only the content of a
        // success is judged. Use no ASSERT in this loop: it would return before the join, and
        // destroying a running thread ends the program.
        if (r.status == 0) {
            EXPECT_EQ(r.body, "inside\n");
            ++inside;
        }
    }
    stop = true;
    flipper.join();
    // Without at least one success the test would pass on refusals alone and show nothing about
    // the race.
    EXPECT_GT(inside, 0);
}

INSTANTIATE_TEST_SUITE_P(Ext4, ServedPaths, ::testing::Values("d1"),
                         [](const auto& p) { return std::string(p.param); });

// The share is one directory whatever the volume is, so a single instance is enough; d1 only
// satisfies the fixture's SetUp.
class HostShare : public FileOps {};

TEST_P(HostShare, ShareWorksUnderTheReadOnlyPolicy) {
    GuestClient& c = client();
    auto status = c.call(op(GuestOp::status)).form();
    EXPECT_EQ(status["host_share_target"], "/run/kestrelvane/host-share");
    // The folder r does not exist yet, so a write makes missing folders in the share as it does in
    // a volume.
    Reply w = write("/run/kestrelvane/host-share/r/out.bin", "result");
    ASSERT_EQ(w.status, 0u) << w.message();
    // The file appears in the host directory itself, as the share is bound and not copied.
    EXPECT_EQ(read_file(get_served().share + "/r/out.bin"), "result");
    EXPECT_EQ(call(GuestOp::moveItem, {{"source", "/run/kestrelvane/host-share/r/out.bin"},
                                       {"destination", "/run/kestrelvane/host-share/r/moved.bin"}})
                  .status,
              0u);
    // Already mounted: only recorded.
    Reply share = call(GuestOp::mountHostShare, {});
    EXPECT_EQ(share.status, 0u);
    EXPECT_EQ(share.form()["last_output"], "host share host-share mounted at /run/kestrelvane/host-share");
    // A hidden name, a place outside the agent's folder and a path two levels below the share are
    // all refused as targets, so a caller cannot choose freely where the share is mounted.
    for (const char* target : {"/run/kestrelvane/host-share/.hidden", "/tmp/x", "/run/kestrelvane/host-share/a/b"}) {
        EXPECT_EQ(call(GuestOp::mountHostShare, {{"target", target}}).status, EINVAL) << target;
    }
    // A tag of 65 characters is refused too, before anything is mounted.
    EXPECT_EQ(call(GuestOp::mountHostShare, {{"tag", std::string(65, 't')}}).status, EINVAL);
}

INSTANTIATE_TEST_SUITE_P(Share, HostShare, ::testing::Values("d1"),
                         [](const auto& p) { return std::string(p.param); });

// Starts its own agent on its own image, because the policy comes from a file given to the agent
// at its start; the shared agent must keep writing for the other tests.
TEST(ReadOnlyPolicy, RefusesVolumeChangesButNotTheShare) {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    FsImage image("ext4", 16);
    ASSERT_TRUE(image.ok());
    std::string share = make_temp_dir("roshare");
    write_file(image.mount_point() + "/f", "keep");
    {
        // The inner block ends the connection and then the agent, in that order, before the host's
        // files are read below.
        AgentOptions options;
        options.binds = {{image.mount_point(), "/run/kestrelvane/vol/r1"}, {share, "/run/kestrelvane/host-share"}};
        options.run_files = {{"/run/kestrelvane/policy-readonly", "readonly\n"}};
        AgentProcess agent(options);
        GuestClient c = agent.connect();
        std::string v = "/run/kestrelvane/vol/r1";
        Reply mk = c.call(op(GuestOp::createDirectory), {{"path", v + "/d"}});
        // Making a folder is refused in the words of a failed mkdir, while a write gets a message
        // that names the policy. The status is EROFS for both, so callers should go by that.
        EXPECT_EQ(mk.status, EROFS);
        EXPECT_EQ(mk.message(), "mkdir " + v + "/d failed: Read-only file system");
        Reply wr = c.call_raw(op(GuestOp::writeFile), "path=" + v + "/f\n\nx");
        EXPECT_EQ(wr.status, EROFS);
        EXPECT_EQ(wr.message(), "write_file refused: guest access policy is read-only");
        EXPECT_EQ(c.call(op(GuestOp::deleteItem), {{"path", v + "/f"}}).status, EROFS);
        EXPECT_EQ(c.call(op(GuestOp::truncateFile), {{"path", v + "/f"}, {"size", "0"}}).status, EROFS);
        EXPECT_EQ(c.call(op(GuestOp::setItemMeta), {{"path", v + "/f"}, {"mtime", "1"}}).status, EROFS);
        // A flush writes nothing of its own, so the policy lets it through.
        EXPECT_EQ(c.call(op(GuestOp::setItemMeta), {{"path", v + "/f"}, {"sync", "1"}}).status, 0u);
        EXPECT_EQ(c.call(op(GuestOp::moveItem), {{"source", v + "/f"}, {"destination", v + "/g"}}).status, EROFS);
        // Reading goes on as before, and the share stays writable, as the next request shows.
        EXPECT_EQ(c.call(op(GuestOp::readFile), {{"path", v + "/f"}, {"length", "4"}}).body, "keep");
        EXPECT_EQ(c.call_raw(op(GuestOp::writeFile), "path=/run/kestrelvane/host-share/ok\n\nyes").status, 0u);
        // Label writes through the ntfs3 driver file need a writable session on that volume.
        EXPECT_EQ(c.call_raw(op(GuestOp::writeFile), "path=/proc/fs/ntfs3/sdb1/label\n\nX").status, EROFS);
    }
    // Every refused request aimed at this file or its volume, so its old text shows that no
    // refusal came after a change was already made.
    EXPECT_EQ(read_file(image.mount_point() + "/f"), "keep");
    EXPECT_EQ(read_file(share + "/ok"), "yes");
    run_shell("rm -rf '" + share + "'");
}

// Lists the snapshots of the shared btrfs volume and checks that ext4 gives a clear failure. It
// talks to the shared agent without the FileOps fixture, so it repeats that fixture's skip checks.
TEST(Snapshots, ListsBtrfsSubvolumesAndFailsElsewhere) {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    Served& s = get_served();
    if (!s.ready()) GTEST_SKIP() << "could not make the test file systems";
    std::string root = s.btrfs->mount_point();
    // snap1 is a snapshot of vol1, so the reply must tell the two apart. Both are made in the
    // volume's root, which the other tests leave alone apart from their folder t.
    run_shell("btrfs -q subvolume create '" + root + "/vol1' >/dev/null && btrfs -q subvolume snapshot '" + root +
              "/vol1' '" + root + "/snap1' >/dev/null");
    GuestClient c = s.agent->connect();
    Reply r = c.call(op(GuestOp::listSnapshots), {{"path", "/run/kestrelvane/vol/b1"}});
    ASSERT_EQ(r.status, 0u) << r.message();
    auto records = r.records();
    int subvolumes = 0, snapshots = 0;
    for (auto& rec : records) {
        if (rec["kind"] == "subvolume") ++subvolumes;
        if (rec["kind"] == "snapshot") {
            ++snapshots;
            EXPECT_EQ(rec["path"], "snap1");
            EXPECT_FALSE(rec["otime"].empty());
            // 5 is the fixed id of the top-level subvolume in btrfs, in which snap1 was made.
            EXPECT_EQ(rec["top_level"], "5");
        }
    }
    EXPECT_EQ(subvolumes, 2);
    EXPECT_EQ(snapshots, 1);
    Reply ext = c.call(op(GuestOp::listSnapshots), {{"path", "/run/kestrelvane/vol/d1"}});
    EXPECT_NE(ext.status, 0u);
    // rfind with position 0 tests only whether the message starts with this text; what follows
    // comes from the failure itself and is left open.
    EXPECT_EQ(ext.message().rfind("btrfs subvolume list failed: ", 0), 0u);
    // The volume is shared, so both are removed again. Left in place, they would add records to
    // any later listing of it.
    run_shell("btrfs -q subvolume delete '" + root + "/snap1' '" + root + "/vol1' >/dev/null 2>&1");
}

}  // namespace
}  // namespace vellumd::testing
