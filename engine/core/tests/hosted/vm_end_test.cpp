// Every end of a rescue's hosted VM leaves nothing of it behind: its loop devices are detached
// and its processes and mounts are gone, whether the rescue stops or its engine is killed with
// the source mounted in the guest.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fmt/format.h>

#include <functional>
#include <future>

#include "engine/core/tests/hosted/gated_folder.hpp"
#include "engine/core/tests/hosted/rescue_engine.hpp"
#include "qvwin/base/fd.hpp"

namespace engine::testing {
namespace {

// The loop device behind a node of a VM's /dev ("loop3"), empty when there is none.
std::string loop_behind(const fs::path& node) {
    struct stat st {};
    if (::stat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return "";
    std::error_code ec;
    auto target = fs::read_symlink(fmt::format("/sys/dev/block/{}:{}", major(st.st_rdev), minor(st.st_rdev)), ec);
    return ec ? "" : target.filename().string();
}

// The PID namespace of a process, held open: its number then goes to no namespace made later
// (by another test on the machine), so a count of its processes means this VM's.
struct HeldNamespace {
    qvwin::Fd fd;
    std::string link;  // "pid:[4026532xyz]"
};

HeldNamespace hold_pid_namespace_of(pid_t pid) {
    HeldNamespace held{qvwin::Fd(::open(fmt::format("/proc/{}/ns/pid", pid).c_str(), O_RDONLY | O_CLOEXEC)), ""};
    struct stat st {};
    if (held.fd && ::fstat(held.fd.get(), &st) == 0) held.link = fmt::format("pid:[{}]", st.st_ino);
    return held;
}

std::string namespace_of(pid_t pid, const char* kind) {
    std::error_code ec;
    return fs::read_symlink(fmt::format("/proc/{}/ns/{}", pid, kind), ec).string();
}

std::size_t processes_in(const std::string& pid_namespace) {
    std::size_t count = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (namespace_of(std::stoi(name), "pid") == pid_namespace) ++count;
    }
    return count;
}

// What a running rescue's VM is made of on the host.
struct VmTraces {
    fs::path folder;
    LoopBinding loop;            // the loop device under the guest's /dev/nbd0
    HeldNamespace pid_namespace;  // of its guest agent
};

class VmEnd : public RescueEngine {
protected:
    // A rescue of a fresh image, its source mounted read-only in the guest.
    VmTraces rescue_with_a_mounted_source(qvwin::PipeConnection& app) {
        const auto image = make_source("ended", {{"a.txt", "a"}});
        auto started = start_rescue(app, image.string());
        EXPECT_TRUE(started.ok) << started.error << "\n" << engine_log();
        EXPECT_TRUE(prepare_read_only(app, "r1"));
        auto mounted = mount_source_read_only(app, "r1", "/run/kestrelvane/rescue/ended");
        EXPECT_TRUE(mounted.ok) << mounted.error;
        VmTraces traces;
        traces.folder = only_vm_folder().value_or(fs::path());
        traces.loop = loop_binding(loop_behind(traces.folder / "dev" / "nbd0"));
        traces.pid_namespace = hold_pid_namespace_of(guest_agent_pid(host_.path()));
        EXPECT_TRUE(traces.loop.name.starts_with("loop")) << traces.loop.name;
        EXPECT_FALSE(traces.pid_namespace.link.empty());
        return traces;
    }

