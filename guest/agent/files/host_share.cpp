/*
 * Mounts a virtiofs share at the host share's mount point or at one folder directly below it. The
 * request's tag and target, or their defaults, are checked before anything is created; then the
 * folder is made, mount runs if nothing is mounted there yet, and the target is recorded.
 */
#include "guest/agent/files/host_share.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "guest/agent/core/agent.hpp"
#include "guest/agent/core/command_runner.hpp"
#include "guest/agent/core/frames.hpp"
#include "guest/agent/core/mount_table.hpp"
#include "guest/agent/core/run_dir.hpp"
#include "guest/agent/core/status.hpp"
#include "guest/agent/files/handlers.hpp"
#include "guest/agent/files/served_paths.hpp"

namespace vellumd {

bool valid_share_name(const char* name) {
    static const char kAllowed[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.";
    std::size_t n = std::strlen(name);
    // Refusing a leading dot also rules out "." and "..", so a name cannot climb out of its
    // folder.
    if (n == 0 || n > 64 || name[0] == '.') return false;
    return std::strspn(name, kAllowed) == n;
}

namespace {

bool allowed_mount_point(const char* target) {
    std::size_t n = std::strlen(kHostShareMount);
    if (std::strncmp(target, kHostShareMount, n) != 0) return false;
    // A matching prefix is not enough: the next byte must end the text or be a slash before one
    // valid name, so "/a" and "/a/" plus two levels are told apart.
    if (target[n] == 0) return true;
    return target[n] == '/' && valid_share_name(target + n + 1);
}

}  // namespace

int op_mount_host_share(RequestContext& request, GuestReply& reply) {
    const char* tag = form_text(request, "tag");
    const char* target = form_text(request, "target");
    if (tag == nullptr) tag = "host-share";
    if (target == nullptr) target = kHostShareMount;
    // A tag beginning with "-" would reach mount as an option.
    if (!valid_share_name(tag) || tag[0] == '-' || !allowed_mount_point(target)) {
        set_reply_text("host share %s cannot be mounted at %s", tag, target);
        return EINVAL;
    }
    int rc = make_dirs(target);
    if (rc != 0) {
        set_reply_text("mkdir %s failed: %s", target, std::strerror(rc));
        return rc;
    }
    // A repeated request skips the command, so no second mount is stacked on the first, and still
    // succeeds.
    if (!is_mount_point(target)) {
        const char* argv[] = {"mount", "-t", "virtiofs", "--", tag, target, nullptr};
        rc = run_command_reply(argv);
        if (rc != 0) return rc;
    }
    set_host_share_target(target);
    set_reply_text("host share %s mounted at %s", tag, target);
    return reply_path_message(reply, "host share mounted", target);
}

}  // namespace vellumd
