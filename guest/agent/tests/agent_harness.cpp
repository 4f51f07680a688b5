/*
 * Starts the agent in namespaces of its own, talks to it in guest frames and prepares the
 * temporary folders, loop devices and disk images it works on. AgentProcess forks a launcher,
 * which forks the agent; the launcher sends the agent's pid back through a pipe and later passes
 * on its exit status. GuestClient owns one connected socket, sends a form-encoded body behind a
 * fixed-size header and turns the answer into a Reply. Teardown order matters: the agent is
 * stopped first, then its loop devices are released, and last its folder is deleted.
 */
#include "agent_harness.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "qvproto/guest_frame.hpp"

#ifndef VELLUMD_PATH
// execve does not search PATH, so this bare name is looked up in the current directory. A build
// that keeps the program elsewhere has to define the macro as a full path.
#define VELLUMD_PATH "vellumd"
#endif

namespace vellumd::testing {

namespace {

// Every mount a test makes lives in this program's own mount namespace and vanishes with it.
bool enter_private_namespace() {
    // Root is tested first because unshare needs it. Making "/" recursively private is needed as
    // well: a new mount namespace keeps the propagation of the old one, so with shared mounts a
    // test's mounts would still reach the host.
    if (::geteuid() != 0) return false;
    if (::unshare(CLONE_NEWNS) != 0) return false;
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}
// Runs during static initialisation, ahead of the tests, since unshare moves only the calling
// thread; threads and children started later inherit the namespace. The result is kept for
// agent_skip_reason().
const bool private_namespace = enter_private_namespace();

// Makes each prefix that ends before a slash, then the whole path: "/a/b" gives mkdir "/a", then
// "/a/b". Starting at 1 skips the root. Results are ignored because a folder that exists is fine;
// a real failure shows up in the mount or open that follows.
void mkdir_p(const std::string& path) {
    for (std::size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0755);
    }
}

// For use after fork only. It writes straight to descriptor 2 and leaves through _exit, so the
// child neither flushes stdio buffers copied from the test program nor runs its exit handlers.
// errno must still be that of the failed call.
[[noreturn]] void child_fail(const char* what) {
    char line[256];
    int n = std::snprintf(line, sizeof line, "agent launcher: %s: %s\n", what, std::strerror(errno));
    if (n > 0) (void)!::write(2, line, static_cast<std::size_t>(n));
    ::_exit(120);
}

}  // namespace

bool have_root() { return ::geteuid() == 0; }

std::string agent_skip_reason() {
    if (!have_root()) return "needs root (private mount and PID namespaces, loop devices)";
    if (!private_namespace) return "cannot enter a private mount namespace";
    return "";
}

// mkdtemp replaces the six X in place, so it gets a writable, zero-terminated copy of the pattern.
// Returns "" on failure. The caller owns the folder and removes it.
std::string make_temp_dir(const std::string& tag) {
    std::string pattern = "/tmp/vellumd-" + tag + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    if (::mkdtemp(buffer.data()) == nullptr) return "";
    return buffer.data();
}

