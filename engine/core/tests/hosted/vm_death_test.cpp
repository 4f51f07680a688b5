// A hosted VM killed while programs write through a drive letter and wait in fsync: its guest
// agent serves the FUSE file under its own disk's loop device, so a VM that dies with writes in
// flight must leave no FUSE connection without a server (every losetup, sync and image open on
// the machine would wait on it), no process, and no loop device bound or marked read-only.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <random>
#include <set>

#include "engine/core/tests/hosted/rescue_engine.hpp"
#include "qvwin/base/fd.hpp"

namespace engine::testing {
namespace {

// The FUSE control file system: the host's, or one attached nowhere (held for the test
// program's life) where the host has none mounted.
int fuse_control() {
    static const int control = [] {
        const int host = ::open("/sys/fs/fuse/connections/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        struct stat st {};
        if (host >= 0 && ::fstatat(host, ".", &st, 0) == 0 && std::system("mountpoint -q /sys/fs/fuse/connections") == 0)
            return host;
        if (host >= 0) ::close(host);
        const int context = ::fsopen("fusectl", FSOPEN_CLOEXEC);
        if (context < 0) return -1;
        int mounted = -1;
        if (::fsconfig(context, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0)
            mounted = ::fsmount(context, FSMOUNT_CLOEXEC, 0);
        ::close(context);
        return mounted;
    }();
    return control;
}

// A FUSE connection by its control folder, whose identity is new for each connection.
struct SeenFuseConnection {
    unsigned number = 0;
    dev_t device = 0;
    ino_t inode = 0;
    auto operator<=>(const SeenFuseConnection&) const = default;
};

std::optional<SeenFuseConnection> seen_connection_now(unsigned number) {
    struct stat st {};
    if (::fstatat(fuse_control(), std::to_string(number).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return SeenFuseConnection{number, st.st_dev, st.st_ino};
}

bool still_there(const SeenFuseConnection& connection) { return seen_connection_now(connection.number) == connection; }

// Adds the FUSE connections of the mounts a mount table lists.
void add_fuse_mounts(const std::string& mountinfo, std::set<SeenFuseConnection>& found) {
    std::istringstream lines(mountinfo);
    for (std::string line; std::getline(lines, line);) {
        const auto dash = line.find(" - ");
        if (dash == std::string::npos || line.compare(dash + 3, 4, "fuse") != 0) continue;
        std::istringstream fields(line);
        std::string id, parent, device;
        fields >> id >> parent >> device;
        unsigned major_number = 0, minor_number = 0;
        if (std::sscanf(device.c_str(), "%u:%u", &major_number, &minor_number) != 2) continue;
        if (auto connection = seen_connection_now((major_number << 20) | minor_number)) found.insert(*connection);
    }
}

// The FUSE connections that the processes of this host root's VMs have mounted.
std::set<SeenFuseConnection> vm_fuse_connections(const fs::path& host_root) {
    std::set<SeenFuseConnection> found;
    for (const std::string& process : vm_processes(host_root, [](const std::string&) { return true; })) {
        const std::string pid = process.substr(0, process.find(' '));
        add_fuse_mounts(file_text("/proc/" + pid + "/mountinfo"), found);
    }
    return found;
}

std::string pid_namespace_link(pid_t pid) {
    std::error_code ec;
    return fs::read_symlink(fmt::format("/proc/{}/ns/pid", pid), ec).string();
}

// Zombies included: a killed agent whose threads still wait in the kernel shows no command line.
std::size_t processes_of_namespace(const std::string& pid_namespace) {
    std::size_t count = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") == std::string::npos && pid_namespace_link(std::stoi(name)) == pid_namespace)
            ++count;
    }
    return count;
}

// The bindings of the loop devices a VM's /dev names.
std::vector<LoopBinding> vm_loops(const fs::path& vm_folder) {
    std::vector<LoopBinding> loops;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(vm_folder / "dev", ec)) {
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISBLK(st.st_mode) || major(st.st_rdev) != 7) continue;
        const auto binding = loop_binding(fmt::format("loop{}", minor(st.st_rdev)));
        if (still_bound(binding)) loops.push_back(binding);
    }
    return loops;
}

// The FUSE connections the loop devices write to (a file of a FUSE mount lies on an anonymous
// device named by its connection); asked while their servers answer.
std::set<SeenFuseConnection> loop_backing_connections(const std::vector<LoopBinding>& loops) {
    std::set<SeenFuseConnection> found;
    for (const auto& loop : loops) {
        qvwin::Fd fd(::open(("/dev/" + loop.name).c_str(), O_RDONLY | O_CLOEXEC));
        loop_info64 info {};
        if (!fd || ::ioctl(fd.get(), LOOP_GET_STATUS64, &info) != 0) continue;
        const auto device = static_cast<dev_t>(info.lo_device);
        if (major(device) != 0) continue;
        if (auto connection = seen_connection_now(minor(device))) found.insert(*connection);
    }
    return found;
}

enum class Victim { Launcher, Agent };

class VmDeath : public RescueEngine, public ::testing::WithParamInterface<Victim> {
protected:
    VmDeath() : RescueEngine(false) {}

    void TearDown() override {
        // A VM that did not end cleanly keeps its processes waiting on these: the test lets them go
        // so that nothing of it outlives the test.
        for (const auto& connection : connections_) {
            if (!still_there(connection)) continue;
            qvwin::Fd abort(::openat(fuse_control(), fmt::format("{}/abort", connection.number).c_str(),
                                     O_WRONLY | O_CLOEXEC));
            if (abort) (void)!::write(abort.get(), "1", 1);
        }
        // The writers wait on the letter, which the engine serves: its end ends their waits.
        if (engine_ && engine_->pid() > 0) {
            engine_->signal(SIGKILL);
            engine_->wait_for(10s);
        }
        stop_writers();
        RescueEngine::TearDown();
        for (const auto& loop : loops_) {
            if (still_bound(loop)) std::system(("losetup -d /dev/" + loop.name + " 2>/dev/null").c_str());
        }
    }

    // Programs that write small files through the letter, each followed by an fsync, until told to
    // stop or the letter fails them.
    void start_writers(const fs::path& letter) {
        for (int w = 0; w < 4; ++w)
            writers_.push_back(std::async(std::launch::async, [this, letter, w] {
                const std::string data(64 * 1024, static_cast<char>('a' + w));
                for (int i = 0; !stop_.load(); ++i) {
                    const fs::path file = letter / fmt::format("w{}-{}.bin", w, i % 16);
                    qvwin::Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
                    if (!fd) return;
                    if (::write(fd.get(), data.data(), data.size()) < 0 || ::fsync(fd.get()) != 0) return;
                    ++written_;
                }
            }));
    }

    void stop_writers() {
        stop_ = true;
        for (auto& writer : writers_)
            if (writer.valid() && writer.wait_for(60s) != std::future_status::ready)
                ADD_FAILURE() << "a writer still waits on the letter";
        writers_.clear();
    }

    std::set<SeenFuseConnection> connections_;
    std::vector<LoopBinding> loops_;
    std::vector<std::future<void>> writers_;
    std::atomic<bool> stop_{false};
    std::atomic<int> written_{0};
};

TEST_P(VmDeath, AVmKilledDuringFsyncedLetterWritesLeavesNothingThatCanHangTheMachine) {
    SKIP_WITHOUT_RESCUES();
    if (fuse_control() < 0) GTEST_SKIP() << "needs the FUSE control file system";
    const auto image = make_source("killed", {{"a.txt", "a"}}, 32);
    start_engine();
    auto app = connect();
    const AppIdentity disk_app{"com.kestrelvane.disks", "Disks", "disk"};
    auto opened = ask(app, app_request("openDrive", disk_app, image.string(), {{"writable", "1"}}));
    ASSERT_TRUE(opened.ok) << opened.error << "\n" << engine_log();
    const fs::path folder = only_vm_folder().value_or(fs::path());
    ASSERT_FALSE(folder.empty());
    const pid_t agent = guest_agent_pid(host_.path());
    ASSERT_GT(agent, 0);
    const std::string pid_namespace = pid_namespace_link(agent);
    ASSERT_FALSE(pid_namespace.empty());
    loops_ = vm_loops(folder);
    connections_ = vm_fuse_connections(host_.path());
    connections_.merge(loop_backing_connections(loops_));
    ASSERT_FALSE(connections_.empty()) << "the guest serves its disk through no FUSE file "
                                       << shell_output("ls -l '" + (folder / "dev").string() + "'; losetup -l");
    ASSERT_FALSE(loops_.empty());

    start_writers(host_.path() / "drives" / "D");
    ASSERT_TRUE(wait_until([&] { return written_ > 0; }, 30s)) << engine_log();
    std::mt19937 random(std::random_device{}());
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution(0, 1500)(random)));
    pid_t victim = agent;
    if (GetParam() == Victim::Launcher) {
        const auto launchers = processes_where([&](pid_t, const std::string& command) {
            return command.find("kestrelvane-hosted-vm") != std::string::npos &&
                   command.find(folder.string()) != std::string::npos;
        });
        ASSERT_EQ(launchers.size(), 1u);
        victim = std::stoi(launchers.front());
    }
    ASSERT_EQ(::kill(victim, SIGKILL), 0);

