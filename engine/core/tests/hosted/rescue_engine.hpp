// Test support for rescues on the real road: the rescue engine program in development mode in
// a private host root with the stand-in compute service and the project's guest image, test
// disks with known files, requests as the recovery app sends them, and the write-blocker
// check every rescue test ends with. Test programs that include it define KV_ENGINE_PROGRAM,
// KV_COMPUTECORE_DIR and KV_GUEST_IMAGE_DIR.
#pragma once

#include <gtest/gtest.h>

#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine/core/tests/engine_pipe_client.hpp"
#include "engine/core/tests/engine_process.hpp"
#include "qvproto/guest_client.hpp"
#include "qvproto/json_value.hpp"

namespace engine::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr const char* kRescuePipe = "\\\\.\\pipe\\KestrelvaneRescueEngine";
inline constexpr const char* kDiskPipe = "\\\\.\\pipe\\KestrelvaneEngine";

inline std::string shell_output(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    std::array<char, 512> chunk{};
    while (std::fgets(chunk.data(), chunk.size(), p) != nullptr) out += chunk.data();
    ::pclose(p);
    return out;
}

inline std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string sha256_of_file(const fs::path& path) {
    return shell_output("sha256sum '" + path.string() + "'").substr(0, 64);
}

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Empty when rescues can run here, else why not.
inline std::string why_rescues_cannot_run() {
    if (::geteuid() != 0) return "needs root (hosted VMs, FUSE and loop devices)";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return "needs /dev/fuse";
    if (::access("/dev/loop-control", R_OK | W_OK) != 0) return "needs /dev/loop-control";
    if (std::system("command -v mkfs.ext4 >/dev/null && command -v cpio >/dev/null") != 0)
        return "needs mkfs.ext4 (e2fsprogs) and cpio";
    return "";
}

#define SKIP_WITHOUT_RESCUES() \
    if (auto why = ::engine::testing::why_rescues_cannot_run(); !why.empty()) GTEST_SKIP() << why

// What a reply said, flattened for comparisons.
struct Answer {
    bool ok = false;
    std::int64_t code = -1;
    std::string error;
    qvproto::JsonValue value;
    std::string field(std::string_view key) const {
        const auto* fields = qvproto::object_get(value, "fields");
        return fields != nullptr ? qvproto::get_text_or_empty(*fields, key) : std::string();
    }
    std::string rescue(std::string_view key) const {
        const auto* record = qvproto::object_get(value, "rescue");
        return record != nullptr ? qvproto::get_text_or_empty(*record, key) : std::string();
    }
    // The guest reply's body, decoded.
    std::string guest_body() const {
        const auto* response = qvproto::object_get(value, "guestResponse");
        if (response == nullptr) return "";
        auto bytes = qvproto::base64_decode(qvproto::get_text_or_empty(*response, "body"));
        return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
    }
    double guest_number(std::string_view key) const {
        const auto* response = qvproto::object_get(value, "guestResponse");
        if (response == nullptr) return -1;
        return qvproto::get_number(*response, key).value_or(-1);
    }
    qvproto::TextMap guest_form() const { return qvproto::decode_form(guest_body()); }
};

// "id state" of each record of the list under `key` a reply carries.
inline std::vector<std::string> listed(const Answer& a, const char* key) {
    std::vector<std::string> out;
    const auto* records = qvproto::object_get(a.value, key);
    if (records == nullptr || records->as_array() == nullptr) return out;
    for (const auto& r : *records->as_array())
        out.push_back(qvproto::get_text_or_empty(r, "id") + " " +
                      qvproto::get_text_or_empty(r, "state"));
    return out;
}

inline Answer answer_of(const std::optional<qvproto::PipeFrame>& frame) {
    Answer a;
    if (!frame) {
        a.error = "(the connection ended)";
        return a;
    }
    a.value = frame->value;
    if (const auto* ok = qvproto::object_get(frame->value, "ok"); ok != nullptr && ok->as_bool()) a.ok = *ok->as_bool();
    a.code = static_cast<std::int64_t>(qvproto::get_number(frame->value, "code").value_or(-1));
    a.error = qvproto::get_text_or_empty(frame->value, "error");
    return a;
}

