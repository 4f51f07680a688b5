// startJob: the kind dispatch, and the kinds relabel, btrfs_check and btrfs_restore.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "guest/agent/core/frames.hpp"
#include "guest/agent/core/run_dir.hpp"
#include "guest/agent/core/sessions.hpp"
#include "guest/agent/core/status.hpp"
#include "guest/agent/devices/block_devices.hpp"
#include "guest/agent/devices/drive_ownership.hpp"
#include "guest/agent/files/host_share.hpp"
#include "guest/agent/jobs/job_kinds.hpp"
#include "guest/agent/jobs/jobs.hpp"

namespace vellumd {

namespace {

// $1 device, $2 file-system type ("auto" asks blkid), $3 label. The label reaches each tool as data,
// never as an option, and is read back: a tool that wrote nothing may still exit 0.
constexpr const char kRelabelScript[] = R"SH(dev=$1
fs=$2
label=$3
if [ -z "$fs" ] || [ "$fs" = auto ]; then
  fs=$(blkid -p -o value -s TYPE -- "$dev")
fi
echo "renaming $fs on $dev"
case "$fs" in
  ext2|ext3|ext4) e2label "$dev" "$label" ;;
  # xfs_db itself, not the xfs_admin script, which evals the label; its label command reads "--" as
  # "clear the label".
  xfs)
    case "$label" in
      --) echo "invalid volume label (1-12 characters)"; exit 22 ;;
    esac
    xfs_db -x -p xfs_admin -c "label $label" -- "$dev" ;;
  btrfs) btrfs filesystem label -- "$dev" "$label" ;;
  f2fs) f2fslabel -- "$dev" "$label" ;;
  # exfatlabel takes the device from its first argument, "--" included; option parsing stops there.
  exfat) POSIXLY_CORRECT=1 LC_ALL=C.UTF-8 exfatlabel "$dev" "$label" ;;
  # ntfslabel reads every word that begins with "-" as an option, "--" and the words after it too.
  ntfs|ntfs3)
    case "$label" in
      -*) echo "invalid volume label (1-32 characters)"; exit 22 ;;
    esac
    ntfslabel "$dev" "$label" ;;
  *) echo "renaming ${fs:-none} is not supported"; exit 95 ;;
esac
rc=$?
sync
if [ $rc -eq 0 ]; then
  # blkid drops trailing blanks from every label it reads.
  want=$label
  while [ "${want% }" != "$want" ]; do want=${want% }; done
  got=$(blkid -p -o value -s LABEL -- "$dev")
  if [ "$got" != "$want" ]; then
    echo "the label reads back as \"$got\""
    rc=1
  fi
fi
exit $rc
)SH";

// Labels a tool cannot take as data (the script refuses them too when it finds the type itself):
// ntfslabel reads every word that begins with "-" as an option, xfs_db's label command "--" as
// "clear the label".
bool label_reads_as_option(const char* fstype, const char* label) {
    // Without a type from the request nothing can be decided here; the script repeats the test
    // once blkid has named the type.
    if (fstype == nullptr) return false;
    if (std::strcmp(fstype, "ntfs") == 0 || std::strcmp(fstype, "ntfs3") == 0) return label[0] == '-';
    return std::strcmp(fstype, "xfs") == 0 && std::strcmp(label, "--") == 0;
}

// Accepts a non-empty run of ASCII digits; the value's size is not checked, and the empty string
// is refused.
bool all_digits(const char* text) {
    if (*text == 0) return false;
    for (; *text != 0; ++text) {
        if (*text < '0' || *text > '9') return false;
    }
    return true;
}