    // Within the VM stop's own time-out (15 s), with the engine still running.
    EXPECT_TRUE(wait_until([&] { return std::none_of(connections_.begin(), connections_.end(), still_there); }, 15s))
        << "a FUSE connection of the VM is left without its server";
    EXPECT_TRUE(wait_until([&] { return processes_of_namespace(pid_namespace) == 0; }, 15s))
        << processes_of_namespace(pid_namespace) << " process(es) of the VM are left";
    for (const auto& loop : loops_) {
        EXPECT_TRUE(wait_until([&] { return !still_bound(loop); }, 15s)) << loop.name << " is still bound";
        expect_next_binding_writable(loop, host_.path());
    }
    EXPECT_TRUE(wait_until([&] { return !fs::exists(folder); }, 15s)) << folder;
}

// A number line of a process's status ("PPid:", "NSpid:"), read there and never through its
// namespace links: those wait while it is stuck closing a file whose FUSE server is gone.
std::vector<pid_t> status_line(pid_t pid, std::string_view key) {
    std::istringstream lines(file_text(fmt::format("/proc/{}/status", pid)));
    std::vector<pid_t> numbers;
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with(key)) continue;
        std::istringstream fields(line.substr(key.size()));
        for (pid_t number = 0; fields >> number;) numbers.push_back(number);
    }
    return numbers;
}

