/*
 * Starts external tools as child processes and turns their end into a status number. run_command
 * does the whole job in the calling thread: it forks, passes the input, collects the output until
 * end of file or time-out, and reaps the child. start_process only spawns and leaves the waiting
 * to its caller, who can translate the wait status with job_exit_code. Both give the tool an empty
 * signal mask and default stop signals.
 */
#include "guest/agent/core/command_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "guest/agent/core/agent.hpp"

namespace vellumd {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Uses the monotonic clock so that setting the system time neither shortens nor stretches a
// time-out.
long long monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// dup2 onto the same number changes nothing and would leave close-on-exec set, so the tool would
// lose the descriptor; that case clears the flag instead. A real dup2 makes a copy without the
// flag.
void attach_fd(int fd, int target) {
    if (fd == target) {
        ::fcntl(fd, F_SETFD, 0);
    } else {
        ::dup2(fd, target);
    }
}

}  // namespace

void trim_trailing_space(char* text) {
    std::size_t n = std::strlen(text);
    while (n > 0 && is_space(text[n - 1])) text[--n] = 0;
}

void trim_leading_space(char* text) {
    std::size_t skip = 0;
    while (text[skip] != 0 && is_space(text[skip])) ++skip;
    // The ranges overlap, hence memmove; the extra byte carries the NUL along.
    if (skip > 0) std::memmove(text, text + skip, std::strlen(text + skip) + 1);
}

// With the prefix "/tmp/fake", "/sbin/tool" becomes "/tmp/fake/sbin/tool". Names without a leading
// slash, and paths that would not fit, come back unchanged. The result may point into buffer,
// which must outlive it.
const char* tool_path(const char* program, char* buffer, std::size_t size) {
    const char* prefix = std::getenv("KESTRELVANE_TOOL_PREFIX");
    if (program[0] != '/' || prefix == nullptr || *prefix == 0) return program;
    int written = std::snprintf(buffer, size, "%s%s", prefix, program);
    if (written < 0 || static_cast<std::size_t>(written) >= size) return program;
    return buffer;
}