void write_file(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

std::string read_file(const std::string& path) {
    // Disk images are read in one go. Files of /proc give no size and cannot be opened at their
    // end, so what lies beyond the given size is read as a stream.
    std::ifstream in(path, std::ios::binary);
    std::string bytes;
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    // A regular file is read in one block and cut to what really arrived; a short read sets the
    // stream's fail state and ends here. With size 0, as in /proc, or after an error, only the
    // stream read below applies, and a missing file yields "".
    if (!ec && size > 0) {
        bytes.resize(static_cast<std::size_t>(size));
        in.read(bytes.data(), static_cast<std::streamsize>(size));
        bytes.resize(static_cast<std::size_t>(in.gcount()));
        if (!in) return bytes;
    }
    std::stringstream rest;
    rest << in.rdbuf();
    return bytes + rest.str();
}

int run_shell(const std::string& command) {
    int rc = std::system(command.c_str());
    // The command's exit status, or -1 when the shell was killed by a signal or could not be
    // started: system() then returns -1, which WIFEXITED also rejects.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// losetup picks the free device and prints its path, which is returned without the newline. Its
// errors are discarded, so failure shows only as "".
std::string attach_test_loop(const std::string& file, bool read_only) {
    std::string device;
    if (FILE* p = ::popen(("losetup -f --show " + std::string(read_only ? "-r " : "") + "'" + file + "' 2>/dev/null").c_str(),
                          "r")) {
        char line[128] = "";
        if (std::fgets(line, sizeof line, p) != nullptr) device = line;
        ::pclose(p);
    }
    while (!device.empty() && device.back() == '\n') device.pop_back();
    if (!device.empty() && !read_only) clear_read_only_mark(device);
    return device;
}

void clear_read_only_mark(const std::string& device) {
    // A read-only descriptor is enough for BLKROSET, and a marked device may refuse to be opened
    // for writing. Failures are ignored.
    int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    int writable = 0;
    ::ioctl(fd, BLKROSET, &writable);
    ::close(fd);
}

// The detach runs whether or not the mount worked. After a failed mount nothing uses the device,
// so it is freed at once; after a good one it lasts until the unmount. -1 means that no loop
// device was attached.
int mount_image(const std::string& image, const std::string& dir, const std::string& options) {
    std::string device = attach_test_loop(image);
    if (device.empty()) return -1;
    int rc = run_shell("mount " + (options.empty() ? "" : "-o " + options + " ") + "'" + device + "' '" + dir + "'");
    // Detaching a mounted loop device only marks it to go with its last user.
    run_shell("losetup -d '" + device + "' 2>/dev/null");
    return rc;
}

std::string encode_form(const std::vector<std::pair<std::string, std::string>>& pairs) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    auto encode = [&](const std::string& text) {
        // The byte is taken as unsigned so that values from 0x80 up are valid for isalnum and both
        // kHex indexes stay within 0 to 15. Byte 0x26, "&", becomes "%26", and a space becomes
        // "%20", so separators inside a key or value cannot split the form.
        for (unsigned char c : text) {
            if (std::isalnum(c) || c == '-' || c == '.' || c == '/' || c == '_' || c == '~') {
                out += static_cast<char>(c);
            } else {
                out += '%';
                out += kHex[c >> 4];
                out += kHex[c & 15];
            }
        }
    };
    for (const auto& [key, value] : pairs) {
        if (!out.empty()) out += '&';
        encode(key);
        out += '=';
        encode(value);
    }
    return out;
}

std::map<std::string, std::string> decode_form(const std::string& text) {
    auto decode = [](const std::string& s) {
        std::string out;
        for (std::size_t i = 0; i < s.size(); ++i) {
            // An escape needs two hex digits after the percent sign: "%41" becomes "A", while "%4"
            // or "%zz" is kept as it stands. A plus sign decodes to a space, although
            // encode_form() writes spaces as "%20".
            if (s[i] == '%' && i + 2 < s.size() + 0 && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
                out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                out += s[i] == '+' ? ' ' : s[i];
            }
        }
        return out;
    };
    std::map<std::string, std::string> out;
    std::size_t start = 0;
    // Splitting comes before decoding, so "a=1&b=x%26y" gives a="1" and b="x&y". The bound
    // includes text.size() so that an empty last piece ends the loop normally. Pieces without "="
    // are dropped, and a repeated key keeps its last value.
    while (start <= text.size()) {
        std::size_t end = text.find('&', start);
        if (end == std::string::npos) end = text.size();
        std::string piece = text.substr(start, end - start);
        std::size_t eq = piece.find('=');
        if (eq != std::string::npos) out[decode(piece.substr(0, eq))] = decode(piece.substr(eq + 1));
        start = end + 1;
    }
    return out;
}

std::map<std::string, std::string> Reply::form() const { return decode_form(body); }

// Reads the body as one form per line. An encoded newline is "%0A", so it stays inside its value;
// blank lines give no record.
std::vector<std::map<std::string, std::string>> Reply::records() const {
    std::vector<std::map<std::string, std::string>> out;
    std::istringstream in(body);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) out.push_back(decode_form(line));
    }
    return out;
}

GuestClient::~GuestClient() {
    if (fd_ >= 0) ::close(fd_);
}

