/*
 * Takes an exported drive down in stages: stop sharing it, unmount it, wait until its block device
 * opens exclusively, then export the ZFS pool and reset the stored fields. Requests enter at
 * op_unmount_export and go to the session form or the legacy form, both built on the retry
 * helpers, which fall back to a lazy detach. Since a detached file system can still hold its
 * device, a successful unmount does not count as release; the exclusive open decides that. The
 * device name is kept until then, so a repeated request can resume.
 */
#include "guest/agent/mounts/unmounts.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest/agent/core/command_runner.hpp"
#include "guest/agent/core/frames.hpp"
#include "guest/agent/core/own_file_systems.hpp"
#include "guest/agent/core/run_dir.hpp"
#include "guest/agent/core/sessions.hpp"
#include "guest/agent/core/status.hpp"
#include "guest/agent/devices/device_access.hpp"
#include "guest/agent/mounts/export_names.hpp"
#include "guest/agent/mounts/nfs_exports.hpp"
#include "guest/agent/storage/zfs_pools.hpp"

namespace vellumd {

namespace {

constexpr int kRetryAttempts = 20;
constexpr int kNfsdAttempts = 40;
// Attempt 13 comes after 12 pauses of 250 ms, so nfsd is restarted once the mount has been busy
// for about 3 s.
constexpr int kNfsdRestartAttempt = 13;
constexpr int kQuickAttempts = 8;

// Uses the steady clock, so a change of the wall clock cannot distort a duration; a single value
// has no meaning by itself.
std::int64_t monotonic_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One umount2 call; not mounted counts as done.
int unmount_once(const char* path, int flags) {
    errno = 0;
    if (::umount2(path, flags) == 0) return 0;
    int rc = error_or_eio();
    // umount2 gives EINVAL for a path that is not a mount point, so repeating an unmount that
    // already worked yields 0. unmount_session depends on this.
    return rc == ENOENT || rc == EINVAL ? 0 : rc;
}

bool link_target_starts_with(const char* link, const char* prefix) {
    char target[kPathSize];
    // readlink does not terminate its result, hence the one byte kept back for the zero.
    ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = 0;
    return std::strncmp(target, prefix, std::strlen(prefix)) == 0;
}

// Tests the working directory first, then the open descriptors, and stops at the first match. A
// process that has exited or whose fd directory cannot be opened counts as not using the mount.
bool process_uses(const char* pid, const char* mount_root) {
    char path[kPathSize];
    std::snprintf(path, sizeof path, "/proc/%s/fd", pid);
    DIR* fds = ::opendir(path);
    if (fds == nullptr) return false;
    std::snprintf(path, sizeof path, "/proc/%s/cwd", pid);
    bool uses = link_target_starts_with(path, mount_root);
    while (!uses) {
        dirent* entry = ::readdir(fds);
        if (entry == nullptr) break;
        if (entry->d_name[0] == '.') continue;
        std::snprintf(path, sizeof path, "/proc/%s/fd/%s", pid, entry->d_name);
        uses = link_target_starts_with(path, mount_root);
    }
    ::closedir(fds);
    return uses;
}

void append_text(char (&out)[1024], std::size_t& used, const char* text) {
    std::size_t n = std::strlen(text);
    // used stays at 1023 or below, which leaves room for the terminator. With used at 1000 and a
    // text of 30 bytes, n is cut to 23, used becomes 1023 and later texts add nothing.
    if (used + n >= sizeof out) n = sizeof out - 1 - used;
    std::memcpy(out + used, text, n);
    used += n;
    out[used] = 0;
}

void describe_processes(const char* mount_root, char (&out)[1024], std::size_t& used) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return;
    while (dirent* entry = ::readdir(proc)) {
        const char* pid = entry->d_name;
        // Processes are the entries whose names consist of digits; others, such as self or
        // meminfo, are passed over.
        if (pid[0] < '0' || pid[0] > '9' || std::strspn(pid, "0123456789") != std::strlen(pid)) continue;
        if (!process_uses(pid, mount_root)) continue;
        char path[kPathSize];
        std::snprintf(path, sizeof path, "/proc/%s/comm", pid);
        // The process may exit before its name is read; it is then still listed, with an empty
        // name.
        char comm[64] = "";
        if (FILE* file = std::fopen(path, "re"); file != nullptr) {
            if (std::fgets(comm, sizeof comm, file) == nullptr) comm[0] = 0;
            std::fclose(file);
        }
        trim_trailing_space(comm);
        trim_leading_space(comm);
        char part[400];
        std::snprintf(part, sizeof part, " pid %s (%s)", pid, comm);
        append_text(out, used, part);
    }
    ::closedir(proc);
}

// nfsd client states that name the device's superblock.
void describe_nfsd_clients(const char* device, char (&out)[1024], std::size_t& used) {
    struct stat st {};
    if (::stat(device, &st) != 0) return;
    char mark[32];
    // The numbers are hexadecimal and the opening quote ties the match to the start of a quoted
    // value: major 8 and minor 16 give "08:10: as the mark.
    std::snprintf(mark, sizeof mark, "\"%02x:%02x:", major(st.st_rdev), minor(st.st_rdev));
    DIR* clients = ::opendir("/proc/fs/nfsd/clients");
    if (clients == nullptr) return;
    while (dirent* entry = ::readdir(clients)) {
        if (entry->d_name[0] == '.') continue;
        char path[kPathSize];
        std::snprintf(path, sizeof path, "/proc/fs/nfsd/clients/%s/states", entry->d_name);
        FILE* states = std::fopen(path, "re");
        if (states == nullptr) continue;
        char line[1024];
        char first[160] = "";
        int count = 0;
        while (std::fgets(line, sizeof line, states) != nullptr) {
            if (std::strstr(line, mark) == nullptr) continue;
            // The first matching line is kept as the sample, cut to 159 characters; later ones
            // just raise the count.
            if (count++ == 0) {
                trim_leading_space(line);
                trim_trailing_space(line);
                std::snprintf(first, sizeof first, "%.159s", line);
            }
        }
        std::fclose(states);
        if (count == 0) continue;
        char part[512];
        std::snprintf(part, sizeof part, " nfsd client %s: %d state(s), e.g. %s", entry->d_name, count, first);
        append_text(out, used, part);
    }
    ::closedir(clients);
}

// ZFS export, read-only mark removal and field reset once the device is free.
int finish_session_cleanup(DriveSession& session) {
    // The pool is exported while a marked device still carries its read-only mark; lifting the
    // mark first could let the export write to it.
    sync_own_file_systems();
    int rc = export_zfs_pool();
    if (session.readonly_marked_device[0] != 0) {
        set_block_read_only(session.readonly_marked_device, 0, nullptr);
        session.readonly_marked_device[0] = 0;
    }
    ::rmdir(session.mount_root);
    session.device[0] = 0;
    session.released_device[0] = 0;
    session.fstype[0] = 0;
    session.label[0] = 0;
    session.readonly_fallback = 0;
    session.readonly_reason[0] = 0;
    session.ntfs_probed = 0;
    session.ntfs_state = -1;
    session.journal_skipped = 0;
    // The fields are cleared even if the pool export failed. Its status still reaches the caller,
    // and a repeated unmount_session comes back here as long as zfs_pool is set.
    return rc;
}

int unmount_session_export(RequestContext&, GuestReply& reply, DriveSession& session) {
    int rc = session_job_busy(session, session.mounted != 0 ? session.device : nullptr);
    if (rc != 0) return rc;
    rc = unmount_session(session);
    if (rc != 0) return rc;
    set_reply_text("unmounted session %s (unmount %ld ms, device released after %ld ms)", session.id,
                   static_cast<long>(session.unmount_ms), static_cast<long>(session.release_ms));
    // A session whose job still runs stays in use, because the job record lives inside it and
    // could be overwritten if the slot were given away.
    if (session.job.pid <= 0 || session.job.finished != 0) session.in_use = 0;
    return reply_message(reply, "export unmounted");
}

// Handles the one export that has no session. A failing step returns at once and leaves the device
// and target fields in place, so the request can be sent again.
int unmount_legacy_export(RequestContext& request, GuestReply& reply) {
    LegacyExport& legacy = agent_status.legacy;
    char target[kPathSize];
    target_or_legacy(form_text(request, "target"), target);
    if (target[0] == 0) {
        set_reply_text("unmount_export requires target");
        return EINVAL;
    }
    if (!allowed_export_target(target)) {
        set_reply_text("unmount_export target %s is not allowed", target);
        return EINVAL;
    }
    int rc = disable_nfs_exports();
    if (rc != 0) return rc;
    {
        // unmount_session takes the same lock, so the two forms cannot unmount at the same time.
        // The mounts below the target go before kExportSource.
        std::lock_guard guard(export_source_lock);
        rc = unmount_below(target);
        if (rc == 0) rc = unmount_restarting_nfsd(kExportSource);
    }
    if (rc != 0) {
        set_reply_text("unmounting %s failed: %s", target, std::strerror(rc));
        return rc;
    }
    if (legacy.device[0] != 0 && wait_exclusive_open(legacy.device, kExclusiveOpenShort) != 0) {
        set_reply_text("%s is still busy after unmount", legacy.device);
        return EBUSY;
    }
    sync_own_file_systems();
    if (legacy.readonly_marked_device[0] != 0) {
        set_block_read_only(legacy.readonly_marked_device, 0, nullptr);
        legacy.readonly_marked_device[0] = 0;
    }
    legacy.journal_skipped = 0;
    if (export_zfs_pool() != 0) return EBUSY;
    {
        // Clearing the strings under one hold of the lock keeps another holder from seeing a
        // half-cleared record.
        std::lock_guard guard(status_text_lock);
        legacy.device[0] = 0;
        legacy.target[0] = 0;
        legacy.fstype[0] = 0;
        legacy.label[0] = 0;
        legacy.readonly_fallback = 0;
    }
    set_reply_text("unmounted %s", target);
    return reply_message(reply, "export unmounted");
}

}  // namespace

