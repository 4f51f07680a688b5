#include "guest/agent/core/session_job.hpp"

#include <cstdio>

#include "guest/agent/core/sessions.hpp"

namespace vellumd {

namespace {

SessionJob make_session_less_job() {
    SessionJob job{};
    std::snprintf(job.log_path, sizeof job.log_path, "%s/job.log", kRunDir);
    return job;
}

}  // namespace

SessionJob session_less_job = make_session_less_job();

bool job_running(const SessionJob& job) { return job.pid > 0 && job.finished == 0; }

bool job_uses_path(SessionJob& job, const char* device) {
    job_reaper(job);
    if (!job_running(job) || job.device[0] == 0 || device == nullptr || *device == 0) return false;
    return device_belongs_to(device, job.device) || device_belongs_to(job.device, device);
}

bool path_used_by_job(const char* device) {
    if (job_uses_path(session_less_job, device)) return true;
    for (DriveSession& session : session_table) {
        if (session.in_use != 0 && job_uses_path(session.job, device)) return true;
    }
    return false;
}

}  // namespace vellumd
