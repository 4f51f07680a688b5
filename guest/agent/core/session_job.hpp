// The job record each session slot keeps and the questions other operations ask of it: whether it
// runs and whether it works on a device. Starting, keeping and cancelling jobs is the jobs' own.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "guest/agent/core/agent.hpp"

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
    // The device's finished requests when last looked at, and when one last finished (or
    // nothing waited on it), in monotonic milliseconds; 0 before the first look.
    std::uint64_t device_done;
    std::int64_t device_answered_ms;
    // Set when the slot is taken; kept across job starts.
    char log_path[kPathSize];
};

extern SessionJob session_less_job;

bool job_running(const SessionJob& job);
// Learns whether the job ended and settles its record. Settling needs the jobs' keeper and maps
// (a folder above), so the jobs hand their reaper over before they start a job: no job runs
// without one.
using JobReaper = void (*)(SessionJob& job);
void set_job_reaper(JobReaper reaper);
void job_reaper(SessionJob& job);
// B is a partition of (or equal to) A.
bool device_belongs_to(const char* b, const char* a);
bool job_uses_path(SessionJob& job, const char* device);

}  // namespace vellumd
