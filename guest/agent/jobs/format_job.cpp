// startJob kind mkfs: a new file system (optionally on a fresh one-partition table), after copying
// the device's head and tail to the host share.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "guest/agent/core/frames.hpp"
#include "guest/agent/core/mount_table.hpp"
#include "guest/agent/core/run_dir.hpp"
#include "guest/agent/core/sessions.hpp"
#include "guest/agent/devices/block_devices.hpp"
#include "guest/agent/devices/drive_ownership.hpp"
#include "guest/agent/files/host_share.hpp"
#include "guest/agent/jobs/job_kinds.hpp"
#include "guest/agent/jobs/jobs.hpp"

namespace vellumd {

namespace {

// Equals 8192 sectors of 512 bytes, the count the script's tail copy uses; the two must change
// together.
constexpr long long kTailBackupBytes = 4LL << 20;

// $1 device, $2 type, $3 label, $4 scheme, $5/$6 head and tail backup paths (or empty),
// $7 head MiB, $8 tail start sector. Stops at the first failing command.
constexpr const char kFormatScript[] = R"SH(dev=$1
fs=$2
label=$3
scheme=$4
target=$dev
node=
trap '[ -n "$node" ] && rm -f "$node"' EXIT
if [ -n "$5" ]; then
  echo "saving the first $7 MiB and the last 4 MiB of $dev"
  dd if="$dev" of="$5" bs=1M count="$7" conv=fsync 2>/dev/null || exit $?
  dd if="$dev" of="$6" bs=512 skip="$8" count=8192 conv=fsync 2>/dev/null || exit $?
fi
if [ "$scheme" != none ]; then
  case $fs in
    ntfs|exfat) gpt=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7 mbr=7 ;;
    hfsplus) gpt=48465300-0000-11AA-AA11-00306543ECAC mbr=af ;;
    apfs) gpt=7C3457EF-0000-11AA-AA11-00306543ECAC mbr=af ;;
    *) gpt=0FC63DAF-8483-4772-8E79-3D69D8477DE4 mbr=83 ;;
  esac
  if [ "$scheme" = gpt ]; then table="label: gpt
,,$gpt"; else table="label: dos
,,$mbr"; fi
  printf '%s\n' "$table" | sfdisk --wipe always --wipe-partitions always "$dev" || exit $?
  blockdev --rereadpt "$dev"
  case $dev in *[0-9]) target=${dev}p1 ;; *) target=${dev}1 ;; esac
  tries=0
  while [ ! -b "$target" ] && [ $tries -lt 50 ]; do sleep 0.1; tries=$((tries + 1)); done
fi
echo "formatting $target as $fs"
size=$(blockdev --getsize64 "$target") || exit $?
mib=$((size / 1048576))
dd if=/dev/zero of="$target" bs=1M count=4 conv=fsync 2>/dev/null || exit $?
if [ $mib -gt 8 ]; then
  # The true last 4 MiB, also when the size is not a whole number of MiB.
  dd if=/dev/zero of="$target" bs=512 seek=$((size / 512 - 8192)) count=8192 conv=fsync 2>/dev/null || exit $?
fi
case $fs in
  ntfs) mkntfs -Q -F -L "$label" "$target" ;;
  ext4) mkfs.ext4 -F -m 0 -L "$label" "$target" ;;
  xfs) mkfs.xfs -f -L "$label" "$target" ;;
  f2fs) mkfs.f2fs -f -l "$label" "$target" ;;
  btrfs) mkfs.btrfs -f -L "$label" "$target" ;;
  exfat) LC_ALL=C.UTF-8 mkfs.exfat -L "$label" "$target" ;;
  hfsplus) mkfs.hfsplus -v "$label" "$target" ;;
  apfs) mkapfs -L "$label" "$target" ;;
  zfs)
    grep -q '^zfs ' /proc/modules || modprobe zfs zfs_arc_max=268435456 || exit $?
    numbers=$(cat "/sys/class/block/${target##*/}/dev") || exit $?
    node=/dev/kestrelvane-zfs-new-$$
    mknod "$node" b "${numbers%%:*}" "${numbers##*:}" || exit $?
    zpool create -f -o ashift=12 -o cachefile=none -O compression=lz4 -O atime=off -O xattr=sa \
      -O mountpoint=legacy "$label" "$node" || exit $?
    zpool export "$label"
    ;;
esac
rc=$?
[ $rc = 0 ] || exit $rc
sync
echo "device: $target"
)SH";

struct FormatType {
    const char* name;
    std::size_t label_limit;
};
// Each name needs a branch in the script's last case statement. A name without one would match
// nothing, leave status 0 and be reported as formatted.
constexpr FormatType kFormatTypes[] = {{"xfs", 12},   {"ext4", 16},  {"exfat", 33},   {"ntfs", 32}, {"f2fs", 32},
                                       {"btrfs", 32}, {"zfs", 32},   {"hfsplus", 32}, {"apfs", 32}};

