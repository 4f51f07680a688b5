// The session form of mountExport: a drive's volume at the session's mount root, read-write when
// asked for and possible, otherwise read-only with the reason recorded.
#include <fcntl.h>
#include <linux/fs.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "guest/agent/core/command_runner.hpp"
#include "guest/agent/core/mount_table.hpp"
#include "guest/agent/core/reply_reason.hpp"
#include "guest/agent/core/run_dir.hpp"
#include "guest/agent/core/session_job.hpp"
#include "guest/agent/core/sessions.hpp"
#include "guest/agent/core/status.hpp"
#include "guest/agent/devices/block_devices.hpp"
#include "guest/agent/mounts/mount_attempts.hpp"
#include "guest/agent/mounts/mount_call.hpp"
#include "guest/agent/mounts/mount_options.hpp"
#include "guest/agent/mounts/nfs_exports.hpp"
#include "guest/agent/mounts/ntfs_driver.hpp"
#include "guest/agent/mounts/ntfs_hibernation.hpp"
#include "guest/agent/mounts/unmounts.hpp"
#include "guest/agent/mounts/volume_mounts.hpp"
#include "guest/agent/storage/apfs_volumes.hpp"
#include "guest/agent/storage/zfs_pools.hpp"

namespace vellumd {

namespace {

constexpr const char* kEfiSystemPartition = "c12a7328-f81f-11d2-ba4b-00a0c93ec93b";

// What one mount request settles on, filled step by step: the choice of volume sets device and
// fstype, then come the options and the mount type. read_only may turn from false to true on the
// way but not back, and each step that turns it sets reason as well. For ZFS, device holds a pool
// name instead of a path.
struct SessionVolume {
    char device[kPathSize];
    char fstype[64];      // as given or detected
    char mount_type[64];  // what the kernel is asked for
    char options[kMountDataSize];
    bool zfs;
    bool read_only;  // this mount, whatever the session asked for
    char reason[24];
};

void set_reason(SessionVolume& volume, const char* reason) {
    // Cuts at 23 characters; "hibernation_unknown", with 19, fits.
    std::snprintf(volume.reason, sizeof volume.reason, "%s", reason);
}

// Imports the pool found on source and fills in the whole volume, options included, so the
// request's own option text is not read on this path. Once this returns 0 the pool is imported,
// and mount_volume exports it again if the mount fails.
int use_zfs_pool(const RequestContext& request, DriveSession& session, const char* source, SessionVolume& volume) {
    bool force = parse_int_clamped(form_value(request, "force"), 0, 0, 1) != 0;
    char pool[256];
    int rc = import_zfs_pools(source, force, pool, sizeof pool);
    if (rc != 0) return rc;
    std::snprintf(volume.device, sizeof volume.device, "%s", pool);
    char mountpoint[kPathSize];
    zfs_mountpoint(pool, mountpoint);
    bool writable = agent_status.access_policy_readonly == 0 && session.read_only == 0;
    // A dataset whose mountpoint property is not "legacy" can be mounted by hand only with
    // zfsutil. A writable session thus gets "rw,zfsutil" for such a dataset and plain "rw" for a
    // legacy one.
    std::snprintf(volume.options, sizeof volume.options, "%s%s", writable ? "rw" : "ro",
                  std::strcmp(mountpoint, "legacy") == 0 ? "" : ",zfsutil");
    std::snprintf(volume.fstype, sizeof volume.fstype, "zfs");
    std::snprintf(volume.mount_type, sizeof volume.mount_type, "zfs");
    volume.zfs = true;
    return 0;
}

// The first partition holding a mountable file system, an EFI system partition only when
// nothing else qualifies.
bool pick_partition(const char* device, SessionVolume& volume) {
    // -P prints KEY="value" pairs, so an empty column cannot shift the others, and -p prints full
    // paths, so NAME can be compared with device and used for the mount.
    const char* argv[] = {"lsblk", "-nPpo", "NAME,FSTYPE,PARTTYPE", device, nullptr};
    char output[16384];
    if (run_command(argv, nullptr, 0, 0, output, sizeof output) != 0) return false;
    char efi_name[kPathSize] = "";
    char efi_type[64] = "";
    char* save = nullptr;
    for (char* line = strtok_r(output, "\n", &save); line != nullptr; line = strtok_r(nullptr, "\n", &save)) {
        char name[kPathSize];
        char type[64];
        char part_type[64];
        extract_quoted_value(line, "NAME", name, sizeof name);
        extract_quoted_value(line, "FSTYPE", type, sizeof type);
        extract_quoted_value(line, "PARTTYPE", part_type, sizeof part_type);
        // lsblk lists the drive itself along with its partitions; that row is skipped because the
        // caller has already judged the drive's own type.
        if (std::strcmp(name, device) == 0 || type[0] == 0 || is_non_mountable_type(type)) continue;
        if (strcasecmp(part_type, kEfiSystemPartition) != 0) {
            copy_text(volume.device, sizeof volume.device, name);
            copy_text(volume.fstype, sizeof volume.fstype, type);
            return true;
        }
        // Remembers the first EFI system partition and goes on looking: with a vfat one at sdb1
        // and ntfs at sdb2 the result is sdb2, and sdb1 is taken only if no later row qualifies.
        if (efi_name[0] == 0) {
            copy_text(efi_name, sizeof efi_name, name);
            copy_text(efi_type, sizeof efi_type, type);
        }
    }
    if (efi_name[0] == 0) return false;
    copy_text(volume.device, sizeof volume.device, efi_name);
    copy_text(volume.fstype, sizeof volume.fstype, efi_type);
    return true;
}

// Settles which device to mount and as what. A type named in the request is taken without looking
// at the drive. Otherwise the order is ZFS on the drive itself, a ZFS member found through it, the
// drive's own file system, then its partitions. When nothing qualifies, the reply names the
// drive's type and tells encryption from a missing file system.
int choose_session_volume(const RequestContext& request, DriveSession& session, const char* device,
                          SessionVolume& volume) {
    const char* fstype = form_text(request, "fstype");
    if (fstype != nullptr && std::strcmp(fstype, "zfs") == 0) {
        set_reply_text("a session mounts its drive, not a dataset: use fstype auto");
        return EINVAL;
    }
    if (fstype != nullptr && std::strcmp(fstype, "auto") != 0) {
        copy_text(volume.device, sizeof volume.device, device);
        copy_text(volume.fstype, sizeof volume.fstype, fstype);
        return 0;
    }
    char own_type[128] = "";
    bool have_type = blkid_value(device, "TYPE", own_type, sizeof own_type) == 0;
    if (have_type && std::strcmp(own_type, "zfs_member") == 0) return use_zfs_pool(request, session, device, volume);
    char member[kPathSize];
    // Asked before the drive's own type is used, so a pool member wins over any other file system
    // found. The member's device, not the drive, is then what the pool is imported from.
    if (find_zfs_member(device, member) == 0) return use_zfs_pool(request, session, member, volume);
    if (have_type && own_type[0] != 0 && !is_non_mountable_type(own_type)) {
        copy_text(volume.device, sizeof volume.device, device);
        copy_text(volume.fstype, sizeof volume.fstype, own_type);
        return 0;
    }
    if (pick_partition(device, volume)) return 0;
    set_reply_text("no mountable filesystem found on %s (type: %s)", device, own_type[0] != 0 ? own_type : "none");
    const bool encrypted = std::strcmp(own_type, "crypto_LUKS") == 0 || std::strcmp(own_type, "BitLocker") == 0;
    set_reply_reason(encrypted ? qvproto::reason::kEncrypted : qvproto::reason::kNoFileSystem);
    return EMEDIUMTYPE;
}

int session_options(const RequestContext& request, const DriveSession& session, SessionVolume& volume) {
    char normalized[kMountDataSize];
    int rc = normalize_mount_options(form_value(request, "options"), normalized);
    // normalize_mount_options puts "ro" in front only under the read-only policy. When just the
    // session is read-only, the same is done here: "rw,noatime" becomes "ro,noatime".
    if (rc == 0 && session.read_only != 0 && agent_status.access_policy_readonly == 0) {
        std::size_t used = 0;
        volume.options[0] = 0;
        append_option(volume.options, used, "ro");
        char* save = nullptr;
        for (char* word = strtok_r(normalized, ",", &save); word != nullptr; word = strtok_r(nullptr, ",", &save)) {
            if (std::strcmp(word, "rw") == 0 || std::strcmp(word, "ro") == 0) continue;
            // The added "ro," takes 3 characters, so a text that passed the normalisation can
            // still be too long here: 4092 characters without an ro or rw word fit, 4093 do not.
            if (!append_option(volume.options, used, word)) {
                rc = ENAMETOOLONG;
                break;
            }
        }
    } else if (rc == 0) {
        std::memcpy(volume.options, normalized, sizeof normalized);
    }
    if (rc != 0) set_reply_text("invalid mount options: %s", std::strerror(rc));
    return rc;
}

// Compares whole words, so "ro" is not found in "errors=remount-ro", where a plain text search
// would hit it.
bool has_option(const char* options, const char* wanted) {
    char work[kMountDataSize];
    std::snprintf(work, sizeof work, "%s", options);
    char* save = nullptr;
    for (char* word = strtok_r(work, ",", &save); word != nullptr; word = strtok_r(nullptr, ",", &save)) {
        if (std::strcmp(word, wanted) == 0) return true;
    }
    return false;
}

// Gives APFS write access only when the request sets apfs_experimental_write; otherwise the volume
// turns read-only with the reason "unsupported". It has to run after the options are set, because
// it both reads and extends them. Other file systems pass through unchanged.
int prepare_apfs(const RequestContext& request, SessionVolume& volume) {
    if (!volume.read_only && strcasecmp(volume.mount_type, "apfs") == 0) {
        if (parse_int_clamped(form_value(request, "apfs_experimental_write"), 0, 0, 1) != 0) {
            // An "ro" among the user's options outweighs the write request, and a "readwrite"
            // already given is not repeated. Otherwise "noatime" becomes "noatime,readwrite" and
            // an empty text "readwrite".
            if (!has_option(volume.options, "ro") && !has_option(volume.options, "readwrite")) {
                std::size_t n = std::strlen(volume.options);
                std::snprintf(volume.options + n, sizeof volume.options - n, "%sreadwrite", n > 0 ? "," : "");
            }
        } else {
            volume.read_only = true;
            set_reason(volume, "unsupported");
        }
    }
    if (strcasecmp(volume.mount_type, "apfs") != 0) return 0;
    // Done for read-only mounts too, since an APFS container can hold several volumes and the one
    // to mount must be settled either way.
    return resolve_apfs_volume(volume.device, volume.options);
}

// Runs the hibernation probe without request_lock; the checking flag keeps this session's other
// requests away meanwhile.
int check_ntfs_hibernation(const RequestContext& request, DriveSession& session, SessionVolume& volume) {
    // The caller must hold request_lock, and holds it again on return. The flag is raised before
    // the lock is released and dropped after it is taken back, so no holder of the lock finds the
    // probe running with the flag down.
    session.checking = 1;
    request_lock.unlock();
    int state = probe_ntfs_hibernation(volume.device, session.id);
    request_lock.lock();
    session.checking = 0;
    // Checks made before the probe are stale, as other requests could run meanwhile. A device that
    // was mounted or taken by a job in that time must not be mounted here as well.
    if (device_is_mounted(volume.device) || path_used_by_job(volume.device)) {
        set_reply_text("%s became busy while it was checked", volume.device);
        return EBUSY;
    }
    session.ntfs_probed = 1;
    session.ntfs_state = state;
    bool confirmed = parse_int_clamped(form_value(request, "confirm_windows_closed"), 0, 0, 1) != 0;
    const char* reason = nullptr;
    // A hibernated volume goes read-only even if the user confirmed that Windows is closed; the
    // confirmation lifts only the cache and unknown states. Clean and unclean force nothing here,
    // and an unclean log is left to the mount attempt.
    if (state == kNtfsHibernated) {
        reason = "hibernated";
    } else if (!confirmed && state == kNtfsWindowsCache) {
        reason = "windows_cache";
    } else if (!confirmed && state == kNtfsUnknown) {
        reason = "hibernation_unknown";
    }
    // A volume that is read-only already keeps its first reason, such as "requested"; the probed
    // state is still recorded in the session.
    if (reason != nullptr && !volume.read_only) {
        volume.read_only = true;
        set_reason(volume, reason);
    }
    return 0;
}


// A device that cannot be opened or asked counts as writable; the mount attempt then shows whether
// it is.
int device_read_only_flag(const char* device) {
    int fd = ::open(device, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    int state = 0;
    if (::ioctl(fd, BLKROGET, &state) != 0) state = 0;
    ::close(fd);
    return state != 0 ? 1 : 0;
}

// The ntfs3 driver's own word on the volume it mounted.
bool ntfs3_reports_dirty(const char* device) {
    // The driver keeps this entry under the device's base name, such as sdb2, while the volume is
    // mounted, so the question makes sense only after a mount. No entry reads as not dirty.
    char name[kPathSize];
    base_name(device, name);
    char path[kPathSize + 32];
    std::snprintf(path, sizeof path, "/proc/fs/ntfs3/%s/volinfo", name);
    FILE* file = std::fopen(path, "re");
    if (file == nullptr) return false;
    char line[256];
    bool dirty = false;
    while (!dirty && std::fgets(line, sizeof line, file) != nullptr) {
        trim_leading_space(line);
        trim_trailing_space(line);
        dirty = std::strcmp(line, "dirty") == 0;
    }
    std::fclose(file);
    return dirty;
}

int mount_read_only(DriveSession& session, const SessionVolume& volume, const char* other_messages) {
    ReadOnlyMount mounted;
    int rc = mount_read_only_with_fallbacks(session.mount_root, volume.mount_type, volume.device, volume.options,
                                            mounted);
    // Copied before rc is looked at: the fallbacks may have marked a device read-only even though
    // the mount failed, and the session has to know which one.
    std::memcpy(session.readonly_marked_device, mounted.readonly_marked_device, kPathSize);
    session.journal_skipped = static_cast<std::uint32_t>(mounted.journal_skipped);
    // other_messages holds what an earlier read-write attempt logged, or is empty when there was
    // none, so one failure text can cover both attempts.
    if (rc != 0) set_mount_failure_text(volume.device, volume.mount_type, rc, mounted.kernel_messages, other_messages);
    return rc;
}

// The read-write attempt; a volume the kernel only gives read-only ends mounted read-only with
// the class of the failure as its reason.
int mount_read_write(DriveSession& session, SessionVolume& volume) {
    // Read before any mount: the read-only fallbacks further down can set this flag themselves,
    // and it would then no longer tell how the device was at the start.
    int device_read_only = device_read_only_flag(volume.device);
    char disk[kDiskNameSize];
    disk_kernel_name(volume.device, disk);
    // Opened ahead of the mount, so that what the kernel logs during the mount can be read
    // afterwards and searched for the cause.
    int kmsg = open_kernel_messages();
    char driver[kKernelMessagesSize];
    int rc = mount_with_options(volume.device, session.mount_root, volume.mount_type, volume.options, driver,
                                sizeof driver);
    char messages[kKernelMessagesSize];
    read_kernel_messages(kmsg, messages, disk, volume.mount_type);
    // ntfs-3g is a process and explains itself in its output instead of the kernel log; joining
    // the two lets one classification serve both kinds of driver.
    append_driver_messages(messages, driver);
    int ntfs_state = session.ntfs_probed != 0 ? session.ntfs_state : kNtfsUnknown;
    if (rc == 0) {
        // A mount can succeed and still come out read-only. Only a writable result stores its
        // options, which remount_session later parses; otherwise the session's text stays empty,
        // as the caller reset it.
        if (!mounted_read_only(session.mount_root)) {
            std::memcpy(session.mount_options, volume.options, sizeof session.mount_options);
            return 0;
        }
        volume.read_only = true;
        set_reason(volume, device_read_only != 0 ? "policy"
                                                 : classify_mount_failure(volume.mount_type, 0, messages, ntfs_state, 0));
        return 0;
    }
    const char* failure = classify_mount_failure(volume.mount_type, rc, messages, ntfs_state, device_read_only);
    log_line("read-write mount of %s failed (%s, %s): %s\n", volume.device, std::strerror(rc), failure, messages);
    // If this fails too, its error is the one returned, while the messages of the read-write
    // attempt go into the failure text.
    int ro = mount_read_only(session, volume, messages);
    if (ro != 0) return ro;
    // "unsupported" is refined only now because both signs need the read-only mount: ntfs3's
    // volume entry and the skipped journal. An ext4 volume mounted without replaying its journal
    // thus ends as "dirty". The prefix "ext" covers ext2, ext3 and ext4.
    if (std::strcmp(failure, "unsupported") == 0) {
        bool journal_type = std::strcmp(volume.mount_type, "xfs") == 0 || std::strncmp(volume.mount_type, "ext", 3) == 0;
        if ((std::strcmp(volume.mount_type, kNtfsKernelType) == 0 && ntfs3_reports_dirty(volume.device)) ||
            (session.journal_skipped != 0 && journal_type)) {
            failure = "dirty";
        }
    }
    volume.read_only = true;
    set_reason(volume, failure);
    return 0;
}

int mount_volume(DriveSession& session, SessionVolume& volume) {
    if (volume.zfs) {
        int rc = mount_zfs_dataset(volume.device, volume.options, session.mount_root);
        // Undoes the import made when the volume was chosen, so a failed mount does not leave the
        // pool held by the guest.
        if (rc != 0) export_zfs_pool();
        return rc;
    }
    // ntfs-3g writes to a volume Windows marked for a check; ntfs3 would give it only read-only.
    if (!volume.read_only && std::strcmp(volume.mount_type, kNtfsFuseType) == 0 &&
        ntfs_3g_reports_dirty(volume.device)) {
        log_line("%s is marked dirty: mounted read-only\n", volume.device);
        volume.read_only = true;
        set_reason(volume, "dirty");
    }
    if (volume.read_only) return mount_read_only(session, volume, "");
    return mount_read_write(session, volume);
}

}  // namespace

// Handles the whole request: checks the device, ends the session's previous mount, chooses the
// volume and its options, probes NTFS, mounts, records the result and exports it if asked.
// current_session must be set and request_lock held, since the NTFS probe releases that lock. The
// session is marked mounted only after the mount has succeeded.
int mount_session_volume(RequestContext& request, GuestReply& reply) {
    DriveSession& session = *current_session;
    const char* device = form_value(request, "device");
    if (device == nullptr || std::strncmp(device, "/dev/", 5) != 0 || !is_readable_block_device(device)) {
        set_reply_text("session %s needs its drive's device (got %s)", session.id,
                       device != nullptr && device[0] != 0 ? device : "none");
        return EINVAL;
    }
    int rc = 0;
    const char* exposure = exposure_of(request, rc);
    if (rc != 0) return rc;
    rc = session_job_busy(session, device);
    // The session's own earlier mount goes first, so a repeated request replaces it, and the check
    // below then finds only mounts that belong to something else.
    if (rc == 0) rc = unmount_session(session);
    if (rc != 0) return rc;
    if (device_is_mounted(device)) {
        set_reply_text("%s is already mounted", device);
        return EBUSY;
    }
    bool policy_read_only = agent_status.access_policy_readonly != 0;
    const char* access = form_value(request, "access");
    // Only the exact text "rw" asks for writing; a missing value, "ro" or "RW" gives a read-only
    // session, and the policy overrides them all.
    session.read_only = policy_read_only || access == nullptr || std::strcmp(access, "rw") != 0 ? 1 : 0;
    session.readonly_requested = 0;

    SessionVolume volume{};
    volume.read_only = session.read_only != 0;
    // Holds for a volume that starts read-only. For a writable one it is not read unless a later
    // step turns the volume read-only, and that step sets its own reason.
    set_reason(volume, policy_read_only ? "policy" : "requested");
    rc = choose_session_volume(request, session, device, volume);
    if (rc == 0 && !volume.zfs) rc = session_options(request, session, volume);
    if (rc != 0) return rc;
    bool ntfs = strcasecmp(volume.fstype, "ntfs") == 0 || strcasecmp(volume.fstype, "ntfs3") == 0;
    // "ntfs" and "ntfs3" both go to whichever driver this kernel offers, while fstype keeps the
    // name as given or detected for the session's record.
    copy_text(volume.mount_type, sizeof volume.mount_type, ntfs ? ntfs_mount_type() : volume.fstype);

    // Results of the previous mount are cleared before the steps below, which write some of these
    // fields themselves: the probe sets ntfs_probed and ntfs_state, the read-only mount
    // journal_skipped.
    session.readonly_fallback = 0;
    session.ntfs_probed = 0;
    session.ntfs_state = kNtfsUnknown;
    session.readonly_reason[0] = 0;
    copy_text(session.drive, sizeof session.drive, device);
    session.journal_skipped = 0;
    session.mount_options[0] = 0;

    if (!volume.zfs) rc = prepare_apfs(request, volume);
    // Skipped under the read-only policy, where no state could change the outcome. A session that
    // merely asked for read-only is still probed, so that its state is known.
    if (rc == 0 && is_ntfs_mount_type(volume.mount_type) && !policy_read_only) {
        rc = check_ntfs_hibernation(request, session, volume);
    }
    if (rc != 0) return rc;
    rc = make_dirs(session.mount_root);
    if (rc != 0) {
        set_reply_text("mkdir %s failed: %s", session.mount_root, std::strerror(rc));
        return rc;
    }
    // Clears the mount point first, as a mount on top of an older one would hide it and leave it
    // behind at the next unmount.
    unmount_with_retries(session.mount_root);
    rc = mount_volume(session, volume);
    if (rc != 0) return rc;
    session.mounted = 1;
    if (volume.read_only) {
        // Set only when writing was asked for and refused: "rw" on a hibernated volume gives 1
        // with the reason "hibernated", while a read-only request gives 0 with "requested".
        session.readonly_fallback = session.read_only == 0 ? 1 : 0;
        copy_text(session.readonly_reason, sizeof session.readonly_reason, volume.reason);
    }
    // drive keeps what the request named, such as /dev/sdb; device is what was really mounted,
    // such as /dev/sdb2 or a pool name.
    copy_text(session.device, sizeof session.device, volume.device);
    copy_text(session.fstype, sizeof session.fstype, volume.fstype);
    volume_label(volume.device, volume.fstype, volume.zfs, session.label);

    char fallback[64] = "";
    if (session.readonly_fallback != 0) {
        std::snprintf(fallback, sizeof fallback, "; mounted read-only (%s)", session.readonly_reason);
    }
    set_reply_text("mounted %s (%s) on %s (%s)%s%s", volume.device, volume.mount_type, session.mount_root,
                   volume.options[0] != 0 ? volume.options : "defaults", fallback,
                   session.journal_skipped != 0 ? "; journal not replayed" : "");
    if (std::strcmp(exposure, "nfs") == 0) {
        char summary[kReplyTextSize];
        // The export step can write its own text to reply_text, so the mount summary is set aside
        // and put back once the export succeeds.
        std::memcpy(summary, reply_text, sizeof summary);
        rc = enable_session_nfs(session, session.read_only != 0);
        if (rc != 0) {
            char nfs_error[kReplyTextSize];
            std::memcpy(nfs_error, reply_text, sizeof nfs_error);
            // The volume stays mounted when only the export fails; the reply therefore carries
            // both the mount summary and the export's error.
            set_reply_text("%s; %s", summary, nfs_error);
            return rc;
        }
        std::memcpy(reply_text, summary, sizeof summary);
    }
    return reply_message(reply, "export mounted");
}

}  // namespace vellumd
