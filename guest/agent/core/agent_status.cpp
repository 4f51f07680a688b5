/*
 * Holds the agent-wide status record and copies its target paths in and out under
 * status_text_lock. Readers get a copy in their own buffer, so a later change cannot alter a path
 * they are using.
 */
#include "guest/agent/core/agent_status.hpp"

#include <cstdio>
#include <cstring>

namespace vellumd {

AgentStatus agent_status;
std::mutex status_text_lock;
std::mutex export_source_lock;
NfsMountPorts nfs_ports;

void reset_agent_status() {
    std::lock_guard guard(status_text_lock);
    std::memset(&agent_status, 0, sizeof agent_status);
    // Has to follow the memset, which would wipe it.
    std::snprintf(agent_status.exposure, sizeof agent_status.exposure, "preview");
}

void copy_host_share_target(char (&out)[kPathSize]) {
    std::lock_guard guard(status_text_lock);
    std::memcpy(out, agent_status.host_share_target, kPathSize);
}

void set_host_share_target(const char* path) {
    std::lock_guard guard(status_text_lock);
    std::snprintf(agent_status.host_share_target, kPathSize, "%s", path);
}

void copy_legacy_target(char (&out)[kPathSize]) {
    std::lock_guard guard(status_text_lock);
    std::memcpy(out, agent_status.legacy.target, kPathSize);
}

// The lock is taken only for the legacy target; a given path is cut to 1023 bytes.
void target_or_legacy(const char* given, char (&out)[kPathSize]) {
    if (given != nullptr && given[0] != 0) {
        std::snprintf(out, kPathSize, "%s", given);
    } else {
        copy_legacy_target(out);
    }
}

}  // namespace vellumd