    // Within the VM stop's own time-out (15 s), nothing of the VM is left.
    void expect_nothing_left(const VmTraces& traces) {
        EXPECT_TRUE(wait_until([&] { return !fs::exists(traces.folder); }, 15s)) << traces.folder;
        EXPECT_TRUE(wait_until([&] { return processes_in(traces.pid_namespace.link) == 0; }, 15s))
            << processes_in(traces.pid_namespace.link) << " process(es) of the VM are left";
        EXPECT_TRUE(traces.loop.empty() || wait_until([&] { return !still_bound(traces.loop); }, 15s))
            << traces.loop.name << " is still bound";
        EXPECT_EQ(file_text("/proc/self/mountinfo").find(host_.path().string()), std::string::npos);
    }
};

TEST_F(VmEnd, StoppingARescueWithItsSourceMountedEndsItsVmAtOnce) {
    SKIP_WITHOUT_RESCUES();
    start_engine();
    auto app = connect();
    const auto traces = rescue_with_a_mounted_source(app);
    const auto before = std::chrono::steady_clock::now();
    auto stopped = ask(app, app_request("stopRescue", {}, "r1"));
    EXPECT_TRUE(stopped.ok) << stopped.error;
    const auto took = std::chrono::steady_clock::now() - before;
    expect_nothing_left(traces);
    // A stop that ran into the stop's time-out would have taken 15 s.
    EXPECT_LT(took, 15s) << "the stop waited out the VM stop's time-out";
}

TEST_F(VmEnd, AKilledEngineLeavesNoLoopDeviceMountOrProcessOfItsVm) {
    SKIP_WITHOUT_RESCUES();
    start_engine();
    auto app = connect();
    const auto traces = rescue_with_a_mounted_source(app);
    engine_->signal(SIGKILL);
    ASSERT_TRUE(engine_->wait_for(10s));
    expect_nothing_left(traces);
}

// A launcher that is killed clears up nothing: its VM's /dev stays mounted, its loop device bound
// to a file whose server is gone and marked read-only. When its engine could not clear up either
// (stopped, then ended), the next engine start lets go of all of it.
TEST_F(VmEnd, AKilledLauncherLeavesNothingOnceTheEngineStartsAgain) {
    SKIP_WITHOUT_RESCUES();
    start_engine();
    auto app = connect();
    const auto traces = rescue_with_a_mounted_source(app);
    const auto launchers = processes_where([&](pid_t, const std::string& command) {
        return command.find("kestrelvane-hosted-vm") != std::string::npos &&
               command.find(traces.folder.string()) != std::string::npos;
    });
    ASSERT_EQ(launchers.size(), 1u);
    engine_->signal(SIGSTOP);
    ASSERT_EQ(::kill(std::stoi(launchers.front()), SIGKILL), 0);
    EXPECT_TRUE(wait_until([&] { return processes_in(traces.pid_namespace.link) == 0; }, 15s));
    engine_->signal(SIGKILL);
    ASSERT_TRUE(engine_->wait_for(30s));
    ASSERT_TRUE(fs::exists(traces.folder / "dev" / "nbd0"));
    // The disk's loop device may be free already: it clears itself when the guest agent ends.

    start_engine();
    expect_nothing_left(traces);
    // The loop device is counted when the engine let it go, not when it had cleared itself.
    const std::string log = engine_log();
    EXPECT_TRUE(log.find("Removed 1 VM folder(s) that no running VM holds (1 loop device(s) let go, 0 source "
                         "file(s) made changeable again)") != std::string::npos ||
                log.find("Removed 1 VM folder(s) that no running VM holds (0 loop device(s) let go, 0 source "
                         "file(s) made changeable again)") != std::string::npos)
        << log;
    expect_next_binding_writable(traces.loop, host_.path());
}

// The disk engine's shared VM, killed with a writable drive mounted in it.
class DrivesVmEnd : public VmEnd {
protected:
    DrivesVmEnd() { rescue_role_ = false; }
};

TEST_F(DrivesVmEnd, AKilledEngineWithAWritableDriveMountedLeavesNothingOfItsVm) {
    SKIP_WITHOUT_RESCUES();
    const auto image = make_source("written", {{"a.txt", "a"}}, 8);
    start_engine();
    auto app = connect();
    const AppIdentity disk_app{"com.kestrelvane.disks", "Disks", "disk"};
    auto opened = ask(app, app_request("openDrive", disk_app, image.string(), {{"writable", "1"}}));
    ASSERT_TRUE(opened.ok) << opened.error << "\n" << engine_log();
    VmTraces traces;
    traces.folder = only_vm_folder().value_or(fs::path());
    for (const auto& entry : fs::directory_iterator(traces.folder / "dev"))
        if (auto loop = loop_behind(entry.path()); !loop.empty() && entry.path().filename() != "loop-control")
            traces.loop = loop_binding(loop);
    traces.pid_namespace = hold_pid_namespace_of(guest_agent_pid(host_.path()));
    ASSERT_TRUE(traces.loop.name.starts_with("loop")) << traces.loop.name;
    engine_->signal(SIGKILL);
    ASSERT_TRUE(engine_->wait_for(10s));
    expect_nothing_left(traces);
}

// An engine VM that ends while a drive open is under way: the open's disk path hangs until the
// VM has ended, and the open then goes on with the VM it found.
class DrivesVmEndDuringAnOpen : public DrivesVmEnd {
protected:
    // Opens a first drive, so the engine VM runs and its folder is private, then a second one
    // during which `end_vm` ends the VM, given its launcher's pid and its folder. The folder.
    fs::path open_while_the_vm_ends(const std::function<void(pid_t launcher, const fs::path& folder)>& end_vm) {
        const auto first = make_source("first", {{"a.txt", "a"}}, 8);
        const auto gated = make_source("gated", {{"b.txt", "b"}}, 8);
        GatedFolder gate(host_.path() / "gate", gated);
        EXPECT_TRUE(gate.ok());
        start_engine();
        auto app = connect();
        EXPECT_TRUE(ask(app, app_request("openDrive", disk_app_, first.string())).ok) << engine_log();
        const fs::path folder = only_vm_folder().value_or(fs::path());
        EXPECT_FALSE(folder.empty());
        expect_private(folder);
        expect_private(folder / "vsock");

        gate.shut();
        auto opening = std::async(std::launch::async, [&] {
            auto conn = connect();
            return ask(conn, app_request("openDrive", disk_app_, gate.path("disk.img").string()));
        });
        EXPECT_TRUE(wait_until([&] { return gate.waiting() > 0; }));
        const auto launchers = processes_where([&](pid_t, const std::string& command) {
            return command.find("kestrelvane-hosted-vm") != std::string::npos &&
                   command.find(folder.string()) != std::string::npos;
        });
        EXPECT_EQ(launchers.size(), 1u);
        if (launchers.size() == 1) end_vm(std::stoi(launchers.front()), folder);
        gate.open();
        EXPECT_EQ(opening.wait_for(60s), std::future_status::ready);
        EXPECT_FALSE(opening.get().ok);
        return folder;
    }