// How long a test waits for an event the engine owes it. Heartbeats keep a watching connection
// busy, so a lost event would otherwise hold the test until ctest's limit, with nothing to read.
inline constexpr auto kEventLimit = 90s;

// The next frame a watching connection gets before `deadline`; none when the deadline passed
// first or the connection ended.
inline std::optional<qvproto::PipeFrame> frame_before(qvwin::PipeConnection& conn,
                                                      std::chrono::steady_clock::time_point deadline) {
    pollfd ready{conn.native_fd(), POLLIN, 0};
    for (;;) {
        const auto rest = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const int n = ::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(rest.count(), 0)));
        if (n > 0) break;
        if (n == 0 || errno != EINTR) return std::nullopt;
    }
    auto frame = qvproto::read_pipe_frame(conn);
    if (!frame) return std::nullopt;
    return std::move(*frame);
}

// The next event a watching connection gets before `deadline`, heartbeats passed over.
inline std::optional<qvproto::PipeFrame> event_before(qvwin::PipeConnection& conn,
                                                      std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        auto frame = frame_before(conn, deadline);
        if (!frame || qvproto::get_text_or_empty(frame->value, "kind") != "heartbeat") return frame;
    }
}

// "kind reason id state" of each event a watching connection got, until `last` arrives or
// `limit` passed; the id and state are those of the event's `record_key` member ("rescue" or
// "drive"), followed by " " and its `finderPath` when it has one.
inline std::vector<std::string> events_until(qvwin::PipeConnection& watcher, const std::string& last,
                                             std::string_view record_key = "rescue",
                                             std::chrono::milliseconds limit = kEventLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<std::string> seen;
    while (seen.empty() || seen.back() != last) {
        auto frame = event_before(watcher, deadline);
        if (!frame) break;
        const auto kind = qvproto::get_text_or_empty(frame->value, "kind");
        const auto* record = qvproto::object_get(frame->value, record_key);
        const std::string finder = record ? qvproto::get_text_or_empty(*record, "finderPath") : "";
        seen.push_back(kind + " " + qvproto::get_text_or_empty(frame->value, "reason") + " " +
                       (record ? qvproto::get_text_or_empty(*record, "id") : "") + " " +
                       (record ? qvproto::get_text_or_empty(*record, "state") : "") +
                       (finder.empty() ? "" : " " + finder));
    }
    return seen;
}

// Whether `last` came within the limit, after any other events.
inline bool event_came(qvwin::PipeConnection& watcher, const std::string& last, std::string_view record_key = "rescue") {
    const auto seen = events_until(watcher, last, record_key);
    return !seen.empty() && seen.back() == last;
}

// Whether a file system is mounted at `dir` (a drive letter's folder, H/drives/X).
inline bool mounted_at(const fs::path& dir) {
    return file_text("/proc/self/mountinfo").find(" " + dir.string() + " ") != std::string::npos;
}

// A bound loop device: its name ("loop3") and the kernel's disk sequence number, which changes
// whenever the device is bound or let go. Another test on the machine may take a device number
// as soon as it is free, so the name alone does not tell whether this binding still holds.
struct LoopBinding {
    std::string name;
    std::string sequence;
    bool empty() const { return name.empty(); }
};

