// Imaging maps: whether a map as read is whole, and the map of a running imaging job.
// The imaging tool rewrites its map in place, so a tool cut off in the middle of that (killed, or its
// VM ended) leaves it torn or empty. It therefore writes a working map in the agent's own run folder,
// and only whole maps are put in the host share, each by a rename: the share's map is always one the
// tool wrote whole, and a pass cut off at any moment resumes from it.
#pragma once

#include <string>
#include <string_view>

#include "guest/agent/core/session_job.hpp"

namespace vellumd {

// Whole: a status line, then blocks with a known state that follow one another from 0 to device_size.
bool imaging_map_is_whole(std::string_view text, long long device_size);

// The map file's text when it reads and is whole; empty otherwise.
std::string read_whole_imaging_map(const char* path, long long device_size);

// Where the job's tool writes its working map: in the agent's run folder, one per job slot.
std::string working_map_path(const SessionJob& job);
// Sets up the working map from the share's map at path before the tool starts: a copy of it, or
// none when it does not exist or cannot be read. 0 or an errno value with reply_text set.
int prepare_working_map(const SessionJob& job, const char* path);
// The job's map is kept from now on; whole_before is the share's map the tool starts from (empty when none).
void keep_job_map(const SessionJob& job, const char* path, long long device_size, std::string whole_before);
// Puts the working map in the share when it is whole and new; called at every look at the running job.
void refresh_kept_job_map(const SessionJob& job);
// The same for every running job; the caller holds request_lock.
void refresh_all_kept_job_maps();
// The job has ended: its last whole map is in the share and its working map goes.
void settle_kept_job_map(const SessionJob& job);
// Drops what was kept of the slot's earlier job; its working map stays for the next start to replace.
void forget_kept_job_map(const SessionJob& job);

}  // namespace vellumd
