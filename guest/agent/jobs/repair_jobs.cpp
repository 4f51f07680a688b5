// startJob kinds fsck and undo_repair: checking or repairing a file system with its own tool, and
// rolling an NTFS repair back from the undo file it left on the host share.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "guest/agent/core/frames.hpp"
#include "guest/agent/core/run_dir.hpp"
#include "guest/agent/core/sessions.hpp"
#include "guest/agent/devices/block_devices.hpp"
#include "guest/agent/devices/drive_ownership.hpp"
#include "guest/agent/files/host_share.hpp"
#include "guest/agent/jobs/job_kinds.hpp"
#include "guest/agent/jobs/jobs.hpp"
#include "guest/agent/mounts/ntfs_hibernation.hpp"

namespace vellumd {

namespace {

// $1 device, $2 type ("auto" asks blkid), $3 "1" to repair, $4 "1" allows discarding an XFS log,
// $5 the NTFS undo file or empty. The output is the job log, the exit status the job's.
constexpr const char kFsckScript[] = R"SH(dev=$1
fs=$2
repair=$3
zero_log=$4
undo=$5
if [ -z "$fs" ] || [ "$fs" = auto ]; then
  fs=$(blkid -p -o value -s TYPE -- "$dev")
fi
echo "filesystem: $fs"
ntfs_pass() {
  if [ -n "$undo" ]; then
    ntfsmend -y --fix-mft --rebuild-index --recover-orphans --undo-file "$undo" "$@" "$dev"
  else
    ntfsmend -y --fix-mft --rebuild-index --recover-orphans "$@" "$dev"
  fi
}
case "$fs" in
  ntfs|ntfs3)
    if ! command -v ntfsmend >/dev/null 2>&1; then
      if [ "$repair" = 1 ]; then
        echo "ntfsmend is missing: not repaired"
        exit 8
      fi
      ntfsfix -n "$dev"
      exit $?
    fi
    if [ "$repair" != 1 ]; then
      ntfsmend -n --fix-mft --rebuild-index "$dev"
      exit $?
    fi
    ntfs_pass
    rc=$?
    if [ $rc = 1 ]; then
      echo "ntfsmend: second pass"
      ntfs_pass --clear-dirty
      rc=$?
      [ $rc = 1 ] && echo "the volume still needs chkdsk on Windows"
    fi
    exit $rc
    ;;
  ext2|ext3|ext4)
    if [ "$repair" = 1 ]; then
      e2fsck -f -y -- "$dev"
    else
      if dumpe2fs -h -- "$dev" 2>/dev/null | grep '^Filesystem features:' | grep -q needs_recovery; then
        echo "note: needs_recovery: the journal was not replayed; errors below may only be changes still in the journal"
      fi
      e2fsck -f -n -- "$dev"
    fi
    rc=$?
    # 1: errors were corrected.
    [ $rc = 0 ] || [ $rc = 1 ] && exit 0
    exit $rc
    ;;
  xfs)
    if [ "$repair" != 1 ]; then
      xfs_repair -n -- "$dev"
      exit $?
    fi
    dir=/run/kestrelvane/fsck-$$
    mkdir -p "$dir"
    echo "replaying the log: mount and unmount"
    mount -t xfs -- "$dev" "$dir" && umount "$dir"
    rmdir "$dir"
    xfs_repair -- "$dev"
    rc=$?
    if [ $rc = 2 ]; then
      if [ "$zero_log" = 1 ]; then
        echo "discarding the log (zero_log=1)"
        xfs_repair -L -- "$dev"
        rc=$?
      else
        echo "the log could not be replayed: repairing needs it discarded (zero_log=1), losing its latest changes"
      fi
    fi
    exit $rc
    ;;
  btrfs)
    btrfs check --readonly -- "$dev"
    rc=$?
    [ "$repair" = 1 ] && echo "read-only check only: Btrfs is not repaired here"
    exit $rc
    ;;
  f2fs)
    if [ "$repair" = 1 ]; then fsck.f2fs -f -y "$dev"; else fsck.f2fs --dry-run "$dev"; fi
    ;;
  hfsplus)
    if [ "$repair" = 1 ]; then fsck.hfsplus -f -y "$dev"; else fsck.hfsplus -f -n "$dev"; fi
    ;;
  apfs)
    if [ "$repair" = 1 ]; then
      echo "APFS cannot be repaired here: use First Aid on a Mac"
      exit 95
    fi
    apfsck "$dev"
    ;;
  exfat)
    if [ "$repair" = 1 ]; then fsck.exfat -y "$dev"; else fsck.exfat -n "$dev"; fi
    ;;
  *)
    echo "unsupported filesystem: ${fs:-none}"
    exit 95
    ;;
