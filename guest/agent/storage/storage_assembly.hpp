// Storage preparation and assembly: md arrays, LVM, btrfs and ZFS brought up from the served
// disks, read-only under the read-only policy, and the choice of the device to export.
#pragma once

#include "guest/agent/core/agent.hpp"
#include "guest/agent/core/assembly_log.hpp"

namespace vellumd {

extern bool images_only;
extern int md_newer_kernel_count;
extern int md_newer_kernel_failed_count;

// A character the storage tools take in a name read from a disk (an array's or a group's).
inline bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}

// The LVM read-only configuration text of the reports.
inline constexpr const char* kLvmReadOnlyConfig =
    "global{metadata_read_only=1 thin_check_executable=\"\" cache_check_executable=\"\"}";

int assemble_storage(const RequestContext& request, AssemblyLog& log);
int assembly_reply_fields(GuestReply& reply, const char* message, AssemblyLog& log);
int lvm_config_args(char (&buffer)[4096], bool read_only);
bool is_lvm_internal_name(const char* name);
// Byte offset of an md superblock written by Linux 6.19 or later, or -1.
long long find_md_superblock(int fd);
int resolve_export_device(const char* path, const char* wanted_type, char (&out)[kPathSize]);

int op_prepare_storage(RequestContext& request, GuestReply& reply);
int op_assemble_storage(RequestContext& request, GuestReply& reply);
int op_assemble_raid(RequestContext& request, GuestReply& reply);
int op_activate_lvm(RequestContext& request, GuestReply& reply);

}  // namespace vellumd