// For zfs the label becomes the pool name given to zpool create, so it must begin with a letter
// and keep to a narrow character set.
bool valid_pool_name(const char* name) {
    std::size_t n = std::strlen(name);
    bool letter = (name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z');
    if (n == 0 || n > 200 || !letter) return false;
    for (std::size_t i = 1; i < n; ++i) {
        char c = name[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '.' || c == ':' || c == '_';
        if (!ok) return false;
    }
    // These are compared as prefixes, so "mirror1" and "logs" are refused along with the bare
    // words.
    for (const char* reserved : {"mirror", "raidz", "draid", "spare", "log"}) {
        if (std::strncmp(name, reserved, std::strlen(reserved)) == 0) return false;
    }
    // Refuses "c0" or "c1pool" but accepts "cat". For the one-letter name "c", name[1] is the
    // terminator, so the read stays in bounds.
    return !(name[0] == 'c' && name[1] >= '0' && name[1] <= '9');
}

}  // namespace

// Checks the request, prepares the backup folder and hands the destructive work to a shell child.
// This function writes nothing to the device itself, so a refusal before the spawn leaves its
// contents as they were.
int start_format_job(RequestContext& request, GuestReply& reply) {
    const char* device = form_value(request, "device");
    int rc = check_drive_owner("format", request, device);
    if (rc == 0) rc = refuse_read_only("format");
    if (rc != 0) return rc;
    const char* fstype = form_text(request, "fstype");
    const FormatType* type = nullptr;
    for (const FormatType& t : kFormatTypes) {
        if (fstype != nullptr && std::strcmp(fstype, t.name) == 0) type = &t;
    }
    if (type == nullptr) {
        set_reply_text("unsupported format type %s", fstype != nullptr ? fstype : "(none)");
        return EINVAL;
    }
    const char* label = form_value(request, "label");
    // The limit depends on the type, so the type has to be settled first.
    if (label == nullptr || !valid_volume_label(label, type->label_limit)) {
        set_reply_text("invalid volume label (1-%zu characters)", type->label_limit);
        return EINVAL;
    }
    if (std::strcmp(type->name, "zfs") == 0 && !valid_pool_name(label)) {
        set_reply_text("invalid ZFS pool name %s", label);
        return EINVAL;
    }
    const char* scheme = form_text(request, "scheme");
    // With "none" the file system goes straight onto the given device and no partition table is
    // written.
    if (scheme == nullptr) scheme = "none";
    bool none = std::strcmp(scheme, "none") == 0;
    if (!none && std::strcmp(scheme, "gpt") != 0 && std::strcmp(scheme, "mbr") != 0) {
        set_reply_text("unsupported partition scheme %s", scheme);
        return EINVAL;
    }
    char name[kPathSize];
    base_name(device, name);
    // The script derives the new partition's name from the disk's, /dev/sdb giving /dev/sdb1 and
    // /dev/nvme0n1 giving /dev/nvme0n1p1, which works only from a whole disk.
    if (!none && is_partition(name)) {
        set_reply_text("repartitioning requires a whole disk");
        return EINVAL;
    }

    char share[kPathSize];
    // Without a mounted share the backup paths stay empty, and the script then skips the copies
    // and formats anyway.
    bool share_mounted = host_share_mounted(share);
    char head_name[kPathSize] = "";
    char tail_name[kPathSize] = "";
    char head_path[kPathSize] = "";
    char tail_path[kPathSize] = "";
    long long tail_offset = 0;
    const char* head_mib = "0";
    if (share_mounted) {
        long long size = 0;
        device_byte_size(device, size);
        // Rounded down to a whole sector because the script's dd skips in units of 512 bytes. A 1
        // GiB device gives 1073741824 - 4194304 = 1069547520, which is sector 2088960. A device of
        // 4 MiB or less keeps offset 0.
        if (size > kTailBackupBytes) tail_offset = (size - kTailBackupBytes) / 512 * 512;
        char stamp[32];
        utc_stamp(stamp);
        // Head and tail use one stamp, taken once, so the two files of a backup can be matched by
        // name.
        std::snprintf(head_name, sizeof head_name, "format-backup/%.64s-%s-head.bin", name, stamp);
        std::snprintf(tail_name, sizeof tail_name, "format-backup/%.64s-%s-tail.bin", name, stamp);
        if (join_path(head_path, share, head_name) != 0 || join_path(tail_path, share, tail_name) != 0) {
            return ENAMETOOLONG;
        }
        char folder[kPathSize];
        rc = join_path(folder, share, "format-backup");
        // The folder must exist before the child starts, since dd creates the file but not its
        // directory.
        if (rc == 0) rc = make_dirs(folder);
        if (rc != 0) {
            set_reply_text("mkdir %s failed: %s", folder, std::strerror(rc));
            return rc;
        }
        // Without a table, the script zeroes the first 4 MiB of the device. With one, the
        // partition normally starts at 1 MiB and its first 4 MiB are zeroed, reaching 5 MiB into
        // the disk, so 8 MiB are saved.
        head_mib = none ? "4" : "8";
    }
    char tail_sector[32];
    std::snprintf(tail_sector, sizeof tail_sector, "%lld", tail_offset / 512);
    // The word after the script becomes $0, so the device is $1. Values travel as positional
    // parameters and are never pasted into the script text, so a label with spaces or quotes stays
    // one argument.
    const char* argv[] = {"/bin/sh", "-c",     kFormatScript, "mkfs",   device,      type->name,
                          label,     scheme,   head_path,     tail_path, head_mib,   tail_sector, nullptr};
    rc = spawn_job("mkfs", device, argv, nullptr, nullptr, nullptr, 0);
    if (rc != 0) return rc;
    SessionJob& job = current_job();
    // The slot's device and backup fields are filled only after a successful start; a failed spawn
    // returns before reaching them.
    record_job_device(device);
    std::snprintf(job.backup_head, sizeof job.backup_head, "%s", head_name);
    std::snprintf(job.backup_tail, sizeof job.backup_tail, "%s", tail_name);
    // Kept in bytes, while the script was given sectors. The recorded names are relative to the
    // share, and empty names with offset 0 mean that no backup was requested.
    job.backup_tail_offset = head_name[0] != 0 ? tail_offset : 0;
    set_reply_text("formatting %s as %s", device, type->name);
    return reply_job_started(reply);
}

}  // namespace vellumd