// Gives the maximum passed to valid_volume_label and quoted in the error text. A missing type,
// "auto" and every type not named here get 32, so a label accepted under that general limit can
// still be refused later by the tool for the detected type.
std::size_t label_limit(const char* fstype) {
    if (fstype == nullptr) return 32;
    if (std::strcmp(fstype, "xfs") == 0) return 12;
    if (std::strcmp(fstype, "ext2") == 0 || std::strcmp(fstype, "ext3") == 0 || std::strcmp(fstype, "ext4") == 0) {
        return 16;
    }
    if (std::strcmp(fstype, "exfat") == 0) return 33;
    return 32;
}

using KindHandler = int (*)(RequestContext&, GuestReply&);
// One row of the dispatch table: the value of the request's kind key and the function that checks
// the request and starts that job.
struct JobKind {
    const char* name;
    KindHandler start;
};

// In the order the kinds are tried.
constexpr JobKind kJobKinds[] = {
    {"btrfs_restore", start_btrfs_restore_job},
    {"recover", start_recover_job},
    {"ddrescue", start_ddrescue_job},
    {"btrfs_check", start_btrfs_check_job},
    {"signature_scan", start_signature_scan_job},
    {"mkfs", start_format_job},
    {"relabel", start_relabel_job},
    {"fsck", start_fsck_job},
    {"undo_repair", start_undo_repair_job},
};

}  // namespace

int op_start_job(RequestContext& request, GuestReply& reply) {
    const char* kind = form_text(request, "kind");
    if (kind == nullptr) {
        set_reply_text("start_job requires kind");
        return EINVAL;
    }
    for (const JobKind& entry : kJobKinds) {
        if (std::strcmp(kind, entry.name) == 0) return entry.start(request, reply);
    }
    set_reply_text("unsupported job kind %s", kind);
    return EINVAL;
}

// Checks drive ownership and the read-only state before it looks at the label, then runs
// kRelabelScript as the job. The reply only says that the rename has started; its outcome,
// including the read-back comparison, shows up in the job's exit code and log.
int start_relabel_job(RequestContext& request, GuestReply& reply) {
    const char* device = form_value(request, "device");
    int rc = check_drive_owner("relabel", request, device);
    if (rc != 0) return rc;
    rc = refuse_read_only("rename");
    if (rc != 0) return rc;
    const char* fstype = form_text(request, "fstype");
    std::size_t limit = label_limit(fstype);
    const char* label = form_value(request, "label");
    // With fstype "xfs" a 13-character label exceeds the limit of 12, and "--" is refused although
    // its length fits.
    if (label == nullptr || !valid_volume_label(label, limit) || label_reads_as_option(fstype, label)) {
        set_reply_text("invalid volume label (1-%zu characters)", limit);
        return EINVAL;
    }
    // After -c and the script, sh takes the next word as $0, so "relabel" fills that place and
    // device, type and label become $1, $2 and $3. Passing them as arguments keeps their text from
    // being parsed as shell code.
    const char* argv[] = {"/bin/sh", "-c", kRelabelScript, "relabel", device, fstype != nullptr ? fstype : "auto",
                          label, nullptr};
    rc = spawn_job("relabel", device, argv, nullptr, nullptr, nullptr, 0);
    if (rc != 0) return rc;
    // Recorded so mounts and detaches see the disk busy while it is renamed.
    record_job_device(device);
    set_reply_text("renaming %s", device);
    return reply_message(reply, "job started");
}