// Tries up to 20 times with 19 pauses of 250 ms, just under 5 s, while the answer is EBUSY. After
// that, or at once on another error, it detaches lazily: the path is free, but the file system
// lives on until its last user lets go. A result of 0 therefore does not prove that the device is
// released.
int unmount_with_retries(const char* path) {
    int rc = 0;
    for (int attempt = 1; attempt <= kRetryAttempts; ++attempt) {
        rc = unmount_once(path, 0);
        if (rc != EBUSY) break;
        if (attempt == kRetryAttempts) break;
        sync_own_file_systems();
        wait_busy_pause(250);
    }
    if (rc == 0) return 0;
    return unmount_once(path, MNT_DETACH);
}

// Allows 40 rounds, about 10 s of pauses, and calls unlock_nfsd_filesystem in each busy one. If
// that fails, unmount_with_retries adds its own rounds and the final lazy detach.
int unmount_restarting_nfsd(const char* path) {
    for (int attempt = 1; attempt <= kNfsdAttempts; ++attempt) {
        int rc = unmount_once(path, 0);
        if (rc == 0) return 0;
        if (rc != EBUSY) break;
        sync_own_file_systems();
        unlock_nfsd_filesystem(path);
        if (attempt == kNfsdRestartAttempt) {
            log_line("unmount %s: still busy after 3 s, restarting nfsd\n", path);
            restart_nfsd();
        }
        wait_busy_pause(250);
    }
    return unmount_with_retries(path);
}