    static void expect_private(const fs::path& folder) {
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
        EXPECT_EQ(st.st_mode & 077, 0u) << folder << fmt::format(" is {:o}", st.st_mode & 07777);
    }

    const AppIdentity disk_app_{"com.kestrelvane.disks", "Disks", "disk"};
};

// The guest's init dies; its launcher ends and removes the VM's folder, which the open must not
// make again (empty and readable by all, nobody would remove it).
TEST_F(DrivesVmEndDuringAnOpen, AVmWhoseGuestDiesLeavesNoFolder) {
    SKIP_WITHOUT_RESCUES();
    const fs::path folder = open_while_the_vm_ends([](pid_t launcher, const fs::path& vm_folder) {
        const auto inits = processes_where([&](pid_t pid, const std::string&) {
            const std::string stat = file_text(fmt::format("/proc/{}/stat", pid));
            const auto close = stat.rfind(')');
            int parent = 0;
            return close != std::string::npos && std::sscanf(stat.c_str() + close + 1, " %*c %d", &parent) == 1 &&
                   parent == launcher;
        });
        ASSERT_EQ(inits.size(), 1u);
        ASSERT_EQ(::kill(std::stoi(inits.front()), SIGKILL), 0);
        EXPECT_TRUE(wait_until([&] { return !fs::exists(vm_folder); }, 15s)) << vm_folder;
    });
    EXPECT_FALSE(fs::exists(folder)) << folder << " was made again";
    // The engine drops the dead VM's drives; the folder stays gone.
    EXPECT_TRUE(wait_until(
        [&] { return engine_log().find("The engine VM stopped unexpectedly") != std::string::npos; }, 15s))
        << engine_log();
    EXPECT_FALSE(fs::exists(folder)) << folder;
}

// A killed launcher clears up nothing: its folder stays, still private, until its engine, which
// sees the launcher end, removes it.
TEST_F(DrivesVmEndDuringAnOpen, AKilledLaunchersFolderStaysPrivateUntilItsEngineRemovesIt) {
    SKIP_WITHOUT_RESCUES();
    const fs::path folder = open_while_the_vm_ends([&](pid_t launcher, const fs::path& vm_folder) {
        engine_->signal(SIGSTOP);
        EXPECT_EQ(::kill(launcher, SIGKILL), 0);
        EXPECT_TRUE(wait_until([&] { return !fs::exists(fmt::format("/proc/{}/cmdline", launcher)) ||
                                            file_text(fmt::format("/proc/{}/cmdline", launcher)).empty(); }));
        EXPECT_TRUE(fs::exists(vm_folder / "vsock")) << vm_folder;
        expect_private(vm_folder);
        expect_private(vm_folder / "vsock");
        engine_->signal(SIGCONT);
    });
    EXPECT_TRUE(wait_until([&] { return !fs::exists(folder); }, 15s)) << folder;
}

}  // namespace
}  // namespace engine::testing
