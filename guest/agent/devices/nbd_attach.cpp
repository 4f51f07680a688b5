// Operation attachNBD: a disk the engine serves over vsock becomes /dev/nbd<index>. The
// connection is lent to the kernel's nbd driver through a socket pair with two copy threads in
// between; without that driver the stand-in (nbd_stand_in.hpp) serves the connection itself. A
// VM without vsock has its launcher plug the disk in instead (block_layer_disks.hpp).
#include "guest/agent/devices/nbd_attach.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/nbd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "guest/agent/core/detached_threads.hpp"
#include "guest/agent/core/mount_table.hpp"
#include "guest/agent/core/own_file_systems.hpp"
#include "guest/agent/core/reply_reason.hpp"
#include "guest/agent/core/sessions.hpp"
#include "guest/agent/core/status.hpp"
#include "guest/agent/devices/block_devices.hpp"
#include "guest/agent/devices/block_layer_disks.hpp"
#include "guest/agent/devices/device_access.hpp"
#include "guest/agent/devices/nbd_stand_in.hpp"
#include "guest/common/host_vsock.hpp"

namespace vellumd {

namespace {

// What was written to the device itself (not through a mount) waits in its page cache.
void flush_device(const char* device) {
    // A read-only open is enough for fsync, and a device that cannot be opened is passed over, so
    // the caller goes on without the flush.
    int fd = ::open(device, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

constexpr std::size_t kRelayBuffer = 256 * 1024;

std::atomic<bool> nbd_running[kMaxAttachedNbd];

// Allocated with malloc and freed by nbd_do_it_thread(), so it must stay a plain struct without
// constructors or destructors. Once that thread runs, it owns the slot and the descriptor in it.
struct NbdSlot {
    int fd;
    char name[16];
    int index;
};

// Both copy directions share the two sockets; the last one to end closes them.
struct RelayPair {
    int vsock;
    int pair_end;
    ~RelayPair() {
        ::close(vsock);
        ::close(pair_end);
    }
};

// Reads digits up to the first other character: "12x" gives 12, while null, "" and "x" give 0. A
// number too large saturates instead of wrapping, which lets attach() refuse it: as a port it is
// above 4294967295, as a size it leaves a remainder of the block size minus one.
unsigned long long parse_unsigned(const char* text) {
    if (text == nullptr) return 0;
    unsigned long long value = 0;
    for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
        if (value > (~0ULL - 9) / 10) return ~0ULL;
        value = value * 10 + static_cast<unsigned>(*p - '0');
    }
    return value;
}

long parse_signed(const char* text) {
    bool negative = *text == '-';
    if (*text == '-' || *text == '+') ++text;
    unsigned long long value = parse_unsigned(text);
    // Without this clamp the saturated maximum would turn into -1 in the cast to long.
    if (value > 1000000) value = 1000000;
    return negative ? -static_cast<long>(value) : static_cast<long>(value);
}

// `pair` keeps both sockets open until both directions have ended.
void nbd_relay_thread(std::shared_ptr<RelayPair> pair, int source, int destination) {
    // Without a buffer the loop is skipped and the sockets are shut down below, so a failed
    // allocation ends the connection instead of leaving one direction stuck.
    auto* buffer = static_cast<char*>(std::malloc(kRelayBuffer));
    while (buffer != nullptr) {
        ssize_t n = ::read(source, buffer, kRelayBuffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        ssize_t done = 0;
        bool ok = true;
        // send may take only part: of 262144 bytes read, 100000 may go first and the other 162144
        // follow from buffer + 100000.
        while (ok && done < n) {
            ssize_t w = ::send(destination, buffer + done, static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            ok = w > 0;
            if (ok) done += w;
        }
        if (!ok) break;
    }
    // Shutting down both sockets wakes the other direction out of a blocked read or send, so the
    // end of one direction ends both.
    std::free(buffer);
    ::shutdown(source, SHUT_RDWR);
    ::shutdown(destination, SHUT_RDWR);
    pair.reset();
}

// Takes over both descriptors whatever the result: RelayPair closes them when its last holder
// goes, so the caller must not close them after a failure. If the first thread cannot start, that
// holder is the local `pair`.
bool start_relays(int vsock, int pair_end) {
    auto pair = std::make_shared<RelayPair>();
    pair->vsock = vsock;
    pair->pair_end = pair_end;
    try {
        std::thread(nbd_relay_thread, pair, vsock, pair_end).detach();
    } catch (...) {
        return false;
    }
    try {
        std::thread(nbd_relay_thread, pair, pair_end, vsock).detach();
    } catch (...) {
        // The running direction ends once its sockets are shut down and closes them.
        ::shutdown(vsock, SHUT_RDWR);
        ::shutdown(pair_end, SHUT_RDWR);
        return false;
    }
    return true;
}

// NBD_DO_IT blocks for as long as the driver serves the device, so it needs a thread of its own.
// The flag drops only after the close, when this thread no longer holds the device and an attach
// waiting for the index may go on.
void nbd_do_it_thread(NbdSlot* slot) {
    ::ioctl(slot->fd, NBD_DO_IT);
    ::ioctl(slot->fd, NBD_CLEAR_QUE);
    ::ioctl(slot->fd, NBD_CLEAR_SOCK);
    ::close(slot->fd);
    nbd_running[slot->index].store(false);
    std::free(slot);
}

// A stream to the host's port: vsock in a VM, the hosted VM's socket folder when standing in for one.
int connect_host(unsigned long long port, bool& socket_failed) {
    const char* hosted_dir = hosted_mode ? std::getenv("KESTRELVANE_VSOCK_DIR") : nullptr;
    return guest::connect_host_vsock(port, hosted_dir, socket_failed);
}

// Kernel driver: configure, hand the socket over, start NBD_DO_IT. 0 or a status with reply_text set.
int start_kernel_device(int index, const char* device, int pair_a, unsigned long long size, unsigned block_size,
                        bool read_only) {
    // pair_a belongs to this function, which closes it on every path. After a failure that close
    // is what lets the relay threads read the end of the stream and stop.
    errno = 0;
    int fd = ::open(device, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        int rc = errno != 0 ? errno : EIO;
        ::close(pair_a);
        set_reply_text("open %s failed: %s", device, std::strerror(rc));
        return rc;
    }
    // The two values differ only in the bit worth 2, which is set for a read-only device.
    unsigned long flags = read_only ? 7 : 5;
    // The order counts: the chain stops at the first failure, so the socket is handed over only
    // after block size, block count and flags were accepted. The division is exact because
    // attach() refuses a remainder: 1073741824 bytes in blocks of 4096 are 262144 blocks.
    if (::ioctl(fd, NBD_SET_BLKSIZE, static_cast<unsigned long>(block_size)) != 0 ||
        ::ioctl(fd, NBD_SET_SIZE_BLOCKS, static_cast<unsigned long>(size / block_size)) != 0 ||
        ::ioctl(fd, NBD_SET_FLAGS, flags) != 0 || ::ioctl(fd, NBD_SET_SOCK, static_cast<unsigned long>(pair_a)) != 0) {
        int rc = errno != 0 ? errno : EIO;
        ::ioctl(fd, NBD_CLEAR_SOCK);
        ::close(fd);
        ::close(pair_a);
        set_reply_text("configure %s failed: %s", device, std::strerror(rc));
        return rc;
    }
    ::close(pair_a);
    // The driver took its own reference to the socket with NBD_SET_SOCK, so the close above leaves
    // the connection up.
    int ro = read_only ? 1 : 0;
    ::ioctl(fd, BLKROSET, &ro);
    auto* slot = static_cast<NbdSlot*>(std::malloc(sizeof(NbdSlot)));
    if (slot == nullptr) {
        ::ioctl(fd, NBD_CLEAR_SOCK);
        ::close(fd);
        return ENOMEM;
    }
    slot->fd = fd;
    slot->index = index;
    std::snprintf(slot->name, sizeof slot->name, "nbd%d", index);
    // Raised before the thread exists: set afterwards, it could overwrite the false of a thread
    // that ended at once, and the index would look busy for good.
    nbd_running[index].store(true);
    if (!start_detached([slot] { nbd_do_it_thread(slot); })) {
        // The thread that would have cleaned up never ran, so flag, socket, descriptor and slot
        // are undone here.
        nbd_running[index].store(false);
        ::ioctl(fd, NBD_CLEAR_SOCK);
        ::close(fd);
        std::free(slot);
        return EAGAIN;
    }
    return 0;
}

void send_disconnect(int index, const char* device) {
    int fd = ::open(device, O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        ::ioctl(fd, BLKFLSBUF, 0);
        ::ioctl(fd, NBD_DISCONNECT);
        ::close(fd);
    }
    // Nothing here records which way the index is served, so each of the three is told to let go.
    // The kernel path is not waited for: its thread drops nbd_running later.
    disconnect_nbd_stand_in(index);
    detach_block_layer_disk(index);
}

void remove_attached(const char* name) {
    for (int i = 0; i < attached_nbd_count; ++i) {
        if (std::strcmp(attached_nbd[i], name) != 0) continue;
        // Later names move down one place, 16 bytes each, so the list stays packed below
        // attached_nbd_count.
        for (int j = i; j + 1 < attached_nbd_count; ++j) std::memcpy(attached_nbd[j], attached_nbd[j + 1], 16);
        --attached_nbd_count;
        return;
    }
}

// The connection to the host's port, served by the kernel's driver or the stand-in.
int attach_over_stream(int index, const char* device, unsigned long long port, unsigned long long size,
                       unsigned block_size, bool read_only) {
    bool socket_failed = false;
    int vsock = connect_host(port, socket_failed);
    if (vsock < 0) {
        int rc = errno != 0 ? errno : EIO;
        if (socket_failed) {
            set_reply_text("vsock socket failed: %s", std::strerror(rc));
        } else {
            set_reply_text("connect to host port %llu failed: %s", port, std::strerror(rc));
        }
        return rc;
    }
    int rc;
    if (kernel_nbd_available(index)) {
        // pair[0] goes to the kernel driver; the relay threads copy between pair[1] and vsock.
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            rc = errno != 0 ? errno : EIO;
            ::close(vsock);
            set_reply_text("socketpair failed: %s", std::strerror(rc));
            return rc;
        }
        // vsock and pair[1] belong to the relays from here on, even when the start fails, so
        // pair[0] alone is left to close.
        if (!start_relays(vsock, pair[1])) {
            ::close(pair[0]);
            return EAGAIN;
        }
        rc = start_kernel_device(index, device, pair[0], size, static_cast<unsigned>(block_size),
                                 read_only);
    } else {
        // The stand-in speaks to the host itself: no copy threads between it and the connection.
        rc = start_nbd_stand_in(index, vsock, size, static_cast<std::uint32_t>(block_size),
                                read_only, nbd_running[index]);
        if (rc == 0) set_block_read_only(device, read_only ? 1 : 0, nullptr);
    }
    return rc;
}

// Checks the request, waits for the index to be free, starts one of the ways of serving, and
// accepts the device once it reports a size and is still served a moment later.
int attach(const RequestContext& request, GuestReply& reply) {
    unsigned long long port = parse_unsigned(form_value(request, "port"));
    unsigned long long size = parse_unsigned(form_value(request, "size"));
    const char* block_text = form_value(request, "block_size");
    unsigned long long block_size = block_text != nullptr ? parse_unsigned(block_text) : 512;
    bool block_ok = block_size == 512 || block_size == 1024 || block_size == 2048 || block_size == 4096;
    // A missing port or size was read as 0 and is refused here too. With blocks of 512 a size of
    // 1000 fails, since 488 bytes are left over.
    if (port < 1 || port > 4294967295ULL || size == 0 || !block_ok || size % block_size != 0) {
        set_reply_text("invalid attach_nbd parameters");
        return EINVAL;
    }
    if (attached_nbd_count >= kMaxAttachedNbd) return ENOSPC;
    const char* read_only_text = form_value(request, "read_only");
    // The access policy wins: a request can ask for read-only but cannot lift it.
    bool read_only = (read_only_text != nullptr && std::strcmp(read_only_text, "1") == 0) ||
                     agent_status.access_policy_readonly != 0;
    const char* index_text = form_text(request, "index");
    long index = index_text != nullptr ? parse_signed(index_text) : attached_nbd_count;
    // This bound must hold before the index is used on nbd_running below.
    if (index < 0 || index >= kMaxAttachedNbd) {
        set_reply_text("invalid attach_nbd index");
        return EINVAL;
    }
    char name[16];
    std::snprintf(name, sizeof name, "nbd%ld", index);
    char device[32];
    std::snprintf(device, sizeof device, "/dev/%s", name);
    for (int i = 0; i < attached_nbd_count; ++i) {
        if (std::strcmp(attached_nbd[i], name) == 0) {
            set_reply_text("%s is already attached", name);
            return EBUSY;
        }
    }
    // A detach returns before the device is let go, so a new attach gives the former user up to
    // 100 waits of 50 ms, 5 seconds.
    for (int wait = 0; wait < 100 && nbd_running[index].load(); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (nbd_running[index].load()) {
        set_reply_text("%s is still being released", name);
        set_reply_reason(qvproto::reason::kDeviceReleasing);
        return EBUSY;
    }
    int rc = block_layer_disks_available()
                 ? attach_block_layer_disk(static_cast<int>(index), port, size, static_cast<unsigned>(block_size),
                                           read_only, nbd_running[index])
                 : attach_over_stream(static_cast<int>(index), device, port, size, static_cast<unsigned>(block_size),
                                      read_only);
    if (rc != 0) return rc;
    unsigned long long reported = 0;
    // Up to 50 looks with 60 ms before each, 3 seconds in all, until the device reports a size.
    for (int attempt = 0; attempt < 50 && reported == 0; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        reported = device_size(device);
    }
    if (reported == 0) {
        set_reply_text("%s did not come up", device);
        set_reply_reason(qvproto::reason::kDiskNoAnswer);
        // The name is not listed yet, so there is only the connection to undo.
        send_disconnect(static_cast<int>(index), device);
        return EIO;
    }
    std::snprintf(attached_nbd[attached_nbd_count++], 16, "%s", name);
    // A device can report its size and lose its connection right after. If the flag has dropped by
    // then, the serving has already ended and only the list entry is taken back.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    if (!nbd_running[index].load()) {
        remove_attached(name);
        set_reply_text("%s did not stay connected (still being released)", device);
        set_reply_reason(qvproto::reason::kDeviceReleasing);
        return EBUSY;
    }
    set_device_access(name, read_only);
    set_reply_text("attached host port %llu as %s (%llu bytes%s)", port, device, reported,
                   read_only ? ", read-only" : "");
    return reply_path(reply, device);
}

int detach(const RequestContext& request, GuestReply& reply) {
    const char* device = form_value(request, "device");
    bool attached = device != nullptr && std::strncmp(device, "/dev/", 5) == 0;
    if (attached) {
        attached = false;
        for (int i = 0; i < attached_nbd_count; ++i) {
            if (std::strcmp(attached_nbd[i], device + 5) == 0) attached = true;
        }
    }
    if (!attached) {
        set_reply_text("%s is not an attached nbd device", device != nullptr ? device : "(none)");
        return ENOENT;
    }
    // Both refusals come before anything is flushed or cut, so a refused detach leaves the device
    // as it was.
    if (path_used_by_job(device)) {
        set_reply_text("job running");
        return EBUSY;
    }
    if (device_is_mounted(device)) {
        set_reply_text("%s is still mounted", device);
        return EBUSY;
    }
    // File systems first, then the device's own page cache, and both while the connection stands:
    // after the disconnect nothing could be written out.
    sync_own_file_systems();
    flush_device(device);
    // Skips the eight characters of "/dev/nbd", so "/dev/nbd12" gives 12. The match against the
    // list above vouches for that form.
    int index = std::atoi(device + 8);
    send_disconnect(index, device);
    remove_attached(device + 5);
    set_reply_text("detached %s", device);
    return reply_path(reply, device);
}

}  // namespace

int op_attach_nbd(RequestContext& request, GuestReply& reply) {
    // Anything but "detach", a missing action included, attaches.
    const char* action = form_value(request, "action");
    if (action != nullptr && std::strcmp(action, "detach") == 0) return detach(request, reply);
    return attach(request, reply);
}

// Unlike detach(), this asks about neither jobs nor mounts. The names stay listed, as removing one
// would shift the others under the loop.
void disconnect_all_nbd() {
    for (int i = 0; i < attached_nbd_count; ++i) {
        char device[32];
        format_text(device, sizeof device, "/dev/%s", attached_nbd[i]);
        flush_device(device);
        send_disconnect(std::atoi(attached_nbd[i] + 3), device);
    }
}

}  // namespace vellumd
