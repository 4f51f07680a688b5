/*
 * Tells whether a job record is live and whether it touches a device, judging devices by their
 * names alone. The reaper is called through an atomic pointer, and job_uses_path runs it first so
 * that a job that has ended doesn't count.
 */
#include "guest/agent/core/session_job.hpp"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace vellumd {

namespace {

SessionJob make_session_less_job() {
    SessionJob job{};
    std::snprintf(job.log_path, sizeof job.log_path, "%s/job.log", kRunDir);
    return job;
}

std::atomic<JobReaper> installed_reaper{nullptr};

bool all_digits(const char* p) {
    // An empty rest is no number, so "/dev/nvme0n1p" isn't taken for a partition.
    if (*p == 0) return false;
    for (; *p != 0; ++p) {
        if (*p < '0' || *p > '9') return false;
    }
    return true;
}

}  // namespace

SessionJob session_less_job = make_session_less_job();

bool device_belongs_to(const char* b, const char* a) {
    std::size_t n = std::strlen(a);
    if (n == 0) return false;
    if (std::strcmp(a, b) == 0) return true;
    if (std::strncmp(a, b, n) != 0) return false;
    const char* rest = b + n;
    // "/dev/nvme0n1p2" leaves "p2" after "/dev/nvme0n1".
    if (rest[0] == 'p' && all_digits(rest + 1)) return true;
    // Without this test "/dev/loop10" would pass as partition 0 of "/dev/loop1".
    bool a_ends_in_digit = a[n - 1] >= '0' && a[n - 1] <= '9';
    return !a_ends_in_digit && all_digits(rest);
}

bool job_running(const SessionJob& job) { return job.pid > 0 && job.finished == 0; }

void set_job_reaper(JobReaper reaper) { installed_reaper.store(reaper); }

void job_reaper(SessionJob& job) {
    if (!job_running(job)) return;
    if (JobReaper reaper = installed_reaper.load()) reaper(job);
}

bool job_uses_path(SessionJob& job, const char* device) {
    job_reaper(job);
    if (!job_running(job) || job.device[0] == 0 || device == nullptr || *device == 0) return false;
    // Tested both ways: a job on a disk claims its partitions and a job on a partition claims the
    // disk, but two partitions don't clash.
    return device_belongs_to(device, job.device) || device_belongs_to(job.device, device);
}

}  // namespace vellumd
