// NFS publication of mounted volumes: /etc/exports written whole, the kernel NFS server's unlock
// and restart, the rpcbind/mountd ports opened to the host for a while, named links to a mount,
// and the withdrawal of a previous agent run's exports and mounts.
#pragma once

#include <cerrno>

#include "guest/agent/core/agent.hpp"

namespace vellumd {

struct DriveSession;

inline constexpr const char* kExportsFile = "/etc/exports";
inline constexpr int kNoRoute = ENETUNREACH;

int enable_session_nfs(DriveSession& session, bool read_only);
int enable_legacy_nfs(const char* target, bool read_only);
int withdraw_nfs_export(DriveSession& session);
int disable_nfs_exports();
void remove_named_links(const DriveSession& session);
int write_exports();
int set_mount_ports(bool open);
void unlock_nfsd_filesystem(const char* path);
void restart_nfsd();
void unexport_path(const char* client, const char* path);
// "ro", "rw" or empty; 0 or 22 with reply_text set.
int parse_access(const char* text, int& read_only);
void withdraw_previous_run();
int default_gateway(char (&out)[16]);
int random_fsid(char (&out)[40]);

}  // namespace vellumd