// Gives up after 8 rounds of 200 ms, about 1.6 s, and detaches whatever remains; the outcome is
// not reported.
void unmount_quickly(const char* path) {
    for (int attempt = 0; attempt < kQuickAttempts; ++attempt) {
        int rc = unmount_once(path, 0);
        if (rc == 0) return;
        if (rc != EBUSY) break;
        unlock_nfsd_filesystem(path);
        wait_busy_pause(200);
    }
    ::umount2(path, MNT_DETACH);
}

// Empties the directory entry by entry and stops at the first error; a missing directory counts as
// success.
int unmount_below(const char* directory) {
    errno = 0;
    DIR* dir = ::opendir(directory);
    if (dir == nullptr) return errno == ENOENT ? 0 : error_or_eio();
    int rc = 0;
    while (rc == 0) {
        dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        char path[kPathSize];
        rc = join_path(path, directory, entry->d_name);
        // Unmounting has to come before the removal: run on a path that is still mounted,
        // remove_path_tree could delete files on the drive instead of the bare mount point.
        if (rc == 0) rc = unmount_with_retries(path);
        if (rc != 0) break;
        struct stat st {};
        errno = 0;
        if (::lstat(path, &st) != 0) {
            // An entry that vanished in the meantime is fine; another error makes rc nonzero and
            // ends the loop through its condition.
            rc = errno == ENOENT ? 0 : error_or_eio();
            continue;
        }
        rc = remove_path_tree(path);
    }
    ::closedir(dir);
    return rc;
}