// Header and body are joined in one buffer, and the loop resumes after partial sends and
// interrupts. False means the frame was not fully sent.
bool GuestClient::send_frame(std::uint16_t op, const std::string& body, std::uint32_t flags, std::uint32_t id) {
    qvproto::GuestFrameHeader header;
    header.command = op;
    header.request_id = id;
    header.flags = flags;
    header.body_length = body.size();
    unsigned char bytes[qvproto::kGuestHeaderSize];
    qvproto::encode_guest_header(header, bytes);
    std::string frame(reinterpret_cast<char*>(bytes), sizeof bytes);
    frame += body;
    std::size_t done = 0;
    while (done < frame.size()) {
        // Without MSG_NOSIGNAL, an agent that has closed the connection would kill the test
        // program with SIGPIPE instead of making this call fail.
        ssize_t n = ::send(fd_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

namespace {

// Collects exactly size bytes, since a stream socket may deliver a frame in pieces. End of stream,
// an error or the receive timeout set in try_connect() gives false.
bool recv_all(int fd, void* buffer, std::size_t size) {
    auto* out = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::recv(fd, out + done, size - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool GuestClient::read_reply(Reply& reply) {
    unsigned char bytes[qvproto::kGuestHeaderSize];
    if (!recv_all(fd_, bytes, sizeof bytes)) return false;
    qvproto::GuestFrameHeader header = qvproto::decode_guest_header(bytes);
    // The header is checked before its length is used, so a bad reply cannot make the resize below
    // allocate more than kGuestMaxResponseBody.
    if (!qvproto::guest_header_valid(header) || header.body_length > qvproto::kGuestMaxResponseBody) return false;
    reply.status = header.status_code;
    reply.flags = header.flags;
    reply.body.resize(header.body_length);
    return header.body_length == 0 || recv_all(fd_, reply.body.data(), reply.body.size());
}

Reply GuestClient::call(std::uint16_t op, const std::vector<std::pair<std::string, std::string>>& pairs) {
    return call_raw(op, encode_form(pairs), 1);
}

Reply GuestClient::call_raw(std::uint16_t op, const std::string& body, std::uint32_t flags) {
    Reply reply;
    reply.status = 0xFFFFFFFF;
    // The status is set again here because read_reply() stores the header's status before the body
    // arrives. A reply that breaks off in its body must not look like a success; 0xFFFFFFFF marks
    // a failed exchange.
    if (!send_frame(op, body, flags) || !read_reply(reply)) reply.status = 0xFFFFFFFF;
    return reply;
}

bool GuestClient::closed_by_peer(int timeout_ms) {
    pollfd pfd{fd_, POLLIN, 0};
    // poll also wakes for a closed peer, and recv then returns 0. If data is still queued, the
    // answer is false and one byte of it is consumed, so read outstanding replies first.
    if (::poll(&pfd, 1, timeout_ms) <= 0) return false;
    char byte;
    return ::recv(fd_, &byte, 1, MSG_DONTWAIT) == 0;
}

AgentProcess::AgentProcess(const AgentOptions& options) {
    dir_ = make_temp_dir("agent");
    socket_path_ = dir_ + "/4040";
    log_path_ = dir_ + "/agent.log";
    std::vector<std::string> env_text = {"KESTRELVANE_VSOCK_DIR=" + dir_, "KESTRELVANE_LISTED_DISKS_ONLY=1",
                                         "ASAN_OPTIONS=detect_leaks=0", "UBSAN_OPTIONS=print_stacktrace=1"};
    // A fixed search path keeps the caller's PATH out of the test. The fake tools go in front, so
    // they hide the real ones of the same name.
    std::string path = "/usr/sbin:/usr/bin:/sbin:/bin";
    if (!options.fake_bin.empty()) path = options.fake_bin + ":" + path;
    env_text.push_back("PATH=" + path);
    for (const auto& e : options.env) env_text.push_back(e);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    struct DeviceNode {
        std::string path;
        dev_t rdev;
    };
    std::vector<DeviceNode> nodes;
    for (const auto& d : options.devices) {
        // Device numbers are taken before the fork, because the agent's own /dev later covers the
        // one these paths refer to. Paths that are not block devices are left out.
        struct stat st {};
        if (::stat(d.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) nodes.push_back({d, st.st_rdev});
    }
    given_devices_ = options.devices;
    // The agent's /dev is a tmpfs the test sees too, so the loop devices it attaches can be released.
    std::string dev_dir = dir_ + "/dev";
    ::mkdir(dev_dir.c_str(), 0755);
    dev_mounted_ = ::mount("tmpfs", dev_dir.c_str(), "tmpfs", MS_NOSUID, "mode=0755") == 0;
    int pid_pipe[2];
    // The launcher reports the agent's pid through this pipe. If it fails earlier, its exit closes
    // the last write end and the read below sees end of file, so agent_pid_ stays -1 instead of
    // the constructor hanging.
    if (::pipe2(pid_pipe, O_CLOEXEC) != 0) return;
    std::string program = VELLUMD_PATH;
    char* argv[] = {program.data(), nullptr};

    pid_ = ::fork();
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A new PID namespace takes in only children made afterwards, hence the second fork: the
        // agent becomes its process 1, while the launcher stays outside and sees the agent's pid
        // as the test does.
        if (::unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) child_fail("unshare");
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) child_fail("make-rprivate");
        pid_t agent = ::fork();
        if (agent < 0) child_fail("fork");
        if (agent > 0) {
            (void)!::write(pid_pipe[1], &agent, sizeof agent);
            int status = 0;
            while (::waitpid(agent, &status, 0) < 0 && errno == EINTR) {
            }
            ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        }
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (options.private_network) {
            if (::unshare(CLONE_NEWNET) != 0) child_fail("unshare network");
            std::string gateway = options.default_gateway;
            if (!gateway.empty() && run_shell("ip link add kv0 type veth peer name kv1 && ip addr add 10.77.0.2/24 dev kv0 "
                                              "&& ip link set kv0 up && ip link set kv1 up && ip route add default via " +
                                              gateway) != 0) {
                child_fail("default route");
            }
        }
        // The old /proc still describes the outer PID namespace; a fresh one shows the agent its
        // own processes.
        if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) child_fail("proc");
        if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) child_fail("run tmpfs");
        // As in the hosted VM, /etc/exports and /var/lib/nfs are the agent's own: its writes there
        // land in an overlay that goes with the test.
        for (const char* system_dir : {"etc", "var"}) {
            // overlay needs its upper and work folders on one file system, so both sit in the same
            // layer folder. They are made before the mount, and the destructor deletes them with
            // dir_.
            std::string layer = dir_ + "/layer-" + system_dir;
            mkdir_p(layer + "/upper");
            mkdir_p(layer + "/work");
            std::string overlay = "lowerdir=/" + std::string(system_dir) + ",upperdir=" + layer + "/upper,workdir=" +
                                  layer + "/work";
            std::string target = std::string("/") + system_dir;
            if (::mount("overlay", target.c_str(), "overlay", 0, overlay.c_str()) != 0) child_fail("overlay");
        }
        // Written after the tmpfs covers /run, so the files land in the private copy. Each path
        // must be absolute, as its parent is cut at the last slash.
        for (const auto& [file, content] : options.run_files) {
            mkdir_p(file.substr(0, file.rfind('/')));
            int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd >= 0) {
                (void)!::write(fd, content.data(), content.size());
                ::close(fd);
            }
        }
        for (const auto& [source, target] : options.binds) {
            // The mount point is created as a folder, so a bind source has to be a folder too.
            mkdir_p(target);
            if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) child_fail("bind");
        }
        // Only the devices given to this agent exist in its /dev.
        if (::mount(dev_dir.c_str(), "/dev", nullptr, MS_BIND, nullptr) != 0) child_fail("dev bind");
        ::mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3));
        // As in the hosted VM: loop devices and FUSE are the agent's to use.
        ::mknod("/dev/loop-control", S_IFCHR | 0600, makedev(10, 237));
        ::mknod("/dev/fuse", S_IFCHR | 0666, makedev(10, 229));
        ::mknod("/dev/zero", S_IFCHR | 0666, makedev(1, 5));
        ::mknod("/dev/urandom", S_IFCHR | 0666, makedev(1, 9));
        ::mknod("/dev/random", S_IFCHR | 0666, makedev(1, 8));
        ::mknod("/dev/kmsg", S_IFCHR | 0644, makedev(1, 11));
        // The nodes go into the tmpfs now bound to /dev. No subfolders are made there, so a given
        // device must sit directly in /dev.
        for (const auto& node : nodes) ::mknod(node.path.c_str(), S_IFBLK | 0600, node.rdev);
        int log = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        // The copy on descriptor 2 survives execve, whereas the original closes. Launcher errors
        // before this point go to the test's stderr, later ones to agent.log.
        if (log >= 0) ::dup2(log, 2);
        ::execve(program.c_str(), argv, envp.data());
        child_fail("execve");
    }
    ::close(pid_pipe[1]);
    if (pid_ > 0) {
        pid_t agent = -1;
        if (::read(pid_pipe[0], &agent, sizeof agent) == static_cast<ssize_t>(sizeof agent)) agent_pid_ = agent;
    }
    ::close(pid_pipe[0]);
}

