// Imaging maps: whether a map as read is whole, and the last whole copy of a running imaging job's map.
// The imaging tool rewrites its map in place; a tool killed in the middle of that leaves a torn or
// empty map, and the copy is put back so a paused pass resumes where it was.
#pragma once

#include <string>
#include <string_view>

#include "guest/agent/core/session_job.hpp"

namespace vellumd {

// Whole: a status line, then blocks with a known state that follow one another from 0 to device_size.
bool imaging_map_is_whole(std::string_view text, long long device_size);

// The map file's text when it reads and is whole; empty otherwise.
std::string read_whole_imaging_map(const char* path, long long device_size);

// The job's map is kept from now on; whole_before is the map the tool starts from (empty when none).
void keep_job_map(const SessionJob& job, const char* path, long long device_size, std::string whole_before);
// Takes a fresh copy when the job's map is whole now; called at every look at the running job.
void refresh_kept_job_map(const SessionJob& job);
// The job has ended: a map left not whole is replaced by the last whole copy. The copy is dropped.
void settle_kept_job_map(const SessionJob& job);
void forget_kept_job_map(const SessionJob& job);

}  // namespace vellumd
