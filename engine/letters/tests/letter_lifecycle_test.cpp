// A letter goes cleanly: when the engine takes it away, when the user ejects it, when the
// engine process dies and when the guest dies or stops answering.
#include <gtest/gtest.h>
#include <signal.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <chrono>
#include <condition_variable>
#include <future>
#include <string>
#include <thread>

#include "engine/letters/dokan_binding.hpp"
#include "letter_fixture.hpp"
#include "qvproto/guest_frame.hpp"

namespace letters::testing {
namespace {

using vellumd::testing::run_shell;
using Clock = std::chrono::steady_clock;

// The condition is tested before the deadline, so one that already holds succeeds even with a
// limit of zero. A slow condition can overrun the limit, since the clock is read only between
// tests.
bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
    auto until = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// An unmount from outside counts as an eject and calls on_ejected; dropping the LetterMount does
// not. The counter therefore reaches 1 at the fusermount3 call and has to stay there through both
// later removals.
TEST(LetterLifecycle, RemovalUnmountsAndAnEjectIsReportedOnce) {
    LetterFixture f;
    NEED_LETTER(f);
    std::atomic<int> ejected{0};
    LetterSpec spec;
    spec.on_ejected = [&] { ++ejected; };
    auto first = f.mount(spec);
    ASSERT_TRUE(first);
    std::string d = f.drive_dir("D");
    EXPECT_TRUE(LetterFixture::is_mounted(d));
    // The next letter takes the next free drive.
    auto second = f.mount();
    ASSERT_TRUE(second);
    // D is held by the first letter, so the second gets E.
    EXPECT_EQ(second->letter(), "E:\\");
    second.reset();
    EXPECT_FALSE(LetterFixture::is_mounted(f.drive_dir("E")));

    ASSERT_EQ(run_shell("fusermount3 -u '" + d + "'"), 0);
    // The report does not come from the command itself, so it may arrive a little after the
    // command returns.
    EXPECT_TRUE(wait_for([&] { return ejected.load() == 1; }, std::chrono::seconds(5)));
    // The object outlives its mount here. Dropping it must cope with a drive that is already gone
    // and must not report the eject again.
    first.reset();
    EXPECT_EQ(ejected.load(), 1);

    auto third = f.mount(spec);
    ASSERT_TRUE(third);
    third.reset();
    EXPECT_EQ(ejected.load(), 1);
    EXPECT_FALSE(LetterFixture::is_mounted(d));
}

// The letter lives in a child process that is killed outright, so none of its destructors can
// unmount the drive: it has to go without any help from its owner.
TEST(LetterLifecycle, TheLetterGoesWithTheEngineProcess) {
    LetterFixture f;
    NEED_LETTER(f);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    // The child leaves only through _exit or the kill. A normal return would run the fixture's
    // destructor in the child and take down the agent and folder that the parent still uses.
    if (child == 0) {
        LetterSpec spec;
        spec.session = kSession;
        spec.root = kVolumeRoot;
        auto mounted = mount_letter(spec, f.connector());
        char byte = mounted ? 1 : 0;
        if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    char byte = 0;
    // This read is both the wait and the result: it blocks until the child has tried to mount,
    // then gives 1 for a mounted letter or 0 for a failed one.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_EQ(byte, 1);
    std::string d = f.drive_dir("D");
    EXPECT_TRUE(LetterFixture::is_mounted(d));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(wait_for([&] { return !LetterFixture::is_mounted(d); }, std::chrono::seconds(10)));
}

TEST(LetterLifecycle, ADeadGuestFailsCallsAndTheLetterStillGoes) {
    LetterFixture f;
    NEED_LETTER(f);
    auto mount = f.mount();
    ASSERT_TRUE(mount);
    std::string d = f.drive_dir("D");
    ASSERT_EQ(LetterFixture::run_as(kAppUid, "printf a > " + d + "/a && chmod a-w " + d + "/a"), 0);
    f.agent().stop();
    struct stat st {};
    // Nothing has looked up this name before, so the answer has to come from the guest, which is
    // gone; the call must fail and not hang.
    EXPECT_NE(::stat((d + "/new").c_str(), &st), 0);
    auto start = Clock::now();
    mount.reset();
    // The limit is below the default close_grace of 10 s, so the test also shows that a removal
    // does not sit out the grace period for a guest that is dead.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(LetterFixture::is_mounted(d));
}

// Whether a socket of this process holds bytes its peer has not read yet.
bool request_queued_to_a_peer() {
    // Descriptors may open and close while this loop runs. The error codes turn a vanished entry
    // into an empty link, which the "socket:" test then skips, where the throwing forms would end
    // the test.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        if (std::filesystem::read_symlink(entry.path(), link_ec).string().rfind("socket:", 0) != 0) continue;
        int queued = 0;
        // For a Unix socket SIOCOUTQ counts the bytes sent that the peer has not read, so a value
        // above zero means a request is waiting at the stopped agent.
        if (::ioctl(std::stoi(entry.path().filename().string()), SIOCOUTQ, &queued) == 0 && queued > 0) return true;
    }
    return false;
}

TEST(LetterLifecycle, AGuestThatStopsAnsweringIsCutOffAtRemoval) {
    // The test shortens the grace period below, so the default is pinned here.
    EXPECT_EQ(LetterSpec{}.close_grace, std::chrono::seconds(10));
    LetterFixture f;
    NEED_LETTER(f);
    // The log and its lock are declared before the mount, and so outlive it: the callback holds
    // references to both and may run on the letter's own threads.
    std::vector<std::string> log;
    std::mutex log_lock;
    LetterSpec spec;
    // A shorter wait than the engine's: the cut-off is the same.
    spec.close_grace = std::chrono::seconds(2);
    spec.on_log = [&](const std::string& line) {
        std::lock_guard guard(log_lock);
        log.push_back(line);
    };
    auto mount = f.mount(spec);
    ASSERT_TRUE(mount);
    std::string d = f.drive_dir("D");
    ASSERT_EQ(LetterFixture::run_as(kAppUid, "printf a > " + d + "/a"), 0);
    // A stopped process keeps its sockets open but reads nothing. Unlike a dead agent it gives the
    // letter no broken connection to notice, so only the grace period can end the wait.
    ASSERT_EQ(::kill(f.agent().agent_pid(), SIGSTOP), 0);
    // The lookup blocks until the letter is cut off, so it needs a thread of its own while this
    // one removes the letter.
    std::thread stuck([&] {
        struct stat st {};
        ::stat((d + "/waits").c_str(), &st);
    });
    // The removal must find the lookup waiting on the guest: on a busy machine the letter may not
    // have sent it yet. A request the stopped agent has not read stays queued on our socket.
    EXPECT_TRUE(wait_for(request_queued_to_a_peer, std::chrono::seconds(10)));
    auto start = Clock::now();
    mount.reset();
    auto took = Clock::now() - start;
    ::kill(f.agent().agent_pid(), SIGCONT);
    stuck.join();
    // The lower bound, just under the 2 s grace, shows that the removal did wait for the guest;
    // the upper one shows that the wait ended, with room for a busy machine.
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_LT(took, std::chrono::seconds(12));
    EXPECT_FALSE(LetterFixture::is_mounted(d));
    std::lock_guard guard(log_lock);
    bool cut = false;
    for (const auto& line : log) cut = cut || line.find("still waiting for the guest after 2 s, cut off") != std::string::npos;
    EXPECT_TRUE(cut);
}

}  // namespace
}  // namespace letters::testing

