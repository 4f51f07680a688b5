// The fields of the guest's replies beside its operations (guest_frame.hpp): named once for the
// agent that writes them and the engine and the app that read them, so a misspelt field does not
// compile.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qvproto {

// The pairs most replies open with: what was done (an error reply's words, beside the reason of
// reason_codes.hpp), and the path it was done to.
namespace reply_head {
inline constexpr char message[] = "message";
inline constexpr char path[] = "path";
}  // namespace reply_head

// The agent's status key set, in the order it is written: the reply of status, and the end of most
// other replies (not of those asked brief). The session's pairs come while a session is chosen,
// readonly_reason to journal_skipped only while it is mounted; ping's reply has transport,
// listen_port and server_instance after its message.
namespace status_set {
inline constexpr char prepared[] = "prepared";
inline constexpr char transport[] = "transport";
inline constexpr char listen_port[] = "listen_port";
inline constexpr char api_version[] = "api_version";
inline constexpr char max_body[] = "max_body";
inline constexpr char server_instance[] = "server_instance";
inline constexpr char nfs_mount_ports[] = "nfs_mount_ports";
inline constexpr char sessions[] = "sessions";
inline constexpr char session[] = "session";
inline constexpr char session_path[] = "session_path";
inline constexpr char session_readonly[] = "session_readonly";
inline constexpr char readonly_reason[] = "readonly_reason";
inline constexpr char ntfs_state[] = "ntfs_state";
inline constexpr char hibernated[] = "hibernated";
inline constexpr char windows_cache[] = "windows_cache";
inline constexpr char hibernation_unknown[] = "hibernation_unknown";
inline constexpr char journal_skipped[] = "journal_skipped";
inline constexpr char last_device[] = "last_device";
inline constexpr char last_target[] = "last_target";
inline constexpr char last_fstype[] = "last_fstype";
inline constexpr char last_label[] = "last_label";
inline constexpr char last_output[] = "last_output";
inline constexpr char access_policy[] = "access_policy";  // "readonly" or "readwrite"
inline constexpr char access_policy_locked[] = "access_policy_locked";
inline constexpr char exposure[] = "exposure";
inline constexpr char nfs_export[] = "nfs_export";
inline constexpr char export_readonly_fallback[] = "export_readonly_fallback";
inline constexpr char host_share_target[] = "host_share_target";
inline constexpr char preferred_ipv4[] = "preferred_ipv4";
inline constexpr char ipv4_addresses[] = "ipv4_addresses";
}  // namespace status_set

// The state of the copy-on-write overlays, in probeStorage's summary and assembleStorage's reply
// while there are overlays.
namespace overlays {
inline constexpr char overlay_status[] = "overlay_status";
inline constexpr char overlay_problem[] = "overlay_problem";
}  // namespace overlays

// assembleStorage's reply, in the order it is written after its message and before the status
// key set: its access_policy (status_set's name), the log's end, the file of the whole log when
// the reply holds only its end, the overlays' state, then the md arrays of newer kernels.
namespace assembly {
inline constexpr char log[] = "log";
inline constexpr char log_file[] = "log_file";
inline constexpr char md_newer_kernel[] = "md_newer_kernel";
inline constexpr char md_newer_kernel_failed[] = "md_newer_kernel_failed";
}  // namespace assembly

