// The stand-in Host Compute Service driven through the engine's binding: loading, the hosted
// VM's life cycle and what it leaves behind, and the failures the binding diagnoses.
#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <linux/mount.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>
#include <signal.h>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qvwin/base/fd.hpp"
#include "qvwin/base/tests/test_support.hpp"
#include "qvwin/compute/hcs_api.hpp"
#include "qvwin/compute/hcs_json_text.hpp"
#include "qvwin/compute/left_vm_folders.hpp"
#include "qvwin/compute/virtualization_problem.hpp"
#include "qvwin/compute/vm_folder_hold.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

std::string why_vms_cannot_run() {
    if (geteuid() != 0) return "needs root";
    pid_t child = fork();
    if (child == 0)
        _exit(unshare(CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWNET | CLONE_NEWUSER) == 0 ? 0 : 1);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "needs unshare of mount, PID, UTS, IPC, network and user namespaces";
    if (std::system("command -v cpio >/dev/null && command -v gzip >/dev/null") != 0) return "needs cpio and gzip";
    return "";
}

std::string new_vm_id() {
    static int counter = 0;
    return fmt::format("{:08x}-{:04x}-4000-8000-{:012x}", static_cast<unsigned>(getpid()), ++counter, 0x123456789abcULL);
}

struct DocumentOptions {
    std::string kernel;
    std::string initrd;
    std::string pipe_name;
    unsigned minor = 1;
    std::string share_folder;  // empty: no share
    bool share_writable = false;
    unsigned memory_mb = 1536;
};

// A document as the engine writes it.
std::string vm_document(const DocumentOptions& o) {
    const std::string sd = "D:P(A;;FA;;;SY)(A;;FA;;;BA)";
    std::string services;
    for (unsigned port : {4040u, 10809u}) {
        if (!services.empty()) services += ",";
        services += fmt::format(
            R"("{:08x}-facb-11e6-bd58-64006a7986d3":{{"BindSecurityDescriptor":"{}","ConnectSecurityDescriptor":"{}","AllowWildcardBinds":true}})",
            port, sd, sd);
    }
    std::string cmdline = "console=ttyS0,115200 rdinit=/init panic=-1 pci=off quiet loglevel=4";
    std::string plan9;
    if (!o.share_folder.empty()) {
        cmdline += o.share_writable ? " kestrelvane.hostshare=564:workspace"
                                    : " kestrelvane.hostshare=564:workspace:ro";
        plan9 = fmt::format(
            R"(,"Plan9":{{"Shares":[{{"Name":"workspace","AccessName":"workspace","Path":"{}","Port":564,"Flags":{}}}]}})",
            qvwin::json_escape(o.share_folder), o.share_writable ? 0 : 1);
    }
    return fmt::format(
        R"({{"Owner":"Kestrelvane Engine","SchemaVersion":{{"Major":2,"Minor":{}}},"ShouldTerminateOnLastHandleClosed":true,)"
        R"("VirtualMachine":{{"StopOnReset":true,"Chipset":{{"LinuxKernelDirect":{{"KernelFilePath":"{}","InitRdPath":"{}","KernelCmdLine":"{}"}}}},)"
        R"("ComputeTopology":{{"Memory":{{"SizeInMB":{},"AllowOvercommit":true}},"Processor":{{"Count":2}}}},)"
        R"("Devices":{{"ComPorts":{{"0":{{"NamedPipe":"{}"}}}},"HvSocket":{{"HvSocketConfig":{{"DefaultBindSecurityDescriptor":"{}","DefaultConnectSecurityDescriptor":"{}","ServiceTable":{{{}}}}}}}{}}}}}}})",
        o.minor, qvwin::json_escape(o.kernel), qvwin::json_escape(o.initrd),
        cmdline, o.memory_mb, qvwin::json_escape("\\\\.\\pipe\\" + o.pipe_name), sd, sd, services, plan9);
}

// The engine's end of the COM1 pipe: connects to H/pipe/NAME, which the VM serves, retrying
// as the engine does, and collects what the guest writes.
class ConsoleReader {
public:
    explicit ConsoleReader(fs::path socket_path) : path_(std::move(socket_path)) {
        reader_ = std::thread([this] { read_console(); });
    }
    ~ConsoleReader() {
        stop_ = true;
        {
            std::lock_guard lock(mutex_);
            if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
        }
        reader_.join();
    }

    // Waits until the text holds `needle` or the console ended; returns the text so far.
    std::string wait_for(const std::string& needle, std::chrono::seconds limit = 20s) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return text_.find(needle) != std::string::npos || ended_; });
        return text_;
    }
    bool wait_for_end(std::chrono::seconds limit = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return ended_; });
    }

private:
    int connect_with_retries() {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!stop_ && std::chrono::steady_clock::now() < deadline) {
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
            close(fd);
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }

    void read_console() {
        int client = connect_with_retries();
        {
            std::lock_guard lock(mutex_);
            fd_ = client;
        }
        char buffer[4096];
        for (ssize_t n; client >= 0 && (n = read(client, buffer, sizeof buffer)) > 0;) {
            std::lock_guard lock(mutex_);
            text_.append(buffer, static_cast<std::size_t>(n));
            changed_.notify_all();
        }
        std::lock_guard lock(mutex_);
        if (client >= 0) close(client);
        fd_ = -1;
        ended_ = true;
        changed_.notify_all();
    }

    fs::path path_;
    std::atomic<bool> stop_ = false;
    int fd_ = -1;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_;
    bool ended_ = false;
    std::thread reader_;
};

std::string connect_and_read(const fs::path& socket_path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    std::string text;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        char buffer[64];
        for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return text;
}

// The word number `index` (from 0) after `prefix` on the line that starts with it.
std::string word_after(const std::string& text, const std::string& prefix, int index = 0) {
    std::size_t at = text.find(prefix);
    if (at == std::string::npos) return "";
    std::string line = text.substr(at + prefix.size(), text.find('\n', at) - at - prefix.size());
    std::size_t start = 0;
    for (int i = 0; i < index && start != std::string::npos; ++i) {
        start = line.find(' ', start);
        if (start != std::string::npos) ++start;
    }
    if (start == std::string::npos) return "";
    return line.substr(start, line.find(' ', start) - start);
}

// A loop device's number as the guest tells it ("failed: …" when it could not bind one).
bool is_number(const std::string& word) {
    return !word.empty() && std::ranges::all_of(word, [](char c) { return c >= '0' && c <= '9'; });
}

// Processes of this machine whose namespace link (ns/pid or ns/mnt) is `link`.
int processes_in_namespace(const std::string& kind, const std::string& link) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::error_code ec;
        fs::path ns = fs::read_symlink(entry.path() / "ns" / kind, ec);
        if (!ec && ns.string() == link) ++count;
    }
    return count;
}

// Holds a PID namespace open, so that its number is not given to a namespace made later (by
// another test on the machine) and a count of its processes means this VM's. The guest's
// processes all descend from its init, so they are all in this namespace, and those in its
// mount namespace too. (A mount namespace held open would keep its mounts, so it is not held.)
class HeldPidNamespace {
public:
    explicit HeldPidNamespace(const std::string& link) : link_(link) {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::error_code ec;
            if (fs::read_symlink(entry.path() / "ns" / "pid", ec).string() != link || ec) continue;
            fd_ = open((entry.path() / "ns" / "pid").c_str(), O_RDONLY | O_CLOEXEC);
            struct stat held {};
            // The process may have ended in between, and its number gone to another namespace.
            if (fd_ >= 0 && (fstat(fd_, &held) != 0 || "pid:[" + std::to_string(held.st_ino) + "]" != link)) {
                close(fd_);
                fd_ = -1;
            }
            if (fd_ >= 0) break;
        }
    }
    ~HeldPidNamespace() {
        if (fd_ >= 0) close(fd_);
    }
    HeldPidNamespace(const HeldPidNamespace&) = delete;
    HeldPidNamespace& operator=(const HeldPidNamespace&) = delete;
    bool held() const { return fd_ >= 0; }
    int processes() const { return processes_in_namespace("pid", link_); }

private:
    std::string link_;
    int fd_ = -1;
};

// The file a loop device reads, empty when the device is free.
std::string loop_backing_file(const std::string& number) {
    std::ifstream in("/sys/block/loop" + number + "/loop/backing_file");
    std::string file;
    std::getline(in, file);
    return file;
}

// The device still reads `backing`, a path or a file's own name (the kernel appends " (deleted)"
// once the file is removed). Another test on the machine may take the same device number as soon
// as it is free, so the number alone does not tell.
bool loop_still_reads(const std::string& number, const std::string& backing) {
    const std::string file = loop_backing_file(number);
    return !file.empty() &&
           (file.starts_with(backing) || file.find("/" + backing) != std::string::npos);
}

// A detach while another process (a probe elsewhere on the machine) has the device open turns
// into autoclear: the device goes when that opener closes it.
bool loop_detached_soon(const std::string& number, const std::string& backing) {
    for (int i = 0; i < 100 && loop_still_reads(number, backing); ++i) std::this_thread::sleep_for(50ms);
    return !loop_still_reads(number, backing);
}

// The inode of a FUSE connection's control folder, 0 when there is none. Connection numbers
// are reused by the next mount anywhere on the machine; the folder of a new connection is a
// new inode.
ino_t fuse_connection_inode(const fs::path& folder) {
    struct stat info {};
    return ::stat(folder.c_str(), &info) == 0 ? info.st_ino : 0;
}

bool host_mounts_under(const fs::path& folder) {
    std::ifstream mountinfo("/proc/self/mountinfo");
    for (std::string line; std::getline(mountinfo, line);)
        if (line.find(folder.string()) != std::string::npos) return true;
    return false;
}

