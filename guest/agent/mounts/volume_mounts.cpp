/*
 * Answers mount requests by handing them to the session form or the legacy form, and supplies the
 * checks and texts around a mount: which types to refuse, which exposure was asked for, what a
 * volume is called and how a failure is worded. ZFS datasets are mounted and queried through the
 * command line tools, with the tool's status passed back or turned into an empty text.
 */
#include "guest/agent/mounts/volume_mounts.hpp"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "guest/agent/core/command_runner.hpp"
#include "guest/agent/devices/block_devices.hpp"
#include "guest/agent/mounts/mount_options.hpp"
#include "guest/agent/storage/apfs_volumes.hpp"

namespace vellumd {

namespace {

constexpr const char* kNonMountableTypes[] = {"linux_raid_member", "LVM2_member", "crypto_LUKS",     "swap",
                                              "BitLocker",         "zfs_member",  "isw_raid_member", "ddf_raid_member"};

}  // namespace

bool is_non_mountable_type(const char* type) {
    for (const char* entry : kNonMountableTypes) {
        // The comparison is exact and respects case, so the type must be spelled as it is in the
        // table.
        if (std::strcmp(entry, type) == 0) return true;
    }
    return false;
}

// rc is written on each path, so the caller need not preset it; nullptr comes back together with
// EINVAL.
const char* exposure_of(const RequestContext& request, int& rc) {
    rc = 0;
    const char* exposure = form_text(request, "exposure");
    if (exposure == nullptr) return "preview";
    if (std::strcmp(exposure, "preview") == 0 || std::strcmp(exposure, "nfs") == 0) return exposure;
    set_reply_text("unsupported exposure %s", exposure);
    rc = EINVAL;
    return nullptr;
}

// The tool's text is passed on apart from the trimming, so a dataset without a fixed path can
// yield words such as none or legacy.
void zfs_mountpoint(const char* dataset, char (&out)[kPathSize]) {
    const char* argv[] = {"zfs", "get", "-H", "-o", "value", "mountpoint", dataset, nullptr};
    if (run_command(argv, nullptr, 0, 0, out, sizeof out) != 0) out[0] = 0;
    trim_leading_space(out);
    trim_trailing_space(out);
}

void volume_label(const char* device, const char* type, bool zfs, char (&out)[256]) {
    out[0] = 0;
    if (zfs) {
        // The dataset tank/data gets the label data; a pool's root dataset such as tank has no
        // slash and keeps its whole name.
        const char* slash = std::strrchr(device, '/');
        std::snprintf(out, sizeof out, "%s", slash != nullptr ? slash + 1 : device);
        return;
    }
    if (blkid_value(device, "LABEL", out, sizeof out) != 0) out[0] = 0;
    if (out[0] == 0 && strcasecmp(type, "apfs") == 0) apfs_label_name(device, out);
}

void set_mount_failure_text(const char* device, const char* type, int rc, const char* read_only_messages,
                            const char* other_messages) {
    // Messages from the read-only attempts win when there are any. With no messages at all the
    // text ends after the error, without a dangling colon.
    const char* messages = read_only_messages != nullptr && read_only_messages[0] != 0 ? read_only_messages
                                                                                       : other_messages;
    bool have = messages != nullptr && messages[0] != 0;
    set_reply_text("mount %s (%s) failed: %s%s%s", device, type, std::strerror(rc), have ? ": " : "",
                   have ? messages : "");
}

int mount_zfs_dataset(const char* dataset, const char* options, const char* target) {
    // The 8 extra bytes hold "nodev," and the terminator. Options of "ro" become "nodev,ro"; null
    // or empty options leave plain "nodev", so device nodes on the dataset stay unusable.
    char with_nodev[kMountDataSize + 8];
    std::snprintf(with_nodev, sizeof with_nodev, "nodev%s%s", options != nullptr && options[0] != 0 ? "," : "",
                  options != nullptr ? options : "");
    const char* argv[] = {"mount", "-t", "zfs", "-o", with_nodev, dataset, target, nullptr};
    return run_command_reply(argv);
}

int op_mount_export(RequestContext& request, GuestReply& reply) {
    if (current_session != nullptr) return mount_session_volume(request, reply);
    return mount_legacy_export(request, reply);
}

}  // namespace vellumd