// probeStorage's records, one a line, told apart by kind: "block" for each block device (an APFS
// container's "apfs_volume" records after it), then "pv", "lv", "zpool" and "zfs" from the volume
// managers' reports, and last "summary" (block_count, status_set's access_policy, root_device and
// the overlays' state).
namespace probe {
inline constexpr char kind[] = "kind";
// A block device's record, in the order it is written; a pair marked with a class comes only for
// that class.
inline constexpr char class_[] = "class";  // "disk", "part", "dm", "md" and the like
inline constexpr char name[] = "name";
inline constexpr char path[] = "path";
inline constexpr char size[] = "size";
inline constexpr char ro[] = "ro";
inline constexpr char parent[] = "parent";              // part
inline constexpr char start_sector[] = "start_sector";  // part
inline constexpr char slaves[] = "slaves";              // comma-separated device names
inline constexpr char holders[] = "holders";
inline constexpr char model[] = "model";  // disk
inline constexpr char vendor[] = "vendor";
inline constexpr char serial[] = "serial";
inline constexpr char image[] = "image";  // "1" for an attached image file (or its dm mapping)
inline constexpr char backing_file[] = "backing_file";
inline constexpr char loop_offset[] = "loop_offset";
inline constexpr char dm_name[] = "dm_name";  // dm
inline constexpr char dm_uuid[] = "dm_uuid";
inline constexpr char mapper_path[] = "mapper_path";
inline constexpr char overlay_of[] = "overlay_of";
inline constexpr char internal[] = "internal";
inline constexpr char encrypted_image[] = "encrypted_image";
inline constexpr char array_level[] = "array_level";  // md, before mdadm's own export
inline constexpr char array_raid_disks[] = "array_raid_disks";
inline constexpr char array_degraded[] = "array_degraded";
inline constexpr char array_state[] = "array_state";
inline constexpr char array_metadata[] = "array_metadata";
inline constexpr char array_sync_action[] = "array_sync_action";
// blkid's tags, lowered and behind this prefix; the two that callers read are named.
inline constexpr char blkid_prefix[] = "id_";
inline constexpr char id_type[] = "id_type";
inline constexpr char id_label[] = "id_label";
inline constexpr char id_label_utf8[] = "id_label_utf8";  // a label blkid wrote escaped, decoded
inline constexpr char hfs_journaled[] = "hfs_journaled";
inline constexpr char hfs_case_sensitive[] = "hfs_case_sensitive";
// An APFS volume's record.
inline constexpr char container[] = "container";
inline constexpr char container_path[] = "container_path";
inline constexpr char apfs_index[] = "apfs_index";
inline constexpr char apfs_name[] = "apfs_name";
inline constexpr char apfs_role[] = "apfs_role";
inline constexpr char apfs_role_value[] = "apfs_role_value";
inline constexpr char apfs_encrypted[] = "apfs_encrypted";
inline constexpr char apfs_case_sensitive[] = "apfs_case_sensitive";
inline constexpr char apfs_used[] = "apfs_used";
inline constexpr char apfs_snapshots[] = "apfs_snapshots";
inline constexpr char apfs_uuid[] = "apfs_uuid";
// The reports' records: each its tool's columns, in the order asked for.
inline constexpr char pv_name[] = "pv_name";
inline constexpr char vg_name[] = "vg_name";  // pv and lv
inline constexpr char pv_size[] = "pv_size";
inline constexpr char pv_uuid[] = "pv_uuid";
inline constexpr char vg_uuid[] = "vg_uuid";
inline constexpr char pv_missing[] = "pv_missing";
inline constexpr char lv_name[] = "lv_name";
inline constexpr char lv_size[] = "lv_size";
inline constexpr char lv_attr[] = "lv_attr";
inline constexpr char segtype[] = "segtype";
inline constexpr char pool_lv[] = "pool_lv";
inline constexpr char origin[] = "origin";
inline constexpr char lv_path[] = "lv_path";
inline constexpr char lv_dm_path[] = "lv_dm_path";
inline constexpr char lv_uuid[] = "lv_uuid";
inline constexpr char lv_time[] = "lv_time";
inline constexpr char pool_name[] = "pool_name";
inline constexpr char pool_size[] = "pool_size";
inline constexpr char pool_alloc[] = "pool_alloc";
inline constexpr char pool_free[] = "pool_free";
inline constexpr char pool_health[] = "pool_health";
inline constexpr char pool_readonly[] = "pool_readonly";
inline constexpr char pool_guid[] = "pool_guid";
inline constexpr char dataset_name[] = "dataset_name";
inline constexpr char dataset_used[] = "dataset_used";
inline constexpr char dataset_avail[] = "dataset_avail";
inline constexpr char dataset_mountpoint[] = "dataset_mountpoint";
inline constexpr char dataset_encryption[] = "dataset_encryption";
inline constexpr char dataset_keystatus[] = "dataset_keystatus";
inline constexpr char dataset_encryption_root[] = "dataset_encryption_root";
inline constexpr char dataset_canmount[] = "dataset_canmount";
// The summary.
inline constexpr char block_count[] = "block_count";
inline constexpr char root_device[] = "root_device";
}  // namespace probe

// diagnose's reply for a tool run on a device; for "statfs", the file system's bytes instead.
namespace diagnose {
inline constexpr char tool[] = "tool";
inline constexpr char device[] = "device";
inline constexpr char exit_code[] = "exit_code";
inline constexpr char output[] = "output";
inline constexpr char total[] = "total";
inline constexpr char available[] = "available";
inline constexpr char free[] = "free";
}  // namespace diagnose

// readTest's records: one of kind "sample" for each timed read, then the "summary".
namespace read_test {
inline constexpr char kind[] = "kind";
inline constexpr char offset[] = "offset";  // a sample's
inline constexpr char bytes[] = "bytes";
inline constexpr char ms[] = "ms";
inline constexpr char result[] = "result";  // "ok", "slow", "timeout", "busy" or "error"
inline constexpr char error[] = "error";    // the failed read's words
inline constexpr char device[] = "device";  // the summary's
inline constexpr char size[] = "size";
inline constexpr char samples[] = "samples";
inline constexpr char sample_bytes[] = "sample_bytes";
inline constexpr char errors[] = "errors";
inline constexpr char timeouts[] = "timeouts";
inline constexpr char slow[] = "slow";
inline constexpr char median_ms[] = "median_ms";
inline constexpr char max_ms[] = "max_ms";
inline constexpr char random_mbps[] = "random_mbps";
inline constexpr char sequential_mbps[] = "sequential_mbps";
inline constexpr char sequential_bytes[] = "sequential_bytes";
inline constexpr char sequential_error[] = "sequential_error";
inline constexpr char aborted[] = "aborted";
inline constexpr char stuck_reads[] = "stuck_reads";
}  // namespace read_test

