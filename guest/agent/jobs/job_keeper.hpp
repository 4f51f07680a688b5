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
// Sends the signal to every process below the keeper (the keeper itself excepted).
void signal_job_processes(pid_t keeper, int signal);

}  // namespace vellumd
