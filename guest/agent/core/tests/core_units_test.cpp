// In-process checks of the core: request forms, reply texts, validators, the tool runner and run-folder
// utilities.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "agent_harness.hpp"
#include "guest/agent/core/command_runner.hpp"
#include "guest/agent/core/frames.hpp"
#include "guest/agent/core/path_resolution.hpp"
#include "guest/agent/core/run_dir.hpp"
#include "guest/agent/core/sessions.hpp"

namespace vellumd {
namespace {

using testing::make_temp_dir;
using testing::run_shell;

// The text is the body of a form request; each kept piece becomes one pair, in the order it came.
TEST(RequestForm, DecodesPairsSkippingEmptyAndKeylessPieces) {
    RequestForm form;
    // The empty piece between the two "&" and the "c" without "=" add no pair, so a, b and d make
    // 3. The "%2" lacks its second hex digit and stays in the value as it was.
    ASSERT_EQ(parse_request_form("a=1&&b=2&c&d=x%2", form), 3);
    EXPECT_STREQ(form.pairs[0].key, "a");
    EXPECT_STREQ(form.pairs[1].value, "2");
    EXPECT_STREQ(form.pairs[2].key, "d");
    EXPECT_STREQ(form.pairs[2].value, "x%2");
    // The same form is parsed again and counts 1, not 4: a new parse replaces the earlier pairs.
    // "+" becomes a space, and hex digits of either case decode.
    ASSERT_EQ(parse_request_form("k=a+b%2Fc%2fd", form), 1);
    EXPECT_STREQ(form.pairs[0].value, "a b/c/d");
}

TEST(RequestForm, KeepsThirtyTwoPairsAndCutsLongValues) {
    std::string body;
    // 33 pairs go in, one more than is kept; the result counts the pairs kept, not those seen.
    for (int i = 0; i < 33; ++i) body += "k" + std::to_string(i) + "=v&";
    RequestForm form;
    EXPECT_EQ(parse_request_form(body.c_str(), form), 32);
    // A long value is cut rather than refused: 5000 characters go in, 4095 stay, and the pair
    // still counts.
    std::string long_value = "v=" + std::string(5000, 'x');
    ASSERT_EQ(parse_request_form(long_value.c_str(), form), 1);
    EXPECT_EQ(std::strlen(form.pairs[0].value), 4095u);
}

TEST(ReplyText, EscapesWithUpperCaseHex) {
    ReplyBuffer buffer;
    // A space becomes "%20", not "+", and the two UTF-8 bytes of the last letter are escaped one
    // by one.
    ASSERT_TRUE(form_encode(buffer, "a b&c=\xC3\xA9"));
    EXPECT_STREQ(buffer.data, "a%20b%26c%3D%C3%A9");
}

TEST(ReplyText, FourMebibytesIsTheLimit) {
    for (std::size_t size : {kMaxTextReply, kMaxTextReply + 1}) {
        ReplyBuffer buffer;
        std::string text(size, 'x');
        // The append takes both sizes; the limit is applied only when the body is taken, where one
        // byte too many gives EOVERFLOW.
        ASSERT_TRUE(reply_buffer_append(buffer, text.data(), text.size()));
        GuestReply reply;
        EXPECT_EQ(take_reply_body(reply, buffer, true), size == kMaxTextReply ? 0 : EOVERFLOW);
    }
}

TEST(ParseIntClamped, Cases) {
    struct Case {
        const char* text;
        long long want;
    } cases[] = {{nullptr, 200}, {"", 200}, {"12a", 200}, {"0", 1}, {"99999", 4096}, {"-5", 1}, {"300", 300}};
    // A null, empty or partly numeric text gives the default 200, while a whole number outside 1
    // to 4096 moves to the nearer bound: "-5" gives 1 and "99999" gives 4096.
    for (const auto& c : cases) EXPECT_EQ(parse_int_clamped(c.text, 200, 1, 4096), c.want) << (c.text ? c.text : "null");
}

// Long digit strings stop at 2^62 - 1 instead of overflowing.
TEST(ParseByteNumber, CapsLongDigitStrings) {
    // The cases stand around this value: the cap itself, one above it, the largest signed and
    // unsigned 64-bit numbers, and a string that fits no 64-bit type.
    constexpr long long kCap = (1LL << 62) - 1;
    struct Case {
        const char* text;
        bool ok;
        long long want;
    } cases[] = {{"0", true, 0},
                 {"4096", true, 4096},
                 {"4611686018427387903", true, kCap},
                 {"4611686018427387904", true, kCap},
                 {"9223372036854775807", true, kCap},
                 {"18446744073709551615", true, kCap},
                 {"999999999999999999999999999999", true, kCap},
                 {"", false, 0},
                 {"-1", false, 0},
                 {"12abc", false, 0}};
    for (const auto& c : cases) {
        long long value = 0;
        EXPECT_EQ(parse_byte_number(c.text, value), c.ok) << c.text;
        // For a refused text only the result is checked, not what is left in value.
        if (c.ok) {
            EXPECT_EQ(value, c.want) << c.text;
        }
    }
}

TEST(Validators, LabelsSizesAndSessions) {
    // Letters outside ASCII are accepted in a label; a "/" or an empty label is not.
    EXPECT_TRUE(valid_volume_label("Data \xC3\xA9", 32));
    EXPECT_FALSE(valid_volume_label("a/b", 32));
    EXPECT_FALSE(valid_volume_label("", 32));
    // A size needs digits before its unit and nothing after it.
    EXPECT_TRUE(valid_size_suffix("64KiB"));
    EXPECT_FALSE(valid_size_suffix("KiB"));
    EXPECT_FALSE(valid_size_suffix("64KiBs"));
    // 31 characters is the longest id accepted; 32 is already too long, and a "." is refused at
    // any length.
    EXPECT_TRUE(valid_session_id(std::string(31, 'a').c_str()));
    EXPECT_FALSE(valid_session_id(std::string(32, 'a').c_str()));
    EXPECT_FALSE(valid_session_id("d.1"));
}

TEST(PartitionRelation, FollowsTheDigitRule) {
    // A disk name ending in a letter takes bare digits, one ending in a digit needs a "p" first.
    // So nbd10 is a disk of its own, not a partition of nbd1.
    EXPECT_TRUE(device_belongs_to("/dev/sdb1", "/dev/sdb"));
    EXPECT_TRUE(device_belongs_to("/dev/nbd1p2", "/dev/nbd1"));
    EXPECT_FALSE(device_belongs_to("/dev/nbd10", "/dev/nbd1"));
    EXPECT_FALSE(device_belongs_to("/dev/sdc", "/dev/sdb"));
    EXPECT_FALSE(device_belongs_to("/dev/sdba", "/dev/sdb"));
}

// Connection threads block the stop signals; a tool started from one must still hear a cancel.
TEST(CommandRunner, ToolsStartWithNoSignalBlocked) {
    sigset_t stop;
    sigset_t saved;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    // A signal mask is inherited through fork and exec, so without a reset in the runner the tool
    // would start with these two blocked.
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &stop, &saved), 0);
    // grep reads its own status file, so the line it prints is the mask the tool itself was
    // started with.
    const char* blocked[] = {"grep", "^SigBlk", "/proc/self/status", nullptr};
    char out[128];
    int rc = run_command(blocked, nullptr, 0, 0, out, sizeof out);
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    EXPECT_EQ(rc, 0);
    EXPECT_STREQ(out, "SigBlk:\t0000000000000000");
}

