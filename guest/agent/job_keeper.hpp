// The keeper of a job: the process the agent starts for each job. It is a child subreaper, so every
// process the job starts stays below it (a member that starts a new session or whose parent ended
// included), and it ends only after the last of them, so the job is running exactly while any of its
// processes lives.
#pragma once

#include <sys/types.h>

namespace vellumd {

// The agent program started with this first argument keeps a job: vellumd --job-keeper <program path>
// <argument vector...>.
inline constexpr const char kJobKeeperFlag[] = "--job-keeper";

using JobChildFunction = int (*)(void* argument);

// In the keeper: starts the job's program (child == nullptr: argv, run from program) or child(argument)
// in a process group of its own, waits until it and everything it left behind have ended, and
// returns the job's exit code: the program's exit status, 128 + the signal that ended it, 127 when it
// could not be started.
int keep_job(const char* program, const char* const* argv, JobChildFunction child, void* argument);
// main() of the agent program in keeper mode (argv[1] is kJobKeeperFlag).
[[noreturn]] void job_keeper_main(int argc, char** argv);
// The job exit code of a wait status: the exit status, 128 + a signal from 1 to 126, else 1.
int job_exit_code(int status);
// posix_spawn (posix_spawnp with search_path) with no signal blocked and the stop signals at their
// default handling; flags adds POSIX_SPAWN_SETSID or POSIX_SPAWN_SETPGROUP (a group of its own).
// Standard input from input_fd and standard output and error to output_fd, each when not -1.
// 0 or the error number.
int start_process(pid_t& pid, const char* path, bool search_path, const char* const* argv, short flags,
                  int input_fd, int output_fd);
// Sends the signal to every process below the keeper (the keeper itself excepted).
void signal_job_processes(pid_t keeper, int signal);

}  // namespace vellumd
