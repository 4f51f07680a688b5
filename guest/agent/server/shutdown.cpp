/*
 * Looks after the agent's volumes and logs while it runs, then takes them down when it stops. Once
 * a second flush_thread closes expired mount ports, trims logs and syncs writable volumes while
 * the kernel holds unwritten data. op_shutdown tries for the request lock, leaves
 * shutdown_teardown to a detached thread and polls shutdown_done, so a stuck unmount can't hold
 * back the reply. It then clears agent_running, which ends flush_thread. The power-off is a
 * separate call, so the reply can go out first.
 */
#include "guest/agent/server/shutdown.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "guest/agent/core/agent.hpp"
#include "guest/agent/core/command_runner.hpp"
#include "guest/agent/core/detached_threads.hpp"
#include "guest/agent/core/frames.hpp"
#include "guest/agent/core/own_file_systems.hpp"
#include "guest/agent/core/sessions.hpp"
#include "guest/agent/core/status.hpp"
#include "guest/agent/devices/device_access.hpp"
#include "guest/agent/devices/nbd_attach.hpp"
#include "guest/agent/files/handlers.hpp"
#include "guest/agent/jobs/imaging_maps.hpp"
#include "guest/agent/jobs/jobs.hpp"
#include "guest/agent/mounts/nfs_exports.hpp"
#include "guest/agent/mounts/unmounts.hpp"
#include "guest/agent/storage/zfs_pools.hpp"

namespace vellumd {

namespace {

constexpr std::int64_t kLogLimit = 8 * 1024 * 1024;
constexpr std::int64_t kLogKeep = 1024 * 1024;
constexpr const char kLogMarker[] = "[log truncated: older lines dropped]\n";

std::atomic<bool> shutdown_done{false};
// Only the flush thread's path touches this and synced_once, so neither has a lock; a second flush
// thread would need one.
std::chrono::steady_clock::time_point last_sync_pass{};
bool synced_once = false;

void syncfs_path(const char* path, bool log_failure) {
    int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    if (::syncfs(fd) != 0 && log_failure) log_line("syncfs %s failed: %s\n", path, std::strerror(errno));
    ::close(fd);
}

bool writable_mounted(const DriveSession& s) {
    return s.in_use != 0 && s.mounted != 0 && s.read_only == 0 && s.readonly_fallback == 0;
}

// Kernel dirty plus writeback data in kB; -1 when /proc/meminfo cannot be read.
long dirty_kb() {
    FILE* file = std::fopen("/proc/meminfo", "re");
    if (file == nullptr) return -1;
    char line[256];
    long total = 0;
    while (std::fgets(line, sizeof line, file) != nullptr) {
        long value = 0;
        // The literal colon keeps WritebackTmp out of the sum. "Dirty: 120 kB" and "Writeback: 8
        // kB" give 128.
        if (std::sscanf(line, "Dirty: %ld kB", &value) == 1 || std::sscanf(line, "Writeback: %ld kB", &value) == 1) {
            total += value;
        }
    }
    std::fclose(file);
    return total;
}

void sync_writable_mounts() {
    std::vector<std::string> paths;
    {
        // The paths are copied under the lock and synced after its release, so a slow device
        // doesn't hold up requests.
        std::lock_guard guard(request_lock);
        for (const DriveSession& s : session_table) {
            if (writable_mounted(s) && paths.size() < kSessionSlots) paths.emplace_back(s.mount_root);
        }
        std::lock_guard text_guard(status_text_lock);
        if (agent_status.legacy.target[0] != 0 && agent_status.legacy.readonly_fallback == 0) {
            paths.emplace_back(kExportSource);
        }
    }
    {
        // An open directory keeps its file system busy, so shutdown_teardown takes this same lock
        // around unmounting a session's root or kExportSource.
        std::lock_guard guard(export_source_lock);
        for (const std::string& path : paths) syncfs_path(path.c_str(), true);
    }
    last_sync_pass = std::chrono::steady_clock::now();
    synced_once = true;
}

void close_expired_mount_ports() {
    bool expired;
    {
        std::lock_guard guard(nfs_ports.lock);
        // A deadline of 0 or less never expires.
        expired = nfs_ports.open && nfs_ports.deadline > 0 && std::time(nullptr) >= nfs_ports.deadline;
    }
    if (expired) set_mount_ports(false);
}

void export_all_zfs_pools() {
    struct stat st {};
    if (::stat("/sys/module/zfs", &st) != 0) return;
    const char* argv[] = {"zpool", "export", "-a", nullptr};
    char output[512];
    run_command(argv, nullptr, 0, 0, output, sizeof output);
}

}  // namespace

void shutdown_teardown(bool have_lock) {
    if (have_lock) {
        // Writes back each writable volume before the first unmount, so one that stalls later
        // doesn't leave the others unsynced.
        for (const DriveSession& s : session_table) {
            if (writable_mounted(s)) syncfs_path(s.mount_root, false);
        }
        for (DriveSession& s : session_table) {
            if (s.in_use == 0) continue;
            current_session = &s;
            // Links and the NFS export go before the unmount, because an exported file system
            // stays busy.
            remove_named_links(s);
            if (s.nfs_exported != 0) withdraw_nfs_export(s);
            if (s.mounted != 0) {
                std::lock_guard guard(export_source_lock);
                unmount_quickly(s.mount_root);
                s.mounted = 0;
            }
            export_zfs_pool();
            if (s.readonly_marked_device[0] != 0) {
                set_block_read_only(s.readonly_marked_device, 0, nullptr);
                s.readonly_marked_device[0] = 0;
            }
        }
        current_session = nullptr;
        disable_nfs_exports();
        char legacy_target[kPathSize];
        copy_legacy_target(legacy_target);
        if (legacy_target[0] != 0) unmount_below(legacy_target);
        {
            std::lock_guard guard(export_source_lock);
            unmount_quickly(kExportSource);
        }
        export_zfs_pool();
    }
    export_all_zfs_pools();
    sync_own_file_systems();
    // Disconnecting only after the sync: data still on its way to a network block device would
    // otherwise be lost.
    if (have_lock) disconnect_all_nbd();
    sync_own_file_systems();
    shutdown_done.store(true);
}

void cap_agent_log(int fd, std::int64_t limit, std::int64_t keep) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= limit) return;
    char* tail = static_cast<char*>(std::malloc(static_cast<std::size_t>(keep)));
    // The buffer is obtained before anything is cut, so a failed allocation leaves the log whole.
    // keep must not exceed limit, or the read offset could be negative; a 9 MiB log with 1 MiB
    // kept is read from 8 MiB.
    if (tail == nullptr) return;
    ssize_t got = ::pread(fd, tail, static_cast<std::size_t>(keep), st.st_size - keep);
    // A short read leaves the log untouched. In append mode Linux ignores pwrite's offset, but the
    // file is empty by then, so marker and tail still land in order.
    if (got == keep && ::ftruncate(fd, 0) == 0) {
        // Standard error may be in append mode or not; write from the start either way.
        (void)!::pwrite(fd, kLogMarker, sizeof kLogMarker - 1, 0);
        (void)!::pwrite(fd, tail, static_cast<std::size_t>(keep), sizeof kLogMarker - 1);
        ::lseek(fd, 0, SEEK_END);
    }
    std::free(tail);
}

