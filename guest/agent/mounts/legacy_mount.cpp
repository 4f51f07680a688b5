// The legacy form of mountExport: one volume at a time, mounted read-only at export-source and
// shown at its target through bind mounts of the volume's top-level entries.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "guest/agent/core/reply_reason.hpp"
#include "guest/agent/core/run_dir.hpp"
#include "guest/agent/core/status.hpp"
#include "guest/agent/devices/block_devices.hpp"
#include "guest/agent/devices/device_access.hpp"
#include "guest/agent/mounts/export_names.hpp"
#include "guest/agent/mounts/mount_options.hpp"
#include "guest/agent/mounts/nfs_exports.hpp"
#include "guest/agent/mounts/ntfs_driver.hpp"
#include "guest/agent/mounts/unmounts.hpp"
#include "guest/agent/mounts/volume_mounts.hpp"
#include "guest/agent/storage/apfs_volumes.hpp"
#include "guest/agent/storage/storage_assembly.hpp"
#include "guest/agent/storage/zfs_pools.hpp"

namespace vellumd {

namespace {

// What to mount and how. With zfs set, device holds a dataset name instead of a device path, and
// options holds ZFS mount options in place of the normalized ones from the request.
struct LegacyVolume {
    char device[kPathSize];
    char type[64];
    char options[kMountDataSize];
    bool zfs;
};

bool auto_type(const char* fstype) { return fstype == nullptr || std::strcmp(fstype, "auto") == 0; }

// Imports the pool that member belongs to and takes the name the import leaves in pool as the
// dataset to mount. The volume is changed only once that dataset is known to exist, so an error
// leaves zfs clear.
int import_legacy_pool(const char* member, const RequestContext& request, LegacyVolume& volume) {
    bool force = parse_int_clamped(form_value(request, "force"), 0, 0, 1) != 0;
    char pool[256];
    int rc = import_zfs_pools(member, force, pool, sizeof pool);
    if (rc != 0) return rc;
    if (!zfs_dataset_exists(pool)) {
        set_reply_text("no imported zfs dataset %s", pool);
        return ENOENT;
    }
    std::snprintf(volume.device, sizeof volume.device, "%s", pool);
    volume.zfs = true;
    return 0;
}

// A ZFS pool on the export device (or on a member below the given device) is imported; 0 with
// volume.zfs clear when there is none.
int find_legacy_pool(const char* device, const RequestContext& request, LegacyVolume& volume) {
    // A device that does not resolve is no error here: the search for a member still runs, and
    // choose_legacy_volume resolves the device again later and reports the failure itself.
    char resolved[kPathSize];
    if (resolve_export_device(device, nullptr, resolved) == 0) {
        char type[128];
        if (blkid_value(resolved, "TYPE", type, sizeof type) == 0 && std::strcmp(type, "zfs_member") == 0) {
            return import_legacy_pool(resolved, request, volume);
        }
    }
    char member[kPathSize];
    if (find_zfs_member(device, member) == 0) return import_legacy_pool(member, request, volume);
    return 0;
}

// Fills in the volume from the request. The caller must already have put the normalized options in
// volume.options: the ZFS branch overwrites them, the APFS branch hands them to its resolver, and
// other types keep them as they are.
int choose_legacy_volume(const RequestContext& request, LegacyVolume& volume) {
    const char* device = form_value(request, "device");
    const char* fstype = form_text(request, "fstype");
    volume.zfs = false;
    // An explicit "zfs" makes device a dataset name that must already be imported. The pool search
    // below runs only for an automatic type with an empty device or a /dev/ path, so "tank/data"
    // without a type goes straight to the device resolver.
    if (fstype != nullptr && std::strcmp(fstype, "zfs") == 0) {
        if (device == nullptr || !zfs_dataset_exists(device)) {
            set_reply_text("no imported zfs dataset %s", device != nullptr ? device : "");
            return ENOENT;
        }
        std::snprintf(volume.device, sizeof volume.device, "%s", device);
        volume.zfs = true;
    } else if (auto_type(fstype) && (device == nullptr || device[0] == 0 || std::strncmp(device, "/dev/", 5) == 0)) {
        int rc = find_legacy_pool(device != nullptr ? device : "", request, volume);
        if (rc != 0) return rc;
    }
    if (volume.zfs) {
        char mountpoint[kPathSize];
        zfs_mountpoint(volume.device, mountpoint);
        // A dataset whose mountpoint property is not "legacy" is refused by a plain mount unless
        // zfsutil is given, so the option follows the property.
        std::snprintf(volume.options, sizeof volume.options, "%s",
                      std::strcmp(mountpoint, "legacy") == 0 ? "ro" : "ro,zfsutil");
        std::snprintf(volume.type, sizeof volume.type, "zfs");
        return 0;
    }
    int rc = resolve_export_device(device, auto_type(fstype) ? nullptr : fstype, volume.device);
    if (rc != 0) {
        set_reply_text("unable to resolve export device from %s: %s",
                       device != nullptr && device[0] != 0 ? device : "auto", std::strerror(rc));
        return rc;
    }
    if (auto_type(fstype)) {
        char type[128];
        if (blkid_value(volume.device, "TYPE", type, sizeof type) != 0 || is_non_mountable_type(type)) {
            set_reply_text("no mountable filesystem found on %s (type: %s)", volume.device,
                           type[0] != 0 ? type : "none");
            set_reply_reason(qvproto::reason::kNoFileSystem);
            return EMEDIUMTYPE;
        }
        copy_text(volume.type, sizeof volume.type, type);
    } else {
        std::snprintf(volume.type, sizeof volume.type, "%s", fstype);
    }
    // Either NTFS name, in any letter case, is replaced by the type that ntfs_mount_type picks, so
    // a request cannot choose the driver by its spelling.
    if (strcasecmp(volume.type, "ntfs") == 0 || strcasecmp(volume.type, "ntfs3") == 0) {
        std::snprintf(volume.type, sizeof volume.type, "%s", ntfs_mount_type());
    } else if (strcasecmp(volume.type, "apfs") == 0) {
        rc = resolve_apfs_volume(volume.device, volume.options);
        if (rc != 0) return rc;
    }
    return 0;
}

// Takes down the export mounts below target, and below the previous legacy target when that was
// another one, so no old bind mount keeps a volume busy.
int reset_export_mounts(const char* target) {
    // Returns at the first unmount that fails, with the recorded device, target and read-only mark
    // untouched, so a later call can start from the same state.
    LegacyExport& legacy = agent_status.legacy;
    char previous[kPathSize];
    copy_legacy_target(previous);
    int rc;
    {
        // The bind mounts hold export-source busy, so both targets are cleared before it. When the
        // previous target equals the new one, the first step is skipped and the second covers it.
        std::lock_guard guard(export_source_lock);
        rc = previous[0] != 0 && std::strcmp(previous, target) != 0 ? unmount_below(previous) : 0;
        if (rc == 0) rc = unmount_below(target);
        if (rc == 0) rc = unmount_with_retries(kExportSource);
    }
    if (rc != 0) {
        set_reply_text("reset export mounts failed: %s", std::strerror(rc));
        return rc;
    }
    // The mark is lifted only after export-source is unmounted, since the device must not become
    // writable under a mounted volume. The field is set only for a device that was writable before
    // the mount, so one that was already read-only stays that way.
    if (legacy.readonly_marked_device[0] != 0) {
        set_block_read_only(legacy.readonly_marked_device, 0, nullptr);
        legacy.readonly_marked_device[0] = 0;
    }
    std::lock_guard guard(status_text_lock);
    legacy.device[0] = 0;
    legacy.target[0] = 0;
    legacy.fstype[0] = 0;
    legacy.label[0] = 0;
    return 0;
}

// Shows one top-level entry at destination and returns 0 or an errno value. Links are copied and
// not bound, because a bind mount would follow the link; sockets, pipes and device nodes are
// refused with EOPNOTSUPP.
int show_entry(const char* source, const char* destination) {
    errno = 0;
    struct stat st {};
    if (::lstat(source, &st) != 0) return error_or_eio();
    if (S_ISLNK(st.st_mode)) {
        char link[1024];
        ssize_t n = ::readlink(source, link, sizeof link - 1);
        if (n < 0) return error_or_eio();
        link[n] = 0;
        return ::symlink(link, destination) == 0 ? 0 : error_or_eio();
    }
    if (S_ISDIR(st.st_mode)) {
        // A bind mount needs an existing mount point of the same kind, so a folder gets a folder
        // and a file gets an empty file.
        int rc = make_dirs(destination);
        if (rc != 0) return rc;
    } else if (S_ISREG(st.st_mode)) {
        // O_TRUNC is the reason old binds must be gone by now: with one still in place, this open
        // would reach the volume's own file and not the placeholder.
        int fd = ::open(destination, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return error_or_eio();
        ::close(fd);
    } else {
        return EOPNOTSUPP;
    }
    // The bind keeps the mount options of export-source, so the entry is read-only without a
    // remount.
    return ::mount(source, destination, nullptr, MS_BIND, nullptr) == 0 ? 0 : error_or_eio();
}

// Tally of entries that could not be shown. The count covers all of them, but only the first
// reason is kept for the reply; the others go to the log.
struct PopulateResult {
    int skipped = 0;
    char first_failure[512] = "";
};

// 0, or 36 / the open error when the walk could not be done.
int populate_export_root(const char* target, PopulateResult& result) {
    errno = 0;
    DIR* dir = ::opendir(kExportSource);
    if (dir == nullptr) return error_or_eio();
    int rc = 0;
    while (dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        char source[kPathSize];
        char destination[kPathSize];
        // A path that does not fit ends the walk and makes the caller undo the mounts, whereas an
        // entry that fails in show_entry is merely counted and the walk goes on.
        if (join_path(source, kExportSource, entry->d_name) != 0 || join_path(destination, target, entry->d_name) != 0) {
            rc = ENAMETOOLONG;
            break;
        }
        int failed = show_entry(source, destination);
        if (failed == 0) continue;
        // The increment comes after the comparison, so with three failures only the first sees 0
        // and writes its text, and skipped ends at 3.
        if (result.skipped++ == 0) {
            std::snprintf(result.first_failure, sizeof result.first_failure, "%s: %s", entry->d_name,
                          std::strerror(failed));
        }
        log_line("populate: skipping %s: %s\n", source, std::strerror(failed));
    }
    ::closedir(dir);
    return rc;
}

// Must follow reset_export_mounts, because the read-only mark recorded for an earlier device would
// be overwritten here before it was lifted.
int mount_export_source(const LegacyVolume& volume) {
    LegacyExport& legacy = agent_status.legacy;
    legacy.readonly_fallback = 0;
    legacy.journal_skipped = 0;
    if (volume.zfs) return mount_zfs_dataset(volume.device, volume.options, kExportSource);
    ReadOnlyMount mounted;
    int rc = mount_read_only_with_fallbacks(kExportSource, volume.type, volume.device, volume.options, mounted);
    // Copied before rc is checked; a failed mount has already lifted its mark and left this text
    // empty, so nothing stale is recorded.
    std::snprintf(legacy.readonly_marked_device, sizeof legacy.readonly_marked_device, "%s",
                  mounted.readonly_marked_device);
    legacy.journal_skipped = mounted.journal_skipped;
    if (rc != 0) set_mount_failure_text(volume.device, volume.type, rc, mounted.kernel_messages, "");
    return rc;
}

}  // namespace

// Validates the request and picks the volume before touching the current export, so a refused
// request leaves that export in place. From the reset onward the old export is gone, even when the
// new mount then fails.
int mount_legacy_export(RequestContext& request, GuestReply& reply) {
    int rc = 0;
    const char* exposure = exposure_of(request, rc);
    if (rc != 0) return rc;
    LegacyVolume volume{};
    rc = normalize_mount_options(form_value(request, "options"), volume.options);
    if (rc != 0) {
        set_reply_text("invalid mount options: %s", std::strerror(rc));
        return rc;
    }
    const char* target = form_text(request, "target");
    if (target == nullptr) {
        set_reply_text("mount_export requires target");
        return EINVAL;
    }
    if (!allowed_export_target(target)) {
        set_reply_text("mount_export target %s is not allowed", target);
        return EINVAL;
    }
    const char* access = form_value(request, "access");
    // Only "rw" is refused; an absent or different access value goes on to a read-only mount.
    if (access != nullptr && std::strcmp(access, "rw") == 0) {
        set_reply_text("a drive is mounted read-write only through a session");
        return EROFS;
    }
    rc = choose_legacy_volume(request, volume);
    if (rc != 0) return rc;
    for (const char* folder : {target, kExportSource}) {
        rc = make_dirs(folder);
        if (rc != 0) {
            set_reply_text("mkdir %s failed: %s", folder, std::strerror(rc));
            return rc;
        }
    }
    // The NFS server keeps an exported file system busy, so exports are withdrawn before the reset
    // tries to unmount it.
    disable_nfs_exports();
    rc = reset_export_mounts(target);
    if (rc != 0) return rc;
    rc = mount_export_source(volume);
    if (rc != 0) return rc;
    PopulateResult populated;
    rc = populate_export_root(target, populated);
    if (rc != 0) {
        set_reply_text("populate synthetic export root failed: %s", std::strerror(rc));
        // Undoes the partial tree in the same order as the reset: export-source is released only
        // if its binds are gone. The read-only mark stays recorded, and the next reset lifts it.
        std::lock_guard guard(export_source_lock);
        if (unmount_below(target) == 0) unmount_with_retries(kExportSource);
        return rc;
    }
    LegacyExport& legacy = agent_status.legacy;
    char skipped[640] = "";
    if (populated.skipped > 0) {
        std::snprintf(skipped, sizeof skipped, "; %d unreadable top-level entries (%s)", populated.skipped,
                      populated.first_failure);
    }
    set_reply_text("mounted %s (%s) read-only on %s via synthetic export root (%s, %s)%s%s", volume.device,
                   volume.type, target, volume.options[0] != 0 ? volume.options : "defaults", exposure,
                   legacy.journal_skipped != 0 ? "; journal not replayed" : "", skipped);
    {
        // Recorded only after the mount and the walk have succeeded, and under the lock, so
        // another holder of it sees the three texts change together.
        std::lock_guard guard(status_text_lock);
        std::snprintf(legacy.device, sizeof legacy.device, "%s", volume.device);
        std::snprintf(legacy.target, sizeof legacy.target, "%s", target);
        std::snprintf(legacy.fstype, sizeof legacy.fstype, "%s", volume.type);
    }
    // A failed NFS export does not fail the request: the mount stays, and the reply carries the
    // NFS error after the mount text.
    if (std::strcmp(exposure, "nfs") == 0 && enable_legacy_nfs(target, true) != 0) {
        // The NFS error sits in reply_text, the buffer set_reply_text is about to write, so it is
        // copied out before being used as an argument.
        char inner[kReplyTextSize];
        std::memcpy(inner, reply_text, sizeof inner);
        set_reply_text("mounted %s on %s; %s", volume.device, target, inner);
    }
    // The label is looked up without the lock and copied in afterwards, so reading the volume does
    // not hold up others waiting for the status texts.
    char label[256];
    volume_label(volume.device, volume.type, volume.zfs, label);
    {
        std::lock_guard guard(status_text_lock);
        std::memcpy(legacy.label, label, sizeof label);
    }
    return reply_message(reply, "export mounted");
}

}  // namespace vellumd