AgentProcess::~AgentProcess() {
    // The agent has to be gone first, since loop devices it still has mounted could not be freed,
    // and the /dev tmpfs must be unmounted before its folder can be deleted.
    stop();
    release_agent_devices();
    if (!dir_.empty()) run_shell("rm -rf '" + dir_ + "'");
}

void AgentProcess::release_agent_devices() {
    if (!dev_mounted_) return;
    std::string dev_dir = dir_ + "/dev";
    DIR* dir = ::opendir(dev_dir.c_str());
    std::vector<std::string> loops;
    // A stand-in network block device names the loop device it is made of: each device is let
    // go once, or the second pass would find its number taken by another test.
    std::set<dev_t> seen;
    if (dir != nullptr) {
        while (dirent* entry = ::readdir(dir)) {
            std::string path = dev_dir + "/" + entry->d_name;
            struct stat st {};
            // Loop devices have major number 7. lstat passes over symbolic links, so only real
            // nodes count.
            if (::lstat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode) || major(st.st_rdev) != 7) continue;
            if (!seen.insert(st.st_rdev).second) continue;
            bool given = false;
            for (const auto& d : given_devices_) {
                struct stat gst {};
                // Compared by device number because a node may carry another name. Devices given
                // by the test belong to it and stay attached.
                if (::stat(d.c_str(), &gst) == 0 && gst.st_rdev == st.st_rdev) given = true;
            }
            if (!given) loops.push_back(path);
        }
        ::closedir(dir);
    }
    for (const auto& path : loops) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        int writable = 0;
        ::ioctl(fd, BLKROSET, &writable);  // the mark outlives the detach
        ::ioctl(fd, LOOP_CLR_FD, 0);
        ::close(fd);
    }
    // If something still holds the tmpfs, a lazy unmount takes it out of the tree so that the
    // folder can go.
    if (::umount2(dev_dir.c_str(), 0) != 0) ::umount2(dev_dir.c_str(), MNT_DETACH);
    dev_mounted_ = false;
}