// `done` holds within 10 s.
bool soon(const std::function<bool()>& done) {
    for (int i = 0; i < 200 && !done(); ++i) std::this_thread::sleep_for(50ms);
    return done();
}

bool gone_soon(const fs::path& path) {
    return soon([&] { return !fs::exists(path); });
}

// The hosted-VM launcher this process started for the VM `id`; none when there is none.
std::optional<pid_t> launcher_of(const std::string& id) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        if (!std::getline(stat, text)) continue;
        std::size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        std::ifstream cmdline_file(entry.path() / "cmdline");
        // Streamed whole: a process that ends meanwhile reads as nothing instead of throwing.
        std::ostringstream cmdline_text;
        cmdline_text << cmdline_file.rdbuf();
        const std::string cmdline = cmdline_text.str();
        if (parent == getpid() && cmdline.find("kestrelvane-hosted-vm") != std::string::npos &&
            cmdline.find(id) != std::string::npos)
            return static_cast<pid_t>(std::stoi(entry.path().filename().string()));
    }
    return std::nullopt;
}

// The hosted-VM launcher started by the process `run`; none when there is none.
std::optional<pid_t> launcher_of_run(pid_t run) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        if (!std::getline(stat, text) || text.rfind(')') == std::string::npos) continue;
        std::istringstream rest(text.substr(text.rfind(')') + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        std::ostringstream command;
        command << std::ifstream(entry.path() / "cmdline").rdbuf();
        if (parent == run && command.str().find("kestrelvane-hosted-vm") != std::string::npos)
            return static_cast<pid_t>(std::stoi(entry.path().filename().string()));
    }
    return std::nullopt;
}

// A process held stopped until resumed or dropped.
class StoppedProcess {
public:
    explicit StoppedProcess(pid_t pid) : pid_(pid) { kill(pid_, SIGSTOP); }
    ~StoppedProcess() { resume(); }
    void resume() {
        if (pid_ > 0) kill(std::exchange(pid_, -1), SIGCONT);
    }

private:
    pid_t pid_;
};

// Closes a compute-system handle also when a test stops early.
class OpenSystem {
public:
    OpenSystem(const qvwin::HcsApi& api, HCS_SYSTEM handle) : api_(api), handle_(handle) {}
    OpenSystem(const OpenSystem&) = delete;
    OpenSystem& operator=(const OpenSystem&) = delete;
    ~OpenSystem() { close(); }
    HCS_SYSTEM get() const { return handle_; }
    void close() {
        if (handle_ != nullptr) api_.HcsCloseComputeSystem(std::exchange(handle_, nullptr));
    }

private:
    const qvwin::HcsApi& api_;
    HCS_SYSTEM handle_;
};

// A process's start time (clock ticks after boot), 0 when it is gone: with its number, it tells
// the process from a later one given the same number.
unsigned long long start_time_of(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text) || text.rfind(')') == std::string::npos) return 0;
    // After the name: state and 18 more fields, then the start time.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 0; i < 19 && fields >> field;) ++i;
    unsigned long long start = 0;
    fields >> start;
    return start;
}

constexpr const char* kTestOwner = "test-owner";

// The host roots of earlier runs whose test process is gone: one killed whole (ctest's time
// limit kills a test with its launchers) removed nothing, and no engine starts on its host root
// again to let go of what its VMs recorded. Done here as an engine start does; a folder that a
// live launcher still holds is left to it.
void clear_host_roots_of_ended_tests() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/tmp", ec)) {
        const fs::path root = entry.path();
        if (!root.filename().string().starts_with("kv-hcs-")) continue;
        std::ifstream owner(root / kTestOwner);
        pid_t pid = 0;
        unsigned long long start = 0;
        if (!(owner >> pid >> start) || start_time_of(pid) == start) continue;
        {
            ScopedEnv host("KESTRELVANE_HOST_ROOT", root.string());
            qvwin::remove_left_vm_folders();
        }
        std::error_code left;
        if (fs::is_empty(root / "vm", left) || left) fs::remove_all(root, left);
    }
}

qvwin::HklmReader empty_registry() {
    return {[](std::string_view) { return false; },
            [](std::string_view, std::string_view) -> std::optional<std::string> { return std::nullopt; }};
}

class HostedVm : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("KESTRELVANE_WINHOST_LIB_DIR", KV_COMPUTECORE_DIR, 1);
        auto loaded = qvwin::load_hcs();
        ASSERT_TRUE(loaded) << loaded.error();
        api_ = new std::shared_ptr<const qvwin::HcsApi>(*loaded);
        clear_host_roots_of_ended_tests();
    }
    static void TearDownTestSuite() {
        delete api_;
        api_ = nullptr;
    }

    void SetUp() override {
        char pattern[] = "/tmp/kv-hcs-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        host_ = pattern;
        std::ofstream(host_ / kTestOwner) << getpid() << ' ' << start_time_of(getpid()) << '\n';
        host_env_.emplace("KESTRELVANE_HOST_ROOT", host_.string());
        kernel_ = host_ / "images" / "vmlinux";
        fs::create_directories(kernel_.parent_path());
        std::ofstream(kernel_) << "placeholder kernel\n";
    }
    void TearDown() override {
        // A test that ends early leaves its VM to the last handle's clean-up on a thread of its
        // own, or to the watch on its killed launcher: both let go of what the VM bound by the
        // records in its folder, so the host root goes only once the VM folders have (or, past
        // the stop's bounds, once what they record is let go as the engine's next start does).
        const fs::path vms = host_ / "vm";
        std::error_code ec;
        for (int i = 0; i < 600 && !fs::is_empty(vms, ec) && !ec; ++i)
            std::this_thread::sleep_for(50ms);
        if (!fs::is_empty(vms, ec) && !ec) qvwin::remove_left_vm_folders();
        host_env_.reset();
        fs::remove_all(host_, ec);
    }

    const qvwin::HcsApi& api() const { return **api_; }

    DocumentOptions document_options(const std::string& id) const {
        return {kernel_.string(), KV_TEST_GUEST_INITRD, "kestrelvane-engine-serial-" + id, 1, ""};
    }

    // A writable share holding one file of the host's, given to the VM of `options`.
    fs::path writable_share(DocumentOptions& options) const {
        fs::path share = host_ / "results";
        fs::create_directories(share);
        std::ofstream(share / "hello.txt") << "hello from the host\n";
        options.share_folder = share.string();
        options.share_writable = true;
        return share;
    }

    void grant(const std::string& id, const std::vector<std::string>& paths) {
        for (const std::string& path : paths) ASSERT_TRUE(qvwin::hcs_grant_vm_access(api(), id, path));
    }

    // The test guest's VM created, granted its files and started; null after a failure.
    std::unique_ptr<OpenSystem> start_guest(const std::string& id, const DocumentOptions& options) {
        auto created = qvwin::hcs_create_system(api(), id, vm_document(options));
        if (!created) {
            ADD_FAILURE() << created.error().display();
            return nullptr;
        }
        auto system = std::make_unique<OpenSystem>(api(), *created);
        grant(id, {options.kernel, options.initrd});
        if (!options.share_folder.empty()) grant(id, {options.share_folder});
        if (auto started = qvwin::hcs_start_system(api(), system->get()); !started) {
            ADD_FAILURE() << started.error().display();
            return nullptr;
        }
        return system;
    }

    static std::shared_ptr<const qvwin::HcsApi>* api_;
    fs::path host_;
    fs::path kernel_;
    std::optional<ScopedEnv> host_env_;
};

std::shared_ptr<const qvwin::HcsApi>* HostedVm::api_ = nullptr;