void flush_thread() {
    while (agent_running.load() != 0) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (agent_running.load() == 0) break;
        close_expired_mount_ports();
        // A long request only postpones this upkeep to a later pass; waiting here would also delay
        // capping the log.
        if (request_lock.try_lock()) {
            trim_all_job_logs();
            refresh_all_kept_job_maps();
            request_lock.unlock();
        }
        std::fflush(stderr);
        cap_agent_log(STDERR_FILENO, kLogLimit, kLogKeep);
        long dirty = dirty_kb();
        // An unreadable meminfo gives -1, which passes this test, so volumes are still synced.
        if (dirty == 0) continue;
        auto now = std::chrono::steady_clock::now();
        if (synced_once && now - last_sync_pass < std::chrono::milliseconds(2000)) continue;
        sync_writable_mounts();
    }
}

int op_shutdown(RequestContext&, GuestReply& reply) {
    bool have_lock = request_lock.try_lock_until(std::chrono::system_clock::now() + std::chrono::seconds(5));
    // The clock starts after the wait for the lock, so a reply can take about 5 + 15 seconds.
    auto start = std::chrono::steady_clock::now();
    // Cleared before the thread starts, or a quick teardown's result would be overwritten.
    shutdown_done.store(false);
    if (!start_detached([have_lock] { shutdown_teardown(have_lock); })) {
        sync_own_file_systems();
        shutdown_done.store(true);
    }
    while (!shutdown_done.load() && std::chrono::steady_clock::now() - start <= std::chrono::milliseconds(14999)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    agent_running.store(0);
    const char* message;
    if (shutdown_done.load()) {
        set_reply_text("drives unmounted, powering off");
        message = have_lock ? "shutdown complete" : "shutdown incomplete";
    } else {
        set_reply_text(have_lock ? "teardown did not finish in time, powering off"
                                 : "busy: powering off without unmounting");
        message = "shutdown incomplete";
    }
    log_line("shutdown: %s\n", reply_text);
    return reply_message(reply, message);
}

void power_off_after_shutdown() {
    // _exit skips the stdio buffers, so they are flushed here.
    std::fflush(nullptr);
    sync_own_file_systems();
    // A hosted agent stands in for a whole VM on a shared machine: ending it is the power-off.
    if (hosted_mode) ::_exit(0);
    ::reboot(RB_POWER_OFF);
    ::_exit(0);
}

}  // namespace vellumd