namespace letters::testing {
namespace {

// The guest's mount is switched to read-only beneath a letter mounted as writable. Several writes
// are then refused, but the callback and the log line may each come once only.
TEST(LetterLifecycle, AGuestThatTurnsReadOnlyIsReportedOnce) {
    LetterFixture f;
    NEED_LETTER(f);
    std::atomic<int> turned{0};
    std::vector<std::string> log;
    std::mutex log_lock;
    LetterSpec spec;
    spec.on_turned_read_only = [&] { ++turned; };
    spec.on_log = [&](const std::string& line) {
        std::lock_guard guard(log_lock);
        log.push_back(line);
    };
    auto mount = f.mount(spec);
    ASSERT_TRUE(mount);
    std::string d = f.drive_dir("D");
    // A write that succeeds first shows that the later refusals come from the remount.
    ASSERT_EQ(LetterFixture::run_as(kAppUid, "printf a > " + d + "/a"), 0);
    // The guest's mount of the volume becomes read-only under the writable letter.
    auto remounted = f.guest(qvproto::GuestOp::mountExport,
                             {{"access", "ro"}, {"device", f.device()},
                              {"session", kSession}});
    ASSERT_EQ(remounted.status, 0u) << remounted.message();
    // Each round uses a new name, b0 to b2, so each is a separate refused creation.
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(LetterFixture::run_as(kAppUid, "printf b > " + d + "/b" + std::to_string(i) + " 2>/dev/null"), 0);
    }
    // There is no waiting here: the report has to be made by the time the refused writes have
    // returned.
    EXPECT_EQ(turned.load(), 1);
    std::lock_guard guard(log_lock);
    int reported = 0;
    for (const auto& line : log) {
        if (line == "letter s1: the guest refuses writes (EROFS) on a writable letter: its file system driver "
                    "turned ext4 read-only") {
            ++reported;
        }
    }
    EXPECT_EQ(reported, 1);
}

}  // namespace
}  // namespace letters::testing

