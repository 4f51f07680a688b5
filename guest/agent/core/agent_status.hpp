// The agent-wide status record: the access policy, the exposure, the host share's place and the
// legacy export, with the locks that guard what lock-free operations read of it.
#pragma once

#include <cstdint>
#include <mutex>

#include "guest/agent/core/agent.hpp"

namespace vellumd {

struct LegacyExport {
    char device[kPathSize];
    char target[kPathSize];
    char fstype[64];
    char label[256];
    int nfs_exported;
    int nfs_readonly;
    char export_path[kPathSize];
    char fsid[40];
    char nfs_client[16];
    int readonly_fallback;
    int journal_skipped;
    char readonly_marked_device[kPathSize];
    char zfs_pool[256];
};

struct AgentStatus {
    int prepared;
    int access_policy_readonly;
    int policy_locked;
    char exposure[16];
    char host_share_target[kPathSize];
    LegacyExport legacy;
};

extern AgentStatus agent_status;
// Guards the text fields that lock-free operations read (share target, legacy target, exposure).
extern std::mutex status_text_lock;
// Keeps syncs of mounted volumes apart from unmounting them.
extern std::mutex export_source_lock;

struct NfsMountPorts {
    std::mutex lock;  // nfs_ports_lock
    bool open = false;
    std::int64_t deadline = 0;
};
extern NfsMountPorts nfs_ports;

void reset_agent_status();
void copy_host_share_target(char (&out)[kPathSize]);
void set_host_share_target(const char* path);
void copy_legacy_target(char (&out)[kPathSize]);
// The given target when non-empty, else the legacy target.
void target_or_legacy(const char* given, char (&out)[kPathSize]);

}  // namespace vellumd