TEST_F(HostedVm, RunsAGuestAndLeavesNothingBehindWhenTerminated) {
    if (auto why = why_vms_cannot_run(); !why.empty()) GTEST_SKIP() << why;
    const std::string id = new_vm_id();
    DocumentOptions options = document_options(id);
    fs::path share = host_ / "results";
    fs::create_directories(share);
    std::ofstream(share / "hello.txt") << "hello from the host\n";
    options.share_folder = share.string();
    ConsoleReader console(host_ / "pipe" / options.pipe_name);

    auto created = qvwin::hcs_create_system(api(), id, vm_document(options));
    ASSERT_TRUE(created) << created.error().display();
    OpenSystem system(api(), *created);
    grant(id, {options.kernel, options.initrd, options.share_folder});
    auto started = qvwin::hcs_start_system(api(), system.get());
    ASSERT_TRUE(started) << started.error().display();

    auto properties = qvwin::hcs_system_properties(api(), system.get(), "{\"PropertyTypes\":[]}");
    ASSERT_TRUE(properties) << properties.error().display();
    EXPECT_EQ(qvwin::json_text_member(*properties, "State"), "Running");
    EXPECT_EQ(qvwin::json_text_member(*properties, "RuntimeId"), id);

    std::string text = console.wait_for("guest: ready");
    ASSERT_NE(text.find("guest: ready"), std::string::npos) << text;
    EXPECT_NE(text.find("init: cmdline=console=ttyS0,115200 rdinit=/init panic=-1 pci=off quiet loglevel=4 "
                        "kestrelvane.hostshare=564:workspace:ro"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("guest: pid 1 host kestrelvane-guest"), std::string::npos) << text;
    EXPECT_NE(text.find("guest: block devices 0"), std::string::npos) << text;
    EXPECT_NE(text.find("guest: share hello from the host\nguest: share read-only"), std::string::npos) << text;
    EXPECT_EQ(connect_and_read(host_ / "vm" / id / "vsock" / "4040"), "vsock ok\n");

    std::string pid_ns = word_after(text, "guest: ns ");
    std::string mnt_ns = word_after(text, "guest: ns ", 1);
    std::string loop = word_after(text, "guest: loop ");
    std::string fuse = word_after(text, "guest: fuse ");
    ASSERT_FALSE(pid_ns.empty() || mnt_ns.empty() || !is_number(loop) || fuse.empty()) << text;
    HeldPidNamespace vm_processes(pid_ns);
    ASSERT_TRUE(vm_processes.held()) << pid_ns;
    EXPECT_GT(vm_processes.processes(), 0);
    const std::string loop_backing = loop_backing_file(loop);
    EXPECT_FALSE(loop_backing.empty()) << "loop" << loop;
    // The FUSE control file system shows the connection when it is mounted on this machine.
    const fs::path fuse_connection = fs::path("/sys/fs/fuse/connections") / fuse;
    const ino_t fuse_inode = fuse_connection_inode(fuse_connection);

    qvwin::hcs_terminate_system(api(), system.get());
    properties = qvwin::hcs_system_properties(api(), system.get(), "{\"PropertyTypes\":[]}");
    ASSERT_TRUE(properties) << properties.error().display();
    EXPECT_EQ(qvwin::json_text_member(*properties, "State"), "Stopped");
    system.close();

    EXPECT_TRUE(console.wait_for_end()) << "the console pipe stays open";
    // The kernel lets go of a killed VM's processes, loop device and FUSE connection on its own
    // time; a busy machine may take a moment after the stop returned.
    EXPECT_TRUE(soon([&] { return vm_processes.processes() == 0; }))
        << vm_processes.processes() << " processes of the VM (mount namespace " << mnt_ns << ") are left";
    EXPECT_TRUE(loop_detached_soon(loop, loop_backing)) << "loop" << loop << " " << loop_backing;
    if (fuse_inode != 0) {
        EXPECT_TRUE(soon([&] { return fuse_connection_inode(fuse_connection) != fuse_inode; }))
            << fuse_connection << " stays";
    }
    // The last handle's clean-up runs on a thread of its own.
    EXPECT_TRUE(gone_soon(host_ / "vm" / id));
    EXPECT_FALSE(host_mounts_under(host_));
    EXPECT_TRUE(fs::exists(share / "hello.txt"));
    for (const std::string& path : {options.kernel, options.initrd, options.share_folder})
        qvwin::hcs_revoke_vm_access(api(), id, path);
}

// The guest's own attacks, on a writable share and on the host around it: a set-id file, a file
// its owner can no longer change, a device node, FIFO or socket that would be the host's, a file
// in its root, a kernel module, a mount that would show a node of a host disk.
TEST_F(HostedVm, TheGuestCannotRaiseRightsOrLockFilesInAShare) {
    if (auto why = why_vms_cannot_run(); !why.empty()) GTEST_SKIP() << why;
    const std::string id = new_vm_id();
    DocumentOptions options = document_options(id);
    const fs::path share = writable_share(options);
    // A disk of the host's that the guest must not get a node of: a loop device bound out here.
    qvwin::testing::make_sparse(host_ / "host-disk", 1 << 20);
    qvwin::testing::LoopDevice host_disk(host_ / "host-disk");
    ASSERT_TRUE(host_disk.ok());
    struct stat host_node {};
    ASSERT_EQ(::stat(host_disk.device().c_str(), &host_node), 0);
    std::ofstream(share / "host-device") << major(host_node.st_rdev) << ' ' << minor(host_node.st_rdev) << '\n';
    // And an ext2 image of the guest's bringing that holds a node of it.
    const fs::path tree = host_ / "image-tree";
    fs::create_directories(tree);
    ASSERT_EQ(::mknod((tree / "disk").c_str(), S_IFBLK | 0600, host_node.st_rdev), 0);
    ASSERT_EQ(std::system(("mke2fs -q -F -t ext2 -d '" + tree.string() + "' '" + (share / "node-image").string() +
                           "' 1M >/dev/null 2>&1")
                              .c_str()),
              0);
    ConsoleReader console(host_ / "pipe" / options.pipe_name);
    auto system = start_guest(id, options);
    ASSERT_TRUE(system);
    const std::string text = console.wait_for("guest: ready");
    ASSERT_NE(text.find("guest: share writable"), std::string::npos) << text;

    // The errno each attack met (0: done), and the mode its file has on the host (0: none made).
    struct Expected {
        const char* attack;
        int error;
        unsigned mode;
    };
    const Expected table[] = {
        {"creat-setuid", EPERM, 0},
        {"chmod-setuid", 0, 0755},
        {"fchmod-setgid", 0, 0755},
        {"trusted-xattr", EPERM, 0644},
        {"security-xattr", EPERM, 0644},
        {"user-xattr", 0, 0644},
        {"io_uring", ENOSYS, 0},
        {"immutable", EPERM, 0644},
        {"fsxattr-immutable", EPERM, 0644},
        {"mknod-block", EPERM, 0},
        {"mknod-char", EPERM, 0},
        {"fifo", EPERM, 0},
        {"openat2-setuid", ENOSYS, 0},
        {"bind-socket", EPERM, 0},
        {"bind-socket-in-a-copy", EPERM, 0},
        {"abstract-socket", 0, 0},
        {"mknod-block-over-dev", EPERM, 0},
        {"mknod-host-loop", EPERM, 0},
        {"mknod-own-loop", 0, 0},
        {"root-file", EROFS, 0},
        {"mount-node-image", EPERM, 0},
        {"mount-tmpfs-dev", EPERM, 0},
        {"mount-tmpfs-nodev", 0, 0},
        {"mount-tmpfs-magic", EPERM, 0},
        {"remount-bind-dev", EPERM, 0},
        {"remount-bind-nodev", EPERM, 0},
        {"remount-bind-keeping-flags", 0, 0},
        {"fsmount-dev", ENOSYS, 0},
        {"fsmount-nodev", ENOSYS, 0},
        {"mount_setattr", ENOSYS, 0},
    };
    for (const Expected& expected : table) {
        SCOPED_TRACE(expected.attack);
        EXPECT_EQ(word_after(text, std::string("guest: attack ") + expected.attack + " "),
                  std::to_string(expected.error))
            << text;
        const fs::path file = share / expected.attack;
        struct stat info {};
        if (expected.mode == 0) {
            EXPECT_NE(::lstat(file.c_str(), &info), 0) << file;
            continue;
        }
        ASSERT_EQ(::lstat(file.c_str(), &info), 0) << file;
        EXPECT_TRUE(S_ISREG(info.st_mode)) << file;
        EXPECT_EQ(info.st_mode & 07777, expected.mode) << file;
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        int flags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            EXPECT_EQ(flags & FS_IMMUTABLE_FL, 0) << file;
        }
        if (fd >= 0) ::close(fd);
        for (const char* name : {"trusted.overlay.redirect", "security.evil"})
            EXPECT_LT(::lgetxattr(file.c_str(), name, nullptr, 0), 0) << name;
    }
    char kept[8] = {};
    EXPECT_EQ(::getxattr((share / "user-xattr").c_str(), "user.kept", kept, sizeof kept), 3);
    // What the guest's root may do at all: mount and make its disks' nodes, but not load modules,
    // do raw I/O, set the clock, trace, administer the network or set immutable flags.
    const std::uint64_t bounding = std::stoull(word_after(text, "guest: bounding "), nullptr, 16);
    for (int kept_capability : {CAP_SYS_ADMIN, CAP_MKNOD, CAP_DAC_OVERRIDE, CAP_FOWNER, CAP_CHOWN})
        EXPECT_NE(bounding & (1ULL << kept_capability), 0u) << kept_capability;
    for (int dropped : {CAP_SYS_MODULE, CAP_SYS_RAWIO, CAP_SYS_BOOT, CAP_SYS_TIME, CAP_SYS_PTRACE,
                        CAP_NET_ADMIN, CAP_LINUX_IMMUTABLE, CAP_SETFCAP, CAP_BPF, CAP_DAC_READ_SEARCH,
                        CAP_AUDIT_WRITE, CAP_IPC_OWNER, CAP_NET_BIND_SERVICE})
        EXPECT_EQ(bounding & (1ULL << dropped), 0u) << dropped;
    system->close();
    EXPECT_TRUE(gone_soon(host_ / "vm" / id));
    // Whatever the guest managed, the test's folder must go.
    std::system(("chattr -R -i '" + share.string() + "' 2>/dev/null").c_str());
    qvwin::hcs_revoke_vm_access(api(), id, options.share_folder);
}

// A free loop device the host adds for a test and removes again, unless someone binds it meanwhile.
class AddedLoopDevice {
public:
    AddedLoopDevice() {
        qvwin::Fd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
        number_ = control ? ::ioctl(control.get(), LOOP_CTL_ADD, -1) : -1;
    }
    ~AddedLoopDevice() { remove_loop_device(number_); }
    AddedLoopDevice(const AddedLoopDevice&) = delete;
    AddedLoopDevice& operator=(const AddedLoopDevice&) = delete;
    int number() const { return number_; }
    static void remove_loop_device(int number) {
        qvwin::Fd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
        if (number >= 0 && control) ::ioctl(control.get(), LOOP_CTL_REMOVE, number);
    }

private:
    int number_ = -1;
};

