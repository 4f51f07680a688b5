// A letter goes cleanly: when the engine takes it away, when the user ejects it, when the
// engine process dies and when the guest dies or stops answering.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "letter_fixture.hpp"
#include "qvproto/guest_frame.hpp"

namespace letters::testing {
namespace {

using vellumd::testing::run_shell;
using Clock = std::chrono::steady_clock;

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
    auto until = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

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
    EXPECT_EQ(second->letter(), "E:\\");
    second.reset();
    EXPECT_FALSE(LetterFixture::is_mounted(f.drive_dir("E")));

    ASSERT_EQ(run_shell("fusermount3 -u '" + d + "'"), 0);
    EXPECT_TRUE(wait_for([&] { return ejected.load() == 1; }, std::chrono::seconds(5)));
    first.reset();
    EXPECT_EQ(ejected.load(), 1);

    auto third = f.mount(spec);
    ASSERT_TRUE(third);
    third.reset();
    EXPECT_EQ(ejected.load(), 1);
    EXPECT_FALSE(LetterFixture::is_mounted(d));
}

TEST(LetterLifecycle, TheLetterGoesWithTheEngineProcess) {
    LetterFixture f;
    NEED_LETTER(f);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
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
    EXPECT_NE(::stat((d + "/new").c_str(), &st), 0);
    auto start = Clock::now();
    mount.reset();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(LetterFixture::is_mounted(d));
}

TEST(LetterLifecycle, AGuestThatStopsAnsweringIsCutOffAtRemoval) {
    LetterFixture f;
    NEED_LETTER(f);
    std::vector<std::string> log;
    std::mutex log_lock;
    LetterSpec spec;
    spec.on_log = [&](const std::string& line) {
        std::lock_guard guard(log_lock);
        log.push_back(line);
    };
    auto mount = f.mount(spec);
    ASSERT_TRUE(mount);
    std::string d = f.drive_dir("D");
    ASSERT_EQ(LetterFixture::run_as(kAppUid, "printf a > " + d + "/a"), 0);
    ASSERT_EQ(::kill(f.agent().agent_pid(), SIGSTOP), 0);
    std::thread stuck([&] {
        struct stat st {};
        ::stat((d + "/waits").c_str(), &st);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto start = Clock::now();
    mount.reset();
    auto took = Clock::now() - start;
    ::kill(f.agent().agent_pid(), SIGCONT);
    stuck.join();
    EXPECT_GE(took, std::chrono::seconds(9));
    EXPECT_LT(took, std::chrono::seconds(20));
    EXPECT_FALSE(LetterFixture::is_mounted(d));
    std::lock_guard guard(log_lock);
    bool cut = false;
    for (const auto& line : log) cut = cut || line.find("still waiting for the guest after 10 s, cut off") != std::string::npos;
    EXPECT_TRUE(cut);
}

}  // namespace
}  // namespace letters::testing

namespace letters::testing {
namespace {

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
    ASSERT_EQ(LetterFixture::run_as(kAppUid, "printf a > " + d + "/a"), 0);
    // The guest's mount of the volume becomes read-only under the writable letter.
    auto remounted = f.guest(qvproto::GuestOp::mountExport,
                             {{"access", "ro"}, {"device", f.device()},
                              {"session", kSession}});
    ASSERT_EQ(remounted.status, 0u) << remounted.message();
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(LetterFixture::run_as(kAppUid, "printf b > " + d + "/b" + std::to_string(i) + " 2>/dev/null"), 0);
    }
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