esac
)SH";

// The prefix has to stay the folder name plus a slash. create_undo_file makes kUndoFolder but
// builds the file's relative name from kUndoPrefix, and start_undo_repair_job accepts only names
// that begin with kUndoPrefix.
constexpr const char kUndoFolder[] = "ntfs-undo";
constexpr const char kUndoPrefix[] = "ntfs-undo/";

// The ASCII ranges are spelled out so that the answer does not vary with the locale, as that of
// isalnum could.
bool undo_name_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}

// Refusing "/" and a leading dot keeps the name to a single path component that cannot be "." or
// "..", so joining it to a folder stays inside that folder. Both length bounds are inclusive.
bool plain_name(const char* name, std::size_t minimum, std::size_t maximum) {
    std::size_t n = std::strlen(name);
    if (n < minimum || n > maximum || name[0] == '.') return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (!undo_name_character(name[i])) return false;
    }
    return true;
}

// The value is held to 0..1 with 0 as the default, so a field such as "5" counts as set.
bool flag_of(const RequestContext& request, const char* key) {
    return parse_int_clamped(form_value(request, key), 0, 0, 1) != 0;
}

// Follows the script's own choice: a missing type or "auto" is settled by blkid, an explicit one
// is believed without looking at the disk. If blkid finds no type the answer is false, and the
// NTFS-only steps of start_fsck_job are skipped.
bool is_ntfs(const RequestContext& request, const char* device) {
    const char* fstype = form_text(request, "fstype");
    char found[64] = "";
    if (fstype == nullptr || std::strcmp(fstype, "auto") == 0) {
        if (blkid_value(device, "TYPE", found, sizeof found) != 0) return false;
        fstype = found;
    }
    return strcasecmp(fstype, "ntfs") == 0 || strcasecmp(fstype, "ntfs3") == 0;
}

// "<uuid or ntfs>-<UTC time>.undo".
void default_undo_name(const char* device, char (&name)[kPathSize]) {
    char uuid[128] = "";
    // The UUID comes from the disk and becomes part of a file name, so it has to pass the same
    // character test; otherwise the fixed word "ntfs" takes its place.
    if (blkid_value(device, "UUID", uuid, sizeof uuid) != 0 || !plain_name(uuid, 1, 64)) {
        std::snprintf(uuid, sizeof uuid, "ntfs");
    }
    char stamp[32];
    utc_stamp(stamp);
    std::snprintf(name, sizeof name, "%s-%s.undo", uuid, stamp);
}

// The hibernation probe runs without request_lock; the session's checking flag keeps its other
// requests away meanwhile. 0, or a refusal with reply_text set.
int refuse_windows_held(const RequestContext& request, const char* device) {
    // The reference is taken before the lock is dropped, so the flag is cleared on the same
    // session it was set on, whatever current_session points to by then.
    DriveSession& session = *current_session;
    session.checking = 1;
    request_lock.unlock();
    int state = probe_ntfs_hibernation(device, session.id);
    request_lock.lock();
    session.checking = 0;
    // Other requests may have run while the lock was free, so the device is checked again before
    // the probe's result is used.
    int rc = require_disk_device("repair", device);
    if (rc != 0) return rc;
    // A hibernated volume is refused outright. confirm_windows_closed is consulted only below, for
    // the two less certain states, and cannot override this one.
    if (state == kNtfsHibernated) {
        set_reply_text("hibernated: Windows did not shut down fully (hibernation or Fast Startup) on %s; not repaired",
                       device);
        return EROFS;
    }
    if (!flag_of(request, "confirm_windows_closed") && (state == kNtfsWindowsCache || state == kNtfsUnknown)) {
        // The text begins with the name of the form field that lets the caller go ahead on a
        // second request.
        set_reply_text("confirm_windows_closed: Windows didn't fully close this volume (%s); repair it only once Windows "
                       "was shut down fully",
                       state == kNtfsWindowsCache ? "windows_cache" : "hibernation_unknown");
        return 1;
    }
    return 0;
}

