/*
 * Answers whether an unfinished job in the session table works on a device.
 */
#include "job_paths.hpp"

#include "sessions.hpp"

namespace vellumd {

bool path_used_by_job(const char* device) {
    if (device == nullptr || device[0] == 0) return false;
    for (const DriveSession& s : session_table) {
        const SessionJob& job = s.job;
        if (s.in_use == 0 || job.pid <= 0 || job.finished != 0 || job.device[0] == 0) continue;
        // Checked both ways, so either device may be the one that belongs to the other.
        if (device_belongs_to(device, job.device) || device_belongs_to(job.device, device)) return true;
    }
    return false;
}

}  // namespace vellumd
