/*
 * Runs one job inside a dedicated process and reports the job's exit code as its own. keep_job
 * makes the process adopt orphaned descendants, starts the leader by fork or by spawn, and hands
 * it to wait_for_job, which collects the leader's status and then kills and reaps whatever
 * remains. signal_job_processes finds descendants from a snapshot of /proc; it serves that final
 * sweep here and can equally be called by another process that knows the keeper's pid.
 */
#include "guest/agent/jobs/job_keeper.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "guest/agent/core/command_runner.hpp"
#include "guest/agent/core/run_dir.hpp"

namespace vellumd {

namespace {

// (process, parent) of every process in /proc.
std::vector<std::pair<pid_t, pid_t>> process_parents() {
    std::vector<std::pair<pid_t, pid_t>> parents;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return parents;
    while (dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%.20s/stat", entry->d_name);
        int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        // A process may end between readdir and open, so an entry that can no longer be read is
        // skipped rather than failing the whole scan.
        if (fd < 0) continue;
        char text[1024];
        ssize_t n = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        if (n <= 0) continue;
        text[n] = 0;
        // pid (comm) state ppid ...; the command name may hold spaces and parentheses.
        const char* close = std::strrchr(text, ')');
        char state = 0;
        int parent = 0;
        if (close == nullptr || std::sscanf(close + 1, " %c %d", &state, &parent) != 2) continue;
        parents.emplace_back(static_cast<pid_t>(std::atoi(entry->d_name)), static_cast<pid_t>(parent));
    }
    ::closedir(proc);
    return parents;
}

void wait_a_moment() {
    timespec pause{0, 10 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
}

// Waits for the leader; then ends and reaps whatever is left below the keeper.
int wait_for_job(pid_t leader) {
    // Stays 1 if waitpid fails before the leader has been collected.
    int code = 1;
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(-1, &status, 0);
        if (done < 0 && errno == EINTR) continue;
        if (done < 0) break;
        if (done == leader) {
            code = job_exit_code(status);
            break;
        }
    }
    // One sweep is not enough: a process can fork after the /proc snapshot was taken, so killing
    // and reaping repeat until waitpid reports ECHILD. Orphans are reparented to this subreaper,
    // so having no children left means having no descendants left.
    for (;;) {
        signal_job_processes(::getpid(), SIGKILL);
        pid_t done;
        while ((done = ::waitpid(-1, nullptr, WNOHANG)) > 0) {
        }
        if (done < 0 && errno == ECHILD) break;
        wait_a_moment();
    }
    return code;
}

}  // namespace

int keep_job(const char* program, const char* const* argv, JobChildFunction child, void* argument) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    // The stop signals are for the job's processes; the keeper stays until they are gone.
    ::signal(SIGTERM, SIG_IGN);
    ::signal(SIGINT, SIG_IGN);
    pid_t leader = -1;
    if (child != nullptr) {
        leader = ::fork();
        if (leader == 0) {
            ::setpgid(0, 0);
            reset_signals_for_exec();
            int rc = child(argument);
            // _exit does not flush stdio, so output still buffered by child would otherwise be
            // lost.
            std::fflush(stdout);
            std::fflush(stderr);
            ::_exit(rc);
        }
        if (leader < 0) return 1;
    } else {
        int rc = start_process(leader, program, true, argv, POSIX_SPAWN_SETPGROUP, -1, -1);
        if (rc != 0) {
            char line[kPathSize + 128];
            // Goes to standard error. snprintf returns the untruncated length, so the write is
            // capped at what the buffer really holds.
            int n = std::snprintf(line, sizeof line, "execvp(%s) failed: %s\n", argv[0], std::strerror(rc));
            if (n > 0) (void)write_fully(2, line, std::min(static_cast<std::size_t>(n), sizeof line - 1));
            return 127;
        }
    }
    return wait_for_job(leader);
}

void job_keeper_main(int argc, char** argv) {
    // No exit handlers: the job's exit code is the keeper's whole answer.
    if (argc < 4) ::_exit(127);
    ::_exit(keep_job(argv[2], argv + 3, nullptr, nullptr));
}

// Grows the set below from the keeper until a pass adds nothing, because /proc order need not list
// parents first. With keeper 100 and pairs (300, 200), (200, 100), pass one adds 200, pass two
// adds 300 and pass three ends the loop.
void signal_job_processes(pid_t keeper, int signal) {
    auto parents = process_parents();
    std::vector<pid_t> below{keeper};
    for (std::size_t grown = 1; grown > 0;) {
        grown = 0;
        for (const auto& [process, parent] : parents) {
            if (std::find(below.begin(), below.end(), parent) == below.end()) continue;
            if (std::find(below.begin(), below.end(), process) != below.end()) continue;
            below.push_back(process);
            ++grown;
        }
    }
    for (pid_t process : below) {
        if (process != keeper) ::kill(process, signal);
    }
}

}  // namespace vellumd