// Creates the empty undo file on the host share: relative and full name, or a refusal.
int create_undo_file(const RequestContext& request, const char* device, const char* share,
                     char (&relative)[kPathSize], char (&full)[kPathSize]) {
    char name[kPathSize];
    const char* asked = form_text(request, "undo_name");
    if (asked != nullptr) {
        std::snprintf(name, sizeof name, "%s", asked);
    } else {
        default_undo_name(device, name);
    }
    // A generated name goes through the same test as a requested one, so both have the form
    // start_undo_repair_job later demands.
    if (!valid_undo_name(name)) {
        set_reply_text("invalid undo_name %s", asked != nullptr ? asked : name);
        return EINVAL;
    }
    char folder[kPathSize];
    int rc = join_path(folder, share, kUndoFolder);
    if (rc == 0) rc = make_dirs(folder);
    if (rc != 0) {
        set_reply_text("mkdir %s failed: %s", folder, std::strerror(rc));
        return rc;
    }
    // A valid name has at most 96 characters, so the precision cuts nothing off; it only bounds
    // the copy.
    std::snprintf(relative, sizeof relative, "%s%.96s", kUndoPrefix, name);
    rc = join_path(full, share, relative);
    if (rc != 0) return rc;
    // O_EXCL makes an existing name fail with EEXIST, so the undo data of an earlier repair is
    // never reused or overwritten. The descriptor is closed at once because the repair tool opens
    // the file by its path; creating it here reserves the name.
    int fd = ::open(full, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        rc = errno != 0 ? errno : EIO;
        set_reply_text("undo file %s: %s", relative, std::strerror(rc));
        return rc;
    }
    ::close(fd);
    return 0;
}

}  // namespace

// Six is the five characters of ".undo" plus at least one more: "a.undo" passes, ".undo" does not.
// The length test has to come first, since name + n - 5 would point before a shorter string.
bool valid_undo_name(const char* name) {
    std::size_t n = std::strlen(name);
    return plain_name(name, 6, 96) && std::strcmp(name + n - 5, ".undo") == 0;
}