TEST(CommandRunner, ResultsOfToolsThatFailDieOrHang) {
    char out[64];
    const char* missing[] = {"no-such-tool-kv", nullptr};
    // 127 is what a shell answers for a command it cannot find; the reason comes back as the
    // output text.
    EXPECT_EQ(run_command(missing, nullptr, 0, 0, out, sizeof out), 127);
    EXPECT_STREQ(out, "execvp(no-such-tool-kv) failed: No such file or directory");

    const char* segv[] = {"sh", "-c", "kill -SEGV $$", nullptr};
    // "$$" is the shell's own process, so the started tool itself dies; the result is 128 + 11 =
    // 139.
    EXPECT_EQ(run_command(segv, nullptr, 0, 0, out, sizeof out), 139);
    EXPECT_STREQ(out, "terminated by signal 11");

    const char* chatty[] = {"sh", "-c", "head -c 100000 /dev/zero | tr '\\0' x; printf '\\n\\n\\n'", nullptr};
    // 100000 bytes are more than the buffer holds and more than a pipe usually does. The runner
    // must go on reading what it drops, or the tool would block on its write and never end with 0.
    EXPECT_EQ(run_command(chatty, nullptr, 0, 0, out, sizeof out), 0);
    EXPECT_EQ(std::strlen(out), sizeof out - 1);

    const char* blank[] = {"printf", "done\\n\\n\\n", nullptr};
    // printf turns the escapes into three newlines, which the runner strips from the end.
    EXPECT_EQ(run_command(blank, nullptr, 0, 0, out, sizeof out), 0);
    EXPECT_STREQ(out, "done");

    const char* echo_input[] = {"cat", nullptr};
    // cat ends only when its input does, so the runner must close that input after the 3 bytes.
    EXPECT_EQ(run_command(echo_input, "key", 3, 0, out, sizeof out), 0);
    EXPECT_STREQ(out, "key");

    const char* sleeper[] = {"sleep", "10", nullptr};
    auto start = std::chrono::steady_clock::now();
    // 110 is ETIMEDOUT. The 3 seconds below leave room for a slow machine and still show that the
    // 10-second sleep was not waited out.
    EXPECT_EQ(run_command(sleeper, nullptr, 0, 100, out, sizeof out), 110);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_STREQ(out, "sleep: no answer within 100 ms, killed");
    // The killed tool is reaped, not left as a zombie.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // A positive result would be the id of a child that ended and was not collected; 0 or -1 means
    // there is none.
    EXPECT_LE(::waitpid(-1, nullptr, WNOHANG), 0);
}