inline std::string loop_sequence(const std::string& name) {
    std::string text = file_text("/sys/block/" + name + "/diskseq");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// The binding of loop device `name` as it is now; empty for no name.
inline LoopBinding loop_binding(const std::string& name) {
    return name.empty() ? LoopBinding{} : LoopBinding{name, loop_sequence(name)};
}

inline bool still_bound(const LoopBinding& loop) {
    return !loop.empty() && fs::exists("/sys/block/" + loop.name + "/loop/backing_file") &&
           loop_sequence(loop.name) == loop.sequence;
}

// What the next user of a let-go loop device gets: a writable binding. A free device may still
// read the kernel's read-only mark of its last binding, which says nothing of the next one, so
// the device is bound to a file of `scratch` and read then. Nothing is checked when someone else
// took the device meanwhile (its sequence moved on) or took it first.
inline void expect_next_binding_writable(const LoopBinding& loop, const fs::path& scratch) {
    if (loop.empty() || loop_sequence(loop.name) != std::to_string(std::stoull(loop.sequence) + 1)) return;
    const fs::path file = scratch / ("next-user-" + loop.name + ".img");
    std::ofstream(file).close();
    fs::resize_file(file, 1 << 20);
    const std::string device = "/dev/" + loop.name;
    if (std::system(("losetup '" + device + "' '" + file.string() + "' 2>/dev/null").c_str()) == 0) {
        EXPECT_EQ(file_text("/sys/block/" + loop.name + "/ro"), "0\n") << loop.name;
        std::system(("losetup -d '" + device + "'").c_str());
    }
    fs::remove(file);
}

// Whether a process runs below the hosted-VM launcher of this host root (whose command line
// names the root's VM folder). Other tests on the machine run VMs of their own at the same time.
inline bool runs_in_vm_of(pid_t pid, const fs::path& host_root) {
    const std::string vm_folder = (host_root / "vm").string() + "/";
    auto parent_of = [](pid_t child) {
        const std::string stat = file_text(fmt::format("/proc/{}/stat", child));
        const auto close = stat.rfind(')');
        int parent = 0;
        if (close == std::string::npos || std::sscanf(stat.c_str() + close + 1, " %*c %d", &parent) != 1) return 0;
        return parent;
    };
    for (pid_t up = parent_of(pid); up > 1; up = parent_of(up))
        if (file_text(fmt::format("/proc/{}/cmdline", up)).find(vm_folder) != std::string::npos) return true;
    return false;
}

// The live processes, pid and command line (words joined by spaces), that `wanted` accepts.
inline std::vector<std::string> processes_where(const std::function<bool(pid_t, const std::string&)>& wanted) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string command = file_text(entry.path() / "cmdline");
        std::replace(command.begin(), command.end(), '\0', ' ');
        if (command.empty() || !wanted(std::stoi(name), command)) continue;
        found.push_back(name + " " + command);
    }
    return found;
}

// The live processes of this host root's VMs with a command line that `wanted` accepts.
inline std::vector<std::string> vm_processes(const fs::path& host_root,
                                             const std::function<bool(const std::string&)>& wanted) {
    return processes_where(
        [&](pid_t pid, const std::string& command) { return wanted(command) && runs_in_vm_of(pid, host_root); });
}

// The block records of a probeStorage reply by device path.
inline std::map<std::string, qvproto::TextMap> block_records(const std::string& body) {
    std::map<std::string, qvproto::TextMap> blocks;
    std::istringstream lines(body);
    for (std::string line; std::getline(lines, line);) {
        auto record = qvproto::decode_form(line);
        if (qvproto::text_map_get(record, "kind") == "block") blocks[record["path"]] = record;
    }
    return blocks;
}

// A pid of the guest agent of this test's hosted VM; -1 when there is none.
inline pid_t guest_agent_pid(const fs::path& host_root) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (file_text(entry.path() / "comm") != "vellumd\n") continue;
        if (runs_in_vm_of(std::stoi(name), host_root)) return std::stoi(name);
    }
    return -1;
}

// One byte carrying one file descriptor over a Unix socket.
struct DescriptorMessage {
    DescriptorMessage() {
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
    }
    DescriptorMessage(const DescriptorMessage&) = delete;
    DescriptorMessage& operator=(const DescriptorMessage&) = delete;
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
};

