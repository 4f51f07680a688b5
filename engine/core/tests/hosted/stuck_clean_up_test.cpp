// VMs that ended badly, each leaving a source on a folder that stopped answering: the engine's
// clean-up waits on that source with a bound, and however many VMs name it, one thread of the
// engine waits on it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include "engine/core/tests/hosted/gated_folder.hpp"
#include "engine/core/tests/hosted/rescue_engine.hpp"
#include "qvwin/compute/vm_folder_hold.hpp"

namespace engine::testing {
namespace {

// Threads of process `pid` waiting in an open (its path walk waits on the shut gate).
int threads_in_open(pid_t pid) {
    int waiting = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec))
        if (file_text(task.path() / "syscall").starts_with(fmt::format("{} ", SYS_openat))) ++waiting;
    return waiting;
}

int threads_of(pid_t pid) {
    int count = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        ++count;
    return count;
}

class StuckCleanUp : public RescueEngine {};

TEST_F(StuckCleanUp, TenVmsEndedOnAStuckSourceLeaveOneWaitingThread) {
    SKIP_WITHOUT_RESCUES();
    const auto source = make_source("stuck", {{"a.txt", "a"}}, 8);
    GatedFolder gate(host_.path() / "gate", source);
    ASSERT_TRUE(gate.ok());
    // Ten VM folders of launchers that were killed, each with the source it marked.
    std::vector<fs::path> left;
    {
        const int fd = ::open(gate.path("disk.img").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        for (int i = 0; i < 10; ++i) {
            left.push_back(host_.path() / "vm" / fmt::format("ended-{}", i));
            fs::create_directories(left.back());
            qvwin::record_immutable_file(left.back().string(), fd, gate.path("disk.img").string());
        }
        ::close(fd);
    }
    gate.shut();
    start_engine({}, {}, 120'000);
    const pid_t pid = engine_->pid();
    const int waiting = threads_in_open(pid);
    std::printf("engine threads after ten VM ends on a stuck source: %d, %d of them waiting on it\n",
                threads_of(pid), waiting);
    EXPECT_EQ(waiting, 1) << engine_log();
    EXPECT_NE(engine_log().find("Kept 10 VM folder(s)"), std::string::npos) << engine_log();
    auto app = connect();
    EXPECT_TRUE(ask(app, app_request("hello")).ok);

    gate.open();
    EXPECT_TRUE(wait_until([&] { return threads_in_open(pid) == 0; }));
    for (const auto& folder : left) fs::remove_all(folder);
}

}  // namespace
}  // namespace engine::testing