// The VM's processes: its first process `init` and every process below it.
std::set<pid_t> vm_tree(pid_t init) {
    std::set<pid_t> tree;
    const auto init_numbers = status_line(init, "NSpid:");
    if (init_numbers.size() < 2 || init_numbers.back() != 1) return tree;
    std::map<pid_t, pid_t> parents;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (const auto parent = status_line(std::stoi(name), "PPid:"); !parent.empty())
            parents[std::stoi(name)] = parent.front();
    }
    tree.insert(init);
    for (bool grown = true; grown;) {
        grown = false;
        for (const auto& [pid, parent] : parents)
            grown = (tree.contains(parent) && tree.insert(pid).second) || grown;
    }
    return tree;
}

// The FUSE connections in the mount tables of the VM's processes, through a remaining thread of
// one whose main thread ended.
std::set<SeenFuseConnection> fuse_connections_of_vm(pid_t init) {
    std::set<SeenFuseConnection> found;
    for (pid_t pid : vm_tree(init)) {
        std::error_code ec;
        for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec))
            add_fuse_mounts(file_text(task.path() / "mountinfo"), found);
    }
    return found;
}

// The VM's guest agent or its launcher killed the moment its read-only disk has its loop device,
// before the launcher looks at the VM again, and the engine killed too: the next engine start
// must clear what is left.
class VmDeathAtComeUp : public VmDeath {
protected:
    void kill_as_the_disk_comes_up(Victim kill, const fs::path& image) {
        auto app = connect();
        const AppIdentity disk_app{"com.kestrelvane.disks", "Disks", "disk"};
        auto started = std::async(std::launch::async, [&] {
            return ask(app, app_request("openDrive", disk_app, image.string(), {}));
        });
        fs::path folder;
        ASSERT_TRUE(wait_until([&] { return only_vm_folder().has_value(); }, 60s)) << engine_log();
        folder = *only_vm_folder();
        pid_t agent = -1;
        ASSERT_TRUE(wait_until([&] { return (agent = guest_agent_pid(host_.path())) > 0; }, 60s));
        const auto launchers = processes_where([&](pid_t, const std::string& command) {
            return command.find("kestrelvane-hosted-vm") != std::string::npos &&
                   command.find(folder.string()) != std::string::npos;
        });
        ASSERT_EQ(launchers.size(), 1u);
        const pid_t launcher = std::stoi(launchers.front());
        pid_t init = agent;
        while (init > 0 && status_line(init, "PPid:") != std::vector<pid_t>{launcher}) {
            const auto parent = status_line(init, "PPid:");
            init = parent.empty() ? 0 : parent.front();
        }
        ASSERT_GT(init, 0) << "the agent runs below no init of its launcher";
        const pid_t victim = kill == Victim::Launcher ? launcher : agent;
        // Looked at without a pause: the launcher records what it sees once a second.
        std::vector<LoopBinding> loops;
        const auto until = std::chrono::steady_clock::now() + 60s;
        while ((loops = vm_loops(folder)).empty() && std::chrono::steady_clock::now() < until) {
        }
        ASSERT_FALSE(loops.empty()) << engine_log();
        // Asked while the guest still answers: the test lets them go if the VM's end does not.
        connections_.merge(loop_backing_connections(loops));
        ASSERT_EQ(::kill(victim, SIGKILL), 0);
        loops_.insert(loops_.end(), loops.begin(), loops.end());
        // Whatever the guest had mounted by the kill, seen where it stays.
        connections_.merge(fuse_connections_of_vm(init));
        // The engine too, so nothing watches the VM end: the next engine start must clear it.
        engine_->signal(SIGKILL);
        ASSERT_TRUE(engine_->wait_for(10s));
        EXPECT_EQ(started.wait_for(90s), std::future_status::ready) << "the start never answered";
        start_engine();

        for (const auto& loop : loops)
            EXPECT_TRUE(wait_until([&] { return !still_bound(loop); }, 15s))
                << loop.name << " is still bound";
        const auto none_left = [&] { return std::none_of(connections_.begin(), connections_.end(), still_there); };
        EXPECT_TRUE(wait_until(none_left, 15s)) << "a FUSE connection of the VM is left without its server";
        EXPECT_TRUE(wait_until([&] { return vm_tree(init).empty(); }, 15s))
            << vm_tree(init).size() << " process(es) of the VM are left";
        EXPECT_TRUE(wait_until([&] { return !fs::exists(folder); }, 15s))
            << folder << "\n"
            << file_text(folder / "fuse-connections") << file_text(folder / "loop-devices") << engine_log();
    }
};

