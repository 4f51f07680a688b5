/*
 * Starts background jobs, follows them to their end and reports on them, with one SessionJob
 * record per slot as the shared state. spawn_job opens the log, starts a keeper process and fills
 * the record; op_job_status then reads record and log to build its reply. No thread waits for a
 * job: its record advances when reap_job is called, from a status request, from refuse_running_job
 * before a new start, or through the hook given to set_job_reaper. Logs are trimmed by punching
 * holes, so byte offsets handed to clients stay valid.
 */
#include "guest/agent/jobs/jobs.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "guest/agent/core/command_runner.hpp"
#include "guest/agent/core/reply_reason.hpp"
#include "guest/agent/core/run_dir.hpp"
#include "guest/agent/core/sessions.hpp"
#include "guest/agent/core/status.hpp"
#include "guest/agent/jobs/device_silence.hpp"
#include "guest/agent/jobs/imaging_maps.hpp"
#include "guest/agent/jobs/job_keeper.hpp"
#include "qvproto/guest_replies.hpp"

namespace vellumd {

namespace job_status = qvproto::job_status;
namespace job_undo = qvproto::job_undo;
namespace reply_head = qvproto::reply_head;

namespace {

// Compared with a strict greater-than on whole seconds, so the kill comes at a difference of 5, at
// the first reap_job call after that.
constexpr std::int64_t kCancelGraceSeconds = 4;
// A log is trimmed once its untrimmed part passes 64 MiB, and then down to about 32 MiB. The gap
// between the two keeps trimming from running again after every few lines.
constexpr std::int64_t kTrimAbove = 64LL << 20;
constexpr std::int64_t kTrimKeep = 32LL << 20;
// One less than the 3072-byte tail buffers, leaving room for the terminating NUL.
constexpr std::size_t kTailBytes = 3071;

std::int64_t now_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Clears every field except the log path, which belongs to the slot rather than to one job and is
// needed by the next spawn_job.
void reset_job(SessionJob& job) {
    char log_path[kPathSize];
    std::memcpy(log_path, job.log_path, sizeof log_path);
    std::memset(&job, 0, sizeof job);
    std::memcpy(job.log_path, log_path, sizeof log_path);
}

// Reaches the processes below the keeper but not the keeper itself, which must survive to reap
// them and pass on the exit code.
void signal_job(const SessionJob& job, int signal) { signal_job_processes(job.pid, signal); }

// The child the agent forks when the keeper program cannot be started, or for a job that runs one
// of the agent's functions: it becomes the job's keeper.
[[noreturn]] void run_child(int log_fd, int input_fd, const char* const* argv, JobChildFunction child,
                            void* argument) {
    ::setsid();
    reset_signals_for_exec();
    // Descriptors made by dup2 do not inherit close-on-exec, so standard input, output and error
    // survive the exec of the job's program while the originals close.
    if (input_fd >= 0) ::dup2(input_fd, 0);
    ::dup2(log_fd, 1);
    ::dup2(log_fd, 2);
    char program_buffer[kPathSize];
    // argv is used only for a program job; a function job has no program to look up.
    const char* program = child != nullptr ? nullptr : tool_path(argv[0], program_buffer, sizeof program_buffer);
    ::_exit(keep_job(program, argv, child, argument));
}

// Starts a program job's keeper as a fresh copy of the agent's program: a forked child of a
// threaded agent pays for the copy and for its copy-on-write faults, and the keeper lives as long as
// the job. Same setup as run_child; false when it could not be started, so the caller forks instead.
bool spawn_keeper(int log_fd, int input_fd, const char* const* argv, pid_t& pid) {
    char program_buffer[kPathSize];
    const char* program = tool_path(argv[0], program_buffer, sizeof program_buffer);
    // The layout job_keeper_main expects: argv[1] is the flag, argv[2] the resolved program and
    // argv[3] onwards the job's own vector, starting with its argv[0].
    std::vector<const char*> keeper_argv{"vellumd", kJobKeeperFlag, program};
    for (const char* const* word = argv; *word != nullptr; ++word) keeper_argv.push_back(*word);
    keeper_argv.push_back(nullptr);
    return start_process(pid, "/proc/self/exe", false, keeper_argv.data(), POSIX_SPAWN_SETSID, input_fd, log_fd) == 0;
}

// Newlines in [from, to) of fd, read in 64 KiB pieces; -1 when a read fails.
long long count_newlines(int fd, std::int64_t from, std::int64_t to) {
    char chunk[65536];
    long long lines = 0;
    while (from < to) {
        auto want = static_cast<std::size_t>(std::min<std::int64_t>(to - from, sizeof chunk));
        ssize_t n = ::pread(fd, chunk, want, from);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        // The file ended before to; what was counted so far is returned.
        if (n == 0) break;
        for (ssize_t i = 0; i < n; ++i) lines += chunk[i] == '\n' ? 1 : 0;
        from += n;
    }
    return lines;
}

// Fills tail with the last bytes of the log and lines with the total since the job began: the
// lines counted when ranges were trimmed plus those from log_start on. For a log of 10000 bytes
// the tail starts at 6929 and may begin in the middle of a line. If the log cannot be opened, the
// tail is empty and only the dropped lines count.
void tail_of(const SessionJob& job, char (&tail)[3072], long long& lines) {
    tail[0] = 0;
    lines = job.lines_dropped;
    int fd = ::open(job.log_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        long long counted = count_newlines(fd, job.log_start, st.st_size);
        if (counted > 0) lines += counted;
        std::int64_t from = std::max<std::int64_t>(0, st.st_size - static_cast<std::int64_t>(kTailBytes));
        ssize_t n = ::pread(fd, tail, static_cast<std::size_t>(st.st_size - from), from);
        tail[n > 0 ? n : 0] = 0;
    }
    ::close(fd);
}

// A requested cancel wins over the exit code, so a job that still exits with 0 after one is
// "cancelled". Exit code 143, which is 128 + SIGTERM, reads as cancelled even without a request.
const char* job_state(const SessionJob& job) {
    if (job.pid <= 0) return "idle";
    if (job.finished == 0) return "running";
    if (job.cancel_requested != 0 || job.exit_code == 128 + SIGTERM) return "cancelled";
    return job.exit_code == 0 ? "finished" : "failed";
}

// The page pairs of jobStatus; every value empty when the log cannot be opened.
bool append_log_page(ReplyBuffer& buffer, bool& first, const SessionJob& job, const char* offset_text,
                     const char* limit_text) {
    // An offset that does not parse reads from the start of the log; the limit defaults to 65536
    // bytes and is held between 1 and 262144.
    long long offset = 0;
    if (!parse_byte_number(offset_text, offset)) offset = 0;
    auto size = static_cast<std::size_t>(parse_int_clamped(limit_text, 65536, 1, 262144));
    int fd = ::open(job.log_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return append_pair(buffer, first, job_status::log_page, "") &&
               append_pair(buffer, first, job_status::log_page_bytes, "") &&
               append_pair(buffer, first, job_status::log_size, "");
    }
    auto* page = static_cast<char*>(std::malloc(size + 1));
    struct stat st {};
    bool ok = page != nullptr && ::fstat(fd, &st) == 0;
    std::size_t got = 0;
    while (ok && got < size) {
        ssize_t n = ::pread(fd, page + got, size - got, offset + static_cast<long long>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // A full page is cut after its last newline so that no line is split between pages. With a
    // limit of 65536 and the last newline at index 65000, the page has 65001 bytes and the client
    // continues from there. A page holding no newline is sent whole, or the client could never get
    // past a very long line.
    if (ok && got == size) {
        const void* last = ::memrchr(page, '\n', got);
        if (last != nullptr) got = static_cast<std::size_t>(static_cast<const char*>(last) - page) + 1;
    }
    if (ok) {
        page[got] = 0;  // a trimmed (punched) range reads as NUL bytes: its text ends there
        // log_page_bytes counts the bytes read, not the length of the text, so a client paging
        // through a trimmed range still moves forward.
        ok = append_pair(buffer, first, job_status::log_page, page) &&
             append_int_pair(buffer, first, job_status::log_page_bytes,
                             static_cast<long long>(got)) &&
             append_int_pair(buffer, first, job_status::log_size,
                             static_cast<long long>(st.st_size));
    }
    std::free(page);
    return ok;
}

}  // namespace

SessionJob& current_job() { return current_session != nullptr ? current_session->job : session_less_job; }

// Reaps first, so a job that has ended but was not yet noticed does not block the next start.
int refuse_running_job() {
    SessionJob& job = current_job();
    if (job.pid > 0 && job.finished == 0) reap_job(job);
    if (!job_running(job)) return 0;
    set_reply_text("a %s job is already running", job.kind);
    set_reply_reason(qvproto::reason::kJobRunning);
    return EBUSY;
}

// Opens the log and the optional input pipe, starts the keeper, delivers the input, and only then
// replaces the slot's record. Callers set further fields, such as the device, after it returns 0,
// because reset_job would wipe anything stored earlier.
int spawn_job(const char* kind, const char* detail, const char* const* argv, JobChildFunction child,
              void* argument, const void* input, std::size_t input_length) {
    SessionJob& job = current_job();
    int rc = refuse_running_job();
    if (rc != 0) return rc;
    rc = make_dirs(kRunDir);
    if (rc != 0) return rc;
    // Truncating is possible only because refuse_running_job has established that no earlier job
    // of this slot is still writing.
    int log_fd = ::open(job.log_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log_fd < 0) return errno != 0 ? errno : EIO;
    int input_pipe[2] = {-1, -1};
    if (input != nullptr && ::pipe2(input_pipe, O_CLOEXEC) != 0) {
        ::close(log_fd);
        return EIO;
    }
    pid_t pid = -1;
    // A function job has to be forked, since a fresh copy of the program would not have the
    // caller's argument in memory. A program job is forked only when spawning the keeper failed.
    if (child != nullptr || !spawn_keeper(log_fd, input_pipe[0], argv, pid)) pid = ::fork();
    if (pid < 0) {
        rc = errno != 0 ? errno : EAGAIN;
        ::close(log_fd);
        if (input_pipe[0] >= 0) {
            ::close(input_pipe[0]);
            ::close(input_pipe[1]);
        }
        return rc;
    }
    // Only the forked child has pid 0 here, and run_child never returns, so everything below runs
    // in the agent.
    if (pid == 0) run_child(log_fd, input_pipe[0], argv, child, argument);
    ::close(log_fd);
    if (input_pipe[0] >= 0) {
        ::close(input_pipe[0]);
        ssize_t n = ::write(input_pipe[1], input, input_length);
        ::close(input_pipe[1]);
        // A partial write counts as failure just as an error does; the keeper's processes are then
        // killed and it is reaped before returning, so no zombie remains.
        if (n < 0 || static_cast<std::size_t>(n) != input_length) {
            // The input is a result image key: a job without it must not run.
            const char* reason = n < 0 ? std::strerror(errno) : "short write";
            log_line("job input not written: %s\n", reason);
            set_reply_text("job input not written: %s", reason);
            // The keeper ends once the last process below it has; one may start after a sweep.
            for (;;) {
                signal_job_processes(pid, SIGKILL);
                pid_t done = ::waitpid(pid, nullptr, WNOHANG);
                if (done == pid || (done < 0 && errno != EINTR)) break;
                ::usleep(1000);
            }
            return EIO;
        }
    }
    // The previous job's record is given up only here, after every failure path of the start has
    // been passed.
    forget_kept_job_map(job);
    reset_job(job);
    set_job_reaper(reap_job);
    job.pid = pid;
    // -1 means undo does not apply, and append_undo_fields then sends no undo field. The 0 left by
    // reset_job would instead announce a job that cannot be undone.
    job.undo_state = -1;
    job.start_time = now_seconds();
    std::snprintf(job.kind, sizeof job.kind, "%s", kind);
    std::snprintf(job.detail, sizeof job.detail, "%s", detail);
    return 0;
}

void record_job_device(const char* device) {
    SessionJob& job = current_job();
    std::snprintf(job.device, sizeof job.device, "%s", device);
}

void reap_job(SessionJob& job) {
    // Once reaped, the keeper's pid may be reused by the system, so a finished job must be neither
    // waited for nor signalled again.
    if (job.pid <= 0 || job.finished != 0) return;
    // Before any kill: a tool killed while it rewrites its map leaves it torn.
    refresh_kept_job_map(job);
    if (job.cancel_requested != 0 && job.cancel_time > 0 && now_seconds() - job.cancel_time > kCancelGraceSeconds) {
        signal_job(job, SIGKILL);
    }
    int status = 0;
    pid_t done;
    while ((done = ::waitpid(job.pid, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    // The keeper ends after the last process of its job, so a reaped keeper is a job with nothing left.
    if (done == job.pid) {
        job.exit_code = job_exit_code(status);
    } else if (done < 0 && errno == ECHILD) {
        // Somebody else collected the keeper, so its status is lost; -1 makes the job show as
        // failed unless a cancel was requested.
        job.exit_code = -1;
    } else {
        // The keeper still runs, or waitpid failed for another reason; the record stays as it is
        // for the next call.
        return;
    }
    settle_kept_job_map(job);
    job.finished = 1;
    job.end_time = now_seconds();
}

void job_log_tail(char (&tail)[3072], long long& lines) { tail_of(current_job(), tail, lines); }

// Frees the oldest part of a large log while its size and all later offsets stay the same. At 100
// MiB with log_start 0, the range up to 68 MiB is punched out and log_start moves there.
void trim_job_log(SessionJob& job, const char* log_path) {
    if (job.pid <= 0) return;
    int fd = ::open(log_path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size - job.log_start > kTrimAbove) {
        // Rounded down to a multiple of 4096, so the hole starts and ends on that boundary and
        // slightly more than the kept amount may remain.
        std::int64_t new_start = (st.st_size - kTrimKeep) / 4096 * 4096;
        if (new_start > job.log_start) {
            // Lines must be counted before the punch, after which they read as NUL bytes. If
            // counting or punching fails, the record is unchanged and a later call tries again.
            long long lines = count_newlines(fd, job.log_start, new_start);
            if (lines >= 0 &&
                ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, job.log_start, new_start - job.log_start) ==
                    0) {
                job.lines_dropped += lines;
                job.log_start = new_start;
            }
        }
    }
    ::close(fd);
}

void trim_all_job_logs() {
    for (DriveSession& session : session_table) {
        if (session.in_use != 0) trim_job_log(session.job, session.job.log_path);
    }
    trim_job_log(session_less_job, session_less_job.log_path);
}

// Adds the undo fields by undo_state: 0 says not undoable, a positive value names the undo file, a
// negative one adds nothing. A mkfs job also reports its backup, recognised by a non-empty
// backup_head.
bool append_undo_fields(ReplyBuffer& buffer, bool& first) {
    const SessionJob& job = current_job();
    bool ok = true;
    if (job.undo_state == 0) {
        ok = append_pair(buffer, first, job_undo::undoable, "0");
    } else if (job.undo_state > 0) {
        ok = append_pair(buffer, first, job_undo::undo_file, job.undo_file) &&
             append_pair(buffer, first, job_undo::undoable, "1");
    }
    if (ok && std::strcmp(job.kind, "mkfs") == 0) {
        if (job.backup_head[0] != 0) {
            ok = append_pair(buffer, first, job_undo::backup, "1") &&
                 append_pair(buffer, first, job_undo::backup_head, job.backup_head) &&
                 append_pair(buffer, first, job_undo::backup_tail, job.backup_tail) &&
                 append_int_pair(buffer, first, job_undo::backup_tail_offset,
                                 job.backup_tail_offset);
        } else {
            ok = append_pair(buffer, first, job_undo::backup, "0");
        }
    }
    return ok;
}

int reply_job_started(GuestReply& reply) {
    ReplyBuffer buffer;
    bool first = true;
    bool ok = append_pair(buffer, first, reply_head::message, "job started") && append_undo_fields(buffer, first) &&
              handle_status(buffer) == 0;
    return take_reply_body(reply, buffer, ok);
}

int op_job_status(RequestContext& request, GuestReply& reply) {
    SessionJob& job = current_job();
    // Brings the record up to date first, so that a cancel is not sent to a job that has already
    // ended.
    if (job_running(job)) reap_job(job);
    const char* action = form_value(request, "action");
    if (action != nullptr && std::strcmp(action, "cancel") == 0 && job_running(job)) {
        signal_job(job, SIGTERM);
        // Keeps the time of the first cancel; repeating the request sends SIGTERM again but does
        // not postpone the kill.
        if (job.cancel_time == 0) job.cancel_time = now_seconds();
        job.cancel_requested = 1;
    }
    char tail[3072];
    long long lines = 0;
    tail_of(job, tail, lines);
    std::int64_t elapsed = 0;
    // Stops growing at end_time once the job is finished, and stays 0 for a slot that has had no
    // job.
    if (job.pid > 0) elapsed = (job.finished != 0 ? job.end_time : now_seconds()) - job.start_time;

    ReplyBuffer buffer;
    bool first = true;
    bool ok = true;
    const char* offset = form_text(request, "log_offset");
    if (offset != nullptr) ok = append_log_page(buffer, first, job, offset, form_value(request, "log_limit"));
    ok = ok && append_pair(buffer, first, job_status::state, job_state(job)) &&
         append_pair(buffer, first, job_status::kind, job.kind) &&
         append_pair(buffer, first, job_status::detail, job.detail) &&
         append_int_pair(buffer, first, job_status::exit_code, job.exit_code);
    if (ok && job.repair != 0) ok = append_pair(buffer, first, job_status::repair, "1");
    ok = ok && append_int_pair(buffer, first, job_status::log_lines, lines) &&
         append_int_pair(buffer, first, job_status::elapsed_seconds, elapsed) &&
         append_pair(buffer, first, job_status::log_tail, tail) &&
         append_undo_fields(buffer, first);
    // After the fields every caller knows, so the reply keeps their order.
    if (ok && job_running(job))
        ok = append_int_pair(buffer, first, job_status::device_silent_ms, device_silent_ms(job));
    return take_reply_body(reply, buffer, ok);
}

void utc_stamp(char (&stamp)[32]) {
    std::time_t now = std::time(nullptr);
    // gmtime_r fills this local struct instead of a static one shared between threads.
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &utc);
}

}  // namespace vellumd
