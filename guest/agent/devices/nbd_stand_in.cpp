#define FUSE_USE_VERSION 35
#include "guest/agent/devices/nbd_stand_in.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "guest/agent/core/agent.hpp"
#include "guest/agent/core/reply_reason.hpp"
#include "guest/agent/core/detached_threads.hpp"
#include "guest/agent/core/run_dir.hpp"
#include "guest/agent/devices/block_devices.hpp"
#include "guest/agent/devices/loop_devices.hpp"
#include "guest/agent/devices/nbd_client.hpp"

namespace vellumd {

namespace {

constexpr const char* kMountDir = "/run/kestrelvane/nbd";
// How long the receiving thread sleeps with nothing due, and a stalled reply's pieces may take.
constexpr int kRequestTimeoutMs = 30000;
constexpr int kComeUpTimeoutMs = 3000;

struct StandIn {
    explicit StandIn(int connection) : socket(connection), client(connection, kRequestTimeoutMs) {}
    int index = 0;
    int socket = -1;
    int stop_event = -1;
    std::uint64_t size = 0;
    bool read_only = false;
    char mount_point[kPathSize] = "";
    char loop[kPathSize] = "";
    // Held while the device serves: the loop device clears itself at its last close, so it goes
    // with this process however the process ends, also before anyone recorded it.
    int loop_fd = -1;
    fuse_session* session = nullptr;
    NbdClient client;
    std::mutex publish_lock;  // orders publishing the device against releasing it
    std::atomic<bool> released{false};
    std::atomic<bool>* running = nullptr;
    std::thread watcher;

    ~StandIn() {
        if (loop_fd >= 0) ::close(loop_fd);
        if (socket >= 0) ::close(socket);
        if (stop_event >= 0) ::close(stop_event);
    }
};

std::mutex table_lock;
std::shared_ptr<StandIn> stand_ins[kMaxAttachedNbd];

StandIn& state_of(fuse_req_t req) { return *static_cast<StandIn*>(fuse_req_userdata(req)); }

void fill_stat(const StandIn& s, struct stat& st) {
    std::memset(&st, 0, sizeof st);
    st.st_ino = FUSE_ROOT_ID;
    st.st_mode = S_IFREG | (s.read_only ? 0400 : 0600);
    st.st_nlink = 1;
    st.st_size = static_cast<off_t>(s.size);
    st.st_blksize = 4096;
    st.st_blocks = static_cast<blkcnt_t>(s.size / 512);
}

void on_getattr(fuse_req_t req, fuse_ino_t, fuse_file_info*) {
    struct stat st {};
    fill_stat(state_of(req), st);
    fuse_reply_attr(req, &st, 0);
}

void on_open(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    StandIn& s = state_of(req);
    if (s.read_only && (fi->flags & O_ACCMODE) != O_RDONLY) {
        fuse_reply_err(req, EROFS);
        return;
    }
    // Every read goes to the host: the loop device above keeps the only cache.
    fi->direct_io = 1;
    fuse_reply_open(req, fi);
}

// Reads, writes and flushes are answered when the host answers, from the thread that receives
// the answers: the FUSE loop goes straight on to the next request, so all the loop device has
// in flight reaches the host at once. They wait for the host however long its disk stalls:
// giving one up would end the whole device, and the agent's own reads bound their waits.
void on_read(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info*) {
    StandIn& s = state_of(req);
    auto start = static_cast<std::uint64_t>(offset);
    if (offset < 0 || start >= s.size) {
        fuse_reply_buf(req, nullptr, 0);
        return;
    }
    auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, s.size - start));
    int rc = s.client.start(kNbdCmdRead, start, length, nullptr, kNbdNoDeadline,
                            [req](int error, const unsigned char* data, std::size_t bytes) {
                                if (error != 0) {
                                    fuse_reply_err(req, error);
                                } else {
                                    fuse_reply_buf(req, reinterpret_cast<const char*>(data), bytes);
                                }
                            });
    if (rc != 0) fuse_reply_err(req, rc);
}