TEST_F(VmDeathAtComeUp, AnAgentKilledAsItsDiskComesUpLeavesItsLoopDeviceFree) {
    SKIP_WITHOUT_RESCUES();
    if (fuse_control() < 0) GTEST_SKIP() << "needs the FUSE control file system";
    const auto image = make_source("coming-up", {{"a.txt", "a"}}, 24);
    start_engine();
    kill_as_the_disk_comes_up(Victim::Agent, image);
}

// The launcher's end takes the VM with it, a moment after a FUSE mount it may not have noted yet:
// a few rounds, as the kill meets that moment in some of them only. A thread of the killed
// launcher may still wait on the VM's FUSE connection then, holding the VM's folder: the next
// engine start must not take it for a live launcher's.
TEST_F(VmDeathAtComeUp, ALauncherKilledAsItsDiskComesUpLeavesNothing) {
    SKIP_WITHOUT_RESCUES();
    if (fuse_control() < 0) GTEST_SKIP() << "needs the FUSE control file system";
    const auto image = make_source("coming-up", {{"a.txt", "a"}}, 24);
    start_engine();
    for (int round = 0; round < 6 && !HasFailure(); ++round) {
        SCOPED_TRACE(fmt::format("round {}", round + 1));
        kill_as_the_disk_comes_up(Victim::Launcher, image);
    }
}

bool immutable(const fs::path& file) {
    qvwin::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    int flags = 0;
    return fd && ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL) != 0;
}

class KilledLauncherSource : public RescueEngine {
protected:
    void TearDown() override {
        if (engine_ && engine_->pid() > 0) engine_->signal(SIGCONT);
        RescueEngine::TearDown();
        // Whatever the engine left, the host root goes with the test.
        if (!image_.empty() && immutable(image_)) std::system(("chattr -i '" + image_.string() + "'").c_str());
    }
    fs::path image_;
};

// An image source in the rescue's results folder is immutable for the VM's life. Its launcher is
// killed while its engine cannot clear up (stopped, then killed too): the next engine start takes
// the mark off, so its owner can delete the file again.
TEST_F(KilledLauncherSource, TheNextEngineStartTakesTheImmutableMarkOffALeftSource) {
    SKIP_WITHOUT_RESCUES();
    const fs::path workspace = host_.path() / "results" / "ws";
    fs::create_directories(workspace);
    image_ = workspace / "inner.img";
    fs::rename(make_source("inner", {{"a.txt", "a"}}), image_);
    start_engine();
    auto app = connect();
    auto started = start_rescue(app, image_.string(), {}, workspace.string());
    ASSERT_TRUE(started.ok) << started.error << "\n" << engine_log();
    if (!immutable(image_)) GTEST_SKIP() << "the file system of " << image_ << " has no immutable flag";
    const fs::path folder = only_vm_folder().value_or(fs::path());
    const auto launchers = processes_where([&](pid_t, const std::string& command) {
        return command.find("kestrelvane-hosted-vm") != std::string::npos &&
               command.find(folder.string()) != std::string::npos;
    });
    ASSERT_EQ(launchers.size(), 1u);
    const pid_t agent = guest_agent_pid(host_.path());
    const std::string pid_namespace = pid_namespace_link(agent);
    engine_->signal(SIGSTOP);
    ASSERT_EQ(::kill(std::stoi(launchers.front()), SIGKILL), 0);
    EXPECT_TRUE(wait_until([&] { return processes_of_namespace(pid_namespace) == 0; }, 15s));
    engine_->signal(SIGKILL);
    ASSERT_TRUE(engine_->wait_for(10s));
    ASSERT_TRUE(immutable(image_));
    EXPECT_NE(::unlink(image_.c_str()), 0);

    start_engine();
    EXPECT_NE(engine_log().find("1 source file(s) made changeable again"), std::string::npos) << engine_log();
    EXPECT_FALSE(immutable(image_));
    EXPECT_EQ(::unlink(image_.c_str()), 0) << std::strerror(errno);
}

