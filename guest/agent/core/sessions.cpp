/*
 * Keeps the fixed table of drive sessions and decides whether a request may go on: which slot it
 * gets, whether writing is allowed and whether a job is in the way. resolve_session sets
 * current_session, which refuse_read_only reads, so it must run first for an answer about the
 * right drive. Refusals return a nonzero code and leave their text for the reply.
 */
#include "guest/agent/core/sessions.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest/agent/core/agent_status.hpp"
#include "guest/agent/core/run_dir.hpp"

namespace vellumd {

DriveSession session_table[kSessionSlots];

bool valid_session_id(const char* id) {
    std::size_t n = std::strlen(id);
    // 31 characters and the terminator fill the slot's id field.
    if (n == 0 || n > 31) return false;
    for (std::size_t i = 0; i < n; ++i) {
        char c = id[i];
        // The id becomes part of the mount root and the log path, so slashes and dots are kept
        // out.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

namespace {

void init_slot(DriveSession& slot, const char* id) {
    // Wipes everything of an earlier holder, its job record included, so the slot must have no
    // running job.
    std::memset(&slot, 0, sizeof slot);
    slot.in_use = 1;
    std::snprintf(slot.id, sizeof slot.id, "%s", id);
    std::snprintf(slot.mount_root, sizeof slot.mount_root, "%s%s", kVolumePrefix, id);
    std::snprintf(slot.job.log_path, sizeof slot.job.log_path, "%s/job-%s.log", kRunDir, id);
}

}  // namespace

int resolve_session(const char* id) {
    if (!valid_session_id(id)) {
        set_reply_text("invalid session %s", id);
        return EINVAL;
    }
    DriveSession* free_slot = nullptr;
    DriveSession* reusable = nullptr;
    // The whole table is searched before a slot is taken, since the id may sit behind a free one
    // and would otherwise get a second slot.
    for (DriveSession& slot : session_table) {
        if (slot.in_use != 0) {
            if (std::strcmp(slot.id, id) == 0) {
                current_session = &slot;
                return 0;
            }
            // An idle session can lose its slot to a new id. Jobs aren't reaped here, so one that
            // has ended still protects its slot until its record is settled.
            if (reusable == nullptr && slot.mounted == 0 && slot.checking == 0 && !job_running(slot.job)) {
                reusable = &slot;
            }
        } else if (free_slot == nullptr) {
            free_slot = &slot;
        }
    }
    // A free slot goes first, so idle sessions are kept as long as there is room.
    DriveSession* taken = free_slot != nullptr ? free_slot : reusable;
    if (taken == nullptr) {
        set_reply_text("at most %d drives can be served at once", kSessionSlots);
        return ENOSPC;
    }
    init_slot(*taken, id);
    current_session = taken;
    return 0;
}

int set_access_policy(const char* text) {
    if (text == nullptr || *text == 0) return 0;
    if (std::strcmp(text, "readonly") == 0 || std::strcmp(text, "ro") == 0) {
        agent_status.access_policy_readonly = 1;
        // Set together with read-only: after one "ro", a later "rw" is refused below.
        agent_status.policy_locked = 1;
        char marker[kPathSize];
        std::snprintf(marker, sizeof marker, "%s/policy-readonly", kRunDir);
        if (make_dirs(kRunDir) != 0 || write_text_file(marker, "readonly\n") != 0) {
            // A missing marker is only logged; the policy already holds in memory.
            log_line("writing %s failed\n", marker);
        }
        return 0;
    }
    if (std::strcmp(text, "readwrite") == 0 || std::strcmp(text, "rw") == 0) {
        if (agent_status.policy_locked != 0) {
            set_reply_text("access policy is locked read-only for this guest session");
            return 1;
        }
        agent_status.access_policy_readonly = 0;
        return 0;
    }
    set_reply_text("unsupported access policy %s", text);
    return EINVAL;
}

int refuse_read_only(const char* what) {
    DriveSession* session = current_session;
    if (session != nullptr && session->read_only != 0) {
        // This only picks the wording; both cases return EROFS.
        if (agent_status.access_policy_readonly != 0) {
            set_reply_text("%s refused: guest access policy is read-only", what);
        } else {
            set_reply_text("%s refused: the drive is served read-only", what);
        }
        return EROFS;
    }
    // The guest-wide policy also refuses when there is no session, or when its drive is writable.
    if (agent_status.access_policy_readonly != 0) {
        set_reply_text("%s refused: guest access policy is read-only", what);
        return EROFS;
    }
    return 0;
}

int session_job_busy(DriveSession& session, const char* path) {
    // Settles a job that has ended, so it isn't reported as busy. A given path is then checked
    // against the jobs of all sessions.
    job_reaper(session.job);
    if (job_running(session.job) || (path != nullptr && *path != 0 && path_used_by_job(path))) {
        set_reply_text("job running");
        return EBUSY;
    }
    return 0;
}

bool path_used_by_job(const char* device) {
    // This job lives outside the table, so the loop wouldn't find it.
    if (job_uses_path(session_less_job, device)) return true;
    for (DriveSession& session : session_table) {
        if (session.in_use != 0 && job_uses_path(session.job, device)) return true;
    }
    return false;
}

}  // namespace vellumd
