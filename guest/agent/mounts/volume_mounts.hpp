// Operation mountExport and the pieces its two forms share: the session form mounts a drive at
// the session's mount root, the legacy form shows one volume read-only at an export target.
#pragma once

#include <cstddef>

#include "guest/agent/core/agent.hpp"
#include "guest/agent/mounts/mount_attempts.hpp"

namespace vellumd {

// Types that hold no mountable file system of their own (members, containers, swap).
bool is_non_mountable_type(const char* type);
// "preview" for an absent or empty exposure; nullptr with 22 and reply_text for an unknown one.
const char* exposure_of(const RequestContext& request, int& rc);
// The dataset's mountpoint property, empty when zfs fails.
void zfs_mountpoint(const char* dataset, char (&out)[kPathSize]);
// The volume label: the last component of a ZFS dataset, else blkid's LABEL, else the APFS name.
void volume_label(const char* device, const char* type, bool zfs, char (&out)[256]);
// "mount %s (%s) failed: %s%s%s" with the read-only attempts' kernel messages, else the others'.
void set_mount_failure_text(const char* device, const char* type, int rc, const char* read_only_messages,
                            const char* other_messages);
// Runs mount -t zfs; 0 or the tool's status with its output in reply_text.
int mount_zfs_dataset(const char* dataset, const char* options, const char* target);

int mount_session_volume(RequestContext& request, GuestReply& reply);
int mount_legacy_export(RequestContext& request, GuestReply& reply);
int op_mount_export(RequestContext& request, GuestReply& reply);

}  // namespace vellumd