namespace letters::testing {
namespace {

constexpr NTSTATUS kNotFound = static_cast<NTSTATUS>(0xC0000034);

// A file system whose every open waits until the test lets it go: a letter whose guest is stuck.
struct StuckFs {
    // The state is static because the operations table takes plain function pointers, with no
    // object to carry it. Nothing sets released back to false, so the type can block opens for one
    // test in a process.
    static inline std::mutex lock;
    static inline std::condition_variable released_changed;
    static inline bool released = false;
    static inline std::atomic<int> opens{0};

    static NTSTATUS create(const char16_t*, void*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                           std::uint32_t, DOKAN_FILE_INFO*) {
        // Counted before the wait, so an open that is still stuck shows in the count.
        ++opens;
        std::unique_lock guard(lock);
        // The condition covers a release that came first: an open made after it returns at once.
        released_changed.wait(guard, [] { return released; });
        return kNotFound;
    }
    static void release() {
        std::lock_guard guard(lock);
        released = true;
        released_changed.notify_all();
    }
};

// A file system that counts the opens it gave out and the ones it got back.
struct CountingFs {
    // Nothing resets these counters, so a second test using them in the same process would start
    // from the first one's totals.
    static inline std::atomic<int> opened{0}, cleaned{0}, closed{0};

    static NTSTATUS create(const char16_t* name, void*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                           std::uint32_t, DOKAN_FILE_INFO* info) {
        ++opened;
        info->Context = 1;
        // The root must be a directory for the drive to be mounted and walked; any other name is a
        // file. information() draws the same line, and the two have to agree.
        info->IsDirectory = std::u16string_view(name) == u"\\" ? 1 : 0;
        return 0;
    }
    static NTSTATUS information(const char16_t* name, DOKAN_HANDLE_FILE_INFORMATION* buffer, DOKAN_FILE_INFO*) {
        *buffer = {};
        buffer->dwFileAttributes = std::u16string_view(name) == u"\\" ? 0x10 : 0x80;
        buffer->nNumberOfLinks = 1;
        return 0;
    }
    static void cleanup(const char16_t*, DOKAN_FILE_INFO*) { ++cleaned; }
    static void close(const char16_t*, DOKAN_FILE_INFO* info) {
        ++closed;
        info->Context = 0;
    }
};

// A bare Dokan file system on D:, without a LetterMount around it. The driver is given the
// addresses of its members, and MountPoint points into its own string, so it must stay in place
// until the handle is closed.
struct StandInLetter {
    std::u16string point = u"D:";
    DOKAN_OPTIONS options{};
    DOKAN_OPERATIONS operations{};
    DOKAN_HANDLE instance = nullptr;
    explicit StandInLetter(const DOKAN_OPERATIONS& ops) : operations(ops) {
        options.Version = DOKAN_VERSION;
        options.MountPoint = point.c_str();
    }
};

// D is held by a file system that answers no open until it is released. Mounting a letter has to
// pass over it and take E without touching it.
TEST(LetterLifecycle, ChoosingALetterNeverWaitsOnAnotherLetter) {
    LetterFixture f;
    NEED_LETTER(f);
    const auto& api = load_dokan();
    ASSERT_TRUE(api) << api.error();
    DOKAN_OPERATIONS ops{};
    ops.ZwCreateFile = StuckFs::create;
    StandInLetter stuck(ops);
    ASSERT_EQ(api->create_file_system(&stuck.options, &stuck.operations, &stuck.instance), 0);
    // The mount runs on another thread, so that one stuck on D fails the test at the time limit
    // and does not hang it.
    auto mounting = std::async(std::launch::async, [&] { return f.mount(); });
    // Only a failure waits this long: a letter is chosen from the mount table alone.
    bool chosen = mounting.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // Released before get(): had the mount been waiting on D, get() would otherwise never return.
    StuckFs::release();
    auto mount = mounting.get();
    EXPECT_TRUE(chosen);
    // Speed alone would not prove the point; a count of zero shows that D was not opened at all,
    // even briefly.
    EXPECT_EQ(StuckFs::opens.load(), 0);
    ASSERT_TRUE(mount);
    EXPECT_EQ(mount->letter(), "E:\\");
    mount.reset();
    api->close_handle(stuck.instance);
    EXPECT_FALSE(LetterFixture::is_mounted(f.drive_dir("D")));
}

TEST(LetterLifecycle, HandlesStillOpenAtAForcedRemovalAreClosed) {
    LetterFixture f;
    NEED_LETTER(f);
    const auto& api = load_dokan();
    ASSERT_TRUE(api) << api.error();
    DOKAN_OPERATIONS ops{};
    ops.ZwCreateFile = CountingFs::create;
    ops.GetFileInformation = CountingFs::information;
    ops.Cleanup = CountingFs::cleanup;
    ops.CloseFile = CountingFs::close;
    StandInLetter letter(ops);
    ASSERT_EQ(api->create_file_system(&letter.options, &letter.operations, &letter.instance), 0);
    int fd = ::open((f.drive_dir("D") + "/held").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // More opens than closes shows that the file is really held when the removal starts.
    EXPECT_LT(CountingFs::closed.load(), CountingFs::opened.load());
    api->close_handle(letter.instance);
    // The totals are compared with each other and not with a fixed number, since the system may
    // open items on the drive by itself. Each open must get both its cleanup and its close, though
    // fd is still open.
    EXPECT_EQ(CountingFs::cleaned.load(), CountingFs::opened.load());
    EXPECT_EQ(CountingFs::closed.load(), CountingFs::opened.load());
    ::close(fd);
    EXPECT_FALSE(LetterFixture::is_mounted(f.drive_dir("D")));
}

// The same over the real letter: what the held file had is released with the letter (the leak
// checker of the test build finds anything left behind).
TEST(LetterLifecycle, ALetterRemovedWhileAFileIsHeldKeepsItsWrites) {
    LetterFixture f;
    NEED_LETTER(f);
    auto mount = f.mount();
    ASSERT_TRUE(mount);
    std::string d = f.drive_dir("D");
    int fd = ::open((d + "/held").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd, "kept", 4), 4);
    // The letter goes while fd is open, so the bytes have to reach the guest without the close
    // that normally follows a write.
    mount.reset();
    ::close(fd);
    EXPECT_FALSE(LetterFixture::is_mounted(d));
    // This read goes straight to the agent, so it works with the letter gone and shows what the
    // guest really has.
    EXPECT_EQ(f.guest_read("held"), "kept");
}

}  // namespace
}  // namespace letters::testing
