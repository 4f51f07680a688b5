// Job framework: one background child per session slot (and one for requests without a session),
// its log file, status and log pages, cancel with escalation, and the busy checks other operations ask.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "agent.hpp"
#include "frames.hpp"
#include "job_keeper.hpp"

namespace vellumd {

struct SessionJob {
    pid_t pid;
    char kind[32];
    char detail[kPathSize];
    char device[kPathSize];  // empty when the job claims no device
    std::int64_t start_time;
    std::int64_t end_time;
    std::int32_t finished;
    std::int32_t exit_code;
    std::int32_t cancel_requested;
    std::int32_t repair;
    std::int64_t log_start;  // below this offset the log was punched away
    std::int64_t lines_dropped;
    std::int64_t cancel_time;
    std::int32_t undo_state;  // -1 none, 0 not undoable, above 0 undo_file exists
    char undo_file[kPathSize];
    char backup_head[kPathSize];
    char backup_tail[kPathSize];
    std::int64_t backup_tail_offset;
    // Set when the slot is taken; kept across job starts.
    char log_path[kPathSize];
};

extern SessionJob session_less_job;

// The current session's job, or the session-less one.
SessionJob& current_job();
bool job_running(const SessionJob& job);

// Starts the current slot's job: argv by PATH search (child == nullptr) or child(argument) in the child.
// input, when not null, is written to the child's standard input; when that write fails the child is
// killed and 5 returned. 0 or a status with reply_text set.
int spawn_job(const char* kind, const char* detail, const char* const* argv, JobChildFunction child,
              void* argument, const void* input, std::size_t input_length);
// The device the current slot's job works on, for the busy checks.
void record_job_device(const char* device);
void job_reaper(SessionJob& job);
bool job_uses_path(SessionJob& job, const char* device);
bool path_used_by_job(const char* device);
void job_log_tail(char (&tail)[3072], long long& lines);
void trim_job_log(SessionJob& job, const char* log_path);
// Trims every slot's log; the caller holds request_lock.
void trim_all_job_logs();
bool append_undo_fields(ReplyBuffer& buffer, bool& first);
int reply_job_started(GuestReply& reply);

int op_start_job(RequestContext& request, GuestReply& reply);
int op_job_status(RequestContext& request, GuestReply& reply);

}  // namespace vellumd
