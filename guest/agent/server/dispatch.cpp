/*
 * Maps a request's opcode to its handler through one constant table and tells the request loop
 * whether that handler needs request_lock. The loop asks operation_is_lock_free first, takes the
 * lock if needed, and then calls dispatch_operation, which returns the handler's own status. Both
 * go through find_operation, so they agree on which opcodes exist.
 */
#include "guest/agent/server/dispatch.hpp"

#include <cerrno>

#include "guest/agent/core/status.hpp"
#include "guest/agent/devices/image_attach.hpp"
#include "guest/agent/devices/nbd_attach.hpp"
#include "guest/agent/files/handlers.hpp"
#include "guest/agent/jobs/diagnose.hpp"
#include "guest/agent/jobs/jobs.hpp"
#include "guest/agent/mounts/export_control.hpp"
#include "guest/agent/mounts/unmounts.hpp"
#include "guest/agent/mounts/volume_mounts.hpp"
#include "guest/agent/server/shutdown.hpp"
#include "guest/agent/storage/block_probe.hpp"
#include "guest/agent/storage/md_recreate.hpp"
#include "guest/agent/storage/storage_assembly.hpp"
#include "guest/agent/storage/unlock_volumes.hpp"

namespace vellumd {

namespace {

// A lock-free handler may run beside others on different connections, and the request loop
// resolves no session for it, so it must not rely on current_session.
constexpr bool kLockFree = true;
constexpr bool kLocked = false;

// Position is meaning here: opcode n uses row n - 1, so ping is opcode 1 and status is opcode 2. A
// new operation goes at the place its protocol name has.
constexpr Operation kOperations[qvproto::kGuestOpCount] = {
    {"ping", op_ping, kLockFree},
    {"status", op_status, kLocked},
    {"prepareStorage", op_prepare_storage, kLocked},
    {"assembleRaid", op_assemble_raid, kLocked},
    {"activateLVM", op_activate_lvm, kLocked},
    {"mountExport", op_mount_export, kLocked},
    {"listDirectory", op_list_directory, kLockFree},
    {"shutdown", op_shutdown, kLockFree},
    {"listDirectoryDetailed", op_list_directory_detailed, kLockFree},
    {"readFile", op_read_file, kLockFree},
    {"createDirectory", op_create_directory, kLockFree},
    {"writeFile", op_write_file, kLockFree},
    {"moveItem", op_move_item, kLockFree},
    {"deleteItem", op_delete_item, kLockFree},
    {"unmountExport", op_unmount_export, kLocked},
    {"probeStorage", op_probe_storage, kLocked},
    {"assembleStorage", op_assemble_storage, kLocked},
    {"exportControl", op_export_control, kLocked},
    {"listSnapshots", op_list_snapshots, kLocked},
    {"startJob", op_start_job, kLocked},
    {"jobStatus", op_job_status, kLocked},
    {"hashFile", op_hash_file, kLockFree},
    {"mountHostShare", op_mount_host_share, kLocked},
    {"readTest", op_read_test, kLocked},
    {"attachImage", op_attach_image, kLocked},
    {"unlockVolume", op_unlock_volume, kLocked},
    {"diagnose", op_diagnose, kLocked},
    {"mdRecreate", op_md_recreate, kLocked},
    {"attachNBD", op_attach_nbd, kLocked},
    {"statItem", op_stat_item, kLockFree},
    {"truncateFile", op_truncate_file, kLockFree},
    {"nfsMountPorts", op_nfs_mount_ports, kLocked},
    {"setItemMeta", op_set_item_meta, kLockFree},
};

// Compares names and order at compile time. A wrong handler or lock flag beside a correct name
// passes unnoticed, so those two need checking by hand.
constexpr bool table_matches_protocol() {
    for (std::uint16_t i = 0; i < qvproto::kGuestOpCount; ++i) {
        if (qvproto::kGuestOpNames[i] != kOperations[i].name) return false;
    }
    return true;
}
static_assert(table_matches_protocol(), "operation table out of step with the guest opcode table");

}  // namespace

const Operation* find_operation(std::uint32_t opcode) {
    // Opcode 0 is refused here too; without that test, opcode - 1 would wrap round to a huge
    // index.
    if (opcode < 1 || opcode > qvproto::kGuestOpCount) return nullptr;
    return &kOperations[opcode - 1];
}

bool operation_is_lock_free(std::uint32_t opcode) {
    const Operation* op = find_operation(opcode);
    // An unknown opcode counts as locked, so its request takes request_lock before
    // dispatch_operation turns it down.
    return op != nullptr && op->lock_free;
}

int dispatch_operation(RequestContext& request, GuestReply& reply) {
    const Operation* op = find_operation(request.opcode);
    if (op == nullptr) {
        set_reply_text("unsupported opcode %u", static_cast<unsigned>(request.opcode));
        return ENOSYS;
    }
    return op->handler(request, reply);
}

}  // namespace vellumd