// A loop device of the test's own, beyond the numbers the kernel hands out first.
class LeftLoopMark : public RescueEngine {
protected:
    void TearDown() override {
        RescueEngine::TearDown();
        if (number_ < 0) return;
        if (qvwin::Fd loop(::open(node().c_str(), O_RDONLY | O_CLOEXEC)); loop) {
            int writable = 0;
            ::ioctl(loop.get(), BLKROSET, &writable);
            ::ioctl(loop.get(), LOOP_CLR_FD, 0);
        }
        if (qvwin::Fd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC)); control)
            ::ioctl(control.get(), LOOP_CTL_REMOVE, number_);
    }
    std::string node() const { return "/dev/loop" + std::to_string(number_); }
    bool bind(const fs::path& file) const {
        qvwin::Fd backing(::open(file.c_str(), O_RDWR | O_CLOEXEC));
        qvwin::Fd loop(::open(node().c_str(), O_RDWR | O_CLOEXEC));
        return backing && loop && ::ioctl(loop.get(), LOOP_SET_FD, backing.get()) == 0;
    }
    int marked() const {
        qvwin::Fd loop(::open(node().c_str(), O_RDONLY | O_CLOEXEC));
        int read_only = -1;
        if (loop) ::ioctl(loop.get(), BLKROGET, &read_only);
        return read_only;
    }
    void set_mark(int value) const {
        qvwin::Fd loop(::open(node().c_str(), O_RDONLY | O_CLOEXEC));
        ::ioctl(loop.get(), BLKROSET, &value);
    }
    void detach() const {
        qvwin::Fd loop(::open(node().c_str(), O_RDONLY | O_CLOEXEC));
        ::ioctl(loop.get(), LOOP_CLR_FD, 0);
    }
    int number_ = -1;
};

// A program killed while its loop device was marked read-only leaves the mark on the free
// device, and the next file bound to it would open read-only: the next engine start clears it.
TEST_F(LeftLoopMark, TheNextEngineStartClearsTheReadOnlyMarkOfAFreeLoopDevice) {
    qvwin::Fd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (!control) GTEST_SKIP() << "no loop devices here";
    for (int candidate = 400; candidate < 1000 && number_ < 0; ++candidate)
        if (!fs::exists("/sys/block/loop" + std::to_string(candidate)))
            number_ = ::ioctl(control.get(), LOOP_CTL_ADD, candidate);
    ASSERT_GE(number_, 0) << std::strerror(errno);
    ASSERT_TRUE(wait_until([&] { return fs::exists(node()); }, 5s)) << node();
    const fs::path image = host_.path() / "marked.img";
    std::ofstream(image).close();
    fs::resize_file(image, 1 << 20);
    ASSERT_TRUE(bind(image)) << std::strerror(errno);
    set_mark(1);
    detach();
    ASSERT_TRUE(wait_until([&] { return !fs::exists("/sys/block/loop" + std::to_string(number_) + "/loop"); }, 5s));
    ASSERT_EQ(marked(), 1);

    // Another engine starting beside this test may clear it first.
    start_engine();
    ASSERT_TRUE(bind(image)) << std::strerror(errno);
    EXPECT_EQ(marked(), 0) << "the next file bound to the device opens read-only";
}

INSTANTIATE_TEST_SUITE_P(Kills, VmDeath, ::testing::Values(Victim::Launcher, Victim::Agent),
                         [](const auto& test) { return test.param == Victim::Launcher ? "Launcher" : "Agent"; });

}  // namespace
}  // namespace engine::testing