void on_write(fuse_req_t req, fuse_ino_t, const char* data, size_t size, off_t offset, fuse_file_info*) {
    StandIn& s = state_of(req);
    auto start = static_cast<std::uint64_t>(offset);
    if (s.read_only) {
        fuse_reply_err(req, EROFS);
        return;
    }
    if (offset < 0 || start > s.size || size > s.size - start) {
        fuse_reply_err(req, ENOSPC);
        return;
    }
    int rc = s.client.start(kNbdCmdWrite, start, static_cast<std::uint32_t>(size), data, kNbdNoDeadline,
                            [req, size](int error, const unsigned char*, std::size_t) {
                                if (error != 0) {
                                    fuse_reply_err(req, error);
                                } else {
                                    fuse_reply_write(req, size);
                                }
                            });
    if (rc != 0) fuse_reply_err(req, rc);
}

void on_flush(fuse_req_t req, fuse_ino_t, fuse_file_info*) {
    StandIn& s = state_of(req);
    if (s.read_only) {
        fuse_reply_err(req, 0);
        return;
    }
    int rc = s.client.start(kNbdCmdFlush, 0, 0, nullptr, kNbdNoDeadline,
                            [req](int error, const unsigned char*, std::size_t) { fuse_reply_err(req, error); });
    if (rc != 0) fuse_reply_err(req, rc);
}

void on_fsync(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info* fi) { on_flush(req, ino, fi); }

const fuse_lowlevel_ops kOperations = [] {
    fuse_lowlevel_ops ops {};
    ops.getattr = on_getattr;
    ops.open = on_open;
    ops.read = on_read;
    ops.write = on_write;
    ops.flush = on_flush;
    ops.fsync = on_fsync;
    return ops;
}();

void node_path(int index, const char* suffix, char (&out)[kPathSize]) {
    std::snprintf(out, sizeof out, "/dev/nbd%d%s", index, suffix);
}

// Takes the device away: what the kernel does when the connection ends.
void release(StandIn& s) {
    std::lock_guard guard(s.publish_lock);
    if (s.released.exchange(true)) return;
    s.client.fail();
    ::shutdown(s.socket, SHUT_RDWR);
    set_nbd_stand_in(s.index, "");
    remove_nbd_nodes(s.index);
    if (s.loop[0] != 0) detach_loop_device(s.loop);
    if (s.loop_fd >= 0) ::close(s.loop_fd);
    s.loop_fd = -1;
    ::umount2(s.mount_point, MNT_DETACH);
}

// Hands the host's answers to the requests waiting for them; the host ending the connection
// takes the device away.
void watch_connection(std::shared_ptr<StandIn> s) {
    if (s->client.receive_replies(s->stop_event)) release(*s);
}

// Runs the device until its last user is gone, as NBD_DO_IT does for the kernel's device.
void do_it_thread(std::shared_ptr<StandIn> s) {
    fuse_session_loop(s->session);
    // Every request still waiting is answered here; the receiving thread ends before the
    // session it answers into goes.
    release(*s);
    std::uint64_t one = 1;
    (void)!::write(s->stop_event, &one, sizeof one);
    if (s->watcher.joinable()) s->watcher.join();
    fuse_session_unmount(s->session);
    fuse_session_destroy(s->session);
    s->session = nullptr;
    ::unlink(s->mount_point);
    {
        std::lock_guard guard(table_lock);
        if (stand_ins[s->index] == s) stand_ins[s->index].reset();
    }
    s->running->store(false);
}

}  // namespace

bool kernel_nbd_available(int index) {
    char node[kPathSize];
    node_path(index, "", node);
    char sysfs[kPathSize];
    std::snprintf(sysfs, sizeof sysfs, "/sys/class/block/nbd%d", index);
    struct stat st {};
    struct stat sysfs_st {};
    return ::stat(node, &st) == 0 && S_ISBLK(st.st_mode) && ::stat(sysfs, &sysfs_st) == 0;
}

