/*
 * Starts and stops NFS exports, and turns a mounted drive read-only or read-write while it is in
 * use. op_export_control hands a request to the current session's actions if there is a session,
 * and otherwise to the legacy export, which knows only start and stop. The session's flags are the
 * shared state: write_exports takes no arguments, so a flag has to be set before the call and put
 * back if the change fails. Handlers return 0 with a reply body or an errno value, mostly with its
 * text in reply_text. op_nfs_mount_ports works apart from the exports.
 */
#include "guest/agent/mounts/export_control.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "guest/agent/core/frames.hpp"
#include "guest/agent/core/mount_table.hpp"
#include "guest/agent/core/run_dir.hpp"
#include "guest/agent/core/sessions.hpp"
#include "guest/agent/core/status.hpp"
#include "guest/agent/mounts/export_names.hpp"
#include "guest/agent/mounts/mount_options.hpp"
#include "guest/agent/mounts/nfs_exports.hpp"
#include "qvproto/guest_replies.hpp"

namespace vellumd {

namespace reply_head = qvproto::reply_head;

namespace {

// With the pause of 250 ms after each busy attempt, 20 attempts give nfsd about 5 seconds to let
// go.
constexpr int kRemountAttempts = 20;


// The named link to the mount root; the mount root itself when the name is not usable.
void link_export_name(const DriveSession& session, const char* name, char (&named)[kPathSize]) {
    // The mount root is filled in first, so each early return below leaves a path that can be
    // used.
    std::snprintf(named, sizeof named, "%s", session.mount_root);
    if (name == nullptr || !valid_export_name(name)) return;
    char folder[kPathSize];
    std::snprintf(folder, sizeof folder, "%s%s", kNamedLinkRoot, session.id);
    char link[kPathSize];
    if (join_path(link, folder, name) != 0) return;
    int rc = make_dirs(folder);
    // The fallback to EIO keeps rc from being 0 after a failed symlink, which would report a link
    // that does not exist.
    if (rc == 0 && ::symlink(session.mount_root, link) != 0) rc = errno != 0 ? errno : EIO;
    // A failed link is only logged: the export is already enabled and can be reached by the mount
    // root.
    if (rc != 0) {
        log_line("naming %s as %s failed: %s\n", session.mount_root, link, std::strerror(rc));
        return;
    }
    std::snprintf(named, sizeof named, "%s", link);
}

int start_session_export(const RequestContext& request, GuestReply& reply, DriveSession& session) {
    // Starts as read-only, so the export becomes writable only if parse_access says so.
    int read_only = 1;
    int rc = parse_access(form_value(request, "access"), read_only);
    if (rc == 0) rc = enable_session_nfs(session, read_only != 0);
    if (rc != 0) return rc;
    // Old links go only once the export is enabled, and before the new one is made: a new name
    // leaves no stale link behind, and the same name does not fail because it exists.
    remove_named_links(session);
    char named[kPathSize];
    link_export_name(session, form_value(request, "name"), named);
    ReplyBuffer buffer;
    bool first = true;
    bool ok = append_pair(buffer, first, reply_head::message, "nfs export enabled") &&
              append_pair(buffer, first, "nfs_named_path", named) && handle_status(buffer) == 0;
    return take_reply_body(reply, buffer, ok);
}

// Remounts the session read-only; EBUSY asks nfsd to let go and tries again.
int remount_read_only(const DriveSession& session) {
    // Writes dirty data out before the lock is taken, so the remount has less left to flush. A
    // failed open only skips this step.
    int fd = ::open(session.mount_root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::syncfs(fd);
        ::close(fd);
    }
    // Held over all attempts and their pauses, so another user of export_source_lock may wait for
    // some seconds.
    std::lock_guard guard(export_source_lock);
    int rc = 0;
    for (int attempt = 0; attempt < kRemountAttempts; ++attempt) {
        rc = remount_session(session, MS_RDONLY);
        // Success and errors other than EBUSY end the loop at once; if the last attempt is still
        // busy, EBUSY is returned.
        if (rc != EBUSY) break;
        unlock_nfsd_filesystem(session.mount_root);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return rc;
}

// The export turns read-only before the mount does, so that NFS clients stop writing and nfsd can
// release the file system. If the remount then fails, the export is made writable again, but only
// if this call had changed it.
int session_read_only(GuestReply& reply, DriveSession& session) {
    if (session.mounted == 0) {
        set_reply_text("no mounted drive");
        return ENOENT;
    }
    bool export_changed = false;
    if (session.nfs_exported != 0 && session.nfs_readonly == 0) {
        session.nfs_readonly = 1;
        int rc = write_exports();
        if (rc != 0) {
            session.nfs_readonly = 0;
            // Writing the exports again may replace reply_text, so the text of the first failure
            // is saved and put back for the caller.
            char message[kReplyTextSize];
            std::memcpy(message, reply_text, sizeof message);
            write_exports();
            std::memcpy(reply_text, message, sizeof message);
            return rc;
        }
        export_changed = true;
        unlock_nfsd_filesystem(session.mount_root);
    }
    // A drive that is read-only already, for instance through the fallback, needs no remount.
    if (!mounted_read_only(session.mount_root)) {
        int rc = remount_read_only(session);
        // A remount that left the superblock writable has not made the drive read-only.
        if (rc == 0 && !mounted_read_only(session.mount_root)) rc = EBUSY;
        if (rc != 0) {
            const char* addition = "";
            if (export_changed) {
                session.nfs_readonly = 0;
                write_exports();
                addition = " (the export stays writable)";
            }
            set_reply_text("remounting %s read-only failed: %s%s", session.mount_root, std::strerror(rc), addition);
            return rc;
        }
    }
    // readonly_requested marks a read-only state that session_read_write may undo. A drive that
    // was read-only before this call does not get the mark, so it cannot become writable that way.
    if (session.read_only == 0 && session.readonly_fallback == 0) {
        session.read_only = 1;
        session.readonly_requested = 1;
        std::snprintf(session.readonly_reason, sizeof session.readonly_reason, "requested");
    }
    set_reply_text("%s is read-only now", session.mount_root);
    return reply_message(reply, "drive read-only");
}

int session_read_write(const RequestContext& request, GuestReply& reply, DriveSession& session) {
    int nfs_read_only = 1;
    const char* access = form_value(request, "access");
    int rc = parse_access(access, nfs_read_only);
    if (rc != 0) return rc;
    // For this action a missing or empty access means a writable export. An access that parses as
    // read-only makes the drive writable but keeps the export read-only.
    if (access == nullptr || access[0] == 0) nfs_read_only = 0;
    rc = refuse_read_only("read-write");
    // A refusal counts only while the access policy is read-only; otherwise rc is dropped and the
    // checks below decide.
    if (rc != 0 && agent_status.access_policy_readonly != 0) return rc;
    // A drive mounted read-only has read_only 1 and readonly_requested 0, which gives EROFS. After
    // session_read_only both are 1, and the drive may go back.
    bool from_start = session.read_only != 0 && session.readonly_requested == 0;
    if (session.mounted == 0 || session.readonly_fallback != 0 || from_start) {
        set_reply_text("the drive was mounted read-only: mount it again with access=rw");
        return EROFS;
    }
    // A drive that is writable already skips the remount, so the same action can be used just to
    // change the export's access.
    if (session.readonly_requested != 0) {
        rc = remount_session(session, 0);
        if (rc != 0) {
            set_reply_text("remounting %s read-write failed: %s", session.mount_root, std::strerror(rc));
            return rc;
        }
    }
    // Cleared only after the remount succeeded; on failure the session still counts as read-only
    // and the request can be repeated.
    session.readonly_reason[0] = 0;
    session.read_only = 0;
    session.readonly_requested = 0;
    if (session.nfs_exported != 0 && session.nfs_readonly != static_cast<std::uint32_t>(nfs_read_only)) {
        session.nfs_readonly = static_cast<std::uint32_t>(nfs_read_only);
        rc = write_exports();
        if (rc != 0) return rc;
    }
    set_reply_text("%s is read-write again", session.mount_root);
    return reply_message(reply, "drive read-write");
}

int session_export_action(const RequestContext& request, GuestReply& reply, DriveSession& session) {
    const char* action = form_text(request, "action");
    // A request without an action is a stop, and stopping a session that is not exported succeeds
    // too.
    if (action == nullptr || std::strcmp(action, "stop") == 0) {
        remove_named_links(session);
        if (session.nfs_exported != 0) {
            int rc = withdraw_nfs_export(session);
            if (rc != 0) return rc;
        }
        set_reply_text("nfs export disabled for session %s", session.id);
        return reply_message(reply, "nfs export disabled");
    }
    if (std::strcmp(action, "start") == 0) return start_session_export(request, reply, session);
    if (std::strcmp(action, "readonly") == 0) return session_read_only(reply, session);
    if (std::strcmp(action, "readwrite") == 0) return session_read_write(request, reply, session);
    set_reply_text("unsupported export action %s", action);
    return EINVAL;
}

int handle_export_control(const RequestContext& request, GuestReply& reply) {
    const char* action = form_text(request, "action");
    if (action == nullptr || std::strcmp(action, "stop") == 0) {
        int rc = disable_nfs_exports();
        if (rc != 0) return rc;
        return reply_message(reply, "nfs export disabled");
    }
    if (std::strcmp(action, "start") != 0) {
        set_reply_text("unsupported export action %s", action);
        return EINVAL;
    }
    char target[kPathSize];
    target_or_legacy(form_text(request, "target"), target);
    if (target[0] == 0) {
        set_reply_text("no mounted export to publish over nfs");
        return ENOENT;
    }
    int read_only = 1;
    int rc = parse_access(form_value(request, "access"), read_only);
    if (rc != 0) return rc;
    // A drive that fell back to read-only is exported read-only whatever access was asked for.
    if (agent_status.legacy.readonly_fallback != 0) read_only = 1;
    rc = enable_legacy_nfs(target, read_only != 0);
    if (rc != 0) return rc;
    return reply_message(reply, "nfs export enabled");
}

}  // namespace

int op_export_control(RequestContext& request, GuestReply& reply) {
    DriveSession* session = current_session;
    if (session != nullptr) return session_export_action(request, reply, *session);
    return handle_export_control(request, reply);
}

int op_nfs_mount_ports(RequestContext& request, GuestReply& reply) {
    const char* action = form_value(request, "action");
    bool open = action != nullptr && std::strcmp(action, "open") == 0;
    // A missing action is refused here, unlike in op_export_control, so action is never null in
    // the error text below.
    if (!open && (action == nullptr || std::strcmp(action, "close") != 0)) {
        set_reply_text("nfs_mount_ports needs action=close or open");
        return EINVAL;
    }
    int rc = set_mount_ports(open);
    if (rc != 0) {
        set_reply_text("%s rpcbind/mountd failed", action);
        return rc;
    }
    // The reply gives the state read back under the lock, not the one asked for; the block
    // releases the lock before the reply is built.
    bool now_open;
    {
        std::lock_guard guard(nfs_ports.lock);
        now_open = nfs_ports.open;
    }
    ReplyBuffer buffer;
    bool first = true;
    bool ok = append_pair(buffer, first, reply_head::message, "nfs mount ports changed") &&
              append_pair(buffer, first, "mount_ports", now_open ? "open" : "closed");
    return take_reply_body(reply, buffer, ok);
}

}  // namespace vellumd
