/*
 * Measures how long a job's device has gone without finishing a request, using the counters the
 * kernel publishes in sysfs. Each call reads one stat line and compares it with the finished count
 * and time that an earlier call stored in the job's record. That record is the only memory between
 * calls, so the answer is only as fine as the polling.
 */
#include "guest/agent/jobs/device_silence.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cinttypes>
#include <cstdio>
#include <ctime>

namespace vellumd {
namespace {

std::int64_t monotonic_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

}  // namespace

// The counts are written only after all nine fields parse, so a short line leaves both untouched.
bool parse_block_stat(const char* line, std::uint64_t& done, std::uint64_t& in_flight) {
    // reads, merged, sectors, ticks; writes, merged, sectors, ticks; in flight; ...
    std::uint64_t f[9];
    if (std::sscanf(line, "%" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64
                          " %" SCNu64 " %" SCNu64,
                    &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6], &f[7], &f[8]) != 9)
        return false;
    done = f[0] + f[4];
    in_flight = f[8];
    return true;
}

std::int64_t device_silent_ms(SessionJob& job) {
    struct stat st {};
    if (job.device[0] == '\0' || ::stat(job.device, &st) != 0 || !S_ISBLK(st.st_mode)) return 0;
    char path[64];
    std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/stat", major(st.st_rdev), minor(st.st_rdev));
    std::FILE* file = std::fopen(path, "re");
    if (file == nullptr) return 0;
    char line[512] = "";
    const bool read = std::fgets(line, sizeof line, file) != nullptr;
    std::fclose(file);
    std::uint64_t done = 0, in_flight = 0;
    if (!read || !parse_block_stat(line, done, in_flight)) return 0;
    const std::int64_t now = monotonic_ms();
    // Time 0 marks the first look. If looks at 1000 and 4000 ms both find 15 finished and 2
    // waiting, the second returns 3000.
    if (job.device_answered_ms == 0 || in_flight == 0 || done != job.device_done) {
        job.device_done = done;
        job.device_answered_ms = now;
        return 0;
    }
    return now - job.device_answered_ms;
}

}  // namespace vellumd