// Builds a btrfs check command line that is always --readonly, adding the optional switches only
// when the request carries them.
int start_btrfs_check_job(RequestContext& request, GuestReply& reply) {
    const char* device = form_value(request, "device");
    if (!is_block_device(device)) {
        set_reply_text("btrfs_check requires a block device");
        return EINVAL;
    }
    const char* mirror = form_text(request, "super_mirror");
    const char* tree_root = form_text(request, "tree_root");
    // One character from 0 to 2: "1" passes, while "3" and "01" are refused. An absent value is
    // fine and leaves the option out.
    bool mirror_ok = mirror == nullptr || (std::strlen(mirror) == 1 && mirror[0] >= '0' && mirror[0] <= '2');
    if (!mirror_ok || (tree_root != nullptr && !all_digits(tree_root))) {
        set_reply_text("invalid btrfs_check parameters");
        return EINVAL;
    }
    // At most ten words are filled in: three fixed, two for --super, two for --tree-root, one for
    // the checksum flag, then "--" and the device. The null terminator makes eleven, so a further
    // option with a value needs a larger array.
    const char* argv[12];
    int n = 0;
    argv[n++] = "btrfs";
    argv[n++] = "check";
    argv[n++] = "--readonly";
    if (mirror != nullptr) {
        argv[n++] = "--super";
        argv[n++] = mirror;
    }
    if (tree_root != nullptr) {
        argv[n++] = "--tree-root";
        argv[n++] = tree_root;
    }
    if (form_flag(request, "check_data_csum", false)) argv[n++] = "--check-data-csum";
    // Ends option parsing, so the device is taken as an operand whatever it begins with.
    argv[n++] = "--";
    argv[n++] = device;
    argv[n] = nullptr;
    int rc = spawn_job("btrfs_check", device, argv, nullptr, nullptr, nullptr, 0);
    if (rc != 0) return rc;
    // Has to follow spawn_job, which clears the slot's record, the device included, when it sets
    // up the new job.
    record_job_device(device);
    set_reply_text("btrfs check --readonly started on %s", device);
    return reply_message(reply, "job started");
}

// Copies files out of a btrfs device into a directory on the host share. The destination is
// checked against the share before any directory is made, so a refused path leaves nothing behind.
int start_btrfs_restore_job(RequestContext& request, GuestReply& reply) {
    const char* device = form_value(request, "device");
    const char* destination = form_text(request, "destination");
    if (!is_block_device(device) || destination == nullptr) {
        set_reply_text("btrfs_restore requires a block device and destination");
        return EINVAL;
    }
    if (!path_in_host_share(destination)) {
        set_reply_text("destination %s must be inside the mounted host share", destination);
        return EACCES;
    }
    int rc = make_dirs_in_host_share(destination);
    if (rc != 0) {
        set_reply_text("mkdir %s failed: %s", destination, std::strerror(rc));
        return rc;
    }
    // Room for the longest command: four fixed words, four flags, four options with a value each,
    // then "--", device, destination and the null, which is 20 of 24 slots.
    const char* argv[24];
    int n = 0;
    for (const char* word : {"btrfs", "restore", "-i", "-v"}) argv[n++] = word;
    if (form_flag(request, "snapshots", false)) argv[n++] = "-s";
    // Extended attributes and metadata are restored unless the request turns them off, whereas
    // snapshots and dry run must be asked for.
    if (form_flag(request, "xattr", true)) argv[n++] = "-x";
    if (form_flag(request, "metadata", true)) argv[n++] = "-m";
    if (form_flag(request, "dry_run", false)) argv[n++] = "-D";
    // Pairs of request key and btrfs option. Each value becomes an argv word of its own, with no
    // shell in between, so spaces or quotes in a path regex need no escaping.
    const char* const kValueOptions[][2] = {
        {"super_mirror", "-u"}, {"tree_root", "-t"}, {"root_id", "-r"}, {"path_regex", "--path-regex"}};
    for (const auto& option : kValueOptions) {
        const char* value = form_text(request, option[0]);
        if (value == nullptr) continue;
        argv[n++] = option[1];
        argv[n++] = value;
    }
    argv[n++] = "--";
    argv[n++] = device;
    argv[n++] = destination;
    argv[n] = nullptr;
    // The job's detail is the destination here, not the device as in the other two kinds of this
    // file; the device is stored separately by record_job_device.
    rc = spawn_job("btrfs_restore", destination, argv, nullptr, nullptr, nullptr, 0);
    if (rc != 0) return rc;
    record_job_device(device);
    set_reply_text("btrfs restore started from %s into %s", device, destination);
    return reply_message(reply, "job started");
}

}  // namespace vellumd
