/*
 * Plugs disks into a running QEMU and unplugs them, one request at a time. take() queues a stream
 * with its request; the worker in serve() has answer() parse it and call attach() or detach(),
 * then writes the result back as a decimal line. attach() puts a Bridge between the block server's
 * socket and QEMU's NBD client and drives QEMU through the monitor. lock_ guards the queue and
 * stopping_, while the disks need no lock because they belong to the worker until it is joined.
 */
#include "winhost/computecore/qemu_vm/served_disks.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <functional>
#include <sstream>
#include <string_view>
#include <vector>

#include "winhost/computecore/hosted_vm/console_relay.hpp"
#include "winhost/computecore/qemu_vm/host_relay.hpp"
#include "winhost/computecore/qemu_vm/qemu_command.hpp"

namespace qemu_vm {
namespace {

constexpr auto kUnplugWait = std::chrono::seconds(10);
constexpr auto kUnplugPoll = std::chrono::milliseconds(50);
constexpr int kQemuConnectWaitMs = 10000;
constexpr std::size_t kCopyBuffer = 1 << 20;

// Quotes text as a JSON string: a"b becomes "a\"b". Control characters, which JSON does not allow
// unescaped, are left out.
std::string qmp_string(const std::string& text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') quoted += '\\';
        if (static_cast<unsigned char>(c) < 0x20) continue;
        quoted += c;
    }
    return quoted + "\"";
}

// Splits at every single space, so two in a row give an empty word and change the count that
// answer() checks. The words are views into the request, which must outlive them.
std::vector<std::string_view> request_words(std::string_view text) {
    std::vector<std::string_view> words;
    while (!text.empty()) {
        auto space = text.find(' ');
        words.push_back(text.substr(0, space));
        if (space == std::string_view::npos) break;
        text.remove_prefix(space + 1);
    }
    return words;
}

// A whole decimal word.
template <typename Number>
bool parse_field(std::string_view text, Number& value) {
    // from_chars stops at the first character that is no digit, so "12x" parses as 12 and only the
    // check of the end refuses it. A number too large for the type sets ec.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Port 7 gives "kvdisk7", used for the block node, the device id and the serial; detach() rebuilds
// it from the port to name the same disk.
std::string node_name(unsigned port) {
    return "kvdisk" + std::to_string(port);
}

// One direction until its source ends; the end is passed on.
void pass_on(int from, int to) {
    std::vector<char> buffer(kCopyBuffer);
    for (;;) {
        ssize_t n = recv(from, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // A send may take only part of the chunk: done counts the bytes accepted, and -1 marks a
        // failed send, which ends the outer loop too.
        ssize_t done = 0;
        while (done < n) {
            ssize_t w =
                send(to, buffer.data() + done, static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                done = -1;
                break;
            }
            done += w;
        }
        if (done < 0) break;
    }
    // Shutting both sockets wakes the pass_on() running the other way from its recv, so both
    // directions end together. The descriptors stay open until ~Bridge() closes them.
    shutdown(from, SHUT_RDWR);
    shutdown(to, SHUT_RDWR);
}

}  // namespace

ServedDisks::~ServedDisks() {
    {
        // Set under the lock so that the worker cannot miss it between testing its condition and
        // going to sleep. A request already being answered is finished before the join returns;
        // those still queued are closed without an answer.
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
    for (auto& [stream, request] : waiting_) close(stream);
}

void ServedDisks::take(int stream, const std::string& request) {
    std::unique_lock guard(lock_);
    // The request being answered has already left the queue, so it does not count towards the
    // limit. The refusal is sent without blocking, since the caller must not wait for a peer that
    // does not read.
    if (stopping_ || waiting_.size() >= kMaxWaiting) {
        guard.unlock();
        const std::string busy = std::to_string(EAGAIN) + "\n";
        (void)!send(stream, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        close(stream);
        return;
    }
    waiting_.emplace_back(stream, request);
    if (!worker_.joinable()) worker_ = std::thread([this] { serve(); });
    guard.unlock();
    wake_.notify_one();
}

void ServedDisks::serve() {
    for (;;) {
        std::unique_lock guard(lock_);
        wake_.wait(guard, [this] { return stopping_ || !waiting_.empty(); });
        if (stopping_) return;
        auto [stream, request] = std::move(waiting_.front());
        waiting_.pop_front();
        // Released before answering, as a detach can take seconds and take() must still be able to
        // queue.
        guard.unlock();
        const std::string line = std::to_string(answer(request)) + "\n";
        (void)!send(stream, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        close(stream);
    }
}

ServedDisks::Bridge::~Bridge() {
    // The shutdowns wake the thread from its socket calls, and the descriptors are closed only
    // after the join: closed earlier, their numbers could be reused while the thread still works
    // on them.
    stop();
    if (thread.joinable()) thread.join();
    for (int fd : {listener, qemu, server})
        if (fd >= 0) close(fd);
}

void ServedDisks::Bridge::stop() {
    std::lock_guard guard(lock);
    stopped = true;
    for (int fd : {listener, qemu, server})
        if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

void ServedDisks::join_qemu(Bridge& bridge, NbdExportInfo info) {
    pollfd p{bridge.listener, POLLIN, 0};
    while (poll(&p, 1, kQemuConnectWaitMs) < 0 && errno == EINTR) {
    }
    int qemu = accept4(bridge.listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (qemu < 0) return;
    {
        std::lock_guard guard(bridge.lock);
        bridge.qemu = qemu;
        // stop() may have run after the accept but before the descriptor was stored, and so not
        // have seen it; the shutdown is made up for here.
        if (bridge.stopped) shutdown(qemu, SHUT_RDWR);
    }
    if (!serve_nbd_handshake(qemu, info)) {
        shutdown(qemu, SHUT_RDWR);
        return;
    }
    // Requests flow on a second thread and replies on this one. The join keeps the thread from
    // being destroyed while joinable, which would terminate the process.
    std::thread requests(pass_on, qemu, bridge.server);
    pass_on(bridge.server, qemu);
    requests.join();
}

int ServedDisks::answer(const std::string& request) {
    const auto words = request_words(request);
    unsigned port = 0;
    // EPROTO means a request of the wrong form, EINVAL a well-formed one with impossible sizes. "D
    // 5 rw 512 1048576" passes as 2048 sectors; with 1000 bytes, 488 are left over and it gets
    // EINVAL.
    if (words.size() < 2 || !parse_field(words[1], port)) return EPROTO;
    if (words[0] == "E" && words.size() == 2) return detach(port);
    NbdExportInfo info;
    if (words[0] != "D" || words.size() != 5 || (words[2] != "ro" && words[2] != "rw") ||
        !parse_field(words[3], info.sector_size) || !parse_field(words[4], info.size))
        return EPROTO;
    if (info.sector_size != 512 && info.sector_size != 1024 && info.sector_size != 2048 &&
        info.sector_size != 4096)
        return EINVAL;
    if (info.size == 0 || info.size % info.sector_size != 0) return EINVAL;
    info.read_only = words[2] == "ro";
    return attach(port, info);
}

int ServedDisks::attach(unsigned port, const NbdExportInfo& info) {
    if (disks_.count(port) != 0) return EBUSY;
    if (disks_.size() >= kMaxDisks) return ENOSPC;
    // Only a host listener: the guest's own listeners are the relay's, answered by the guest.
    const std::string server_path = vm_dir_ + "/vsock/" + std::to_string(port);
    struct stat st {};
    // lstat does not follow a symbolic link, so a link at this name is refused as no socket.
    if (lstat(server_path.c_str(), &st) != 0) return errno;
    if (!S_ISSOCK(st.st_mode)) return ECONNREFUSED;
    auto bridge = std::make_unique<Bridge>();
    bridge->server = connect_unix(server_path);
    if (bridge->server < 0) return errno;
    // QEMU's end, in the VM's folder (0700) beside the relay's sockets; gone once QEMU is in.
    const std::string qemu_path = vm_dir_ + "/disk-" + std::to_string(port);
    // Binding a Unix socket fails on a name that already exists, such as one left from an earlier
    // run.
    unlink(qemu_path.c_str());
    bridge->listener = hosted_vm::listen_at(qemu_path);
    if (bridge->listener < 0) return errno != 0 ? errno : EIO;
    // Started before blockdev-add, because QEMU connects and shakes hands while it runs that
    // command, and this thread is then blocked waiting for the reply. On the error returns below,
    // destroying the bridge stops and joins the thread.
    bridge->thread = std::thread(join_qemu, std::ref(*bridge), info);
    const std::string node = node_name(port);
    std::ostringstream add;
    add << R"({"execute":"blockdev-add","arguments":{"driver":"nbd","node-name":)"
        << qmp_string(node) << R"(,"server":{"type":"unix","path":)" << qmp_string(qemu_path)
        << R"(},"read-only":)" << (info.read_only ? "true" : "false") << "}}";
    const bool added = monitor_.command(add.str());
    unlink(qemu_path.c_str());
    if (!added) return ECONNREFUSED;
    const std::string size = std::to_string(info.sector_size);
    // The deepest queue lets a request carry as many pages as the guest's largest read (a
    // queue's length bounds a request's pieces): a read ahead takes fewer requests, each a round
    // of the emulator's loop, an interrupt and a trip to the block server.
    std::ostringstream device;
    device << R"({"execute":"device_add","arguments":{"driver":"virtio-blk-pci","id":)"
           << qmp_string(node) << R"(,"drive":)" << qmp_string(node) << R"(,"serial":)"
           << qmp_string(node) << R"(,"logical_block_size":)" << size
           << R"(,"physical_block_size":)" << size << R"(,"queue-size":1024,"iothread":)"
           << qmp_string(kDiskIothread) << "}}";
    if (!monitor_.command(device.str())) {
        // The node was already added; removing it frees its name for another attach of this port.
        monitor_.command(R"({"execute":"blockdev-del","arguments":{"node-name":)" +
                         qmp_string(node) + "}}");
        return EIO;
    }
    // Only the pointer moves: the Bridge keeps its address, which its thread holds by reference.
    disks_.emplace(port, std::move(bridge));
    return 0;
}

int ServedDisks::detach(unsigned port) {
    auto disk = disks_.find(port);
    if (disk == disks_.end()) return ENOENT;
    const std::string node = qmp_string(node_name(port));
    // A reply to device_del only says that the unplug was requested. Its completion shows when
    // blockdev-del, refused while the device uses the node, succeeds; hence the retries every 50
    // ms until the deadline.
    monitor_.command(R"({"execute":"device_del","arguments":{"id":)" + node + "}}");
    // The node is in use until the guest has let the device go.
    const auto until = std::chrono::steady_clock::now() + kUnplugWait;
    int rc = 0;
    while (
        !monitor_.command(R"({"execute":"blockdev-del","arguments":{"node-name":)" + node + "}}")) {
        if (std::chrono::steady_clock::now() >= until) {
            rc = ETIMEDOUT;
            break;
        }
        std::this_thread::sleep_for(kUnplugPoll);
    }
    // The connection ends either way: the disk is the engine's to take back.
    disks_.erase(disk);
    return rc;
}

}  // namespace qemu_vm
