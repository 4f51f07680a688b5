// Runs the guest image's tools from an argument vector and captures their output.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstddef>

namespace vellumd {

// Status: the exit code, 127 when the tool cannot start, 128 + signal, 110 on time-out,
// or an errno when the runner itself fails. The buffer always holds NUL-terminated text.
int run_command(const char* const* argv, const void* input, std::size_t input_length, int timeout_ms,
                char* output, std::size_t output_size);
int run_command_reply(const char* const* argv);
void reaper_thread(pid_t pid);
// The reply status for a cryptsetup exit status.
int cryptsetup_status(int tool_status);
// The stop signals a tool gets at their default handling.
inline constexpr int kSignalsDefaultForExec[] = {SIGTERM, SIGINT, SIGPIPE};
// In a child before exec: default handling for the stop signals and an empty signal mask, so the tool
// hears a cancel (connection threads run with SIGTERM and SIGINT blocked, and a mask survives exec).
void reset_signals_for_exec();
// The job exit code of a wait status: the exit status, 128 + a signal from 1 to 126, else 1.
int job_exit_code(int status);
// posix_spawn (posix_spawnp with search_path) with no signal blocked and the stop signals at their
// default handling; flags adds POSIX_SPAWN_SETSID or POSIX_SPAWN_SETPGROUP (a group of its own).
// Standard input from input_fd and standard output and error to output_fd, each when not -1.
// 0 or the error number.
int start_process(pid_t& pid, const char* path, bool search_path, const char* const* argv, short flags,
                  int input_fd, int output_fd);
void trim_trailing_space(char* text);
void trim_leading_space(char* text);

// Program path to execute: absolute tool paths get the KESTRELVANE_TOOL_PREFIX prefix when it is set,
// so tests can stand fakes in for the guest image's fixed tool locations.
const char* tool_path(const char* program, char* buffer, std::size_t size);

}  // namespace vellumd