int AgentProcess::try_connect() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path_.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    // An agent that never answers makes recv fail after 60 seconds, which call() reports as
    // 0xFFFFFFFF, so a test cannot hang for good.
    timeval tv{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

GuestClient AgentProcess::connect() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        int fd = try_connect();
        // The agent may not be listening yet, so refused attempts repeat every 20 ms for about 10
        // seconds. After that the client holds -1 and its calls fail.
        if (fd >= 0 || std::chrono::steady_clock::now() > deadline) return GuestClient(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int AgentProcess::wait_exit(int timeout_ms) {
    if (pid_ <= 0) return -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // Once reaped, the pid may be reused by the system; clearing it keeps stop() from
            // signalling a stranger. -1 is also the answer when there is nothing to wait for.
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() > deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void AgentProcess::stop() {
    if (pid_ <= 0) return;
    // The agent is process 1 of its PID namespace, so killing it makes the kernel kill everything
    // it started. The launcher is killed and reaped after it.
    if (agent_pid_ > 0) ::kill(agent_pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

std::string AgentProcess::log() const { return read_file(log_path_); }

FsImage::FsImage(const std::string& fstype, int size_mib) : fstype_(fstype) {
    dir_ = make_temp_dir("img-" + fstype);
    image_ = dir_ + "/disk.img";
    mount_ = dir_ + "/mnt";
    ::mkdir(mount_.c_str(), 0755);
    std::string mkfs = fstype == "ext4"  ? "mkfs.ext4 -q -F"
                       : fstype == "xfs" ? "mkfs.xfs -q -f"
                                         : "mkfs.btrfs -q -f";
    // Each step runs only if the one before it succeeded, and ok_ records whether the image is
    // mounted. Any type other than ext4 or xfs is made as btrfs.
    ok_ = run_shell("truncate -s " + std::to_string(size_mib) + "M '" + image_ + "'") == 0 &&
          run_shell(mkfs + " '" + image_ + "' >/dev/null 2>&1") == 0 &&
          mount_image(image_, mount_) == 0;
}

FsImage::~FsImage() {
    // The loop device goes with its last user, so the unmount also frees it. A busy mount is
    // detached lazily.
    if (ok_ && run_shell("umount '" + mount_ + "' 2>/dev/null") != 0) run_shell("umount -l '" + mount_ + "'");
    run_shell("rm -rf '" + dir_ + "'");
}

std::string make_fake_bin(const std::vector<std::pair<std::string, std::string>>& scripts) {
    std::string dir = make_temp_dir("fakebin");
    for (const auto& [name, body] : scripts) {
        std::string path = dir + "/" + name;
        // The call is logged to calls.log before the body runs, so a tool that sleeps or is killed
        // still leaves its record. The body's last command decides the exit status.
        write_file(path, "#!/bin/sh\necho \"$0 $*\" >> " + dir + "/calls.log\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
    }
    return dir;
}

}  // namespace vellumd::testing