int start_nbd_stand_in(int index, int socket, std::uint64_t size, std::uint32_t block_size, bool read_only,
                       std::atomic<bool>& running) {
    auto s = std::make_shared<StandIn>(socket);
    s->index = index;
    s->size = size;
    s->read_only = read_only;
    s->running = &running;
    s->stop_event = ::eventfd(0, EFD_CLOEXEC);
    timeval receive_timeout{kRequestTimeoutMs / 1000, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &receive_timeout, sizeof receive_timeout);
    char device[32];
    std::snprintf(device, sizeof device, "/dev/nbd%d", index);
    std::snprintf(s->mount_point, sizeof s->mount_point, "%s/nbd%d", kMountDir, index);
    int rc = s->stop_event < 0 ? errno : make_dirs(kMountDir);
    if (rc == 0) {
        int fd = ::open(s->mount_point, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) rc = errno != 0 ? errno : EIO;
        if (fd >= 0) ::close(fd);
    }
    if (rc != 0) {
        set_reply_text("open %s failed: %s", device, std::strerror(rc));
        return rc;
    }
    char name_option[64];
    std::snprintf(name_option, sizeof name_option, "fsname=nbd%d,subtype=kestrelvane-nbd", index);
    char program[] = "vellumd";
    char dash_o[] = "-o";
    char* argv[] = {program, dash_o, name_option, nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, argv);
    s->session = fuse_session_new(&args, &kOperations, sizeof kOperations, s.get());
    fuse_opt_free_args(&args);
    if (s->session == nullptr || fuse_session_mount(s->session, s->mount_point) != 0) {
        if (s->session != nullptr) fuse_session_destroy(s->session);
        ::unlink(s->mount_point);
        set_reply_text("open %s failed: %s", device, "the FUSE file could not be mounted");
        return ENODEV;
    }
    bool watching = true;
    try {
        s->watcher = std::thread(watch_connection, s);
    } catch (...) {
        watching = false;
    }
    running.store(true);
    {
        std::lock_guard guard(table_lock);
        stand_ins[index] = s;
    }
    if (!watching || !start_detached([s] { do_it_thread(s); })) {
        {
            std::lock_guard guard(table_lock);
            stand_ins[index].reset();
        }
        std::uint64_t one = 1;
        (void)!::write(s->stop_event, &one, sizeof one);
        if (s->watcher.joinable()) s->watcher.join();
        fuse_session_unmount(s->session);
        fuse_session_destroy(s->session);
        ::unlink(s->mount_point);
        running.store(false);
        return EAGAIN;
    }
    // The first block must arrive before the loop device's partition scan asks for it.
    unsigned char first_block[512];
    std::uint32_t probe = static_cast<std::uint32_t>(std::min<std::uint64_t>(sizeof first_block, size));
    if (s->client.transact(kNbdCmdRead, 0, probe, nullptr, first_block, kComeUpTimeoutMs) != 0) {
        set_reply_text("%s did not come up", device);
        set_reply_reason(qvproto::reason::kDiskNoAnswer);
        release(*s);
        return EIO;
    }
    char loop[kPathSize];
    int loop_fd = -1;
    rc = attach_loop_device(s->mount_point, read_only, true, 0, 0, loop, &loop_fd);
    if (rc == 0) {
        if (loop_fd >= 0) {
            if (block_size != 512) {
                if (::ioctl(loop_fd, LOOP_SET_BLOCK_SIZE, static_cast<unsigned long>(block_size)) != 0) rc = errno;
                ::ioctl(loop_fd, BLKRRPART, 0);
            }
            // The loop device then hands its reads on without waiting for each, so several reach
            // the FUSE file at once; where the kernel refuses, it reads one at a time as before.
            ::ioctl(loop_fd, LOOP_SET_DIRECT_IO, 1UL);
        }
    }
    if (rc != 0) {
        if (loop[0] != 0) detach_loop_device(loop);
        if (loop_fd >= 0) ::close(loop_fd);
        set_reply_text("configure %s failed: %s", device, std::strerror(rc));
        release(*s);
        return rc;
    }
    std::lock_guard guard(s->publish_lock);
    if (s->released.load()) {
        detach_loop_device(loop);
        if (loop_fd >= 0) ::close(loop_fd);
        set_reply_text("configure %s failed: %s", device, "the connection ended");
        return EIO;
    }
    std::memcpy(s->loop, loop, sizeof loop);
    s->loop_fd = loop_fd;
    set_nbd_stand_in(index, s->loop + 5);
    make_nbd_nodes(index, s->loop + 5);
    return 0;
}

void disconnect_nbd_stand_in(int index) {
    std::shared_ptr<StandIn> s;
    {
        std::lock_guard guard(table_lock);
        if (index >= 0 && index < kMaxAttachedNbd) s = stand_ins[index];
    }
    if (s == nullptr) return;
    s->client.transact(kNbdCmdDisconnect, 0, 0, nullptr, nullptr, kRequestTimeoutMs);
    release(*s);
}

}  // namespace vellumd