// A signal that is ignored stays ignored across exec, so the handling has to be reset here
// explicitly.
void reset_signals_for_exec() {
    for (int stop : kSignalsDefaultForExec) ::signal(stop, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

void reaper_thread(pid_t pid) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

int run_command(const char* const* argv, const void* input, std::size_t input_length, int timeout_ms,
                char* output, std::size_t output_size) {
    if (output_size > 0) output[0] = 0;
    int out_pipe[2];
    int in_pipe[2] = {-1, -1};
    // Close-on-exec keeps these ends out of tools that other threads start meanwhile; a stray
    // write end would hold back the end of file that the read loop waits for.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        int rc = errno != 0 ? errno : 1;
        std::snprintf(output, output_size, "pipe failed: %s", std::strerror(rc));
        return rc;
    }
    if (input != nullptr && ::pipe2(in_pipe, O_CLOEXEC) != 0) {
        int rc = errno != 0 ? errno : 1;
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        std::snprintf(output, output_size, "pipe failed: %s", std::strerror(rc));
        return rc;
    }
    char program_buffer[kPathSize];
    // Only the executed file gets the prefix; argv[0] and the messages keep the plain name.
    const char* program = tool_path(argv[0], program_buffer, sizeof program_buffer);
    pid_t pid = ::fork();
    if (pid < 0) {
        int rc = errno != 0 ? errno : 1;
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        if (in_pipe[0] >= 0) {
            ::close(in_pipe[0]);
            ::close(in_pipe[1]);
        }
        std::snprintf(output, output_size, "fork failed: %s", std::strerror(rc));
        return rc;
    }
    if (pid == 0) {
        reset_signals_for_exec();
        ::close(out_pipe[0]);
        if (in_pipe[0] >= 0) {
            ::close(in_pipe[1]);
            attach_fd(in_pipe[0], 0);
        }
        attach_fd(out_pipe[1], 1);
        attach_fd(out_pipe[1], 2);
        ::execvp(program, const_cast<char* const*>(argv));
        // Reached only when execvp fails. The line travels through descriptor 2 into the parent's
        // output, and _exit skips the exit handlers and stdio buffers copied by the fork.
        char line[kPathSize + 128];
        int n = std::snprintf(line, sizeof line, "execvp(%s) failed: %s\n", argv[0], std::strerror(errno));
        if (n > 0) (void)!::write(2, line, static_cast<std::size_t>(n));
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    if (in_pipe[0] >= 0) {
        ::close(in_pipe[0]);
        const char* data = static_cast<const char*>(input);
        std::size_t left = input_length;
        while (left > 0) {
            ssize_t n = ::write(in_pipe[1], data, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            data += n;
            left -= static_cast<std::size_t>(n);
        }
        ::close(in_pipe[1]);
    }

    std::size_t used = 0;
    long long start = monotonic_ms();
    bool timed_out = false;
    for (;;) {
        // With a limit of 0 or less, poll is skipped and read blocks for as long as the tool keeps
        // its output open.
        if (timeout_ms > 0) {
            long long elapsed = monotonic_ms() - start;
            if (elapsed >= timeout_ms) {
                timed_out = true;
                break;
            }
            pollfd pfd{out_pipe[0], POLLIN, 0};
            // Waits only for the time left: with a limit of 5000 ms and 1200 gone, 3800. A tool
            // that keeps printing therefore cannot extend the total.
            int ready = ::poll(&pfd, 1, static_cast<int>(timeout_ms - elapsed));
            if (ready < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (ready == 0) {
                timed_out = true;
                break;
            }
        }
        char chunk[512];
        ssize_t n = ::read(out_pipe[0], chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Zero means that every write end is closed, which is why the parent closed its own after
        // the fork.
        if (n == 0) break;
        // Reading goes on once the buffer is full and drops the rest, as a tool stuck on a full
        // pipe could not finish. A buffer of 4096 holds 4095 bytes of text and the NUL.
        if (output_size > 0 && used < output_size - 1) {
            std::size_t take = std::min(static_cast<std::size_t>(n), output_size - 1 - used);
            std::memcpy(output + used, chunk, take);
            used += take;
            output[used] = 0;
        }
    }
    ::close(out_pipe[0]);

    if (timed_out) {
        ::kill(pid, SIGKILL);
        // The killed child still has to be reaped, and a detached thread does that without holding
        // up the caller. If no thread can be made, one non-blocking try is left.
        try {
            std::thread(reaper_thread, pid).detach();
        } catch (...) {
            ::waitpid(pid, nullptr, WNOHANG);
        }
        std::snprintf(output, output_size, "%s: no answer within %d ms, killed", argv[0], timeout_ms);
        return ETIMEDOUT;
    }

    int status = 0;
    pid_t waited;
    while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (waited < 0) {
        int rc = errno != 0 ? errno : 1;
        std::snprintf(output, output_size, "waitpid failed: %s", std::strerror(rc));
        return rc;
    }
    trim_trailing_space(output);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) {
        // The signal text replaces whatever the tool had printed; death by SIGKILL, signal 9,
        // returns 137.
        std::snprintf(output, output_size, "terminated by signal %d", WTERMSIG(status));
        return 128 + WTERMSIG(status);
    }
    return 1;
}

// Runs without input or time limit; output or the runner's own error text ends up in the calling
// thread's reply_text.
int run_command_reply(const char* const* argv) {
    char output[kReplyTextSize];
    int rc = run_command(argv, nullptr, 0, 0, output, sizeof output);
    std::snprintf(reply_text, kReplyTextSize, "%s", output);
    return rc;
}

// The tool's exit codes are not errno values: its 2, for a refused passphrase, would read as
// ENOENT if passed on. Statuses such as 127 or a signal's end as EIO.
int cryptsetup_status(int tool_status) {
    switch (tool_status) {
        case 0: return 0;
        case 1: return EINVAL;
        case 2: return EACCES;
        case 3: return ENOMEM;
        case 4: return ENODEV;
        case 5: return EBUSY;
        default: return EIO;
    }
}

int job_exit_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // The bound of 126 keeps the sum at 254 or below, inside the range of an exit status; SIGTERM,
    // 15, gives 143.
    if (WIFSIGNALED(status) && WTERMSIG(status) >= 1 && WTERMSIG(status) <= 126) return 128 + WTERMSIG(status);
    return 1;
}

// On 0 the caller owns the child and must wait for pid; on an error pid holds nothing to use.
int start_process(pid_t& pid, const char* path, bool search_path, const char* const* argv, short flags,
                  int input_fd, int output_fd) {
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return ENOMEM;
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return ENOMEM;
    }
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int stop : kSignalsDefaultForExec) sigaddset(&defaults, stop);
    // Each step runs only while rc is 0, so the first error skips the spawn and still reaches both
    // destroy calls.
    int rc = input_fd >= 0 ? posix_spawn_file_actions_adddup2(&actions, input_fd, 0) : 0;
    if (rc == 0 && output_fd >= 0) rc = posix_spawn_file_actions_adddup2(&actions, output_fd, 1);
    if (rc == 0 && output_fd >= 0) rc = posix_spawn_file_actions_adddup2(&actions, output_fd, 2);
    if (rc == 0) {
        // Without these two flags the mask and the default set given below would be ignored.
        rc = posix_spawnattr_setflags(&attributes, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK |
                                                                      POSIX_SPAWN_SETSIGDEF));
    }
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attributes, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Group 0 makes the child's own pid the group id, so a signal sent to -pid also reaches the
    // processes it starts in that group.
    if (rc == 0 && (flags & POSIX_SPAWN_SETPGROUP) != 0) rc = posix_spawnattr_setpgroup(&attributes, 0);
    if (rc == 0) {
        auto spawn = search_path ? ::posix_spawnp : ::posix_spawn;
        rc = spawn(&pid, path, &actions, &attributes, const_cast<char* const*>(argv), environ);
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

}  // namespace vellumd
