/*
 * Mounts a served drive's device in the guest, writes the outcome into the drive's table entry,
 * and remounts it with changed settings. mount_drive copies what it needs under drives_lock, talks
 * to the guest without that lock, and stores the result through change_drive; since the entry can
 * vanish in between, each later access looks it up again. handle_remount_drive holds the
 * operations lock over the whole sequence: it checks the owner, stores new settings, unmounts a
 * mounted drive and then calls mount_drive.
 */
#include "engine/core/drive_mount.hpp"

#include <thread>

#include <fmt/format.h>

#include "engine/core/ascii_text.hpp"
#include "engine/core/drive_ownership.hpp"
#include "engine/core/drive_sessions.hpp"
#include "engine/core/drive_unmount.hpp"
#include "qvproto/guest_replies.hpp"
#include "qvproto/try.hpp"
#include "qvwin/disks/disk_probe.hpp"

namespace engine {
namespace {

using qvproto::StatusCode;
namespace status_set = qvproto::status_set;

// Slept before each repeated mount request, so three retries add about 3 s of sleep.
constexpr std::chrono::seconds kNoFileSystemWait{1};

// Three more looks when the disk probe found a file system on this physical disk: a disk
// Windows has just let go of may not show it to the guest at once.
int no_file_system_retries(EngineState& engine, const std::string& disk_path) {
    auto number = qvwin::parse_physical_drive_path(disk_path);
    // A path without a physical drive number, such as an image file, still gets one more look.
    if (!number) return 1;
    // The colon closes the number: the prefix "1:" matches keys of disk 1 but not a key that
    // starts with "12:".
    const std::string prefix = fmt::format("{}:", *number);
    std::lock_guard g(engine.probe_cache_lock);
    for (const auto& [key, entry] : engine.probe_cache) {
        if (!key.starts_with(prefix)) continue;
        for (const auto& partition : entry.partitions)
            if (!partition.file_system.empty()) return 3;
    }
    return 1;
}

// "p" and a decimal partition number after the guest device, one leading "+" allowed.
std::optional<std::uint32_t> partition_of(std::string_view mounted, std::string_view guest_device) {
    if (guest_device.empty() || !mounted.starts_with(guest_device)) return std::nullopt;
    // With guest device /dev/nbd0, /dev/nbd0p2 leaves "p2" and yields 2, while /dev/nbd0 itself
    // leaves nothing and yields none.
    auto rest = mounted.substr(guest_device.size());
    if (!rest.starts_with('p')) return std::nullopt;
    rest.remove_prefix(1);
    return plus_decimal<std::uint32_t>(rest);
}

// Space that ext2, ext3 or ext4 holds back for root, read from the disk itself; 0 for other file
// systems or when no reserve is found.
std::uint64_t root_reserved(qvwin::RawDisk& disk, const std::string& file_system, const std::string& mounted,
                            const std::string& guest_device) {
    const auto fs = ascii_lower(file_system);
    if (fs != "ext2" && fs != "ext3" && fs != "ext4") return 0;
    if (auto partition = partition_of(mounted, guest_device)) return qvwin::ext_reserved_bytes(disk, true, *partition);
    // The device name gave no partition, so the whole disk (0) is tried first, then partitions 1
    // and 2; the first non-zero answer wins.
    for (std::uint32_t partition : {0u, 1u, 2u}) {
        auto bytes = qvwin::ext_reserved_bytes(disk, partition != 0, partition);
        if (bytes != 0) return bytes;
    }
    return 0;
}

}  // namespace

CommandResult<qvproto::DriveRecord> mount_drive(EngineState& engine, const std::string& id,
                                                const std::shared_ptr<SharedGuestConnection>& session,
                                                const std::string& options) {
    std::string device;
    std::string guest_device;
    std::string disk_path;
    bool read_only = true;
    bool apfs = false;
    std::shared_ptr<qvwin::RawDisk> disk;
    {
        // Copies are taken so the lock is not held while the guest works; the shared pointer keeps
        // the disk object alive even if the entry leaves the table meanwhile.
        std::lock_guard g(engine.drives_lock);
        auto found = engine.drives.drives.find(id);
        if (found == engine.drives.drives.end())
            return std::unexpected(command_failure(StatusCode::NotFound, "the drive went away"));
        const auto& d = found->second;
        guest_device = d.record.guest_device;
        // A device picked by an earlier remount, such as one partition, wins over the whole guest
        // device.
        device = d.mount_device.empty() ? guest_device : d.mount_device;
        read_only = d.record.read_only;
        apfs = d.apfs_experimental_write;
        disk = d.export_disk;
        disk_path = d.record.disk_path;
    }

    qvproto::TextMap form{{"access", read_only ? "ro" : "rw"},
                          {"device", device},
                          {"exposure", "preview"},
                          {"fstype", "auto"},
                          {"session", id}};
    if (!read_only && apfs) form.emplace("apfs_experimental_write", "1");
    if (!options.empty()) form.emplace("options", options);

    auto reply = drive_guest_request(*session, qvproto::GuestOp::mountExport, form);
    // Only the guest's own "no file system" answer is asked again; other errors end the loop at
    // once. Three retries mean up to four requests.
    for (int retries = no_file_system_retries(engine, disk_path); !reply && retries > 0; --retries) {
        if (reply.error().kind != qvproto::GuestError::Kind::Guest ||
            reply.error().reason != qvproto::reason::kNoFileSystem)
            break;
        log_line(engine, fmt::format("{}: no file system found yet, looking again", id));
        std::this_thread::sleep_for(kNoFileSystemWait);
        reply = drive_guest_request(*session, qvproto::GuestOp::mountExport, form);
    }

    qvproto::TextMap fields;
    if (reply) fields = qvproto::parse_form_body(*reply);
    auto text = [&](std::string_view key) { return qvproto::text_map_get(fields, key).value_or(""); };
    // An encrypted volume stays a drive, unmounted, for the app to unlock and then remount.
    const bool encrypted = !reply && reply.error().kind == qvproto::GuestError::Kind::Guest &&
                           reply.error().reason == qvproto::reason::kEncrypted;
    auto record = change_drive(engine, id, [&](ServedDrive& d) {
        auto& r = d.record;
        if (!reply) {
            r.state = "unmounted";
            // With an empty guest path, check_guest_request_paths treats no path as lying on this
            // drive.
            r.guest_path.clear();
            r.detail = encrypted ? fmt::format("the volume is encrypted: unlock it, then remount the drive ({})",
                                               reply.error().message)
                                 : reply.error().message;
            return;
        }
        r.state = "mounted";
        r.guest_path = text(status_set::session_path);
        r.file_system = text(status_set::last_fstype);
        r.label = text(status_set::last_label);
        // The guest fell back to read-only. Without a stated reason this counts as "dirty", and
        // only that reason sets the dirty flag.
        if (text(status_set::export_readonly_fallback) == "1") {
            r.readonly_reason = text(status_set::readonly_reason).empty() ? "dirty" : text(status_set::readonly_reason);
            r.dirty = r.readonly_reason == "dirty";
        } else {
            r.readonly_reason.clear();
            r.dirty = false;
        }
        r.detail.clear();
    });
    if (!record) return std::unexpected(command_failure(StatusCode::NotFound, "the drive went away"));
    // A drive that did not mount is no success: the app gets the guest's code and words.
    if (!reply) {
        log_line(engine, fmt::format("{}: not mounted: {}", id, record->detail));
        if (encrypted) return *record;
        return std::unexpected(guest_failure(reply.error()));
    }

    // The guest may name a partition instead of the requested device; that name decides which
    // partition's reserve is read.
    const std::string mounted = text(status_set::last_device).empty() ? device : text(status_set::last_device);
    if (disk) {
        // The disk is read before drives_lock is taken, so a slow disk does not block the table.
        const auto reserved = root_reserved(*disk, record->file_system, mounted, guest_device);
        std::lock_guard g(engine.drives_lock);
        if (auto found = engine.drives.drives.find(id); found != engine.drives.drives.end())
            found->second.ext_reserved = reserved;
    }
    log_line(engine, fmt::format("{}: mounted {} \"{}\" at {}{}", id, record->file_system, record->label,
                                 record->guest_path,
                                 record->readonly_reason.empty()
                                     ? std::string()
                                     : fmt::format(" (read-only: {})", record->readonly_reason)));
    return give_drive_letter(engine, id, *record);
}

CommandResult<qvproto::DriveRecord> handle_remount_drive(EngineState& engine, const std::string& id,
                                                         const qvproto::ClientInfo& client,
                                                         std::optional<uid_t> caller_uid,
                                                         const qvproto::TextMap& arguments) {
    // mount=0 only unmounts, and is passed on before this method takes the operations lock.
    if (qvproto::text_map_get(arguments, "mount") == "0")
        return handle_unmount_drive(engine, id, client, caller_uid, qvproto::text_map_get(arguments, "force") == "1");

    auto operations = engine.operations_lock.lock();
    std::shared_ptr<SharedGuestConnection> session;
    bool mounted = false;
    std::string options;
    {
        std::lock_guard g(engine.drives_lock);
        auto own = find_own_drive(engine.drives.drives, id, client, caller_uid);
        KV_TRY(own);
        // d refers into the table and must not be used after this block; what is needed later is
        // copied out.
        ServedDrive& d = **own;
        // An empty device keeps the earlier choice, whereas empty options below replace the stored
        // ones. New settings stay on the drive even if the unmount or mount then fails.
        if (auto device = qvproto::text_map_get(arguments, "device"); device && !device->empty()) {
            auto belongs = device_belongs_to_drive(*device, d.record.guest_device, d.mapper_devices);
            KV_TRY(belongs);
            d.mount_device = *device;
        }
        if (auto given = qvproto::text_map_get(arguments, "options")) d.options = *given;
        if (auto apfs = qvproto::text_map_get(arguments, "apfs_experimental_write"))
            d.apfs_experimental_write = !d.record.read_only && *apfs == "1";
        session = d.session;
        mounted = d.record.state == "mounted";
        options = d.options;
    }
    if (!session) return std::unexpected(command_failure(StatusCode::Unavailable, "the drive is not attached"));
    if (mounted) {
        // The letter goes before the unmount; if the unmount then fails, recover_failed_unmount
        // supplies the error and no mount is tried.
        take_letter_away(engine, id);
        auto unmounted = drive_guest_request(*session, qvproto::GuestOp::unmountExport, {{"session", id}});
        if (!unmounted) return std::unexpected(recover_failed_unmount(engine, id, unmounted.error()));
    }
    return mount_drive(engine, id, session, options);
}

}  // namespace engine