// Both scans append through the same used counter, so 0 at the end means neither found anything.
// The parts begin with a space because callers print the text right after a colon.
void describe_busy_users(const char* mount_root, const char* device, char (&out)[1024]) {
    out[0] = 0;
    std::size_t used = 0;
    describe_processes(mount_root, out, used);
    describe_nfsd_clients(device, out, used);
    if (used == 0) std::snprintf(out, sizeof out, " no process or nfsd state found");
}

int unmount_session(DriveSession& session) {
    if (session.mounted != 0) {
        remove_named_links(session);
        if (session.nfs_exported != 0) withdraw_nfs_export(session);
        std::int64_t start = monotonic_ms();
        int rc;
        {
            std::lock_guard guard(export_source_lock);
            // One plain attempt is made first to name the users before the retries below drive
            // them away. If it succeeds, the next call finds no mount and returns 0.
            if (::umount2(session.mount_root, 0) != 0 && errno == EBUSY) {
                char users[1024];
                describe_busy_users(session.mount_root, session.device, users);
                log_line("session %s busy at unmount:%s\n", session.id, users);
            }
            rc = unmount_restarting_nfsd(session.mount_root);
        }
        session.unmount_ms = monotonic_ms() - start;
        if (rc != 0) {
            set_reply_text("unmounting %s failed: %s", session.mount_root, std::strerror(rc));
            return rc;
        }
        // The mount is gone from here on, even if the device stays busy. released_device remembers
        // the name, so a call repeated after EBUSY takes the else branch and resumes with the
        // wait.
        session.mounted = 0;
        std::snprintf(session.released_device, sizeof session.released_device, "%s", session.device);
        std::int64_t released = monotonic_ms();
        // Names outside /dev/, such as a ZFS dataset, are not block devices that could be opened,
        // so they skip the wait.
        if (std::strncmp(session.device, "/dev/", 5) == 0 &&
            wait_exclusive_open(session.device, kExclusiveOpenShort) != 0) {
            log_line("%s still busy 5 s after unmount, restarting nfsd\n", session.device);
            restart_nfsd();
            if (wait_exclusive_open(session.device, kExclusiveOpenLong) != 0) {
                char users[1024];
                describe_busy_users(session.mount_root, session.device, users);
                set_reply_text("%s is still busy after unmount (unmount %ld ms):%s", session.device,
                               static_cast<long>(session.unmount_ms), users);
                log_line("%s\n", reply_text);
                return EBUSY;
            }
        }
        session.release_ms = monotonic_ms() - released;
    } else {
        if (std::strncmp(session.released_device, "/dev/", 5) == 0 &&
            wait_exclusive_open(session.released_device, kExclusiveOpenShort) != 0) {
            set_reply_text("%s is still busy after unmount", session.released_device);
            return EBUSY;
        }
        // With neither a device awaiting release nor a pool, a repeated call returns 0 without
        // touching the session.
        if (session.released_device[0] == 0 && session.zfs_pool[0] == 0) return 0;
    }
    return finish_session_cleanup(session);
}

int op_unmount_export(RequestContext& request, GuestReply& reply) {
    DriveSession* session = current_session;
    if (session != nullptr) return unmount_session_export(request, reply, *session);
    return unmount_legacy_export(request, reply);
}

}  // namespace vellumd