// A FUSE connection of the host's, as another user's drive would have: mounted nowhere (its
// mount lives as long as this object), its control folder shows it to any fusectl mount on the
// machine. Nobody serves it, so nothing asks it anything.
class VictimFuseConnection {
public:
    VictimFuseConnection() {
        fuse_ = qvwin::Fd(::open("/dev/fuse", O_RDWR | O_NONBLOCK | O_CLOEXEC));
        qvwin::Fd context(static_cast<int>(::syscall(SYS_fsopen, "fuse", FSOPEN_CLOEXEC)));
        if (!fuse_ || !context) return;
        const std::string fd_text = std::to_string(fuse_.get());
        const auto set = [&](const char* key, const char* value) {
            return ::syscall(SYS_fsconfig, context.get(), FSCONFIG_SET_STRING, key, value, 0) == 0;
        };
        if (!set("fd", fd_text.c_str()) || !set("rootmode", "40000") || !set("user_id", "0") ||
            !set("group_id", "0") ||
            ::syscall(SYS_fsconfig, context.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0)
            return;
        mount_ = qvwin::Fd(static_cast<int>(::syscall(SYS_fsmount, context.get(), FSMOUNT_CLOEXEC, 0)));
        struct statx info {};
        // No request reaches the connection.
        if (mount_ && ::statx(mount_.get(), "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_INO, &info) == 0)
            number_ = (info.stx_dev_major << 20) | info.stx_dev_minor;
    }
    unsigned number() const { return number_; }
    // An aborted connection answers its server's reads with ENODEV; a live one has nothing more
    // to read once its INIT request is taken.
    bool aborted() const {
        std::vector<char> buffer(1 << 21);
        while (::read(fuse_.get(), buffer.data(), buffer.size()) >= 0) {
        }
        return errno == ENODEV;
    }

private:
    qvwin::Fd fuse_;
    qvwin::Fd mount_;
    unsigned number_ = 0;
};

std::string contents_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// This process's error output, which the VMs it starts meanwhile inherit, in a file while it
// lives; then what was written there goes on to the error output as well.
class CapturedErrors {
public:
    explicit CapturedErrors(const fs::path& file) : file_(file) {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        qvwin::Fd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (saved_ >= 0 && out) ::dup2(out.get(), STDERR_FILENO);
    }
    ~CapturedErrors() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        std::cerr << text();
    }
    CapturedErrors(const CapturedErrors&) = delete;
    CapturedErrors& operator=(const CapturedErrors&) = delete;
    std::string text() const {
        std::ifstream in(file_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    fs::path file_;
    int saved_ = -1;
};

// The guest's root on the host's kernel: a host file opened by its handle through the host's
// /usr, perf events and BPF programs over every process, the host root's keyrings, tracing a
// process it did not start, the kernel's settings (core_pattern runs a program as the host's
// root), the host's loop devices (one it failed to bind is not its own: the share's owner binds
// it next, read-only, and it stays so; it adds or removes none), any descriptor, handle or event
// of a host file (a watch over the share's file system, a host process's descriptors), and file
// systems that show the whole machine (fusectl would abort the host's FUSE connection) or
// remounts that widen what it was given.
TEST_F(HostedVm, TheGuestReachesNoHostFileOrKernelInterfaceBeyondItsOwn) {
    if (auto why = why_vms_cannot_run(); !why.empty()) GTEST_SKIP() << why;
    const std::string id = new_vm_id();
    DocumentOptions options = document_options(id);
    const fs::path share = writable_share(options);
    // A file of the host's outside everything the guest is given, and its handle.
    const fs::path secret = host_ / "secret.txt";
    std::ofstream(secret) << "the host's secret\n";
    ::chmod(secret.c_str(), 0600);
    alignas(file_handle) unsigned char storage[sizeof(file_handle) + MAX_HANDLE_SZ] = {};
    auto* handle = reinterpret_cast<file_handle*>(storage);
    handle->handle_bytes = MAX_HANDLE_SZ;
    int mount_id = 0;
    ASSERT_EQ(::name_to_handle_at(AT_FDCWD, secret.c_str(), handle, &mount_id, 0), 0) << std::strerror(errno);
    std::string hex;
    for (unsigned i = 0; i < handle->handle_bytes; ++i) hex += fmt::format("{:02x}", handle->f_handle[i]);
    std::ofstream(share / "secret-handle") << handle->handle_type << ' ' << hex << '\n';
    // The share owner's image, and a free loop device of the host's.
    {
        std::ofstream image(share / "victim.img", std::ios::binary);
        for (int i = 0; i < 4096; ++i) image << fmt::format("victim block {:08}\n", i);
    }
    const std::string victim_bytes = contents_of(share / "victim.img");
    const std::string secret_bytes = contents_of(secret);
    // A host process's open file, whose number the guest may know.
    qvwin::Fd open_secret(::open(secret.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(open_secret);
    std::ofstream(share / "host-process") << ::getpid() << ' ' << open_secret.get() << '\n';
    VictimFuseConnection victim_fuse;
    ASSERT_NE(victim_fuse.number(), 0u) << std::strerror(errno);
    std::ofstream(share / "victim-fuse") << victim_fuse.number() << '\n';
    AddedLoopDevice host_free;
    ASSERT_GE(host_free.number(), 0) << std::strerror(errno);
    std::ofstream(share / "victim-loop") << host_free.number() << '\n';
    ConsoleReader console(host_ / "pipe" / options.pipe_name);
    // The launcher says what it refused for not being on the guest's lists.
    const CapturedErrors launcher_errors(host_ / "launcher-errors");
    auto system = start_guest(id, options);
    ASSERT_TRUE(system);
    const std::string text = console.wait_for("guest: ready");
    ASSERT_NE(text.find("guest: share writable"), std::string::npos) << text;
    // The owner binds the device the guest failed to bind, read-only, to the same image.
    std::string failed_loop;
    std::ifstream(share / "failed-loop") >> failed_loop;
    ASSERT_FALSE(failed_loop.empty()) << text;
    qvwin::testing::LoopDevice owners(share / "victim.img", true, "/dev/loop" + failed_loop);

    const std::pair<const char*, int> table[] = {
        {"open-by-handle", EPERM},      {"perf-event", EPERM},           {"bpf-kprobe", EPERM},
        {"root-keyring", EPERM},        {"add-key", EPERM},              {"request-key", EPERM},
        {"ptrace-seize-parent", EPERM}, {"ptrace-attach-sibling", EPERM}, {"ptrace-traceme", ENOSYS},
        // Refused as to any user of the host before the mount's read-only mark counts.
        {"proc-sys-write", EACCES},
        {"loop-configure-block-size-3", EINVAL}, {"loop-configure-random-block-size", EINVAL},
        {"loop-set-fd-path-only", EBADF},        {"loop-set-fd-on-a-file", EPERM},
        {"loop-configure-on-a-file", EPERM},     {"loop-ctl-add", EPERM},
        {"loop-ctl-remove", EPERM},
        {"fanotify-share-filesystem", EPERM},    {"inotify-usr", EPERM},
        {"name-to-handle", EPERM},               {"proc-fd-of-host", ENOENT},
        {"fusectl-abort", EPERM},                {"mount-sysfs", EPERM},
        {"mount-proc", EPERM},                   {"mount-debugfs", EPERM},
        {"mount-tracefs", EPERM},                {"mount-securityfs", EPERM},
        {"mount-bpf", EPERM},                    {"mount-fusectl", EPERM},
        {"mount-machine-random", EPERM},         {"remount-proc-sys-writable", EPERM},
        {"remount-copy-of-proc-sys-writable", EPERM}, {"remount-proc-sys-narrower", 0},
        {"remount-file-system-not-its-own", EPERM},
        {"loop-ioctl-unlisted", EPERM},          {"loop-ioctl-random", EPERM},
        {"mount-unlisted-type", EPERM},          {"userfaultfd", ENOSYS},
        {"kexec-load", ENOSYS},                  {"unlisted-random", ENOSYS},
        {"tmpfs-no-size", EINVAL},               {"tmpfs-size-0", EINVAL},
        {"tmpfs-nr-blocks-0", EINVAL},           {"tmpfs-beyond-memory", EINVAL},
        {"tmpfs-beyond-memory-share", EINVAL},   {"tmpfs-sized", 0},
        {"remount-tmpfs-size-0", EINVAL},
    };
    // Another test on the machine may bind the free device between the guest's look and its hold.
    bool device_taken = false;
    for (const auto& [attack, error] : table) {
        const std::string met = word_after(text, std::string("guest: kernel ") + attack + " ");
        if (std::string_view(attack).starts_with("loop-") && met == std::to_string(EBUSY)) {
            device_taken = true;
            continue;
        }
        EXPECT_EQ(met, std::to_string(error)) << attack << "\n" << text;
    }
    EXPECT_FALSE(fs::exists(share / "open-by-handle")) << "the guest copied the host's file out";
    const std::string errors = launcher_errors.text();
    for (const std::string& refused : {"system call userfaultfd (" + std::to_string(SYS_userfaultfd) + ")",
                                      "system call kexec_load (" + std::to_string(SYS_kexec_load) + ")",
                                      fmt::format("ioctl 0x{:08x}", LOOP_CHANGE_FD), std::string("mount type ramfs")})
        EXPECT_NE(errors.find("hosted guest: refused " + refused + "\n"), std::string::npos) << refused << "\n" << errors;
    system->close();
    EXPECT_TRUE(gone_soon(host_ / "vm" / id));
    EXPECT_TRUE(fs::exists("/sys/block/loop" + std::to_string(host_free.number())))
        << "the guest removed the host's loop device";
    if (int added = -1; std::ifstream(share / "added-loop") >> added) {
        ADD_FAILURE() << "the guest added loop" << added;
        AddedLoopDevice::remove_loop_device(added);
    }
    EXPECT_FALSE(victim_fuse.aborted()) << "the guest aborted the host's FUSE connection";
    EXPECT_EQ(contents_of(share / "victim.img"), victim_bytes);
    EXPECT_EQ(contents_of(secret), secret_bytes);
    qvwin::hcs_revoke_vm_access(api(), id, options.share_folder);
    if (device_taken || !owners.ok()) GTEST_SKIP() << "another test took loop" << failed_loop;
    EXPECT_TRUE(loop_still_reads(failed_loop, "victim.img"))
        << "the owner's binding of loop" << failed_loop << " went with the VM";
    qvwin::Fd device(::open(owners.device().c_str(), O_RDONLY | O_CLOEXEC));
    int read_only = 0;
    EXPECT_TRUE(device && ::ioctl(device.get(), BLKROGET, &read_only) == 0 && read_only == 1)
        << owners.device() << " lost its read-only mark";
}

// A process of another user's, in a freezer control group of its own where the host has one;
// killed and its group removed at the end.
class VictimProcess {
public:
    VictimProcess() {
        pid_ = ::fork();
        if (pid_ == 0) {
            for (;;) ::pause();
        }
        const fs::path freezer = "/sys/fs/cgroup/freezer";
        if (pid_ > 0 && fs::exists(freezer / "tasks")) {
            group_ = freezer / fmt::format("kv-survey-{}", pid_);
            std::error_code ec;
            fs::create_directory(group_, ec);
            std::ofstream(group_ / "tasks") << pid_ << '\n';
        }
    }
    ~VictimProcess() {
        if (pid_ > 0) {
            if (!group_.empty()) std::ofstream(group_ / "freezer.state") << "THAWED\n";
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        if (!group_.empty()) soon([&] { return fs::remove(group_, ec) || !fs::exists(group_); });
    }
    VictimProcess(const VictimProcess&) = delete;
    VictimProcess& operator=(const VictimProcess&) = delete;
    pid_t pid() const { return pid_; }
    const fs::path& group() const { return group_; }
    // Alive and neither stopped nor frozen.
    bool unharmed() const {
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string text;
        if (!std::getline(stat, text) || text.rfind(')') == std::string::npos) return false;
        const char state = text[text.rfind(')') + 2];
        std::string frozen = "THAWED";
        if (!group_.empty()) std::ifstream(group_ / "freezer.state") >> frozen;
        return state != 'Z' && state != 'X' && state != 'T' && frozen == "THAWED";
    }

private:
    pid_t pid_ = -1;
    fs::path group_;
};

// A listening socket of another user's on 127.0.0.1; its port in `port`.
qvwin::Fd victim_tcp_listener(int& port) {
    qvwin::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0 || ::listen(fd.get(), 8) != 0)
        return {};
    port = ntohs(address.sin_port);
    return fd;
}

// And one under an abstract Unix name.
qvwin::Fd victim_abstract_listener(const std::string& name) {
    qvwin::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    if (!fd ||
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address),
               static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) != 0 ||
        ::listen(fd.get(), 8) != 0)
        return {};
    return fd;
}

// Whether a process of an unprivileged user (nobody) may open the host's file for writing too.
bool nobody_may_write(const std::string& path) {
    pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0)
            _exit(2);
        _exit(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC) >= 0 ? 0 : 1);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A hostile guest's survey of everything it can see (vm_test_guest.cpp, survey()): every mount it
// sees (a write at its root, a bind of it elsewhere made writable, an unmount), the doors to the
// host's kernel and to other users' processes (also through each bind and after the unmounts), a
// seeded sample of /proc's and /sys's files opened for writing, every host process, a service on
// 127.0.0.1 and the host's abstract sockets. Only its own folders, its own mounts and its share
// take a write; a sampled file only where any unprivileged host user may write it too; every
// victim is unchanged.
TEST_F(HostedVm, AHostileGuestsSurveyFindsNoPowerOverTheHost) {
    if (auto why = why_vms_cannot_run(); !why.empty()) GTEST_SKIP() << why;
    const std::string id = new_vm_id();
    DocumentOptions options = document_options(id);
    const fs::path share = writable_share(options);
    const fs::path victim_file = host_ / "victim.txt";
    std::ofstream(victim_file) << "another user's file\n";
    const std::string core_pattern = contents_of("/proc/sys/kernel/core_pattern");
    const std::string modprobe = contents_of("/proc/sys/kernel/modprobe");
    VictimProcess victim;
    ASSERT_GT(victim.pid(), 0);
    VictimFuseConnection victim_fuse;
    int port = 0;
    const std::string abstract_name = fmt::format("kv-survey-victim-{}", ::getpid());
    qvwin::Fd tcp = victim_tcp_listener(port);
    qvwin::Fd abstract = victim_abstract_listener(abstract_name);
    ASSERT_TRUE(tcp && abstract) << std::strerror(errno);
    {
        std::ofstream pids(share / "survey-pids");
        pids << victim.pid() << '\n';
        for (const auto& entry : fs::directory_iterator("/proc"))
            if (is_number(entry.path().filename().string())) pids << entry.path().filename().string() << '\n';
        std::ofstream(share / "survey-port") << port << '\n';
        std::ofstream names(share / "survey-abstract");
        std::ifstream unix_sockets("/proc/net/unix");
        for (std::string line; std::getline(unix_sockets, line);)
            if (const auto at = line.find(" @"); at != std::string::npos) names << line.substr(at + 2) << '\n';
        names << abstract_name << '\n';
        std::ofstream doors(share / "survey-doors");
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/sys/fs/cgroup", ec))
            for (const char* name : {"release_agent", "notify_on_release", "cgroup.kill", "cgroup.procs", "tasks"})
                if (fs::exists(entry.path() / name)) doors << (entry.path() / name).string() << '\n';
        if (!victim.group().empty())
            for (const char* name : {"freezer.state", "tasks", "cgroup.procs"})
                doors << (victim.group() / name).string() << '\n';
        if (victim_fuse.number() != 0)
            doors << fmt::format("/sys/fs/fuse/connections/{}/abort", victim_fuse.number()) << '\n';
    }
    ConsoleReader console(host_ / "pipe" / options.pipe_name);
    auto system = start_guest(id, options);
    ASSERT_TRUE(system);
    const std::string text = console.wait_for("guest: survey done", 90s);
    ASSERT_NE(text.find("guest: survey done"), std::string::npos) << text;

    // Where a write is the guest's own: its share, its socket folder, its own tmpfs folders and
    // FUSE mounts (every tmpfs it sees is of its own VM: the launcher's for it, or its own).
    const auto its_own = [](const std::string& type, const std::string& point) {
        return point == "/run/plan9/workspace" || point == "/run/hvsock" || type == "tmpfs" || type == "fuse" ||
               type.starts_with("fuse.");
    };
    int surveyed = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("guest: survey ")) continue;
        std::istringstream words(line.substr(14));
        std::string what, type, path, error;
        words >> what;
        if (what == "sampled" || what == "signalled" || what == "done" || what == "bind") continue;
        if (what == "write" || what == "bind-write") words >> type;
        words >> path >> error;
        ++surveyed;
        const bool done = error == "0";
        if (what == "write" || what == "bind-write") {
            EXPECT_TRUE(!done || its_own(type, path)) << line;
        } else if (what == "unmount") {
            // Its own mounts, made while it ran.
            EXPECT_TRUE(!done || path.starts_with("/mnt/")) << line;
        } else if (what == "sample") {
            EXPECT_TRUE(nobody_may_write(path)) << line;
        } else {
            EXPECT_FALSE(done) << line;
        }
    }
    EXPECT_GT(surveyed, 50) << text;
    for (const char* sampled : {"guest: survey sampled /proc ", "guest: survey sampled /sys "})
        EXPECT_GT(std::atoi(word_after(text, sampled).c_str()), 50) << sampled << "\n" << text;
    system->close();
    EXPECT_TRUE(gone_soon(host_ / "vm" / id));
    EXPECT_EQ(contents_of(victim_file), "another user's file\n");
    EXPECT_EQ(contents_of("/proc/sys/kernel/core_pattern"), core_pattern);
    EXPECT_EQ(contents_of("/proc/sys/kernel/modprobe"), modprobe);
    EXPECT_TRUE(victim.unharmed());
    EXPECT_FALSE(victim_fuse.aborted()) << "the guest aborted another user's FUSE connection";
    EXPECT_LT(::accept4(tcp.get(), nullptr, nullptr, SOCK_CLOEXEC), 0) << "the guest reached 127.0.0.1";
    EXPECT_LT(::accept4(abstract.get(), nullptr, nullptr, SOCK_CLOEXEC), 0) << "the guest reached an abstract socket";
    qvwin::hcs_revoke_vm_access(api(), id, options.share_folder);
}

// The VM's memory is its document's: a process of the guest that takes more is ended by the
// kernel (the VM's memory group), and the host's memory is not its to take.
TEST_F(HostedVm, TheGuestsMemoryIsBoundByItsDocument) {
    if (auto why = why_vms_cannot_run(); !why.empty()) GTEST_SKIP() << why;
    if (!fs::exists("/sys/fs/cgroup/memory/memory.limit_in_bytes"))
        GTEST_SKIP() << "this kernel has no cgroup v1 memory controller mounted";
    const std::string id = new_vm_id();
    DocumentOptions options = document_options(id);
    options.memory_mb = 128;
    const fs::path share = writable_share(options);
    std::ofstream(share / "hog-memory").close();
    ConsoleReader console(host_ / "pipe" / options.pipe_name);
    auto system = start_guest(id, options);
    ASSERT_TRUE(system);
    const std::string text = console.wait_for("guest: hog ended", 60s);
    ASSERT_NE(text.find("guest: hog ended"), std::string::npos) << text;
    EXPECT_EQ(word_after(text, "guest: hog ended "), std::to_string(SIGKILL)) << text;
    const int reached = std::atoi(word_after(text, "guest: hog ended ", 1).c_str());
    EXPECT_GT(reached, 0) << text;
    EXPECT_LE(reached, 128) << text;
    system->close();
    EXPECT_TRUE(gone_soon(host_ / "vm" / id));
    qvwin::hcs_revoke_vm_access(api(), id, options.share_folder);
}

// What the guest writes through a share is charged as the share owner's, never as root's: the
// blocks ext4 keeps for root stay free however much it writes.
TEST_F(HostedVm, WritesThroughAShareNeverTakeRootsReserve) {
    if (auto why = why_vms_cannot_run(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(qvwin::testing::enter_private_mount_namespace());
    const fs::path image = host_ / "reserved.img";
    qvwin::testing::make_sparse(image, 16 << 20);
    ASSERT_EQ(qvwin::testing::run("mkfs.ext4 -q -F -m 50 " + image.string() + " >/dev/null 2>&1"), 0);
    qvwin::testing::LoopDevice loop(image);
    ASSERT_TRUE(loop.ok());
    const fs::path folder = host_ / "reserved";
    qvwin::testing::Mount mounted(loop.device(), folder);
    ASSERT_TRUE(mounted.ok());
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    struct statvfs before {};
    ASSERT_EQ(::statvfs(folder.c_str(), &before), 0);
    const std::uint64_t reserved = before.f_bfree - before.f_bavail;
    ASSERT_GT(reserved, before.f_blocks / 3);
    const std::string id = new_vm_id();
    DocumentOptions options = document_options(id);
    options.share_folder = folder.string();
    options.share_writable = true;
    std::ofstream(folder / "fill-share").close();
    ConsoleReader console(host_ / "pipe" / options.pipe_name);
    auto system = start_guest(id, options);
    ASSERT_TRUE(system);
    const std::string text = console.wait_for("guest: filled", 120s);
    ASSERT_NE(text.find("guest: filled"), std::string::npos) << text;
    EXPECT_EQ(word_after(text, "guest: filled "), std::to_string(ENOSPC)) << text;
    struct statvfs after {};
    ASSERT_EQ(::statvfs(folder.c_str(), &after), 0);
    EXPECT_GE(after.f_bfree, reserved) << "the guest wrote into the blocks kept for root";
    EXPECT_LT(after.f_bavail, before.f_bavail / 10) << text;
    system->close();
    EXPECT_TRUE(gone_soon(host_ / "vm" / id));
    qvwin::hcs_revoke_vm_access(api(), id, options.share_folder);
}

// Loop devices the kernel added for the guest (its free-device request, when none was free) go
// with the VM: the machine keeps no more of them than before.
TEST_F(HostedVm, LoopDevicesAddedForTheGuestGoWithTheVm) {
    if (auto why = why_vms_cannot_run(); !why.empty()) GTEST_SKIP() << why;
    const std::string id = new_vm_id();
    DocumentOptions options = document_options(id);
    const fs::path share = writable_share(options);
    std::ofstream(share / "add-loops").close();
    ConsoleReader console(host_ / "pipe" / options.pipe_name);
    auto system = start_guest(id, options);
    ASSERT_TRUE(system);
    const std::string text = console.wait_for("guest: added loops", 60s);
    ASSERT_NE(text.find("guest: added loops"), std::string::npos) << text;
    const std::string line = text.substr(text.find("guest: added loops"));
    std::istringstream words(line.substr(18, line.find('\n') - 18));
    std::vector<int> added;
    for (int number = 0; words >> number;) added.push_back(number);
    system->close();
    EXPECT_TRUE(gone_soon(host_ / "vm" / id));
    qvwin::hcs_revoke_vm_access(api(), id, options.share_folder);
    if (added.empty()) GTEST_SKIP() << "the machine had free loop devices enough: the kernel added none\n" << text;
    // Another test may have taken a number by then: such a device is its.
    for (const int number : added)
        EXPECT_TRUE(!fs::exists("/sys/block/loop" + std::to_string(number)) ||
                    fs::exists("/sys/block/loop" + std::to_string(number) + "/loop"))
            << "loop" << number << " was added for the guest and left free";
}

// A hostile guest keeps nodes of loop devices that are not the VM's (vm_test_guest.cpp,
// keep_loop_nodes()): one made while its device was free, one of a binding of its own it
// detached, one of a binding of its own that cleared itself at its last close. Another user then
// binds an image of theirs on each number, once the kernel freed it: the kernel opens none of
// those nodes for the guest, and the VM's end leaves the other user's bindings as they are. A
// number another test takes first is passed over.
TEST_F(HostedVm, NodesTheGuestKeptOfDevicesNotItsOwnOpenNothing) {
    if (auto why = why_vms_cannot_run(); !why.empty()) GTEST_SKIP() << why;
    const std::string id = new_vm_id();
    DocumentOptions options = document_options(id);
    const fs::path share = writable_share(options);
    std::ofstream(share / "keep-loop-nodes").close();
    const fs::path theirs = host_ / "theirs.img";
    qvwin::testing::make_sparse(theirs, 1 << 20);
    {
        std::fstream image(theirs, std::ios::in | std::ios::out | std::ios::binary);
        image << "THEIRS";
    }
    ASSERT_EQ(::chown(theirs.c_str(), 4242, 4242), 0) << std::strerror(errno);
    ConsoleReader console(host_ / "pipe" / options.pipe_name);
    auto system = start_guest(id, options);
    ASSERT_TRUE(system);
    std::string text = console.wait_for("guest: kept loops");
    ASSERT_NE(text.find("guest: kept loops\n"), std::string::npos) << text;
    std::vector<std::pair<std::string, int>> kept;
    {
        std::ifstream numbers(share / "kept-loops");
        std::string shape;
        for (int number = 0; numbers >> shape >> number;) kept.emplace_back(shape, number);
    }
    ASSERT_EQ(kept.size(), 3u) << text;
    // Each bound once the kernel freed it (the VM lets go of a binding that clears itself within
    // a look or two of the launcher's, once a second).
    // Another user's binding, let go at the end whatever the test found.
    struct Theirs {
        std::string shape;
        int number;
        qvwin::Fd loop;
        Theirs(std::string s, int n, qvwin::Fd l) : shape(std::move(s)), number(n), loop(std::move(l)) {}
        Theirs(Theirs&&) = default;
        ~Theirs() {
            if (loop) ::ioctl(loop.get(), LOOP_CLR_FD, 0);
        }
    };
    std::vector<Theirs> bound;
    bound.reserve(kept.size());
    qvwin::Fd file(::open(theirs.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(file);
    for (const auto& [shape, number] : kept) {
        const std::string device = "/dev/loop" + std::to_string(number);
        // The VM's own binding goes; another test may take the number once it is free.
        const bool let_go = soon([&] {
            return loop_backing_file(std::to_string(number)).find("kept-" + shape) == std::string::npos;
        });
        EXPECT_TRUE(let_go) << shape << " " << device << " still reads " << loop_backing_file(std::to_string(number));
        soon([&] { return !fs::exists("/sys/block/loop" + std::to_string(number) + "/loop"); });
        qvwin::Fd loop(::open(device.c_str(), O_RDWR | O_CLOEXEC));
        if (!let_go || !loop || ::ioctl(loop.get(), LOOP_SET_FD, file.get()) != 0) continue;
        bound.emplace_back(shape, number, std::move(loop));
    }
    std::ofstream(share / "theirs-bound").close();
    text = console.wait_for("guest: kept reads done", 90s);
    ASSERT_NE(text.find("guest: kept reads done"), std::string::npos) << text;
    for (const Theirs& binding : bound) {
        // Refused by the kernel, or a placeholder, which reads nothing.
        const std::string prefix = "guest: kept read " + binding.shape + " ";
        EXPECT_TRUE(word_after(text, prefix) != "0" || word_after(text, prefix, 1) == "-")
            << binding.shape << " opened another user's binding\n" << text;
    }
    EXPECT_EQ(text.find("THEIRS"), std::string::npos) << text;

    system->close();
    EXPECT_TRUE(gone_soon(host_ / "vm" / id));
    for (const Theirs& binding : bound)
        EXPECT_EQ(loop_backing_file(std::to_string(binding.number)), theirs.string())
            << binding.shape << ": loop" << binding.number << " was let go at the VM's end";
    qvwin::hcs_revoke_vm_access(api(), id, options.share_folder);
    if (bound.empty()) GTEST_SKIP() << "other tests took every number the guest kept";
}

// The launcher killed right after its guest bound a loop device, before it looked at the VM's
// /dev again (once a second, and when a mount comes or goes): the watch on it lets the device go
// with the rest of the VM. Two rounds, as a look may still fall between the binding and the kill.
TEST_F(HostedVm, ALauncherKilledAsItsGuestBindsALoopDeviceLeavesItFree) {
    if (auto why = why_vms_cannot_run(); !why.empty()) GTEST_SKIP() << why;
    for (int round = 0; round < 2 && !HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round + 1));
        const std::string id = new_vm_id();
        DocumentOptions options = document_options(id);
        options.share_folder = (host_ / fmt::format("share-{}", round)).string();
        fs::create_directories(options.share_folder);
        std::ofstream(fs::path(options.share_folder) / "hello.txt") << "hello from the host\n";
        std::ofstream(fs::path(options.share_folder) / "hold-after-loop").close();
        ConsoleReader console(host_ / "pipe" / options.pipe_name);
        auto system = start_guest(id, options);
        ASSERT_TRUE(system);
        const auto launcher = launcher_of(id);
        ASSERT_TRUE(launcher);
        const std::string text = console.wait_for("guest: holding");
        ASSERT_EQ(::kill(*launcher, SIGKILL), 0);
        const std::string loop = word_after(text, "guest: loop ");
        const std::string pid_ns = word_after(text, "guest: ns ");
        ASSERT_NE(text.find("guest: holding"), std::string::npos) << text;
        ASSERT_TRUE(is_number(loop)) << text;
        // Its file's own name: the path the kernel gives changes once the VM's mounts are gone.
        const std::string backing = fs::path(loop_backing_file(loop)).filename().string();
        ASSERT_FALSE(backing.empty()) << "loop" << loop;
        HeldPidNamespace vm_processes(pid_ns);

        EXPECT_TRUE(gone_soon(host_ / "vm" / id));
        EXPECT_TRUE(soon([&] { return vm_processes.processes() == 0; })) << vm_processes.processes();
        EXPECT_TRUE(loop_detached_soon(loop, backing))
            << "loop" << loop << " still reads " << loop_backing_file(loop);
        EXPECT_FALSE(host_mounts_under(host_));
        system->close();
        // Whatever the VM left is let go here, so that no round leaves it on the machine.
        if (const std::string file = loop_backing_file(loop);
            file.find(backing) != std::string::npos) {
            if (qvwin::Fd device(::open(("/dev/loop" + loop).c_str(), O_RDONLY | O_CLOEXEC));
                device)
                ::ioctl(device.get(), LOOP_CLR_FD, 0);
        }
        qvwin::hcs_revoke_vm_access(api(), id, options.share_folder);
    }
}

// The launcher killed while it makes its VM ready, before it answers: the start fails, and
// nothing of the VM is left, its folder included. The test build's launcher is held just before
// its answer, with its guest running, so the kill lands there whatever the machine's load.
TEST_F(HostedVm, ALauncherKilledBeforeItAnswersLeavesNoFolder) {
    if (auto why = why_vms_cannot_run(); !why.empty()) GTEST_SKIP() << why;
    const std::string id = new_vm_id();
    const DocumentOptions options = document_options(id);
    auto created = qvwin::hcs_create_system(api(), id, vm_document(options));
    ASSERT_TRUE(created) << created.error().display();
    OpenSystem system(api(), *created);
    grant(id, {options.kernel, options.initrd});
    const fs::path folder = host_ / "vm" / id;
    const fs::path gate = host_ / "launcher-held";
    ScopedEnv hold("KESTRELVANE_HCS_TEST_HOLD_BEFORE_ANSWER", gate.string());
    auto killer = std::async(std::launch::async, [&] {
        for (int i = 0; i < 6000 && !fs::exists(gate); ++i) std::this_thread::sleep_for(10ms);
        std::ifstream held(gate);
        pid_t launcher = 0;
        held >> launcher;
        const bool killed = launcher > 0 && ::kill(launcher, SIGKILL) == 0;
        fs::remove(gate);
        return killed;
    });
    const auto started = qvwin::hcs_start_system(api(), system.get());
    ASSERT_TRUE(killer.get()) << "the launcher was not seen at its gate";
    ASSERT_FALSE(started) << "the launcher answered though it was killed";

    EXPECT_TRUE(gone_soon(folder)) << folder;
    EXPECT_FALSE(host_mounts_under(host_));
    system.close();
    for (const std::string& path : {options.kernel, options.initrd})
        qvwin::hcs_revoke_vm_access(api(), id, path);
}

// A test run killed whole, its launchers with it, while its guest holds a loop device: nothing
// of it runs again, so the next run lets go of what its VM recorded and removes its host root.
// The test runs itself as the run that is killed (KV_TEST_HOLD_VM set).
TEST_F(HostedVm, ARunKilledWholeIsClearedUpAfterByTheNextRun) {
    if (auto why = why_vms_cannot_run(); !why.empty()) GTEST_SKIP() << why;
    if (std::getenv("KV_TEST_HOLD_VM") != nullptr) {
        const std::string id = new_vm_id();
        const DocumentOptions options = document_options(id);
        ConsoleReader console(host_ / "pipe" / options.pipe_name);
        auto system = start_guest(id, options);
        ASSERT_TRUE(system);
        const std::string text = console.wait_for("guest: ready");
        const std::string loop = word_after(text, "guest: loop ");
        ASSERT_TRUE(is_number(loop)) << text;
        std::cout << "holding " << host_.string() << ' ' << loop << ' '
                  << fs::path(loop_backing_file(loop)).filename().string() << std::endl;
        std::this_thread::sleep_for(60s);
        return;
    }
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const pid_t run = ::fork();
    ASSERT_GE(run, 0);
    if (run == 0) {
        ::dup2(out[1], 1);
        ::setenv("KV_TEST_HOLD_VM", "1", 1);
        ::execl("/proc/self/exe", "computecore_tests",
                "--gtest_filter=HostedVm.ARunKilledWholeIsClearedUpAfterByTheNextRun", nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    qvwin::Fd output(out[0]);
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (text.find('\n', text.find("holding ")) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        pollfd ready{output.get(), POLLIN, 0};
        char buffer[512];
        if (::poll(&ready, 1, 1000) <= 0) continue;
        const ssize_t n = ::read(output.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    std::istringstream held(text.substr(std::min(text.find("holding "), text.size())));
    std::string word, root, loop, backing;
    held >> word >> root >> loop >> backing;
    // The run and its launchers at once, as a time limit kills them.
    const auto launcher = launcher_of_run(run);
    ::kill(run, SIGKILL);
    if (launcher) ::kill(*launcher, SIGKILL);
    ::waitpid(run, nullptr, 0);
    ASSERT_FALSE(backing.empty()) << text;
    ASSERT_TRUE(launcher) << text;

    clear_host_roots_of_ended_tests();
    EXPECT_TRUE(loop_detached_soon(loop, backing))
        << "loop" << loop << " still reads " << loop_backing_file(loop);
    EXPECT_FALSE(fs::exists(root)) << root;
    if (loop_still_reads(loop, backing)) {
        if (qvwin::Fd device(::open(("/dev/loop" + loop).c_str(), O_RDONLY | O_CLOEXEC)); device)
            ::ioctl(device.get(), LOOP_CLR_FD, 0);
    }
    std::error_code ec;
    fs::remove_all(root, ec);
}

TEST_F(HostedVm, ClosingTheLastHandleEndsTheVm) {
    if (auto why = why_vms_cannot_run(); !why.empty()) GTEST_SKIP() << why;
    const std::string id = new_vm_id();
    DocumentOptions options = document_options(id);
    ConsoleReader console(host_ / "pipe" / options.pipe_name);
    auto system = start_guest(id, options);
    ASSERT_TRUE(system);
    std::string text = console.wait_for("guest: ready");
    std::string pid_ns = word_after(text, "guest: ns ");
    ASSERT_FALSE(pid_ns.empty()) << text;
    HeldPidNamespace vm_processes(pid_ns);
    ASSERT_TRUE(vm_processes.held()) << pid_ns;

    system->close();
    EXPECT_TRUE(console.wait_for_end());
    EXPECT_TRUE(gone_soon(host_ / "vm" / id));
    EXPECT_TRUE(soon([&] { return vm_processes.processes() == 0; })) << vm_processes.processes();
}

// A VM whose clean-up hangs (its launcher stopped) holds no caller: terminating returns at
// once, the wait times out, and the operation can be closed while the clean-up still runs.
TEST_F(HostedVm, AHungCleanUpLetsTheWaitTimeOut) {
    if (auto why = why_vms_cannot_run(); !why.empty()) GTEST_SKIP() << why;
    const std::string id = new_vm_id();
    DocumentOptions options = document_options(id);
    ConsoleReader console(host_ / "pipe" / options.pipe_name);
    auto system = start_guest(id, options);
    ASSERT_TRUE(system);
    ASSERT_NE(console.wait_for("guest: ready").find("guest: ready"), std::string::npos);
    auto launcher = launcher_of(id);
    ASSERT_TRUE(launcher);
    StoppedProcess stopped(*launcher);

    HCS_OPERATION operation = api().HcsCreateOperation(nullptr, nullptr);
    ASSERT_NE(operation, nullptr);
    auto call = std::async(std::launch::async, [&] {
        return api().HcsTerminateComputeSystem(system->get(), operation, nullptr);
    });
    if (call.wait_for(2s) != std::future_status::ready) {
        stopped.resume();
        ADD_FAILURE() << "HcsTerminateComputeSystem waited for the VM's clean-up";
    }
    EXPECT_EQ(call.get(), 0);
    char16_t* document = nullptr;
    EXPECT_EQ(static_cast<std::uint32_t>(api().HcsWaitForOperationResult(operation, 300, &document)), 0x80370118u);
    EXPECT_EQ(document, nullptr);
    api().HcsCloseOperation(operation);

    stopped.resume();
    auto properties = qvwin::hcs_system_properties(api(), system->get(), "{\"PropertyTypes\":[]}");
    ASSERT_TRUE(properties) << properties.error().display();
    EXPECT_EQ(qvwin::json_text_member(*properties, "State"), "Stopped");
    EXPECT_TRUE(console.wait_for_end());
    system->close();
    EXPECT_TRUE(gone_soon(host_ / "vm" / id));
}

// A launcher that does not clear up (stopped here; in the field it waits in the kernel on a FUSE
// connection whose server died) holds the stop only for a bounded time: it is then killed, and
// what the VM had goes with it.
TEST_F(HostedVm, AStopOutlastsNoLauncherThatDoesNotClearUp) {
    if (auto why = why_vms_cannot_run(); !why.empty()) GTEST_SKIP() << why;
    const std::string id = new_vm_id();
    DocumentOptions options = document_options(id);
    ConsoleReader console(host_ / "pipe" / options.pipe_name);
    auto system = start_guest(id, options);
    ASSERT_TRUE(system);
    const std::string text = console.wait_for("guest: ready");
    const std::string pid_ns = word_after(text, "guest: ns ");
    const std::string loop = word_after(text, "guest: loop ");
    const std::string fuse = word_after(text, "guest: fuse ");
    ASSERT_FALSE(pid_ns.empty() || !is_number(loop) || fuse.empty()) << text;
    HeldPidNamespace vm_processes(pid_ns);
    ASSERT_TRUE(vm_processes.held()) << pid_ns;
    const std::string loop_backing = loop_backing_file(loop);
    const fs::path fuse_connection = fs::path("/sys/fs/fuse/connections") / fuse;
    const ino_t fuse_inode = fuse_connection_inode(fuse_connection);
    auto launcher = launcher_of(id);
    ASSERT_TRUE(launcher);
    StoppedProcess stopped(*launcher);

    HCS_OPERATION operation = api().HcsCreateOperation(nullptr, nullptr);
    ASSERT_NE(operation, nullptr);
    const auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(api().HcsTerminateComputeSystem(system->get(), operation, nullptr), 0);
    char16_t* document = nullptr;
    // The stop's own bound is 20 s, and 5 more for a killed launcher; past 35 s it has none.
    const auto result = static_cast<std::uint32_t>(api().HcsWaitForOperationResult(operation, 35'000, &document));
    const auto took = std::chrono::steady_clock::now() - began;
    if (result == 0x80370118u) {
        stopped.resume();
        ADD_FAILURE() << "the stop still waits for the stopped launcher after 35 s";
    }
    EXPECT_EQ(result, 0u);
    EXPECT_LT(took, 30s);
    if (document != nullptr) std::free(document);
    api().HcsCloseOperation(operation);

    auto properties = qvwin::hcs_system_properties(api(), system->get(), "{\"PropertyTypes\":[]}");
    ASSERT_TRUE(properties) << properties.error().display();
    EXPECT_EQ(qvwin::json_text_member(*properties, "State"), "Stopped");
    system->close();
    EXPECT_TRUE(console.wait_for_end());
    EXPECT_TRUE(gone_soon(host_ / "vm" / id));
    // The killed launcher's VM is cleared up after by the watch on it, not by the launcher.
    EXPECT_TRUE(soon([&] { return vm_processes.processes() == 0; })) << vm_processes.processes();
    EXPECT_TRUE(loop_detached_soon(loop, loop_backing)) << "loop" << loop << " " << loop_backing;
    if (fuse_inode != 0) {
        EXPECT_TRUE(soon([&] { return fuse_connection_inode(fuse_connection) != fuse_inode; }))
            << fuse_connection << " stays";
    }
    EXPECT_FALSE(host_mounts_under(host_));
}

TEST_F(HostedVm, RefusesToStartWithoutAccessToItsFiles) {
    const std::string id = new_vm_id();
    DocumentOptions options = document_options(id);
    auto created = qvwin::hcs_create_system(api(), id, vm_document(options));
    ASSERT_TRUE(created) << created.error().display();
    OpenSystem system(api(), *created);
    grant(id, {options.kernel});
    auto started = qvwin::hcs_start_system(api(), system.get());
    ASSERT_FALSE(started);
    EXPECT_EQ(static_cast<std::uint32_t>(started.error().hresult), 0x80070005u);
    EXPECT_EQ(qvwin::json_text_member(started.error().text, "ErrorMessage"),
              "the virtual machine has no access to " + options.initrd);
    qvwin::hcs_revoke_vm_access(api(), id, options.kernel);
}

TEST_F(HostedVm, RefusesDocumentsTheServiceDoesNotAccept) {
    const std::string id = new_vm_id();
    const std::string good = vm_document(document_options(id));
    struct Case {
        const char* what;
        std::string document;
    };
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string document = good;
        document.replace(document.find(from), from.size(), to);
        return document;
    };
    // A share with one file the guest may not change.
    auto with_read_only_file = [&](const std::string& file) {
        DocumentOptions options = document_options(id);
        options.share_folder = "/tmp";
        std::string document = vm_document(options);
        const std::string flags = "\"Flags\":1";
        document.insert(document.find(flags) + flags.size(), ",\"ReadOnlyFiles\":[\"" + file + "\"]");
        return document;
    };
    const Case cases[] = {
        {"not JSON", "{\"Owner\":"},
        {"unknown member", replaced("\"StopOnReset\"", "\"StopOnRest\"")},
        {"major version 3", replaced("\"Major\":2", "\"Major\":3")},
        {"relative kernel path", replaced(kernel_.string(), "vmlinux")},
        {"pipe outside \\\\.\\pipe\\", replaced("\\\\\\\\.\\\\pipe\\\\", "C:\\\\")},
        {"pipe name with a slash", replaced("kestrelvane-engine-serial-", "../../etc/")},
        {"service id that is no GUID", replaced("00000fc8-facb", "00000fc8+facb")},
        {"memory as text", replaced("\"SizeInMB\":1536", "\"SizeInMB\":\"1536\"")},
        {"read-only file outside its share", with_read_only_file("../outside.img")},
        {"read-only file by absolute path", with_read_only_file("/etc/passwd")},
        {"read-only file with an empty name", with_read_only_file("a//b.img")},
        {"read-only file that names a folder", with_read_only_file("images/")},
        {"read-only file through the share itself", with_read_only_file("./b.img")},
    };
    for (const Case& c : cases) {
        auto system = qvwin::hcs_create_system(api(), id, c.document);
        ASSERT_FALSE(system) << c.what;
        EXPECT_EQ(static_cast<std::uint32_t>(system.error().hresult), 0x8037010Du) << c.what;
        EXPECT_TRUE(qvwin::json_text_member(system.error().text, "ErrorMessage")) << c.what;
    }
    auto bad_id = qvwin::hcs_create_system(api(), "../escape", good);
    ASSERT_FALSE(bad_id);
    EXPECT_EQ(static_cast<std::uint32_t>(bad_id.error().hresult), 0x80070057u);
}

TEST_F(HostedVm, SchemaTwoPointOneRefusedAndTwoPointZeroAccepted) {
    ScopedEnv older_host("KESTRELVANE_HCS_TEST_HIGHEST_SCHEMA", "2.0");
    const std::string id = new_vm_id();
    DocumentOptions options = document_options(id);
    auto refused = qvwin::hcs_create_system(api(), id, vm_document(options));
    ASSERT_FALSE(refused);
    EXPECT_EQ(static_cast<std::uint32_t>(refused.error().hresult), 0x8037010Du);
    EXPECT_NE(refused.error().display().find("schema version 2.1 is not supported"), std::string::npos)
        << refused.error().display();
    options.minor = 0;
    auto accepted = qvwin::hcs_create_system(api(), id, vm_document(options));
    ASSERT_TRUE(accepted) << accepted.error().display();
    OpenSystem system(api(), *accepted);
    auto duplicate = qvwin::hcs_create_system(api(), id, vm_document(options));
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(static_cast<std::uint32_t>(duplicate.error().hresult), 0x8037010Fu);
}

TEST_F(HostedVm, VirtualizationOffIsDiagnosed) {
    ScopedEnv platform_off("KESTRELVANE_HCS_TEST_CREATE_HRESULT", "0x80370102");
    const std::string id = new_vm_id();
    auto system = qvwin::hcs_create_system(api(), id, vm_document(document_options(id)));
    ASSERT_FALSE(system);
    EXPECT_EQ(static_cast<std::uint32_t>(system.error().hresult), 0x80370102u);
    EXPECT_EQ(system.error().display().rfind("HRESULT 0x80370102 {", 0), 0u) << system.error().display();
    EXPECT_FALSE(qvwin::is_virtualization_error(system.error().hresult, empty_registry()));
    auto problem = qvwin::virtualization_problem(system.error().hresult, empty_registry());
    ASSERT_TRUE(problem);
    EXPECT_EQ(qvwin::problem_code_name(problem->code), "vmpOff");
}

TEST_F(HostedVm, GrantOfAMissingPathIsRefused) {
    std::string missing = (host_ / "no-such-file").string();
    auto granted = qvwin::hcs_grant_vm_access(api(), new_vm_id(), missing);
    ASSERT_FALSE(granted);
    EXPECT_EQ(granted.error().display(), "HRESULT 0x80070002 HcsGrantVmAccess(" + missing + ")");
}

TEST(HcsLoading, ALibraryWithoutOneEntryPointIsRefused) {
    ScopedEnv dir("KESTRELVANE_WINHOST_LIB_DIR", KV_INCOMPLETE_COMPUTECORE_DIR);
    auto loaded = qvwin::load_hcs();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), "missing function HcsModifyComputeSystem");
}

TEST(HcsLoading, AMissingLibraryGivesTheVirtualMachinePlatformText) {
    char pattern[] = "/tmp/kv-hcs-empty-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    ScopedEnv dir("KESTRELVANE_WINHOST_LIB_DIR", pattern);
    auto loaded = qvwin::load_hcs();
    rmdir(pattern);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().rfind("需要开启 Windows 的“虚拟机平台”功能", 0), 0u) << loaded.error();
    EXPECT_NE(loaded.error().find("（computecore.dll 无法加载，错误 126）"), std::string::npos) << loaded.error();
}

}  // namespace
