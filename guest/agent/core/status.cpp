/*
 * Builds status replies by appending key and value pairs to a ReplyBuffer. handle_status writes
 * the full set: op_status sends it alone, the message replies put it after their text unless
 * brief_reply is set, and op_ping sends a short list of its own. The port flag and the agent
 * status are copied under their locks before anything is formatted. Drive fields come from
 * current_session if there is one, else from the legacy export record. Once an append fails, the
 * later ones are skipped, and the outcome goes to take_reply_body with the buffer.
 */
#include "guest/agent/core/status.hpp"

#include <netinet/in.h>

#include <cstdio>
#include <cstring>

#include "guest/agent/core/host_addresses.hpp"
#include "guest/agent/core/sessions.hpp"
#include "qvproto/guest_replies.hpp"

namespace vellumd {

namespace reply_head = qvproto::reply_head;
namespace status_set = qvproto::status_set;

namespace {

const char* ntfs_state_name(int state) {
    switch (state) {
        case 0: return "clean";
        case 1: return "hibernated";
        case 2: return "unclean";
        case 3: return "windows_cache";
        // Takes -1 and every value not listed; for -1 alone handle_status adds a separate
        // hibernation_unknown pair.
        default: return "unknown";
    }
}

}  // namespace

int handle_status(ReplyBuffer& buffer) {
    // op_status passes an empty buffer, while build_status_reply passes one that already holds the
    // message; the length tells which.
    bool first = buffer.length == 0;
    bool ports_open;
    {
        // Each lock has its own small block, so the two are never held together.
        std::lock_guard guard(nfs_ports.lock);
        ports_open = nfs_ports.open;
    }
    AgentStatus snapshot;
    {
        std::lock_guard guard(status_text_lock);
        // The whole record is copied so that the appends below can run without the lock.
        std::memcpy(&snapshot, &agent_status, sizeof snapshot);
    }
    // Eight ids of 31 characters with seven commas take 255 bytes and a terminator, which fits in
    // 8 * 33 = 264, so used stays within the array.
    char sessions[kSessionSlots * 33] = "";
    std::size_t used = 0;
    for (const DriveSession& slot : session_table) {
        if (slot.in_use == 0) continue;
        // The comma goes before every id but the first, which gives "a,b" and an empty string when
        // no slot is in use.
        int n = std::snprintf(sessions + used, sizeof sessions - used, "%s%s", used > 0 ? "," : "", slot.id);
        if (n > 0) used += static_cast<std::size_t>(n);
    }
    // The chain stops at the first append that fails, and ok carries that through the rest of the
    // function.
    bool ok = append_int_pair(buffer, first, status_set::prepared, snapshot.prepared) &&
              append_pair(buffer, first, status_set::transport, "vsock") &&
              append_int_pair(buffer, first, status_set::listen_port, listen_port) &&
              append_pair(buffer, first, status_set::api_version, "2") &&
              append_int_pair(buffer, first, status_set::max_body, static_cast<long long>(kMaxRequestBody)) &&
              append_pair(buffer, first, status_set::server_instance, server_instance) &&
              append_pair(buffer, first, status_set::nfs_mount_ports, ports_open ? "open" : "closed") &&
              append_pair(buffer, first, status_set::sessions, sessions);
    const DriveSession* session = current_session;
    const LegacyExport& legacy = snapshot.legacy;
    if (ok && session != nullptr) {
        bool mounted = session->mounted != 0;
        // The path is blank unless mounted, because mount_root is filled in when the slot is
        // taken, before there is a mount.
        ok = append_pair(buffer, first, status_set::session, session->id) &&
             append_pair(buffer, first, status_set::session_path, mounted ? session->mount_root : "") &&
             append_int_pair(buffer, first, status_set::session_readonly, session->read_only);
        if (ok && mounted) {
            if (session->readonly_reason[0] != 0) {
                ok = append_pair(buffer, first, status_set::readonly_reason, session->readonly_reason);
            }
            // A fresh slot is zeroed, and state 0 would read as "clean", so the state is sent only
            // once the drive was probed.
            if (ok && session->ntfs_probed != 0) {
                ok = append_pair(buffer, first, status_set::ntfs_state, ntfs_state_name(session->ntfs_state));
                // Some states get a flag pair beside the name: state 3 sends ntfs_state
                // "windows_cache" and also windows_cache "1".
                if (ok && session->ntfs_state == 1) ok = append_pair(buffer, first, status_set::hibernated, "1");
                if (ok && session->ntfs_state == 3) ok = append_pair(buffer, first, status_set::windows_cache, "1");
                if (ok && session->ntfs_state == -1)
                    ok = append_pair(buffer, first, status_set::hibernation_unknown, "1");
            }
            if (ok && session->journal_skipped != 0) ok = append_pair(buffer, first, status_set::journal_skipped, "1");
        }
        if (ok) {
            // Sent for an unmounted session too: device, type and label are then whatever the slot
            // still holds, and only the target is blanked.
            ok = append_pair(buffer, first, status_set::last_device, session->device) &&
                 append_pair(buffer, first, status_set::last_target, mounted ? session->mount_root : "") &&
                 append_pair(buffer, first, status_set::last_fstype, session->fstype) &&
                 append_pair(buffer, first, status_set::last_label, session->label);
        }
    } else if (ok) {
        // With no session, the same keys are filled from the copied legacy record, so a reader
        // finds them under the same names.
        if (legacy.journal_skipped != 0) ok = append_pair(buffer, first, status_set::journal_skipped, "1");
        ok = ok && append_pair(buffer, first, status_set::last_device, legacy.device) &&
             append_pair(buffer, first, status_set::last_target, legacy.target) &&
             append_pair(buffer, first, status_set::last_fstype, legacy.fstype) &&
             append_pair(buffer, first, status_set::last_label, legacy.label);
    }
    // INET_ADDRSTRLEN covers the longest dotted IPv4 address with its terminator.
    char preferred[INET_ADDRSTRLEN];
    char addresses[1024];
    current_ipv4_addresses(addresses, sizeof addresses, preferred, sizeof preferred);
    // These pairs are sent with or without a session. An empty exposure goes out as "preview", and
    // the two export flags again prefer the session over the legacy record.
    ok = ok && append_pair(buffer, first, status_set::last_output, reply_text) &&
         append_pair(buffer, first, status_set::access_policy,
                     snapshot.access_policy_readonly != 0 ? "readonly" : "readwrite") &&
         append_pair(buffer, first, status_set::access_policy_locked, snapshot.policy_locked != 0 ? "1" : "0") &&
         append_pair(buffer, first, status_set::exposure, snapshot.exposure[0] != 0 ? snapshot.exposure : "preview") &&
         append_int_pair(buffer, first, status_set::nfs_export,
                         session != nullptr ? session->nfs_exported : static_cast<unsigned>(legacy.nfs_exported)) &&
         append_int_pair(
             buffer, first, status_set::export_readonly_fallback,
             session != nullptr ? session->readonly_fallback : static_cast<unsigned>(legacy.readonly_fallback)) &&
         append_pair(buffer, first, status_set::host_share_target, snapshot.host_share_target) &&
         append_pair(buffer, first, status_set::preferred_ipv4, preferred) &&
         append_pair(buffer, first, status_set::ipv4_addresses, addresses);
    // Any failed append is reported as ENOMEM; the callers here only test for zero.
    return ok ? 0 : ENOMEM;
}

int op_ping(RequestContext&, GuestReply& reply) {
    ReplyBuffer buffer;
    bool first = true;
    // A ping needs neither the status locks nor the session table, so it doesn't wait for whoever
    // holds those locks.
    bool ok = append_pair(buffer, first, reply_head::message, "pong") &&
              append_pair(buffer, first, status_set::transport, "vsock") &&
              append_int_pair(buffer, first, status_set::listen_port, listen_port) &&
              append_pair(buffer, first, status_set::server_instance, server_instance);
    return take_reply_body(reply, buffer, ok);
}

int op_status(RequestContext&, GuestReply& reply) {
    ReplyBuffer buffer;
    bool ok = handle_status(buffer) == 0;
    // A failed build still goes through take_reply_body, with ok false, instead of returning
    // early.
    return take_reply_body(reply, buffer, ok);
}

namespace {

int build_status_reply(GuestReply& reply, const char* message, const char* path) {
    ReplyBuffer buffer;
    bool first = true;
    bool ok = append_pair(buffer, first, reply_head::message, message);
    // A null path leaves the pair out, which is how reply_message uses it.
    if (ok && path != nullptr) ok = append_pair(buffer, first, reply_head::path, path);
    // The status follows the message and path in the same buffer; a brief reply ends before it.
    if (ok && !brief_reply) ok = handle_status(buffer) == 0;
    return take_reply_body(reply, buffer, ok);
}

}  // namespace

int reply_message(GuestReply& reply, const char* text) { return build_status_reply(reply, text, nullptr); }

int reply_path_message(GuestReply& reply, const char* text, const char* path) {
    return build_status_reply(reply, text, path);
}

}  // namespace vellumd
