// A session whose volume a process keeps busy: the unmount names the holder, detaches lazily,
// reports the device busy while the holder stays, and completes once it has left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "agent_harness.hpp"
#include "mount_fixtures.hpp"
#include "qvproto/guest_frame.hpp"
#include "storage_fixtures.hpp"

namespace vellumd::testing {
namespace {

constexpr auto kMount = static_cast<std::uint16_t>(qvproto::GuestOp::mountExport);
constexpr auto kUnmount = static_cast<std::uint16_t>(qvproto::GuestOp::unmountExport);

// A process inside the agent's namespaces whose working directory is the given folder.
class Holder {
public:
    // Returns at once in the test process; the rest runs in a forked child that reports no
    // failure, so the caller has to allow it time to settle.
    Holder(pid_t agent, const std::string& folder) {
        pid_ = ::fork();
        if (pid_ != 0) return;
        std::string ns = "/proc/" + std::to_string(agent) + "/ns/";
        // Both descriptors are opened before either namespace is joined, because the agent's own
        // /proc does not list it under the pid used here.
        int pid_ns = ::open((ns + "pid").c_str(), O_RDONLY | O_CLOEXEC);
        int mount_ns = ::open((ns + "mnt").c_str(), O_RDONLY | O_CLOEXEC);
        if (pid_ns < 0 || mount_ns < 0 || ::setns(pid_ns, CLONE_NEWPID) != 0 || ::setns(mount_ns, CLONE_NEWNS) != 0) {
            ::_exit(127);
        }
        // Joining a PID namespace affects only later children, so a second fork is needed for the
        // sleeper to be visible to the agent.
        pid_t sleeper = ::fork();
        if (sleeper == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The folder is mounted only in the agent's namespace, so this has to follow setns. A
            // working directory is enough to keep the mount in use, and it survives the exec.
            if (::chdir(folder.c_str()) != 0) ::_exit(127);
            ::execlp("sleep", "sleep", "120", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::waitpid(sleeper, nullptr, 0);
        ::_exit(0);
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder() { leave(); }
    // Kills the middle process; the sleeper follows through its parent-death signal. A second call
    // does nothing, so the destructor may run after an explicit leave().
    void leave() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

TEST(BusyUnmount, HolderNamedDeviceReportedBusyThenReleased) {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    std::string dir = make_temp_dir("busy");
    std::string fakes = make_fake_bin(storage_fakes());
    std::string image = dir + "/vol.img";
    ASSERT_EQ(run_shell("mkdir '" + dir + "/files'"), 0);
    ASSERT_TRUE(make_volume_image(image, "ext4", 32, "busy", dir + "/files"));
    // Taken before the image is attached and compared at the end: mounting, the busy unmount and
    // the retry must leave every byte as it was.
    std::string hash = sha256_of(image);
    {
        TestLoop loop(image);
        ASSERT_TRUE(loop.ok());
        AgentProcess agent(agent_with(fakes, {loop.path()}));
        GuestClient c = agent.connect();
        ASSERT_EQ(c.call(kMount, {{"device", loop.path()}, {"session", "s1"}}).status, 0u);
        // Started only after the mount has succeeded, as the session's folder has to exist. The
        // pause gives both forks and the chdir time to finish.
        Holder holder(agent.agent_pid(), "/run/kestrelvane/vol/s1");
        ::usleep(300000);

        Reply busy = c.call(kUnmount, {{"session", "s1"}});
        EXPECT_EQ(busy.status, 16u);
        // rfind from position 0 tests for a prefix; the rest of the message is left open.
        EXPECT_EQ(busy.message().rfind(loop.path() + " is still busy after unmount (unmount ", 0), 0u) << busy.message();
        // Read after the reply, when the agent should have logged the holder's pid and program
        // name and its 5-second wait.
        std::string log = agent.log();
        EXPECT_NE(log.find("session s1 busy at unmount: pid "), std::string::npos) << log;
        EXPECT_NE(log.find(" (sleep)"), std::string::npos) << log;
        EXPECT_NE(log.find(loop.path() + " still busy 5 s after unmount, restarting nfsd"), std::string::npos);
        EXPECT_TRUE(loop.read_only()) << "the read-only mark stays until the device is free";

        holder.leave();
        // The same request is sent again: a session reported busy must still be known to the
        // agent, so that a retry can finish the unmount and clear the read-only mark.
        Reply done = c.call(kUnmount, {{"session", "s1"}});
        EXPECT_EQ(done.status, 0u) << done.message();
        EXPECT_FALSE(loop.read_only());
    }
    // Outside the block, so the client, agent and loop device are already gone, in that order,
    // when the image is hashed.
    EXPECT_EQ(sha256_of(image), hash);
    run_shell("rm -rf '" + dir + "' '" + fakes + "'");
}

}  // namespace
}  // namespace vellumd::testing