// The signature scan's log records: "signature" (a found file system's start), "progress",
// "read_error" and "done", each a line of kind and pairs.
namespace signature_scan {
inline constexpr char kind[] = "kind";
inline constexpr char type[] = "type";
inline constexpr char position[] = "position";
inline constexpr char start[] = "start";
inline constexpr char bytes[] = "bytes";
inline constexpr char label[] = "label";
inline constexpr char end[] = "end";
inline constexpr char hits[] = "hits";
inline constexpr char error[] = "error";
inline constexpr char read_errors[] = "read_errors";
inline constexpr char truncated[] = "truncated";
}  // namespace signature_scan

// hashFile's reply.
namespace file_hash {
inline constexpr char path[] = "path";
inline constexpr char algorithm[] = "algorithm";
inline constexpr char digest[] = "digest";
inline constexpr char bytes[] = "bytes";  // how many were hashed
}  // namespace file_hash

// attachImage's records, one of kind "image" for each attached image file.
namespace attached_image {
inline constexpr char kind[] = "kind";
inline constexpr char device[] = "device";
inline constexpr char path[] = "path";  // the image file
inline constexpr char size[] = "size";
inline constexpr char mapped[] = "mapped";  // the opened mapping of an encrypted image
}  // namespace attached_image

// unlockVolume's replies: an unlocked volume after its message, and the records of its list.
namespace unlock {
inline constexpr char device[] = "device";
inline constexpr char type[] = "type";
inline constexpr char is_luks[] = "is_luks";
inline constexpr char uuid[] = "uuid";
inline constexpr char version[] = "version";
inline constexpr char description[] = "description";
inline constexpr char protectors[] = "protectors";
inline constexpr char encryption_root[] = "encryption_root";
inline constexpr char key_status[] = "key_status";
inline constexpr char key_format[] = "key_format";
inline constexpr char readonly[] = "readonly";
}  // namespace unlock

// writeFile's reply after its message and path: the file's end and size, and its identity when
// asked for.
namespace file_write {
inline constexpr char end[] = "end";
inline constexpr char size[] = "size";
inline constexpr char id[] = "id";
}  // namespace file_write

// jobStatus's reply, in the order it is written: the log page's three pairs when a page was asked
// for, then state to log_tail, the undo fields (job_undo), and last device_silent_ms.
namespace job_status {
inline constexpr char log_page[] = "log_page";
inline constexpr char log_page_bytes[] = "log_page_bytes";
inline constexpr char log_size[] = "log_size";
inline constexpr char state[] = "state";  // "idle", "running", "cancelled", "finished" or "failed"
inline constexpr char kind[] = "kind";
inline constexpr char detail[] = "detail";
inline constexpr char exit_code[] = "exit_code";
inline constexpr char repair[] = "repair";  // "1" for a repair job, else absent
inline constexpr char log_lines[] = "log_lines";
inline constexpr char elapsed_seconds[] = "elapsed_seconds";
inline constexpr char log_tail[] = "log_tail";
inline constexpr char device_silent_ms[] = "device_silent_ms";  // while the job runs
}  // namespace job_status

// The undo and backup fields that startJob's and jobStatus's replies end with.
namespace job_undo {
inline constexpr char undoable[] = "undoable";
inline constexpr char undo_file[] = "undo_file";
inline constexpr char backup[] = "backup";
inline constexpr char backup_head[] = "backup_head";
inline constexpr char backup_tail[] = "backup_tail";
inline constexpr char backup_tail_offset[] = "backup_tail_offset";
}  // namespace job_undo

// A listing page's lines (listDirectory, listDirectoryDetailed): an entry's fields, the paging
// line that ends a page the folder goes on after, and the line of a folder that could not be
// read to its end.
namespace listing {
inline constexpr char name[] = "name";
inline constexpr char path[] = "path";
inline constexpr char mtime[] = "mtime";
inline constexpr char kind[] = "kind";
inline constexpr char type[] = "type";
inline constexpr char error[] = "error";
inline constexpr char size[] = "size";
inline constexpr char atime[] = "atime";
inline constexpr char btime[] = "btime";  // when the file system keeps it
inline constexpr char mode[] = "mode";
inline constexpr char dos_attrs[] = "dos_attrs";
inline constexpr char link[] = "link";
inline constexpr char id[] = "id";  // the file's identity, when the caller asks for it
inline constexpr char more[] = "more";
inline constexpr char next_offset[] = "next_offset";
inline constexpr char incomplete[] = "incomplete";
inline constexpr char message[] = "message";
}  // namespace listing

// The offset of the next page that a listing page's paging line names ("more=1&next_offset=N", as
// the agent writes it; 0 when N is not a number); none when the line is not the paging line.
std::optional<std::uint64_t> listing_next_offset(std::string_view line);

}  // namespace qvproto