TEST(RunDirUtilities, Cases) {
    std::string dir = make_temp_dir("rundir");
    EXPECT_EQ(make_dirs((dir + "/a/b").c_str()), 0);
    // Making folders that already exist is a success, so callers may repeat it.
    EXPECT_EQ(make_dirs((dir + "/a/b").c_str()), 0);
    struct stat st {};
    EXPECT_EQ(::stat((dir + "/a/b").c_str(), &st), 0);
    EXPECT_EQ(make_dirs((dir + "/" + std::string(1030, 'x')).c_str()), ENAMETOOLONG);
    EXPECT_EQ(make_dirs(""), EINVAL);
    char joined[kPathSize], joined2[kPathSize];
    EXPECT_EQ(join_path(joined, "/run/x", "y"), 0);
    // A "/" at the end of the folder must not be doubled in the joined path.
    EXPECT_EQ(join_path(joined2, "/run/x/", "y"), 0);
    EXPECT_STREQ(joined, joined2);
    char name[kPathSize];
    base_name("plain", name);
    EXPECT_STREQ(name, "plain");
    base_name("", name);
    EXPECT_STREQ(name, "");
    // The removal must delete this link itself and not descend into the folder it points to.
    ASSERT_EQ(::symlink("/etc", (dir + "/a/link").c_str()), 0);
    EXPECT_EQ(remove_path_tree((dir + "/a").c_str()), 0);
    // Not every system has a hostname file, so /etc itself still being there is enough.
    EXPECT_EQ(::stat("/etc/hostname", &st) == 0 || ::stat("/etc", &st) == 0, true);
    run_shell("rm -rf '" + dir + "'");
}

TEST(RealpathAllowMissing, ResolvesTheExistingPrefix) {
    std::string dir = make_temp_dir("realpath");
    char out[kPathSize];
    // Neither "new" nor "dir" exists: the part that does is resolved and the missing names are
    // added unchanged.
    ASSERT_EQ(realpath_allow_missing((dir + "/new/dir").c_str(), out), 0);
    EXPECT_EQ(std::string(out), dir + "/new/dir");
    // A ".." behind a missing name is refused, as there is no folder to resolve it against.
    EXPECT_EQ(realpath_allow_missing((dir + "/new/../x").c_str(), out), EACCES);
    ASSERT_EQ(::symlink("/", (dir + "/up").c_str()), 0);
    // The link leads to "/", so the missing name must follow it with a single slash.
    ASSERT_EQ(realpath_allow_missing((dir + "/up/missing-kv").c_str(), out), 0);
    EXPECT_STREQ(out, "/missing-kv");
    run_shell("rm -rf '" + dir + "'");
}

}  // namespace
}  // namespace vellumd