// Hands `fd` over `socket` as one byte with the descriptor beside it.
inline bool send_descriptor(int socket, int fd) {
    DescriptorMessage sent;
    cmsghdr* header = CMSG_FIRSTHDR(&sent.message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    return ::sendmsg(socket, &sent.message, 0) == 1;
}

// A connection to the engine pipe made by another OS user, as `setpriv --reuid --regid
// --clear-groups` would make it: a child drops to the user, connects and hands the connection
// back. The engine knows the peer as that user for as long as the connection is open.
inline qvwin::PipeConnection connect_as(uid_t user, const char* pipe_name) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return {};
    pid_t child = ::fork();
    if (child == 0) {
        ::close(pair[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(2);
        auto conn = qvwin::connect_pipe(pipe_name, 5000);
        if (!conn) ::_exit(3);
        ::_exit(send_descriptor(pair[1], conn->native_fd()) ? 0 : 4);
    }
    ::close(pair[1]);
    DescriptorMessage received;
    int fd = -1;
    if (::recvmsg(pair[0], &received.message, MSG_CMSG_CLOEXEC) == 1) {
        if (cmsghdr* header = CMSG_FIRSTHDR(&received.message);
            header != nullptr && header->cmsg_type == SCM_RIGHTS)
            std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    }
    ::close(pair[0]);
    int status = 0;
    if (child > 0) ::waitpid(child, &status, 0);
    EXPECT_GE(fd, 0) << "user " << user << " could not connect (exit status " << status << ")";
    return fd >= 0 ? qvwin::PipeConnection(fd, false, std::nullopt) : qvwin::PipeConnection();
}

// The program and arguments to start in place of the engine's own (a command line as a user types
// it), and the folder it runs in.
struct EngineLaunch {
    std::string program = KV_ENGINE_PROGRAM;
    std::vector<std::string> arguments;
    std::string working_directory;
};

// The rescue engine (or, for drive tests, the disk engine) as a child process, its host root,
// and the disks a test gives it.
class RescueEngine : public ::testing::Test {
protected:
    explicit RescueEngine(bool rescue_role = true) : rescue_role_(rescue_role) {}

    void TearDown() override {
        // A test that failed half-way leaves drives mounted in the guest: the engine is asked to
        // stop first, so it gives them back before its VM goes.
        if (engine_ && engine_->pid() > 0) {
            engine_->signal(SIGTERM);
            engine_->wait_for(30s);
        }
        engine_.reset();  // killed if still running; the hosted VMs go with their launchers
        wait_until([&] { return !fs::exists(host_.path() / "vm") || fs::is_empty(host_.path() / "vm"); });
    }

    void start_engine(std::vector<std::string> environment = {}, EngineLaunch launch = {},
                      std::uint32_t answer_limit_ms = 10'000) {
        environment.push_back(std::string("KESTRELVANE_WINHOST_LIB_DIR=") + KV_COMPUTECORE_DIR);
        bool guest_dir_given = false;
        for (const auto& e : environment) guest_dir_given = guest_dir_given || e.starts_with("KESTRELVANE_ENGINE_GUEST_DIR=");
        if (!guest_dir_given) environment.push_back(std::string("KESTRELVANE_ENGINE_GUEST_DIR=") + KV_GUEST_IMAGE_DIR);
        if (launch.arguments.empty()) {
            launch.arguments = {"run", "--rescue", "--dev"};
            if (!rescue_role_) launch.arguments.erase(launch.arguments.begin() + 1);
        }
        engine_.emplace(launch.program, launch.arguments, environment, launch.working_directory);
        auto probe = qvwin::connect_pipe(pipe(), answer_limit_ms);
        ASSERT_TRUE(probe) << engine_->output();
    }

    const char* pipe() const { return rescue_role_ ? kRescuePipe : kDiskPipe; }

    qvwin::PipeConnection connect() {
        auto conn = qvwin::connect_pipe(pipe(), 10'000);
        EXPECT_TRUE(conn) << conn.error().to_string();
        return conn ? std::move(*conn) : qvwin::PipeConnection();
    }

    static Answer ask(qvwin::PipeConnection& conn, const qvproto::JsonValue& request) {
        return answer_of(call(conn, request));
    }

    Answer start_rescue(qvwin::PipeConnection& conn, const std::string& sources, const AppIdentity& app = {},
                        std::optional<std::string> workspace = std::nullopt) {
        std::vector<std::pair<std::string, std::string>> arguments{{"sources", sources}};
        if (workspace) arguments.emplace_back("workspace", *workspace);
        return ask(conn, app_request("startRescue", app, std::nullopt, arguments));
    }

    // One guest operation of `rescue`, its form body sent through the engine's pass-through.
    Answer ask_guest(qvwin::PipeConnection& conn, const std::string& rescue, qvproto::GuestOp op,
                     const qvproto::TextMap& form) {
        const std::string body = qvproto::encode_form(form);
        return ask(conn, guest_request(rescue, static_cast<std::uint16_t>(op), body, body.empty() ? 0 : 1,
                                       ++guest_request_id_));
    }

    struct TimedAnswer {
        Answer answer;
        std::chrono::milliseconds took{};
    };

    // Each row's guest request of `rescue` on a connection of its own, all at once, timed (a row
    // whose `alone` is set is answered, or its bound and `grace` are over, before the next is
    // asked). A row still unanswered `grace` after its `bound` fails the test, and `release` lets
    // go what holds it before its answer is waited for.
    template <typename Row>
    std::vector<TimedAnswer> ask_all_at_once(const std::string& rescue, const std::vector<Row>& rows,
                                             std::chrono::milliseconds grace, const std::function<void()>& release) {
        std::vector<std::future<TimedAnswer>> asked;
        for (const auto& row : rows) {
            if constexpr (requires { row.alone; }) {
                if (!asked.empty() && rows[asked.size() - 1].alone)
                    asked.back().wait_for(rows[asked.size() - 1].bound + grace);
            }
            asked.push_back(std::async(std::launch::async, [this, rescue, row] {
                auto conn = connect();
                const auto began = std::chrono::steady_clock::now();
                TimedAnswer timed{ask_guest(conn, rescue, row.op, row.form), {}};
                timed.took =
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
                return timed;
            }));
        }
        std::vector<TimedAnswer> answers;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (asked[i].wait_for(rows[i].bound + grace) != std::future_status::ready) {
                ADD_FAILURE() << rows[i].name << ": unanswered after " << (rows[i].bound + grace).count() << " ms";
                release();
            }
            answers.push_back(asked[i].get());
        }
        return answers;
    }

    // Prepares and assembles the rescue's storage read-only, as the app does before anything else.
    bool prepare_read_only(qvwin::PipeConnection& conn, const std::string& rescue) {
        using qvproto::GuestOp;
        return ask_guest(conn, rescue, GuestOp::prepareStorage, {{"lvm", "0"}, {"policy", "readonly"}, {"zfs", "0"}}).ok &&
               ask_guest(conn, rescue, GuestOp::assembleStorage, {{"policy", "readonly"}}).ok;
    }

    // Mounts the source's volume read-only at `target` in the rescue's guest.
    Answer mount_source_read_only(qvwin::PipeConnection& conn, const std::string& rescue, const std::string& target) {
        return ask_guest(conn, rescue, qvproto::GuestOp::mountExport,
                         {{"access", "ro"}, {"device", "/dev/nbd0"}, {"exposure", "preview"}, {"fstype", ""},
                          {"options", "ro"}, {"target", target}});
    }

    // An image file holding an ext4 file system made from `files` (name, contents).
    fs::path make_source(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files,
                         int size_mib = 16) {
        const fs::path tree = host_.path() / "trees" / name;
        fs::create_directories(tree);
        for (const auto& [file, contents] : files) {
            fs::create_directories((tree / file).parent_path());
            std::ofstream(tree / file, std::ios::binary) << contents;
        }
        const fs::path image = host_.path() / "images" / (name + ".img");
        fs::create_directories(image.parent_path());
        const std::string command = "truncate -s " + std::to_string(size_mib) + "M '" + image.string() +
                                    "' && mkfs.ext4 -q -F -L " + name + " -d '" + tree.string() + "' '" +
                                    image.string() + "' >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return image;
    }

    fs::path data_folder() const {
        return host_.path() / "ProgramData" / "Kestrelvane" / (rescue_role_ ? "RescueEngine" : "Engine");
    }
    std::string engine_log() const { return file_text(data_folder() / "engine.log"); }
    // The one VM folder under the host root, when exactly one VM runs.
    std::optional<fs::path> only_vm_folder() const {
        std::error_code ec;
        std::optional<fs::path> found;
        for (const auto& entry : fs::directory_iterator(host_.path() / "vm", ec)) {
            if (found) return std::nullopt;
            found = entry.path();
        }
        return found;
    }
    bool no_vm_left() const {
        return wait_until([&] { return !fs::exists(host_.path() / "vm") || fs::is_empty(host_.path() / "vm"); });
    }

    bool rescue_role_;
    std::uint32_t guest_request_id_ = 100;
    TempHost host_;
    std::optional<Child> engine_;
};

// A loop device over an image with a mounted file system, listed as test disk `number`; the
// mount is let go lazily, so an engine that still holds it cannot keep the loop device.
struct MountedTestDisk {
    MountedTestDisk(const fs::path& host, const fs::path& image, unsigned number = 0,
                    std::optional<fs::path> at = std::nullopt)
        : mount_point(at.value_or(host / "mnt")) {
        fs::create_directories(mount_point);
        // A killed earlier owner of the device may have left its read-only mark on it.
        loop = shell_output("l=$(losetup -f --show '" + image.string() + "') && { blockdev --setrw \"$l\"; echo \"$l\"; }");
        while (!loop.empty() && loop.back() == '\n') loop.pop_back();
        if (loop.empty()) return;
        mounted = std::system(("mount '" + loop + "' '" + mount_point.string() + "'").c_str()) == 0;
        fs::create_directories(host / "disks");
        fs::create_symlink(loop, host / "disks" / ("disk" + std::to_string(number)));
    }
    ~MountedTestDisk() {
        if (mounted) std::system(("umount -l '" + mount_point.string() + "'").c_str());
        if (!loop.empty()) std::system(("losetup -d '" + loop + "'").c_str());
    }
    MountedTestDisk(const MountedTestDisk&) = delete;
    MountedTestDisk& operator=(const MountedTestDisk&) = delete;
    fs::path mount_point;
    std::string loop;
    bool mounted = false;
};

// The write-blocker rule: a source's bytes are the same after the session, and the engine's
// block server answered no write request for it. Made before the rescue starts, checked once
// it ended.
class SourceUnchanged {
public:
    explicit SourceUnchanged(fs::path image) : image_(std::move(image)), before_(sha256_of_file(image_)) {}

    // The image's hash as it was.
    const std::string& hash() const { return before_; }

    void expect_held(const std::string& engine_log) const {
        EXPECT_EQ(before_.size(), 64u);
        EXPECT_EQ(sha256_of_file(image_), before_) << image_ << " changed during the rescue";
        std::size_t served = 0;
        for (std::size_t at = engine_log.find(": NBD ended after "); at != std::string::npos;
             at = engine_log.find(": NBD ended after ", at + 1)) {
            const auto line = engine_log.substr(at, engine_log.find('\n', at) - at);
            EXPECT_NE(line.find(", wrote 0 MiB in 0, "), std::string::npos) << "the block server served a write: " << line;
            ++served;
        }
        EXPECT_GT(served, 0u) << "no block-server summary in the engine log:\n" << engine_log;
    }

private:
    fs::path image_;
    std::string before_;
};

}  // namespace engine::testing
