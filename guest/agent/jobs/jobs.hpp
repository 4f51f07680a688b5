// Job framework: one background child per session slot (and one for requests without a session),
// its log file, status and log pages, and cancel with escalation.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "guest/agent/core/agent.hpp"
#include "guest/agent/core/frames.hpp"
#include "guest/agent/core/session_job.hpp"
#include "guest/agent/jobs/job_keeper.hpp"

namespace vellumd {

// The current session's job, or the session-less one.
SessionJob& current_job();

// EBUSY with reply_text set while the current slot's job runs; 0 otherwise.
int refuse_running_job();
// Starts the current slot's job: argv by PATH search (child == nullptr) or child(argument) in the child.
// input, when not null, is written to the child's standard input; when that write fails the child is
// killed and 5 returned. 0 or a status with reply_text set.
int spawn_job(const char* kind, const char* detail, const char* const* argv, JobChildFunction child,
              void* argument, const void* input, std::size_t input_length);
// Learns whether the job ended and settles its record (its kept map, its exit code); escalates a
// cancel past its grace to a kill. Handed to core (set_job_reaper) before a job starts.
void reap_job(SessionJob& job);
// The device the current slot's job works on, for the busy checks.
void record_job_device(const char* device);
void job_log_tail(char (&tail)[3072], long long& lines);
void trim_job_log(SessionJob& job, const char* log_path);
// Trims every slot's log; the caller holds request_lock.
void trim_all_job_logs();
bool append_undo_fields(ReplyBuffer& buffer, bool& first);
int reply_job_started(GuestReply& reply);

// The current UTC time as "YYYYMMDDTHHMMSS", for the names of the files jobs leave behind.
void utc_stamp(char (&stamp)[32]);

int op_start_job(RequestContext& request, GuestReply& reply);
int op_job_status(RequestContext& request, GuestReply& reply);

}  // namespace vellumd
