/*
 * Lends the calling thread a pipe client's file access and takes it back afterwards.
 * impersonate_pipe_client saves the thread's ids and groups in an Impersonation, then applies the
 * credentials recorded for the peer; the destructor restores what was saved. The guard must
 * therefore be destroyed on the thread that created it.
 */
#include "qvwin/streams/pipe_client_identity.hpp"

#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <utility>

#include "qvwin/base/system_helpers.hpp"
#include "qvwin/base/win_error.hpp"

namespace qvwin {

namespace {

// The raw system calls change only the calling thread (the C library would change all).
std::vector<gid_t> thread_groups() {
    // A size of 0 asks only for the number of groups, which sizes the buffer for the second call.
    long n = ::syscall(SYS_getgroups, 0, nullptr);
    std::vector<gid_t> groups(n > 0 ? static_cast<std::size_t>(n) : 0);
    if (n > 0) ::syscall(SYS_getgroups, n, groups.data());
    return groups;
}
bool set_thread_groups(const std::vector<gid_t>& groups) {
    return ::syscall(SYS_setgroups, groups.size(), groups.data()) == 0;
}

}  // namespace

Impersonation::Impersonation(uid_t uid, gid_t gid, std::vector<gid_t> groups)
    : saved_uid_(uid), saved_gid_(gid), saved_groups_(std::move(groups)) {}

Impersonation::Impersonation(Impersonation&& o) noexcept
    : saved_uid_(o.saved_uid_), saved_gid_(o.saved_gid_), saved_groups_(std::move(o.saved_groups_)) {
    // Just one guard may restore the identity, so the moved-from one is disarmed.
    o.active_ = false;
}

Impersonation::~Impersonation() {
    if (!active_) return;
    ::setfsuid(saved_uid_);
    ::setfsgid(saved_gid_);
    set_thread_groups(saved_groups_);
}

std::expected<Impersonation, qvproto::IoError> impersonate_pipe_client(const PipeConnection& conn) {
    const auto& peer = conn.peer();
    if (!conn.valid() || !peer) return std::unexpected(win_error(1368));
    Impersonation guard(current_fsuid(), current_fsgid(), thread_groups());
    if (!set_thread_groups(peer->groups)) return std::unexpected(last_os_error());
    ::setfsgid(peer->gid);
    ::setfsuid(peer->uid);
    // setfsuid and setfsgid do not report failure, so the ids are read back.
    if (current_fsuid() != peer->uid || current_fsgid() != peer->gid)
        return std::unexpected(win_error(1368));  // the guard reverts what was set
    return guard;
}

std::expected<PipeConnection, qvproto::IoError> open_pipe_for_reading(std::string_view pipe_name) {
    return connect_pipe(pipe_name, 0);
}

}  // namespace qvwin
