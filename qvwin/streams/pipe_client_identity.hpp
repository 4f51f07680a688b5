// Acting as a pipe's client, and opening a pipe to read it like a file.
//
// Stand-in on this OS: acting as a pipe client sets the thread's file-system user, group and
// supplementary groups (setfsuid/setfsgid and the per-thread setgroups system call) from the
// client's socket credentials, so only that thread's file access changes (a thread started while
// impersonating inherits it: start none).
#pragma once

#include <sys/types.h>

#include <expected>
#include <string_view>
#include <vector>

#include "qvproto/byte_stream.hpp"
#include "qvwin/streams/pipes.hpp"

namespace qvwin {

// While alive, the calling thread's file access is the pipe client's.
class Impersonation {
public:
    Impersonation(Impersonation&& other) noexcept;
    Impersonation& operator=(Impersonation&&) = delete;
    Impersonation(const Impersonation&) = delete;
    Impersonation& operator=(const Impersonation&) = delete;
    ~Impersonation();

private:
    friend std::expected<Impersonation, qvproto::IoError> impersonate_pipe_client(
        const PipeConnection& conn);
    Impersonation(uid_t uid, gid_t gid, std::vector<gid_t> groups);
    uid_t saved_uid_;
    gid_t saved_gid_;
    std::vector<gid_t> saved_groups_;
    bool active_ = true;
};

std::expected<Impersonation, qvproto::IoError> impersonate_pipe_client(const PipeConnection& conn);

// Opens a pipe for reading its stream (one attempt, like opening a file).
std::expected<PipeConnection, qvproto::IoError> open_pipe_for_reading(std::string_view pipe_name);

}  // namespace qvwin
