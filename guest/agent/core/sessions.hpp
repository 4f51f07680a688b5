// Drive sessions (8 slots) and the guest-wide access policy.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "guest/agent/core/agent.hpp"
#include "guest/agent/core/session_job.hpp"

namespace vellumd {

inline constexpr int kSessionSlots = 8;

struct DriveSession {
    std::uint32_t in_use;
    std::uint32_t mounted;
    char id[32];
    char device[kPathSize];
    char mount_root[kPathSize];
    char fstype[64];
    char label[256];
    char zfs_pool[256];
    std::uint32_t read_only;
    std::uint32_t readonly_fallback;
    char readonly_reason[24];
    std::uint32_t ntfs_probed;
    std::int32_t ntfs_state;
    std::uint32_t checking;
    char drive[kPathSize];
    std::uint32_t journal_skipped;
    char readonly_marked_device[kPathSize];
    char released_device[kPathSize];
    std::uint32_t nfs_exported;
    std::uint32_t nfs_readonly;
    char nfs_fsid[40];
    char nfs_client[16];
    std::uint32_t readonly_requested;
    char mount_options[4096];
    std::int64_t unmount_ms;
    std::int64_t release_ms;
    SessionJob job;
};

extern DriveSession session_table[kSessionSlots];

bool valid_session_id(const char* id);
// Under request_lock: finds or allocates the session; 0, 22 or 28 with reply_text set.
int resolve_session(const char* id);

int set_access_policy(const char* text);
int refuse_read_only(const char* what);
// 16 "job running" when the session's job runs, or a running job uses path (when given).
int session_job_busy(DriveSession& session, const char* path);

// Whether a running job (of any session, or the session-less one) uses the device or one of its
// partitions.
bool path_used_by_job(const char* device);

}  // namespace vellumd