// Runs the script above as a job, after the refusals a repair needs. A plain check only has to
// name a disk device; a repair also passes the ownership and read-only tests before anything
// touches the disk.
int start_fsck_job(RequestContext& request, GuestReply& reply) {
    const char* device = form_value(request, "device");
    bool repair = flag_of(request, "repair");
    bool zero_log = flag_of(request, "zero_log");
    int rc = 0;
    if (repair) {
        rc = check_drive_owner("repair", request, device);
        if (rc == 0) rc = refuse_read_only("fsck repair");
    } else {
        rc = require_disk_device("fsck", device);
    }
    if (rc != 0) return rc;

    char relative[kPathSize] = "";
    char full[kPathSize] = "";
    if (repair && is_ntfs(request, device)) {
        // The Windows test comes before the undo file is created, so a refusal here leaves no
        // empty file on the share.
        rc = refuse_windows_held(request, device);
        if (rc != 0) return rc;
        char share[kPathSize];
        bool share_mounted = host_share_mounted(share);
        bool no_undo = flag_of(request, "no_undo");
        // A missing share stops an NTFS repair unless the caller gives up the undo file with
        // no_undo=1. With no_undo=1 no undo file is made even when the share is mounted.
        if (!share_mounted && !no_undo) {
            set_reply_text("no_undo: host share not mounted: the repair could not be undone");
            return ENOTCONN;
        }
        if (share_mounted && !no_undo) {
            rc = create_undo_file(request, device, share, relative, full);
            if (rc != 0) return rc;
        }
    }

    const char* fstype = form_text(request, "fstype");
    // With sh -c the word after the script becomes $0, so "fsck" fills that place and device
    // arrives as $1. The values are passed as arguments and not pasted into the script, so the
    // shell does not parse them as code. An empty full makes the script leave out --undo-file.
    const char* argv[] = {"/bin/sh", "-c", kFsckScript, "fsck", device, fstype != nullptr ? fstype : "auto",
                          repair ? "1" : "0", zero_log ? "1" : "0", full, nullptr};
    rc = spawn_job("fsck", device, argv, nullptr, nullptr, nullptr, 0);
    if (rc != 0) {
        // Without a job nothing will fill the undo file, so the empty one made above is removed.
        // Once the job has started, the file stays.
        if (full[0] != 0) ::unlink(full);
        return rc;
    }
    record_job_device(device);
    SessionJob& job = current_job();
    job.repair = repair ? 1 : 0;
    if (repair) {
        // An empty relative means that no undo file was made, which is also the case for a repair
        // of any file system other than NTFS. The name is stored relative to the share, the form
        // undo_repair takes as undo_file.
        job.undo_state = relative[0] != 0 ? 1 : 0;
        std::snprintf(job.undo_file, sizeof job.undo_file, "%s", relative);
    }
    set_reply_text("%s started on %s%s", repair ? "repair" : "check", device,
                   repair && relative[0] == 0 ? " (not undoable)" : "");
    return reply_job_started(reply);
}

// Runs ntfsmend directly, without a shell, to write the saved state back to the device. It writes
// to the disk, so it passes the same ownership and read-only tests as a repair.
int start_undo_repair_job(RequestContext& request, GuestReply& reply) {
    const char* device = form_value(request, "device");
    const char* undo_file = form_text(request, "undo_file");
    bool force = flag_of(request, "force");
    int rc = check_drive_owner("undo_repair", request, device);
    if (rc == 0) rc = refuse_read_only("undo_repair");
    if (rc != 0) return rc;
    char share[kPathSize];
    if (!host_share_mounted(share)) {
        set_reply_text("host share not mounted: the undo file cannot be read");
        return ENOTCONN;
    }
    std::size_t prefix = std::strlen(kUndoPrefix);
    // The prefix is compared first, so undo_file + prefix points inside the string. The rest must
    // be a single valid name, which leaves no room for further folders.
    if (undo_file == nullptr || std::strncmp(undo_file, kUndoPrefix, prefix) != 0 ||
        !valid_undo_name(undo_file + prefix)) {
        set_reply_text("undo_file must be ntfs-undo/<name>.undo");
        return EINVAL;
    }
    char full[kPathSize];
    rc = join_path(full, share, undo_file);
    if (rc != 0) return rc;
    struct stat st {};
    // lstat does not follow a symbolic link, so a link fails the regular-file test even when its
    // target is a regular file.
    if (::lstat(full, &st) != 0 || !S_ISREG(st.st_mode)) {
        set_reply_text("no undo file %s", undo_file);
        return ENOENT;
    }
    // Six slots are exactly enough: with --force there are five words and the closing null at
    // argv[5]. Another option needs a larger array.
    const char* argv[6];
    int n = 0;
    argv[n++] = "ntfsmend";
    argv[n++] = "--undo";
    argv[n++] = full;
    if (force) argv[n++] = "--force";
    argv[n++] = device;
    argv[n] = nullptr;
    rc = spawn_job("undo_repair", device, argv, nullptr, nullptr, nullptr, 0);
    if (rc != 0) return rc;
    record_job_device(device);
    current_job().repair = 1;
    set_reply_text("rolling back the repair of %s from %s", device, undo_file);
    return reply_job_started(reply);
}

}  // namespace vellumd
